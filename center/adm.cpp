// The DataBase Center's entry: start-up, its own logs, the request, the
// mode dispatch and the page frame shared by every page.
#include "center/adm.h"
#include "store/db.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/fastcgi.h"
#include "cgikit/page_style.h"
#include "cgikit/request.h"
#include "cgikit/utf8.h"
#include "store/db.h"

namespace fs = std::filesystem;

namespace {

// Processor time at start-up, for the figure in the page tail.
clock_t startClock = 0;

using Handler = void (*)(const SiteConfig&, CenterRequest&);

// What admMain does once a handler has returned: nothing more, print the catalogue, or print the
// page that closes the pop-up.
enum class After { Nothing, Catalogue, CloseWindow };

struct Mode {
  std::string_view name;
  Handler handler;
  After after;
};

// The name is matched exactly against the request's mode. A handler marked CloseWindow must print
// nothing itself, because closeWindow starts with its own content type header.
constexpr Mode kModes[] = {
    {"list", adm_list, After::Nothing},
    {"rm_log", adm_rm_log, After::Catalogue},
    {"rm_db", adm_rm_db, After::Catalogue},
    {"create", adm_create, After::Catalogue},
    {"message", adm_message, After::Nothing},
    {"messagesave", adm_messagesave, After::CloseWindow},
    {"config", adm_config, After::Nothing},
    {"configsave", adm_configsave, After::CloseWindow},
    {"newpass", adm_newpass, After::Nothing},
    {"newpasssave", adm_newpasssave, After::Catalogue},
};

// The pop-up windows that fork() opens, by type.
struct PopupWindow {
  // Matched against the type argument of the script's fork(); status, width and height go into the
  // window.open feature string.
  const char* type;
  const char* status;
  int width, height;
};

constexpr PopupWindow kPopups[] = {
    {"view", "yes", 700, 600},   {"stat", "no", 700, 560},
    {"conf", "no", 780, 600},    {"sync", "no", 500, 240},
    {"message", "no", 700, 600}, {"config", "no", 700, 540},
};

// The result goes to a %s of fprintf, which must not receive a null pointer.
const char* envOrNull(const char* name) {
  const char* value = hEnv(name);
  return value ? value : "null";
}

}  // namespace

// "/cgi-bin/adm.cgi" gives "adm.cgi", a name without a slash is returned whole, and a null argv0
// gives the empty string.
std::string programSelfUrl(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Needs hParse to have run. The password is copied unchecked here; adm_auth decides whether it is
// a typed password or a session token.
void getConfig(const SiteConfig&, CenterRequest& req) {
  const std::string* value = hValue("db");
  req.db = value ? *value : "";
  value = hValue("mode");
  req.mode = value ? *value : "list";
  value = hValue("password");
  req.password = value ? *value : "";
}

// Opening with O_APPEND puts each write at the current end of the file, so requests running side
// by side do not overwrite each other's lines.
int accessLog(const std::string& path) {
  // A new log is for the programs' user alone.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  FILE* fp = fd < 0 ? nullptr : fdopen(fd, "a");
  if (!fp) {
    // When fdopen fails the descriptor still belongs to this function; after success fclose closes
    // it along with the stream.
    if (fd >= 0) close(fd);
    return 0;
  }
  struct tm* now = hGetTime();
  fprintf(fp, "%04d/%02d/%02d(%02d:%02d) from %s (%s)\n", now->tm_year, now->tm_mon,
          now->tm_mday, now->tm_hour, now->tm_min, envOrNull("REMOTE_HOST"),
          envOrNull("HTTP_USER_AGENT"));
  fclose(fp);
  return 1;
}

namespace {
// The site's pages are UTF-8 (DefaultCharSet names it).
bool _utf8_site = false;
// The banner comment is written once per request.
bool _program_info_shown = false;
}  // namespace

bool utf8Site() { return _utf8_site; }

// A process that serves several requests keeps its globals. Without this reset the banner would be
// missing from the second page, and one request's character set would carry over to the next.
void admResetRequest() {
  hResetRequest();
  _utf8_site = false;
  _program_info_shown = false;
  startClock = 0;
  // As the end of a process would: an open transaction rolled back, a gdbm
  // file closed.
  DBAbort();
}

// Relies on _utf8_site, which admMain sets only after the shared settings are applied; an earlier
// call would always convert.
std::string centerKorean(std::string_view utf8) {
  if (_utf8_site) return std::string(utf8);
  iconv_t cd = iconv_open("EUC-KR", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1))
    hError("Character set conversion to %s is not available.", "EUC-KR");
  std::string in(utf8);
  // Hangul takes three bytes in UTF-8 and two in EUC-KR, so twice the input is ample, and the
  // extra 8 keep the buffer non-empty for empty text. One syllable gets 14 bytes, leaves 12 unused
  // and is cut to 2 below.
  std::string out(in.size() * 2 + 8, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1)) hError("Label '%s' cannot be written in EUC-KR.", in.c_str());
  out.resize(out.size() - outLeft);
  return out;
}

