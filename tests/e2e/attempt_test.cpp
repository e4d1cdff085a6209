// Limits on wrong passwords through the real programs: per address and
// target, per address across the site, the /64 grouping, pruning, the
// refusal page, its status, header and log line, and the records.
#include <gdbm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

const std::string kCenter = "PalaverAdmin.cgi";
constexpr const char* kPasswordPage = "Board Admin Password";
constexpr const char* kRefusal = "Too many wrong passwords from your address.";

Env from(const std::string& addr) { return {{"REMOTE_ADDR", addr}}; }

bool refused(const CgiResult& r) {
  return r.status == 1 && contains(r.headers(), "Status: 429 Too Many Requests\n") &&
         contains(r.body(), kRefusal);
}

bool passwordPage(const CgiResult& r) { return r.status == 0 && contains(r.body(), kPasswordPage); }

class AttemptTest : public ::testing::Test {
 public:
  void SetUp() override { reset({}); }
  void TearDown() override { removeSite(site); }
  void reset(const std::map<std::string, std::string>& keys) {
    if (!site.dir.empty()) removeSite(site);
    site = makeSite(keys);
    makeBoard(site, "test", {{"WriteMode", "anybody"}, {"MailToAdmin", "true"}});
    addArticle(site, "test", 1, 0, {{"Password", cryptHash("pw1")}});
    addArticle(site, "test", 2, 0, {{"Password", cryptHash("pw2")}});
  }
  CgiResult settings(const std::string& password, const std::string& addr = "192.0.2.1") {
    return postForm(site, "", "db=test&mode=admin&password=" + queryValue(password), "Palaver.cgi", from(addr));
  }
  CgiResult remove(int num, const std::string& password, const std::string& addr = "192.0.2.1") {
    return postForm(site, "", "db=test&mode=delete&num=" + std::to_string(num) + "&password=" + queryValue(password),
                    "Palaver.cgi", from(addr));
  }
  CgiResult center(const std::string& password, const std::string& addr = "192.0.2.1") {
    return postForm(site, "", "mode=list&password=" + queryValue(password), kCenter, from(addr));
  }
  std::map<std::string, std::string> boardDb() { return readDb(dbPath(site, "test")); }
  std::string sitePath() { return site.dir + "/data/password-attempts"; }
  std::map<std::string, std::string> siteDb() { return readDb(sitePath()); }
  std::string boardLog() { return readFile(site.dir + "/logs/error_log.test"); }
  Site site;
};

// The first attempt that is refused, in a run of wrong administrator
// passwords from one address (0: none of `tries`).
int firstRefusal(AttemptTest& t, int tries, const std::string& addr = "192.0.2.1") {
  for (int i = 1; i <= tries; ++i) {
    CgiResult r = t.settings("wrong" + std::to_string(i), addr);
    if (refused(r)) return i;
    EXPECT_TRUE(passwordPage(r)) << i << r.out;
  }
  return 0;
}

TEST_F(AttemptTest, LimitsWithDefaultsAndKeys) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> keys;
    int tries;
    int refusedAt;    // 0: never
    bool recordsKept; // counts written at all
  } cases[] = {
      {"defaults", {}, 7, 6, true},
      {"three per target", {{"PasswordAttempts", "3"}}, 5, 4, true},
      {"per target off, site limit 8", {{"PasswordAttempts", "0"}, {"PasswordAttemptsPerSite", "8"}}, 10, 9, true},
      {"site limit 2 below the target's", {{"PasswordAttemptsPerSite", "2"}}, 4, 3, true},
      {"site limit off", {{"PasswordAttemptsPerSite", "0"}}, 7, 6, true},
      {"both off", {{"PasswordAttempts", "0"}, {"PasswordAttemptsPerSite", "0"}}, 12, 0, false},
      {"window 0", {{"PasswordAttemptMinutes", "0"}}, 8, 0, false},
      {"not a number: defaults", {{"PasswordAttempts", "many"}}, 7, 6, true},
  };
  for (const Case& c : cases) {
    reset(c.keys);
    EXPECT_EQ(firstRefusal(*this, c.tries), c.refusedAt) << c.what;
    bool written = fs::exists(sitePath());
    EXPECT_FALSE(boardDb().count("attempt.Recent")) << c.what;
    EXPECT_EQ(written, c.recordsKept) << c.what;
    // The administrator at another address is not affected.
    CgiResult other = settings("admin", "198.51.100.9");
    EXPECT_EQ(other.status, 0) << c.what;
    EXPECT_FALSE(contains(other.body(), kPasswordPage)) << c.what;
  }
}

