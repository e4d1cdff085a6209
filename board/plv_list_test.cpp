/*
 * Checks the board's article ordering, its search and highlighting, and the small date and icon
 * helpers. For the ordering, two paths take the same records: fastOrder goes through recordMatches
 * and orderArticles, while referenceOrder repeats the walk with plain linear scans, and plain
 * turns both results into comparable pairs. Hand-written boards pin the place of threads, replies
 * and missing parents; random boards then compare the two paths over several searches. Records
 * must be handed in newest first, since a parent counts only when it stands later in the list.
 */
#include "board/plv_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cgikit/test_support.h"

namespace {

// ---- a reference walk, step by step as the ordering is described ----

std::string upper(std::string s) {
  // Folds by byte value, so no locale plays a part: 0x61 becomes 0x41, while 0xe0 stays 0xe0.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return s;
}

bool referenceFind(const std::optional<std::string>& text, const std::string& needle) {
  return text && upper(*text).find(upper(needle)) != std::string::npos;
}

// findfval over a record: every record the bits name is read, then tested.
bool referenceMatch(const ArticleRecord& r, int ftype, const std::string& fval) {
  if (fval.empty() || ftype == 0) return true;
  // The bits add up: ftype 3 accepts a hit in name, filename or subject. An ftype with none of the
  // bits 1, 2 and 4, such as 8, leaves found false and lists nothing.
  bool found = false;
  if (ftype & 1) found = found || referenceFind(r.name, fval) || referenceFind(r.filename, fval);
  if (ftype & 2) found = found || referenceFind(r.subject, fval);
  if (ftype & 4) found = found || referenceFind(r.text, fval);
  return found;
}

// get_index, adjust_index and date_index/thread_index with linear scans.
// The stack grows without bound; depths are capped at 101.
std::vector<OrderEntry> referenceOrder(const std::vector<ArticleRecord>& board, int ftype,
                                       const std::string& fval, bool thread) {
  std::vector<ParentEntry> d;
  for (const ArticleRecord& r : board)
    if (referenceMatch(r, ftype, fval)) d.push_back({r.num, r.thread});
  // A parent counts only when it is listed further down, that is, older. Replies to filtered,
  // deleted, newer or own numbers get parent 0 and become thread starts; the walk below begins
  // only at parent 0 and would otherwise leave them out.
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i].parent == 0) continue;
    bool found = false;
    for (size_t j = i + 1; j < d.size(); ++j)
      if (d[j].num == d[i].parent) found = true;
    if (!found) d[i].parent = 0;
  }
  std::vector<OrderEntry> t;
  if (!thread) {
    for (const ParentEntry& e : d) t.push_back({e.num, 0});
    return t;
  }
  // Looks from position towards newer articles for the nearest reply to current, so the replies to
  // one parent come out oldest first.
  auto findThread = [&](int current, int position) {
    for (int k = position - 1; k >= 0; --k)
      if (d[static_cast<size_t>(k)].parent == current) return k;
    return -1;
  };
  // Each pair holds a parent and the index of the reply last taken from it. The inner loop ends
  // only when the stack is empty, so the next thread start can reuse it.
  std::vector<std::pair<int, int>> stack;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i].parent != 0) continue;
    t.push_back({d[i].num, 0});
    int current = d[i].num;
    int position = static_cast<int>(i);
    for (;;) {
      int p = findThread(current, position);
      if (p >= 0) {
        stack.push_back({current, p});
        // The push came first, so the stack size is the depth: 1 for a direct reply, 2 for a reply
        // to that one.
        t.push_back({d[static_cast<size_t>(p)].num, std::min(static_cast<int>(stack.size()), 101)});
        current = d[static_cast<size_t>(p)].num;
        position = p;
      } else {
        if (stack.empty()) break;
        // No further reply: return to the parent and search on above the reply just finished. With
        // parents 0, 1, 0, 1, 2 for articles 1 to 5, the walk goes 1, 2, 5, falls back through 2
        // to 1, and takes 4 next.
        current = stack.back().first;
        position = stack.back().second;
        stack.pop_back();
      }
    }
  }
  return t;
}

