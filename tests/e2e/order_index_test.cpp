// The order index beside the board database, through the real board program:
// pages built from it equal, byte for byte, the pages the full pass builds
// (the same request with the index file taken away), after random posts,
// replies, deletions, modifications and compactions; and an index that is
// stale, damaged or missing is never used. On the PostgreSQL store (scripts/
// pg-test.sh) the index is the board's rows of palaver_index and the same
// cases run on them: taken away, copied, damaged by SQL.
#include <gdbm.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// A board name of this process's own: the store's writer lock is keyed by
// the board's name in the whole database, and the cases running at once in
// other schemas must not hold this board's lock (a list page's index
// write-back only tries it).
const std::string kBoard = "idx" + std::to_string(getpid());

// The CPU time comment and the article page's hit count differ between two
// runs of the same page; everything else must not.
// (A plain scan: the pages are long, and std::regex in an unoptimised test
// driver cost as much as the programs that made them.)
std::string replaceRuns(const std::string& in, const std::string& lead, const std::string& chars,
                        const std::string& tail, const std::string& with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = in.find(lead, from)) != std::string::npos;) {
    const std::size_t end = std::min(in.find_first_not_of(chars, at + lead.size()), in.size());
    if (end == at + lead.size() || in.compare(end, tail.size(), tail) != 0) {
      out.append(in, from, at + lead.size() - from);
      from = at + lead.size();
      continue;
    }
    out.append(in, from, at - from).append(with);
    from = end + tail.size();
  }
  return out.append(in, from, std::string::npos);
}

std::string normalized(const std::string& out) {
  return replaceRuns(replaceRuns(out, "<!-- CPU Time ", "0123456789.", " seconds -->", "<!-- CPU Time -->"),
                     "Hits</font> : ", "0123456789", "", "Hits</font> : N");
}

class OrderIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = makeSite();
    makeBoard(site, kBoard, {{"WriteMode", "anybody"}, {"MailToAdmin", "false"},
                             {"MailToSender", "false"}, {"ArticleNumber", "true"},
                             {"VirtualNumber", "false"}, {"FolderIcon", "true"}});
  }
  void TearDown() override { removeSite(site); }

  std::string db() const { return dbPath(site, kBoard); }
  std::string idx() const { return db() + ".idx"; }
  bool pg() const { return onPostgresStore(site); }

  // Whether the board has an index: its file, or its header row.
  bool hasIndex() {
    if (!pg()) return fs::exists(idx());
    return !siteSql(site, "SELECT 1 FROM palaver_index WHERE board = $1 AND key = 'h'::bytea", {kBoard}).empty();
  }
  // Every index row's key and the transaction that wrote it: a row written
  // again shows another.
  std::string indexRows() {
    return siteSql(site, "SELECT coalesce(string_agg(encode(key, 'hex') || ':' || xmin::text, ',' "
                         "ORDER BY key), '') FROM palaver_index WHERE board = $1", {kBoard})[0][0];
  }
  void removeIndex() {
    if (!pg()) fs::remove(idx());
    else siteSql(site, "DELETE FROM palaver_index WHERE board = '" + kBoard + "'");
  }
  // A copy of the index under a name, and the index put back from it.
  void saveIndexAs(const std::string& name) {
    if (!pg()) {
      fs::copy_file(idx(), idx() + "." + name, fs::copy_options::overwrite_existing);
      return;
    }
    siteSql(site, "SET client_min_messages = warning; CREATE TABLE IF NOT EXISTS \"index_" + name + "\" (LIKE palaver_index); DELETE FROM \"index_" +
                      name + "\"; INSERT INTO \"index_" + name + "\" SELECT * FROM palaver_index WHERE board = '" + kBoard + "'");
  }
  void restoreIndexFrom(const std::string& name) {
    if (!pg()) {
      fs::copy_file(idx() + "." + name, idx(), fs::copy_options::overwrite_existing);
      return;
    }
    siteSql(site, "DELETE FROM palaver_index WHERE board = '" + kBoard + "'; INSERT INTO palaver_index SELECT * FROM \"index_" +
                      name + "\"");
  }
  void forgetIndexCopy(const std::string& name) {
    if (!pg()) fs::remove(idx() + "." + name);
  }

  void setConf(const std::map<std::string, std::string>& conf) {
    std::map<std::string, std::string> records;
    for (auto& [k, v] : conf) records["conf." + k] = v;
    writeDb(db(), records);
  }

  // The index file's mtime is set far back before a page that should use it;
  // a page that wrote it (a write-back after finding it unusable) moves it.
  void markIndex() {
    if (pg()) {
      marked = indexRows();
      return;
    }
    struct timespec times[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, idx().c_str(), times, 0), 0) << idx();
  }
  bool indexUntouched() {
    if (pg()) return !marked.empty() && indexRows() == marked;
    struct stat st;
    return stat(idx().c_str(), &st) == 0 && st.st_mtim.tv_sec == 978307200;
  }

  // The page with the index as it is, and the page of the full pass (the
  // index file moved away for the request, then put back).
  std::pair<std::string, std::string> bothWays(const std::string& query, bool expectIndexUsed) {
    const bool had = hasIndex();
    if (had) markIndex();
    CgiResult withIndex = get(site, query);
    if (had && expectIndexUsed) {
      EXPECT_TRUE(indexUntouched()) << "index not used for " << query;
    }
    if (pg()) {
      if (had) saveIndexAs("kept");
      removeIndex();
      CgiResult fullPass = get(site, query);
      EXPECT_EQ(withIndex.status, fullPass.status) << query;
      removeIndex();
      if (had) restoreIndexFrom("kept");
      return {normalized(withIndex.out), normalized(fullPass.out)};
    }
    if (had) fs::rename(idx(), idx() + ".kept");
    CgiResult fullPass = get(site, query);
    EXPECT_EQ(withIndex.status, fullPass.status) << query;
    fs::remove(idx());
    if (had) fs::rename(idx() + ".kept", idx());
    return {normalized(withIndex.out), normalized(fullPass.out)};
  }

  void expectSame(const std::string& query, bool expectIndexUsed, const std::string& context) {
    auto [a, b] = bothWays(query, expectIndexUsed);
    EXPECT_EQ(a, b) << context << " " << query;
  }

  CgiResult post(int parent, const std::string& subject) {
    Multipart m;
    m.field("db", kBoard);
    m.field("mode", "writesave");
    m.field("num", std::to_string(parent));
    m.field("page", "1");
    m.field("ftype", "0");
    m.field("fval", "");
    m.field("pName", "poster");
    m.field("pEmail", "");
    m.field("pSubject", subject);
    m.field("pPassword", "");
    m.field("pText", "text of " + subject);
    return postMultipart(site, "", m);
  }

  std::set<int> existing() {
    std::set<int> nums;
    for (auto& [k, v] : readDb(db())) {
      auto dot = k.find(".Thread");
      if (dot != std::string::npos && dot + 7 == k.size() && k.rfind("conf.", 0) != 0)
        nums.insert(std::stoi(k.substr(0, dot)));
    }
    return nums;
  }

  Site site;
  std::string marked;  // PostgreSQL: indexRows() when the index was marked
};

// A board of records written directly: thread starts, replies to recent and
// to old articles, a chain deeper than the display depth, replies whose
// parent is missing, newer or not a number.
void seedBoard(const Site& site, std::mt19937& rng) {
  int n = 0;
  for (int i = 0; i < 30; ++i) {
    ++n;
    int parent = 0;
    if (n > 1 && rng() % 3) parent = 1 + static_cast<int>(rng() % static_cast<unsigned>(n - 1));
    addArticle(site, kBoard, n, parent, {{"Subject", "seed " + std::to_string(n)}});
  }
  for (int depth = 0; depth < 105; ++depth) {
    ++n;
    addArticle(site, kBoard, n, depth == 0 ? 3 : n - 1, {{"Subject", "chain " + std::to_string(n)}});
  }
  addArticle(site, kBoard, ++n, 9999, {{"Subject", "newer parent"}});
  addArticle(site, kBoard, ++n, 0, {{"Subject", "odd parent", }, {"Thread", "x7"}});
  addArticle(site, kBoard, ++n, 2, {{"Subject", "broken row"}, {"Name", "\x01missing"}});
}

