// Credentials as an attacker would try them: stored hashes read from a
// database or PalaverAdmin.conf, URLs taken from a catalogue, tokens carried
// to another board or to the Center, altered or outlived. Also the way older
// DES hashes keep working and are replaced, and the files' permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// Passed as the script argument of get and postForm to send a request to the Center; board() goes
// to Palaver.cgi instead.
const std::string kCenter = "PalaverAdmin.cgi";

// Only the nine rwx bits survive the mask, so results compare directly with 0600. A file that
// can't be examined gives -1, which equals no mode, so a missing file fails a permission check
// instead of passing it.
int permissions(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// True when the program answered normally but asked for a password again. The text is matched
// without its closing quote, so it is a prefix test: a page for adminsave also satisfies "admin",
// and one for modifysave satisfies "modify".
bool passwordPage(const CgiResult& r, const std::string& mode) {
  return r.status == 0 && contains(r.body(), "value=\"Execute &#39;" + mode);
}
// The field for a new administrator password marks the settings form, which the tests take as
// proof that administrator access was granted.
bool settingsForm(const CgiResult& r) { return contains(r.body(), "type='password' name='cPassword'"); }
bool compacted(const CgiResult& r) { return contains(r.body(), "Successfully Reorganized."); }
// The whole input tag is compared, so a change to its size, its maxlength or the order of its
// attributes makes every check for a refused Center login fail.
bool isLoginForm(const CgiResult& r) {
  return contains(r.out, "<input type='password' name='password' size=20 maxlength=64>");
}
bool isCatalogue(const CgiResult& r) { return contains(r.out, "value='CREATE NEW DATABASE'"); }
// A finished save or delete answers with a page that refreshes to another URL, so this is the
// tests' sign that the request was accepted.
bool isRedirect(const CgiResult& r) { return contains(r.body(), "http-equiv=\"refresh\" content=\"0; url="); }

// The query of a catalogue button's URL for one board: fork('conf', ...).
std::string catalogueQuery(const std::string& page, const std::string& type, const std::string& db) {
  // Group 1 starts at db= and runs to the closing quote, leaving out the script name, so the
  // result can go straight to board(). The type and db go into the pattern unescaped and must hold
  // no regex characters. No match gives an empty string, which callers have to rule out before
  // using it.
  std::smatch m;
  std::regex button("fork\\('" + type + "','Palaver\\.cgi\\?(db=" + db + "&mode=[a-z]+&password=[^']*)'\\)");
  return std::regex_search(page, m, button) ? m[1].str() : "";
}

// The token in the Center's own fork URLs (MODIFY MESSAGES).
std::string centerUrlToken(const std::string& page) {
  // The token is returned exactly as the URL spells it, so it goes back into a query without
  // queryValue. An empty result means that no such link was found.
  std::smatch m;
  return std::regex_search(page, m, std::regex("\\?mode=message&password=([^']*)'")) ? m[1].str() : "";
}

// Each test gets a site of its own with two boards, so changed passwords, deleted articles and
// removed files can't reach the next test. The boards' administrator password is "admin" and the
// Center's is "4817".
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = makeSite();
    makeBoard(site, "b1", {{"Title", "one"}});
    makeBoard(site, "b2", {{"Title", "two"}});  // the same administrator password
  }
  void TearDown() override { removeSite(site); }

  // Reads the database file anew on each call, so a test that wants to compare before and after
  // has to keep its own copy of the map.
  std::map<std::string, std::string> records(const std::string& db = "b1") {
    return readDb(dbPath(site, db));
  }
  CgiResult board(const std::string& query, const Env& env = {}) { return get(site, query, "Palaver.cgi", env); }
  CgiResult center(const std::string& query) { return get(site, query, kCenter); }
  // An article posted through the form, with its password stored as the
  // program stores it today.
  void post(const std::string& db, const std::string& password) {
    // The ASSERT below ends only this helper, not the test that called it; a failed post is
    // reported, but the caller runs on.
    CgiResult r = postForm(site, "", "db=" + db + "&mode=writesave&pName=p&pEmail=&pSubject=s&pText=t&pPassword=" +
                                         queryValue(password));
    ASSERT_TRUE(isRedirect(r)) << r.out;
  }
  // The page token a typed password earns on a board.
  std::string boardToken(const std::string& query) {
    // The form in the answer carries the token in its password field. The login form allows 64
    // typed characters, so a longer value can't be the typed password handed back. EXPECT is used
    // because ASSERT can't stand in a function that returns a value.
    CgiResult r = board(query);
    std::string token = formPassword(r.body());
    EXPECT_GT(token.size(), 64u) << query << "\n" << r.out;
    return token;
  }
  // Logs in with the root password and returns the whole page, from which the tests take button
  // URLs and the form's token. Each call is a new login.
  std::string catalogue() {
    CgiResult r = center("password=4817");
    EXPECT_TRUE(isCatalogue(r)) << r.out;
    return r.out;
  }

  Site site;
};