// The ordering under test, fed the same way the list feeds it.
std::vector<OrderEntry> fastOrder(const std::vector<ArticleRecord>& board, int ftype,
                                  const std::string& fval, bool thread) {
  std::vector<ParentEntry> listed;
  for (const ArticleRecord& r : board)
    if (recordMatches(r, ftype, fval)) listed.push_back({r.num, r.thread});
  return orderArticles(listed, thread ? OrderKind::Thread : OrderKind::Date);
}

using Order = std::vector<std::pair<int, int>>;
Order plain(const std::vector<OrderEntry>& order) {
  Order out;
  for (const OrderEntry& e : order) out.push_back({e.num, e.depth});
  return out;
}

// A board newest first; threads[k] is the Thread value of article k+1.
std::vector<ArticleRecord> board(const std::vector<int>& threads) {
  std::vector<ArticleRecord> b;
  for (int n = static_cast<int>(threads.size()); n >= 1; --n) {
    ArticleRecord r;
    r.num = n;
    r.thread = threads[static_cast<size_t>(n - 1)];
    b.push_back(r);
  }
  return b;
}

// A random board with gaps (deleted articles), replies to missing and to
// deleted articles, hostile parents (not older), deep chains and short texts
// from a small alphabet so that searches hit and miss.
std::vector<ArticleRecord> randomBoard(std::mt19937& rng, int last) {
  std::uniform_int_distribution<int> percent(0, 99);
  auto word = [&](int length) {
    std::string s;
    for (int i = 0; i < length; ++i) s += "abAB c"[rng() % 6];
    return s;
  };
  std::vector<ArticleRecord> b;
  int chainTip = 0;
  for (int n = 1; n <= last; ++n) {
    int kind = percent(rng);
    ArticleRecord r;
    r.num = n;
    // The bands of kind: 25 percent start a thread, 20 continue the chain, 45 point at 1 to n, the
    // article itself included, 5 at one of the five numbers after it, and the rest get 0, -1 or
    // -2.
    if (kind < 25) r.thread = 0;
    else if (kind < 45) r.thread = chainTip;  // a deep chain
    else if (kind < 90) r.thread = 1 + static_cast<int>(rng() % static_cast<unsigned>(n));
    else if (kind < 95) r.thread = n + 1 + static_cast<int>(rng() % 5);  // not older
    else r.thread = -static_cast<int>(rng() % 3);
    // Set before the deletion check, so a chain can run into a deleted article and break there.
    chainTip = n;
    if (percent(rng) < 80) r.name = word(4);
    if (percent(rng) < 30) r.filename = word(5) + ".txt";
    if (percent(rng) < 90) r.subject = word(6);
    if (percent(rng) < 90) r.text = word(12);
    if (percent(rng) < 15) continue;  // deleted: no Thread record, not on the board
    b.push_back(r);
  }
  std::reverse(b.begin(), b.end());
  return b;
}

}  // namespace

