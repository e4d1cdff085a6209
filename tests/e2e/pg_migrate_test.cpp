// A whole site moved both ways with `palaver migrate`: the demo site as
// scripts/serve.sh lays it out, with a board of 10,000 articles (mkboard)
// and real uploads beside its own demo board. Every page of a wide sample
// (list pages at several places in both orders, article pages with their
// uploads, searches) is the same byte for byte before and after each move,
// and a migration killed with SIGKILL half-way, in either direction, leaves
// the site serving from its old store exactly as before; run again, it
// completes. Runs only on the PostgreSQL store (scripts/pg-test.sh).
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

constexpr int kArticles = 10000;
const char kBig[] = "big";
const char kDemo[] = "demo";

bool onPostgres() {
  const char* store = std::getenv("PALAVER_TEST_STORE");
  return store && std::string(store) == "postgresql";
}

// The first value of a statement's first row ("" when none; "error: ..." on failure).
std::string sql(PGconn* c, const std::string& statement) {
  PGresult* r = PQexec(c, statement.c_str());
  std::string out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
  else if (PQresultStatus(r) != PGRES_COMMAND_OK) out = "error: " + std::string(PQresultErrorMessage(r));
  PQclear(r);
  return out;
}

// The page without the processor-time comment, which differs run by run.
std::string stable(const std::string& page) {
  std::size_t at = page.find("\n<!-- CPU Time ");
  return at == std::string::npos ? page : page.substr(0, at);
}

Multipart postWithUpload(const std::string& board, const std::string& file, const std::string& content) {
  Multipart m;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"db", board}, {"mode", "writesave"}, {"num", "0"}, {"page", "1"}, {"ftype", "6"},
           {"fval", ""}, {"pName", "Uploader"}, {"pEmail", ""}, {"pSubject", "an upload moves too"},
           {"pPassword", ""}})
    m.field(k, v);
  m.file("pAttachText", "", "", "text/plain");
  m.field("pText", "the file stays on the shared storage");
  m.file("pAttachFile", file, content, "text/plain");
  return m;
}

// The text of an upload: numbered lines, size bytes.
std::string uploadText(int num, std::size_t size) {
  std::string text;
  for (int line = 1; text.size() < size; ++line)
    text += "line " + std::to_string(line) + " of the file of article " + std::to_string(num) + "\n";
  return text.substr(0, size);
}

class PgMigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPostgres()) GTEST_SKIP() << "PostgreSQL store only (scripts/pg-test.sh)";
    const std::string base = std::getenv("PALAVER_TEST_PGCONN");
    char tmpl[] = "/tmp/palaver-migrate-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root = tmpl;
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    database = "mig_" + root.substr(root.rfind('-') + 1);
    for (char& c : database) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    PGconn* admin = PQconnectdb(base.c_str());
    ASSERT_EQ(sql(admin, "CREATE DATABASE " + database), "");
    PQfinish(admin);
    direct = base + " dbname=" + database;
    watch = PQconnectdb(direct.c_str());
    ASSERT_EQ(PQstatus(watch), CONNECTION_OK) << PQerrorMessage(watch);

    // The demo site, laid out by serve.sh (its Palaver.conf, site texts and
    // demo board with three articles).
    const std::string build = fs::path(PALAVER_BIN_DIR).parent_path().string();
    const std::string serve = "PALAVER_SITE='" + root + "/site' PALAVER_BUILD_DIR='" + build +
                              "' PALAVER_DEMO_SPAM_GUARD=false '" + PALAVER_SOURCE_DIR +
                              "/scripts/serve.sh' --no-start --no-deps --no-build >'" + root + "/serve.log' 2>&1";
    ASSERT_EQ(std::system(serve.c_str()), 0) << readFile(root + "/serve.log");
    web.dir = root + "/site/cgi-bin";
    data = root + "/site/palaver/data";
    files.dir = root + "/site";  // readDb and writeDb of the data directory's boards
    ASSERT_TRUE(fs::exists(data + "/demo.db"));

    // The big board: 10,000 articles, every 50th naming an upload; a few of
    // those files are real, and one more article is posted with its file.
    const std::string mkboard = std::string(PALAVER_BIN_DIR) + "/mkboard create '" + data + "/big.db' " +
                                std::to_string(kArticles) + " >/dev/null";
    ASSERT_EQ(std::system(mkboard.c_str()), 0) << "mkboard (cmake --build builds it)";
    writeDb(path(kBig), {{"conf.ListOrder", "thread"}, {"conf.WriteMode", "anybody"},
                         {"conf.MailToAdmin", "false"}, {"conf.MailToSender", "false"}});
    fs::create_directory(data + "/big");
    for (int num : {50, 5000, kArticles}) writeFile(data + "/big/file" + std::to_string(num) + ".txt", uploadText(num, 2048));
    Multipart m = postWithUpload(kBig, "posted.txt", uploadText(kArticles + 1, 5000));
    CgiResult posted = postMultipart(web, "", m);
    ASSERT_EQ(posted.status, 0) << posted.out;
    ASSERT_EQ(readFile(data + "/big/posted.txt"), uploadText(kArticles + 1, 5000));
    ASSERT_EQ(readDb(path(kBig)).at("10001.Filename"), "posted.txt");

    // The store the site moves to: StoreConnection written, Store left alone.
    writeFile(web.dir + "/Palaver.conf",
              readFile(web.dir + "/Palaver.conf") + "StoreConnection = " + direct + "\n");
  }

  void TearDown() override {
    if (watch) PQfinish(watch);
    if (root.empty()) return;
    if (const char* base = std::getenv("PALAVER_TEST_PGCONN")) {
      PGconn* admin = PQconnectdb(base);
      sql(admin, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
      PQfinish(admin);
    }
    useGdbmStore(files);
    fs::remove_all(root);
  }

  std::string path(const std::string& board) const { return data + "/" + board + ".db"; }

  // Every page of the sample, in one fixed order of requests. Reading an
  // article counts a hit: the hit counts of the articles read are put back
  // afterwards, so the sample leaves the records as it found them.
  std::map<std::string, std::string> pages() {
    std::vector<std::string> queries;
    for (int page : {1, 137, 1001, 1002}) queries.push_back("db=big&page=" + std::to_string(page));
    std::vector<std::string> dateQueries;
    for (int page : {1, 250}) dateQueries.push_back("db=big&page=" + std::to_string(page));
    std::vector<std::string> rest = {"db=big&fsubject=checked&fval=article+77", "db=demo", "db=demo&fsubject=checked&ftext=checked&fval=reply"};
    std::vector<int> read = {1, 50, 5000, 9999, kArticles, kArticles + 1};
    for (int num = 397; num < kArticles; num += 2386) read.push_back(num);
    for (int num : read) rest.push_back("db=big&mode=read&num=" + std::to_string(num));
    for (int num : {1, 2, 3}) rest.push_back("db=demo&mode=read&num=" + std::to_string(num));

    const std::map<std::string, std::string> big = readDb(path(kBig));
    const std::map<std::string, std::string> demo = readDb(path(kDemo));
    std::map<std::string, std::string> out;
    const auto fetch = [&](const std::string& query, const std::string& tag) {
      CgiResult r = get(web, query);
      EXPECT_EQ(r.status, 0) << query << "\n" << r.out.substr(0, 2000);
      out[tag + query] = stable(r.out);
    };
    for (const std::string& q : queries) fetch(q, "");
    writeDb(path(kBig), {{"conf.ListOrder", "date"}});
    for (const std::string& q : dateQueries) fetch(q, "date:");
    writeDb(path(kBig), {{"conf.ListOrder", "thread"}});
    for (const std::string& q : rest) fetch(q, "");
    std::map<std::string, std::string> hits;
    for (int num : read) hits[std::to_string(num) + ".Access"] = big.at(std::to_string(num) + ".Access");
    writeDb(path(kBig), hits);
    writeDb(path(kDemo), {{"1.Access", demo.at("1.Access")}, {"2.Access", demo.at("2.Access")},
                          {"3.Access", demo.at("3.Access")}});
    return out;
  }

  // Starts `palaver migrate --to <to>` on the site and kills it with SIGKILL
  // as soon as midway() holds. False when it ended before that.
  bool killMidway(const std::string& to, const std::function<bool()>& midway) {
    const std::string tool = std::string(PALAVER_BIN_DIR) + "/palaver";
    pid_t pid = fork();
    if (pid == 0) {
      int out = open((root + "/killed-" + to + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execl(tool.c_str(), tool.c_str(), "--site", web.dir.c_str(), "migrate", "--to", to.c_str(), nullptr);
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) return false;
      if (midway()) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }

  int migrate(const std::string& to) {
    const std::string command = std::string(PALAVER_BIN_DIR) + "/palaver --site '" + web.dir + "' migrate --to " +
                                to + " >'" + root + "/migrate-" + to + ".log' 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string root, data, database, direct;
  PGconn* watch = nullptr;
  Site web;    // requests: the directory of Palaver.conf
  Site files;  // the site's root, for readDb and writeDb
};

TEST_F(PgMigrateTest, BothWaysPagesEqualAndAKilledRunLeavesTheSiteServing) {
  const auto started = std::chrono::steady_clock::now();
  const std::map<std::string, std::string> before = pages();
  const std::map<std::string, std::string> records = readDb(path(kBig));
  const std::map<std::string, std::string> demo = readDb(path(kDemo));
  ASSERT_GT(records.size(), 13u * kArticles);
  // The sample is made of real pages.
  EXPECT_TRUE(contains(before.at("db=big&page=137"), "Subject of article "));
  EXPECT_TRUE(contains(before.at("date:db=big&page=250"), "Subject of article "));
  EXPECT_TRUE(contains(before.at("db=big&mode=read&num=5000"), "line 3 of the file of article 5000"));
  EXPECT_TRUE(contains(before.at("db=big&mode=read&num=10001"), "posted.txt"));
  EXPECT_TRUE(contains(before.at("db=big&fsubject=checked&fval=article+77"), "<!-- Article 7799 -->"));
  EXPECT_TRUE(contains(before.at("db=demo&mode=read&num=3"), "Answering works too"));
  EXPECT_NE(before.at("db=big&page=1"), before.at("date:db=big&page=1"));
  const std::string confFiles = readFile(web.dir + "/Palaver.conf");

  // To PostgreSQL, killed once it has written into the store: nothing of it
  // is a board there, the site serves its files as before, and the next run
  // completes.
  ASSERT_TRUE(killMidway("postgresql", [&] {
    return sql(watch, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'palaver migrate' "
                      "AND datname = current_database() AND backend_xid IS NOT NULL") == "1";
  })) << "the migration ended before it could be killed: " << readFile(root + "/killed-postgresql.log");
  EXPECT_EQ(readFile(web.dir + "/Palaver.conf"), confFiles);
  EXPECT_EQ(sql(watch, "SELECT count(*) FROM palaver_board WHERE name ~ '^[A-Za-z0-9]+$'"), "0");
  EXPECT_EQ(pages(), before);
  EXPECT_EQ(readDb(path(kBig)), records);
  const auto killedTo = std::chrono::steady_clock::now();
  ASSERT_EQ(migrate("postgresql"), 0) << readFile(root + "/migrate-postgresql.log");
  const auto movedTo = std::chrono::steady_clock::now();
  EXPECT_TRUE(contains(readFile(web.dir + "/Palaver.conf"), "\nStore = postgresql\n"));
  usePostgresConnection(files, direct, direct);
  EXPECT_EQ(readDb(path(kBig)), records);
  EXPECT_EQ(readDb(path(kDemo)), demo);
  EXPECT_EQ(pages(), before);
  const std::string confStore = readFile(web.dir + "/Palaver.conf");

  // Back to gdbm files, from a data directory without the old board files;
  // killed while it writes the new ones: the site serves from PostgreSQL
  // as before, and the next run completes.
  fs::create_directory(root + "/old");
  for (const char* board : {kBig, kDemo}) {
    fs::rename(path(board), root + "/old/" + board + ".db");
    fs::remove(path(board) + ".idx");
  }
  ASSERT_TRUE(killMidway("gdbm", [&] {
    for (const auto& entry : fs::directory_iterator(data))
      if (entry.path().filename().string().starts_with(".migrate-") && fs::exists(entry.path() / "big.db"))
        return true;
    return false;
  })) << "the migration ended before it could be killed: " << readFile(root + "/killed-gdbm.log");
  EXPECT_EQ(readFile(web.dir + "/Palaver.conf"), confStore);
  EXPECT_FALSE(fs::exists(path(kBig)));
  EXPECT_EQ(pages(), before);
  const auto killedBack = std::chrono::steady_clock::now();
  ASSERT_EQ(migrate("gdbm"), 0) << readFile(root + "/migrate-gdbm.log");
  const auto movedBack = std::chrono::steady_clock::now();
  EXPECT_TRUE(contains(readFile(web.dir + "/Palaver.conf"), "\nStore = gdbm\n"));
  useGdbmStore(files);
  EXPECT_EQ(readDb(path(kBig)), records);
  EXPECT_EQ(readDb(path(kDemo)), demo);
  EXPECT_EQ(pages(), before);
  EXPECT_EQ(readFile(data + "/big/posted.txt"), uploadText(kArticles + 1, 5000));

  const auto ms = [](auto from, auto to) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
  };
  std::printf("migrate to postgresql %ld ms, back to gdbm %ld ms; whole test %ld ms\n", ms(killedTo, movedTo),
              ms(killedBack, movedBack), ms(started, std::chrono::steady_clock::now()));
}

}  // namespace
