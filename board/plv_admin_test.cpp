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

#include "cgikit/error.h"
#include "store/db.h"
#include "store/records.h"

namespace {

std::string hashOf(const char* password) { return crypt(password, "pl"); }

class CheckPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/palaver-admin-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/data");
    site.selfUrl = "Palaver.cgi";
    site.RealBasePath = dir;
    site.DataDirectory = "data";
    site.DataExtension = "db";
    site.CryptSalt = "pl";
    site.AllowDBhtml = "true";
    site.HtmlBasePath = "/palaver";
    site.IconBack = "icon/back.gif";

    ASSERT_EQ(DBCreate(boardDbPath(site, "b1"), 0644), 1);
    DBOpen(boardDbPath(site, "b1"), DB_WRITER);
    DBStore(std::string("conf.Password"), hashOf("admin"));
    DBStore(std::string("12.Thread"), std::string("0"));
    DBStore(std::string("12.Password"), hashOf("pw12"));
    DBStore(std::string("13.Thread"), std::string("0"));
    DBStore(std::string("13.Password"), std::string(""));
    DBClose();

    req.db = "b1";
    conf.Password = hashOf("admin");
    conf.AdminName = "Boss";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  BoardRequest request(const char* mode, int num, std::optional<std::string> password) {
    BoardRequest r = req;
    r.mode = mode;
    r.num = num;
    r.password = std::move(password);
    return r;
  }

  std::string dir;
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
      {"admin", 0, hashOf("admin"), PW_ADMIN},
      {"delete", 12, hashOf("admin"), PW_ADMIN},   // the administrator opens every article
      {"modify", 13, hashOf("admin"), PW_ADMIN},   // also one without poster password
      {"delete", 12, hashOf("pw12"), PW_POSTER},
      {"modify", 12, hashOf("pw12"), PW_POSTER},
      {"modifysave", 12, hashOf("pw12"), PW_POSTER},
  };
  for (const Case& c : cases) {
    BoardRequest r = request(c.mode, c.num, c.password);
    EXPECT_EQ(check_password(site, r, conf), c.outcome) << c.mode << " " << c.num;
  }
}

TEST_F(CheckPasswordTest, UnconfiguredBoardIsOutcomeThreeWhateverThePassword) {
  BoardConfig fresh;
  for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("x")}) {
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
      {"wrong password", "admin", 0, hashOf("nope")},
      {"poster password for admin", "admin", 12, hashOf("pw12")},
      {"poster password for sync", "sync", 12, hashOf("pw12")},
      {"poster password for write", "write", 12, hashOf("pw12")},
      {"article without poster password", "modify", 13, hashOf("")},
      {"article that does not exist", "delete", 99, hashOf("pw12")},
      {"plain text of the stored hash", "delete", 12, std::string("pw12")},
  };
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
  BoardRequest r = request("delete", 12, hashOf("pw12"));
  EXPECT_EXIT(
      {
        if (!freopen("/dev/null", "w", stdout)) _exit(3);
        hErrorLog(log.c_str());
        plv_admin(site, r, conf);
        _exit(2);
      },
      ::testing::ExitedWithCode(1), "");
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
    if (name == "Password" || name == "LastNum") continue;
    query += "&c" + std::string(name) + "=" + (name == "AdminEmail" ? "x@example.com" : "x");
  }
  BoardRequest r = request("adminsave", 0, std::nullopt);
  BoardConfig stale;  // read before the other request stored conf.Password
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
  EXPECT_FALSE(DBFetch("conf.Title"));
  DBClose();

  // The same request on a board still unconfigured is saved.
  ASSERT_EQ(DBCreate(boardDbPath(site, "b2"), 0644), 1);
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
  EXPECT_EQ(DBFetch("conf.Password"), hashOf("evil"));
  EXPECT_EQ(DBFetch("conf.Title"), "x");
  DBClose();
}

}  // namespace