TEST(OrderTest, ThreadExamples) {
  // 1 start, 2 reply to 1, 3 start, 4 reply to 1, 5 reply to 2.
  auto b = board({0, 1, 0, 1, 2});
  // Threads stay newest first, so 3 leads. Inside a thread replies are oldest first: 2 brings its
  // own reply 5 along before 4 has its turn.
  EXPECT_EQ(plain(fastOrder(b, 6, "", true)), (Order{{3, 0}, {1, 0}, {2, 1}, {5, 2}, {4, 1}}));
  EXPECT_EQ(plain(fastOrder(b, 6, "", false)), (Order{{5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}}));

  // 2 deleted, its reply 5 re-pointed to 1.
  std::vector<ArticleRecord> deleted = board({0, 1, 0, 1, 1});
  deleted.erase(deleted.begin() + 3);  // article 2
  EXPECT_EQ(plain(fastOrder(deleted, 6, "", true)), (Order{{3, 0}, {1, 0}, {4, 1}, {5, 1}}));

  // A search that lists 5 but not its parent 2: 5 starts a thread in its
  // own place among the starts.
  for (ArticleRecord& r : b) r.subject = r.num == 2 ? "other" : "match";
  EXPECT_EQ(plain(fastOrder(b, 2, "MATCH", true)), (Order{{5, 0}, {3, 0}, {1, 0}, {4, 1}}));

  EXPECT_TRUE(orderArticles({}, OrderKind::Thread).empty());
}

TEST(OrderTest, ParentsThatAreNotOlderStartThreads) {
  // 3 points at itself, 2 at the younger 4, 1 at a missing 0-less number.
  auto b = board({7, 4, 3, 0});
  EXPECT_EQ(plain(fastOrder(b, 6, "", true)), (Order{{4, 0}, {3, 0}, {2, 0}, {1, 0}}));
}

TEST(OrderTest, DeepChainsAreListedOnceAtTheDeepestIndentation) {
  const int length = 350;
  std::vector<int> threads(length);
  for (int n = 1; n <= length; ++n) threads[static_cast<size_t>(n - 1)] = n - 1;
  threads.push_back(50);  // a late reply to an article in the middle of the chain
  threads.push_back(0);
  auto order = orderArticles(
      [&] {
        std::vector<ParentEntry> listed;
        for (const ArticleRecord& r : board(threads)) listed.push_back({r.num, r.thread});
        return listed;
      }(),
      OrderKind::Thread);
  // This must stop the test on a mismatch, because the loop below indexes up to length.
  ASSERT_EQ(order.size(), threads.size());
  EXPECT_EQ(order[0].num, length + 2);
  for (int k = 1; k <= length; ++k) {
    EXPECT_EQ(order[static_cast<size_t>(k)].num, k);
    // Article k hangs k - 1 levels below article 1; past kMaxThreadDepth the depth stays put, but
    // the article is still listed.
    EXPECT_EQ(order[static_cast<size_t>(k)].depth, std::min(k - 1, kMaxThreadDepth));
  }
  // Article 351 replies to 50, whose older reply is 51. The chain from 51 to 350 therefore comes
  // first, then 351, one level below 50, which has depth 49.
  EXPECT_EQ(order.back().num, length + 1);
  EXPECT_EQ(order.back().depth, 50);
  EXPECT_EQ(plain(order), plain(referenceOrder(board(threads), 6, "", true)));
}

TEST(OrderTest, MatchesTheReferenceWalkOnRandomBoards) {
  // The fixed seed repeats the same boards with the same standard library; how
  // uniform_int_distribution maps the engine's numbers is up to the implementation.
  std::mt19937 rng(20240611);
  const std::vector<std::pair<int, std::string>> searches = {
      {6, ""}, {2, "ab"}, {1, "A"}, {4, "bb c"}, {7, "aB"}, {3, "TXT"}, {0, "ab"}, {8, "ab"}};
  for (int round = 0; round < 60; ++round) {
    int last = round < 50 ? 1 + static_cast<int>(rng() % 120) : 800;
    auto b = randomBoard(rng, last);
    for (const auto& [ftype, fval] : searches) {
      for (bool thread : {true, false}) {
        // The assertion ends the test at the first difference, and its message names the round and
        // search that reproduce it.
        ASSERT_EQ(plain(fastOrder(b, ftype, fval, thread)), plain(referenceOrder(b, ftype, fval, thread)))
            << "round " << round << " ftype " << ftype << " fval '" << fval << "' thread " << thread;
      }
    }
  }
}

