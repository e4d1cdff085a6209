/*
 * Builds throwaway sites in temporary directories, runs the CGI programs against them as child
 * processes, and reads or writes the stored state directly, so a test can compare a page with what
 * lies behind it. A site goes from makeSite through makeBoard and addArticle to the request
 * helpers, which end in runCgi, and lastly to removeSite. A process-wide map from site directory
 * to connection string decides whether a state helper works on PostgreSQL tables or on files and
 * gdbm databases. Changes to a Site's keys stay in memory until writeConf puts them on disk. The
 * shared maps have no lock, so use them from one thread.
 */
#include "harness.h"

#include <crypt.h>
#include <fcntl.h>
#include <gdbm.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Default conf keys and values. The row order matters, because writeConf writes the file in it.
// The two rows marked with a comment are filled in by makeSite once the directory is known.
const char* kKeys[][2] = {
    {"ProgramName", "Palaver.cgi"},
    {"RealBasePath", ""},  // the site directory
    {"HtmlBasePath", "/palaver"},
    {"DefaultTitle", "Palaver Test"},
    {"DefaultCharSet", ""},
    {"UploadSoftLimit", "0"},
    {"UploadHardLimit", "0"},
    {"DataDirectory", "data"},
    {"DataExtension", "db"},
    {"LogDirectory", "logs"},
    {"HtmlHead", "message/head.html"},
    {"HtmlTail", "message/tail.html"},
    {"Help", "message/help.html"},
    {"IconAdmin", "icon/admin.gif"},
    {"IconStat", "icon/stat.gif"},
    {"IconHome", "icon/home.gif"},
    {"IconBack", "icon/back.gif"},
    {"IconHelp", "icon/help.gif"},
    {"IconList", "icon/list.gif"},
    {"IconReload", "icon/reload.gif"},
    {"IconWrite", "icon/write.gif"},
    {"IconModify", "icon/modify.gif"},
    {"IconReply", "icon/reply.gif"},
    {"IconDelete", "icon/delete.gif"},
    {"IconUp", "icon/up.gif"},
    {"IconDown", "icon/down.gif"},
    {"IconBlank", "icon/blank.gif"},
    {"IconWidth", "13"},
    {"IconHeight", "13"},
    {"IconOpen", "icon/open.gif"},
    {"IconClose", "icon/close.gif"},
    {"IconOpenNew", "icon/opennew.gif"},
    {"IconCloseNew", "icon/closenew.gif"},
    {"IconTypeDefault", "icon/type/default.gif"},
    {"IconTypeUnknown", "icon/type/unknown.gif"},
    {"StatBarWidth", "10"},
    {"StatBarMaxHeight", "100"},
    {"StatBarUnder", "icon/stat/under.gif"},
    {"StatBar90", "icon/stat/bar90.gif"},
    {"StatBar80", "icon/stat/bar80.gif"},
    {"StatBar70", "icon/stat/bar70.gif"},
    {"StatBar60", "icon/stat/bar60.gif"},
    {"StatBar50", "icon/stat/bar50.gif"},
    {"StatBar40", "icon/stat/bar40.gif"},
    {"StatBar30", "icon/stat/bar30.gif"},
    {"StatBar20", "icon/stat/bar20.gif"},
    {"StatBar10", "icon/stat/bar10.gif"},
    {"StatBar00", "icon/stat/bar00.gif"},
    {"CryptSalt", "pl"},
    {"SendmailDirectory", ""},  // the site's bin directory
    {"SendmailFilename", "sendmail"},
    {"SendmailOptions", "-t"},
    {"MailHead", "message/mailhead.txt"},
    {"MailTail", "message/mailtail.txt"},
    {"MailName", "Palaver"},
    {"MailOrganization", "Palaver Test Site"},
    {"CookieEnable", "true"},
    {"CookieExpireDays", "30"},
    {"PageLinkNum", "10"},
    {"TextFieldLength", "60"},
    {"ReSubject", "Re:"},
    {"ReText", "wrote:"},
    {"ReLine", ">"},
    {"PreviewLines", "10"},
    {"HiddenAdminLink", "false"},
    {"HiddenStatLink", "false"},
    {"HiddenHelpLink", "false"},
    {"AllowDBhtml", "true"},
    {"AllowDBmail", "true"},
    {"AllowUpload", "true"},
};

// The order keys are written in (the map sorts; the file keeps ours).
std::vector<std::string> keyOrder() {
  std::vector<std::string> order;
  for (auto& kv : kKeys) order.push_back(kv[0]);
  return order;
}

}  // namespace

// A file that cannot be opened reads as an empty string, the same as an empty file. Callers that
// must tell the two apart go through fileText.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The salt may be a bare salt or a complete stored hash, as hashMatches passes it. crypt_r keeps
// its state in the caller's struct, which has to be zeroed before first use. A null result becomes
// "".
std::string cryptHash(const std::string& password, const std::string& salt) {
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* hash = crypt_r(password.c_str(), salt.c_str(), &data);
  return hash ? hash : "";
}

