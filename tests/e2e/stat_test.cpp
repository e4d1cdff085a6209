// The board program's statistics page over prepared access logs.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// Indexed by month number from 1 to 12, with slot 0 left blank. Each name has to match the page's
// own spelling byte for byte, June being "Jun", because tests compare titles, options and the
// period built from it with the output.
const char* const kMonths[] = {"",     "January", "February", "March",     "April",
                               "May",  "Jun",     "July",     "August",    "September",
                               "October", "November", "December"};

struct Today {
  int year, month, day;
};

// Local calendar date with a full year and a 1-based month, so month can index kMonths directly:
// tm_year 101 and tm_mon 0 become 2001 and 1.
Today today() {
  time_t now = time(nullptr);
  struct tm* t = localtime(&now);
  return {t->tm_year + 1900, t->tm_mon + 1, t->tm_mday};
}

// One access-log line at a fixed 10:00. It ends in a newline, so calls can be concatenated into a
// log; month and day are zero-padded, as in 2001/01/05.
std::string logLine(int year, int month, int day) {
  char buf[96];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d(10:00) mode=list       num=      from h (a)\n", year,
           month, day);
  return buf;
}

// The chart markup for one day. The height is the exact percentage while the image name goes in
// steps of ten, so 85 % is bar80 with height 85. No newline follows, because the page prints its
// bars as one unbroken run.
std::string bar(const std::string& image, int height) {
  return "<img src='/palaver/icon/stat/" + image + ".gif' border=1 width=8 height=" +
         std::to_string(height) + ">";
}

// The search resumes one character after each match, so overlapping occurrences would count too:
// "aa" occurs twice in "aaa".
int countOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// Every test gets a fresh site with one board, b. A test usually stores a log first, then calls
// stat(), which runs one real request, and compares the returned page text. That request logs
// itself before the figures are counted, so totals are one higher than the prepared lines unless
// logging is off.
class StatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = makeSite();
    // The width 600 and font size 2 come back in the expected markup below, so changing them here
    // breaks those comparisons.
    makeBoard(site, "b", {{"TableWidth", "600"}, {"FontSize", "2"}, {"WriteMode", "public"}});
  }
  void TearDown() override { removeSite(site); }

  // Months are asked for as year, month and day 00, such as 20010100. An empty date leaves the
  // parameter out altogether instead of sending it blank. The date goes into the query unescaped,
  // so callers must pass it already encoded.
  CgiResult stat(const std::string& date) {
    return get(site, "db=b&mode=stat" + (date.empty() ? "" : "&date=" + date));
  }

  // November 2000 to March 2001, with January 2001 holding 7, 6 and 1 hits
  // on days 1, 2 and 3. The request itself adds today's line.
  void prepareLog() {
    std::string log;
    log += logLine(2000, 11, 5);
    log += logLine(2000, 12, 31);
    for (int i = 0; i < 7; ++i) log += logLine(2001, 1, 1);
    for (int i = 0; i < 6; ++i) log += logLine(2001, 1, 2);
    log += logLine(2001, 1, 3);
    // Nothing is logged for February 2001, which leaves an empty month inside the range for
    // EmptyMonthInsideTheLog.
    log += logLine(2001, 3, 10);
    setAccessLines(site, "b", log);
  }

  Site site;
};

