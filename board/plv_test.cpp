// The board program core: request and settings loading, the page frame,
// the redirect page and the small text helpers.
#include "board/plv.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "board/lang.h"
#include "cgikit/request.h"
#include "cgikit/settings.h"
#include "store/db.h"

namespace {

namespace fs = std::filesystem;

// status is the exit code, or 128 plus the signal number when the child was killed; -1 means that
// no result has been stored yet.
struct Captured {
  int status = -1;
  std::string out;
};

// Runs fn in a child process with standard output in a file, so that the
// once-per-process statics (header sent, banner written) start fresh and a
// routine that exits can be watched.
Captured capture(const std::function<void()>& fn) {
  // fork copies unwritten stdio output as well. Without this flush the parent's pending text would
  // also turn up in the captured file.
  std::fflush(stdout);
  // mkstemp writes the chosen name into this array, so it must be writable and not a string
  // literal.
  char name[] = "/tmp/plv-test-out-XXXXXX";
  int fd = mkstemp(name);
  Captured result;
  // Changes fn makes to variables happen in the child's copy of memory. The parent sees the output
  // and the status, not objects filled inside fn.
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptor 1 now leads to the file, so printf, fputs and direct writes in fn all land there.
    dup2(fd, 1);
    fn();
    std::fflush(stdout);
    // _exit keeps the child from running the rest of the test program and its exit handlers. It
    // does not flush stdio, which is why the flush comes first. A routine that calls exit itself
    // never gets here and reports its own status.
    _exit(0);
  }
  int status = 0;
  // Waiting first makes sure that the output is complete before it is read.
  waitpid(pid, &status, 0);
  // A child ending with exit(1) gives 1; one killed by signal 11 gives 139.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The file is opened anew by name because fd shares its position with the child and would stand
  // at the end of the output.
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  result.out = ss.str();
  close(fd);
  unlink(name);
  return result;
}

// ---- exchangeQuot ----

TEST(PlvTest, ExchangeQuotReplacesBothQuotesOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"it's \"quoted\"", "it`s `quoted`"},
      {"no quotes <b>&amp;</b>", "no quotes <b>&amp;</b>"},
      {"", ""},
      {"'\"'", "```"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    // The returned reference must be the argument itself, which shows that the text is changed in
    // place and not in a copy.
    std::string& same = exchangeQuot(text);
    EXPECT_EQ(&same, &text);
    EXPECT_EQ(text, c.out);
  }
}

// ---- getConfig ----

class GetConfigTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, so boards of the same name cannot meet. The request is fed
  // in through environment variables, as a web server does for a CGI program, and values inherited
  // from the shell are cleared.
  void SetUp() override {
    char tmpl[] = "/tmp/plv-test-site-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/data");
    site_.RealBasePath = dir_;
    site_.DataDirectory = "data";
    site_.DataExtension = "db";
    site_.CryptSalt = "pl";
    unsetenv("CONTENT_TYPE");
    unsetenv("HTTP_COOKIE");
    setenv("REQUEST_METHOD", "GET", 1);
  }
  // The environment and the request and cookie lists outlive the fixture object, so they are reset
  // here to keep one test's request out of the next.
  void TearDown() override {
    unsetenv("QUERY_STRING");
    unsetenv("REQUEST_METHOD");
    unsetenv("HTTP_COOKIE");
    hFree();
    hcFree();
    fs::remove_all(dir_);
  }

  // A board database holding exactly these conf. records.
  void board(const std::string& name, const std::map<std::string, std::string>& conf) {
    // The settings are stored under their name with "conf." in front, "Title" as "conf.Title". The
    // database is closed again before load has getConfig read it.
    std::string path = boardDbPath(site_, name);
    ASSERT_EQ(DBCreate(path, 0644), 1);
    DBOpen(path, DB_WRITER);
    for (const auto& [key, value] : conf) DBStore("conf." + key, value);
    DBClose();
  }

  // getConfig for a query (and cookies), with fresh request and cookie lists.
  void load(const std::string& query, const char* cookie = nullptr) {
    // The old lists go first, then the environment is set, and getConfig runs last, since it has
    // to see this query and not the one before.
    hFree();
    hcFree();
    setenv("QUERY_STRING", query.c_str(), 1);
    if (cookie)
      setenv("HTTP_COOKIE", cookie, 1);
    else
      unsetenv("HTTP_COOKIE");
    // Fresh objects make sure that a value seen afterwards comes from this call, even where a test
    // loads several times.
    req_ = BoardRequest{};
    conf_ = BoardConfig{};
    getConfig(site_, req_, conf_);
  }

  std::string dir_;
  SiteConfig site_;
  BoardRequest req_;
  BoardConfig conf_;
};