// ---- what rests on disk lets nobody in ----

TEST_F(SessionTest, StoredHashesOfTheDatabaseOpenNothing) {
  // Seventy-two wrong passwords a round from one address: the limits on wrong
  // passwords (tests/e2e/attempt_test.cpp) would refuse most of them unseen.
  site.keys["PasswordAttempts"] = "0";
  site.keys["PasswordAttemptsPerSite"] = "0";
  // The changed keys reach the program only through the file written here, so this has to come
  // before the first request that depends on them.
  writeConf(site);
  addArticle(site, "b1", 1, 0, {{"Password", cryptHash("old")}});  // stored before: DES
  post("b1", "fresh1");                                              // stored now: yescrypt
  // The added article took number 1, so the posted one is number 2. The prefix shows that both
  // kinds of hash are really present before they are tried.
  ASSERT_EQ(records()["2.Password"].substr(0, 3), "$y$");

  // Sends every stored hash as if it were a password: 3 hashes, 6 modes and 2 article numbers make
  // 36 queries, each sent once as a field and once as a cookie, 72 in all.
  auto attack = [&](const char* round) {
    // Taken anew in each round, so the second round tries the administrator hash that the login in
    // between has put in place.
    const auto before = records();
    // at() throws if a record is absent; with [] the test would go on with an empty string and
    // prove nothing about hashes.
    std::vector<std::string> hashes = {before.at("conf.Password"), before.at("1.Password"),
                                       before.at("2.Password")};
    for (const std::string& hash : hashes) {
      for (std::string mode : {"admin", "adminsave", "sync", "delete", "modify", "modifysave"}) {
        for (int num : {1, 2}) {
          std::string query = "db=b1&mode=" + mode + "&num=" + std::to_string(num);
          // Encoded so that characters such as $ and / in a hash arrive unchanged; otherwise a
          // refusal could come from a garbled value.
          CgiResult asField = board(query + "&password=" + queryValue(hash));
          CgiResult asCookie = board(query, {{"HTTP_COOKIE", "PASSWORD=" + queryValue(hash)}});
          for (const CgiResult* r : {&asField, &asCookie}) {
            EXPECT_TRUE(passwordPage(*r, mode)) << round << " " << hash << " " << query << "\n" << r->out;
            EXPECT_FALSE(settingsForm(*r));
            EXPECT_FALSE(compacted(*r));
          }
        }
      }
    }
    // Comparing all records catches a delete or save that took effect behind a password page, and
    // also an administrator hash replaced after a wrong password.
    EXPECT_EQ(records(), before) << round;
  };
  attack("DES administrator hash");
  // After the administrator's login the stored hash is yescrypt: no better.
  ASSERT_TRUE(settingsForm(board("db=b1&mode=admin&password=admin")));
  // Makes sure the second round has a different kind of hash to try; had the login left the DES
  // one, the round would only repeat the first.
  ASSERT_EQ(records()["conf.Password"].substr(0, 3), "$y$");
  attack("yescrypt administrator hash");
}

