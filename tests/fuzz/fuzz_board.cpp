// A whole board request (environment and body) run through plvMain against
// a scratch site: Palaver.conf, a configured board with articles and an
// upload, a board that sends mail, an unconfigured board.
//
// Input: byte 0 chooses the mode from kModes; byte 1 holds flags (below);
// then the QUERY_STRING line, the HTTP_COOKIE line, the CONTENT_TYPE line
// (the boundary alone for multipart), and the body.
//
// Every request runs through the FastCGI request loop's own runner, in this
// one process. After it, with the store put back, fixed probe requests run
// through the same loop: each must give the page it gave after a plain
// request. A difference is state of the fuzzed request leaking into the
// next one.
#include <crypt.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "board/plv.h"
#include "siteconf/session.h"
#include "cgikit/internal.h"
#include "fuzz_common.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace {

// The mode sent first in the request; "" sends none, so the fuzzed request
// chooses (or leaves it to the default).
const char* const kModes[] = {"list",       "read",   "write", "reply", "writesave", "modify",
                              "modifysave", "delete", "admin", "adminsave", "stat", "sync", ""};
// Flag bits 0-1: the board sent first ("" sends none).
const char* const kBoards[] = {"test", "mail", "fresh", ""};
enum : int {
  kPost = 1 << 2,            // POST (else GET)
  kTypeShift = 3,            // bits 3-4: content type kind
  kAdminCookie = 1 << 5,     // the administrator's password as the sealed cookie
  kNoLength = 1 << 6,        // CONTENT_LENGTH unset
  kHostNames = 1 << 7,       // REMOTE_HOST and HTTP_USER_AGENT set
};
enum { kUrlEncoded = 0, kMultipart = 1, kRawType = 2, kNoType = 3 };

Site _site;
int _startDir = -1;      // the working directory to return to (corpus, artifacts)
std::string _pristine;   // a copy of data/ as the site starts
std::string _adminCookie;  // a PASSWORD cookie holding the administrator's password

// The CGI variables every request carries.
const char* const kServerParams[] = {
    "GATEWAY_INTERFACE=CGI/1.1", "SERVER_NAME=localhost", "SERVER_PORT=8080",
    "SERVER_PROTOCOL=HTTP/1.0",  "SCRIPT_NAME=/cgi-bin/Palaver.cgi", "REMOTE_ADDR=127.0.0.1"};

// Runs one request through the request loop's runner in the site directory.
std::string runRequest(std::vector<std::string> params, const std::string& body) {
  for (const char* p : kServerParams) params.push_back(p);
  if (chdir(_site.dir.c_str()) != 0) std::abort();
  char program[] = "/cgi-bin/Palaver.cgi";
  char* argv[] = {program, nullptr};
  std::string page;
  _hRunRequest(plvMain, plvResetRequest, 1, argv, params, body, page);
  if (fchdir(_startDir) != 0) std::abort();
  return page;
}

// The probes that follow every fuzzed request.
struct Probe {
  const char* query;
  const char* cookie;
};
const Probe kProbes[] = {
    {"db=test", nullptr},
    {"db=mail&mode=read&num=1", nullptr},
    {"db=test&mode=admin", nullptr},
    {"db=test&mode=write", "NAME=probe"},
};
std::vector<std::string> _probeSeen;  // each probe's page after a plain request

// The page with its processor time left out.
std::string masked(std::string page) {
  std::size_t at = page.find("<!-- CPU Time ");
  if (at != std::string::npos) page.erase(at);
  return page;
}

std::string runProbe(const Probe& probe) {
  std::vector<std::string> params = {"REQUEST_METHOD=GET", std::string("QUERY_STRING=") + probe.query};
  if (probe.cookie) params.push_back(std::string("HTTP_COOKIE=") + probe.cookie);
  return masked(runRequest(params, ""));
}

void removeScratch() {
  std::error_code ec;
  fs::remove_all(_site.dir, ec);
}