// Each setting is checked against its built-in default. The password alone has no default text: it
// stays without a value, which differs from an empty one.
TEST_F(GetConfigTest, EmptyBoardGetsEveryDefault) {
  board("fresh", {});
  load("db=fresh&mode=admin");  // admin: no first-meeting page
  EXPECT_EQ(conf_.LastNum, 0);
  EXPECT_FALSE(conf_.Password.has_value());
  EXPECT_EQ(conf_.Title, "");
  EXPECT_EQ(conf_.Message, "This text will be appeared at top of the screen");
  EXPECT_EQ(conf_.HomeUrl, "http://Your HomePage URL");
  EXPECT_EQ(conf_.HomeTarget, "_top");
  EXPECT_EQ(conf_.BackUrl, "javascript:history.back()");
  EXPECT_EQ(conf_.BackTarget, "");
  EXPECT_EQ(conf_.AdminName, "Your Name");
  EXPECT_EQ(conf_.AdminEmail, "Your Email Address");
  EXPECT_EQ(conf_.MailToAdmin, "false");
  EXPECT_EQ(conf_.MailToSender, "true");
  EXPECT_EQ(conf_.Language, "korean");
  EXPECT_EQ(conf_.CharSet, "");
  EXPECT_EQ(conf_.ListOrder, "thread");
  EXPECT_EQ(conf_.UnderlinedLink, "false");
  EXPECT_EQ(conf_.NameFirst, "true");
  EXPECT_EQ(conf_.ArticleNumber, "true");
  EXPECT_EQ(conf_.VirtualNumber, "true");
  EXPECT_EQ(conf_.FolderIcon, "true");
  EXPECT_EQ(conf_.DisplayAddress, "true");
  EXPECT_EQ(conf_.UploadEnable, "true");
  EXPECT_EQ(conf_.TypeIcon, "true");
  EXPECT_EQ(conf_.LinkTarget, "_blank");
  EXPECT_EQ(conf_.WriteMode, "anybody");
  EXPECT_EQ(conf_.HtmlAccept, "false");
  EXPECT_EQ(conf_.HideSearch, "false");
  EXPECT_EQ(conf_.HighLightArticle, "0");
  // The page size is kept as a number, while FontSize and TableWidth below stay text.
  EXPECT_EQ(conf_.ArticlesPerPage, 10);
  EXPECT_EQ(conf_.FontSize, "2");
  EXPECT_EQ(conf_.TableWidth, "650");
  EXPECT_EQ(conf_.UseSysDefHtml, "false");
  EXPECT_EQ(conf_.ListBorderSize, "1");
  EXPECT_EQ(conf_.Nobr, "false");
  EXPECT_EQ(conf_.ListTitleFontColor, "black");
  EXPECT_EQ(conf_.ListTitleBgColor, "#A9EBA9");
  EXPECT_EQ(conf_.ListArticleFontColor, "black");
  EXPECT_EQ(conf_.ListArticleBgColor, "#F1FDF1");
  EXPECT_EQ(conf_.onMouseOverBgColor, "#DEFADE");
  EXPECT_EQ(conf_.ReadTitleBorderSize, "1");
  EXPECT_EQ(conf_.ReadTextBorderSize, "1");
  EXPECT_EQ(conf_.ReadTitleFontColor, "black");
  EXPECT_EQ(conf_.ReadTitleBgColor, "#A9EBA9");
  EXPECT_EQ(conf_.ReadTextFontColor, "black");
  EXPECT_EQ(conf_.ReadTextBgColor, "#F1FDF1");
  EXPECT_EQ(conf_.WriteTitleFontColor, "black");
  EXPECT_EQ(conf_.WriteTitleBgColor, "#f0f0f0");
  EXPECT_EQ(conf_.DefaultSubject, "");
  EXPECT_EQ(conf_.DefaultText, "");
  EXPECT_EQ(conf_.UseSysDefMail, "true");
  EXPECT_EQ(conf_.MailHead, "");
  EXPECT_EQ(conf_.MailTail, "");
  EXPECT_EQ(conf_.HtmlTail, "<br>\nYour Copyleft Title Here\n</center>\n</body>\n</html>\n");
}