TEST_F(AttemptTest, RefusalPageStatusHeaderAndLogLine) {
  const auto firstAt = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(passwordPage(settings("nope")));
  const auto before = boardDb();
  CgiResult r = settings("admin");  // even the right password: no hash is computed
  ASSERT_TRUE(refused(r)) << r.out;
  std::string headers = r.headers();
  ASSERT_TRUE(contains(headers, "Status: 429 Too Many Requests\nRetry-After: ")) << headers;
  long retry = std::stol(headers.substr(headers.find("Retry-After: ") + 13));
  // The window began with the first wrong password: fifteen minutes, less
  // the time the six requests took (seconds under a sanitizer build).
  const long long took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - firstAt).count();
  EXPECT_GE(retry, 899 - took);
  EXPECT_LE(retry, 900);
  EXPECT_TRUE(contains(headers, "\nContent-type: text/html"));
  EXPECT_TRUE(contains(r.body(), "<font size=2><b>Too many wrong passwords from your address. "
                                 "Please try again in 15 minutes.</b></font>"));
  EXPECT_EQ(boardDb(), before);  // nothing stored
  std::string log = boardLog();
  EXPECT_TRUE(contains(log, " : 'Password attempts limited: board test administrator (client 192.0.2.1)' from "))
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_FALSE(contains(log, "admin)"));
  EXPECT_FALSE(contains(log, "nope"));
}

TEST_F(AttemptTest, KoreanBoardRefusesInKorean) {
  makeBoard(site, "kr", {{"Language", "korean"}, {"CharSet", "euc-kr"}});
  CgiResult r;
  for (int i = 0; i < 6; ++i)
    r = postForm(site, "", "db=kr&mode=admin&password=x", "Palaver.cgi", from("192.0.2.1"));
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.headers(), "Content-type: text/html; charset=euc-kr"));
  // "15" and the EUC-KR bytes of "분 후에" (minutes later).
  EXPECT_TRUE(contains(r.body(), "15\xba\xd0 \xc8\xc4\xbf\xa1")) << r.body();
}

TEST_F(AttemptTest, CorrectPasswordClearsMistypeOnceGetsIn) {
  EXPECT_TRUE(passwordPage(settings("admon")));
  CgiResult in = settings("admin");
  EXPECT_EQ(in.status, 0);
  EXPECT_TRUE(contains(in.body(), "cPassword"));  // the settings form
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(passwordPage(settings("nope")));
  ASSERT_EQ(settings("admin").status, 0);
  // Cleared: five more wrong before the refusal.
  EXPECT_EQ(firstRefusal(*this, 6), 6);
  // The site-wide count holds only the wrong ones (4 + 6 - 1 refused + 1 before).
  EXPECT_TRUE(contains(siteDb()["attempt.Recent"], "192.0.2.1 * 10 "));
}

TEST_F(AttemptTest, Slash64AndOtherAddresses) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(passwordPage(settings("x", "2001:db8:1:2::" + std::to_string(i + 1))));
  EXPECT_TRUE(refused(settings("x", "2001:db8:1:2:ffff:ffff:ffff:ffff")));
  EXPECT_TRUE(passwordPage(settings("x", "2001:db8:1:3::1")));
  EXPECT_TRUE(passwordPage(settings("x", "192.0.2.1")));
  EXPECT_TRUE(contains(siteDb()["attempt.Recent"], "2001:db8:1:2::/64 test/admin 5 "));
  // An IPv4-mapped address is its IPv4 address.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(passwordPage(settings("x", "::ffff:192.0.2.1")));
  EXPECT_TRUE(refused(settings("x", "192.0.2.1")));
  EXPECT_TRUE(contains(boardLog(), "(client 192.0.2.1)"));
}