void programInfo() {
  if (_program_info_shown) return;
  _program_info_shown = true;
  // 13 lines of 65 characters: a dashed line, eleven text lines, a dashed line.
  static const char* const kLines[] = {
      "",
      "Palaver DataBase Center - PalaverAdmin.cgi Version 1.0",
      "",
      "The site administrator's tool of the Palaver board:",
      "board catalogue, creation and removal of boards and",
      "their logs, the site's default messages, the site",
      "configuration and the root password.",
      "",
      "Palaver.cgi serves the boards themselves; both",
      "programs keep all their state in files.",
      "",
  };
  std::string dashes = "<!--" + std::string(58, '-') + "-->\n";
  fputs(dashes.c_str(), stdout);
  // The format pads or cuts the text to 56 characters: 5 + 56 + 4 = 65, the same width as the
  // dashed line's 4 + 58 + 3.
  for (const char* line : kLines) printf("<!-- %-56.56s -->\n", line);
  fputs(dashes.c_str(), stdout);
  fputs("\n", stdout);
}

// Run after _utf8_site and site.selfUrl are set, since the frame copies both. Any style other than
// "modern" clears the frame, so one set earlier cannot linger.
void useCenterStyle(const SiteConfig& site) {
  if (site.DefaultPageStyle != "modern") {
    setModernPages(std::nullopt);
    return;
  }
  ModernFrame frame;
  frame.charset = _utf8_site ? "utf-8" : "";
  frame.htmlBase = site.HtmlBasePath;
  frame.realBase = site.RealBasePath;
  frame.title = "DataBase Center";
  frame.description = "The site administrator's DataBase Center of the Palaver boards";
  frame.noindex = true;
  frame.homeUrl = site.selfUrl;
  setModernPages(frame);
}