TEST_F(GetConfigTest, DefaultBoardHeaderIs687BytesWithEucKrFontNames) {
  board("fresh", {});
  load("db=fresh&mode=admin");
  const std::string& head = conf_.HtmlHead;
  // The exact size also catches a change in the stretches of the header that the comparisons below
  // do not cover.
  EXPECT_EQ(head.size(), 687u);
  // The font names are spelled as bytes, so the expected text does not depend on the encoding of
  // the source file.
  const std::string gulimche = "\xb1\xbc\xb8\xb2\xc3\xbc";
  const std::string dotum = "\xb5\xb8\xbf\xf2";
  EXPECT_EQ(head.substr(0, 62),
            "<html>\n<head>\n  <title>Your Browser Title Here</title>\n<style ");
  EXPECT_NE(head.find("a:link {font-family:" + gulimche +
                      "; font-size: 9pt; line-height:14pt; color :blue ; text-decoration: none}\n"),
            std::string::npos);
  EXPECT_NE(head.find("a:hover {font-family:" + gulimche +
                      "; font-size: 9pt; line-height:14pt; color:#00C000 ; text-decoration: none}\n"),
            std::string::npos);
  EXPECT_NE(head.find("option {font-size:9pt;font-family:" + dotum + ";}\n//-->\n"),
            std::string::npos);
  // The last 102 bytes are exactly the text that follows, so nothing may come after the title
  // line.
  EXPECT_EQ(head.substr(head.size() - 102),
            "</head>\n\n<body bgcolor=\"white\">\n<center>\n"
            "<font size=\"5\" face=\"Arial\">Your Board Title Here</font><br>\n");
}

// Message and HtmlHead are stored empty and have non-empty defaults, so they show that a default
// replaces a missing record and not an empty one.
TEST_F(GetConfigTest, StoredValuesWinAndEmptyStaysEmpty) {
  board("kept", {{"Password", "plosubDGbUZKk"},
                 {"Message", ""},
                 {"Title", "Our board"},
                 {"LastNum", "42"},
                 {"ArticlesPerPage", "25"},
                 {"HtmlHead", ""}});
  load("db=kept");
  EXPECT_EQ(conf_.Password, std::optional<std::string>("plosubDGbUZKk"));
  EXPECT_EQ(conf_.Message, "");
  EXPECT_EQ(conf_.Title, "Our board");
  EXPECT_EQ(conf_.LastNum, 42);
  EXPECT_EQ(conf_.ArticlesPerPage, 25);
  EXPECT_EQ(conf_.HtmlHead, "");
  // The query names no mode, and the list is the default.
  EXPECT_EQ(req_.mode, "list");
}

// Zero, text, an empty value and a negative number each fall back to 10, so the page size stays
// positive for these inputs.
TEST_F(GetConfigTest, ArticlesPerPageWithoutAPositiveNumberIsTen) {
  for (const char* stored : {"0", "abc", "", "-3"}) {
    // The previous round's database is removed so that board creates a new one holding just the
    // value under test.
    fs::remove(boardDbPath(site_, "rows"));
    board("rows", {{"Password", "plosubDGbUZKk"}, {"ArticlesPerPage", stored}});
    load("db=rows");
    EXPECT_EQ(conf_.ArticlesPerPage, 10) << "stored '" << stored << "'";
  }
}