TEST_F(SessionTest, PalaverAdminConfOpensNothing) {
  ASSERT_TRUE(isLoginForm(center("")));  // creates the file
  const std::string root = readFile(site.dir + "/PalaverAdmin.conf");
  ASSERT_EQ(root.substr(0, 3), "$y$");
  for (std::string mode : {"list", "config", "message", "newpass", "rm_db"}) {
    // The board name goes along in every mode so that rm_db has a real target. The check after the
    // loop that b1 still exists depends on that.
    CgiResult r = center("db=b1&mode=" + mode + "&password=" + queryValue(root));
    EXPECT_TRUE(isLoginForm(r)) << mode;
    EXPECT_FALSE(isCatalogue(r)) << mode;
  }
  EXPECT_TRUE(fs::exists(dbPath(site, "b1")));
  // Nor does it stand in for the root's authority over a board.
  for (std::string mode : {"admin", "sync"}) {
    CgiResult r = board("db=b1&mode=" + mode + "&password=" + queryValue(root));
    EXPECT_TRUE(passwordPage(r, mode)) << mode;
  }
  // An older DES file: its hash is no password either.
  writeFile(site.dir + "/PalaverAdmin.conf", cryptHash("4817", "pl"));
  // The same password and salt give the same DES string, so this sends exactly what the file
  // holds.
  EXPECT_TRUE(isLoginForm(center("password=" + queryValue(cryptHash("4817", "pl")))));
}

TEST_F(SessionTest, PagesAndUrlsCarryTokensNeverHashes) {
  const std::string page = catalogue();
  const std::string root = siteRootHash(site).value_or("");
  ASSERT_EQ(root.substr(0, 3), "$y$");
  const std::string boardHash = records()["conf.Password"];
  EXPECT_FALSE(contains(page, root));
  EXPECT_FALSE(contains(page, queryValue(root)));
  EXPECT_FALSE(contains(page, boardHash));
  EXPECT_FALSE(contains(page, queryValue(boardHash)));
  EXPECT_FALSE(contains(page, "4817"));
  CgiResult form = board("db=b1&mode=admin&password=admin");
  ASSERT_TRUE(settingsForm(form));
  EXPECT_GT(formPassword(form.body()).size(), 64u);
  EXPECT_FALSE(contains(form.out, records()["conf.Password"]));
}

// ---- the Center's buttons ----

