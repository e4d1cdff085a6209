// check_password's outcomes on a real board database, and the refusal of
// plv_admin for anything but the administrator.
#include "board/plv_admin.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "siteconf/password.h"
#include "siteconf/session.h"
#include "cgikit/error.h"
#include "store/db.h"
#include "store/records.h"

namespace {

// Traditional crypt with a fixed two-character salt gives the same string on each call, so tests
// can compare a stored hash with hashOf() directly. crypt may reuse its buffer, hence the copy
// into a std::string.
std::string hashOf(const char* password) { return crypt(password, "pl"); }

// Gives each test its own temporary site with one board, b1: an administrator password, article 12
// with a poster password and article 13 whose password record is empty. The conf member mirrors
// what a request would have read from that board, and request() builds the individual requests.
class CheckPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/palaver-admin-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Session tokens are sealed with the site secret of the working directory.
    home = std::filesystem::current_path();
    // DataDirectory is relative, and the site secret lives here too, so the directory must change
    // before the first token is sealed.
    std::filesystem::current_path(dir);
    std::filesystem::create_directories(dir + "/data");
    site.selfUrl = "Palaver.cgi";
    site.RealBasePath = dir;
    site.DataDirectory = "data";
    site.DataExtension = "db";
    site.CryptSalt = "pl";
    site.AllowDBhtml = "true";
    site.HtmlBasePath = "/palaver";
    site.IconBack = "icon/back.gif";
    // The outcomes alone: the limits on wrong passwords have tests of their
    // own (attempt_limit_test.cpp, tests/e2e/attempt_test.cpp).
    site.PasswordAttempts = "0";
    site.PasswordAttemptsPerSite = "0";

    ASSERT_EQ(DBCreate(boardDbPath(site, "b1"), 0644), 1);
    DBOpen(boardDbPath(site, "b1"), DB_WRITER);
    DBStore(std::string("conf.Password"), hashOf("admin"));
    DBStore(std::string("12.Thread"), std::string("0"));
    DBStore(std::string("12.Password"), hashOf("pw12"));
    DBStore(std::string("13.Thread"), std::string("0"));
    DBStore(std::string("13.Password"), std::string(""));
    DBClose();

    req.db = "b1";
    // Must agree with the conf.Password record stored above, because check_password is handed this
    // struct while other checks read the database.
    conf.Password = hashOf("admin");
    conf.AdminName = "Boss";
  }
  void TearDown() override {
    // Leave the temporary directory before deleting it, otherwise the next test would call
    // current_path() in a directory that no longer exists.
    std::filesystem::current_path(home);
    std::filesystem::remove_all(dir);
  }

  // Works on a copy of req, since check_password replaces the password in the request it gets and
  // one case must not leak its token into the next.
  BoardRequest request(const char* mode, int num, std::optional<std::string> password) {
    BoardRequest r = req;
    r.mode = mode;
    r.num = num;
    r.password = std::move(password);
    return r;
  }

  std::string dir;
  std::filesystem::path home;
  SiteConfig site;
  BoardRequest req;
  BoardConfig conf;
};

TEST_F(CheckPasswordTest, Outcomes) {
  struct Case {
    const char* mode;
    int num;
    std::string password;
    int outcome;
  } cases[] = {
      {"admin", 0, "admin", PW_ADMIN},
      {"delete", 12, "admin", PW_ADMIN},   // the administrator opens every article
      {"modify", 13, "admin", PW_ADMIN},   // also one without poster password
      {"delete", 12, "pw12", PW_POSTER},
      {"modify", 12, "pw12", PW_POSTER},
      {"modifysave", 12, "pw12", PW_POSTER},
  };
  // conf is shared by the rows, so the first row logs in against the DES hash and the later
  // administrator rows against the replacement it left behind.
  for (const Case& c : cases) {
    BoardRequest r = request(c.mode, c.num, c.password);
    EXPECT_EQ(check_password(site, r, conf), c.outcome) << c.mode << " " << c.num;
    // What the next step carries is a token, never the password or a hash.
    ASSERT_TRUE(r.password);
    EXPECT_TRUE(isSessionToken(*r.password)) << *r.password;
    EXPECT_TRUE(carriesSession(r));
  }
  // The first login replaced the administrator's DES hash.
  EXPECT_FALSE(isOutdatedHash(*conf.Password));
  EXPECT_TRUE(passwordMatches("admin", *conf.Password));
}