// The search text is decoded, trimmed and encoded again: "+hi+" becomes "hi", and "a+b%26c"
// becomes "a b&c" with its encoded form kept beside it. A search needs both text and a field. If
// either is missing, or the text is blank, fval is empty and ftype is 6 whatever was sent.
TEST_F(GetConfigTest, RequestValues) {
  board("Board7", {{"Password", "plosubDGbUZKk"}});
  const struct {
    const char* query;
    int page, ftype;
    const char* fval;
    const char* fvalEncoded;
  } cases[] = {
      {"db=Board7", 1, 6, "", ""},
      {"db=Board7&page=0", 1, 6, "", ""},
      {"db=Board7&page=abc", 1, 6, "", ""},
      {"db=Board7&page=-4", 1, 6, "", ""},  // negative: the first page
      {"db=Board7&page=3", 3, 6, "", ""},
      {"db=Board7&fval=hello", 1, 6, "", ""},  // no field chosen: no search
      {"db=Board7&fval=+hi+&fname=checked", 1, 1, "hi", "hi"},
      {"db=Board7&fval=hi&ftype=3", 1, 3, "hi", "hi"},
      {"db=Board7&fval=a+b%26c&fsubject=&ftext=checked", 1, 6, "a b&c", "a+b%26c"},
      {"db=Board7&fval=+++&fname=checked", 1, 6, "", ""},
      {"db=Board7&ftype=1", 1, 6, "", ""},
  };
  for (const auto& c : cases) {
    load(c.query);
    EXPECT_EQ(req_.db, "Board7");
    EXPECT_EQ(req_.page, c.page) << c.query;
    EXPECT_EQ(req_.ftype, c.ftype) << c.query;
    EXPECT_EQ(req_.fval, c.fval) << c.query;
    EXPECT_EQ(req_.fvalEncoded, c.fvalEncoded) << c.query;
  }
  load("db=Board7&mode=read&num=12&backdepth=2&date=202612");
  EXPECT_EQ(req_.mode, "read");
  EXPECT_EQ(req_.num, 12);
  EXPECT_EQ(req_.backdepth, 2);
  // The date stays text here; parseStatDate would read this one as year 2026 and month 12.
  EXPECT_EQ(req_.date, std::optional<std::string>("202612"));
  load("db=Board7");
  // A number left out of the query gives 0, while a missing date has no value at all.
  EXPECT_EQ(req_.num, 0);
  EXPECT_FALSE(req_.date.has_value());
}

TEST_F(GetConfigTest, PasswordFromRequestOrCookie) {
  board("pw", {{"Password", "plosubDGbUZKk"}});
  // Taken as sent, neither hashed nor opened: that is check_password's work.
  const struct {
    // A password field in the request decides even when it is empty: with a cookie present,
    // "password=" still gives no password. The cookie counts when the field is absent, and an
    // empty cookie gives none either.
    const char* query;
    const char* cookie;
    std::optional<std::string> password;
    // The flag tells where the value came from, since the text alone does not show whether it was
    // typed or taken from the cookie.
    bool fromCookie;
  } cases[] = {
      {"db=pw", nullptr, std::nullopt, false},
      {"db=pw&password=abc", nullptr, "abc", false},
      {"db=pw&password=abc", "PASSWORD=SealedCookieValue", "abc", false},  // the request wins
      {"db=pw&password=", "PASSWORD=SealedCookieValue", std::nullopt, false},
      {"db=pw", "PASSWORD=SealedCookieValue", "SealedCookieValue", true},
      {"db=pw", "PASSWORD=", std::nullopt, false},
      {"db=pw&password=123456789", nullptr, "123456789", false},
  };
  for (const auto& c : cases) {
    load(c.query, c.cookie);
    EXPECT_EQ(req_.password, c.password) << c.query << " / " << (c.cookie ? c.cookie : "-");
    EXPECT_EQ(req_.passwordFromCookie, c.fromCookie) << c.query;
  }
}

