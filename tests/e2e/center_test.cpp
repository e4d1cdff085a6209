// The DataBase Center run as a web server runs it: root password, catalogue,
// board creation and removal, and the two editors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// Runs the administration program as separate processes against a temporary site, then judges each
// reply by its page text and exit status and by what is left on disk or in the store. The fixture
// builds a new site before a test and removes it afterwards, and its helpers send the requests
// with or without the root password. The processes share nothing but that site, so the order of
// requests inside a test matters: the first one creates the stored root password that later checks
// read. Page tokens taken from one reply are fed into the next request, as a browser would do.
// Where the file store and PostgreSQL differ, a test branches on onPostgresStore or skips.
const std::string kCenter = "PalaverAdmin.cgi";

// The query-value encoding of the programs: [0-9A-Za-z@.] kept, blank "+",
// anything else "%xx" in lower case.
std::string urlEncode(const std::string& s) {
  std::string out;
  // The byte must be unsigned: isalnum is undefined for a negative char, and a negative value
  // would be printed by %02x as eight hex digits instead of two. A slash becomes %2f and a dollar
  // sign %24.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '@' || c == '.') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      // Exactly enough for the percent sign, two hex digits and the terminating null.
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02x", c);
      out += buf;
    }
  }
  return out;
}

// Today's local date as year, month and day joined by sep ("" or "/").
std::string today(const char* sep) {
  // Uses local time because the result is compared with dates the programs write or count by. On 2
  // January 2001 the separator "/" gives 2001/01/02, the form at the start of a log line, and ""
  // gives 20010102, the form that begins an article's Date field.
  time_t now = time(nullptr);
  struct tm* t = localtime(&now);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d%s%02d%s%02d", t->tm_year + 1900, sep, t->tm_mon + 1, sep, t->tm_mday);
  return buf;
}

// Returns the permission bits without the file type, or -1 if the file cannot be examined. No
// masked mode can be -1, so a missing file fails a comparison with 0600 instead of passing by
// accident.
int permissions(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

class CenterTest : public ::testing::Test {
 protected:
  void SetUp() override { site = makeSite(); }
  void TearDown() override { removeSite(site); }

  std::string masterFile() const { return site.dir + "/PalaverAdmin.conf"; }
  // The root password as stored: the file above, or on PostgreSQL the
  // store's record.
  std::string rootHash() const { return siteRootHash(site).value_or(""); }
  // The stored root password is the owner's alone: the file's mode bits, or
  // on PostgreSQL no copy in a host's file (the record is reached only with
  // the site's own login).
  void expectRootHashPrivate() const {
    if (onPostgresStore(site))
      EXPECT_FALSE(fs::exists(masterFile()));
    else
      EXPECT_EQ(permissions(masterFile()), 0600);
  }

  // Sends its argument as the query string, while centerPost sends it as a form body with an empty
  // query string. Neither adds a password, so tests use these two to reach the login form or to
  // try a password or token of their own.
  CgiResult center(const std::string& query) { return get(site, query, kCenter); }
  CgiResult centerPost(const std::string& body) { return postForm(site, "", body, kCenter); }
  // A request with the typed root password.
  CgiResult authed(const std::string& query) {
    // The separator is added only after a non-empty query: "" becomes password=4817, and
    // mode=newpass becomes mode=newpass&password=4817. 4817 is the initial root password of the
    // test site, so this helper stops getting in once a test has changed the password.
    return center(query + (query.empty() ? "" : "&") + "password=4817");
  }
  // The body must not be empty here, since the password is always joined to it with an ampersand.
  CgiResult authedPost(const std::string& body) { return centerPost(body + "&password=4817"); }

  // The session token the page's hidden fields carry.
  static std::string pageToken(const CgiResult& r) { return formPassword(r.out); }

  // A rejected password shows up as this form and not as a failing status: the program exits with
  // 0 when it asks for the password again. Tests therefore have to look at the page to tell a
  // refused login from an accepted one.
  static bool isLoginForm(const CgiResult& r) {
    return contains(r.out, "<input type='password' name='password' size=20 maxlength=64>");
  }
  // The creation button is the mark of the catalogue, so this also proves that a login or a
  // completed action led back to the main page.
  static bool isCatalogue(const CgiResult& r) {
    return contains(r.out, "value='CREATE NEW DATABASE'");
  }
  std::string logDir() const { return site.dir + "/logs"; }

  Site site;
};

// ---- root password ----

TEST_F(CenterTest, FirstRequestCreatesMasterFileAndTheInitialPasswordLogsIn) {
  // Guards the premise of the test: if the site already came with a stored root password, the
  // checks after the first request would not show that the request created it.
  ASSERT_FALSE(siteRootHash(site));
  CgiResult first = center("");
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(isLoginForm(first));
  EXPECT_TRUE(contains(first.out, "<input type='hidden' name='mode' value='list'>"));
  ASSERT_TRUE(siteRootHash(site));
  expectRootHashPrivate();
  // The hash only, no line end: yescrypt with its own salt.
  std::string stored = rootHash();
  EXPECT_EQ(stored.substr(0, 3), "$y$");
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_FALSE(contains(stored, "4817"));

  CgiResult login = centerPost("db=&mode=list&password=4817");
  EXPECT_EQ(login.status, 0);
  EXPECT_TRUE(isCatalogue(login)) << login.out;
  EXPECT_FALSE(isLoginForm(login));
}

// The setting has to be written before the first request, because that request turns the initial
// password into the stored hash. The first request here already tries 4817 and must get the login
// form, which shows that the configured value replaces the built-in one instead of being added to
// it.
TEST_F(CenterTest, InitialPasswordIsASettingOfPalaverConf) {
  site.keys["InitialRootPassword"] = "se7en";
  writeConf(site);
  CgiResult first = center("password=4817");
  EXPECT_TRUE(isLoginForm(first));
  EXPECT_EQ(rootHash().substr(0, 3), "$y$");
  EXPECT_FALSE(contains(rootHash(), "se7en"));
  EXPECT_TRUE(isCatalogue(center("password=se7en")));
}

TEST_F(CenterTest, ExistingMasterFileIsUsedAndNeverFallsBackToTheInitialPassword) {
  // The hash is surrounded by blanks, a tab and a line end, as a file edited by hand may be. The
  // login with xy must still succeed, so that padding does not count as part of the hash, and the
  // byte-for-byte comparison in between shows that reading it does not tidy the file.
  const std::string stored = "  " + cryptHash("xy", "pl") + " \t\r\n";
  writeFile(masterFile(), stored);
  EXPECT_TRUE(isLoginForm(center("password=4817")));
  EXPECT_EQ(readFile(masterFile()), stored);  // a failed login changes nothing
  EXPECT_TRUE(isCatalogue(center("password=xy")));
}

TEST_F(CenterTest, TheStoredHashIsNoPassword) {
  center("");
  // The hash contains characters such as the dollar sign, so it is encoded to arrive unchanged.
  // Without that, the login could fail merely because the value was garbled, and the test would
  // prove nothing.
  CgiResult r = center("password=" + urlEncode(rootHash()));
  EXPECT_TRUE(isLoginForm(r));
  EXPECT_FALSE(isCatalogue(r));
  // Both this value and the next begin with the correct password and go on to nine characters, so
  // a comparison that looked only at a prefix would let them in.
  EXPECT_TRUE(isLoginForm(center("password=481700000")));
  // yescrypt counts every character.
  EXPECT_TRUE(isLoginForm(center("password=4817abcde")));
}

TEST_F(CenterTest, EmptyMasterFileStopsEveryRequest) {
  // The file exists but holds nothing except white space. That must not be treated like a missing
  // file, which would bring the initial password back into force, so even the correct initial
  // password ends in a fatal error.
  writeFile(masterFile(), " \r\n");
  CgiResult r = center("password=4817");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "FATAL : Illegal password modification. Check the file PalaverAdmin.conf."));
}