// Puts the boards and the logs back as they were, so every input starts
// from the same store.
bool copyPristine(std::error_code& ec) {
  fs::remove_all(_site.dir + "/data", ec);
  if (!ec) fs::copy(_pristine, _site.dir + "/data", fs::copy_options::recursive, ec);
  return !ec;
}

void restoreSite() {
  std::error_code ec;
  // Once seen failing without a cause that could be reproduced: say so and
  // try again before giving up.
  if (!copyPristine(ec)) {
    std::fprintf(stderr, "restoring the site failed (%s), trying again\n", ec.message().c_str());
    if (!copyPristine(ec)) {
      std::fprintf(stderr, "cannot restore the site: %s\n", ec.message().c_str());
      std::abort();
    }
  }
  fs::remove_all(_site.dir + "/logs", ec);
  fs::create_directory(_site.dir + "/logs", ec);
}

// Whatever a request writes stays inside the board's own files: the site
// root and data/ hold nothing new (an upload name that climbs out of the
// board's directory would show here).
void checkLayout() {
  static const std::set<std::string> kRoot = {"Palaver.conf", "Palaver.secret", "data", "logs", "bin", "message", "pristine"};
  // Each board: its upload directory, its database and its order index.
  static const std::set<std::string> kData = {"test",  "test.db",  "test.db.idx",  "mail", "mail.db",
                                              "mail.db.idx", "fresh", "fresh.db", "fresh.db.idx",
                                              "password-attempts"};
  for (const auto& entry : fs::directory_iterator(_site.dir))
    if (!kRoot.count(entry.path().filename().string())) fuzz::fail("new file in the site directory");
  for (const auto& entry : fs::directory_iterator(_site.dir + "/data"))
    if (!kData.count(entry.path().filename().string())) fuzz::fail("new file in the data directory");
}

// Every answer starts with its header block: Set-Cookie lines (and the
// status of a refused password guess), then the content type and an empty
// line. A value that could add a header line or output written before the
// header would break it.
void checkHeader(const std::string& out) {
  std::size_t pos = 0;
  while (out.compare(pos, 12, "Set-Cookie: ") == 0 ||
         out.compare(pos, 30, "Status: 429 Too Many Requests\n") == 0 ||
         out.compare(pos, 13, "Retry-After: ") == 0) {
    std::size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) fuzz::fail("unterminated Set-Cookie line");
    if (out.find('\r', pos) < eol) fuzz::fail("CR in a Set-Cookie line");
    pos = eol + 1;
  }
  if (out.compare(pos, 14, "Content-type: ") != 0) fuzz::fail("no content type after the cookies");
  std::size_t eol = out.find('\n', pos);
  if (eol == std::string::npos || out.compare(eol, 2, "\n\n") != 0)
    fuzz::fail("header block not ended by an empty line");
}

std::string part(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}

}  // namespace