TEST_F(SessionTest, CatalogueButtonsOpenTheBoardForTheRootOnly) {
  const std::string page = catalogue();
  const std::string conf = catalogueQuery(page, "conf", "b1");
  const std::string sync = catalogueQuery(page, "sync", "b1");
  // Without these checks a changed button format would give empty queries, and the later failures
  // would point at the boards instead of the page.
  ASSERT_FALSE(conf.empty()) << page;
  ASSERT_FALSE(sync.empty()) << page;

  CgiResult form = board(conf);
  ASSERT_TRUE(settingsForm(form)) << form.out;
  EXPECT_TRUE(compacted(board(sync)));
  // The settings form CONF opened saves with the token it carries.
  std::string token = formPassword(form.body());
  ASSERT_GT(token.size(), 64u);
  // The token comes from the form field, not from a URL, and so needs queryValue. The remaining
  // fields are appended in the loop below.
  std::string save = "db=b1&mode=adminsave&password=" + queryValue(token) +
                     "&cPassword=&cPassword2=&cAdminName=Root&cAdminEmail=root%40example.com";
  // conMouseOverBgColor is spelled with "con" and not "c", so the names are written out in full.
  // Only cTitle gets a value that is checked later; its "by+root" is form encoding and is stored
  // as "by root".
  for (const char* field : {"cTitle", "cMessage", "cHomeUrl", "cHomeTarget", "cBackUrl", "cBackTarget",
                            "cMailToAdmin", "cMailToSender", "cLanguage", "cCharSet", "cListOrder",
                            "cUnderlinedLink", "cNameFirst", "cArticleNumber", "cVirtualNumber",
                            "cFolderIcon", "cDisplayAddress", "cUploadEnable", "cTypeIcon", "cLinkTarget",
                            "cWriteMode", "cHtmlAccept", "cHideSearch", "cHighLightArticle",
                            "cArticlesPerPage", "cFontSize", "cTableWidth", "cUseSysDefHtml", "cHtmlHead",
                            "cHtmlTail", "cListBorderSize", "cNobr", "cListTitleFontColor",
                            "cListTitleBgColor", "cListArticleFontColor", "cListArticleBgColor",
                            "conMouseOverBgColor", "cReadTitleBorderSize", "cReadTextBorderSize",
                            "cReadTitleFontColor", "cReadTitleBgColor", "cReadTextFontColor",
                            "cReadTextBgColor", "cWriteTitleFontColor", "cWriteTitleBgColor",
                            "cDefaultSubject", "cDefaultText", "cUseSysDefMail", "cMailHead", "cMailTail"})
    save += std::string("&") + field + "=" + (std::string(field) == "cTitle" ? "by+root" : "x");
  ASSERT_TRUE(isRedirect(postForm(site, "", save)));
  EXPECT_EQ(records()["conf.Title"], "by root");
  EXPECT_EQ(records()["conf.AdminName"], "Root");

  // The root's authority is over that board and those modes alone.
  addArticle(site, "b1", 1, 0, {{"Password", cryptHash("pw")}});
  // "&password=" is 10 characters long, so adding 10 lands on the token's first character.
  // catalogueQuery returns only queries that contain this text, so the search succeeds. The token
  // is still URL-encoded and is appended below as it is.
  std::string rootToken = conf.substr(conf.find("&password=") + 10);
  // The first two queries are for the right board but the wrong modes, the last two for the right
  // modes but the wrong board.
  for (std::string query : {"db=b1&mode=delete&num=1", "db=b1&mode=modify&num=1", "db=b2&mode=admin",
                                   "db=b2&mode=sync"}) {
    CgiResult r = board(query + "&password=" + rootToken);
    EXPECT_TRUE(contains(r.body(), "value=\"Execute &#39;")) << query;
  }
  // The delete query above named this article, so its thread record shows that the refusal came
  // before any change.
  EXPECT_TRUE(records().count("1.Thread"));
  EXPECT_TRUE(isLoginForm(center("password=" + rootToken)));
}

TEST_F(SessionTest, ExpiredCatalogueUrlsOpenNothing) {
  site.keys["SessionHours"] = "0.001";  // 3.6 seconds
  writeConf(site);
  const auto asked = std::chrono::steady_clock::now();
  const std::string page = catalogue();
  // The tokens were made between the two: younger than the time since the
  // first, older than the time since the second (a slow build under load
  // can take seconds over the page).
  const auto issued = std::chrono::steady_clock::now();
  const std::string conf = catalogueQuery(page, "conf", "b1");
  const std::string sync = catalogueQuery(page, "sync", "b1");
  const std::string token = centerUrlToken(page);
  ASSERT_FALSE(conf.empty());
  ASSERT_FALSE(token.empty());
  // Still fresh: it opens (unless this machine took the whole lifetime).
  if (std::chrono::steady_clock::now() - asked < std::chrono::seconds(2)) {
    EXPECT_TRUE(settingsForm(board(conf)));
  }
  std::this_thread::sleep_until(issued + std::chrono::milliseconds(5500));

  const auto before = records();
  EXPECT_TRUE(passwordPage(board(conf), "admin"));
  EXPECT_TRUE(passwordPage(board(sync), "sync"));
  for (std::string mode : {"message", "config", "list", "newpass"})
    EXPECT_TRUE(isLoginForm(center("mode=" + mode + "&password=" + token))) << mode;
  EXPECT_TRUE(isLoginForm(center("db=b1&mode=rm_db&password=" + token)));
  EXPECT_TRUE(fs::exists(dbPath(site, "b1")));
  EXPECT_EQ(records(), before);
}

