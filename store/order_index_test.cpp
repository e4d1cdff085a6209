// The order index against the full pass, over real gdbm files: every window
// of both orders and every article's neighbours on random boards, the check
// that finds changes made behind the index, and a writer stopped between
// its mark and its commit. The same on the PostgreSQL store (its index rows)
// when PALAVER_TEST_PGCONN names a test cluster (scripts/pg-test.sh), each
// case in a schema of its own, with smaller boards and fewer steps.
#include "store/order_index.h"

#include <gdbm.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/pg_schema.h"
#include "store/records.h"

namespace fs = std::filesystem;

namespace {

const char* pgBase() {
  const char* conn = std::getenv("PALAVER_TEST_PGCONN");
  return conn && *conn ? conn : nullptr;
}

// Runs SQL on the test cluster with psql (this library does not link libpq).
bool psql(const std::string& sql) {
  const std::string cmd = "psql -X -q -d '" + std::string(pgBase()) + "' -c '" + sql + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class OrderIndexUnitTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("plv-index-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // A board name of this process's own: on PostgreSQL the writer lock is
    // keyed by the board's name in the whole database, and the cases
    // running at once in other schemas must not hold it (removing a board
    // only tries the lock).
    path = (dir / ("b" + std::to_string(getpid()) + ".db")).string();
    if (pg()) {
      if (!pgBase()) GTEST_SKIP() << "no PostgreSQL test cluster (PALAVER_TEST_PGCONN)";
      schema = "plv_index_" + std::to_string(getpid());
      ASSERT_TRUE(psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema));
      DBUseStore("postgresql", std::string(pgBase()) + " options=-csearch_path=" + schema);
      std::vector<std::string> made;
      pgStoreInit(made);
    }
    ASSERT_EQ(DBCreate(path, 0600), 1);
    orderIndexReset();
  }
  void TearDown() override {
    if (DBIsOpen()) DBClose();
    orderIndexReset();
    DBUseStore("gdbm", "");
    if (!schema.empty()) psql("DROP SCHEMA " + schema + " CASCADE");
    fs::remove_all(dir);
  }
  bool pg() const { return GetParam() == "postgresql"; }
  void removeIndex() {
    if (!pg()) {
      fs::remove(orderIndexPath(path));
      return;
    }
    DBOpen(path, DB_WRITER);
    DBIndexClear();
    DBClose();
  }

  // Articles 1..last as <n>.Thread records only (what the order reads).
  void writeBoard(const std::vector<std::pair<int, std::string>>& threads, int last) {
    DBOpen(path, DB_WRITER);
    for (auto& [n, thread] : threads) DBStore(articleKey(n, "Thread"), thread);
    DBiStore(confKey("LastNum"), last);
    DBClose();
  }

  // The board's conf.LastNum.
  int lastNum() {
    DBOpen(path, DB_READER);
    const int last = DBiFetch("conf.LastNum");
    DBClose();
    return last;
  }

  // What a page reads ahead of its rows: here the records the index checks.
  static void readAhead(const std::vector<OrderEntry>& entries) {
    std::vector<int> nums;
    for (const OrderEntry& e : entries) nums.push_back(e.num);
    DBPrefetchArticles(nums, {"Thread"});
  }

  // A record of the board's index: its file's (gdbm) or the store's row.
  std::optional<std::string> indexRecord(const std::string& key) {
    if (pg()) {
      DBOpen(path, DB_READER);
      std::optional<std::string> value = DBIndexFetch(key);
      DBClose();
      return value;
    }
    GDBM_FILE f = gdbm_open(orderIndexPath(path).c_str(), 0, GDBM_READER | GDBM_NOLOCK, 0, nullptr);
    if (!f) return std::nullopt;
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    datum v = gdbm_fetch(f, k);
    std::optional<std::string> value;
    if (v.dptr) value.emplace(v.dptr, static_cast<size_t>(v.dsize));
    free(v.dptr);
    gdbm_close(f);
    return value;
  }
  void setIndexRecord(const std::string& key, const std::string& value) {
    if (pg()) {
      DBOpen(path, DB_WRITER);
      DBIndexStore(key, value);
      DBClose();
      return;
    }
    GDBM_FILE f = gdbm_open(orderIndexPath(path).c_str(), 0, GDBM_WRITER | GDBM_NOLOCK, 0, nullptr);
    ASSERT_NE(f, nullptr);
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    datum v{const_cast<char*>(value.data()), static_cast<int>(value.size())};
    EXPECT_EQ(gdbm_store(f, k, v, GDBM_REPLACE), 0);
    gdbm_close(f);
  }

