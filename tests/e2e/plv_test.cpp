// The board program's entry as a web server runs it: site configuration,
// board-name checks, the first-meeting page, the logs, the cookies and the
// mode dispatch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// Sends single requests to the board program through the harness and checks exit status, headers,
// page text and logs against a site made anew for each test. A test prepares its state first, by
// creating a board or by changing the site's keys and calling writeConf, and then sends the
// request. Many requests use mode=Read, which the dispatch rejects: they still pass through access
// logging and cookie handling, so those can be checked without any article. The log and access
// helpers read back what a request left behind, and setCookies picks the cookies out of its
// headers.
class PlvTest : public ::testing::Test {
 protected:
  void SetUp() override { site_ = makeSite(); }
  void TearDown() override { removeSite(site_); }

  std::string log(const std::string& name) { return readFile(site_.dir + "/logs/" + name); }
  bool logExists(const std::string& name) { return fs::exists(site_.dir + "/logs/" + name); }
  // A board's access lines: its access log, or on PostgreSQL the store's
  // access records (tests/e2e/harness.h).
  std::string access(const std::string& board) { return accessLines(site_, board).value_or(""); }
  // access() gives "" both for a missing log and for an empty one; this tells the two apart.
  bool accessExists(const std::string& board) { return accessLines(site_, board).has_value(); }

  Site site_;
};

// Returns the cookie lines in the order they were sent, without the 12 characters of "Set-Cookie:
// ". Tests index into the result, so they assert its size first.
std::vector<std::string> setCookies(const CgiResult& result) {
  std::vector<std::string> lines;
  std::string headers = result.headers();
  std::size_t pos = 0;
  while (pos < headers.size()) {
    std::size_t end = headers.find('\n', pos);
    // A last header line without a newline still counts; pos then lands past the end and stops the
    // loop.
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(pos, end - pos);
    if (line.rfind("Set-Cookie: ", 0) == 0) lines.push_back(line.substr(12));
    pos = end + 1;
  }
  return lines;
}

// The cookie encoding: [0-9A-Za-z@.] kept, blank as "+", the rest "%xx".
std::string urlEncoded(const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would index
  // outside hex. As an example, '/' is 0x2f and becomes "%2f".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '@' || c == '.') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Matches a stamp such as "2026/01/01(00:00) ", including the blank after it, so the text behind
// the match is the bare log entry.
const std::regex kLogStamp("^[0-9]{4}/[0-9]{2}/[0-9]{2}\\([0-9]{2}:[0-9]{2}\\) ");

// ---- site configuration ----

TEST_F(PlvTest, MissingSiteConfiguration) {
  fs::remove(site_.dir + "/Palaver.conf");
  CgiResult r = get(site_, "db=board");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Content-type: text/html\n\n"));
  EXPECT_TRUE(contains(r.body(), "Realtime configuration file(Palaver.conf) not found."));
  EXPECT_TRUE(fs::is_empty(site_.dir + "/logs"));  // no error log is set yet
}

TEST_F(PlvTest, MissingSiteKeyIsNamed) {
  for (const char* key : {"CookieExpireDays", "AllowUpload", "RealBasePath"}) {
    // Each key is removed from a site of its own; erasing them from one site would leave several
    // missing at once, and the message could name another key.
    Site site = makeSite();
    site.keys.erase(key);
    writeConf(site);
    CgiResult r = get(site, "db=board");
    EXPECT_EQ(r.status, 1) << key;
    EXPECT_TRUE(contains(r.body(), std::string("Realtime configuration key(") + key +
                                       ") not found in Palaver.conf."))
        << r.out;
    removeSite(site);
  }
}

// ---- board names and the general error log ----

TEST_F(PlvTest, BoardNameErrorsGoToTheGeneralErrorLog) {
  // A missing and an empty db give the same message. "my-board" fails on its hyphen, while
  // "nosuchboard" passes the name check and fails at opening the database.
  const struct {
    const char* query;
    const char* message;
  } cases[] = {
      {"mode=list", "You must specify the database name."},
      {"db=&mode=list", "You must specify the database name."},
      {"db=my-board",
       "The operation is canceled.<br>Only regular expression is allowed for the database "
       "name(my-board)."},
      {"db=nosuchboard", "DataBase Access Error : File open error"},
  };
  for (const auto& c : cases) {
    // Starts each case without a log, since the checks below read the whole file and would also
    // match an entry from an earlier case.
    fs::remove(site_.dir + "/logs/error_log");
    CgiResult r = get(site_, c.query, "Palaver.cgi",
                      {{"REMOTE_HOST", "client.example.com"}, {"HTTP_USER_AGENT", "Tester/1.0"}});
    EXPECT_EQ(r.status, 1) << c.query;
    EXPECT_TRUE(contains(r.body(), c.message)) << r.out;
    std::string line = log("error_log");
    EXPECT_TRUE(std::regex_search(line, kLogStamp)) << line;
    // The log repeats the page's message between quotes, <br> included, followed by the client's
    // host and agent.
    EXPECT_TRUE(contains(line, std::string(": '") + c.message +
                                   "' from client.example.com (Tester/1.0)\n"))
        << line;
    EXPECT_FALSE(accessExists("my-board"));
    EXPECT_FALSE(accessExists("nosuchboard"));
  }
  EXPECT_TRUE(contains(get(site_, "db=Board7").body(), "File open error"));  // a name that passes
}

TEST_F(PlvTest, UnknownModeIsLoggedInTheBoardsErrorLog) {
  makeBoard(site_, "board");
  // Mode names are matched by case: "Read" is refused although "read" is a mode.
  CgiResult r = get(site_, "db=board&mode=Read&num=3");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.body(), "'Unknown mode 'Read'")) << r.out;
  // The message itself begins with a quote and the log adds its own pair, hence the doubled
  // quotes. "null" stands for the host and agent, which this request does not set.
  EXPECT_TRUE(contains(log("error_log.board"), ": ''Unknown mode 'Read'' from null (null)\n"));
  // Once the board is known its errors go to its own file, and the general log is not even
  // created.
  EXPECT_FALSE(logExists("error_log"));
  // The request reached dispatch, so it was counted.
  EXPECT_TRUE(contains(access("board"), " mode=Read       num=3     from null (null)\n"));
}