// ---- tokens keep to their scope ----

TEST_F(SessionTest, TokensAreRefusedOutsideTheirScope) {
  // The three articles hold the same DES string, so a poster's token refused on another article
  // must be bound to more than the password hash.
  addArticle(site, "b1", 1, 0, {{"Password", cryptHash("pw")}});
  addArticle(site, "b1", 2, 0, {{"Password", cryptHash("pw")}});  // the same password
  addArticle(site, "b2", 1, 0, {{"Password", cryptHash("pw")}});
  const std::string admin = boardToken("db=b1&mode=admin&password=admin");
  const std::string poster = boardToken("db=b1&mode=modify&num=1&password=pw");
  // A login without a mode sets the cookie. Unlike the page tokens it is good on both boards,
  // because their administrators share a password.
  const std::string cookie = cookieFrom(board("db=b1&password=admin"), "PASSWORD");
  const std::string centerToken = formPassword(catalogue());
  ASSERT_GT(cookie.size(), 64u);
  ASSERT_GT(centerToken.size(), 64u);

  // Where each works.
  EXPECT_TRUE(settingsForm(board("db=b1&mode=admin&password=" + queryValue(admin))));
  // The modify form carries modifysave as its next mode, which the password page for modify would
  // not name.
  EXPECT_TRUE(contains(board("db=b1&mode=modify&num=1&password=" + queryValue(poster)).body(), "modifysave"));
  EXPECT_TRUE(settingsForm(board("db=b2&mode=admin", {{"HTTP_COOKIE", "PASSWORD=" + cookie}})));
  EXPECT_TRUE(isCatalogue(center("password=" + queryValue(centerToken))));

  // The tokens are held by reference, so the strings named in the table must outlive it; here they
  // are locals of the same test.
  struct Case {
    std::string query;
    const std::string& token;
  } cases[] = {
      {"db=b2&mode=admin", admin},         // board A's token on board B
      {"db=b2&mode=sync", admin},
      {"db=b2&mode=delete&num=1", admin},
      {"db=b1&mode=delete&num=2", poster},  // another article, same password
      {"db=b2&mode=delete&num=1", poster},
      {"db=b1&mode=admin", poster},
      {"db=b1&mode=admin", cookie},         // the cookie's value is for the cookie only
      {"db=b1&mode=delete&num=1", cookie},
      {"db=b1&mode=admin", centerToken},    // the Center's token opens no board
      {"db=b1&mode=sync", centerToken},
  };
  for (const Case& c : cases) {
    CgiResult r = board(c.query + "&password=" + queryValue(c.token));
    EXPECT_TRUE(contains(r.body(), "value=\"Execute &#39;")) << c.query << "\n" << r.out;
  }
  // A page token sent as the cookie is no cookie.
  EXPECT_TRUE(passwordPage(board("db=b1&mode=admin", {{"HTTP_COOKIE", "PASSWORD=" + queryValue(admin)}}), "admin"));
  // No board token, and not the cookie, opens the Center.
  for (const std::string& token : {admin, poster, cookie})
    EXPECT_TRUE(isLoginForm(center("password=" + queryValue(token))));
  // Both articles were named in refused delete requests, so their thread records must still be
  // there.
  EXPECT_TRUE(records().count("2.Thread"));
  EXPECT_TRUE(records("b2").count("1.Thread"));
}