Site makeSite(const std::map<std::string, std::string>& overrides) {
  // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
  // pointer to a literal. usePostgresStore later takes the schema name from the same six
  // characters.
  char tmpl[] = "/tmp/palaver-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  Site site;
  site.dir = tmpl;
  for (auto& kv : kKeys) site.keys[kv[0]] = kv[1];
  site.keys["RealBasePath"] = site.dir;
  site.keys["SendmailDirectory"] = site.dir + "/bin";
  // Applied after the defaults and the derived directories, so a test can replace any of them, and
  // before writeConf, so the file shows the result.
  for (auto& [k, v] : overrides) site.keys[k] = v;
  site.extraLines = {
      "IconType-ZIP = icon/type/zip.gif",
      "IconTypeText-TXT = icon/type/txt.gif",
      "IconTypeImage-JPG = icon/type/jpg.gif",
      "IconTypeImage-GIF = icon/type/gif.gif",
      "IconTypeSound-MP3 = icon/type/mp3.gif",
      "IconTypeMovie-MPG = icon/type/mpg.gif",
  };
  fs::create_directories(site.dir + "/data");
  fs::create_directories(site.dir + "/logs");
  fs::create_directories(site.dir + "/bin");
  writeFile(site.dir + "/message/head.html", "<body bgcolor=white>\n<center>");
  writeFile(site.dir + "/message/tail.html", "</center>\n</body>");
  writeFile(site.dir + "/message/mailhead.txt", "-- mail head --\n");
  writeFile(site.dir + "/message/mailtail.txt", "-- mail tail --\n");
  // A sendmail stand-in that appends each message to mail.out (and to
  // mail.env the switches of libraries the programs load, which must not
  // reach the programs they run).
  writeFile(site.dir + "/bin/sendmail",
            "#!/bin/sh\n{ echo \"=== $*\"; cat; } >> \"$(dirname \"$0\")/../mail.out\"\n"
            "env | grep '^GNUTLS_' >> \"$(dirname \"$0\")/../mail.env\" || true\n");
  // writeFile creates an ordinary file without execute permission, and the script cannot be run
  // without it.
  fs::permissions(site.dir + "/bin/sendmail", fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
  // Order matters from here on: this call adds the Store and StoreConnection keys, writeConf must
  // then put them on disk, and initStore runs a program that is given just the site directory. A
  // Store key from the overrides leads to initStore too.
  if (const char* store = std::getenv("PALAVER_TEST_STORE"); store && std::string(store) == "postgresql")
    usePostgresStore(site);
  writeConf(site);
  if (site.keys.count("Store")) initStore(site);
  return site;
}

// ---- the PostgreSQL store ----
// Each site gets a schema of its own on the test cluster (PALAVER_TEST_PGCONN),
// so sites of tests running at once never share a board.

PGresult* pgExecBytes(PGconn* c, const std::string& sql, const std::vector<std::string>& params,
                      int resultFormat) {
  // These arrays hold pointers into params, which must therefore outlive the call. Explicit
  // lengths and format 1 (binary) let values with zero bytes through whole, and an empty string
  // goes as an empty value, not as NULL. The caller owns the result and must PQclear it.
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const std::string& p : params) {
    values.push_back(p.data());
    lengths.push_back(static_cast<int>(p.size()));
    formats.push_back(1);
  }
  return PQexecParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                      formats.data(), resultFormat);
}

