// The PostgreSQL store under faults, through the real board program: writers
// killed with SIGKILL in the middle of a post, and the server stopped and
// started again. Runs only on the PostgreSQL store (scripts/pg-test.sh); the
// server restart only when PALAVER_TEST_PG_RESTART=1 (run alone, since it
// stops the server every other test uses).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Runs the board executable as separate CGI processes and judges the store by the records left in
// it. The kill test forks its posts through startPost, because it needs their pids to signal;
// other requests go through the harness calls get and postMultipart. Both tests end up in
// expectWholeArticles, which rereads the records and hands back the last article number, so a
// later state can be compared with an earlier one.
const std::string kExe = std::string(PALAVER_BIN_DIR) + "/Palaver.cgi";
const char kUnavailable[] = "The database is not available at the moment. Please try again later.";

bool onPostgres() {
  const char* store = std::getenv("PALAVER_TEST_STORE");
  return store && std::string(store) == "postgresql";
}

// Posts differ only in subject and text, so a test can look for its own post by subject on the
// list page.
Multipart postOf(const std::string& subject) {
  Multipart m;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"db", "test"}, {"mode", "writesave"}, {"num", "0"}, {"page", "1"}, {"ftype", "6"},
           {"fval", ""}, {"pName", "Kim"}, {"pEmail", ""}, {"pSubject", subject}, {"pPassword", ""}})
    m.field(k, v);
  m.file("pAttachText", "", "", "text/plain");
  m.field("pText", "body of " + subject);
  m.file("pAttachFile", "", "");
  return m;
}

// Starts the board program on a post without waiting for it.
pid_t startPost(const Site& site, const std::string& subject) {
  Multipart m = postOf(subject);
  std::string body = m.finish();
  // The body goes through a file, not a pipe, so it is complete before the fork and the parent
  // cannot block on a child that dies without reading.
  char inName[] = "/tmp/palaver-kill-in-XXXXXX";
  int in = mkstemp(inName);
  // A short write counts as failure. The -1 is also what a failed fork returns, so the caller's
  // one check for pid > 0 covers both.
  if (in < 0 || write(in, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return -1;
  // The child inherits this file offset; without the rewind it would start at the end and read an
  // empty body.
  lseek(in, 0, SEEK_SET);
  // The open descriptors keep the file alive, so a killed child leaves nothing behind in /tmp.
  unlink(inName);
  std::vector<std::string> env = {
      "GATEWAY_INTERFACE=CGI/1.1", "SERVER_NAME=127.0.0.1", "SERVER_PORT=8080",
      "SERVER_PROTOCOL=HTTP/1.1", "SCRIPT_NAME=/cgi-bin/Palaver.cgi", "PATH=/usr/bin:/bin",
      "REQUEST_METHOD=POST", "CONTENT_TYPE=" + m.contentType(),
      "CONTENT_LENGTH=" + std::to_string(body.size()), "REMOTE_ADDR=127.0.0.1"};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(site.dir.c_str()) != 0) _exit(126);
    // envp points into the strings of env, which must stay unchanged until execve; the list has to
    // end with a null pointer.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(kExe.c_str()), nullptr};
    execve(kExe.c_str(), argv, envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and a plain exit code is not counted as a kill.
    _exit(127);
  }
  close(in);
  return pid;
}

class PgWeatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPostgres()) GTEST_SKIP() << "PostgreSQL store only (scripts/pg-test.sh)";
    site = makeSite();
    makeBoard(site, "test", {{"WriteMode", "anybody"}, {"MailToAdmin", "false"}, {"MailToSender", "false"}});
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no site was made and dir is still empty.
    if (!site.dir.empty()) removeSite(site);
  }
  // Every article 1..LastNum whole (its 13 records) and nothing beyond it.
  void expectWholeArticles(int& last) {
    std::map<std::string, std::string> db = readDb(dbPath(site, "test"));
    // A missing conf.LastNum reads as an empty string and so as 0, which then demands that no
    // article records exist.
    last = std::atoi(db["conf.LastNum"].c_str());
    std::map<int, int> fields;
    for (auto& [k, v] : db) {
      std::size_t dot = k.find('.');
      // Article keys begin with their number and a dot: "12.x" counts towards article 12. The conf
      // and flood records are left out.
      if (dot != std::string::npos && k.compare(0, dot, "conf") != 0 && k.compare(0, dot, "flood") != 0 &&
          std::isdigit(static_cast<unsigned char>(k[0])))
        ++fields[std::atoi(k.substr(0, dot).c_str())];
    }
    for (auto& [num, count] : fields) {
      EXPECT_LE(num, last) << "records of article " << num << " beyond conf.LastNum";
      EXPECT_EQ(count, 13) << "article " << num << " is partial";
    }
    // With no number above last, an equal count also rules out gaps: last 3 with only articles 1
    // and 3 gives 2 and fails.
    EXPECT_EQ(static_cast<int>(fields.size()), last);
  }
  Site site;
};