TEST_F(AttemptTest, ArticleTargetsAndArticlesThatDoNotExist) {
  // The article's own password after a mistype.
  EXPECT_TRUE(passwordPage(remove(1, "pw0")));
  EXPECT_EQ(remove(1, "pw1").status, 0);
  EXPECT_FALSE(boardDb().count("1.Name"));
  // Article 99 does not exist: it counts like any other.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(passwordPage(remove(99, "guess" + std::to_string(i))));
  CgiResult r = remove(99, "guess");
  ASSERT_TRUE(refused(r));
  EXPECT_TRUE(contains(boardLog(), "'Password attempts limited: board test article 99 (client 192.0.2.1)'"));
  // Article 2 has a limit of its own; the administrator's password was
  // compared in those attempts and has reached its limit too.
  EXPECT_TRUE(passwordPage(remove(2, "guess")));
  EXPECT_TRUE(refused(settings("admin")));
  EXPECT_EQ(remove(2, "pw2").status, 0);  // the poster still gets in
  // A modification refused stores nothing and sends no mail.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(passwordPage(remove(3, "x")));
  addArticle(site, "test", 3, 0, {{"Password", cryptHash("pw3")}});
  auto before = boardDb();
  CgiResult save = postForm(site, "", "db=test&mode=modifysave&num=3&password=pw3&pName=n&pEmail=&pSubject=s&pText=changed",
                            "Palaver.cgi", from("192.0.2.1"));
  EXPECT_TRUE(refused(save)) << save.out;
  EXPECT_EQ(boardDb(), before);
  EXPECT_FALSE(fs::exists(site.dir + "/mail.out"));
}

TEST_F(AttemptTest, SiteWideLimitAcrossTargets) {
  reset({{"PasswordAttemptsPerSite", "7"}});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(passwordPage(settings("x")));
  // Two more units: article 1 (the administrator's password is no longer compared).
  ASSERT_TRUE(passwordPage(remove(1, "x")));
  ASSERT_TRUE(passwordPage(remove(1, "y")));
  EXPECT_TRUE(refused(remove(2, "pw2")));
  CgiResult root = center("4817");
  EXPECT_EQ(root.status, 1);
  EXPECT_TRUE(contains(root.headers(), "Status: 429 Too Many Requests\n"));
  EXPECT_TRUE(contains(readFile(site.dir + "/logs/adm_error_log"),
                       "'Password attempts limited: DataBase Center (client 192.0.2.1)'"));
  // Another address is not affected.
  EXPECT_EQ(remove(2, "pw2", "192.0.2.2").status, 0);
  struct stat st;
  ASSERT_EQ(stat(sitePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AttemptTest, CenterLimitAndItsPage) {
  for (int i = 0; i < 5; ++i) {
    CgiResult r = center("1234");
    ASSERT_EQ(r.status, 0);
    ASSERT_TRUE(contains(r.body(), "Root Password"));
  }
  CgiResult r = center("4817");
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.headers(), "Status: 429 Too Many Requests\nRetry-After: "));
  EXPECT_TRUE(contains(r.body(), "Too many wrong root passwords from your address. Please try again in 15 minutes."));
  const std::string log = readFile(site.dir + "/logs/adm_error_log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_EQ(center("4817", "192.0.2.2").status, 0);  // another address
  EXPECT_TRUE(contains(siteDb()["attempt.Recent"], "192.0.2.1 center 5 "));
}

// Aged records: the window passes without waiting, by moving the counts'
// start back; expired counts of others are pruned on the next write.
TEST_F(AttemptTest, WindowPassesAndOldCountsArePruned) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(passwordPage(settings("x")));
  ASSERT_TRUE(refused(settings("admin")));
  // Every count's window begun `ago` seconds before now.
  auto aged = [](const std::string& record, long long ago) {
    std::string out, line;
    std::istringstream in(record);
    const long long start = std::time(nullptr) - ago;
    while (std::getline(in, line)) out += line.substr(0, line.rfind(' ') + 1) + std::to_string(start) + "\n";
    return out;
  };
  const auto agedAt = std::chrono::steady_clock::now();
  writeDb(sitePath(), {{"attempt.Recent", aged(siteDb()["attempt.Recent"], 890) +
                                             aged("203.0.113.5 test/admin 5 0\n", 2000)}});
  CgiResult r = settings("admin");
  ASSERT_TRUE(refused(r));  // ten seconds left, less the time the request took
  const long long took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - agedAt).count();
  const size_t at = r.headers().find("Retry-After: ");
  ASSERT_NE(at, std::string::npos) << r.headers();
  const long long retry = std::atoll(r.headers().c_str() + at + std::strlen("Retry-After: "));
  EXPECT_LE(retry, 10);
  EXPECT_GE(retry, 9 - took);
  EXPECT_TRUE(contains(r.body(), "Please try again in 1 minute."));
  writeDb(sitePath(), {{"attempt.Recent", aged(siteDb()["attempt.Recent"], 900)}});
  EXPECT_EQ(settings("admin").status, 0);
  EXPECT_TRUE(passwordPage(settings("x", "192.0.2.3")));
  std::string record = siteDb()["attempt.Recent"];
  EXPECT_EQ(record.find("203.0.113.5"), std::string::npos) << record;
  EXPECT_EQ(record.find("192.0.2.1 "), std::string::npos) << record;
  EXPECT_TRUE(contains(record, "192.0.2.3 test/admin 1 "));
  EXPECT_TRUE(contains(record, "192.0.2.3 * 1 "));
}