namespace {

// Being listed here is what puts a site on PostgreSQL for every helper that has two branches. A
// function-local static is built on first use, so it does not depend on the order of static
// initialisation.
std::map<std::string, std::string>& pgSites() {  // site directory -> connection
  static std::map<std::string, std::string> sites;
  return sites;
}

// Open connections by connection string, not by site: the base connection that creates and drops
// schemas is kept here beside the sites' own.
std::map<std::string, PGconn*>& pgOpen() {
  static std::map<std::string, PGconn*> open;
  return open;
}

PGconn* pgConnect(const std::string& conn) {
  // One connection per site, kept for the test's later reads and writes.
  std::map<std::string, PGconn*>& open = pgOpen();
  // The lookup inserts a null entry for a new string, and the null test comes before PQstatus.
  // After a failed connect the entry stays null, so the next call tries again.
  if (PGconn*& kept = open[conn]; kept && PQstatus(kept) == CONNECTION_OK) {
    return kept;
  }
  PGconn* c = PQconnectdb(conn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The text belongs to the connection, so it is copied before PQfinish frees it.
    std::string message = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("cannot connect to the test cluster: " + message);
  }
  open[conn] = c;
  return c;
}

// Runs one statement and throws with its text on failure, dropping any rows. PQexecParams accepts
// a single command per call, which is why BEGIN and COMMIT are calls of their own in the functions
// below.
void pgRun(PGconn* c, const std::string& sql, std::vector<std::string> params = {}) {
  PGresult* r = pgExecBytes(c, sql, params, 1);
  ExecStatusType s = PQresultStatus(r);
  std::string message = PQresultErrorMessage(r);
  PQclear(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + message);
}

// The connection of the site whose data directory holds path, or "".
std::string pgConnFor(const std::string& path) {
  // The added slash keeps a directory from matching a longer sibling: "/tmp/a" must not claim
  // "/tmp/ab/data/x.db".
  for (auto& [dir, conn] : pgSites())
    if (path.rfind(dir + "/", 0) == 0) return conn;
  return "";
}

// Strips the directory and the last extension: "/tmp/s/data/test.db" gives "test", and "a.b.db"
// gives "a.b".
std::string boardOf(const std::string& path) {
  std::string file = fs::path(path).filename().string();
  std::size_t dot = file.rfind('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

}  // namespace

void usePostgresStore(Site& site) {
  const char* base = std::getenv("PALAVER_TEST_PGCONN");
  if (!base || !*base) throw std::runtime_error("PALAVER_TEST_STORE=postgresql needs PALAVER_TEST_PGCONN");
  // The directory "/tmp/palaver-e2e-aB3xYz" gives "site_aB3xYz", lowered below to "site_ab3xyz".
  // substr throws if the directory name is shorter than the prefix, so the site must come from
  // makeSite.
  std::string schema = "site_" + fs::path(site.dir).filename().string().substr(std::strlen("palaver-e2e-"));
  // CREATE SCHEMA quotes the name and so keeps its case, while the unquoted name in search_path is
  // folded to lower case. Lowering it first makes both mean the same schema.
  for (char& c : schema) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  PGconn* c = pgConnect(base);
  pgRun(c, "CREATE SCHEMA \"" + schema + "\"");
  // Each connection opened with this string starts in the site's schema, so unqualified table
  // names resolve there. The base must be in keyword=value form, since another keyword is appended
  // to it.
  std::string conn = std::string(base) + " options=-csearch_path=" + schema;
  site.keys["Store"] = "postgresql";
  site.keys["StoreConnection"] = conn;
  pgSites()[site.dir] = conn;
}

// The programs are configured with conn, while the harness's own reads and writes go through
// direct. The two may differ, for instance when a test gives the programs a connection that is
// meant to fail.
void usePostgresConnection(Site& site, const std::string& conn, const std::string& direct) {
  site.keys["Store"] = "postgresql";
  site.keys["StoreConnection"] = conn;
  pgSites()[site.dir] = direct;
}

// Once the map entry is gone the helpers use files and gdbm. The programs see the change after the
// next writeConf.
void useGdbmStore(Site& site) {
  site.keys.erase("Store");
  site.keys.erase("StoreConnection");
  pgSites().erase(site.dir);
}

bool onPostgresStore(const Site& site) { return pgSites().count(site.dir) > 0; }

// Returns values in text form, unlike siteColumn, so numbers can be compared as printed. A NULL
// comes back as "", and a command that yields no rows gives an empty vector.
std::vector<std::vector<std::string>> siteSql(const Site& site, const std::string& sql,
                                              const std::vector<std::string>& params) {
  auto it = pgSites().find(site.dir);
  if (it == pgSites().end()) throw std::runtime_error("the site is not on PostgreSQL");
  PGconn* c = pgConnect(it->second);
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  // Without parameters PQexec is used, which accepts several statements separated by semicolons
  // and returns the last result. With parameters one statement is allowed, and each value ends at
  // its first zero byte because no lengths are passed.
  PGresult* r = params.empty() ? PQexec(c, sql.c_str())
                               : PQexecParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                              values.data(), nullptr, nullptr, 0);
  ExecStatusType s = PQresultStatus(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    std::string message = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(sql + ": " + message);
  }
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    rows.emplace_back();
    for (int j = 0; j < PQnfields(r); ++j)
      rows.back().emplace_back(PQgetvalue(r, i, j), static_cast<std::size_t>(PQgetlength(r, i, j)));
  }
  PQclear(r);
  return rows;
}

// ---- the site's own state ----

