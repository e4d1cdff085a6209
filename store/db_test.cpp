/*
 * Checks the DB calls against real gdbm files, each test in a temporary directory of its own that
 * is removed afterwards. Records go in through the DB calls and are often read back through a
 * separate gdbm handle, so that the stored bytes are compared and not just what DBFetch makes of
 * them. Calls that end the process run in a forked child, whose exit status, output and running
 * time are then examined. Lock behaviour is produced by a second process that holds the same file
 * open while the test tries to open it. The open database is process-wide state, so a test has to
 * close it before it reads the file through a writer-excluded handle.
 */
#include "store/db.h"

#include <fcntl.h>
#include <gdbm.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// What the parent can observe of a finished child. A status of -1 also stands for a child killed
// by a signal, and for a capture file that could not be made.
struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;  // everything it wrote to stdout
  double seconds = 0;
};

// Runs fn in a forked child with stdout captured; the child ends with status
// 0 when fn returns. The request-ending paths (hError, the bare key texts)
// exit the process, so they are observed from outside.
ChildResult runChild(const std::function<void()>& fn) {
  char path[] = "/tmp/palaver-db-out-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  // Text still buffered in stdout would be copied into the child by fork and then flushed into the
  // capture file as well, spoiling the exact comparisons of out.
  fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    close(fd);
    fn();
    // _exit does not flush stdio, so what fn printed has to be flushed by hand. _exit is used
    // because a plain return would let the child carry on with the parent's remaining tests.
    fflush(stdout);
    _exit(0);
  }
  close(fd);
  ChildResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  // Measured after waitpid, so it covers the whole life of the child including lock retries, plus
  // the small cost of fork.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  // Opened anew by name, so reading starts at offset 0 wherever the child's writes left its own
  // descriptor.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  unlink(path);
  return r;
}

// Another process holding the database open (its gdbm lock) as reader or
// writer. Ready once the constructor returns; released after `seconds`
// (negative: until destroyed).
struct LockHolder {
  // Stays -1 when the pipe or the fork fails; the destructor then has nothing to kill. Passing -1
  // to kill would signal every process it may reach.
  pid_t pid = -1;
  LockHolder(const std::string& path, int mode, double seconds) {
    int p[2];
    if (pipe(p) != 0) return;
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      GDBM_FILE dbf = gdbm_open(path.c_str(), 0, mode, 0, nullptr);
      // The byte is sent only after gdbm_open has returned, and the parent blocks on it. A '1'
      // therefore means the lock is already held when the constructor ends.
      char ok = dbf ? '1' : '0';
      if (write(p[1], &ok, 1) != 1) _exit(2);
      if (!dbf) _exit(1);
      if (seconds < 0) {
        for (int i = 0; i < 120; ++i) sleep(1);  // bounded: killed long before
      } else {
        usleep(static_cast<useconds_t>(seconds * 1e6));
      }
      gdbm_close(dbf);
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies before writing makes read
    // return 0 instead of blocking for good.
    close(p[1]);
    char ok = 0;
    if (read(p[0], &ok, 1) != 1 || ok != '1') {
      ADD_FAILURE() << "the lock holder could not open " << path;
    }
    close(p[0]);
  }
  // The kernel drops the lock when the process dies, and waitpid makes sure that has happened
  // before the next statement runs. A holder that already ended by itself is still an unreaped
  // child, so its pid cannot have passed to another process.
  ~LockHolder() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

class DBTest : public ::testing::Test {
 protected:
  // Only names the board file; tests that need it create it with makeDb or DBCreate, and others
  // rely on it being absent.
  void SetUp() override {
    char tmpl[] = "/tmp/palaver-db-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/board.db";
  }
  void TearDown() override {
    // DBClose ends the process when nothing is open, so the check is required: many tests have
    // closed their board by now.
    if (DBIsOpen()) DBClose();
    fs::remove_all(dir);
  }
  // A fresh database holding the given records.
  void makeDb(std::initializer_list<std::pair<std::string, std::string>> records = {}) {
    ASSERT_EQ(DBCreate(path, 0644), 1);
    DBOpen(path, DB_WRITER);
    for (auto& [k, v] : records) DBStore(k, v);
    DBClose();
  }
  // The raw record as gdbm holds it (with whatever NUL it was stored with).
  std::optional<std::string> raw(const std::string& key) {
    // Needs the board closed by any writer, since gdbm refuses a reader while a writer holds the
    // file. That refusal would come back as nullopt, just like a missing key.
    GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_READER, 0, nullptr);
    if (!dbf) return std::nullopt;
    datum k{const_cast<char*>(key.c_str()), static_cast<int>(key.size() + 1)};
    datum v = gdbm_fetch(dbf, k);
    gdbm_close(dbf);
    if (!v.dptr) return std::nullopt;
    // Built from dsize and not as a C string, so the stored NUL is kept: "Kim" comes back as 4
    // bytes. The buffer was allocated by gdbm_fetch for the caller, which is why it outlives
    // gdbm_close and is freed here.
    std::string s(v.dptr, static_cast<size_t>(v.dsize));
    free(v.dptr);
    return s;
  }
  std::string dir, path;
};