// A missing name and an empty one give the same message. The name is checked after decoding:
// "..%2Fetc" is refused and shown as "../etc".
TEST_F(GetConfigTest, BoardNameChecks) {
  const struct {
    const char* query;
    const char* message;
  } cases[] = {
      {"mode=list", "You must specify the database name."},
      {"db=", "You must specify the database name."},
      {"db=my-board",
       "The operation is canceled.<br>Only regular expression is allowed for the database "
       "name(my-board)."},
      {"db=..%2Fetc", "Only regular expression is allowed for the database name(../etc)."},
  };
  for (const auto& c : cases) {
    // The refusal ends the process, so it has to run in the child; here it would end the whole
    // test run.
    Captured result = capture([&] { load(c.query); });
    // Status 1 tells a refusal from a child that came back from getConfig, which ends with 0.
    EXPECT_EQ(result.status, 1) << c.query;
    EXPECT_NE(result.out.find(c.message), std::string::npos) << c.query << "\n" << result.out;
  }
}

// The board has no password record, unlike those the other tests load in ordinary modes. Mode
// names are compared with case: "Admin" gets the first-meeting page, "admin" does not.
TEST_F(GetConfigTest, UnconfiguredBoardShowsFirstMeetingOutsideAdminModes) {
  board("newone", {});
  site_.selfUrl = "Palaver.cgi";
  for (const char* mode : {"list", "read", "write", "stat", "Admin"}) {
    Captured result = capture([&] { load(std::string("db=newone&mode=") + mode); });
    EXPECT_EQ(result.status, 0) << mode;
    EXPECT_NE(result.out.find("Welcome to the PalaverWorld !!!"), std::string::npos) << mode;
  }
  for (const char* mode : {"admin", "adminsave"}) {
    Captured result = capture([&] { load(std::string("db=newone&mode=") + mode); });
    EXPECT_EQ(result.status, 0) << mode;
    // For the two admin modes getConfig must print nothing, not even the content type, so that the
    // page itself can start the output.
    EXPECT_EQ(result.out, "") << mode;
  }
}

// ---- the page frame ----

const char kHeader[] = "Content-type: text/html\n\n";

// The rule is 65 characters long: two at the start, 62 dashes and the closing bracket. With its
// newline that makes the 66 characters compared in BoardHeaderWhenAllowed.
const std::string kRule = "<!" + std::string(62, '-') + ">";

// Settings for which the board's own header and tail are used: the site allows them and the board
// does not ask for the default. Tests change single fields before calling capture, so the child
// starts with the changed values.
struct Frame {
  SiteConfig site;
  BoardConfig conf;
  std::string dir;
  Frame() {
    char tmpl[] = "/tmp/plv-test-frame-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/message");
    // The file names in site are relative to RealBasePath, so both files are written below the
    // temporary directory.
    std::ofstream(dir + "/message/head.html") << "<body>SITE HEAD";
    std::ofstream(dir + "/message/tail.html") << "SITE TAIL</body>";
    site.RealBasePath = dir;
    site.HtmlHead = "message/head.html";
    site.HtmlTail = "message/tail.html";
    site.DefaultTitle = "Site Title";
    site.DefaultCharSet = "";
    site.AllowDBhtml = "true";
    conf.UseSysDefHtml = "false";
    conf.HtmlHead = "<html><title>Board Head</title>";
    conf.HtmlTail = "Board Tail</html>";
    conf.Title = "";
    conf.CharSet = "";
    conf.FontSize = "2";
    conf.TableWidth = "650";
    conf.Message = "Caption <b>text</b>";
    conf.UnderlinedLink = "false";
  }
  // The directory is removed by the parent, after capture has returned. The child leaves through
  // _exit and runs no destructor, so it cannot delete the files early.
  ~Frame() { fs::remove_all(dir); }
};