TEST_F(CenterTest, LoginFormEscapesTheRequestValuesItCarries) {
  // Decoded, db is a"b'<x> and mode is a script element. The form puts both into single-quoted
  // attributes, so the apostrophe matters as much as the angle brackets: left alone, it would end
  // the attribute. Either numeric spelling of the apostrophe is accepted.
  CgiResult r = center("db=a%22b%27%3Cx%3E&mode=%3Cscript%3Ealert(1)%3C/script%3E");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "<input type='hidden' name='db' value='a&quot;b&#39;&lt;x&gt;'>") ||
              contains(r.out, "<input type='hidden' name='db' value='a&quot;b&#039;&lt;x&gt;'>"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "<script>alert"));
  EXPECT_FALSE(contains(r.out, "a\"b"));
}

TEST_F(CenterTest, LoginFormForARemovalCarriesBoardAndModeThrough) {
  makeBoard(site, "victim");
  // Asking for a removal without the password must remove nothing, yet the request must not be
  // lost. The form keeps board and mode in hidden fields, and the post below sends those fields
  // back with the password, which carries out the removal in one step.
  CgiResult form = center("db=victim&mode=rm_db");
  EXPECT_TRUE(isLoginForm(form));
  EXPECT_TRUE(contains(form.out, "<input type='hidden' name='db' value='victim'>"));
  EXPECT_TRUE(contains(form.out, "<input type='hidden' name='mode' value='rm_db'>"));
  EXPECT_TRUE(fs::exists(dbPath(site, "victim")));

  CgiResult done = centerPost("db=victim&mode=rm_db&password=4817");
  EXPECT_TRUE(isCatalogue(done));
  EXPECT_FALSE(fs::exists(dbPath(site, "victim")));
}

TEST_F(CenterTest, UnknownModeAfterTheCheck) {
  CgiResult r = authed("mode=format");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "'Do not use manually."));
  // Without the password the login form comes first.
  EXPECT_TRUE(isLoginForm(center("mode=format")));
}