TEST_F(SessionTest, OneAlteredByteIsRefused) {
  const std::string admin = boardToken("db=b1&mode=admin&password=admin");
  const std::string centerToken = formPassword(catalogue());
  // Takes the token by value, so the original stays whole for the next position. An x becomes y
  // and anything else becomes x, so the result always differs from the original in one byte.
  auto alter = [](std::string token, std::size_t at) {
    token[at] = token[at] == 'x' ? 'y' : 'x';
    return token;
  };
  // Fractions fit tokens of any length: one of 200 characters is altered at 0, 20, 100 and 198.
  // All are below 1, so the index stays inside the token.
  for (double where : {0.0, 0.1, 0.5, 0.99}) {
    std::size_t at = static_cast<std::size_t>(where * static_cast<double>(admin.size()));
    EXPECT_TRUE(passwordPage(board("db=b1&mode=admin&password=" + queryValue(alter(admin, at))), "admin")) << at;
    at = static_cast<std::size_t>(where * static_cast<double>(centerToken.size()));
    EXPECT_TRUE(isLoginForm(center("password=" + queryValue(alter(centerToken, at))))) << at;
  }
}

TEST_F(SessionTest, APasswordChangeEndsTheOldTokens) {
  // The board's administrator.
  const std::string admin = boardToken("db=b1&mode=admin&password=admin");
  // Fetched after the administrator's login, which replaces the DES hash. A catalogue taken
  // earlier would hold a token for a hash already gone, and its refusal later would say nothing
  // about the password change.
  const std::string page = catalogue();
  const std::string conf = catalogueQuery(page, "conf", "b1");
  CgiResult form = board("db=b1&mode=admin&password=" + queryValue(admin));
  ASSERT_TRUE(settingsForm(form));
  // Saves with the token of the form just opened, which was itself opened by a token, so the typed
  // password isn't sent again.
  std::string body = "db=b1&mode=adminsave&password=" + queryValue(formPassword(form.body())) +
                     "&cPassword=second&cPassword2=second&cAdminName=A&cAdminEmail=a%40example.com";
  // The names lack their "c", which the loop adds. conMouseOverBgColor doesn't follow that pattern
  // and is appended separately.
  for (std::string name : {"Title", "Message", "HomeUrl", "HomeTarget", "BackUrl", "BackTarget",
                                  "MailToAdmin", "MailToSender", "Language", "CharSet", "ListOrder",
                                  "UnderlinedLink", "NameFirst", "ArticleNumber", "VirtualNumber", "FolderIcon",
                                  "DisplayAddress", "UploadEnable", "TypeIcon", "LinkTarget", "WriteMode",
                                  "HtmlAccept", "HideSearch", "HighLightArticle", "ArticlesPerPage", "FontSize",
                                  "TableWidth", "UseSysDefHtml", "HtmlHead", "HtmlTail", "ListBorderSize", "Nobr",
                                  "ListTitleFontColor", "ListTitleBgColor", "ListArticleFontColor",
                                  "ListArticleBgColor", "ReadTitleBorderSize", "ReadTextBorderSize",
                                  "ReadTitleFontColor", "ReadTitleBgColor", "ReadTextFontColor", "ReadTextBgColor",
                                  "WriteTitleFontColor", "WriteTitleBgColor", "DefaultSubject", "DefaultText",
                                  "UseSysDefMail", "MailHead", "MailTail"})
    body += "&c" + name + "=x";
  body += "&conMouseOverBgColor=x";
  ASSERT_TRUE(isRedirect(postForm(site, "", body)));
  // A yescrypt hash has a random salt, so it can't be compared with a fixed string; hashMatches
  // checks the password against it.
  EXPECT_TRUE(hashMatches("second", records()["conf.Password"]));
  EXPECT_TRUE(passwordPage(board("db=b1&mode=admin&password=" + queryValue(admin)), "admin"));
  EXPECT_TRUE(passwordPage(board(conf), "admin"));  // the root's token named the old hash too
  EXPECT_TRUE(passwordPage(board("db=b1&mode=admin&password=admin"), "admin"));
  EXPECT_TRUE(settingsForm(board("db=b1&mode=admin&password=second")));

  // A poster who gives the article a new password.
  post("b1", "first");
  // Nothing else was posted in this test, so the article has number 1.
  const std::string poster = boardToken("db=b1&mode=modify&num=1&password=first");
  ASSERT_TRUE(isRedirect(postForm(site, "", "db=b1&mode=modifysave&num=1&password=" + queryValue(poster) +
                                                "&pName=p&pEmail=&pSubject=s&pText=t&pPassword=later")));
  // The token is tried on delete, not modify, so had it still worked the article would be gone,
  // which the next check would notice.
  EXPECT_TRUE(passwordPage(board("db=b1&mode=delete&num=1&password=" + queryValue(poster)), "delete"));
  EXPECT_TRUE(records().count("1.Thread"));
  EXPECT_TRUE(isRedirect(board("db=b1&mode=delete&num=1&password=later")));

  // The root: the Center's token and the board tokens of its catalogue.
  const std::string before = catalogue();
  const std::string oldCenter = formPassword(before);
  // Board b2 is used because b1's password has changed in this test. b2's has not, so a refusal of
  // this URL can only come from the root's change.
  const std::string oldSync = catalogueQuery(before, "sync", "b2");
  CgiResult changed = postForm(site, "", "mode=newpasssave&cPassword=r00t&cPassword2=r00t&password=" +
                                             queryValue(oldCenter), kCenter);
  ASSERT_TRUE(isCatalogue(changed)) << changed.out;
  EXPECT_TRUE(isLoginForm(center("password=" + queryValue(oldCenter))));
  EXPECT_TRUE(passwordPage(board(oldSync), "sync"));
  // The answer to the change is a catalogue with new tokens. That its button works on the same
  // board shows that the old token ended, not the root's access.
  EXPECT_TRUE(compacted(board(catalogueQuery(changed.out, "sync", "b2"))));
}