  // A writer of the board program: article num replying to parent, or the
  // deletion of num (its replies take its parent), with the index's upkeep.
  void addArticle(int num, int parent) {
    orderIndexReset();
    DBOpen(path, DB_WRITER);
    beginOrderIndexChange(path);
    DBStore(articleKey(num, "Thread"), std::to_string(parent));
    DBiStore(confKey("LastNum"), num);
    orderIndexAdd(num, parent);
    commitOrderIndexChange();
    DBClose();
  }
  void removeArticle(int num) {
    orderIndexReset();
    DBOpen(path, DB_WRITER);
    beginOrderIndexChange(path);
    const int parent = std::atoi(DBFetch("%d.Thread", num).value_or("0").c_str());
    for (int i = num + 1, last = DBiFetch("conf.LastNum"); i <= last; ++i) {
      std::optional<std::string> t = DBFetch("%d.Thread", i);
      if (t && std::atoi(t->c_str()) == num) DBiStore(articleKey(i, "Thread"), parent);
    }
    DBDelete("%d.Thread", num);
    orderIndexRemove(num);
    commitOrderIndexChange();
    DBClose();
  }

  // The neighbours the index gives, and whether it gave them.
  bool neighbours(int num, int& up, int& down) {
    const int last = lastNum();
    orderIndexReset();
    DBOpen(path, DB_READER);
    const bool ok = indexNeighbours(path, "thread", last, num, up, down);
    DBClose();
    return ok;
  }

  // The full pass's order of the board.
  std::vector<OrderEntry> reference(OrderKind kind) {
    DBOpen(path, DB_READER);
    std::vector<ParentEntry> listed = scanArticles(DBiFetch("conf.LastNum"));
    DBClose();
    return orderArticles(listed, kind);
  }

  fs::path dir;
  std::string path, schema;
};

std::vector<std::pair<int, std::string>> randomBoard(std::mt19937& rng, int last) {
  std::vector<std::pair<int, std::string>> threads;
  int chain = 0;
  for (int n = 1; n <= last; ++n) {
    if (rng() % 10 == 0) continue;  // deleted
    int kind = static_cast<int>(rng() % 100);
    int parent = 0;
    if (kind < 40 && n > 1) parent = 1 + static_cast<int>(rng() % static_cast<unsigned>(n - 1));
    else if (kind < 55) parent = chain;
    else if (kind < 57) parent = n + 5;  // not an older article
    if (kind >= 40 && kind < 55) chain = n;
    threads.push_back({n, kind == 99 ? "junk" : std::to_string(parent)});
  }
  return threads;
}