// ---- the first-meeting page ----

TEST_F(PlvTest, FirstMeetingPageForAnUnconfiguredBoard) {
  // The database exists but holds no records, so opening it succeeds and the missing settings are
  // what the program meets.
  writeDb(dbPath(site_, "fresh"), {});
  for (const char* query : {"db=fresh", "db=fresh&mode=read&num=1", "db=fresh&mode=write"}) {
    CgiResult r = get(site_, query);
    EXPECT_EQ(r.status, 0) << query;
    // The whole output is compared, so any change to the page, even in its blanks, fails here. The
    // mode asked for makes no difference to it.
    EXPECT_EQ(r.out,
              "Content-type: text/html\n\n"
              "<html>\n"
              "<head>\n"
              "  <title>Palaver Summit Edition / Velden Technologies, Inc.</title>\n"
              "  <meta http-equiv='refresh' content=\"10; url='Palaver.cgi?db=fresh&mode=admin'\">\n"
              "</head>\n"
              "\n"
              "<body bgcolor=white>\n"
              "  <center>\n"
              "  <font color=black size=3 face='Arial'>\n"
              "  <font color=darkblue size=5><B>Welcome to the PalaverWorld !!!</B></font><p>\n"
              "  <b>This is your first contact, so you must set some configurations.<br>Click "
              "<a href='Palaver.cgi?db=fresh&mode=admin'>Admin</a>. Or wait 10 seconds, "
              "please.</b><p>\n"
              "  <center><font size=2>\n"
              "    <font color=red><b>P</b></font><font color=pink>owered</font> by <font "
              "color=darkblue>Velden Technologies, Inc.</font>\n"
              "  </font></center>\n"
              "  </font>\n"
              "  </center>\n"
              "</body>\n"
              "</html>\n")
        << query;
  }
  // Requests answered with the first-meeting page are not counted.
  EXPECT_FALSE(accessExists("fresh"));
}

// The first-meeting page links to mode=admin, so this mode has to get past that page; otherwise
// the link would lead back to itself. Unlike the page, the request is counted.
TEST_F(PlvTest, AdminModeOfAnUnconfiguredBoardPassesTheSettings) {
  writeDb(dbPath(site_, "fresh"), {});
  CgiResult r = get(site_, "db=fresh&mode=admin");
  EXPECT_FALSE(contains(r.out, "Welcome to the PalaverWorld")) << r.out;
  EXPECT_TRUE(contains(access("fresh"), " mode=admin      num=      from null (null)\n"));
}

// ---- the access log ----