TEST_F(PgWeatherTest, WritersKilledMidPostLeaveNoPartialArticle) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 16; ++i) {
    pid_t pid = startPost(site, "post " + std::to_string(i));
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    // Even posts are killed here after 0, 5, 10 or 15 ms; odd ones run on while later posts start,
    // so writers overlap.
    usleep(static_cast<useconds_t>((i % 8) * 2500));  // kills land at different points
    if (i % 2 == 0) kill(pid, SIGKILL);
  }
  int killed = 0;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    // An odd post may have finished already. Its pid stays reserved until waitpid, so the signal
    // cannot hit another process.
    if (i % 2 == 1) usleep(3000), kill(pids[i], SIGKILL);
    int status = 0;
    waitpid(pids[i], &status, 0);
    if (WIFSIGNALED(status)) ++killed;
  }
  EXPECT_GT(killed, 0);
  // Timing decides how many posts got through, so the number is read here and the next post is
  // expected at last + 1.
  int last = 0;
  expectWholeArticles(last);
  // The board goes on: one more post lands whole, the list shows every article.
  Multipart more = postOf("after the kills");
  CgiResult r = postMultipart(site, "", more);
  EXPECT_EQ(r.status, 0) << r.out;
  int after = 0;
  expectWholeArticles(after);
  EXPECT_EQ(after, last + 1);
  CgiResult list = get(site, "db=test");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("after the kills"), std::string::npos);
  // The order index went with the records: current, used as it stands, and
  // its page is the full pass's.
  auto indexRows = [&] {
    // xmin is the transaction that wrote the row version, so rewriting a row changes this string
    // even if its key stays the same.
    return siteSql(site, "SELECT coalesce(string_agg(encode(key, 'hex') || ':' || xmin::text, ',' ORDER BY key), '') "
                         "FROM palaver_index WHERE board = 'test'")[0][0];
  };
  const std::string rows = indexRows();
  EXPECT_NE(rows.find("68:"), std::string::npos) << "no index header: " << rows;
  auto withoutCpuTime = [](std::string page) {
    std::size_t at = page.find("<!-- CPU Time ");
    if (at != std::string::npos) page.erase(at, page.find("-->", at) - at);
    return page;
  };
  CgiResult fromIndex = get(site, "db=test");
  EXPECT_EQ(indexRows(), rows) << "the index was not used";
  // With its index rows gone, the board's next list has to come from the records, which gives the
  // page to compare with.
  siteSql(site, "DELETE FROM palaver_index WHERE board = 'test'");
  CgiResult fullPass = get(site, "db=test");
  EXPECT_EQ(withoutCpuTime(fromIndex.out), withoutCpuTime(fullPass.out));
}

TEST_F(PgWeatherTest, ServerStoppedGives503AndServiceResumes) {
  const char* restart = std::getenv("PALAVER_TEST_PG_RESTART");
  const char* clusterDir = std::getenv("PALAVER_TEST_PGDIR");
  if (!restart || std::string(restart) != "1" || !clusterDir)
    GTEST_SKIP() << "stops the server: PALAVER_TEST_PG_RESTART=1 runs it alone";
  addArticle(site, "test", 1, 1);
  CgiResult before = get(site, "db=test");
  ASSERT_EQ(before.status, 0) << before.out;
  const std::string cluster = std::string(PALAVER_SOURCE_DIR) + "/scripts/pg-cluster.sh";
  ASSERT_EQ(std::system((cluster + " restart-stop " + clusterDir).c_str()), 0);

  // From here to the restart the checks are EXPECT, which do not leave the test on failure, so the
  // server is started again.
  std::string logPath = site.dir + "/logs/error_log";
  for (const std::string& query : {std::string("db=test"), std::string("db=test&mode=read&num=1")}) {
    CgiResult down = get(site, query);
    EXPECT_EQ(down.status, 1) << query;
    EXPECT_EQ(down.out.rfind("Status: 503 Service Unavailable\nContent-type: text/html\n\n", 0), 0u) << down.out;
    EXPECT_NE(down.body().find(kUnavailable), std::string::npos);
  }
  Multipart whileDown = postOf("while down");
  CgiResult post = postMultipart(site, "", whileDown);
  EXPECT_EQ(post.status, 1);
  EXPECT_NE(post.out.find(kUnavailable), std::string::npos);
  std::string log = readFile(logPath);
  // One line for each request made while the server was down: two reads and one post.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_NE(log.find("Database not available: "), std::string::npos) << log;

  ASSERT_EQ(std::system((cluster + " restart-start " + clusterDir).c_str()), 0);
  CgiResult back = get(site, "db=test");
  EXPECT_EQ(back.status, 0) << back.out;
  int last = 0;
  expectWholeArticles(last);
  EXPECT_EQ(last, 1);  // the post made while down left nothing
}

}  // namespace