TEST_F(DBTest, CreateMakesAnEmptyDatabaseWithBlockSize1024) {
  ASSERT_EQ(DBCreate(path, 0640), 1);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 077 the requested 0640 becomes 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);

  GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_READER, 0, nullptr);
  ASSERT_NE(dbf, nullptr);
  int block = 0;
  EXPECT_EQ(gdbm_setopt(dbf, GDBM_GETBLOCKSIZE, &block, sizeof block), 0);
  EXPECT_EQ(block, 1024);
  // Starts at a value other than the expected one, so that a 0 afterwards must have come from
  // gdbm_count.
  gdbm_count_t count = 99;
  EXPECT_EQ(gdbm_count(dbf, &count), 0);
  EXPECT_EQ(count, 0u);
  gdbm_close(dbf);
  EXPECT_FALSE(DBIsOpen());
}

TEST_F(DBTest, CreateOnAnExistingPathReturns0AndLeavesItUntouched) {
  makeDb({{"conf.Title", "Kept"}});
  auto before = fs::file_size(path);
  auto mtime = fs::last_write_time(path);
  EXPECT_EQ(DBCreate(path, 0644), 0);
  EXPECT_EQ(fs::file_size(path), before);
  EXPECT_EQ(fs::last_write_time(path), mtime);
  EXPECT_EQ(raw("conf.Title"), std::string("Kept", 5));

  // Any existing file counts, database or not.
  std::string other = dir + "/plain";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // DBCreate sees the file.
  std::ofstream(other) << "not a database";
  EXPECT_EQ(DBCreate(other, 0644), 0);
  std::ifstream in(other);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a database");
}

TEST_F(DBTest, CreateInAMissingDirectoryReturns0) {
  EXPECT_EQ(DBCreate(dir + "/no/such/board.db", 0644), 0);
  EXPECT_FALSE(fs::exists(dir + "/no"));
}

TEST_F(DBTest, KeysAndValuesAreStoredWithTheirNul) {
  makeDb();
  DBOpen(path, DB_WRITER);
  EXPECT_TRUE(DBIsOpen());
  DBStore("1.Name", "Kim");
  DBStore("conf.Title", "");
  DBiStore("conf.LastNum", 42);
  DBiStore("7.Thread", -3);
  const char* key = "2.Subject";
  // Three arguments with pointers choose the const char* overload. The two-argument calls above
  // convert to std::string, as only that overload has a default mode.
  DBStore(key, "c string", DB_REPLACE);
  DBClose();
  EXPECT_FALSE(DBIsOpen());

  EXPECT_EQ(raw("1.Name"), std::string("Kim", 4));
  // An empty value still occupies one byte, its NUL, which is what tells it apart from a record
  // that does not exist.
  EXPECT_EQ(raw("conf.Title"), std::string("", 1));
  EXPECT_EQ(raw("conf.LastNum"), std::string("42", 3));
  EXPECT_EQ(raw("7.Thread"), std::string("-3", 3));
  EXPECT_EQ(raw("2.Subject"), std::string("c string", 9));
}

TEST_F(DBTest, FetchGivesEmptyForAnEmptyValueAndNulloptForAMissingKey) {
  makeDb({{"conf.Title", ""}, {"5.Name", "Lee"}});
  DBOpen(path, DB_READER);
  EXPECT_EQ(DBFetch("conf.Title"), std::optional<std::string>(""));
  EXPECT_EQ(DBFetch("%d.Name", 5), std::optional<std::string>("Lee"));
  EXPECT_EQ(DBFetch("%d.%s", 5, "Name"), std::optional<std::string>("Lee"));
  EXPECT_EQ(DBFetch("conf.Message"), std::nullopt);
  EXPECT_EQ(DBFetch("5.Nam"), std::nullopt);  // no prefix match
}