// A token opens what it was issued for, on this board, and nothing else.
TEST_F(CheckPasswordTest, TokensKeepTheirScope) {
  BoardRequest admin = request("admin", 0, "admin");
  ASSERT_EQ(check_password(site, admin, conf), PW_ADMIN);
  BoardRequest poster = request("modify", 12, "pw12");
  ASSERT_EQ(check_password(site, poster, conf), PW_POSTER);

  struct Case {
    const char* mode;
    int num;
    // A reference into admin or poster above, so both requests have to outlive the table.
    const std::string& token;
    int outcome;  // 0: the password page
  } cases[] = {
      {"adminsave", 0, *admin.password, PW_ADMIN},
      {"delete", 12, *admin.password, PW_ADMIN},
      {"modifysave", 12, *poster.password, PW_POSTER},
      {"delete", 12, *poster.password, PW_POSTER},
      {"admin", 0, *poster.password, 0},
      {"sync", 0, *poster.password, 0},
      {"delete", 13, *poster.password, 0},  // another article
  };
  for (const Case& c : cases) {
    BoardRequest r = request(c.mode, c.num, c.token);
    if (c.outcome != 0) {
      EXPECT_EQ(check_password(site, r, conf), c.outcome) << c.mode << " " << c.num;
      EXPECT_EQ(r.password, c.token);  // passed on unchanged
      continue;
    }
    // The statement runs in a child process, because showing the password page ends the process.
    // Exit code 0 means the page was shown, 2 that check_password returned, and 3 that stdout
    // could not be redirected. What the child does to r and conf is lost to the parent.
    EXPECT_EXIT(
        {
          if (!freopen("/dev/null", "w", stdout)) _exit(3);
          check_password(site, r, conf);
          _exit(2);
        },
        ::testing::ExitedWithCode(0), "")
        << c.mode << " " << c.num;
  }
  // The same token on another board is no password there.
  BoardRequest other = request("admin", 0, *admin.password);
  // Site, configuration and token stay the same, so the board name is the one thing that can make
  // this login fail.
  other.db = "b2";
  EXPECT_EXIT(
      {
        if (!freopen("/dev/null", "w", stdout)) _exit(3);
        check_password(site, other, conf);
        _exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CheckPasswordTest, UnconfiguredBoardIsOutcomeThreeWhateverThePassword) {
  BoardConfig fresh;
  for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("x")}) {
    // With no Password in the configuration the call returns instead of showing the page, so no
    // child process is needed here. The value is tried absent and present.
    BoardRequest r = request("adminsave", 0, password);
    EXPECT_EQ(check_password(site, r, fresh), PW_UNCONFIGURED);
  }
}

// Every other case shows the password page, which ends the process with 0.
TEST_F(CheckPasswordTest, PasswordPageCases) {
  struct Case {
    const char* what;
    const char* mode;
    int num;
    std::optional<std::string> password;
  } cases[] = {
      {"no password", "admin", 0, std::nullopt},
      {"wrong password", "admin", 0, std::string("nope")},
      {"poster password for admin", "admin", 12, std::string("pw12")},
      {"poster password for sync", "sync", 12, std::string("pw12")},
      {"poster password for write", "write", 12, std::string("pw12")},
      {"article without poster password", "modify", 13, std::string("x")},
      {"article that does not exist", "delete", 99, std::string("pw12")},
      {"stored administrator hash", "admin", 0, hashOf("admin")},
      {"stored article hash", "delete", 12, hashOf("pw12")},
      {"a yescrypt hash", "admin", 0, newPasswordHash("admin")},
      {"a token of another site", "admin", 0, std::string(100, 'A')},
  };
  // None of these rows may reach the _exit(2) behind the call, which would mean that the password
  // was accepted.
  for (const Case& c : cases) {
    BoardRequest r = request(c.mode, c.num, c.password);
    EXPECT_EXIT(
        {
          if (!freopen("/dev/null", "w", stdout)) _exit(3);
          check_password(site, r, conf);
          _exit(2);
        },
        ::testing::ExitedWithCode(0), "")
        << c.what;
  }
}