TEST_P(OrderIndexUnitTest, WindowsAndNeighboursEqualTheFullPass) {
  // Boards across chunk borders (1024 numbers a chunk), with a chain deeper
  // than the display depth.
  std::mt19937 rng(99);
  const std::vector<int> lasts = pg() ? std::vector<int>{0, 5, 1025, 2100}
                                      : std::vector<int>{0, 1, 5, 1023, 1024, 1025, 3000};
  for (int last : lasts) {
    SCOPED_TRACE("last " + std::to_string(last));
    if (DBExists(path)) {
      ASSERT_TRUE(DBDestroy(path));
    }
    ASSERT_EQ(DBCreate(path, 0600), 1);
    writeBoard(randomBoard(rng, last), last);
    rebuildOrderIndex(path);
    for (const char* order : {"thread", "date"}) {
      SCOPED_TRACE(order);
      const std::vector<OrderEntry> want =
          reference(std::string(order) == "date" ? OrderKind::Date : OrderKind::Thread);
      const int confLast = lastNum();
      std::vector<std::pair<long long, long long>> windows = {{0, 10}, {0, 0}, {5, 5}};
      for (int i = 0; i < 25; ++i) {
        long long from = static_cast<long long>(rng() % (want.size() + 3));
        windows.push_back({from, from + static_cast<long long>(rng() % 60)});
      }
      for (auto [from, to] : windows) {
        orderIndexReset();
        DBOpen(path, DB_READER);
        int total = -1;
        ASSERT_TRUE(indexCount(path, order, confLast, total));
        EXPECT_EQ(total, static_cast<int>(want.size()));
        OrderWindow w;
        ASSERT_TRUE(indexWindow(path, order, confLast, from, to, w, readAhead));
        DBClose();
        EXPECT_EQ(w.size, want.size());
        for (long long pos = from; pos <= to; ++pos) {
          const size_t p = static_cast<size_t>(pos);
          ASSERT_EQ(w.contains(p), p < want.size()) << pos;
          if (p < want.size()) {
            EXPECT_EQ(w[p].num, want[p].num) << pos;
            EXPECT_EQ(w[p].depth, want[p].depth) << pos;
          }
        }
      }
      // Neighbours of every article (and of a few that are not listed).
      std::vector<int> nums;
      for (const OrderEntry& e : want) nums.push_back(e.num);
      nums.push_back(0);
      nums.push_back(last + 1);
      // On big boards: every article next to a chunk border of its order
      // (numbers 1024 a chunk; a thread lives in its start's chunk) and a
      // sample of the others.
      std::vector<size_t> group(want.size());
      for (size_t i = 0, start = 0; i < want.size(); ++i) {
        if (want[i].depth == 0) start = static_cast<size_t>(want[i].num);
        group[i] = (std::string(order) == "date" ? static_cast<size_t>(want[i].num) - 1 : start - 1) / 1024;
      }
      for (size_t i = 0; i < nums.size(); ++i) {
        const bool border = i >= want.size() || (i > 0 && group[i] != group[i - 1]) ||
                            (i + 1 < want.size() && group[i] != group[i + 1]);
        if ((want.size() > 1100 || (pg() && want.size() > 50)) && !border && i % 23 != 0) continue;
        orderIndexReset();
        DBOpen(path, DB_READER);
        int up = -1, down = -1;
        ASSERT_TRUE(indexNeighbours(path, order, confLast, nums[i], up, down)) << nums[i];
        DBClose();
        const bool inOrder = i < want.size();
        EXPECT_EQ(up, inOrder && i > 0 ? want[i - 1].num : 0) << nums[i];
        EXPECT_EQ(down, inOrder && i + 1 < want.size() ? want[i + 1].num : 0) << nums[i];
      }
    }
  }
}

// The writers' upkeep (a new article chunk by chunk, a deletion through the
// whole parent list) equals a rebuild after every change, across chunk
// borders.
TEST_P(OrderIndexUnitTest, WritersFollowEveryChange) {
  std::mt19937 rng(4242);
  int last = 1000;
  writeBoard(randomBoard(rng, last), last);
  rebuildOrderIndex(path);
  std::vector<std::string> problems;
  ASSERT_TRUE(verifyOrderIndex(path, problems));
  const int steps = pg() ? 40 : 400;
  for (int step = 0; step < steps; ++step) {
    const int what = static_cast<int>(rng() % 100);
    int pick = 1 + static_cast<int>(rng() % static_cast<unsigned>(last));
    DBOpen(path, DB_READER);
    const bool exists = DBFetch("%d.Thread", pick).has_value();
    DBClose();
    std::string did;
    if (what < 75 || !exists) {
      int parent = what < 20 ? 0 : what < 25 ? last + 7 : what < 27 ? -3 : pick;
      did = "add " + std::to_string(last + 1) + " to " + std::to_string(parent);
      addArticle(++last, parent);
    } else {
      did = "remove " + std::to_string(pick);
      removeArticle(pick);
    }
    problems.clear();
    ASSERT_TRUE(verifyOrderIndex(path, problems)) << "step " << step << ": " << did << "\n"
                                                  << (problems.empty() ? "" : problems[0]);
  }
}