TEST_F(DBTest, StoreReplacesAnExistingRecord) {
  makeDb({{"1.Access", "0"}});
  DBOpen(path, DB_WRITER);
  // Reads back through the same writer handle what was just stored: 0 becomes 1 here and 2 on the
  // next line.
  DBiStore("1.Access", DBiFetch("%d.Access", 1) + 1);
  DBiStore("1.Access", DBiFetch("%d.Access", 1) + 1);
  EXPECT_EQ(DBFetch("1.Access"), std::optional<std::string>("2"));
}

TEST_F(DBTest, IntegerFetchConvertsLikeAtoi) {
  // Leading blanks and a sign are accepted and conversion stops at the first other character, so "
  // -7x" gives -7. Values outside the int range are expected to clamp to its ends, a case the C
  // standard leaves undefined for atoi.
  struct Case {
    const char* stored;  // nullptr: no record
    int expected;
  } cases[] = {
      {"12", 12}, {"abc", 0}, {nullptr, 0}, {"", 0}, {"  -7x", -7},
      {"+5", 5},  {"3.9", 3}, {"2147483647", 2147483647},
      {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
  };
  makeDb();
  DBOpen(path, DB_WRITER);
  int i = 0;
  for (const Case& c : cases) {
    // The index makes a key per case. For the nullptr case nothing is stored, so k2 really is
    // missing when it is fetched.
    if (c.stored) DBStore("k" + std::to_string(i), c.stored);
    EXPECT_EQ(DBiFetch("k%d", i), c.expected) << (c.stored ? c.stored : "(missing)");
    ++i;
  }
}

TEST_F(DBTest, IntegerFetchTakesAPercentInAFinishedKeyLiterally) {
  makeDb({{"a%sb", "9"}});
  DBOpen(path, DB_READER);
  // The key is expanded once: the "%s" that arrives inside the argument must not be taken as a
  // format again.
  EXPECT_EQ(DBiFetch("%s", "a%sb"), 9);
}

TEST_F(DBTest, DeleteReturns0ForAnExistingRecordAndMinus1OtherwiseAndGoesOn) {
  makeDb({{"3.Name", "Park"}});
  DBOpen(path, DB_WRITER);
  EXPECT_EQ(DBDelete("%d.Name", 3), 0);
  EXPECT_EQ(DBFetch("3.Name"), std::nullopt);
  EXPECT_EQ(DBDelete("%d.Name", 3), -1);
  EXPECT_EQ(DBDelete("never"), -1);
  // A delete that found nothing must leave the handle usable, so a store and a close still have to
  // succeed after it.
  DBStore("after", "ok");
  DBClose();
  EXPECT_EQ(raw("after"), std::string("ok", 3));
}

TEST_F(DBTest, AKeyOf1000CharactersIsFineAnd1001GiveTheBareText) {
  makeDb();
  std::string k1000(1000, 'k'), k1001(1001, 'k');
  DBOpen(path, DB_WRITER);
  DBStore(k1000, "v");
  EXPECT_EQ(DBFetch("%s", k1000.c_str()), std::optional<std::string>("v"));
  // "v" converts to 0, as a missing record would, so this line shows only that the call accepts
  // the key and returns.
  EXPECT_EQ(DBiFetch("%s", k1000.c_str()), 0);
  EXPECT_EQ(DBDelete("%s", k1000.c_str()), 0);
  DBClose();

  struct Case {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { DBFetch("%s", k1001.c_str()); }, "DBFetch() : Key is too long or not valid"},
      {[&] { DBiFetch("%s", k1001.c_str()); }, "DBiFetch() : Key is too long or not valid"},
      {[&] { DBDelete("%s", k1001.c_str()); }, "DBDelete() : Key is too long or not valid"},
      // Much longer than any buffer: still the bare text, no overflow.
      {[&] { DBFetch("%s%s%s", k1001.c_str(), k1001.c_str(), k1001.c_str()); },
       "DBFetch() : Key is too long or not valid"},
  };
  for (const Case& c : cases) {
    ChildResult r = runChild([&] {
      DBOpen(path, DB_WRITER);
      c.call();
    });
    EXPECT_EQ(r.status, 1) << c.text;
    // Compared for equality, unlike the page messages in the next test, so a single extra byte of
    // header or markup fails it.
    EXPECT_EQ(r.out, c.text);  // no header, no page
  }
  // The key test comes before the open-database test.
  ChildResult r = runChild([&] { DBFetch("%s", k1001.c_str()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "DBFetch() : Key is too long or not valid");
}

TEST_F(DBTest, FailuresEndTheRequestWithTheirMessage) {
  makeDb({{"x", "1"}});
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"open missing file", [&] { DBOpen(dir + "/missing.db", DB_READER); },
       "DataBase Access Error : File open error"},
      {"store into reader",
       [&] {
         DBOpen(path, DB_READER);
         DBStore("x", "2");
       },
       "DataBase Access Error : Reader can't store"},
      {"fetch without database", [] { DBFetch("x"); }, "There is no opened database."},
      {"integer fetch without database", [] { DBiFetch("x"); }, "There is no opened database."},
      {"store without database", [] { DBStore("x", "2"); }, "There is no opened database."},
      {"delete without database", [] { DBDelete("x"); }, "There is no database to fetch."},
      {"close without database", [] { DBClose(); }, "There is no database to close."},
      {"close twice",
       [&] {
         DBOpen(path, DB_READER);
         DBClose();
         DBClose();
       },
       "There is no database to close."},
      {"null key",
       [&] {
         DBOpen(path, DB_WRITER);
         DBStore(nullptr, "v", DB_REPLACE);
       },
       "Key string is null. Null pointer can not be stored."},
      {"null value",
       [&] {
         DBOpen(path, DB_WRITER);
         DBStore("1.Name", nullptr, DB_REPLACE);
       },
       "Value string is null on key 1.Name. Null pointer can not be stored."},
  };
  // Each case opens its board inside the child, so the parent never has one open and the cases
  // cannot affect each other.
  for (const Case& c : cases) {
    ChildResult r = runChild(c.call);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": " << r.out;
    // No lock retry for these (ten attempts take ten seconds); the margin is
    // for a sanitizer build on a busy machine.
    EXPECT_LT(r.seconds, 8.0) << c.name;
  }
  // The store attempted through the reader must have left the record as it was.
  EXPECT_EQ(raw("x"), std::string("1", 2));
}