// What headHtml writes after the banner (which ends with its closing rule
// line and an empty line).
std::string afterBanner(const std::string& out) {
  // The banner contains other rule lines, but those are followed by comment lines; the empty line
  // behind the last one marks the end. Without a banner the result is empty, which no expected
  // page text equals.
  std::size_t rule = out.find(kRule + "\n\n");
  if (rule == std::string::npos) return "";
  return out.substr(rule + kRule.size() + 2);
}

// Expected when UnderlinedLink is "false". It starts with a newline and ends with an empty line,
// so tests can join it to the neighbouring parts as it stands.
const char kNoUnderline[] =
    "\n<!-- Disable Underlined Link -->\n"
    "<style type='text/css'>\n"
    "<!--\n"
    "  a:link{text-decoration:none}\n"
    "  a:visited{text-decoration:none}\n"
    "-->\n"
    "</style>\n"
    "\n";

// Two calls run in one child, where the second must add nothing; the count of 21 lines would not
// hold with a second banner.
TEST(PageFrameTest, BannerShape) {
  Frame f;
  std::string out = capture([&] { programInfo(); programInfo(); }).out;
  std::vector<std::string> lines;
  std::stringstream ss(out);
  // getline drops the newlines, so the empty line after the closing rule is the 21st entry.
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 21u) << out;
  const std::string& rule = kRule;
  // Four characters, 58 blanks and three characters give the same 65 as the rule, which keeps the
  // box straight.
  const std::string blank = "<!--" + std::string(58, ' ') + "-->";
  EXPECT_EQ(lines[0], rule);
  EXPECT_EQ(lines[1], "<!-- Palaver           Summit Edition                         -->");
  for (int i : {2, 5, 8, 10, 16}) EXPECT_EQ(lines[i], blank) << i;
  // These lines must keep the full width of 65, so a change to their text has to be made up for in
  // blanks.
  for (int i : {3, 4, 6, 7, 9, 11}) {
    EXPECT_EQ(lines[i].size(), 65u) << lines[i];
    EXPECT_EQ(lines[i].substr(0, 5), "<!-- ");
    EXPECT_EQ(lines[i].substr(61), " -->");
  }
  EXPECT_EQ(lines[12], rule);
  // Here just the comment marks at both ends are checked, not the width.
  for (int i : {13, 14, 15, 17, 18}) {
    EXPECT_EQ(lines[i].substr(0, 5), "<!-- ") << i;
    EXPECT_EQ(lines[i].substr(lines[i].size() - 4), " -->") << i;
  }
  EXPECT_EQ(lines[19], rule);
  EXPECT_EQ(lines[20], "");  // the second call wrote nothing
}

TEST(PageFrameTest, BoardHeaderWhenAllowed) {
  Frame f;
  std::string out = capture([&] { headHtml(f.site, f.conf); }).out;
  // sizeof counts the terminating zero byte, hence the - 1.
  ASSERT_EQ(out.substr(0, sizeof kHeader - 1), kHeader);
  EXPECT_EQ(out.substr(sizeof kHeader - 1, 66), kRule + "\n");
  // With the board's own header there is no default title and no caption: its text gets a newline,
  // then come the link style and the script mark.
  EXPECT_EQ(afterBanner(out), "<html><title>Board Head</title>\n" + std::string(kNoUnderline) +
                                  "\n<!-- Script Start-->\n");
}

// The site's setting outranks the board's, so both values of UseSysDefHtml must give the same
// page. FontSize 2 gives the caption size 3, one more than the setting.
TEST(PageFrameTest, DefaultFrameWhenTheSiteForbidsBoardHtml) {
  for (const char* useSysDef : {"false", "true"}) {
    Frame f;
    f.site.AllowDBhtml = "false";
    f.conf.UseSysDefHtml = useSysDef;
    std::string out = capture([&] { headHtml(f.site, f.conf); }).out;
    EXPECT_EQ(afterBanner(out),
              "<html>\n<head>\n  <title>Site Title</title>\n</head>\n"
              "\n<!-- HTML Header -->\n<body>SITE HEAD\n"
              "\n<!-- Caption -->\n<table border=0 width=650><tr><th>\n"
              "  <font size='3'>Caption <b>text</b></font>\n</th></tr></table>\n" +
                  std::string(kNoUnderline) + "\n<!-- Script Start-->\n")
        << useSysDef;
  }
}