TEST_F(CenterTest, AccessLogLineForEveryRequest) {
  center("");
  authed("");
  std::string log = readFile(logDir() + "/adm_access_log");
  std::string prefix = today("/") + "(";
  EXPECT_EQ(log.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(contains(log, ") from null (null)\n"));
  // Two requests make two lines, so the one that was answered with the login form is logged as
  // well.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);

  authed("mode=bogus");
  EXPECT_TRUE(contains(readFile(logDir() + "/adm_error_log"), "'Do not use manually.'"));
}

TEST_F(CenterTest, NoCenterLogsWithoutLogDirectory) {
  site.keys["LogDirectory"] = "";
  writeConf(site);
  // One ordinary request and one failing request are sent, so that both the access log and the
  // error log would have had a reason to appear.
  center("");
  authed("mode=bogus");
  EXPECT_FALSE(fs::exists(logDir() + "/adm_access_log"));
  EXPECT_FALSE(fs::exists(logDir() + "/adm_error_log"));
}

// ---- new root password ----

TEST_F(CenterTest, NewPasswordPage) {
  CgiResult r = authed("mode=newpass");
  EXPECT_TRUE(contains(r.out, "<input type='hidden' name='mode' value='newpasssave'>"));
  std::string token = pageToken(r);
  // Typed passwords are limited to 64 characters, so a longer value in the hidden field cannot be
  // the typed password carried along.
  EXPECT_GT(token.size(), 64u);
  EXPECT_FALSE(contains(r.out, rootHash()));
  EXPECT_TRUE(contains(r.out, "name='cPassword' size=20 maxlength=64"));
  EXPECT_TRUE(contains(r.out, "name='cPassword2' size=20 maxlength=64"));
  EXPECT_TRUE(contains(r.out, "value='    APPLY NEW PASSWORD    '"));
}

TEST_F(CenterTest, NewPasswordChecksInOrder) {
  // Several cases break two rules at once to pin down which message wins. a- with b is both
  // unequal and badly spelled, and inequality is reported; a single - is both badly spelled and
  // too short, and the spelling is reported. An empty pair passes the character check and fails on
  // length, while a field that is absent altogether is refused as manual use.
  struct Case {
    std::string fields;
    std::string message;
  } cases[] = {
      {"cPassword=ab", "Do not use manually."},
      {"cPassword2=ab", "Do not use manually."},
      {"cPassword=a-&cPassword2=b", "Two passwords must be same."},
      {"cPassword=ab&cPassword2=cd", "Two passwords must be same."},
      {"cPassword=a-&cPassword2=a-", "Only regular expression(0-9, A-Z, a-z) is allowed for the password."},
      {"cPassword=-&cPassword2=-", "Only regular expression(0-9, A-Z, a-z) is allowed for the password."},
      {"cPassword=a&cPassword2=a", "Password is too short."},
      {"cPassword=&cPassword2=", "Password is too short."},
      {"cPassword=" + std::string(65, 'a') + "&cPassword2=" + std::string(65, 'a'),
       "The password is too long (at most 64 characters)."},
  };
  // Makes the first request so that a hash exists to compare with. After every refused case the
  // hash must be the same one, which also keeps 4817 valid for the case that follows.
  center("");
  const std::string stored = rootHash();
  for (const Case& c : cases) {
    CgiResult r = authedPost("mode=newpasssave&" + c.fields);
    EXPECT_EQ(r.status, 1) << c.fields;
    EXPECT_TRUE(contains(r.out, "<b>" + c.message + "</b>")) << c.fields << "\n" << r.out;
    EXPECT_EQ(rootHash(), stored) << c.fields;
  }
}

TEST_F(CenterTest, NewPasswordIsStoredAsHashAndCarriedByTheCatalogue) {
  makeBoard(site, "alpha");
  center("");
  // Taken before the change, so that the test can show later that a new password ends the validity
  // of tokens handed out under the old one.
  const std::string oldToken = pageToken(authed(""));
  ASSERT_GT(oldToken.size(), 64u);
  CgiResult r = authedPost("mode=newpasssave&cPassword=x9&cPassword2=x9");
  EXPECT_EQ(r.status, 0);
  std::string newHash = rootHash();
  EXPECT_EQ(newHash.substr(0, 3), "$y$");
  expectRootHashPrivate();
  EXPECT_TRUE(isCatalogue(r));
  const std::string token = pageToken(r);
  EXPECT_GT(token.size(), 64u);
  EXPECT_FALSE(contains(r.out, newHash));
  // The link holds the token in encoded form. Tokens are base64url, whose - and _ become %2d and
  // %5f under these encoding rules, so searching for the raw token could miss a correct link.
  EXPECT_TRUE(contains(r.out, "?mode=message&password=" + urlEncode(token) + "'"));
  // The catalogue's token holds; pages opened before the change fall back
  // to the login form, and so does the old password.
  EXPECT_TRUE(isCatalogue(center("password=" + urlEncode(token))));
  EXPECT_TRUE(isLoginForm(center("password=" + urlEncode(oldToken))));
  EXPECT_TRUE(isLoginForm(authed("")));
  EXPECT_TRUE(isCatalogue(center("password=x9")));
  // No temporary file is left beside it.
  for (auto& entry : fs::directory_iterator(site.dir))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".tmp")) << entry.path();
}

// ---- catalogue ----

TEST_F(CenterTest, CatalogueFiguresFromDatabasesAndLogs) {
  std::string day = today("");
  makeBoard(site, "alpha", {{"WriteMode", "public"}});
  // The four articles have numbers up to 5, so a count of 4 shows that existing articles are
  // counted and the highest number is not used. Only article 5 is dated today. The uploads are
  // 1048576 + 524288 = 1572864 bytes, which is 1.5M.
  for (int n : {1, 2, 4, 5}) {  // article 3 was deleted
    std::map<std::string, std::string> fields = {{"Date", "20010101120000"}};
    if (n == 2) fields["Filesize"] = "1048576";
    if (n == 4) fields["Filesize"] = "524288";
    if (n == 5) fields["Date"] = day + "093000";
    addArticle(site, "alpha", n, 0, fields);
  }
  std::string todayLine = today("/") + "(10:00) mode=list       num=      from h (a)\n";
  // The log has 3 + 3 + 4 = 10 lines on three different days, four of them dated today. These give
  // the 10 and the final 4 in the expected row.
  std::string log;
  for (int i = 0; i < 3; ++i) log += "2001/01/01(10:00) mode=list       num=      from h (a)\n";
  for (int i = 0; i < 3; ++i) log += "2001/01/02(10:00) mode=read       num=1     from h (a)\n";
  for (int i = 0; i < 4; ++i) log += todayLine;
  setAccessLines(site, "alpha", log);

  CgiResult r = authed("");
  ASSERT_EQ(r.status, 0) << r.out;
  auto cell = [](const std::string& v) {
    return "    <td align=right><font size=2 face='Arial'>" + v + "</font></td>\n";
  };
  // The cells are joined without a gap, so the search fails if a figure is wrong, out of order or
  // separated from its neighbour by another column.
  std::string figures = cell("4") + cell("1") + cell("1.5M") + cell("10") + cell("3") + cell("4");
  EXPECT_TRUE(contains(r.out, "<b>alpha</b></font></td>\n"
                              "    <td align=center><font size=2 face='Arial'>public</font></td>\n" +
                                  figures))
      << r.out;
  // The total row repeats them for a single board.
  EXPECT_TRUE(contains(r.out, "<b>TOTAL</b></font></td>\n" + figures));
}