TEST(OrderTest, SparseNumbersUseTheSameOrder) {
  // Numbers far apart exercise the lookup without a dense table.
  std::vector<ParentEntry> listed = {{900000, 5}, {700000, 5}, {600000, 700000}, {5, 0}, {3, 900000}};
  // 600000 and 3 reply to newer numbers, so both become starts. Under 5 the older reply 700000
  // comes before 900000.
  EXPECT_EQ(plain(orderArticles(listed, OrderKind::Thread)),
            (Order{{600000, 0}, {5, 0}, {700000, 1}, {900000, 1}, {3, 0}}));
}

TEST(SearchTest, StrfindIgnoresAsciiCaseOnly) {
  struct Case {
    const char* text;
    const char* needle;
    int found;
  } cases[] = {
      {"ABC", "abc", 1}, {"aBc", "abc", 1}, {"abc", "ABC", 1}, {"xyz", "abc", 0},
      {"anything", "", 1}, {"", "", 1}, {"", "a", 0},
      {"\xb0\xa1\xb0\xa2", "\xb0\xa1", 1},  // identical EUC-KR bytes
      {"\xb0\xa1", "\xb0\xc1", 0},          // different high bytes never fold
      {"\x82\x61", "\x82\x41", 1},          // a low trail byte folds like a letter
  };
  for (const Case& c : cases) EXPECT_EQ(strfind(c.text, c.needle), c.found) << c.text << " / " << c.needle;
  EXPECT_EQ(strfind(nullptr, "a"), 0);
  EXPECT_EQ(strfind("a", nullptr), 0);
  // The hex escape ends at z because z is no hex digit; a letter from a to f there would be read
  // as part of it.
  std::string s = "mIxed-\xe0z";
  strbig(s);
  EXPECT_EQ(s, "MIXED-\xe0Z");
}

TEST(SearchTest, RecordMatchesNamesTheFieldsOfEachBit) {
  ArticleRecord r;
  r.name = "kim";
  r.filename = "report.doc";
  r.subject = "hello";
  r.text = "body";
  EXPECT_TRUE(recordMatches(r, 1, "REPORT"));
  EXPECT_FALSE(recordMatches(r, 1, "hello"));
  EXPECT_TRUE(recordMatches(r, 2, "hello"));
  EXPECT_TRUE(recordMatches(r, 4, "BODY"));
  EXPECT_FALSE(recordMatches(r, 8, "body"));
  EXPECT_TRUE(recordMatches(r, 0, "zzz"));
  EXPECT_TRUE(recordMatches(r, 7, ""));
  ArticleRecord empty;
  EXPECT_FALSE(recordMatches(empty, 7, "a"));
}

TEST(SearchTest, HighlightStr) {
  // Hits do not overlap: aaaa holds two of aa, aaa holds one and a rest. Mode 1 compares the raw
  // text and escapes it on output, so a search word with angle brackets still hits; mode 10 leaves
  // tags as they stand.
  struct Case {
    int mode;
    const char* text;
    const char* search;
    const char* out;
  } cases[] = {
      {1, "aaaa", "aa", "<font color=red>aa</font><font color=red>aa</font>"},
      {1, "aaa", "aa", "<font color=red>aa</font>a"},
      {11, "CGI board", "cgi", "<font color=red>CGI</font> board"},
      {1, "x <b>&\"y", "<b>&\"", "x <font color=red>&lt;b&gt;&amp;&quot;</font>y"},
      {10, "<a href='x'>x</a>", "href", "<a <font color=red>href</font>='x'>x</a>"},
      {11, "a  b", "", "a &nbsp;b"},
      {11, "no match", "zz", "no match"},
      {11, "ab\ncd", "B\nC", "a<font color=red>b\nc</font>d"},
  };
  for (const Case& c : cases) {
    // highlightStr prints to stdout, so a child process runs it and its output is collected. The
    // flush pushes out what stdio still buffers.
    auto result = cgikit_test::runChild([&] {
      highlightStr(c.mode, c.text, c.search);
      std::fflush(stdout);
    });
    EXPECT_EQ(result.out, c.out) << c.text << " / " << c.search;
  }
}

