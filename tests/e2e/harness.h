// End-to-end harness: a throw-away site directory and the real programs run
// as a web server runs them (argv[0], CGI environment, stdin, working
// directory holding Palaver.conf).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct Site {
  std::string dir;                              // working directory and RealBasePath
  std::map<std::string, std::string> keys;      // Palaver.conf as written
  std::vector<std::string> extraLines;          // more lines (icon families...)
};

// Creates a fresh site under a temp directory: Palaver.conf with every key,
// data/, logs/, message/ with header, tail and mail files. overrides replace
// or add keys before the file is written.
Site makeSite(const std::map<std::string, std::string>& overrides = {});
// Rewrites Palaver.conf from site.keys and site.extraLines.
void writeConf(const Site& site);
// With PALAVER_TEST_STORE=postgresql, makeSite puts the site on the test
// cluster (PALAVER_TEST_PGCONN): a schema of its own, Store and
// StoreConnection in Palaver.conf, and "palaver store init" run; readDb and
// writeDb then read and write that site's rows.
void usePostgresStore(Site& site);
void initStore(const Site& site);
// Puts the site on the server conn names (its StoreConnection); readDb and
// writeDb reach it through direct. Rewrite Palaver.conf afterwards.
void usePostgresConnection(Site& site, const std::string& conn, const std::string& direct);
// Puts the site back on gdbm files (before any board is made).
void useGdbmStore(Site& site);
// True when the site keeps its boards in PostgreSQL.
bool onPostgresStore(const Site& site);
// Runs SQL on the site's schema of the test cluster; with params (text),
// one statement. The rows, every value as text ("" for NULL).
std::vector<std::vector<std::string>> siteSql(const Site& site, const std::string& sql,
                                              const std::vector<std::string>& params = {});
// One statement on a libpq connection with its parameters as raw bytes
// (binary format: bytea as stored) and results in resultFormat (0 text, 1
// binary); the caller clears the result (PQclear).
struct pg_conn;
struct pg_result;
pg_result* pgExecBytes(pg_conn* c, const std::string& sql, const std::vector<std::string>& params,
                       int resultFormat);
// Removes the site directory (and its schema on the test cluster).
void removeSite(const Site& site);

// ---- the site's own state ----
// What a site keeps besides its boards, wherever the site keeps it: on gdbm
// the files of the site directory (one host's), on PostgreSQL the store's
// site records (palaver_site) and access records (palaver_access), which
// every host of the site shares. A test of that state reads the same on
// both stores.

// The root password as stored: the text of PalaverAdmin.conf, or the store's
// root record; nullopt when there is none yet.
std::optional<std::string> siteRootHash(const Site& site);
void setSiteRootHash(const Site& site, const std::string& text);
// The site secret's bytes: Palaver.secret, or the store's secret record; ""
// when there is none.
std::string siteSecret(const Site& site);
// A site text by its site key (HtmlHead, HtmlTail, MailHead, MailTail,
// BanList): the file the key names, or the store's record of that name
// (the record only: the host's file is what the programs fall back to until
// the Center first saves the texts); nullopt when there is none.
std::optional<std::string> siteText(const Site& site, const std::string& key);
void setSiteText(const Site& site, const std::string& key, const std::string& text);
// Removes it: the file; on PostgreSQL the record and the host's file, so the
// programs find neither.
void removeSiteText(const Site& site, const std::string& key);
// The settings the Center's configuration editor shows and saves: the text
// of Palaver.conf; on PostgreSQL the store's shared settings, or until they
// are first saved the host's Palaver.conf without the lines that stay the
// host's own (Store, StoreConnection).
std::string siteSettings(const Site& site);
// A board's access lines as the text of its log, each line with its end:
// the log file, or the store's access records in the order written; nullopt
// when the board has none (no file; not one record).
std::optional<std::string> accessLines(const Site& site, const std::string& board);
// Replaces them with the lines of text (a last line without its end is a line).
void setAccessLines(const Site& site, const std::string& board, const std::string& text);
void removeAccessLines(const Site& site, const std::string& board);

struct CgiResult {
  int status = -1;      // exit status (128 + signal when killed)
  std::string out;      // standard output, byte for byte
  std::string err;      // standard error
  // The body after the header block ("\n\n"), or the whole output when none.
  std::string body() const;
  // The header block (up to, not including, the blank line).
  std::string headers() const;
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs build/bin/<program> with argv[0] = its full path, the given CGI
// variables only (plus GATEWAY_INTERFACE, SERVER_*), stdin = body, working
// directory = site.dir.
CgiResult runCgi(const Site& site, const std::string& program, const Env& env,
                 const std::string& body = "");
// GET with a query string.
CgiResult get(const Site& site, const std::string& query,
              const std::string& program = "Palaver.cgi", const Env& extra = {});
// POST with an url-encoded body (and optional query string).
CgiResult postForm(const Site& site, const std::string& query, const std::string& body,
                   const std::string& program = "Palaver.cgi", const Env& extra = {});

// A multipart/form-data body as browsers send it.
struct Multipart {
  std::string boundary = "----PalaverTestBoundary7MA4YWxkTrZu0gW";
  std::string body;
  void field(const std::string& name, const std::string& value);
  void file(const std::string& name, const std::string& filename,
            const std::string& content, const std::string& type = "application/octet-stream");
  std::string finish();  // appends the closing delimiter, returns body
  std::string contentType() const;
};
CgiResult postMultipart(const Site& site, const std::string& query, Multipart& form,
                        const std::string& program = "Palaver.cgi", const Env& extra = {});

// The board database path of a board in the site.
std::string dbPath(const Site& site, const std::string& board);
// Every record of a gdbm file (values without their NUL).
std::map<std::string, std::string> readDb(const std::string& path);
// Creates (block size 1024) or extends a gdbm file with records (stored with NUL).
void writeDb(const std::string& path, const std::map<std::string, std::string>& records);
// A configured board: conf.Password = crypt(password, salt) and the given
// settings; articles are added with addArticle.
void makeBoard(const Site& site, const std::string& board,
               const std::map<std::string, std::string>& conf = {},
               const std::string& adminPassword = "admin");
// Stores the 13 records of an article (fields not given get plain values;
// a field given as "\x01missing" is left out, for broken-article rows)
// and raises conf.LastNum when needed.
void addArticle(const Site& site, const std::string& board, int num, int thread,
                const std::map<std::string, std::string>& fields = {});

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::string cryptHash(const std::string& password, const std::string& salt = "pl");
// A request value percent-encoded: letters and digits kept, every other byte "%XX".
std::string queryValue(const std::string& s);
// True when haystack contains needle.
bool contains(const std::string& haystack, const std::string& needle);

// ---- credentials ----

// True when password hashes to stored with stored's own method and salt
// (yescrypt or traditional DES).
bool hashMatches(const std::string& password, const std::string& stored);
// The value of the first hidden "password" field of a page ("" when none):
// the session token a form carries on.
std::string formPassword(const std::string& page);
// The value of a Set-Cookie header of the response as sent (still
// URL-encoded, as a browser returns it); "" when the response sets none.
std::string cookieFrom(const CgiResult& r, const std::string& name);
