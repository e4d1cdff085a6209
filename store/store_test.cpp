// The store calls the pages use, run on both stores: gdbm files always, the
// PostgreSQL store when PALAVER_TEST_PGCONN names a test cluster (scripts/
// pg-test.sh starts one); each PostgreSQL case gets a schema of its own.
#include <gdbm.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgikit/error.h"
#include "cgikit/test_support.h"
#include "store/db.h"
#include "store/site_store.h"
#include "store/pg_schema.h"

namespace fs = std::filesystem;

namespace {

const char* pgBase() {
  const char* conn = std::getenv("PALAVER_TEST_PGCONN");
  return conn && *conn ? conn : nullptr;
}

using cgikit_test::ChildResult;
using cgikit_test::readFile;
using cgikit_test::runChild;

void pgExec(const std::string& conn, const std::string& sql) {
  PGconn* c = PQconnectdb(conn.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, ("SET client_min_messages = warning; " + sql).c_str());
  EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
      << sql << ": " << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
}

// Forks a child that takes something (take: true once it holds it), holds
// it for a second and lets it go (release); returns the child's pid once it
// holds, or -1 when the take failed.
pid_t holdForASecond(const std::function<bool()>& take, const std::function<void()>& release) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const bool held = take();
    (void)!write(ready[1], held ? "1" : "0", 1);
    usleep(1000 * 1000);
    release();
    _exit(held ? 0 : 1);
  }
  close(ready[1]);
  char c = 0;
  const bool held = read(ready[0], &c, 1) == 1 && c == '1';
  close(ready[0]);
  if (!held) waitpid(pid, nullptr, 0);
  return held ? pid : -1;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/palaver-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // A board name of its own: the writer lock is the database's, shared by
    // the schemas of cases running at once.
    path = dir + "/board" + fs::path(dir).filename().string().substr(std::strlen("palaver-store-")) + ".db";
    if (GetParam() == "postgresql") {
      if (!pgBase()) GTEST_SKIP() << "no PostgreSQL test cluster (PALAVER_TEST_PGCONN)";
      std::string name = fs::path(dir).filename().string().substr(std::strlen("palaver-store-"));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      schema = "store_" + name;
      pgExec(pgBase(), "CREATE SCHEMA " + schema);
      conn = std::string(pgBase()) + " options=-csearch_path=" + schema;
      DBUseStore("postgresql", conn);
      std::vector<std::string> made;
      pgStoreInit(made);
      EXPECT_EQ(made.size(), 8u);  // five tables, one index, the version

      made.clear();
      pgStoreInit(made);  // again: nothing more to make
      EXPECT_TRUE(made.empty());
    } else {
      DBUseStore("gdbm", "");
    }
  }
  void TearDown() override {
    DBAbort();
    DBUseStore("gdbm", "");
    if (!schema.empty()) pgExec(pgBase(), "DROP SCHEMA " + schema + " CASCADE");
    fs::remove_all(dir);
  }
  bool pg() const { return GetParam() == "postgresql"; }

  // Another process stores key and commits. On PostgreSQL over a connection
  // of its own making (a fresh server session) when fresh is true.
  ChildResult storeElsewhere(const std::string& key, const std::string& value, bool fresh = false) {
    return runChild([&] {
      if (fresh) DBUseStore("postgresql", conn + " application_name=fresh");
      DBOpen(path, DB_WRITER);
      DBStore(key, value);
      DBClose();
    });
  }

  std::string dir, path, schema, conn;
};