TEST_F(OrderIndexTest, RandomStepsMatchTheFullPass) {
  std::mt19937 rng(20261214);
  seedBoard(site, rng);
  // The first list finds no index, serves the full pass and writes it back.
  EXPECT_FALSE(hasIndex());
  ASSERT_EQ(get(site, "db=" + kBoard).status, 0);
  ASSERT_TRUE(hasIndex());

  // Fewer on PostgreSQL, where every request is a new connection.
  const int steps = pg() ? 8 : 20;
  for (int step = 0; step < steps; ++step) {
    std::set<int> nums = existing();
    std::vector<int> list(nums.begin(), nums.end());
    auto pick = [&]() { return list.empty() ? 0 : list[rng() % list.size()]; };
    const int what = static_cast<int>(rng() % 100);
    std::string did;
    if (what < 30) {
      did = "post";
      ASSERT_EQ(post(0, "step " + std::to_string(step)).status, 0);
    } else if (what < 60) {
      int parent = pick();
      did = "reply to " + std::to_string(parent);
      ASSERT_EQ(post(parent, "re step " + std::to_string(step)).status, 0);
    } else if (what < 85 && !list.empty()) {
      int num = pick();
      did = "delete " + std::to_string(num);
      CgiResult r = get(site, "db=" + kBoard + "&mode=delete&num=" + std::to_string(num) + "&password=admin");
      ASSERT_EQ(r.status, 0) << r.out;
    } else if (what < 93 && !list.empty()) {
      int num = pick();
      did = "modify " + std::to_string(num);
      Multipart m;
      for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
               {"db", kBoard}, {"mode", "modifysave"}, {"num", std::to_string(num)}, {"page", "1"},
               {"ftype", "0"}, {"fval", ""}, {"password", "admin"}, {"pName", "changed"},
               {"pEmail", ""}, {"pSubject", "modified " + std::to_string(step)}, {"pPassword", ""},
               {"pText", "new text"}})
        m.field(k, v);
      CgiResult r = postMultipart(site, "", m);
      ASSERT_EQ(r.status, 0) << r.out;
    } else {
      did = "compaction";
      CgiResult r = get(site, "db=" + kBoard + "&mode=sync&password=admin");
      ASSERT_EQ(r.status, 0) << r.out;
    }
    const std::string context = "step " + std::to_string(step) + " (" + did + ")";
    ASSERT_TRUE(hasIndex()) << context;

    nums = existing();
    list.assign(nums.begin(), nums.end());
    for (const char* order : {"thread", "date"}) {
      // One page size a step, taking turns: pages that end inside a thread,
      // on its last reply, and pages of a whole board.
      for (int perPage : {std::vector<int>{3, 10, 40}[static_cast<size_t>(step) % 3]}) {
        setConf({{"ListOrder", order}, {"ArticlesPerPage", std::to_string(perPage)}});
        const int pages = static_cast<int>((list.size() + static_cast<size_t>(perPage) - 1) / static_cast<size_t>(perPage));
        // The first page, and in turn the last, one past it, or any other.
        const int other = step % 3 == 0 ? pages : step % 5 == 0 ? pages + 1
                                                 : 1 + static_cast<int>(rng() % static_cast<unsigned>(std::max(pages, 1)));
        std::set<int> shown = {1, other};
        for (int page : shown)
          expectSame("db=" + kBoard + "&mode=list&page=" + std::to_string(page), true,
                     context + " " + order + "/" + std::to_string(perPage));
      }
      // A search reads the records as before, index or not.
      if ((step % 2 == 0) == (std::string(order) == "thread"))
        expectSame("db=" + kBoard + "&mode=list&ftype=2&fval=re", false, context);
      // Article pages: neighbours, first and last of the order, a missing one.
      // An article picked at random, in turn with the first and last of the
      // numbers (the ends of the date order).
      std::set<int> reads = {pick()};
      if (step % 4 == 1) reads.insert(list.empty() ? 1 : list.front());
      if (step % 4 == 3) reads.insert(list.empty() ? 1 : list.back());
      for (int num : reads)
        expectSame("db=" + kBoard + "&mode=read&num=" + std::to_string(num) + "&page=1&ftype=0&fval=", true,
                   context + " " + order);
      if (step % 6 == 0)
        expectSame("db=" + kBoard + "&mode=read&num=" + std::to_string(pick()) + "&page=1&ftype=4&fval=text",
                   false, context + " " + order);
    }
    setConf({{"ListOrder", "thread"}, {"ArticlesPerPage", "10"}});
    if (HasFailure()) break;
  }
}