// Opens the elements that tailHtml closes, so a page calls both, with its own content in between.
// Both branch on modernPages(), which must not change between the two calls.
void headHtml() {
  hContentType("text/html");
  if (modernPages()) {
    // Nothing may precede the doctype.
    modernHead();
    programInfo();
  } else {
    programInfo();
    fputs("<html>\n<head>\n  <title>DataBase Center</title>\n", stdout);
  }
  // The pop-up windows of the catalogue; modern pages open new tabs by
  // plain links and run no script.
  if (!modernPages()) {
    fputs("<script language='JavaScript'>\n<!--\n"
          "var child = null;\n"
          "var count = 0;\n"
          "\n"
          "function fork(type, url) {\n"
          "  var name = 'PLVPOP' + count;\n"
          "  var features;\n"
          "  count++;\n",
          stdout);
    // The first popup yields "if" and the later ones "else if", which makes one chain that ends in
    // the literal else with the alert. The table must therefore not be empty.
    const char* keyword = "if";
    for (const PopupWindow& popup : kPopups) {
      printf("  %s (type == '%s') features = 'toolbar=no,location=no,directories=no,"
             "status=%s,menubar=no,scrollbars=yes,resizable=yes,copyhistory=no,"
             "width=%d,height=%d';\n",
             keyword, popup.type, popup.status, popup.width, popup.height);
      keyword = "else if";
    }
    fputs("  else {\n"
          "    alert('Fatal : in function fork()');\n"
          "    return;\n"
          "  }\n"
          "  if (child != null && !child.closed) child.close();\n"
          "  child = window.open(url, name, features);\n"
          "}\n"
          "\n"
          "function term() {\n"
          "  if (child != null && !child.closed) child.close();\n"
          "}\n"
          "//-->\n</script>\n",
          stdout);
  }
  fputs(modernPages() ? "<main class='plv-main plv-center'>\n<center>\n"
                      : "</head>\n<body bgcolor='white'>\n<center>\n",
        stdout);
  fputs("<font style='color:black;font-size:11pt'><b>DataBase Center</b></font><br><br>\n", stdout);
  printf("<font style='color:red;font-size:9pt'>%s</font><br>\n",
         centerKorean("[관리자 주의] [Remove DB / LOG]는 신중하게! 복구불능!").c_str());
  printf("<hr size=1 width='%s' noshade>\n", kCenterWidth);
  fputs("\n<!-- Script Start-->\n", stdout);
}

void tailHtml() {
  fputs("\n<!-- Script End-->\n", stdout);
  printf("<hr size=1 width='%s' noshade>\n", kCenterWidth);
  fputs("<font size=2 face='Arial'>Palaver DataBase Center 1.0 - "
        "one place to keep every board of the site</font>\n",
        stdout);
  if (modernPages()) {
    fputs("</center>\n</main>\n", stdout);
    modernTail();
  } else {
    fputs("</center>\n</body>\n</html>\n", stdout);
  }
  // Ticks become whole milliseconds first: with a million ticks per second, 120000 ticks give 120
  // and print as 0.12. The figure is processor time, so waiting for files or the store hardly
  // shows.
  long millis = static_cast<long>((clock() - startClock) * 1000 / CLOCKS_PER_SEC);
  printf("\n<!-- CPU Time %.2f seconds -->\n", millis / 1000.0);
}

// A complete page of its own, without headHtml or tailHtml, for save modes that have printed
// nothing so far.
void closeWindow() {
  hContentType("text/html");
  if (modernPages()) {
    // The pop-up closes itself once loaded; a window the script may not
    // close (a tab the catalogue's link opened, or no script at all) says
    // what happened and leads back to the Center.
    modernHead("<script>\nwindow.addEventListener('load', function () { close(); });\n</script>\n");
    fputs("<main class='plv-main plv-center'>\n<p>Saved.</p>\n", stdout);
    fputs(("<p>" + linkButton("DataBase Center", homeLink()) + "</p>\n</main>\n").c_str(), stdout);
    modernTail();
    return;
  }
  fputs("<html>\n<head>\n<script language='JavaScript'>\n<!--\n"
        "function clickclose() {\n  close();\n}\n//-->\n</script>\n</head>\n"
        "<body onLoad='clickclose()'>\n</body>\n</html>\n",
        stdout);
}