TEST(ListHelpersTest, DayCounts) {
  // Day 1 is the first day of 1970, so February 1 is 31 + 1 = 32 and the next January 1 is 365 + 1
  // = 366.
  EXPECT_EQ(yearDays(1970, 1, 1), 1);
  EXPECT_EQ(yearDays(1970, 2, 1), 32);
  EXPECT_EQ(yearDays(1971, 1, 1), 366);
  EXPECT_EQ(yearDays(2000, 3, 1) - yearDays(2000, 2, 28), 2);  // 2000 is a leap year
  EXPECT_EQ(yearDays(1900, 3, 1) - yearDays(1900, 2, 28), 1);  // before 1970: months only
  EXPECT_EQ(yearDays(2001, 13, 1), yearDays(2002, 1, 1));      // month 13 stays in the table
  // Months are held within range: 99 counts like 13, and -5 like January.
  EXPECT_EQ(yearDays(2001, 99, 1), yearDays(2002, 1, 1));
  EXPECT_EQ(yearDays(2001, -5, 3), yearDays(2001, 1, 3));
  EXPECT_EQ(leapYear(1900), 0);
  EXPECT_EQ(leapYear(2000), 1);
  EXPECT_EQ(leapYear(2024), 1);
  EXPECT_EQ(leapYear(2023), 0);
  // A day still to come gives 0, not a negative count. The bound of 7300 days in the next check
  // needs a clock later than 2018.
  EXPECT_EQ(daysAgo(9999, 12, 31), 0);
  EXPECT_GT(daysAgo(1999, 1, 1), 365 * 20);
  EXPECT_EQ(monthAbbrev(1), "Jan");
  EXPECT_EQ(monthAbbrev(12), "Dec");
  EXPECT_EQ(monthAbbrev(0), "00");
  EXPECT_EQ(monthAbbrev(13), "13");
}

TEST(ListHelpersTest, FindExtIcon) {
  SiteConfig site;
  site.HtmlBasePath = "/pv";
  site.IconTypeDefault = "default.gif";
  site.IconTypeUnknown = "unknown.gif";
  // ZIP is named under two keys, and a.zip must take the IconType-ZIP entry. README is matched as
  // a whole file name, since it has no dot.
  SettingsList list = {{"IconType-ZIP", "zip.gif"},      {"IconTypeText-TXT", "txt.gif"},
                       {"IconTypeImage-JPEG", "jpg.gif"}, {"IconTypeSound-MP3", "mp3.gif"},
                       {"IconTypeMovie-MPG", "mpg.gif"},  {"IconTypeImage-ZIP", "never.gif"},
                       {"IconTypeText-README", "txt.gif"}};
  // kind is the value plv_read switches on to choose how an attachment is shown; 0 stands for an
  // empty file name, and 1 also covers unknown extensions.
  struct Case {
    const char* file;
    int kind;
    const char* url;
  } cases[] = {
      {"", 0, "/pv/default.gif"},          {"a.zip", 1, "/pv/zip.gif"},
      {"notes.TXT", 2, "/pv/txt.gif"},     {"photo.jpeg", 3, "/pv/jpg.gif"},
      {"x.y.mp3", 4, "/pv/mp3.gif"},       {"clip.mpg ", 5, "/pv/mpg.gif"},
      {"archive.xyz", 1, "/pv/unknown.gif"}, {"readme", 2, "/pv/txt.gif"},
      {"noext.", 1, "/pv/unknown.gif"},
  };
  for (const Case& c : cases) {
    std::string url;
    EXPECT_EQ(findExtIcon(list, site, c.file, url), c.kind) << c.file;
    EXPECT_EQ(url, c.url) << c.file;
  }
}