TEST_F(CenterTest, CatalogueTypesOrderUrlsAndRemoveForms) {
  makeBoard(site, "beta", {{"WriteMode", "admin"}});
  makeBoard(site, "Beta", {{"WriteMode", "public"}});
  makeBoard(site, "alpha");  // no WriteMode: never configured
  // Holds valid board records under a name that does not end in .db. It must stay out of the
  // catalogue, so the listing goes by the name's ending and not by the contents.
  writeDb(site.dir + "/data/gamma.db.bak", {{"conf.WriteMode", "public"}});

  CgiResult r = authed("");
  ASSERT_EQ(r.status, 0) << r.out;
  std::size_t upper = r.out.find("<b>Beta</b>");
  std::size_t alpha = r.out.find("<b>alpha</b>");
  std::size_t lower = r.out.find("<b>beta</b>");
  ASSERT_NE(upper, std::string::npos);
  ASSERT_NE(alpha, std::string::npos);
  ASSERT_NE(lower, std::string::npos);
  // The order is by character code, with capitals before small letters: Beta, alpha, beta. An
  // order that ignored case would put alpha first.
  EXPECT_LT(upper, alpha);
  EXPECT_LT(alpha, lower);
  EXPECT_FALSE(contains(r.out, "gamma"));

  EXPECT_TRUE(contains(r.out, "'Arial'><b>alpha</b></font></td>\n"
                              "    <td align=center><font size=2 face='Arial'><font color=red>empty</font></font></td>"));
  EXPECT_TRUE(contains(r.out, "'Arial'><b>beta</b></font></td>\n"
                              "    <td align=center><font size=2 face='Arial'>admin</font></td>"));

  EXPECT_TRUE(contains(r.out, "onclick=\"fork('view','Palaver.cgi?db=beta&mode=list')\""));
  EXPECT_TRUE(contains(r.out, "onclick=\"fork('stat','Palaver.cgi?db=beta&mode=stat')\""));
  // CONF and SYNC carry a board token (URL-encoded base64url), never the
  // board's hash.
  std::regex boardButton("onclick=\"fork\\('(conf|sync)','Palaver\\.cgi\\?db=beta&mode=(admin|sync)&password=([0-9A-Za-z%]{90,})'\\)\"");
  // Two matches are expected, one CONF and one SYNC button of beta. The pattern is case-sensitive,
  // so the buttons of Beta do not count, and its minimum of 90 characters rules out an empty or
  // short password value.
  EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), boardButton),
                          std::sregex_iterator()),
            2);
  // Checked both raw and encoded, because a hash placed in a link would appear in its encoded
  // form.
  EXPECT_FALSE(contains(r.out, cryptHash("admin", "pl")));
  EXPECT_FALSE(contains(r.out, urlEncode(cryptHash("admin", "pl"))));
  const std::string token = pageToken(r);
  EXPECT_GT(token.size(), 64u);
  EXPECT_TRUE(contains(r.out, "<input type='hidden' name='db' value='beta'>"
                              "<input type='hidden' name='mode' value='rm_db'>"
                              "<input type='hidden' name='password' value='" + token + "'>"));
  // The reload form sends only the password.
  EXPECT_TRUE(contains(r.out, "<form method='post' action='PalaverAdmin.cgi'>"
                              "<input type='hidden' name='password' value='" + token + "'>"
                              "<input type='image' src='/palaver/icon/reload.gif' border=0 alt='Reload' onclick='term()'>"));
}

TEST_F(CenterTest, EmptyDataDirectoryShowsZeroTotals) {
  CgiResult r = authed("");
  ASSERT_EQ(r.status, 0);
  auto cell = [](const std::string& v) {
    return "    <td align=right><font size=2 face='Arial'>" + v + "</font></td>\n";
  };
  EXPECT_TRUE(contains(r.out, "<b>TOTAL</b></font></td>\n" + cell("0") + cell("0") + cell("0.0M") +
                                  cell("0") + cell("0") + cell("0")));
  // The page's script defines a function named fork, so the search includes the first argument to
  // find only a board's button.
  EXPECT_FALSE(contains(r.out, "fork('view'"));
}