TEST_F(AttemptTest, SyncNeverWaitsForTheBoardsLock) {
  // The counts live in a file of their own: a board held by another
  // request does not hold up the check.
  GDBM_FILE held = gdbm_open(dbPath(site, "test").c_str(), 0, GDBM_READER, 0, nullptr);
  ASSERT_NE(held, nullptr);
  CgiResult r = postForm(site, "", "db=test&mode=sync&password=nope", "Palaver.cgi", from("192.0.2.1"));
  gdbm_close(held);
  EXPECT_TRUE(passwordPage(r)) << r.out;
}

TEST_F(AttemptTest, CountsThatCannotBeStoredAreAnError) {
  fs::create_directories(sitePath());  // a directory where the file belongs
  CgiResult r = settings("admin");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(contains(r.body(), "cPassword"));
  EXPECT_TRUE(contains(r.body(), "DataBase Access Error")) << r.body();
  EXPECT_EQ(center("4817").status, 1);
}

// The palaver tool in the site directory: exit status and output.
std::pair<int, std::string> palaverTool(const Site& site, const std::string& args) {
  std::string command = "cd '" + site.dir + "' && '" + PALAVER_BIN_DIR + "/palaver' " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(AttemptTest, ToolsReadTheRecords) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(passwordPage(settings("x")));
  ASSERT_TRUE(fs::exists(sitePath()));
  auto [listStatus, list] = palaverTool(site, "list");
  EXPECT_EQ(listStatus, 0) << list;
  EXPECT_TRUE(contains(list, "test"));
  EXPECT_FALSE(contains(list, "password-attempts")) << list;
  auto [checkStatus, check] = palaverTool(site, "check test");
  EXPECT_EQ(checkStatus, 0) << check;
  CgiResult page = get(site, "db=test");
  EXPECT_EQ(page.status, 0);
  EXPECT_TRUE(contains(page.body(), "subject 2"));
  CgiResult centerList = center("4817");
  EXPECT_EQ(centerList.status, 0);
  EXPECT_FALSE(contains(centerList.body(), "password-attempts"));
}

}  // namespace