TEST_F(PlvTest, AccessLogLineFormat) {
  makeBoard(site_, "board");
  // The mode is padded to 10 characters and the number to 5, with one blank after each. Longer
  // values are kept whole, as 123456 shows. A request without a mode is logged as list, one with
  // an empty mode as empty.
  const struct {
    std::string query;
    Env env;
    std::string line;  // after the time stamp
  } cases[] = {
      {"db=board", {}, "mode=list       num=      from null (null)\n"},
      {"db=board&mode=nosuchmode&num=12",
       {{"REMOTE_HOST", "client.example.com"}, {"HTTP_USER_AGENT", "Mozilla/4.0 (compatible)"}},
       "mode=nosuchmode num=12    from client.example.com (Mozilla/4.0 (compatible))\n"},
      {"db=board&mode=x&num=123456", {}, "mode=x          num=123456 from null (null)\n"},
      {"db=board&mode=&num=", {}, "mode=           num=      from null (null)\n"},
      // CR and LF cannot start a forged line.
      {"db=board&mode=a%0D%0A2026/01/01(00:00) mode=list&num=1%0A2",
       {{"REMOTE_HOST", "evil\nhost"}, {"HTTP_USER_AGENT", "agent\r\nx"}},
       "mode=a  2026/01/01(00:00) mode=list num=1 2   from evil host (agent  x)\n"},
  };
  for (const auto& c : cases) {
    // Leaves just this request's line to read.
    removeAccessLines(site_, "board");
    get(site_, c.query, "Palaver.cgi", c.env);
    std::string text = access("board");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, kLogStamp)) << c.query << ": " << text;
    // Compares everything after the stamp, final newline included, so a second line would fail
    // too. In the forged case CR and LF each became one blank, which is why "a" is followed by
    // two.
    EXPECT_EQ(text.substr(m.length()), c.line) << c.query;
  }
}

TEST_F(PlvTest, AccessLogCannotBeOpened) {
  makeBoard(site_, "board");
  if (onPostgresStore(site_)) {
    // The store refuses the board's access records (a check the site's
    // schema gains): the request ends before its mode runs, with the page
    // of a failing store, and the board's error log names the cause.
    siteSql(site_, "ALTER TABLE palaver_access ADD CONSTRAINT refuse_board CHECK (board <> 'board') NOT VALID");
    CgiResult r = get(site_, "db=board&mode=Read");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Status: 503 Service Unavailable\n", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.body(), "The database is not available at the moment. Please try again later.")) << r.out;
    // The dispatch would have answered mode=Read with this text, so its absence shows that the
    // request ended earlier.
    EXPECT_FALSE(contains(r.body(), "Unknown mode"));
    EXPECT_TRUE(contains(log("error_log.board"), "refuse_board"));
    EXPECT_FALSE(accessExists("board"));
    return;
  }
  // A directory under the log's name makes opening it fail whatever the user's rights, even for
  // root, whom file permissions would not stop.
  fs::create_directories(site_.dir + "/logs/access_log.board");
  CgiResult r = get(site_, "db=board&mode=Read");
  EXPECT_EQ(r.status, 1);
  std::string message = "Access logging(" + site_.dir + "/logs/access_log.board) fail.";
  EXPECT_TRUE(contains(r.body(), message)) << r.out;
  EXPECT_FALSE(contains(r.body(), "Unknown mode"));
  EXPECT_TRUE(contains(log("error_log.board"), message));
}

TEST_F(PlvTest, EmptyLogDirectoryWritesNoLog) {
  site_.keys["LogDirectory"] = "";
  writeConf(site_);
  makeBoard(site_, "board");
  fs::remove_all(site_.dir + "/logs");  // nothing could be written there anyway
  get(site_, "db=board&mode=Read");
  get(site_, "db=my-board");
  get(site_, "db=board");
  // The three requests would otherwise write to the board's error log, the general error log and
  // the access log. The directory must not come back either.
  EXPECT_FALSE(fs::exists(site_.dir + "/logs"));
  // Without a directory a log could land beside the site's files, so the names there are searched
  // for "_log", which both error_log and access_log contain.
  for (const auto& entry : fs::directory_iterator(site_.dir))
    EXPECT_EQ(entry.path().filename().string().find("_log"), std::string::npos)
        << entry.path();
}

// ---- cookies ----