TEST_F(CenterTest, UploadBytesBeyond32BitsDoNotWrap) {
  makeBoard(site, "big", {{"WriteMode", "public"}});
  // The two sizes add up to 6000000000 bytes, and 6000000000 / 1048576 is about 5722.05, shown as
  // 5722.0M. A sum kept in 32 unsigned bits would wrap to 1705032704 and show 1626.0M; one file
  // alone is already beyond the signed 32-bit range.
  addArticle(site, "big", 1, 0, {{"Filesize", "3000000000"}});
  addArticle(site, "big", 2, 0, {{"Filesize", "3000000000"}});
  CgiResult r = authed("");
  EXPECT_TRUE(contains(r.out, "<font size=2 face='Arial'>5722.0M</font>")) << r.out;
}

TEST_F(CenterTest, MissingDataDirectory) {
  fs::remove_all(site.dir + "/data");
  CgiResult r = authed("");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Database directory(" + site.dir + "/data) not found."));
}

// ---- creation and removal ----

TEST_F(CenterTest, CreateMakesAnEmptyDatabase) {
  CgiResult r = authedPost("mode=create&db=fresh");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(fs::exists(dbPath(site, "fresh")));
  EXPECT_EQ(permissions(dbPath(site, "fresh")), 0600);
  EXPECT_TRUE(readDb(dbPath(site, "fresh")).empty());
  // Creation makes the database and nothing else: the upload directory and the board's logs are
  // still absent. With no board password set yet, the CONF and SYNC links below carry an empty
  // password value.
  EXPECT_FALSE(fs::exists(site.dir + "/data/fresh"));
  EXPECT_FALSE(fs::exists(logDir() + "/access_log.fresh"));
  EXPECT_TRUE(contains(r.out, "<font color=red>empty</font>"));
  EXPECT_TRUE(contains(r.out, "fork('conf','Palaver.cgi?db=fresh&mode=admin&password=')"));
  EXPECT_TRUE(contains(r.out, "fork('sync','Palaver.cgi?db=fresh&mode=sync&password=')"));
}