namespace {

// The site's connection on the test cluster.
PGconn* siteConnection(const Site& site) {
  auto it = pgSites().find(site.dir);
  if (it == pgSites().end()) throw std::runtime_error("the site is not on PostgreSQL");
  return pgConnect(it->second);
}

// The first column of the rows of a statement on the site's schema,
// parameters and values as raw bytes (bytea as it is stored).
std::vector<std::string> siteColumn(const Site& site, const std::string& sql,
                                    const std::vector<std::string>& params) {
  // Binary results give text and bytea columns as their plain bytes. A numeric column would arrive
  // in network byte order, so select text or bytea here.
  PGresult* r = pgExecBytes(siteConnection(site), sql, params, 1);
  // Stricter than pgRun: the statement has to return rows, even if zero of them.
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::string message = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(sql + ": " + message);
  }
  std::vector<std::string> column;
  for (int i = 0; i < PQntuples(r); ++i)
    column.emplace_back(PQgetvalue(r, i, 0), static_cast<std::size_t>(PQgetlength(r, i, 0)));
  PQclear(r);
  return column;
}

// A missing record gives nullopt and an empty one gives "", the same distinction fileText makes
// for files.
std::optional<std::string> siteRecordOf(const Site& site, const std::string& name) {
  std::vector<std::string> value = siteColumn(site, "SELECT value FROM palaver_site WHERE name = $1", {name});
  if (value.empty()) return std::nullopt;
  return value.front();
}

void setSiteRecord(const Site& site, const std::string& name, const std::string& value) {
  pgRun(siteConnection(site),
        "INSERT INTO palaver_site (name, value) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value",
        {name, value});
}

std::optional<std::string> fileText(const std::string& path) {
  if (!fs::exists(path)) return std::nullopt;
  return readFile(path);
}

std::string accessLogPath(const Site& site, const std::string& board) {
  return site.dir + "/" + site.keys.at("LogDirectory") + "/access_log." + board;
}

}  // namespace

std::optional<std::string> siteRootHash(const Site& site) {
  if (onPostgresStore(site)) return siteRecordOf(site, "root");
  return fileText(site.dir + "/PalaverAdmin.conf");
}

void setSiteRootHash(const Site& site, const std::string& text) {
  if (onPostgresStore(site)) return setSiteRecord(site, "root", text);
  writeFile(site.dir + "/PalaverAdmin.conf", text);
}

// An absent secret reads as "" in both stores, through value_or here and through readFile for a
// missing file.
std::string siteSecret(const Site& site) {
  if (onPostgresStore(site)) return siteRecordOf(site, "secret").value_or("");
  return readFile(site.dir + "/Palaver.secret");
}

// The key has two uses: on PostgreSQL it is the record's name, otherwise it selects the site key
// whose value is a path relative to the site. With the defaults "HtmlHead" leads to
// message/head.html. In the file branch an unknown key throws from at().
std::optional<std::string> siteText(const Site& site, const std::string& key) {
  if (onPostgresStore(site)) return siteRecordOf(site, key);
  return fileText(site.dir + "/" + site.keys.at(key));
}

void setSiteText(const Site& site, const std::string& key, const std::string& text) {
  if (onPostgresStore(site)) return setSiteRecord(site, key, text);
  writeFile(site.dir + "/" + site.keys.at(key), text);
}

void removeSiteText(const Site& site, const std::string& key) {
  if (onPostgresStore(site)) pgRun(siteConnection(site), "DELETE FROM palaver_site WHERE name = $1", {key});
  // Runs for both stores, because makeSite writes the message files whichever store is chosen.
  // Removing a file that is not there is no error.
  fs::remove(site.dir + "/" + site.keys.at(key));
}

// On PostgreSQL the shared settings record wins if there is one. Otherwise the conf file stands in
// for it, without the two lines that say where the store is.
std::string siteSettings(const Site& site) {
  const std::string file = readFile(site.dir + "/Palaver.conf");
  if (!onPostgresStore(site)) return file;
  if (std::optional<std::string> shared = siteRecordOf(site, "settings")) return *shared;
  std::string out;
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Store = ", 0) != 0 && line.rfind("StoreConnection = ", 0) != 0) out += line + "\n";
  return out;
}

// On PostgreSQL no rows means nullopt, so an emptied log looks like a missing one, while an empty
// log file gives "". Ordering by id returns the lines as they were inserted.
std::optional<std::string> accessLines(const Site& site, const std::string& board) {
  if (!onPostgresStore(site)) return fileText(accessLogPath(site, board));
  std::vector<std::string> lines =
      siteColumn(site, "SELECT line FROM palaver_access WHERE board = $1 ORDER BY id", {board});
  if (lines.empty()) return std::nullopt;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

void setAccessLines(const Site& site, const std::string& board, const std::string& text) {
  if (!onPostgresStore(site)) return writeFile(accessLogPath(site, board), text);
  PGconn* c = siteConnection(site);
  // Delete and inserts share one transaction, so a failure halfway leaves the earlier lines in
  // place.
  try {
    pgRun(c, "BEGIN");
    pgRun(c, "DELETE FROM palaver_access WHERE board = $1", {board});
    // One row per line, without its newline. "a\nb\n" has size 4: at goes 0, 2, 4 and stops after
    // "a" and "b", so the final newline adds no empty row. Without that newline the last line ends
    // at size and at becomes size + 1, which also stops the loop.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      pgRun(c, "INSERT INTO palaver_access (board, line) VALUES ($1, $2)", {board, text.substr(at, end - at)});
      at = end + 1;
    }
    pgRun(c, "COMMIT");
  } catch (...) {
    // The connection is kept for later calls, and PostgreSQL refuses further statements in a
    // failed transaction until it is rolled back.
    PGresult* r = PQexec(c, "ROLLBACK");
    PQclear(r);
    throw;
  }
}