// The pages of a board whose index is in some doubtful state: each page is
// the full pass's, and afterwards the index is current again.
class StaleIndexTest : public OrderIndexTest {
 protected:
  void SetUp() override {
    OrderIndexTest::SetUp();
    std::mt19937 rng(7);
    seedBoard(site, rng);
    setConf({{"ArticlesPerPage", "10"}});
    ASSERT_EQ(get(site, "db=" + kBoard).status, 0);
    ASSERT_TRUE(hasIndex());
  }
  void expectPagesRight(const std::string& context) {
    for (const char* order : {"thread", "date"}) {
      setConf({{"ListOrder", order}});
      // Compared with the full pass before the index gets written back.
      saveIndexAs("doubtful");
      for (int page : {1, 2, 5}) {
        restoreIndexFrom("doubtful");
        expectSame("db=" + kBoard + "&mode=list&page=" + std::to_string(page), false,
                   context + " " + order);
      }
      restoreIndexFrom("doubtful");
      forgetIndexCopy("doubtful");
    }
    setConf({{"ListOrder", "thread"}});
    // A list page writes the index back; then it is used.
    ASSERT_EQ(get(site, "db=" + kBoard).status, 0);
    expectSame("db=" + kBoard + "&mode=list&page=3", true, context + " after write-back");
  }
};

TEST_F(StaleIndexTest, ArticlesAddedBehindTheIndex) {
  addArticle(site, kBoard, 200, 0, {{"Subject", "added behind"}});
  addArticle(site, kBoard, 201, 200, {{"Subject", "added behind 2"}});
  expectPagesRight("added");
}

TEST_F(StaleIndexTest, ArticleOnThePageDeletedBehindTheIndex) {
  std::set<int> nums = existing();
  const int newest = *nums.rbegin();
  const std::vector<const char*> fields = {"Name", "Email", "Subject", "Text", "Filename", "Filesize", "Date",
                                           "IP", "Domain", "Lines", "Access", "Thread", "Password"};
  if (pg()) {
    for (const char* field : fields)
      siteSql(site, "DELETE FROM palaver_record WHERE board = $1 AND key = convert_to($2, 'UTF8')",
              {kBoard, std::to_string(newest) + "." + field});
  } else {
    GDBM_FILE f = gdbm_open(db().c_str(), 0, GDBM_WRITER, 0, nullptr);
    ASSERT_NE(f, nullptr);
    for (const char* field : fields) {
      std::string key = std::to_string(newest) + "." + field;
      datum k{key.data(), static_cast<int>(key.size() + 1)};
      gdbm_delete(f, k);
    }
    gdbm_close(f);
  }
  // Page 1 of the date order shows the newest article; the thread order's
  // first pages show it too (a thread start or a reply of the seed).
  setConf({{"ListOrder", "date"}});
  saveIndexAs("stale");
  expectSame("db=" + kBoard + "&mode=list&page=1", false, "deleted");
  // The article next to it in the date order.
  restoreIndexFrom("stale");
  expectSame("db=" + kBoard + "&mode=read&num=" + std::to_string(*std::next(nums.rbegin())), false,
             "neighbour deleted");
}