TEST_F(CenterTest, CreateRefusesBadNamesBeforeTouchingAnything) {
  makeBoard(site, "alpha");
  // The names are decoded before they are checked: a+b arrives as "a b", a%2Fb as a/b and ..%2Fx
  // as ../x. The last case is well formed and fails only because the board exists.
  struct Case {
    std::string db;
    std::string message;
  } cases[] = {
      {"", "The string for your new database is empty. Try again."},
      {"a+b", "Only regular expression(0-9, A-Z, a-z) is allowed for the database name."},
      {"a.b", "Only regular expression(0-9, A-Z, a-z) is allowed for the database name."},
      {"a%2Fb", "Only regular expression(0-9, A-Z, a-z) is allowed for the database name."},
      {"..%2Fx", "Only regular expression(0-9, A-Z, a-z) is allowed for the database name."},
      {"alpha", "DB(alpha) already exist. Use another one, please."},
  };
  auto listing = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(site.dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // This request makes the files that any first request would make, so they are in the listing
  // taken before the refusals. The error log is first written by the refusals themselves and is
  // therefore dropped from the second listing.
  authed("");  // logs written, master file made
  auto before = listing();
  auto alphaRecords = readDb(dbPath(site, "alpha"));
  for (const Case& c : cases) {
    CgiResult r = authedPost("mode=create&db=" + c.db);
    EXPECT_EQ(r.status, 1) << c.db;
    EXPECT_TRUE(contains(r.out, "<b>" + c.message + "</b>")) << c.db << "\n" << r.out;
  }
  auto after = listing();
  after.erase(std::remove_if(after.begin(), after.end(),
                             [](const std::string& p) { return contains(p, "adm_error_log"); }),
              after.end());
  EXPECT_EQ(before, after);
  // A listing shows names only, so the records are compared separately to prove that refusing the
  // duplicate name did not empty or replace the existing board.
  EXPECT_EQ(readDb(dbPath(site, "alpha")), alphaRecords);
}

TEST_F(CenterTest, RemoveLogs) {
  makeBoard(site, "alpha");
  writeFile(logDir() + "/access_log.alpha", "2001/01/01(10:00) x\n");
  writeFile(logDir() + "/error_log.alpha", "2001/01/01(10:00) : 'x' from null (null)\n");
  CgiResult r = authedPost("mode=rm_log&db=alpha");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(isCatalogue(r));
  EXPECT_FALSE(fs::exists(logDir() + "/access_log.alpha"));
  EXPECT_FALSE(fs::exists(logDir() + "/error_log.alpha"));
  EXPECT_TRUE(fs::exists(dbPath(site, "alpha")));
  // Without logs it succeeds silently.
  CgiResult again = authedPost("mode=rm_log&db=alpha");
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(isCatalogue(again));
}

TEST_F(CenterTest, RemovalsRefuseBadNamesBeforeTouchingAnything) {
  // Files a name with a dot, a slash or a blank would reach.
  writeFile(logDir() + "/access_log.a.b", "x\n");
  writeFile(logDir() + "/error_log.a.b", "x\n");
  writeDb(site.dir + "/data/a.b.db", {{"conf.WriteMode", "public"}});
  makeBoard(site, "alpha");
  writeFile(logDir() + "/access_log.alpha", "x\n");
  writeFile(site.dir + "/data/alpha/upload.txt", "kept");
  for (std::string mode : {"rm_log", "rm_db"}) {
    // Each value is aimed at something that exists: a.b at the files made above, the second at a
    // log through the parent directory, and the third back at alpha itself. An empty name would
    // turn the upload path into the data directory. The requests carry the right password, so the
    // name alone causes the refusal.
    for (std::string db : {"a.b", "..%2Flogs%2Faccess_log.alpha", "alpha%2F..%2Falpha", "al+pha", ""}) {
      CgiResult r = authedPost("mode=" + mode + "&db=" + db);
      EXPECT_EQ(r.status, 1) << mode << " " << db;
      EXPECT_TRUE(contains(r.out, "Only regular expression(0-9, A-Z, a-z) is allowed for the database name."))
          << mode << " " << db;
    }
  }
  EXPECT_TRUE(fs::exists(logDir() + "/access_log.a.b"));
  EXPECT_TRUE(fs::exists(logDir() + "/error_log.a.b"));
  EXPECT_TRUE(fs::exists(site.dir + "/data/a.b.db"));
  EXPECT_TRUE(fs::exists(logDir() + "/access_log.alpha"));
  EXPECT_TRUE(fs::exists(dbPath(site, "alpha")));
  EXPECT_EQ(readFile(site.dir + "/data/alpha/upload.txt"), "kept");
}

TEST_F(CenterTest, RemoveBoardWithUploadsLogsAndLinks) {
  makeBoard(site, "alpha");
  writeFile(logDir() + "/access_log.alpha", "x\n");
  writeFile(logDir() + "/error_log.alpha", "x\n");
  writeFile(site.dir + "/data/alpha/1.txt", "one");
  writeFile(site.dir + "/data/alpha/sub/2.txt", "two");
  // Links inside the upload directory must not lead the removal outside it.
  writeFile(site.dir + "/outside/keep.txt", "keep");
  // One link points to a directory and one to a file. Following the first while deleting
  // recursively would empty the outside directory, so the links themselves must go and keep.txt
  // must survive.
  fs::create_directory_symlink(site.dir + "/outside", site.dir + "/data/alpha/linkdir");
  fs::create_symlink(site.dir + "/outside/keep.txt", site.dir + "/data/alpha/linkfile");

  CgiResult r = authedPost("mode=rm_db&db=alpha");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(isCatalogue(r));
  EXPECT_FALSE(contains(r.out, "<b>alpha</b>"));
  EXPECT_FALSE(fs::exists(dbPath(site, "alpha")));
  EXPECT_FALSE(fs::exists(logDir() + "/access_log.alpha"));
  EXPECT_FALSE(fs::exists(logDir() + "/error_log.alpha"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(site.dir + "/data/alpha")));
  EXPECT_EQ(readFile(site.dir + "/outside/keep.txt"), "keep");
}

TEST_F(CenterTest, RemoveBoardWhoseUploadDirectoryIsALink) {
  makeBoard(site, "alpha");
  // Replaces the board's real upload directory with a link, so the starting point of the removal
  // leads outside, not just an entry within it.
  fs::remove_all(site.dir + "/data/alpha");
  writeFile(site.dir + "/outside/keep.txt", "keep");
  fs::create_directory_symlink(site.dir + "/outside", site.dir + "/data/alpha");
  CgiResult r = authedPost("mode=rm_db&db=alpha");
  EXPECT_EQ(r.status, 0) << r.out;
  // symlink_status examines the link itself. A plain exists follows it, and would report a
  // leftover link as gone if its target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(site.dir + "/data/alpha")));
  EXPECT_EQ(readFile(site.dir + "/outside/keep.txt"), "keep");
}

TEST_F(CenterTest, RemoveMissingBoardRemovesItsLogsThenReports) {
  // A log without a database. The request fails because the board is missing, yet the log is gone
  // afterwards: logs are removed first, so a failed removal is not without effect.
  writeFile(logDir() + "/access_log.ghost", "x\n");
  CgiResult r = authedPost("mode=rm_db&db=ghost");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "There is no database named ghost(" + dbPath(site, "ghost") + ")."));
  EXPECT_FALSE(fs::exists(logDir() + "/access_log.ghost"));
}

TEST_F(CenterTest, NamesDifferingInCaseAreDifferentBoards) {
  makeBoard(site, "Alpha");
  makeBoard(site, "alpha");
  EXPECT_EQ(authedPost("mode=rm_db&db=Alpha").status, 0);
  EXPECT_FALSE(fs::exists(dbPath(site, "Alpha")));
  EXPECT_TRUE(fs::exists(dbPath(site, "alpha")));
}

// ---- editors ----

// The text of the text area named name, entities decoded as a browser does.
std::string textArea(const std::string& page, const std::string& name) {
  // The closing quote is part of the search, so a name cannot match a longer one that starts the
  // same way. A missing area yields a marker text, which keeps it distinct from an area that is
  // present but empty.
  std::size_t open = page.find("<textarea name='" + name + "'");
  if (open == std::string::npos) return "<missing>";
  std::size_t start = page.find('>', open) + 1;
  if (page[start] == '\n') ++start;  // browsers drop the line end after the tag
  std::size_t end = page.find("</textarea>", start);
  std::string raw = page.substr(start, end - start);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '&') {
      std::size_t semi = raw.find(';', i);
      std::string ent = raw.substr(i, semi - i + 1);
      // Decoding is a single pass that jumps past each entity, so text is never decoded twice:
      // &amp;lt; gives &lt; and not an angle bracket. An entity not listed here is kept as it
      // stands.
      if (ent == "&lt;") out += '<';
      else if (ent == "&gt;") out += '>';
      else if (ent == "&amp;") out += '&';
      else if (ent == "&quot;") out += '"';
      else if (ent == "&#39;" || ent == "&#039;") out += '\'';
      else { out += ent; }
      i = semi;
    } else {
      out += raw[i];
    }
  }
  return out;
}