// The board's title and character set win over the site's. FontSize 4 gives caption size 5, and
// with underlined links wanted the style block is left out.
TEST(PageFrameTest, DefaultFrameWhenTheBoardAsksForIt) {
  Frame f;
  f.conf.UseSysDefHtml = "true";
  f.conf.Title = "Board Title";
  f.conf.CharSet = "euc-kr";
  f.site.DefaultCharSet = "iso-8859-1";
  f.conf.FontSize = "4";
  f.conf.UnderlinedLink = "true";
  std::string out = capture([&] { headHtml(f.site, f.conf); }).out;
  EXPECT_EQ(afterBanner(out),
            "<html>\n<head>\n  <title>Board Title</title>\n"
            "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=euc-kr\">\n"
            "</head>\n"
            "\n<!-- HTML Header -->\n<body>SITE HEAD\n"
            "\n<!-- Caption -->\n<table border=0 width=650><tr><th>\n"
            "  <font size='5'>Caption <b>text</b></font>\n</th></tr></table>\n"
            "\n<!-- Script Start-->\n");
}

// Without a title in either place the title element is dropped, as is the charset line. A header
// file that does not exist leaves an empty line and no error. FontSize "x" counts as 0, so the
// caption size is 1.
TEST(PageFrameTest, DefaultFrameWithoutTitleCharsetOrHeaderFile) {
  Frame f;
  f.conf.UseSysDefHtml = "true";
  f.site.DefaultTitle = "";
  f.site.HtmlHead = "message/missing.html";
  f.conf.FontSize = "x";
  std::string out = capture([&] { headHtml(f.site, f.conf); }).out;
  EXPECT_EQ(afterBanner(out),
            "<html>\n<head>\n</head>\n"
            "\n<!-- HTML Header -->\n\n"
            "\n<!-- Caption -->\n<table border=0 width=650><tr><th>\n"
            "  <font size='1'>Caption <b>text</b></font>\n</th></tr></table>\n" +
                std::string(kNoUnderline) + "\n<!-- Script Start-->\n");
}

// The character set is printed inside quotes and is escaped there. The table width is printed
// without quotes, so a bracket in it could end the tag; the search through the whole page covers
// both.
TEST(PageFrameTest, SettingsInAttributesCannotAddMarkup) {
  Frame f;
  f.conf.UseSysDefHtml = "true";
  f.conf.CharSet = "x\"><script>";
  f.conf.TableWidth = "100%><script>";
  std::string out = capture([&] { headHtml(f.site, f.conf); }).out;
  EXPECT_EQ(out.find("<script>"), std::string::npos) << out;
  EXPECT_NE(out.find("charset=x&quot;&gt;&lt;script&gt;\">"), std::string::npos) << out;
}

TEST(PageFrameTest, HeadTwiceWritesOneBannerAndOneHeader) {
  Frame f;
  std::string out = capture([&] {
    headHtml(f.site, f.conf);
    headHtml(f.site, f.conf);
  }).out;
  // Starting at index 1 skips the header at the very beginning, so a hit would be a second one.
  EXPECT_EQ(out.find(kHeader, 1), std::string::npos);
  const std::string title = "<!-- Palaver           Summit Edition";
  EXPECT_NE(out.find(title), std::string::npos);
  // The first and the last occurrence are the same, so the banner title appears once.
  EXPECT_EQ(out.find(title), out.rfind(title));
}

