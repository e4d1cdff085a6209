// A board database left inconsistent by a writer killed in the middle of an
// update: the next opening rebuilds it instead of failing every request (or
// reading every record as missing, which shows an unconfigured board).
#include <gdbm.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/db.h"

namespace fs = std::filesystem;

namespace {

bool needsRecovery(const std::string& path) {
  GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_READER, 0, nullptr);
  if (!dbf) return false;
  bool result = gdbm_needs_recovery(dbf) != 0;
  gdbm_close(dbf);
  return result;
}

void storeRaw(GDBM_FILE dbf, const std::string& key, const std::string& value) {
  datum k{const_cast<char*>(key.c_str()), static_cast<int>(key.size() + 1)};
  datum v{const_cast<char*>(value.c_str()), static_cast<int>(value.size() + 1)};
  gdbm_store(dbf, k, v, GDBM_REPLACE);
}

// Kills writers that store large records at random moments until gdbm
// reports the file as needing recovery (bounded in rounds). Returns whether
// it got there.
bool killWritersUntilDamaged(const std::string& path) {
  std::srand(12345);
  for (int round = 0; round < 400; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_WRITER, 0, nullptr);
      if (!dbf) _exit(1);
      for (int i = 0; i < 2000; ++i)
        storeRaw(dbf, std::to_string(round * 2000 + i) + ".Text", std::string(300 + i % 700, 't'));
      gdbm_close(dbf);
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + std::rand() % 4000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (needsRecovery(path)) return true;
  }
  return false;
}

class DbRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/palaver-recovery-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/board.db";
    GDBM_FILE dbf = gdbm_open(path.c_str(), 1024, GDBM_WRCREAT, 0644, nullptr);
    ASSERT_NE(dbf, nullptr);
    storeRaw(dbf, "conf.Password", "plHWIbW8KP0fs");
    gdbm_close(dbf);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir, path;
};

TEST_F(DbRecoveryTest, OpeningRebuildsADatabaseDamagedByAKilledWriter) {
  if (!killWritersUntilDamaged(path)) GTEST_SKIP() << "no kill damaged the file in 400 rounds";
  ASSERT_TRUE(needsRecovery(path));

  // Reader first (the list page), then a writer (a post), in one child each:
  // a failure would end the child through the error page.
  for (int mode : {DB_READER, DB_WRITER}) {
    pid_t pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      DBOpen(path, mode);
      if (mode == DB_WRITER) DBStore("conf.LastNum", "7");
      // A missing record is still "missing", not an error.
      bool ok = !DBFetch("no.such.key").has_value();
      DBClose();
      _exit(ok ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "mode " << mode;
    EXPECT_FALSE(needsRecovery(path)) << "mode " << mode;
  }

  GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_READER, 0, nullptr);
  ASSERT_NE(dbf, nullptr);
  datum key{const_cast<char*>("conf.LastNum"), 13};
  datum value = gdbm_fetch(dbf, key);
  ASSERT_NE(value.dptr, nullptr);
  EXPECT_STREQ(value.dptr, "7");
  free(value.dptr);
  gdbm_close(dbf);
}

}  // namespace