// ---- older hashes ----

TEST_F(SessionTest, DesHashesStillOpenAndTheAdministratorsIsReplaced) {
  addArticle(site, "b1", 1, 0, {{"Password", cryptHash("pw1")}});
  addArticle(site, "b1", 2, 0, {{"Password", cryptHash("pw2")}});
  const std::string des = records()["conf.Password"];
  ASSERT_EQ(des, cryptHash("admin"));
  EXPECT_TRUE(contains(board("db=b1&mode=modify&num=1&password=pw1").body(), "value='modifysave'"));
  EXPECT_TRUE(isRedirect(board("db=b1&mode=delete&num=2&password=pw2")));
  EXPECT_EQ(records()["conf.Password"], des);  // a poster's login changes nothing

  ASSERT_TRUE(settingsForm(board("db=b1&mode=admin&password=admin")));
  const std::string upgraded = records()["conf.Password"];
  EXPECT_EQ(upgraded.substr(0, 3), "$y$");
  EXPECT_TRUE(hashMatches("admin", upgraded));
  EXPECT_EQ(records()["1.Password"], cryptHash("pw1"));
  // The next login keeps it.
  ASSERT_TRUE(settingsForm(board("db=b1&mode=admin&password=admin")));
  EXPECT_EQ(records()["conf.Password"], upgraded);

  // The root's older hash likewise.
  setSiteRootHash(site, cryptHash("xy", "pl") + "\n");
  ASSERT_TRUE(isCatalogue(center("password=xy")));
  const std::string root = siteRootHash(site).value_or("");
  EXPECT_EQ(root.substr(0, 3), "$y$");
  EXPECT_TRUE(hashMatches("xy", root));
  // The owner's alone: the file's mode bits, or on PostgreSQL no copy in a
  // host's file.
  if (onPostgresStore(site))
    EXPECT_FALSE(fs::exists(site.dir + "/PalaverAdmin.conf"));
  else
    EXPECT_EQ(permissions(site.dir + "/PalaverAdmin.conf"), 0600);
  EXPECT_TRUE(isCatalogue(center("password=xy")));
}