TEST_F(StatTest, PreparedMonthBarsLegendAndFigures) {
  prepareLog();
  CgiResult r = stat("20010100");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& out = r.out;
  Today now = today();

  EXPECT_TRUE(contains(out, "<br>\n<table border=0 width=600>\n"));
  EXPECT_TRUE(contains(out, "\n<!-- Title -->\n"));
  EXPECT_TRUE(contains(out, "    <th colspan=2><hr size=1 noshade><font size='4'><font size='5'>January</font>, "
                            "2001 statistics</font><hr size=1 noshade></th>\n"));
  // The period ends in the current month, not in March 2001, because this request's own line is
  // the newest in the log.
  char period[160];
  snprintf(period, sizeof period,
           "      Period from <font color=darkgreen>November, 2000</font> to "
           "<font color=darkgreen>%s, %d</font><br>\n",
           kMonths[now.month], now.year);
  EXPECT_TRUE(contains(out, period)) << out;
  EXPECT_TRUE(contains(out, "      This month accesses : 14 times<br>\n"));
  EXPECT_TRUE(contains(out, "      Total accesses : 18 times<br>\n"));  // 17 prepared + this request
  // The daily average divides by days that had hits, not by the length of the month: 14 hits over
  // 3 days is 4.67, cut to 4, where 14 over 31 would give 0.
  EXPECT_TRUE(contains(out, "    <td align=left><font size='2' face='Arial'>\n"
                            "      <font color=gray>-</font> Max Hits / Day  : 7<br>"
                            "      <font color=gray>-</font> Avg Hits / Day  : 4<br>"
                            "      <font color=gray>-</font> Avg Hits / Hour : 0<br>"
                            "    </font></td>\n"))
      << out;

  // Bars: 7 of 7 is 100 %, 6 of 7 is 85 % (height 85), 1 of 7 is 14 % (14).
  std::string bars = "<font size='2'>" + bar("bar90", 100) + bar("bar80", 85) + bar("bar10", 14);
  // Days without hits still get a bar of height 0, so the row always has 31 images.
  for (int day = 4; day <= 31; ++day) bars += bar("bar00", 0);
  // The baseline is as wide as the row above it: 31 bars of 8 pixels plus a 1-pixel border on each
  // side make 310.
  bars += "<br>\n      <img src='/palaver/icon/stat/under.gif' border=0 width=310><br>\n</font>";
  EXPECT_TRUE(contains(out, bars)) << out;
  EXPECT_TRUE(contains(out, "    <table height=100 border=1 cellpadding=2 cellspacing=0 bordercolordark=white "
                            "bordercolorlight=black><tr><td bgcolor=f0f5fe valign=bottom>\n"));

  // Legend for maxPerDay 7.
  const int percents[] = {90, 80, 70, 60, 50, 40, 30, 20, 10, 0};
  // Each threshold is the percentage of the busiest day, rounded down: 90 % of 7 is 6.3, giving 6,
  // and 10 % is 0.7, giving 0. The three arrays run in parallel.
  const int hits[] = {6, 5, 4, 4, 3, 2, 2, 1, 0, 0};
  const char* images[] = {"bar90", "bar80", "bar70", "bar60", "bar50",
                          "bar40", "bar30", "bar20", "bar10", "bar00"};
  for (int i = 0; i < 10; ++i) {
    char line[200];
    snprintf(line, sizeof line,
             "      <img src='/palaver/icon/stat/%s.gif' border=1 width=8 height=8> &gt; %02d %% : %d hits<br>\n",
             images[i], percents[i], hits[i]);
    EXPECT_TRUE(contains(out, line)) << line;
  }

  // Month list from the log's first month to its last (today's line).
  EXPECT_TRUE(contains(out, "        <option value='20001100' >2000, November</option>\n"
                            "        <option value='20001200' >2000, December</option>\n"
                            "        <option value='20010100' selected>2001, January</option>\n"
                            "        <option value='20010200' >2001, February</option>\n"));
  EXPECT_FALSE(contains(out, "2000, October"));
  // Both end months count, hence the final + 1: in March 2001 this would be 12 + 3 - 11 + 1 = 5,
  // November to March.
  int months = (now.year - 2000) * 12 + now.month - 11 + 1;
  EXPECT_EQ(countOf(out, "        <option value='"), months);
  char last[64];
  // Including the closing select tag proves that nothing follows the current month in the list.
  snprintf(last, sizeof last, "<option value='%04d%02d00' >%04d, %s</option>\n        </select>", now.year,
           now.month, now.year, kMonths[now.month]);
  EXPECT_TRUE(contains(out, last));
  EXPECT_TRUE(contains(out, "      <form method='post' action='Palaver.cgi'>\n"
                            "        <input type='hidden' name='db' value='b'>\n"
                            "        <input type='hidden' name='mode' value='stat'>\n"
                            "        <select name='date'>\n"));
  EXPECT_TRUE(contains(out, "<input type='submit' value='Analysis' onfocus='this.blur()' style='cursor:hand; "
                            "height:19px; border-width:1; border-style:ridge; border-color:#d0d0d0; "
                            "background-color:#dfdfdf;'>"));

  // Previous and next month, and the list.
  EXPECT_TRUE(contains(out, "<a href='Palaver.cgi?db=b&mode=stat&date=20001200' onfocus='this.blur()' "
                            "onMouseOver=\"window.status=('Analysis previous month : December, 2000'); "
                            "return true;\"><img src='/palaver/icon/up.gif' border=0 alt='Backward'></a>"));
  EXPECT_TRUE(contains(out, "<a href='Palaver.cgi?db=b&mode=stat&date=20010200' onfocus='this.blur()' "
                            "onMouseOver=\"window.status=('Analysis next month : February, 2001'); "
                            "return true;\"><img src='/palaver/icon/down.gif' border=0 alt='Backward'></a>"));
  EXPECT_TRUE(contains(out, "<a href='Palaver.cgi?db=b' onfocus='this.blur()' "
                            "onMouseOver=\"window.status=('Back to the list'); return true;\">"
                            "<img src='/palaver/icon/list.gif' border=0 alt='List'></a>"));
  EXPECT_TRUE(contains(out, "</table>\n"));
}