TEST_F(CenterTest, MessageEditorRoundTripsTextAreaEndTags) {
  // Shown unescaped, this text would end the text area early and run its script. The tail starts
  // with two line ends for another reason: a browser drops the first one after the tag, so the
  // page has to write an extra one or each save would lose a line.
  std::string head = "<body>\n</textarea><script>x()</script> & \"q\"\n";
  setSiteText(site, "HtmlHead", head);
  setSiteText(site, "HtmlTail", "\n\nstarts with empty lines");
  // A text that does not exist must open as an empty area, and saving that area must then create
  // an empty text.
  removeSiteText(site, "MailTail");

  CgiResult page = authed("mode=message");
  ASSERT_EQ(page.status, 0) << page.out;
  EXPECT_TRUE(contains(page.out, "<input type='hidden' name='mode' value='messagesave'>"));
  EXPECT_FALSE(contains(page.out, "</textarea><script>"));
  EXPECT_TRUE(contains(page.out, "&lt;/textarea&gt;&lt;script&gt;"));
  EXPECT_EQ(textArea(page.out, "cHtmlHead"), head);
  EXPECT_EQ(textArea(page.out, "cMailTail"), "");

  // Posts back what a browser would have read from the page, so the comparison with the stored
  // texts covers escaping, display and saving together.
  std::string body = "mode=messagesave&cHtmlHead=" + urlEncode(textArea(page.out, "cHtmlHead")) +
                     "&cHtmlTail=" + urlEncode(textArea(page.out, "cHtmlTail")) +
                     "&cMailHead=" + urlEncode(textArea(page.out, "cMailHead")) +
                     "&cMailTail=" + urlEncode(textArea(page.out, "cMailTail"));
  CgiResult saved = authedPost(body);
  EXPECT_EQ(saved.status, 0) << saved.out;
  EXPECT_TRUE(contains(saved.out, "clickclose()"));
  EXPECT_FALSE(contains(saved.out, "DataBase Center"));
  EXPECT_EQ(siteText(site, "HtmlHead"), head);
  EXPECT_EQ(siteText(site, "HtmlTail"), "\n\nstarts with empty lines");
  ASSERT_TRUE(siteText(site, "MailTail"));  // an empty value leaves an empty text
  EXPECT_EQ(siteText(site, "MailTail"), "");
}

TEST_F(CenterTest, MessagesSavedWithLineFeedsOnlyAndPermissionsKept) {
  // The mode is set to something unusual beforehand, so that a save which recreated the file with
  // default permissions would be noticed.
  fs::permissions(site.dir + "/message/tail.html", fs::perms(0640));
  CgiResult r = authedPost("mode=messagesave&cHtmlHead=a%0D%0Ab%0D%0A&cHtmlTail=t%0D%0A"
                           "&cMailHead=m%0D%0A&cMailTail=");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(siteText(site, "HtmlHead"), "a\nb\n");
  EXPECT_EQ(siteText(site, "HtmlTail"), "t\n");
  EXPECT_EQ(siteText(site, "MailHead"), "m\n");
  EXPECT_EQ(permissions(site.dir + "/message/tail.html"), 0640);
  // On PostgreSQL the texts are the store's, every host's: this host's file
  // is left as it was.
  if (onPostgresStore(site)) {
    EXPECT_EQ(readFile(site.dir + "/message/tail.html"), "</center>\n</body>");
  }
  for (auto& entry : fs::directory_iterator(site.dir + "/message"))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".tmp")) << entry.path();
}

TEST_F(CenterTest, MessageSaveNeedsAllFourValues) {
  // Three of the four values are valid, but none may be stored: the presence of all four is
  // checked before the first is written, which the unchanged head.html shows.
  CgiResult r = authedPost("mode=messagesave&cHtmlHead=x&cHtmlTail=x&cMailHead=x");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "<b>Do not use manually.</b>"));
  EXPECT_EQ(readFile(site.dir + "/message/head.html"), "<body bgcolor=white>\n<center>");
}

TEST_F(CenterTest, FailedSaveLeavesNothingHalfWritten) {
  if (onPostgresStore(site)) {
    // The store refuses the mail header (a check the site's schema gains).
    // The texts are saved in one statement: not one of them is.
    siteSql(site, "ALTER TABLE palaver_site ADD CONSTRAINT refuse_mail_head CHECK (name <> 'MailHead') NOT VALID");
    // The constraint was added as NOT VALID, which skips rows already present but applies to new
    // ones, so it is this save that fails. The visitor gets a general message, while the
    // constraint's name, coming from the database error, appears only in the log.
    CgiResult r = authedPost("mode=messagesave&cHtmlHead=new&cHtmlTail=new&cMailHead=new&cMailTail=new");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Status: 503 Service Unavailable\n", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "The database is not available at the moment. Please try again later."));
    EXPECT_TRUE(contains(readFile(logDir() + "/adm_error_log"), "refuse_mail_head"));
    for (const char* key : {"HtmlHead", "HtmlTail", "MailHead", "MailTail"}) EXPECT_FALSE(siteText(site, key)) << key;
    return;
  }
  // Points the mail header into a directory that does not exist, so its write fails midway through
  // the save. The files are written one after another and not undone, and the missing directory is
  // not created.
  site.keys["MailHead"] = "nowhere/mailhead.txt";
  writeConf(site);
  CgiResult r = authedPost("mode=messagesave&cHtmlHead=new&cHtmlTail=new&cMailHead=new&cMailTail=new");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "File(" + site.dir + "/nowhere/mailhead.txt) save fail."));
  // The files before it in the save order were written, the one after not.
  EXPECT_EQ(readFile(site.dir + "/message/head.html"), "new");
  EXPECT_EQ(readFile(site.dir + "/message/mailtail.txt"), "-- mail tail --\n");
  EXPECT_FALSE(fs::exists(site.dir + "/nowhere"));
}