// The labels keep their iconv descriptors for the life of the process; the
// map that holds them is destroyed at exit before the leak check runs, so
// the descriptors would be reported as lost.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:__gconv_open\nleak:__gconv_lookup_cache\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::installExitHook();
  fuzz::silenceStdout();
  // Mail goes to a command that reads nothing.
  _site = makeSite({{"SendmailDirectory", "/bin"}, {"SendmailFilename", "true"},
                    {"SendmailOptions", ""}, {"UploadSoftLimit", "100"}, {"UploadHardLimit", "200"}});
  makeBoard(_site, "test", {{"MailToAdmin", "false"}, {"MailToSender", "false"},
                            {"ArticlesPerPage", "3"}, {"LastNum", "0"}});
  // A yescrypt hash of the lowest cost: checked on every input that sends
  // the cookie, and never replaced as an older DES hash would be.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$y$", 1, nullptr, 0, setting, sizeof setting)) std::abort();
  writeDb(dbPath(_site, "test"), {{"conf.Password", cryptHash("admin", setting)}});
  addArticle(_site, "test", 1, 0, {{"Email", "one@example.com"}});
  addArticle(_site, "test", 2, 1, {{"Password", cryptHash("pw")}, {"Text", "reply <b>two</b>\nline"}});
  addArticle(_site, "test", 3, 0, {{"Filename", "a.txt"}, {"Filesize", "5"}});
  addArticle(_site, "test", 4, 2, {{"Subject", "\x01missing"}});
  addArticle(_site, "test", 6, 0, {{"Date", "20260101000000"}});
  writeFile(_site.dir + "/data/test/a.txt", "hello");
  makeBoard(_site, "mail", {{"MailToAdmin", "true"}, {"MailToSender", "true"}, {"HtmlAccept", "true"},
                            {"Language", "korean"}, {"UseSysDefMail", "false"}, {"MailHead", "head"}});
  addArticle(_site, "mail", 1, 0);
  writeDb(dbPath(_site, "fresh"), {{"conf.Title", "fresh"}});
  // Every input restores the store: on a memory file system when there is
  // one, as the restore is most of the work per input.
  if (fs::is_directory("/dev/shm")) {
    char name[] = "/dev/shm/palaver-fuzz-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    fs::copy(_site.dir, name, fs::copy_options::recursive);
    removeSite(_site);
    _site.dir = name;
    _site.keys["RealBasePath"] = _site.dir;
    writeConf(_site);
  }
  _pristine = _site.dir + "/pristine";
  fs::copy(_site.dir + "/data", _pristine, fs::copy_options::recursive);
  std::atexit(removeScratch);
  _startDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (_startDir < 0) std::abort();
  // Sealed with the site's secret, which the first seal creates there.
  if (chdir(_site.dir.c_str()) != 0) std::abort();
  _adminCookie = sealSession({kCookieScope, sessionExpiry(SiteConfig{}), "admin"});
  if (fchdir(_startDir) != 0) std::abort();

  for (const Probe& probe : kProbes) _probeSeen.push_back(runProbe(probe));
  return 0;
}
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string mode = kModes[in.byte() % std::size(kModes)];
  int flags = in.byte();
  std::string board = kBoards[flags & 3];
  std::string query = in.line();
  std::string cookie = in.line();
  std::string type = in.line();
  std::string body = in.rest();

  int kind = (flags >> kTypeShift) & 3;
  std::string prefix;
  if (!board.empty()) prefix += "db=" + board + "&";
  if (!mode.empty()) prefix += "mode=" + mode + "&";
  // A request value ends at its first NUL, as one from a web server would.
  auto param = [](const std::string& name, const std::string& value) {
    return name + "=" + fuzz::cString(value);
  };
  std::vector<std::string> params = {param("QUERY_STRING", prefix + query)};
  if (kind == kMultipart) {
    // The query string is not read with a multipart body: board and mode
    // come first in the body instead.
    std::string boundary = fuzz::cString(type);
    std::string head;
    if (!board.empty()) head += part(boundary, "db", board);
    if (!mode.empty()) head += part(boundary, "mode", mode);
    body = head + body;
    params.push_back(param("CONTENT_TYPE", "multipart/form-data; boundary=" + boundary));
  } else if (kind == kUrlEncoded) {
    params.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
  } else if (kind == kRawType) {
    params.push_back(param("CONTENT_TYPE", type));
  }
  params.push_back(flags & kPost ? "REQUEST_METHOD=POST" : "REQUEST_METHOD=GET");
  if (!(flags & kNoLength)) params.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
  if (flags & kAdminCookie) cookie = "PASSWORD=" + _adminCookie + "; " + cookie;
  params.push_back(param("HTTP_COOKIE", cookie));
  if (flags & kHostNames) {
    params.push_back("REMOTE_HOST=client.example.com");
    params.push_back("HTTP_USER_AGENT=Mozilla/4.0 (fuzz)");
  }

  std::string out = runRequest(params, body);
  checkHeader(out);
  checkLayout();
  restoreSite();
  // Nothing of the request may reach the next one.
  for (std::size_t i = 0; i < std::size(kProbes); ++i) {
    if (runProbe(kProbes[i]) != _probeSeen[i])
      fuzz::fail((std::string("the page of probe '") + kProbes[i].query +
                  "' changed after this request").c_str());
    restoreSite();
  }
  return 0;
}