TEST_F(StatTest, EmptyMonthInsideTheLog) {
  prepareLog();
  CgiResult r = stat("20010200");
  ASSERT_EQ(r.status, 0) << r.out;
  // February is drawn with 31 columns as well; the chart does not follow the month's length.
  EXPECT_EQ(countOf(r.out, bar("bar00", 0)), 31);
  // With no hits there is no day to divide by, and the figures must still come out as 0.
  EXPECT_TRUE(contains(r.out, "Max Hits / Day  : 0<br>"));
  EXPECT_TRUE(contains(r.out, "Avg Hits / Day  : 0<br>"));
  // The first count finds all ten legend rows, the second only those with a threshold of 0; equal
  // counts mean every threshold is 0.
  EXPECT_EQ(countOf(r.out, " hits<br>\n"), 10);
  EXPECT_EQ(countOf(r.out, " : 0 hits<br>\n"), 10);
  EXPECT_TRUE(contains(r.out, "date=20010100"));
  EXPECT_TRUE(contains(r.out, "date=20010300"));
}

TEST_F(StatTest, YearBoundariesOfTheLinks) {
  prepareLog();
  CgiResult dec = stat("20001200");
  EXPECT_TRUE(contains(dec.out, "date=20001100' onfocus='this.blur()' onMouseOver=\"window.status=('Analysis previous month : November, 2000')"));
  EXPECT_TRUE(contains(dec.out, "date=20010100' onfocus='this.blur()' onMouseOver=\"window.status=('Analysis next month : January, 2001')"));
  // The log's first month has no previous link.
  CgiResult nov = stat("20001100");
  EXPECT_FALSE(contains(nov.out, "Analysis previous month"));
  EXPECT_TRUE(contains(nov.out, "Analysis next month : December, 2000"));
}

TEST_F(StatTest, MonthBeforeTheLog) {
  prepareLog();
  CgiResult r = stat("19990500");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "<font size='5'>May</font>, 1999 statistics"));
  // May 1999 lies outside the month list, so no option can be preselected.
  EXPECT_FALSE(contains(r.out, " selected>"));
  EXPECT_FALSE(contains(r.out, "Analysis previous month"));
  // The next link steps one calendar month to June 1999; it does not jump to the log's first
  // month.
  EXPECT_TRUE(contains(r.out, "Palaver.cgi?db=b&mode=stat&date=19990600"));
}

TEST_F(StatTest, WithoutDateTheCurrentMonthIncludingThisRequest) {
  Today now = today();
  CgiResult r = stat("");
  ASSERT_EQ(r.status, 0) << r.out;
  char title[96];
  snprintf(title, sizeof title, "<font size='5'>%s</font>, %04d statistics", kMonths[now.month], now.year);
  EXPECT_TRUE(contains(r.out, title));
  EXPECT_TRUE(contains(r.out, "This month accesses : 1 times<br>"));
  EXPECT_TRUE(contains(r.out, "Total accesses : 1 times<br>"));
  EXPECT_TRUE(contains(r.out, "Max Hits / Day  : 1<br>"));
  // A single hit is also the day's maximum, so its bar stands at 100 %.
  EXPECT_EQ(countOf(r.out, bar("bar90", 100)), 1);
  EXPECT_EQ(countOf(r.out, "        <option value='"), 1);
  EXPECT_TRUE(contains(r.out, " selected>"));
}