// PostgreSQL: the same kinds of damage done to the rows.
TEST_F(StaleIndexTest, IndexRowsRemovedTruncatedOrDamaged) {
  if (!pg()) GTEST_SKIP() << "the index rows of the PostgreSQL store (IndexRemovedTruncatedOrDamaged: the file)";
  saveIndexAs("good");
  struct Case {
    std::string name, sql;
  };
  const std::string rows = "UPDATE palaver_index SET value = ";
  std::vector<Case> cases = {
      {"empty", "DELETE FROM palaver_index"},
      {"header truncated", rows + "substr(value, 1, length(value) / 3) WHERE key = 'h'::bytea"},
      {"header only", "DELETE FROM palaver_index WHERE key <> 'h'::bytea"},
      {"garbage", rows + "convert_to(repeat('x', 64), 'UTF8')"},
      {"chunk truncated", rows + "substr(value, 1, length(value) - 12) WHERE key = 'p0'::bytea"},
      {"one byte changed",
       rows + "set_byte(value, length(value) / 2, get_byte(value, length(value) / 2) # 90) WHERE key = 'p0'::bytea"},
      {"one header byte changed",
       rows + "set_byte(value, 8, get_byte(value, 8) # 1) WHERE key = 'h'::bytea"},
  };
  for (const Case& c : cases) {
    restoreIndexFrom("good");
    siteSql(site, c.sql);
    expectPagesRight(c.name);
  }
  removeIndex();
  expectSame("db=" + kBoard + "&mode=list&page=2", false, "removed");
  ASSERT_EQ(get(site, "db=" + kBoard).status, 0);
  EXPECT_TRUE(hasIndex());
  expectSame("db=" + kBoard + "&mode=list&page=2", true, "written back");
}

TEST_F(StaleIndexTest, IndexRemovedTruncatedOrDamaged) {
  if (pg()) GTEST_SKIP() << "the index file of a gdbm board (IndexRowsRemovedTruncatedOrDamaged: the rows)";
  const std::string good = readFile(idx());
  struct Case {
    std::string name, bytes;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  std::vector<Case> cases = {{"empty", ""}, {"truncated", good.substr(0, good.size() / 3)},
                             {"header only", good.substr(0, 512)}, {"garbage", std::string(8192, 'x')},
                             {"one byte changed", flipped}};
  for (const Case& c : cases) {
    writeFile(idx(), c.bytes);
    expectPagesRight(c.name);
  }
  fs::remove(idx());
  expectSame("db=" + kBoard + "&mode=list&page=2", false, "removed");
  ASSERT_EQ(get(site, "db=" + kBoard).status, 0);
  EXPECT_TRUE(fs::exists(idx()));
  expectSame("db=" + kBoard + "&mode=list&page=2", true, "written back");
}

TEST_F(StaleIndexTest, ReplacedDatabaseFileIsNotTrusted) {
  if (pg())
    GTEST_SKIP() << "no database file on PostgreSQL: a board removed takes its index rows "
                    "(StoreTest.IndexRecordsFollowTheBoardsTransaction)";
  // A restored copy: same conf.LastNum, another file, one article less.
  auto records = readDb(db());
  std::set<int> nums = existing();
  const int gone = *std::next(nums.begin(), 5);
  for (const char* field : {"Name", "Email", "Subject", "Text", "Filename", "Filesize", "Date", "IP",
                            "Domain", "Lines", "Access", "Thread", "Password"})
    records.erase(std::to_string(gone) + "." + field);
  fs::remove(db());
  writeDb(db(), records);
  expectPagesRight("restored copy");
}

TEST_F(StaleIndexTest, PostAfterAStaleIndexRebuildsIt) {
  addArticle(site, kBoard, 300, 0, {{"Subject", "behind"}});
  ASSERT_EQ(post(300, "reply after stale").status, 0);
  for (const char* order : {"thread", "date"}) {
    setConf({{"ListOrder", order}});
    expectSame("db=" + kBoard + "&mode=list&page=1", true, std::string("after post ") + order);
  }
}

}  // namespace