TEST_F(PlvTest, NameAndEmailCookies) {
  makeBoard(site_, "board");
  // The blank in the name comes back as "+", and the day of the month may be padded with a blank.
  const std::regex expiring("^NAME=guest\\+user; expires=[A-Z][a-z]{2}, [ 0-9]{2}-[A-Z][a-z]{2}-"
                            "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT; HttpOnly$");
  {
    CgiResult r = postForm(site_, "db=board&mode=Read", "pName=guest+user&pEmail=g%40example.com");
    auto cookies = setCookies(r);
    ASSERT_EQ(cookies.size(), 2u) << r.out;
    EXPECT_TRUE(std::regex_match(cookies[0], expiring)) << cookies[0];
    // 32 characters reach through the weekday of the expiry date: 29 up to "expires=" and 3 for
    // the day. In the NAME cookie the weekday starts at 25, so both must expire on the same day of
    // the week.
    EXPECT_EQ(cookies[1].substr(0, 32), "EMAIL=g@example.com; expires=" + cookies[0].substr(25, 3));
    // Only the server reads them.
    EXPECT_TRUE(contains(cookies[1], "; HttpOnly"));
    EXPECT_FALSE(contains(cookies[0] + cookies[1], "secure"));
  }
  {
    // The browser already holds these values: nothing is sent.
    CgiResult r = postForm(site_, "db=board&mode=Read", "pName=guest&pEmail=g%40example.com",
                           "Palaver.cgi", {{"HTTP_COOKIE", "NAME=guest; EMAIL=g%40example.com"}});
    // The held cookie writes "@" as %40 while the program itself sends it plain, so the comparison
    // is of decoded values.
    EXPECT_TRUE(setCookies(r).empty()) << r.out;
  }
  {
    // An empty name deletes the browser's cookie; with none held, nothing.
    CgiResult r = postForm(site_, "db=board&mode=Read", "pName=&pEmail=", "Palaver.cgi",
                           {{"HTTP_COOKIE", "NAME=guest"}});
    auto cookies = setCookies(r);
    // Both fields are empty but the browser holds only NAME, so one deletion is sent and none for
    // EMAIL.
    ASSERT_EQ(cookies.size(), 1u) << r.out;
    EXPECT_EQ(cookies[0].substr(0, 14), "NAME=; expires");
  }
  {
    // CookieExpireDays 0: a session cookie.
    site_.keys["CookieExpireDays"] = "0";
    writeConf(site_);
    CgiResult r = postForm(site_, "db=board&mode=Read", "pName=guest");
    auto cookies = setCookies(r);
    ASSERT_EQ(cookies.size(), 1u) << r.out;
    EXPECT_EQ(cookies[0], "NAME=guest; HttpOnly");
  }
}

TEST_F(PlvTest, PasswordCookie) {
  makeBoard(site_, "board");
  // A typed password (a DES hash typed in is just a password) is sealed
  // into the cookie; a token from a form leaves the cookie alone.
  const std::regex sealed("PASSWORD=[0-9A-Za-z%]{70,}; HttpOnly; SameSite=Strict");
  // 100 characters that are taken for a token, not for a typed password.
  const std::string token = std::string(100, 'A');
  // The second case holds an old crypt hash in the cookie, and it is replaced by a sealed value
  // even though the password is the same. The third has the 13-character shape of such a hash.
  const struct {
    std::string body;
    std::string cookie;  // the browser's, "" for none
    bool sets;
  } cases[] = {
      {"password=abc", "", true},
      {"password=abc", "PASSWORD=" + urlEncoded(cryptHash("abc", "pl")), true},
      {"password=plAbCdEfGhIjK", "", true},
      {"password=" + token, "", false},
      {"password=", "", false},
  };
  for (const auto& c : cases) {
    Env env;
    if (!c.cookie.empty()) env.push_back({"HTTP_COOKIE", c.cookie});
    CgiResult r = postForm(site_, "db=board&mode=Read", c.body, "Palaver.cgi", env);
    auto cookies = setCookies(r);
    ASSERT_EQ(cookies.size(), c.sets ? 1u : 0u) << c.body << " / " << c.cookie;
    // No cookie was sent in these cases, so there is no cookies[0] to look at.
    if (!c.sets) continue;
    EXPECT_TRUE(std::regex_match(cookies[0], sealed)) << cookies[0];
    // Dropping the 9 characters of "password=" leaves the typed password, which must not show in
    // the cookie.
    EXPECT_FALSE(contains(cookies[0], c.body.substr(9))) << cookies[0];
  }
  // An empty password deletes the cookie the browser holds.
  CgiResult r = postForm(site_, "db=board&mode=Read", "password=", "Palaver.cgi",
                         {{"HTTP_COOKIE", "PASSWORD=" + token}});
  auto cookies = setCookies(r);
  ASSERT_EQ(cookies.size(), 1u) << r.out;
  EXPECT_TRUE(std::regex_match(
      cookies[0], std::regex("PASSWORD=; expires=[A-Z][a-z]{2}, [ 0-9]{2}-[A-Z][a-z]{2}-[0-9]{4} "
                             "[0-9:]{8} GMT; HttpOnly; SameSite=Strict")))
      << cookies[0];
}