TEST_P(StoreTest, RecordsRoundTrip) {
  EXPECT_FALSE(DBExists(path));
  ASSERT_EQ(DBCreate(path, 0644), 1);
  EXPECT_EQ(DBCreate(path, 0644), 0);
  EXPECT_TRUE(DBExists(path));

  DBOpen(path, DB_WRITER);
  struct {
    std::string key, value, stored;
  } cases[] = {
      {"conf.LastNum", "12", "12"},
      {"1.Text", "line\nline\r\n\x01\xff\xfe", "line\nline\r\n\x01\xff\xfe"},
      {"1.Email", "", ""},
      {"1.Subject", std::string("cut\0here", 8), "cut"},  // a C string: up to its NUL
      {"\xb0\xa1.key", "euc-kr key", "euc-kr key"},
      {"gone", "soon", "soon"},
  };
  for (auto& c : cases) DBStore(c.key, c.value);
  DBStore("conf.LastNum", "13");
  EXPECT_EQ(DBDelete("%s", "gone"), 0);
  EXPECT_EQ(DBDelete("%s", "gone"), -1);
  EXPECT_EQ(DBiFetch("conf.LastNum"), 13);
  DBClose();

  DBOpen(path, DB_READER);
  for (auto& c : cases) {
    if (c.key == "gone") {
      EXPECT_FALSE(DBFetch("%s", c.key.c_str()).has_value());
    } else if (c.key != "conf.LastNum") {
      EXPECT_EQ(DBFetch("%s", c.key.c_str()).value_or("<missing>"), c.stored) << c.key;
    }
  }
  EXPECT_EQ(DBiFetch("conf.LastNum"), 13);
  EXPECT_EQ(DBiFetch("no.such"), 0);
  std::vector<std::string> keys = DBKeys();
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want = {"1.Email", "1.Subject", "1.Text", "conf.LastNum", "\xb0\xa1.key"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  DBClose();
  EXPECT_EQ(DBReorganize(path), 1);

  EXPECT_TRUE(DBDestroy(path));
  EXPECT_FALSE(DBExists(path));
}

TEST_P(StoreTest, MissingBoardIsTheOpenError) {
  for (int mode : {DB_READER, DB_WRITER}) {
    ChildResult r = runChild([&] { DBOpen(path, mode); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("DataBase Access Error : File open error"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(DBTryOpen(path, DB_WRITER));
}

TEST_P(StoreTest, CatalogueListsTheBoards) {
  if (!pg()) {
    EXPECT_FALSE(DBCatalogue().has_value());  // the data directory is the catalogue
    return;
  }
  for (const char* name : {"zeta", "alpha", "mid"}) ASSERT_EQ(DBCreate(dir + "/" + name + ".db", 0644), 1);
  EXPECT_EQ(DBCatalogue().value(), (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_TRUE(DBDestroy(dir + "/mid.db"));
  EXPECT_EQ(DBCatalogue().value(), (std::vector<std::string>{"alpha", "zeta"}));
}

// One writer at a time: another writer waits for the lock (and gets it once
// it is free), a try without waiting is refused. The holder keeps the lock
// until the test lets it go (then one second more), however slowly the
// others start on a busy machine.
TEST_P(StoreTest, OneWriterAtATime) {
  ASSERT_EQ(DBCreate(path, 0644), 1);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  fflush(stdout);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    close(release[1]);
    DBUseStore(pg() ? "postgresql" : "gdbm", conn);
    DBOpen(path, DB_WRITER);
    DBStore("held", "1");
    (void)!write(ready[1], "1", 1);
    char go;
    (void)!read(release[0], &go, 1);
    usleep(1000 * 1000);
    DBStore("after", "2");
    DBClose();
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ChildResult tried = runChild([&] { _exit(DBTryOpen(path, DB_WRITER) ? 3 : 4); });
  EXPECT_EQ(tried.status, 4);
  ASSERT_EQ(write(release[1], "1", 1), 1);
  close(release[1]);
  ChildResult waited = runChild([&] {
    DBOpen(path, DB_WRITER);
    printf("%s", DBFetch("after").value_or("missing").c_str());
    DBClose();
  });
  EXPECT_EQ(waited.status, 0);
  EXPECT_EQ(waited.out, "2");
  EXPECT_GT(waited.seconds, 0.5);
  waitpid(holder, nullptr, 0);
}

// PostgreSQL: a writer killed before it closes leaves nothing of its work and
// no lock behind; a reader sees one snapshot and does not wait for writers.
TEST_P(StoreTest, KilledWriterLeavesNoTrace) {
  if (!pg()) GTEST_SKIP() << "gdbm writes in place (its recovery is tested in db_recovery_test)";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);
  DBStore("conf.LastNum", "1");
  DBClose();
  ChildResult killed = runChild([&] {
    DBOpen(path, DB_WRITER);
    DBStore("conf.LastNum", "2");
    DBStore("2.Name", "half");
    raise(SIGKILL);
  });
  EXPECT_EQ(killed.signal, SIGKILL);
  // The lock went with the process: the server ends the dead client's
  // transaction once it sees the socket closed, which on a busy machine can
  // take a moment after the kill. Nobody else lets it go.
  bool opened = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !opened && std::chrono::steady_clock::now() < until;) {
    opened = DBTryOpen(path, DB_WRITER);
    if (!opened) usleep(10 * 1000);
  }
  ASSERT_TRUE(opened);
  EXPECT_EQ(DBiFetch("conf.LastNum"), 1);
  EXPECT_FALSE(DBFetch("2.Name").has_value());
  DBClose();
}

TEST_P(StoreTest, ReaderKeepsItsSnapshotAndNeverWaits) {
  if (!pg()) GTEST_SKIP() << "gdbm readers wait for the writer's file lock";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);
  DBStore("n", "1");
  DBClose();
  DBOpen(path, DB_READER);
  EXPECT_EQ(DBiFetch("n"), 1);
  ChildResult writer = storeElsewhere("n", "2");
  EXPECT_EQ(writer.status, 0);
  EXPECT_EQ(DBiFetch("n"), 1);  // same snapshot
  ChildResult store = runChild([&] { DBStore("n", "3"); });
  EXPECT_EQ(store.status, 1);  // a reader cannot write
  DBClose();
  DBOpen(path, DB_READER);
  EXPECT_EQ(DBiFetch("n"), 2);
  DBClose();
}

// A reader set aside stays the board's reader, unseen by its callers, until
// the next reader of the board takes it up; anything else lets it go first.
TEST_P(StoreTest, SetAsideReaderIsTakenUpByTheNextReader) {
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);
  DBStore("n", "1");
  DBClose();
  // Whether a writer of another opening gets the board at once.
  auto writerGetsIn = [&] {
    if (pg()) {
      ChildResult w = runChild([&] {
        DBUseStore("postgresql", conn + " application_name=fresh");
        _exit(DBTryOpen(path, DB_WRITER) ? 0 : 1);
      });
      return w.status == 0;
    }
    GDBM_FILE other = gdbm_open(path.c_str(), 0, GDBM_WRITER | GDBM_NOMMAP, 0, nullptr);
    if (other) gdbm_close(other);
    return other != nullptr;
  };

  DBOpen(path, DB_READER);
  EXPECT_EQ(DBiFetch("n"), 1);
  DBSetAside();
  EXPECT_FALSE(DBIsOpen());
  if (pg()) {
    // A reader holds no lock: a writer commits, unseen by the kept snapshot.
    ChildResult w = storeElsewhere("n", "2", true);
    EXPECT_EQ(w.status, 0) << w.out;
  } else {
    EXPECT_FALSE(writerGetsIn()) << "the set-aside reader still holds the file";
  }
  DBOpen(path, DB_READER);
  EXPECT_TRUE(DBIsOpen());
  EXPECT_EQ(DBiFetch("n"), 1) << "the reader that was set aside";
  DBSetAside();

  // A writer of the same board: the set-aside reader goes first, so the
  // writer does not wait for its own process (ten seconds on gdbm).
  const auto start = std::chrono::steady_clock::now();
  DBOpen(path, DB_WRITER);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(DBiFetch("n"), pg() ? 2 : 1);
  DBStore("n", "3");
  DBClose();

  // Another board's reader, a closing and the end of a request let it go.
  const std::string other = dir + "/other" + fs::path(path).filename().string();
  ASSERT_EQ(DBCreate(other, 0644), 1);
  struct {
    const char* name;
    std::function<void()> then;
  } lettings[] = {
      {"another board's reader", [&] { DBOpen(other, DB_READER); DBClose(); }},
      {"DBClose", [] { DBClose(); }},
      {"DBAbort", [] { DBAbort(); }},
  };
  for (auto& l : lettings) {
    DBOpen(path, DB_READER);
    DBSetAside();
    l.then();
    EXPECT_FALSE(DBIsOpen()) << l.name;
    EXPECT_TRUE(writerGetsIn()) << l.name;
    DBOpen(path, DB_READER);
    EXPECT_EQ(DBiFetch("n"), 3) << l.name;
    DBClose();
  }
}

TEST_P(StoreTest, WriterTimesOutAfterTenSeconds) {
  if (!pg()) GTEST_SKIP() << "the gdbm time-out is tested in db_test";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  fflush(stdout);
  pid_t holder = fork();
  if (holder == 0) {
    // Holds the lock until the waiter has given up (or the test is gone).
    close(ready[0]);
    close(release[1]);
    DBUseStore("postgresql", conn);
    DBOpen(path, DB_WRITER);
    (void)!write(ready[1], "1", 1);
    char go;
    (void)!read(release[0], &go, 1);
    DBClose();
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ChildResult r = runChild([&] { DBOpen(path, DB_WRITER); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Time Out!!! Please, try Again."), std::string::npos) << r.out;
  EXPECT_GE(r.seconds, 9.5);
  close(release[1]);
  waitpid(holder, nullptr, 0);
}

// The schema version is checked before a board is used: none, older or newer
// each name what to do.
TEST_P(StoreTest, SchemaVersionIsChecked) {
  if (!pg()) GTEST_SKIP() << "gdbm has no schema";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  struct {
    const char* sql;
    const char* says;
  } cases[] = {
      {"UPDATE palaver_schema SET version = 2", "is version 2, older than this program's 4. Run \"palaver store init\"."},
      {"UPDATE palaver_schema SET version = 99", "newer than this program's 4. Install the newer programs."},
      {"DROP TABLE palaver_schema", "has no Palaver schema. Run \"palaver store init\"."},
  };
  for (auto& c : cases) {
    pgExec(conn, c.sql);
    ChildResult r = runChild([&] {
      DBUseStore("postgresql", conn + " application_name=fresh");  // a new connection
      DBOpen(path, DB_READER);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

// A process keeps its connection (FastCGI) across an upgrade: its next
// opening reads the version again and refuses a newer schema, writer or
// reader, without writing anything.
TEST_P(StoreTest, AnOpeningReadsTheVersionAgain) {
  if (!pg()) GTEST_SKIP() << "gdbm has no schema";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  for (int mode : {DB_WRITER, DB_READER, DB_WRCREAT}) {
    ChildResult r = runChild([&] {
      DBUseStore("postgresql", conn + " application_name=kept");
      DBOpen(path, DB_READER);  // the connection is made and its version checked
      DBClose();
      pgExec(conn, "UPDATE palaver_schema SET version = 99");
      DBOpen(path, mode);
      DBStore("after", "upgrade");
      DBClose();
    });
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_NE(r.out.find("newer than this program's " + std::to_string(kPgSchemaVersion)), std::string::npos)
        << r.out;
    pgExec(conn, "UPDATE palaver_schema SET version = " + std::to_string(kPgSchemaVersion));
  }
  DBOpen(path, DB_READER);
  EXPECT_FALSE(DBFetch("after").has_value());
  DBClose();
}

// Two sites in two schemas of one database: a writer of one never holds up
// the other's board of the same name.
TEST_P(StoreTest, TwoSchemasNeverShareABoardsLock) {
  if (!pg()) GTEST_SKIP() << "gdbm boards are files of their own";
  const std::string other = schema + "_other";
  pgExec(pgBase(), "CREATE SCHEMA " + other);
  const std::string otherConn = std::string(pgBase()) + " options=-csearch_path=" + other;
  ChildResult made = runChild([&] {
    DBUseStore("postgresql", otherConn);
    std::vector<std::string> report;
    pgStoreInit(report);
    _exit(DBCreate(path, 0644) == 1 ? 0 : 1);
  });
  ASSERT_EQ(made.status, 0) << made.out;
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);  // held while the other site's writer comes
  ChildResult elsewhere = runChild([&] {
    DBUseStore("postgresql", otherConn);
    _exit(DBTryOpen(path, DB_WRITER) ? 0 : 1);
  });
  ChildResult here = runChild([&] {
    DBUseStore("postgresql", conn + " application_name=same");
    _exit(DBTryOpen(path, DB_WRITER) ? 0 : 1);
  });
  DBClose();
  pgExec(pgBase(), "DROP SCHEMA " + other + " CASCADE");
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.out;
  EXPECT_EQ(here.status, 1) << here.out;
}

// The upgrade to version 4 changes the lock keys: store init takes every
// board's lock under the old key, so a writer of the older programs still at
// work is waited for, and the new version is committed only after it.
TEST_P(StoreTest, InitWaitsForWritersOfTheOlderLockKeys) {
  if (!pg()) GTEST_SKIP() << "gdbm has no schema";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  const std::string board = fs::path(path).stem().string();
  pgExec(conn, "UPDATE palaver_schema SET version = 3");
  // An older program's writer: the old key, held for a second.
  PGconn* old = nullptr;
  pid_t holder = holdForASecond(
      [&] {
        old = PQconnectdb(conn.c_str());
        PGresult* r = PQexec(old, ("BEGIN; SELECT pg_advisory_xact_lock(hashtextextended('palaver.board:" + board +
                                   "', 0))").c_str());
        const bool held = PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        return held;
      },
      [&] {
        PQclear(PQexec(old, "COMMIT"));
        PQfinish(old);
      });
  ASSERT_GT(holder, 0);
  const auto start = std::chrono::steady_clock::now();
  DBUseStore("postgresql", conn + " application_name=upgrade");
  std::vector<std::string> made;
  pgStoreInit(made);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(made, (std::vector<std::string>{"upgraded schema version 3 to " + std::to_string(kPgSchemaVersion)}));
  EXPECT_GT(waited, 0.5);
  DBOpen(path, DB_WRITER);
  DBClose();
}

// Removing a board waits for a writer at work, as another writer would: the
// post in progress is finished first, then the board goes with it.
TEST_P(StoreTest, RemovalWaitsForTheWriterAtWork) {
  if (!pg()) GTEST_SKIP() << "a gdbm board's file is unlinked at once";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  pid_t writer = holdForASecond(
      [&] {
        DBUseStore("postgresql", conn);
        DBOpen(path, DB_WRITER);
        DBStore("conf.LastNum", "1");
        return true;
      },
      [] { DBClose(); });
  ASSERT_GT(writer, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(DBDestroy(path));
  EXPECT_GT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
  int status = -1;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(DBExists(path));
  EXPECT_FALSE(DBDestroy(path));
}

// A server that refuses writes (read-only, or a standby in recovery): the
// writer's first store fails, the request ends with the 503 page, and the
// board keeps what it had.
TEST_P(StoreTest, ReadOnlyServerGives503) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL only";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);
  DBStore("n", "1");
  DBClose();
  std::string readOnly = std::string(pgBase()) + " options='-csearch_path=" + schema +
                         " -cdefault_transaction_read_only=on'";
  ChildResult r = runChild([&] {
    DBUseStore("postgresql", readOnly);
    DBOpen(path, DB_WRITER);
    DBStore("n", "2");
    DBClose();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Status: 503 Service Unavailable\n", 0), 0u) << r.out;
  DBOpen(path, DB_READER);
  EXPECT_EQ(DBiFetch("n"), 1);
  DBClose();
}

// A board opened with keys to read ahead: their values and their absence as
// fetches give them, with the same opening errors as DBOpen; a set-aside
// reader taken up keeps its snapshot; a writer reads them under its lock.
TEST_P(StoreTest, AnOpeningWithKeysReadsThemAhead) {
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);
  DBStore("a", "1");
  DBStore(std::string("b\x01\xff", 3), "2");
  DBClose();
  const std::vector<std::string> keys = {"a", std::string("b\x01\xff", 3), "missing"};
  DBOpenAhead(path, DB_READER, keys);
  EXPECT_TRUE(DBIsOpen());
  EXPECT_EQ(DBFetch("a"), "1");
  EXPECT_EQ(DBFetch("b\x01\xff"), "2");
  EXPECT_FALSE(DBFetch("missing").has_value());
  EXPECT_EQ(DBKeys().size(), 2u);
  DBSetAside();
  if (pg()) {
    // A writer commits meanwhile (on gdbm the set-aside reader holds the file).
    ChildResult w = storeElsewhere("a", "9", true);
    EXPECT_EQ(w.status, 0) << w.out;
  }
  DBOpenAhead(path, DB_READER, keys);
  EXPECT_EQ(DBFetch("a"), "1") << "the reader that was set aside";
  DBClose();

  ChildResult missing = runChild([&] {
    DBOpenAhead(dir + "/nosuch.db", DB_READER, keys);
    printf("opened");
  });
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("DataBase Access Error"), std::string::npos) << missing.out;
  EXPECT_EQ(missing.out.find("opened"), std::string::npos) << missing.out;

  // A writer's keys are read once it holds the lock: what the writer before
  // it committed, and then its own stores.
  pid_t holder = holdForASecond(
      [&] {
        if (pg()) DBUseStore("postgresql", conn + " application_name=holder");
        if (!DBTryOpen(path, DB_WRITER)) return false;
        DBStore("a", "3");
        return true;
      },
      [] { DBClose(); });
  ASSERT_GT(holder, 0);
  DBOpenAhead(path, DB_WRITER, keys);
  EXPECT_EQ(DBFetch("a"), "3") << "the holder's store, committed before the lock was granted";
  DBStore("a", "4");
  EXPECT_EQ(DBFetch("a"), "4");
  EXPECT_FALSE(DBFetch("missing").has_value());
  DBClose();
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A writer's stores, replacements and deletions, many more than one round
// trip takes on PostgreSQL, each seen by the writer's own next fetch, key
// walk and deletion, and all of them by the next reader.
TEST_P(StoreTest, AWriterReadsWhatItStoredInOrder) {
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);
  for (int i = 0; i < 700; ++i) DBiStore("k" + std::to_string(i), i);
  EXPECT_EQ(DBiFetch("k699"), 699);
  DBiStore("k5", 50);
  EXPECT_EQ(DBiFetch("k5"), 50);
  DBiStore("k6", 60);
  EXPECT_EQ(DBDelete("k6"), 0);   // stored just before: there to delete
  EXPECT_EQ(DBDelete("k6"), -1);  // and gone
  DBiStore("k7", 70);
  DBiStore("k7", 71);
  EXPECT_EQ(DBKeys().size(), 699u);
  if (DBIndexInStore()) {
    DBIndexStore("h", std::string("x\0y", 3));
    EXPECT_EQ(DBIndexFetch("h"), std::string("x\0y", 3));
    DBIndexRemove("h");
    EXPECT_FALSE(DBIndexFetch("h").has_value());
  }
  DBClose();
  DBOpen(path, DB_READER);
  EXPECT_EQ(DBKeys().size(), 699u);
  EXPECT_EQ(DBiFetch("k5"), 50);
  EXPECT_FALSE(DBFetch("k6").has_value());
  EXPECT_EQ(DBiFetch("k7"), 71);
  EXPECT_EQ(DBiFetch("k698"), 698);
  DBClose();
}

// A store the server refuses (here a trigger's error for one key), sent with
// a later statement: the request ends there with the 503 page and a failing
// status, whatever the next call is, and the board keeps none of the
// writer's changes, before or after the refused one.
TEST_P(StoreTest, ARefusedStoreEndsTheRequestAndLeavesNoTrace) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL only (a trigger refuses the store)";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);
  DBStore("a", "1");
  DBClose();
  pgExec(conn,
         "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "IF NEW.key = 'boom'::bytea THEN RAISE EXCEPTION 'refused key'; END IF; RETURN NEW; END $$; "
         "CREATE TRIGGER refuse BEFORE INSERT ON palaver_record FOR EACH ROW EXECUTE FUNCTION refuse()");
  struct Case {
    const char* name;
    std::function<void()> next;  // the call after the refused store
  } cases[] = {
      {"close", [] { DBClose(); }},
      {"fetch", [] { (void)DBFetch("a"); }},
      {"delete", [] { (void)DBDelete("a"); }},
      {"walk", [] { (void)DBKeys(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logPath = dir + "/error_log";
    unlink(logPath.c_str());
    ChildResult r = runChild([&] {
      hErrorLog(logPath.c_str());
      DBOpen(path, DB_WRITER);
      DBStore("a", "2");
      DBStore("b", "2");
      DBStore("boom", "2");
      DBStore("c", "2");
      c.next();
      printf("went on");
      DBClose();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Status: 503 Service Unavailable\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("went on"), std::string::npos) << r.out;
    EXPECT_NE(readFile(logPath).find("refused key"), std::string::npos) << readFile(logPath);
    DBOpen(path, DB_READER);
    EXPECT_EQ(DBFetch("a"), "1");
    EXPECT_FALSE(DBFetch("b").has_value());
    EXPECT_FALSE(DBFetch("c").has_value());
    DBClose();
  }
}

// The connection a process keeps between requests (FastCGI), ended by the
// server meanwhile: the next opening connects again by itself, as reader and
// as writer. Ended under an open writer, the writes not yet answered are
// lost with its transaction: the request ends with the 503 page, and
// nothing of it is stored.
TEST_P(StoreTest, AConnectionTheServerEndedIsMadeAgain) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL only";
  const std::string app = "drop_" + schema;
  DBUseStore("postgresql", conn + " application_name=" + app);
  const std::string endIt =
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = '" + app + "'";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);
  DBStore("n", "1");
  DBClose();
  for (int mode : {DB_READER, DB_WRITER}) {
    SCOPED_TRACE(mode);
    pgExec(pgBase(), endIt);
    DBOpen(path, mode);
    EXPECT_EQ(DBiFetch("n"), 1);
    if (mode == DB_WRITER) DBStore("m", "2");
    DBClose();
  }
  DBOpen(path, DB_READER);
  EXPECT_EQ(DBiFetch("m"), 2);
  DBClose();

  ChildResult r = runChild([&] {
    DBOpen(path, DB_WRITER);
    DBStore("n", "3");
    DBStore("k", "3");
    pgExec(pgBase(), endIt);
    DBClose();
    printf("went on");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Status: 503 Service Unavailable\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("went on"), std::string::npos) << r.out;
  DBOpen(path, DB_READER);
  EXPECT_EQ(DBiFetch("n"), 1);
  EXPECT_FALSE(DBFetch("k").has_value());
  DBClose();
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("gdbm", "postgresql"),
                         [](const auto& info) { return info.param; });

// ---- bad weather (PostgreSQL) ----

struct Weather {
  std::string conn;
  std::string logHas;   // in the error-log line
  std::string secret;   // never in the log or the page
};

class StoreWeatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pgBase()) GTEST_SKIP() << "no PostgreSQL test cluster (PALAVER_TEST_PGCONN)";
    char tmpl[] = "/tmp/palaver-weather-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  // Opens board "w" through conn in a child: its page, status and log.
  ChildResult open(const std::string& conn, std::string& log) {
    std::string logPath = dir + "/error_log";
    unlink(logPath.c_str());
    ChildResult r = runChild([&] {
      hErrorLog(logPath.c_str());
      DBUseStore("postgresql", conn);
      DBOpen(dir + "/w.db", DB_READER);
      printf("opened");
      DBClose();
    });
    log = readFile(logPath);
    return r;
  }
  std::string dir;
};

int freePort() {
  // A port nothing listens on: bound and closed again.
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  return 20000 + static_cast<int>(rng() % 20000);
}

TEST_F(StoreWeatherTest, UnreachableOrRefusedGives503WithoutThePassword) {
  const char* port = std::getenv("PALAVER_TEST_PGPORT");
  ASSERT_NE(port, nullptr);
  std::string dead = std::to_string(freePort());
  Weather cases[] = {
      {"host=127.0.0.1 port=" + dead + " dbname=palaver user=palaver password=Xyzzy-Dead-7",
       "Connection refused", "Xyzzy-Dead-7"},
      {"host=127.0.0.1 port=" + std::string(port) + " dbname=palaver user=palaver password=Wr0ng-Secret-42",
       "password authentication failed", "Wr0ng-Secret-42"},
      {"postgresql://palaver:Uri-Secret-99@127.0.0.1:" + std::string(port) + "/palaver",
       "password authentication failed", "Uri-Secret-99"},
      {"host=127.0.0.1 port=" + std::string(port) + " dbname=palaver user=palaver password=Bad-Opt-5 nosuchoption=1",
       "invalid connection option", "Bad-Opt-5"},
  };
  for (const Weather& w : cases) {
    std::string log;
    ChildResult r = open(w.conn, log);
    EXPECT_EQ(r.status, 1) << w.conn;
    EXPECT_EQ(r.out.rfind("Status: 503 Service Unavailable\nContent-type: text/html\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("The database is not available at the moment. Please try again later."),
              std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("Database not available: "), std::string::npos) << log;
    EXPECT_NE(log.find(w.logHas), std::string::npos) << log;
    EXPECT_EQ(log.find(w.secret), std::string::npos) << log;
    EXPECT_EQ(r.out.find(w.secret), std::string::npos);
  }
}

// A dead first host and a live second one: libpq moves on.
TEST_F(StoreWeatherTest, DeadFirstHostLiveSecondHost) {
  const char* port = std::getenv("PALAVER_TEST_PGPORT");
  const char* passfile = std::getenv("PALAVER_TEST_PGPASSFILE");
  ASSERT_NE(port, nullptr);
  ASSERT_NE(passfile, nullptr);
  std::string conn = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(freePort()) + "," + port +
                     " dbname=palaver user=palaver passfile=" + passfile +
                     " target_session_attrs=read-write connect_timeout=3";
  std::string schema = "weather_" + std::to_string(getpid());
  pgExec(pgBase(), "CREATE SCHEMA " + schema);
  conn += " options=-csearch_path=" + schema;
  ChildResult made = runChild([&] {
    DBUseStore("postgresql", conn);
    std::vector<std::string> report;
    pgStoreInit(report);
    DBCreate(dir + "/w.db", 0644);
  });
  EXPECT_EQ(made.status, 0) << made.out;
  std::string log;
  ChildResult r = open(conn, log);
  EXPECT_EQ(r.status, 0) << r.out << log;
  EXPECT_EQ(r.out, "opened");
  pgExec(pgBase(), "DROP SCHEMA " + schema + " CASCADE");
}

// A version-2 schema (no order index table) is upgraded by the init: the
// table is made, the version raised, the boards and records kept; the
// programs refuse it until then.
TEST_P(StoreTest, InitUpgradesAVersionTwoSchema) {
  if (!pg()) GTEST_SKIP() << "gdbm has no schema";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);
  DBStore("conf.LastNum", "7");
  DBClose();
  pgExec(conn, "DROP TABLE palaver_index; UPDATE palaver_schema SET version = 2");
  ChildResult refused = runChild([&] {
    DBUseStore("postgresql", conn + " application_name=old");
    DBOpen(path, DB_READER);
  });
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("Run \"palaver store init\"."), std::string::npos) << refused.out;
  DBUseStore("postgresql", conn + " application_name=upgrade");
  std::vector<std::string> made;
  pgStoreInit(made);
  EXPECT_EQ(made, (std::vector<std::string>{"created table palaver_index", "upgraded schema version 2 to 4"}));
  made.clear();
  pgStoreInit(made);
  EXPECT_TRUE(made.empty());
  DBOpen(path, DB_READER);
  EXPECT_EQ(DBiFetch("conf.LastNum"), 7);
  DBClose();
}

// The order index's records: apart from the board's records (a key walk and
// a fetch never see them), in the board's transaction (a writer killed after
// changing records and index leaves neither; a reader's snapshot holds
// both), gone with the board, whole bytes.
TEST_P(StoreTest, IndexRecordsFollowTheBoardsTransaction) {
  if (!pg()) {
    EXPECT_FALSE(DBIndexInStore());  // a file beside the board (store/order_index.cpp)
    return;
  }
  ASSERT_TRUE(DBIndexInStore());
  ASSERT_EQ(DBCreate(path, 0644), 1);
  const std::string header("h\0\x01\xff", 4);
  DBOpen(path, DB_WRITER);
  DBStore("conf.LastNum", "1");
  DBIndexStore("h", header);
  DBIndexStore("p0", "one");
  DBIndexStore("t0", "two");
  DBIndexRemove("t0");
  EXPECT_EQ(DBIndexFetch("h").value_or("<missing>"), header);
  EXPECT_FALSE(DBIndexFetch("t0").has_value());
  EXPECT_FALSE(DBFetch("h").has_value());
  EXPECT_EQ(DBKeys(), std::vector<std::string>{"conf.LastNum"});
  DBClose();

  // Killed mid-change: records and index as they were.
  ChildResult killed = runChild([&] {
    DBOpen(path, DB_WRITER);
    DBStore("conf.LastNum", "2");
    DBIndexStore("h", "changing");
    DBIndexClear();
    raise(SIGKILL);
  });
  EXPECT_EQ(killed.signal, SIGKILL);
  DBOpen(path, DB_READER);
  EXPECT_EQ(DBiFetch("conf.LastNum"), 1);
  EXPECT_EQ(DBIndexFetch("h").value_or("<missing>"), header);
  // A writer that commits meanwhile is not seen by this reader's snapshot.
  ChildResult writer = runChild([&] {
    DBOpen(path, DB_WRITER);
    DBStore("conf.LastNum", "3");
    DBIndexStore("h", "three");
    DBClose();
  });
  EXPECT_EQ(writer.status, 0) << writer.out;
  EXPECT_EQ(DBIndexFetch("h").value_or("<missing>"), header);
  EXPECT_EQ(DBIndexFetch("p0").value_or("<missing>"), "one");
  ChildResult store = runChild([&] { DBIndexStore("h", "from a reader"); });
  EXPECT_EQ(store.status, 1);  // a reader cannot write the index either
  DBClose();
  DBOpen(path, DB_READER);
  EXPECT_EQ(DBiFetch("conf.LastNum"), 3);
  EXPECT_EQ(DBIndexFetch("h").value_or("<missing>"), "three");
  DBClose();

  // A board made again under the name starts without an index.
  ASSERT_TRUE(DBDestroy(path));
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_READER);
  EXPECT_FALSE(DBIndexFetch("h").has_value());
  EXPECT_FALSE(DBIndexFetch("p0").has_value());
  DBClose();
}

// Index records read ahead are the index records: whole bytes, a missing
// key missing, what the writer stores, removes or clears afterwards fetched
// as it left them, and nothing kept past the opening.
TEST_P(StoreTest, IndexRecordsReadAheadAreTheRecords) {
  if (!pg()) return;  // a file beside the board, read without round trips
  ASSERT_EQ(DBCreate(path, 0644), 1);
  const std::string header("h\0\x01\xff", 4);
  DBOpen(path, DB_WRITER);
  DBIndexStore("h", header);
  DBIndexStore("t0", "two");
  DBClose();

  DBOpen(path, DB_WRITER);
  DBIndexPrefetch({"h", "t0", "t0.0", "h"});
  EXPECT_EQ(DBIndexFetch("h").value_or("<missing>"), header);
  EXPECT_FALSE(DBIndexFetch("t0.0").has_value());
  DBIndexStore("t0.0", "segment");
  DBIndexRemove("t0");
  EXPECT_EQ(DBIndexFetch("t0.0").value_or("<missing>"), "segment");
  EXPECT_FALSE(DBIndexFetch("t0").has_value());
  DBIndexPrefetch({"h", "t0", "t0.0"});  // again, after the changes
  EXPECT_FALSE(DBIndexFetch("t0").has_value());
  EXPECT_EQ(DBIndexFetch("t0.0").value_or("<missing>"), "segment");
  DBIndexClear();
  EXPECT_FALSE(DBIndexFetch("h").has_value());
  DBIndexStore("h", "cleared");
  DBClose();

  DBOpen(path, DB_READER);
  DBIndexPrefetch({"h", "t0.0"});
  EXPECT_EQ(DBIndexFetch("h").value_or("<missing>"), "cleared");
  DBClose();
  ChildResult other = runChild([&] {
    DBOpen(path, DB_WRITER);
    DBIndexStore("h", "from another process");
    DBClose();
  });
  EXPECT_EQ(other.status, 0) << other.out;
  DBOpen(path, DB_READER);
  DBIndexPrefetch({"h"});
  EXPECT_EQ(DBIndexFetch("h").value_or("<missing>"), "from another process");
  DBClose();
}

// Records read ahead are the records: what the writer stores or deletes
// afterwards is fetched as stored, a key the board lacks is missing, and
// nothing read ahead outlives the opening (a later opening sees another
// process's changes).
TEST_P(StoreTest, ReadAheadNeverReturnsStaleRecords) {
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);
  DBStore("a", "1");
  DBStore("b", "2");
  DBStore("d", std::string("cut\0here", 8));
  DBClose();

  DBOpen(path, DB_WRITER);
  DBPrefetch({"a", "b", "c", "d", "a"});
  EXPECT_EQ(DBFetch("a").value_or("<missing>"), "1");
  EXPECT_EQ(DBFetch("d").value_or("<missing>"), "cut");
  DBStore("a", "one");
  EXPECT_EQ(DBDelete("b"), 0);
  DBStore("c", "3");
  EXPECT_EQ(DBFetch("a").value_or("<missing>"), "one");
  EXPECT_FALSE(DBFetch("b").has_value());
  EXPECT_EQ(DBFetch("c").value_or("<missing>"), "3");
  DBStore("c", "three");
  DBPrefetch({"a", "b", "c"});  // again, after the changes
  EXPECT_EQ(DBFetch("a").value_or("<missing>"), "one");
  EXPECT_FALSE(DBFetch("b").has_value());
  EXPECT_EQ(DBFetch("c").value_or("<missing>"), "three");
  DBPrefetchArticles({1, 2}, {"Thread", "Subject"});
  EXPECT_FALSE(DBFetch("1.Thread").has_value());
  DBStore("1.Thread", "0");
  EXPECT_EQ(DBFetch("1.Thread").value_or("<missing>"), "0");
  DBClose();

  DBOpen(path, DB_READER);
  DBPrefetch({"a", "c", "1.Thread"});
  EXPECT_EQ(DBFetch("a").value_or("<missing>"), "one");
  DBClose();
  ChildResult other = runChild([&] {
    DBOpen(path, DB_WRITER);
    DBStore("a", "from another process");
    EXPECT_EQ(DBDelete("c"), 0);
    DBClose();
  });
  EXPECT_EQ(other.status, 0) << other.out;
  for (int mode : {DB_READER, DB_WRITER}) {
    DBOpen(path, mode);
    EXPECT_EQ(DBFetch("a").value_or("<missing>"), "from another process");
    EXPECT_FALSE(DBFetch("c").has_value());
    DBPrefetch({"a", "c"});
    EXPECT_EQ(DBFetch("a").value_or("<missing>"), "from another process");
    EXPECT_FALSE(DBFetch("c").has_value());
    DBClose();
  }
  // A writer that fails drops its changes, and what it read ahead with them.
  DBOpen(path, DB_WRITER);
  DBPrefetch({"a"});
  DBStore("a", "dropped");
  DBAbort();
  DBOpen(path, DB_READER);
  EXPECT_EQ(DBFetch("a").value_or("<missing>"), pg() ? "from another process" : "dropped");
  DBClose();
}

}  // namespace

// The site's own records and access records: kept by the PostgreSQL store
// for every host, whole bytes; a gdbm site keeps none (its files are the
// state).
TEST_P(StoreTest, SiteRecordsAndAccessRecords) {
  if (!pg()) {
    EXPECT_FALSE(siteShared());
    EXPECT_TRUE(siteRecords().empty());
    EXPECT_EQ(siteAccessDates("board"), "");
    return;
  }
  EXPECT_TRUE(siteShared());
  EXPECT_EQ(siteRecord("HtmlHead"), nullptr);
  const std::string bytes("a\0b\xff\n", 5);
  siteSave({{"HtmlHead", "<p>head</p>"}, {"secret", bytes}});
  ASSERT_NE(siteRecord("secret"), nullptr);
  EXPECT_EQ(*siteRecord("secret"), bytes);
  EXPECT_EQ(*siteRecord("HtmlHead"), "<p>head</p>");
  siteSave({{"HtmlHead", ""}});
  EXPECT_EQ(*siteRecord("HtmlHead"), "");
  // Added once: a second add keeps the first value and returns it.
  EXPECT_EQ(siteAdd("root", "first"), "first");
  EXPECT_EQ(siteAdd("root", "second"), "first");
  // Access records in the order written; the dates are each line's first 17 bytes.
  siteAccessAppend("board", "2026/12/01(10:00) mode=list       num=      from a (b)");
  siteAccessAppend("board", "2026/12/02(11:30) mode=read       num=3     from c (d)");
  siteAccessAppend("other", "2026/12/03(00:00) x");
  EXPECT_EQ(siteAccessDates("board"), "2026/12/01(10:00)\n2026/12/02(11:30)\n");
  EXPECT_EQ(siteAccessText("other"), "2026/12/03(00:00) x\n");
  siteAccessRemove("board");
  EXPECT_EQ(siteAccessDates("board"), "");
  EXPECT_EQ(siteAccessDates("other"), "2026/12/03(00:00)\n");
  // Reads inside a board's reader see the records.
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_READER);
  DBAbort();
  DBOpen(path, DB_READER);
  EXPECT_EQ(*siteRecord("root"), "first");
  DBClose();
}