// Explicit ranges keep the answer independent of the locale, and bytes of multibyte characters
// fail.
bool onlyAlnum(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Browsers send text area lines with CR LF, so "a\r\nb" becomes "a\nb". A lone CR is dropped too,
// without a newline in its place.
std::string dropCR(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

void saveMessage(const std::string& path, std::string_view text, std::optional<mode_t> mode) {
  // Write through a symbolic link to the file it names, so a linked file
  // stays linked.
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  mode_t fileMode;
  struct stat st;
  if (mode) {
    fileMode = *mode;
  } else if (stat(target.c_str(), &st) == 0) {
    // Keeps the permission bits along with setuid, setgid and sticky, but not the file type bits
    // that st_mode also holds.
    fileMode = st.st_mode & 07777;
  } else {
    // The umask can only be read by setting it, so it is put back at once. Under admMain's 022 a
    // new file gets 0644.
    mode_t mask = umask(0);
    umask(mask);
    fileMode = 0666 & ~mask;
  }

  // The temporary name is built from the resolved target, because rename works only within one
  // file system and a link may lead to another.
  std::string tmp = target.string() + ".tmpXXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) hError("File(%s) save fail.", path.c_str());
  std::string clean = dropCR(text);
  // mkstemp creates the file as 0600, so the final mode is set before the rename makes the file
  // visible under its real name.
  bool ok = fchmod(fd, fileMode) == 0;
  std::size_t written = 0;
  // write may take only part of the data, so the loop goes on from the bytes already written. An
  // interrupted call is repeated; a result of zero counts as failure, which keeps the loop from
  // spinning.
  while (ok && written < clean.size()) {
    ssize_t n = write(fd, clean.data() + written, clean.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides whether the
  // rename may happen.
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
    // hError does not return, so the temporary file has to be removed first.
    unlink(tmp.c_str());
    hError("File(%s) save fail.", path.c_str());
  }
}

// The order matters: settings choose the store, the store may supply shared settings, and those
// decide character set, style and logs. Only then is the request parsed, authenticated and
// dispatched.
int admMain(int argc, char** argv) {
  startClock = clock();
  umask(022);

  SiteConfig site;
  SettingsList list = getRealtimeConfig(site, "Palaver.conf", SiteProgram::Center);
  DBUseStore(site.Store, site.StoreConnection);
  site.selfUrl = programSelfUrl(argc > 0 ? argv[0] : nullptr);
  // The Center reads DefaultCharSet only for this: a site without it is not UTF-8.
  const std::string* charset = hfValue(list, "DefaultCharSet");
  // A provisional choice from the host's own file, so that an error page printed while the shared
  // settings are read already has the right character set.
  if (charset && hCharsetIsUtf8(*charset)) hHtmlCharset("utf-8");
  // A store that cannot be reached is logged where the site's file says.
  if (!site.LogDirectory.empty()) hErrorLog((site.RealBasePath + "/" + site.LogDirectory + "/adm_error_log").c_str());
  applySharedSettings(site, list, "Palaver.conf", SiteProgram::Center);
  // Looked up again because the shared settings may have changed the list; the log directory below
  // is read anew for the same reason.
  charset = hfValue(list, "DefaultCharSet");
  _utf8_site = charset && hCharsetIsUtf8(*charset);
  if (_utf8_site) hHtmlCharset("utf-8");
  useCenterStyle(site);

  if (!site.LogDirectory.empty()) {
    std::string dir = site.RealBasePath + "/" + site.LogDirectory;
    hErrorLog((dir + "/adm_error_log").c_str());
    std::string accessPath = dir + "/adm_access_log";
    // The error log is already set at this point. A site with a log directory serves no page when
    // its access log cannot be opened.
    if (!accessLog(accessPath)) hError("Access logging(%s) fail.", accessPath.c_str());
  }

  hParse();
  CenterRequest req;
  getConfig(site, req);

  // Returns only for an accepted password or token, so no handler runs before it. Otherwise it
  // prints the login form, which carries db and mode along, and exits.
  adm_auth(list, site, req);

  const Mode* mode = nullptr;
  for (const Mode& m : kModes)
    if (req.mode == m.name) mode = &m;
  // Checked after the login, so a client without the password gets the login form for an unknown
  // mode as well.
  if (!mode) hError("'Do not use manually.");

  mode->handler(site, req);
  // The catalogue reuses the same request, whose password field adm_auth has left holding a
  // session token for the page's links and forms.
  if (mode->after == After::Catalogue) adm_list(site, req);
  else if (mode->after == After::CloseWindow) closeWindow();

  fflush(stdout);
  hFree();
  hfFree(list);
  return 0;
}