TEST_F(DBTest, OpeningAgainClosesTheEarlierDatabase) {
  makeDb();
  std::string other = dir + "/other.db";
  ASSERT_EQ(DBCreate(other, 0644), 1);
  DBOpen(path, DB_WRITER);
  DBOpen(other, DB_WRITER);
  // The first file's lock is gone: a new writer handle gets it.
  GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_WRITER, 0, nullptr);
  EXPECT_NE(dbf, nullptr) << gdbm_strerror(gdbm_errno);
  if (dbf) gdbm_close(dbf);
  EXPECT_TRUE(DBIsOpen());
}

TEST_F(DBTest, TheOpenDatabaseHoldsGdbmsLock) {
  makeDb();
  DBOpen(path, DB_WRITER);
  // Tries from another process while this one holds the writer; the child prints gdbm's error
  // number, or 0 if it got in. The second half repeats this with the roles swapped, after DBOpen
  // has replaced the writer by a reader.
  ChildResult writer = runChild([&] {
    GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_READER, 0, nullptr);
    printf("%d", dbf ? 0 : gdbm_errno);
  });
  EXPECT_EQ(writer.out, std::to_string(GDBM_CANT_BE_READER));
  DBOpen(path, DB_READER);
  ChildResult reader = runChild([&] {
    GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_WRITER, 0, nullptr);
    printf("%d", dbf ? 0 : gdbm_errno);
  });
  EXPECT_EQ(reader.out, std::to_string(GDBM_CANT_BE_WRITER));
}

TEST_F(DBTest, ReadersShareTheDatabase) {
  makeDb({{"conf.Title", "T"}});
  LockHolder other(path, GDBM_READER, -1);
  auto start = std::chrono::steady_clock::now();
  DBOpen(path, DB_READER);
  // A single retry would cost a full second, so staying below 0.9 shows that the first attempt
  // succeeded.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9);
  EXPECT_EQ(DBFetch("conf.Title"), std::optional<std::string>("T"));
}

TEST_F(DBTest, ADatabaseLockedFor3SecondsOpensOnTheFourthAttempt) {
  makeDb({{"conf.LastNum", "7"}});
  // Released a little before the fourth attempt at about 3 s.
  LockHolder holder(path, GDBM_WRITER, 2.6);
  auto start = std::chrono::steady_clock::now();
  DBOpen(path, DB_WRITER);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Attempts fall at about 0, 1, 2 and 3 s. The lock goes at 2.6 s, so the third fails and the
  // fourth succeeds; the bounds rule out an opening at 2 s or at 4 s.
  EXPECT_GE(seconds, 2.9);
  EXPECT_LT(seconds, 3.9);
  EXPECT_EQ(DBiFetch("conf.LastNum"), 7);
}