TEST_F(CheckPasswordTest, PlvAdminRefusesThePoster) {
  std::string log = dir + "/error_log";
  // This login is valid for article 12 and yields PW_POSTER, so the refusal comes from plv_admin
  // itself. Its exit code is 1, which tells it apart from the password page's 0.
  BoardRequest r = request("delete", 12, std::string("pw12"));
  EXPECT_EXIT(
      {
        if (!freopen("/dev/null", "w", stdout)) _exit(3);
        hErrorLog(log.c_str());
        plv_admin(site, r, conf);
        _exit(2);
      },
      ::testing::ExitedWithCode(1), "");
  // The message was written by the child process. EXPECT_EXIT has waited for it to end, so the log
  // is complete when it is read here.
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("'Only administrator(Boss) can access.'"), std::string::npos) << text.str();
}

// Two first configurations racing: the one that reaches the database second
// must not replace the administrator password the first one stored.
TEST_F(CheckPasswordTest, FirstConfigurationSavedMeanwhileIsNotOverwritten) {
  std::string query = "db=b1&mode=adminsave&cPassword=evil&cPassword2=evil";
  for (std::string_view name : kConfNames) {
    // Password is already in the query along with its repetition, and LastNum is not sent as a
    // form field.
    if (name == "Password" || name == "LastNum") continue;
    query += "&c" + std::string(name) + "=" + (name == "AdminEmail" ? "x@example.com" : "x");
  }
  BoardRequest r = request("adminsave", 0, std::nullopt);
  BoardConfig stale;  // read before the other request stored conf.Password
  // Environment changes stay in the child. Exit code 0 shows that plv_adminsave ended the request
  // itself; had it returned after saving, the code would be 2.
  EXPECT_EXIT(
      {
        if (!freopen("/dev/null", "w", stdout)) _exit(3);
        setenv("REQUEST_METHOD", "GET", 1);
        setenv("QUERY_STRING", query.c_str(), 1);
        plv_adminsave(site, r, stale);
        _exit(2);
      },
      ::testing::ExitedWithCode(0), "");
  DBOpen(boardDbPath(site, "b1"), DB_READER);
  EXPECT_EQ(DBFetch("conf.Password"), hashOf("admin"));
  // No other setting of the losing request may have been stored either, not just its password.
  EXPECT_FALSE(DBFetch("conf.Title"));
  DBClose();

  // The same request on a board still unconfigured is saved.
  ASSERT_EQ(DBCreate(boardDbPath(site, "b2"), 0644), 1);
  // b2 is freshly created and empty, so the same request and the same empty configuration now meet
  // a board without a stored password. Code 5 is reached when plv_adminsave returns normally.
  r.db = "b2";
  EXPECT_EXIT(
      {
        if (!freopen("/dev/null", "w", stdout)) _exit(3);
        setenv("REQUEST_METHOD", "GET", 1);
        setenv("QUERY_STRING", query.c_str(), 1);
        plv_adminsave(site, r, stale);
        _exit(5);
      },
      ::testing::ExitedWithCode(5), "");
  DBOpen(boardDbPath(site, "b2"), DB_READER);
  std::optional<std::string> stored = DBFetch("conf.Password");
  ASSERT_TRUE(stored);
  // The new hash has a salt of its own and cannot be compared with a fixed string, so the test
  // checks the yescrypt prefix and then verifies the password against it.
  EXPECT_EQ(stored->substr(0, 3), "$y$");
  EXPECT_TRUE(passwordMatches("evil", *stored));
  EXPECT_EQ(DBFetch("conf.Title"), "x");
  DBClose();
}

}  // namespace