TEST_F(StatTest, UnreadableMonthShowsTheCurrentMonth) {
  prepareLog();
  Today now = today();
  char title[96];
  snprintf(title, sizeof title, "<font size='5'>%s</font>, %04d statistics", kMonths[now.month], now.year);
  // Month 13, month 0, letters, a missing month, a letter among the digits and an encoded space
  // must each fall back to the current month without an error status.
  for (std::string date : {"20011300", "20010000", "abc", "2001", "2001x1", "%20"}) {
    CgiResult r = stat(date);
    EXPECT_EQ(r.status, 0) << date;
    EXPECT_TRUE(contains(r.out, title)) << date;
  }
}

TEST_F(StatTest, LoggingDisabled) {
  site.keys["LogDirectory"] = "";
  writeConf(site);
  CgiResult r = stat("");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Sorry, Logging is disabled by system administrator."));
}

TEST_F(StatTest, EmptyLogShowsTheCurrentMonthOnly) {
  // A test of one host's file: without a log directory the board program
  // reads a file of the log's name under the base path. On PostgreSQL a site
  // without a log directory keeps no access records and its statistics say
  // logging is disabled (LoggingDisabled, on both stores); with one, the
  // request is recorded before the records are counted, so a board's
  // records are never empty (WithoutDateTheCurrentMonthIncludingThisRequest;
  // an empty month: EmptyMonthInsideTheLog).
  if (onPostgresStore(site))
    GTEST_SKIP() << "one host's file read as the log; on PostgreSQL no log directory is LoggingDisabled, and an "
                    "empty month is EmptyMonthInsideTheLog";
  // Without a log directory the board writes no log; a file of the name
  // under the base path is read as the log.
  site.keys["LogDirectory"] = "";
  writeConf(site);
  // The empty file has to exist: with the same settings and no such file, LoggingDisabled expects
  // status 1 and an apology.
  writeFile(site.dir + "/access_log.b", "");
  Today now = today();
  CgiResult r = stat("20010100");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "<font size='5'>January</font>, 2001 statistics"));
  // No log is written here, so even this request is not counted.
  EXPECT_TRUE(contains(r.out, "Total accesses : 0 times<br>"));
  EXPECT_EQ(countOf(r.out, bar("bar00", 0)), 31);
  EXPECT_EQ(countOf(r.out, "        <option value='"), 1);
  char option[96];
  snprintf(option, sizeof option, "<option value='%04d%02d00' >%04d, %s</option>", now.year, now.month,
           now.year, kMonths[now.month]);
  EXPECT_TRUE(contains(r.out, option));
  char period[128];
  snprintf(period, sizeof period, "Period from <font color=darkgreen>%s, %d</font> to <font color=darkgreen>%s, %d</font>",
           kMonths[now.month], now.year, kMonths[now.month], now.year);
  EXPECT_TRUE(contains(r.out, period));
}

TEST_F(StatTest, LongLinesAndUndatedLinesCountOnce) {
  std::string log = logLine(2001, 1, 5);
  // A dated line of over 5000 characters must count as one hit on January 6, not as several
  // pieces.
  log += "2001/01/06" + std::string(5000, 'x') + "\n";
  log += "garbage line\n";
  log += logLine(2001, 1, 5);
  setAccessLines(site, "b", log);
  CgiResult r = stat("20010100");
  ASSERT_EQ(r.status, 0);
  // Two hits on January 5 and the long line on January 6. The undated line belongs to no month and
  // shows up only in the total.
  EXPECT_TRUE(contains(r.out, "This month accesses : 3 times<br>"));
  EXPECT_TRUE(contains(r.out, "Total accesses : 5 times<br>"));  // 4 + this request
  EXPECT_TRUE(contains(r.out, "Max Hits / Day  : 2<br>"));
  // 3 hits over 2 days with hits is 1.5, cut to 1.
  EXPECT_TRUE(contains(r.out, "Avg Hits / Day  : 1<br>"));
}

}  // namespace