TEST_F(PlvTest, EveryCookieIsSecureOverHttps) {
  makeBoard(site_, "board");
  // Only "on" counts as HTTPS; "off" and an empty value leave the secure mark out.
  for (const char* https : {"on", "off", ""}) {
    CgiResult r = postForm(site_, "db=board&mode=Read", "pName=guest&pEmail=g%40example.com&password=abc",
                           "Palaver.cgi", {{"HTTPS", https}});
    auto cookies = setCookies(r);
    ASSERT_EQ(cookies.size(), 3u) << r.out;
    for (const std::string& cookie : cookies)
      EXPECT_EQ(contains(cookie, "; secure; HttpOnly"), std::string(https) == "on") << https << ": " << cookie;
  }
}

TEST_F(PlvTest, CookiesOnlyWhenEnabledExactly) {
  makeBoard(site_, "board");
  // "True" with a capital letter does not enable cookies.
  for (const char* value : {"True", "false", ""}) {
    site_.keys["CookieEnable"] = value;
    writeConf(site_);
    CgiResult r = postForm(site_, "db=board&mode=Read", "pName=guest&password=abc");
    EXPECT_TRUE(setCookies(r).empty()) << value << ": " << r.out;
  }
}

TEST_F(PlvTest, CookiesComeBeforeTheContentType) {
  makeBoard(site_, "board");
  CgiResult r = postForm(site_, "db=board&mode=Read", "pName=guest");
  // A CGI header block ends at the first blank line, so a cookie sent after the Content-type and
  // its blank line would become page text.
  EXPECT_EQ(r.out.rfind("Set-Cookie: NAME=guest; expires=", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.headers(), "\nContent-type: text/html")) << r.out;
}

TEST_F(PlvTest, ProgramNameIsTheLastPathComponent) {
  // The harness starts the program by its full path, as lighttpd does.
  writeDb(dbPath(site_, "fresh"), {});
  CgiResult r = get(site_, "db=fresh");
  EXPECT_TRUE(contains(r.out, "<a href='Palaver.cgi?db=fresh&mode=admin'>")) << r.out;
  // The page's links use the bare program name; the directory it was started from must not appear.
  EXPECT_FALSE(contains(r.out, PALAVER_BIN_DIR));
}

TEST_F(PlvTest, PagesCarryTheFrame) {
  makeBoard(site_, "board", {{"HtmlHead", "<html><!-- board head -->"},
                             {"HtmlTail", "<!-- board tail --></html>"},
                             {"UseSysDefHtml", "false"}});
  const std::regex cpu("\n<!-- CPU Time [0-9]+\\.[0-9]{2} seconds -->\n$");
  // The program's comment line: "<!", 62 dashes and ">".
  const std::string rule = "<!" + std::string(62, '-') + ">\n";
  {
    CgiResult r = get(site_, "db=board");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.body().rfind(rule + "<!-- Palaver           Summit Edition", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.body(), rule + "\n<html><!-- board head -->\n"));
    EXPECT_TRUE(contains(r.body(), "\n<!-- Script End-->\n<!-- board tail --></html>\n"));
    EXPECT_TRUE(std::regex_search(r.out, cpu)) << r.out;
  }
  {
    // The board keeps its own head and tail, yet the site's key overrides them: the same request
    // now gets the default header and tailer. The CPU time still closes the page.
    site_.keys["AllowDBhtml"] = "false";
    writeConf(site_);
    CgiResult r = get(site_, "db=board");
    EXPECT_FALSE(contains(r.body(), "board head"));
    EXPECT_TRUE(contains(r.body(), "\n<!-- HTML Header -->\n<body bgcolor=white>\n<center>\n"));
    EXPECT_TRUE(contains(r.body(), "\n<!-- HTML Tailer -->\n</center>\n</body>\n</html>\n"));
    EXPECT_TRUE(std::regex_search(r.out, cpu)) << r.out;
  }
}

}  // namespace