void removeAccessLines(const Site& site, const std::string& board) {
  if (!onPostgresStore(site)) {
    fs::remove(accessLogPath(site, board));
    return;
  }
  pgRun(siteConnection(site), "DELETE FROM palaver_access WHERE board = $1", {board});
}

// The conf must be on disk first, since the command gets nothing but the directory. The path is
// put in single quotes for the shell, so it must not contain one.
void initStore(const Site& site) {
  std::string cmd = std::string(PALAVER_BIN_DIR) + "/palaver --site '" + site.dir + "' store init >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("palaver store init failed for " + site.dir);
}

// Rewrites the whole file: known keys in table order, then added ones such as Store in map order,
// then extraLines. A key erased from the site is left out, not written empty.
void writeConf(const Site& site) {
  std::string text = "# Palaver test site\n";
  std::vector<std::string> order = keyOrder();
  for (auto& [k, v] : site.keys)
    if (std::find(order.begin(), order.end(), k) == order.end()) order.push_back(k);
  for (const std::string& k : order) {
    auto it = site.keys.find(k);
    if (it != site.keys.end()) text += k + " = " + it->second + "\n";
  }
  for (const std::string& line : site.extraLines) text += line + "\n";
  writeFile(site.dir + "/Palaver.conf", text);
}

void removeSite(const Site& site) {
  if (auto it = pgSites().find(site.dir); it != pgSites().end()) {
    const char* base = std::getenv("PALAVER_TEST_PGCONN");
    // The schema name is whatever follows "search_path=", which is 12 characters long. A
    // connection string without that text has no schema to drop, and the rest of the clean-up
    // still runs.
    std::size_t at = it->second.find("search_path=");
    if (base && at != std::string::npos) {
      PGconn* c = pgConnect(base);
      // PQexec takes both statements in one call. The raised message level silences the notices
      // CASCADE prints for dropped objects, and the result is not checked, so clean-up goes on
      // after a failure.
      PGresult* r = PQexec(c, ("SET client_min_messages = warning; DROP SCHEMA \"" + it->second.substr(at + 12) + "\" CASCADE").c_str());
      PQclear(r);
    }
    // Done while the map entry still exists, because its connection string is the key into pgOpen.
    if (auto kept = pgOpen().find(it->second); kept != pgOpen().end()) {
      PQfinish(kept->second);
      pgOpen().erase(kept);
    }
    pgSites().erase(it);
  }
  // Limits the recursive delete to directories with makeSite's prefix. The error_code overload
  // reports failure without throwing.
  if (site.dir.rfind("/tmp/palaver-e2e-", 0) == 0) {
    std::error_code ec;
    fs::remove_all(site.dir, ec);
  }
}

// Splits at the first empty line: "A: b\n\nhi" has the headers "A: b" and the body "hi". Output
// without an empty line counts wholly as body, and headers() then returns "". The line ends must
// be bare newlines.
std::string CgiResult::body() const {
  std::size_t end = out.find("\n\n");
  return end == std::string::npos ? out : out.substr(end + 2);
}

std::string CgiResult::headers() const {
  std::size_t end = out.find("\n\n");
  return end == std::string::npos ? "" : out.substr(0, end);
}