TEST(PageFrameTest, TailFollowsTheHeaderChoice) {
  // The time differs from run to run, so the tail is compared as a pattern: digits, a point and
  // exactly two decimals.
  const std::string cpu = "\n<!-- CPU Time [0-9]+\\.[0-9]{2} seconds -->\n";
  const struct {
    const char* allow;
    const char* useSysDef;
    const char* tailFile;
    // The default tail applies when the site forbids board HTML or the board asks for the default,
    // the same choice as in headHtml, so the two halves of a page match. A missing tail file
    // leaves an empty line, and the closing html tag is still written.
    std::string expected;  // a regular expression of the whole tail
  } cases[] = {
      {"true", "false", "message/tail.html", "\n<!-- Script End-->\nBoard Tail</html>\n" + cpu},
      {"false", "false", "message/tail.html",
       "\n<!-- Script End-->\n\n<!-- HTML Tailer -->\nSITE TAIL</body>\n</html>\n" + cpu},
      {"true", "true", "message/tail.html",
       "\n<!-- Script End-->\n\n<!-- HTML Tailer -->\nSITE TAIL</body>\n</html>\n" + cpu},
      {"true", "true", "message/missing.html",
       "\n<!-- Script End-->\n\n<!-- HTML Tailer -->\n\n</html>\n" + cpu},
  };
  for (const auto& c : cases) {
    Frame f;
    f.site.AllowDBhtml = c.allow;
    f.conf.UseSysDefHtml = c.useSysDef;
    f.site.HtmlTail = c.tailFile;
    std::string out = capture([&] { tailHtml(f.site, f.conf); }).out;
    // regex_match has to cover the whole output, so extra text before or after the tail fails too.
    EXPECT_TRUE(std::regex_match(out, std::regex(c.expected))) << out;
  }
}

TEST(PageFrameTest, CpuTimeCountsTheProcessorTimeUsed) {
  Frame f;
  std::string out = capture([&] {
    // Burn about 250 ms of processor time.
    volatile unsigned long sink = 0;
    // clock counts processor time, not time passed, so the loop ends after a quarter of a second
    // of real work even on a busy machine. The volatile counter keeps the compiler from removing
    // it.
    std::clock_t start = std::clock();
    while (std::clock() - start < CLOCKS_PER_SEC / 4) sink = sink + 1;
    // The tail comes after the work because the figure it prints covers what has been used so far.
    tailHtml(f.site, f.conf);
  }).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("CPU Time ([0-9.]+) seconds")));
  double seconds = std::stod(m[1]);
  EXPECT_GE(seconds, 0.25);
  // The child's processor time starts at zero after fork, so time spent by earlier tests does not
  // count towards this limit.
  EXPECT_LT(seconds, 5.0);
}

// ---- the redirect and first-meeting pages ----

TEST(PlvTest, RelocateListPage) {
  // Just the encoded search text is set, since that is the form the address needs: "a+b%26c" must
  // arrive unchanged, not encoded a second time.
  SiteConfig site;
  site.selfUrl = "Palaver.cgi";
  BoardRequest req;
  req.db = "Board7";
  req.page = 3;
  req.ftype = 1;
  req.fvalEncoded = "a+b%26c";
  Captured result = capture([&] { relocateList(site, req); });
  EXPECT_EQ(result.status, 0);
  // The whole output is compared, so it also shows that the redirect page has no banner and none
  // of the normal page frame.
  EXPECT_EQ(result.out,
            "Content-type: text/html\n\n"
            "<html>\n<head>\n"
            "  <title>Please, wait a second while refreshing page 3</title>\n"
            "  <meta http-equiv=\"refresh\" content=\"0; "
            "url=Palaver.cgi?db=Board7&mode=list&page=3&ftype=1&fval=a+b%26c\">\n"
            "</head>\n</html>\n");
}

TEST(PlvTest, FirstMeetingEscapesTheProgramName) {
  // The name holds both kinds of quote because the link stands in a script string within a quoted
  // attribute, where either could end the text early.
  Captured result = capture([] { firstMeeting("a'b\".cgi", "Board7"); });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.find("a'b"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("b\".cgi"), std::string::npos) << result.out;
  // The double quote must come out as an entity, with the board name and the admin mode behind the
  // program name.
  EXPECT_NE(result.out.find("&quot;.cgi?db=Board7&mode=admin'\">"), std::string::npos)
      << result.out;
}

}  // namespace