TEST_F(DBTest, AReaderWaitsForAWriterToo) {
  makeDb();
  LockHolder holder(path, GDBM_WRITER, 0.5);
  auto start = std::chrono::steady_clock::now();
  DBOpen(path, DB_READER);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The attempt at 0 s meets the lock and the one at about 1 s finds it released after 0.5 s.
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 1.9);
}

TEST_F(DBTest, ADatabaseLockedForGoodTimesOutAfterTenAttempts) {
  makeDb();
  LockHolder holder(path, GDBM_READER, -1);
  ChildResult r = runChild([&] { DBOpen(path, DB_WRITER); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Time Out!!! Please, try Again."), std::string::npos) << r.out;
  // Nine waits of a second would end near 9 s, so this bound also counts a wait after the tenth
  // attempt.
  EXPECT_GE(r.seconds, 9.5);
  // Ten attempts, not twenty; a sanitizer build on a busy machine takes
  // seconds longer over them.
  EXPECT_LT(r.seconds, 19.0);
}

TEST_F(DBTest, TryOpenGivesUpAtOnceOnAHeldLock) {
  makeDb({{"conf.Title", "T"}});
  {
    // Scoped to this block: its destructor frees the lock, without which the writer opened below
    // would be refused too.
    LockHolder holder(path, GDBM_READER, -1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DBTryOpen(path, DB_WRITER));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9);
    EXPECT_FALSE(DBIsOpen());
    EXPECT_TRUE(DBTryOpen(path, DB_READER));  // readers share it
    DBClose();
  }
  ASSERT_TRUE(DBTryOpen(path, DB_WRITER));
  DBStore("conf.Title", "U");
  DBClose();
  EXPECT_EQ(raw("conf.Title"), std::string("U") + '\0');
  EXPECT_FALSE(DBTryOpen(dir + "/missing.db", DB_WRITER));
  EXPECT_FALSE(DBIsOpen());
}

TEST_F(DBTest, ReorganizeKeepsTheRecordsAndDoesNotTouchTheOpenHandle) {
  makeDb();
  DBOpen(path, DB_WRITER);
  std::string big(500, 'x');
  for (int i = 0; i < 200; ++i) DBStore(std::to_string(i) + ".Text", big);
  // Leaves records 190 to 199, so that 195 must survive the reorganization and 5 must stay
  // deleted.
  for (int i = 0; i < 190; ++i) DBDelete("%d.Text", i);
  DBClose();

  EXPECT_EQ(DBReorganize(path), 1);
  EXPECT_FALSE(DBIsOpen());
  EXPECT_EQ(raw("195.Text"), big + '\0');
  EXPECT_EQ(raw("5.Text"), std::nullopt);

  std::string other = dir + "/other.db";
  ASSERT_EQ(DBCreate(other, 0644), 1);
  // A different board is open this time, and reorganizing the first one must not close it.
  DBOpen(other, DB_READER);
  EXPECT_EQ(DBReorganize(path), 1);
  EXPECT_TRUE(DBIsOpen());
}

TEST_F(DBTest, ReorganizeReturns0WithoutRetryWhenItCannotOpen) {
  EXPECT_EQ(DBReorganize(dir + "/missing.db"), 0);
  makeDb();
  LockHolder holder(path, GDBM_READER, -1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DBReorganize(path), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9);
}

}  // namespace

namespace {

// A request stopped with SIGTERM while it holds the writer handle finishes
// its update, closes the database, and only then ends.
TEST_F(DBTest, StopSignalWaitsUntilTheWriterClosed) {
  makeDb();
  // The child writes a byte once DBOpen has returned, so the signal cannot arrive before the
  // writer handle is held.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    DBOpen(path, DB_WRITER);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    usleep(300 * 1000);  // the signal arrives here
    DBStore("conf.Title", "finished");
    DBClose();
    _exit(0);  // not reached: the held SIGTERM ends the process at DBClose
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  close(ready[1]);
  // Reaching _exit(0) would count as a normal exit. Death by SIGTERM shows that the signal was
  // kept pending and delivered, not discarded.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  DBOpen(path, DB_READER);
  // The value was stored after the signal had been sent, so finding it proves that the update was
  // completed first.
  EXPECT_EQ(DBFetch("conf.Title"), std::optional<std::string>("finished"));
  DBClose();
}

// Readers do not hold signals back.
TEST_F(DBTest, ReaderCanBeStoppedAtOnce) {
  makeDb();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    DBOpen(path, DB_READER);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    // Far longer than the 2 s allowed below: if the signal were held back, the child would sleep
    // to the end and exit normally, failing both checks.
    sleep(5);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto start = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
}

}  // namespace