// Runs one program to completion. Input and error output go through temporary files and standard
// output alone through a pipe, so the parent has a single stream to drain and cannot deadlock with
// a child that writes before it has read its input.
CgiResult runCgi(const Site& site, const std::string& program, const Env& env,
                 const std::string& body) {
  std::string exe = std::string(PALAVER_BIN_DIR) + "/" + program;
  char inName[] = "/tmp/palaver-in-XXXXXX";
  int inFd = mkstemp(inName);
  if (inFd < 0) throw std::runtime_error("mkstemp failed");
  if (!body.empty() && write(inFd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
    throw std::runtime_error("write failed");
  // The child's descriptor shares this file offset, so without the rewind the program would start
  // at the end and read nothing.
  lseek(inFd, 0, SEEK_SET);
  // The open descriptor keeps the file alive, and it vanishes once the last one is closed.
  unlink(inName);
  char errName[] = "/tmp/palaver-err-XXXXXX";
  int errFd = mkstemp(errName);
  if (errFd < 0) throw std::runtime_error("mkstemp failed");
  unlink(errName);

  int outPipe[2];
  if (pipe(outPipe) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> envStrings = {
      "GATEWAY_INTERFACE=CGI/1.1", "SERVER_NAME=127.0.0.1", "SERVER_PORT=8080",
      "SERVER_PROTOCOL=HTTP/1.1", "SERVER_SOFTWARE=lighttpd", "SCRIPT_NAME=/cgi-bin/" + program,
      "PATH=/usr/bin:/bin"};
  // The programs see the test's own time zone, so dates computed here match theirs.
  if (const char* tz = getenv("TZ")) envStrings.push_back(std::string("TZ=") + tz);
  // A value the test gives replaces the default or inherited one: a program
  // reads the first of two equal names.
  for (auto& [k, v] : env) {
    const std::string prefix = k + "=";
    // The prefix includes "=", so replacing TZ leaves a name such as TZDIR alone. If env holds a
    // name twice, the later entry wins, which is how the extra values of get and the post helpers
    // override their defaults.
    std::erase_if(envStrings, [&prefix](const std::string& e) { return e.starts_with(prefix); });
    envStrings.push_back(prefix + v);
  }
  // execve passes on nothing but envStrings, so sanitizer options have to be copied over by hand.
  if (const char* asan = getenv("ASAN_OPTIONS")) envStrings.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* ubsan = getenv("UBSAN_OPTIONS")) envStrings.push_back(std::string("UBSAN_OPTIONS=") + ubsan);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(inFd, 0);
    dup2(outPipe[1], 1);
    dup2(errFd, 2);
    close(outPipe[0]);
    // The program starts in the site directory. The child leaves through _exit, which skips the
    // exit handlers and buffered output copied from the test process. Status 126 means the
    // directory could not be entered, 127 that the program could not be started.
    if (chdir(site.dir.c_str()) != 0) _exit(126);
    // The pointers refer to strings in envStrings, which must not change from here on. execve
    // needs the closing null.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  // The parent has to drop its copy of the write end, or the read loop below would never see end
  // of file.
  close(outPipe[1]);
  close(inFd);
  CgiResult result;
  char buf[65536];
  ssize_t n;
  while ((n = read(outPipe[0], buf, sizeof buf)) > 0) result.out.append(buf, n);
  close(outPipe[0]);
  // Waiting comes after the pipe is drained; a child with more output than the pipe holds would
  // otherwise block while the parent waited for it.
  int status = 0;
  waitpid(pid, &status, 0);
  // A program killed by a signal reports 128 plus its number, as shells do: an abort (signal 6)
  // gives 134.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child's writes moved the shared offset to the end, so go back before reading.
  lseek(errFd, 0, SEEK_SET);
  while ((n = read(errFd, buf, sizeof buf)) > 0) result.err.append(buf, n);
  close(errFd);
  return result;
}

CgiResult get(const Site& site, const std::string& query, const std::string& program,
              const Env& extra) {
  Env env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
  env.insert(env.end(), extra.begin(), extra.end());
  return runCgi(site, program, env);
}

CgiResult postForm(const Site& site, const std::string& query, const std::string& body,
                   const std::string& program, const Env& extra) {
  Env env = {{"REQUEST_METHOD", "POST"},
             {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
             {"CONTENT_LENGTH", std::to_string(body.size())}};
  // An empty query leaves the variable unset, whereas get passes it even when empty.
  if (!query.empty()) env.push_back({"QUERY_STRING", query});
  env.insert(env.end(), extra.begin(), extra.end());
  return runCgi(site, program, env, body);
}

// With boundary "B" the part is the line "--B", the header, an empty line, then the value, each
// ended by CRLF. Name and value are inserted unescaped, so a value must not contain the boundary
// line.
void Multipart::field(const std::string& name, const std::string& value) {
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
  body += value + "\r\n";
}

void Multipart::file(const std::string& name, const std::string& filename,
                     const std::string& content, const std::string& type) {
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"\r\n";
  body += "Content-Type: " + type + "\r\n\r\n";
  body += content + "\r\n";
}

std::string Multipart::finish() {
  // Once only, so a form can be posted again.
  std::string closing = "--" + boundary + "--\r\n";
  // The size test comes first because the unsigned subtraction would wrap for a short body. Fields
  // have to be added before the first finish, as later ones would land behind the closing line.
  if (body.size() < closing.size() || body.compare(body.size() - closing.size(), closing.size(), closing) != 0)
    body += closing;
  return body;
}

std::string Multipart::contentType() const {
  return "multipart/form-data; boundary=" + boundary;
}

CgiResult postMultipart(const Site& site, const std::string& query, Multipart& form,
                        const std::string& program, const Env& extra) {
  // The length below must count the closing boundary, so the form is finished first.
  std::string body = form.finish();
  Env env = {{"REQUEST_METHOD", "POST"},
             {"CONTENT_TYPE", form.contentType()},
             {"CONTENT_LENGTH", std::to_string(body.size())}};
  if (!query.empty()) env.push_back({"QUERY_STRING", query});
  env.insert(env.end(), extra.begin(), extra.end());
  return runCgi(site, program, env, body);
}

// RealBasePath/DataDirectory/<board>, as the programs build it from the site keys.
static std::string dataPath(const Site& site, const std::string& board) {
  return site.keys.at("RealBasePath") + "/" + site.keys.at("DataDirectory") + "/" + board;
}

// On PostgreSQL no such file is needed: readDb and writeDb take the site from the path's directory
// and the board from its file name. For that the data directory has to lie under site.dir.
std::string dbPath(const Site& site, const std::string& board) {
  return dataPath(site, board) + "." + site.keys.at("DataExtension");
}

// Returns all records of a board, from either store, and throws if the board does not exist. A
// board without records gives an empty map.
std::map<std::string, std::string> readDb(const std::string& path) {
  std::map<std::string, std::string> records;
  if (std::string conn = pgConnFor(path); !conn.empty()) {
    PGconn* c = pgConnect(conn);
    std::string board = boardOf(path);
    const char* values[] = {board.c_str()};
    // The one-row subquery makes the join return at least one row. An existing board without
    // records yields a null key with count 1, a missing board a null key with count 0.
    const char* sql = "SELECT key, value, (SELECT count(*) FROM palaver_board WHERE name = $1) "
                      "FROM (SELECT 1) one LEFT JOIN palaver_record ON board = $1";
    PGresult* r = PQexecParams(c, sql, 1, nullptr, values, nullptr, nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      // The kept connection may have been cut (a test restarted the server).
      PQclear(r);
      // The dead connection is closed and forgotten so that pgConnect opens a new one. There is
      // one retry; a second failure ends in the exception below.
      PQfinish(c);
      pgOpen().erase(conn);
      c = pgConnect(conn);
      r = PQexecParams(c, sql, 1, nullptr, values, nullptr, nullptr, 1);
    }
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    // count(*) is an 8-byte integer, sent high byte first in binary form. A count of 1 is seven
    // zero bytes and then a 1, so the last byte tells whether the board is there.
    bool exists = ok && PQntuples(r) > 0 && PQgetlength(r, 0, 2) == 8 && PQgetvalue(r, 0, 2)[7] != 0;
    if (exists)
      for (int i = 0; i < PQntuples(r); ++i)
        if (!PQgetisnull(r, i, 0))
          records[std::string(PQgetvalue(r, i, 0), PQgetlength(r, i, 0))] =
              std::string(PQgetvalue(r, i, 1), PQgetlength(r, i, 1));
    PQclear(r);
    if (!exists) throw std::runtime_error("cannot open " + path);
    return records;
  }
  GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_READER, 0, nullptr);
  if (!dbf) throw std::runtime_error("cannot open " + path);
  datum key = gdbm_firstkey(dbf);
  while (key.dptr) {
    datum value = gdbm_fetch(dbf, key);
    // writeDb stores the terminating zero with each key and value: "abc" takes 4 bytes and is read
    // back as 3. Data without that zero is kept whole.
    std::string k(key.dptr, key.dsize > 0 && key.dptr[key.dsize - 1] == '\0' ? key.dsize - 1 : key.dsize);
    std::string v;
    if (value.dptr) {
      v.assign(value.dptr, value.dsize > 0 && value.dptr[value.dsize - 1] == '\0' ? value.dsize - 1 : value.dsize);
      free(value.dptr);
    }
    records[k] = v;
    // gdbm finds the next key from the current one, so the current key is freed afterwards. Memory
    // returned by gdbm belongs to the caller.
    datum next = gdbm_nextkey(dbf, key);
    free(key.dptr);
    key = next;
  }
  gdbm_close(dbf);
  return records;
}

// Merges into the board: given records are added or replaced, others stay, and a missing board is
// created. addArticle relies on this to write just its own article.
void writeDb(const std::string& path, const std::map<std::string, std::string>& records) {
  if (std::string conn = pgConnFor(path); !conn.empty()) {
    PGconn* c = pgConnect(conn);
    try {
      std::string board = boardOf(path);
      pgRun(c, "BEGIN");
      pgRun(c, "INSERT INTO palaver_board (name) VALUES ($1) ON CONFLICT DO NOTHING", {board});
      // The casts make the server take the raw bytes as bytea, with no text decoding or escaping.
      for (auto& [k, v] : records)
        pgRun(c, "INSERT INTO palaver_record (board, key, value) VALUES ($1, $2::bytea, $3::bytea) "
                 "ON CONFLICT (board, key) DO UPDATE SET value = EXCLUDED.value", {board, k, v});
      pgRun(c, "COMMIT");
    } catch (...) {
      PGresult* r = PQexec(c, "ROLLBACK");
      PQclear(r);
      throw;
    }
    return;
  }
  // GDBM_WRCREAT creates the database if needed but does not empty an existing one.
  GDBM_FILE dbf = gdbm_open(path.c_str(), 1024, GDBM_WRCREAT, 0644, nullptr);
  if (!dbf) throw std::runtime_error("cannot create " + path);
  for (auto& [k, v] : records) {
    datum key{const_cast<char*>(k.c_str()), static_cast<int>(k.size() + 1)};
    datum value{const_cast<char*>(v.c_str()), static_cast<int>(v.size() + 1)};
    if (gdbm_store(dbf, key, value, GDBM_REPLACE) != 0) {
      gdbm_close(dbf);
      throw std::runtime_error("cannot store into " + path);
    }
  }
  gdbm_close(dbf);
}

void makeBoard(const Site& site, const std::string& board,
               const std::map<std::string, std::string>& conf, const std::string& adminPassword) {
  std::map<std::string, std::string> records;
  records["conf.Password"] = cryptHash(adminPassword, site.keys.at("CryptSalt"));
  records["conf.Language"] = "english";
  records["conf.AdminName"] = "Admin";
  records["conf.AdminEmail"] = "admin@example.com";
  // Names in conf come without the "conf." prefix and override the defaults. A "Password" given
  // here replaces the hash, so it must already be hashed.
  for (auto& [k, v] : conf) records["conf." + k] = v;
  writeDb(dbPath(site, board), records);
  // The directory has the board's name without an extension, so it sits beside the database:
  // data/test and data/test.db.
  fs::create_directories(dataPath(site, board));
}

// The board must exist already, since readDb throws otherwise. Entries in fields replace the
// defaults built here.
void addArticle(const Site& site, const std::string& board, int num, int thread,
                const std::map<std::string, std::string>& fields) {
  std::string n = std::to_string(num);
  std::map<std::string, std::string> article = {
      {"Name", "poster" + n},      {"Email", ""},
      {"Subject", "subject " + n}, {"Text", "text of article " + n},
      {"Filename", ""},            {"Filesize", ""},
      {"Date", "20261201120000"},  {"IP", "127.0.0.1"},
      {"Domain", "localhost"},     {"Lines", "1"},
      {"Access", "0"},             {"Thread", std::to_string(thread)},
      {"Password", ""},
  };
  for (auto& [k, v] : fields) article[k] = v;
  std::map<std::string, std::string> records;
  // A field set to the marker "\x01missing" is not written at all, which differs from an empty
  // value and lets a test build an incomplete article.
  for (auto& [k, v] : article)
    if (v != "\x01missing") records[n + "." + k] = v;
  auto existing = readDb(dbPath(site, board));
  // The last number is raised but not lowered, so articles can be added in any order: with 5
  // stored, adding 3 leaves 5 and adding 6 makes it 6.
  int last = existing.count("conf.LastNum") ? std::atoi(existing["conf.LastNum"].c_str()) : 0;
  if (num > last) records["conf.LastNum"] = n;
  writeDb(dbPath(site, board), records);
}

// A stored hash begins with its own salt, so it serves as the salt for hashing the candidate. An
// empty stored value is refused first, because a failed cryptHash also returns "" and would
// compare equal.
bool hashMatches(const std::string& password, const std::string& stored) {
  if (stored.empty()) return false;
  return cryptHash(password, stored) == stored;
}

// Finds the hidden password field in either quoting style and returns the value up to the next
// single quote, without decoding entities. A page without the field gives "".
std::string formPassword(const std::string& page) {
  for (const char* field : {"<input type=hidden name='password' value='",
                            "<input type='hidden' name='password' value='"}) {
    std::size_t at = page.find(field);
    if (at == std::string::npos) continue;
    at += std::char_traits<char>::length(field);
    return page.substr(at, page.find('\'', at) - at);
  }
  return "";
}

std::string cookieFrom(const CgiResult& r, const std::string& name) {
  const std::string head = r.headers();
  const std::string prefix = "Set-Cookie: " + name + "=";
  std::size_t at = head.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  // "Set-Cookie: id=ab; path=/" gives "ab" for id. If the value ends the header block,
  // find_first_of returns npos and substr takes the rest.
  return head.substr(at, head.find_first_of(";\n", at) - at);
}

std::string queryValue(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 between 0 and 15; a negative char would index outside the table.
  // Everything but letters and digits is escaped: a space becomes "%20", and byte 0xC3 gives
  // digits 12 and 3, so "%C3".
  for (unsigned char c : s) {
    if (isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