TEST_P(OrderIndexUnitTest, CheckFindsChangesBehindTheIndexAndRebuildRepairs) {
  writeBoard({{1, "0"}, {2, "1"}, {3, "0"}, {4, "2"}, {5, "3"}}, 5);
  rebuildOrderIndex(path);
  std::vector<std::string> problems;
  EXPECT_TRUE(verifyOrderIndex(path, problems));
  EXPECT_TRUE(problems.empty());

  // A hand edit: 4 re-parented, 3 deleted, conf.LastNum kept.
  DBOpen(path, DB_WRITER);
  DBStore(articleKey(4, "Thread"), "1");
  DBDelete("3.Thread");
  DBClose();
  EXPECT_FALSE(verifyOrderIndex(path, problems));
  auto has = [&](const std::string& text) {
    return std::any_of(problems.begin(), problems.end(),
                       [&](const std::string& p) { return p.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("article 3: in the index, not in the records"));
  EXPECT_TRUE(has("article 4: replies to 2 in the index, to 1 in the records"));
  EXPECT_TRUE(has("counts 5 articles, the records 4"));

  rebuildOrderIndex(path);
  problems.clear();
  EXPECT_TRUE(verifyOrderIndex(path, problems));
  for (const std::string& p : problems) ADD_FAILURE() << p;

  // Missing file (rows).
  removeIndex();
  problems.clear();
  EXPECT_FALSE(verifyOrderIndex(path, problems));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("missing or not readable"), std::string::npos);
}

TEST_P(OrderIndexUnitTest, StoppedWriterLeavesTheIndexUntrusted) {
  writeBoard({{1, "0"}, {2, "1"}}, 2);
  rebuildOrderIndex(path);
  const int confLast = lastNum();
  int total = 0;
  DBOpen(path, DB_READER);
  ASSERT_TRUE(indexCount(path, "thread", confLast, total));
  DBClose();
  EXPECT_EQ(total, 2);

  // Marked, changed, never committed: as a writer killed in between.
  orderIndexReset();
  DBOpen(path, DB_WRITER);
  beginOrderIndexChange(path);
  DBDelete("2.Thread");
  DBClose();
  orderIndexReset();
  DBOpen(path, DB_READER);
  EXPECT_FALSE(indexCount(path, "thread", confLast, total));
  DBClose();
  std::vector<std::string> problems;
  EXPECT_FALSE(verifyOrderIndex(path, problems));
  EXPECT_NE(problems.at(0).find("marked as being changed"), std::string::npos);

  // The next writer rebuilds it from the records.
  addArticle(3, 1);
  problems.clear();
  EXPECT_TRUE(verifyOrderIndex(path, problems));
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

// A thread longer than a segment (512 pairs) is stored in segments: the
// article page reads the segments around its article, the list page those
// of its window, and both equal the full pass across segment borders; a
// damaged segment is found; writers move pairs across segments and leave no
// segment behind when the thread is short again.
TEST_P(OrderIndexUnitTest, ALongThreadIsReadInSegments) {
  std::mt19937 rng(7);
  // Articles 1..1300: one thread, a chain with replies branching off it;
  // then ten thread starts in the next chunk.
  std::vector<std::pair<int, std::string>> threads = {{1, "0"}};
  for (int n = 2; n <= 1300; ++n)
    threads.push_back({n, std::to_string(rng() % 4 ? n - 1 : 1 + static_cast<int>(rng() % static_cast<unsigned>(n - 1)))});
  for (int n = 1301; n <= 1310; ++n) threads.push_back({n, "0"});
  // (The chunk of 1..1024 holds the 1,300 pairs of the thread of 1.)
  writeBoard(threads, 1310);
  rebuildOrderIndex(path);
  EXPECT_TRUE(indexRecord("t0.2").has_value());
  EXPECT_FALSE(indexRecord("t0.3").has_value());
  ASSERT_EQ(indexRecord("t0.0").value_or("").size(), 512u * 8);

  const std::vector<OrderEntry> want = reference(OrderKind::Thread);
  ASSERT_EQ(want.size(), 1310u);
  const int confLast = lastNum();
  for (auto [from, to] : std::vector<std::pair<long long, long long>>{
           {0, 20}, {505, 530}, {1015, 1040}, {1290, 1309}, {0, 1309}, {1300, 1400}}) {
    orderIndexReset();
    DBOpen(path, DB_READER);
    OrderWindow w;
    ASSERT_TRUE(indexWindow(path, "thread", confLast, from, to, w, readAhead));
    DBClose();
    for (long long pos = from; pos <= to && pos < 1310; ++pos) {
      ASSERT_TRUE(w.contains(static_cast<size_t>(pos))) << pos;
      EXPECT_EQ(w[static_cast<size_t>(pos)].num, want[static_cast<size_t>(pos)].num) << pos;
    }
  }
  // The ten new threads come first, the long one after them: positions 10
  // to 1309, segments starting at 10, 522, 1034.
  for (size_t i = 0; i < want.size(); ++i) {
    const bool border = (i >= 8 && i <= 12) || (i >= 519 && i <= 525) || (i >= 1031 && i <= 1037) || i == 1309;
    if (!border && i % (pg() ? 97 : 7) != 0) continue;
    int up = -1, down = -1;
    ASSERT_TRUE(neighbours(want[i].num, up, down)) << want[i].num;
    EXPECT_EQ(up, i > 0 ? want[i - 1].num : 0) << want[i].num;
    EXPECT_EQ(down, i + 1 < want.size() ? want[i + 1].num : 0) << want[i].num;
  }

  // One byte of the middle segment changed: the article there gets no
  // neighbours from the index, the check names the chunk.
  std::string middle = indexRecord("t0.1").value();
  middle[100] ^= 1;
  setIndexRecord("t0.1", middle);
  int up = 0, down = 0;
  EXPECT_FALSE(neighbours(want[700].num, up, down));
  std::vector<std::string> problems;
  EXPECT_FALSE(verifyOrderIndex(path, problems));
  EXPECT_NE(problems.at(0).find("thread chunk 1-1024 missing or damaged"), std::string::npos) << problems[0];
  rebuildOrderIndex(path);

  // Replies into the thread (each one moves the pairs after it into the
  // next segment), and deletions.
  int last = 1310;
  std::vector<int> gone;
  for (int step = 0; step < (pg() ? 6 : 30); ++step) {
    const int pick = 2 + static_cast<int>(rng() % 1200);
    if (std::find(gone.begin(), gone.end(), pick) != gone.end()) continue;
    if (step % 3 == 2) {
      removeArticle(pick);
      gone.push_back(pick);
    } else {
      addArticle(++last, pick);
    }
    problems.clear();
    ASSERT_TRUE(verifyOrderIndex(path, problems)) << "step " << step << ": " << problems.at(0);
  }

  // A thread of 513 pairs loses one: one record again, no segment left.
  ASSERT_TRUE(DBDestroy(path));
  if (!pg()) fs::remove(orderIndexPath(path));
  ASSERT_EQ(DBCreate(path, 0600), 1);
  std::vector<std::pair<int, std::string>> short_ = {{1, "0"}};
  for (int n = 2; n <= 513; ++n) short_.push_back({n, "1"});
  writeBoard(short_, 513);
  rebuildOrderIndex(path);
  EXPECT_TRUE(indexRecord("t0.1").has_value());
  removeArticle(513);
  EXPECT_FALSE(indexRecord("t0.0").has_value());
  EXPECT_FALSE(indexRecord("t0.1").has_value());
  EXPECT_EQ(indexRecord("t0").value_or("").size(), 512u * 8);
  problems.clear();
  EXPECT_TRUE(verifyOrderIndex(path, problems));
  // And back over the line by a new reply: segments again.
  addArticle(514, 1);
  EXPECT_TRUE(indexRecord("t0.1").has_value());
  problems.clear();
  EXPECT_TRUE(verifyOrderIndex(path, problems));
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

INSTANTIATE_TEST_SUITE_P(Stores, OrderIndexUnitTest, ::testing::Values("gdbm", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