TEST_F(SessionTest, EveryCharacterOfANewPasswordCounts) {
  // DES crypt reads only the first 8 characters. There "password1", "password2", "password" and
  // "password10" would all count as "password", and every wrong one below would open the article.
  post("b1", "password1");
  for (const char* wrong : {"password2", "password", "password10"})
    EXPECT_TRUE(passwordPage(board(std::string("db=b1&mode=delete&num=1&password=") + wrong), "delete")) << wrong;
  EXPECT_TRUE(records().count("1.Thread"));
  // 64 is the longest password accepted. The wrong one tried below differs from it only in the
  // last character, so a hash that stopped anywhere earlier would let it in.
  const std::string longest(64, 'L');
  post("b1", longest);
  EXPECT_TRUE(passwordPage(board("db=b1&mode=delete&num=2&password=" + longest.substr(0, 63) + "M"), "delete"));
  EXPECT_TRUE(isRedirect(board("db=b1&mode=delete&num=2&password=" + longest)));
  EXPECT_TRUE(isRedirect(board("db=b1&mode=delete&num=1&password=password1")));
  // Longer than a person can type there: refused, nothing stored.
  CgiResult r = postForm(site, "", "db=b1&mode=writesave&pName=p&pEmail=&pSubject=s&pText=t&pPassword=" +
                                       std::string(65, 'L'));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.body(), "The password is too long"));
  EXPECT_FALSE(records().count("3.Thread"));
}

// ---- the pages that check nothing pay nothing ----

TEST_F(SessionTest, ListAndArticlePagesNeitherOpenNorHashTheCookie) {
  addArticle(site, "b1", 1, 0);
  const std::string cookie = cookieFrom(board("db=b1&password=admin"), "PASSWORD");
  ASSERT_GT(cookie.size(), 64u);
  const std::string des = records()["conf.Password"];
  ASSERT_EQ(des, cryptHash("admin"));
  // Without the site secret a page that opened the cookie would make a new
  // one; on PostgreSQL it would fail (only "palaver store init" makes the
  // store's secret).
  if (onPostgresStore(site))
    siteSql(site, "DELETE FROM palaver_site WHERE name = 'secret'");
  else
    fs::remove(site.dir + "/Palaver.secret");
  for (std::string query : {"db=b1", "db=b1&mode=list&page=1", "db=b1&mode=read&num=1"}) {
    CgiResult r = board(query, {{"HTTP_COOKIE", "PASSWORD=" + cookie}});
    EXPECT_EQ(r.status, 0) << query << r.out;
    EXPECT_FALSE(contains(r.headers(), "Set-Cookie")) << query;
  }
  EXPECT_FALSE(fs::exists(site.dir + "/Palaver.secret"));
  EXPECT_EQ(siteSecret(site), "");
  // Hashing the administrator's password would have replaced the DES hash.
  EXPECT_EQ(records()["conf.Password"], des);
}

// ---- files ----

TEST_F(SessionTest, DatabasesMasterFileAndLogsAreTheOwnersAlone) {
  CgiResult created = postForm(site, "", "mode=create&db=fresh&password=4817", kCenter);
  ASSERT_TRUE(isCatalogue(created)) << created.out;
  EXPECT_EQ(permissions(dbPath(site, "fresh")), 0600);
  EXPECT_EQ(permissions(site.dir + "/PalaverAdmin.conf"), 0600);
  // An unknown mode is requested so that the board writes to its error log; a log that didn't
  // exist would give -1 in the loop below.
  board("db=b1&mode=nosuchmode");
  for (const char* log : {"adm_access_log", "access_log.b1", "error_log.b1"})
    EXPECT_EQ(permissions(site.dir + "/logs/" + log), 0600) << log;
  // Compaction keeps the mode.
  fs::permissions(dbPath(site, "b1"), fs::perms(0600));
  ASSERT_TRUE(compacted(board("db=b1&mode=sync&password=admin")));
  // A compaction that wrote a new file with default permissions would show here as something like
  // 0644.
  EXPECT_EQ(permissions(dbPath(site, "b1")), 0600);
}

}  // namespace