TEST_F(CenterTest, ConfigEditorShowsAndSavesTheWholeFile) {
  // The file and the settings are read separately because they need not be the same thing: on
  // PostgreSQL the editor changes the stored settings and the file must keep its old contents.
  const std::string file = readFile(site.dir + "/Palaver.conf");
  const std::string conf = siteSettings(site);
  CgiResult page = authed("mode=config");
  ASSERT_EQ(page.status, 0) << page.out;
  EXPECT_TRUE(contains(page.out, "<input type='hidden' name='mode' value='configsave'>"));
  EXPECT_TRUE(contains(page.out, "<textarea name='cConfig' rows=20 cols=85"));
  EXPECT_EQ(textArea(page.out, "cConfig"), conf);

  // Browsers submit text area lines ended by CR LF, so the text is converted to that form. The
  // result must be stored with plain line feeds, or the configuration would gain a carriage return
  // on every line.
  std::string crlf;
  for (char c : conf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  crlf += "# </textarea> note\r\n";
  CgiResult saved = authedPost("mode=configsave&cConfig=" + urlEncode(crlf));
  EXPECT_EQ(saved.status, 0) << saved.out;
  EXPECT_TRUE(contains(saved.out, "clickclose()"));
  EXPECT_EQ(siteSettings(site), conf + "# </textarea> note\n");
  // On PostgreSQL the settings are the store's, every host's: this host's
  // Palaver.conf is left as it was.
  if (onPostgresStore(site)) {
    EXPECT_EQ(readFile(site.dir + "/Palaver.conf"), file);
  }
  // The next request reads the new file.
  CgiResult again = authed("mode=config");
  EXPECT_TRUE(contains(again.out, "# &lt;/textarea&gt; note"));
}

TEST_F(CenterTest, ConfigSaveWithoutValue) {
  std::string conf = readFile(site.dir + "/Palaver.conf");
  // A missing value is refused and the file stays as it was. An empty value is different: it is
  // accepted and saved.
  CgiResult r = authedPost("mode=configsave");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "<b>Do not use manually.</b>"));
  EXPECT_EQ(readFile(site.dir + "/Palaver.conf"), conf);
}

TEST_F(CenterTest, EmptyConfigurationStopsLaterRequests) {
  // A test of one host's file: the editor empties Palaver.conf, and the
  // next request finds no configuration. On PostgreSQL the editor saves the
  // settings every host reads over its own Palaver.conf and never writes
  // that file, so an empty text leaves each host's file in force: there is
  // no counterpart. The shared settings are tested by
  // ConfigEditorShowsAndSavesTheWholeFile on both stores and by
  // PgTwoHostsTest.WhatOneHostDoesIsInForceOnTheOther.
  if (onPostgresStore(site))
    GTEST_SKIP() << "one host's Palaver.conf, which the editor never writes on PostgreSQL (shared settings: "
                    "ConfigEditorShowsAndSavesTheWholeFile, PgTwoHostsTest.WhatOneHostDoesIsInForceOnTheOther)";
  // The save itself succeeds; the effect appears on the next request, where an empty file is
  // reported just like a missing one, even though the right password is sent.
  EXPECT_EQ(authedPost("mode=configsave&cConfig=").status, 0);
  EXPECT_EQ(readFile(site.dir + "/Palaver.conf"), "");
  CgiResult r = authed("");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Realtime configuration file(Palaver.conf) not found."));
}

// ---- page frame ----

TEST_F(CenterTest, PageFrame) {
  CgiResult r = authed("");
  // Compared as a whole, so any additional header on a normal page fails the test.
  EXPECT_EQ(r.headers(), "Content-type: text/html");
  std::string body = r.body();
  EXPECT_EQ(body.substr(0, 4), "<!--");
  std::size_t html = body.find("<html>");
  ASSERT_NE(html, std::string::npos);
  // 13 banner lines of 65 characters and an empty line.
  std::string banner = body.substr(0, html);
  // Each banner line is 65 characters and a line feed, and one more line feed makes the empty
  // line: 13 * 66 + 1 = 859.
  EXPECT_EQ(banner.size(), 13u * 66u + 1u);
  EXPECT_TRUE(contains(body, "  <title>DataBase Center</title>\n"));
  EXPECT_TRUE(contains(body, "status=no,menubar=no,scrollbars=yes,resizable=yes,copyhistory=no,width=700,height=560"));
  EXPECT_TRUE(contains(body, "alert('Fatal : in function fork()')"));
  EXPECT_TRUE(contains(body, "\n<!-- Script Start-->\n"));
  EXPECT_TRUE(contains(body, "\n<!-- Script End-->\n"));
  EXPECT_TRUE(contains(body, "<hr size=1 width='650' noshade>"));
  EXPECT_TRUE(contains(body, "[Remove DB / LOG]"));
  EXPECT_TRUE(contains(body, "\n<!-- CPU Time "));
  // The compared ending is 13 characters long, line feed included, so nothing may follow the
  // timing comment.
  EXPECT_EQ(body.substr(body.size() - 13), " seconds -->\n");
}

}  // namespace
