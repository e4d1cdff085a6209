// The statistics page: one calendar month of a board's access log as a bar
// per day, with the busiest day, averages, totals and month navigation.
#include "board/plv_stat.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "siteconf/access_log.h"
#include "store/site_store.h"
#include "board/plv.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/page_style.h"
#include "cgikit/settings.h"

namespace {

// Index 0 is an empty placeholder, so a month number 1-12 indexes the table directly;
// statMonthName checks the range before it reads here.
const char* const kMonthNames[] = {"",     "January", "February", "March",     "April",
                                   "May",  "Jun",     "July",     "August",    "September",
                                   "October", "November", "December"};

constexpr const char* kButtonStyle =
    "cursor:hand; height:19px; border-width:1; border-style:ridge; border-color:#d0d0d0; "
    "background-color:#dfdfdf;";

// Year, month and day a log line begins with ("%04d/%02d/%02d"); false when
// it does not begin with a date of a month 1-12.
bool parseLineDate(const char* line, int& year, int& month, int& day) {
  LogDate date;
  // The outputs stay untouched when the line is refused. The day is not checked here, so a caller
  // that uses it as an index tests 1-31 itself.
  if (!parseLogDate(line, date) || date.month < 1 || date.month > 12) return false;
  year = date.year;
  month = date.month;
  day = date.day;
  return true;
}

// Leading digits count and the rest is ignored: "100px" gives 100, and text without a number gives
// 0.
int toInt(const std::string& text) { return std::atoi(text.c_str()); }

// The anchor of the navigation icons.
void navLink(const SiteConfig& site, const BoardRequest& req, const std::string& query,
             const std::string& status, const std::string& icon, const char* alt) {
  // The query goes out as it stands behind the encoded db, so it must be empty or begin with "&"
  // and already be fit for a URL.
  printf("      <a href='%s?db=%s%s' %s%s>"
         "<img src='%s/%s' border=0 alt='%s'></a>\n",
         hAttr(site.selfUrl).c_str(), hURLencode(req.db).c_str(), query.c_str(), blurOnFocus(),
         statusOnHover(status).c_str(), hAttr(site.HtmlBasePath).c_str(), hAttr(sharpImage(icon)).c_str(), alt);
}

}  // namespace

const char* statMonthName(int month) {
  return month >= 1 && month <= 12 ? kMonthNames[month] : "";
}

// "20240300" gives year 2024 and month 3; the last two digits are not read. Both outputs are
// written even when the result is false, so the caller has to replace them then, as plv_stat does.
bool parseStatDate(const std::string& date, int& year, int& month) {
  year = std::atoi(date.substr(0, 4).c_str());
  // The length test keeps substr from throwing on a value shorter than four characters.
  month = date.size() > 4 ? std::atoi(date.substr(4, 2).c_str()) : 0;
  return month >= 1 && month <= 12;
}

StatBar statBar(std::int64_t hits, std::int64_t maxPerDay, std::int64_t maxHeight) {
  // A month without hits has a maximum of 0; this avoids dividing by it.
  if (maxPerDay <= 0) return {0, 0};
  // Multiplying first lets the integer division truncate only the final result: 10 hits with a
  // maximum of 40 and a height of 200 give height 50 and percent 25.
  return {maxHeight * hits / maxPerDay, hits * 100 / maxPerDay};
}

// Tested from the top down, with each bound belonging to its own band: 90 to 100 take StatBar90,
// 89 takes StatBar80. The result refers into site and is valid only as long as site is.
const std::string& statBandImage(const SiteConfig& site, std::int64_t percent) {
  if (percent >= 90) return site.StatBar90;
  if (percent >= 80) return site.StatBar80;
  if (percent >= 70) return site.StatBar70;
  if (percent >= 60) return site.StatBar60;
  if (percent >= 50) return site.StatBar50;
  if (percent >= 40) return site.StatBar40;
  if (percent >= 30) return site.StatBar30;
  if (percent >= 20) return site.StatBar20;
  if (percent >= 10) return site.StatBar10;
  return site.StatBar00;
}

int analysisLog(const std::string& path, AccessStats& stats) {
  FILE* fp = fopen(path.c_str(), "r");
  if (!fp) return 0;
  return analysisLog(fp, stats);
}

// Takes over fp and closes it. The caller must have set year and month, since dayHits counts that
// month alone; the other figures are filled in here.
int analysisLog(FILE* fp, AccessStats& stats) {
  for (std::int64_t& hits : stats.dayHits) hits = 0;
  stats.lineCount = 0;
  bool dated = false;

  // Lines are read in pieces; only the start of each line matters.
  char buf[256];
  // True when the next piece begins a line. A line of 600 bytes arrives as pieces of 255, 255 and
  // 90, and only the first is parsed and counted.
  bool atLineStart = true;
  while (fgets(buf, sizeof buf, fp)) {
    if (atLineStart) {
      int year, month, day;
      if (parseLineDate(buf, year, month, day)) {
        // The first date is kept and the last one overwritten by each dated line, so the period
        // follows the order of the lines, not the smallest and largest date.
        if (!dated) {
          stats.firstYear = year;
          stats.firstMonth = month;
          dated = true;
        }
        stats.lastYear = year;
        stats.lastMonth = month;
        // The day bounds keep the index inside dayHits.
        if (year == stats.year && month == stats.month && day >= 1 && day <= 31)
          ++stats.dayHits[day];
      }
      ++stats.lineCount;
    }
    std::size_t len = std::char_traits<char>::length(buf);
    // The length test prevents reading before the buffer when a piece starts with a NUL byte.
    atLineStart = len > 0 && buf[len - 1] == '\n';
  }
  fclose(fp);

  if (!dated) {
    // An empty log (or one without a single date) spans the current month only.
    struct tm* now = hGetTime();
    // The fields are taken without any offset, so hGetTime has to deliver the full year and a
    // month 1-12. Both ends are set because displayLog loops over this period for its month list.
    stats.firstYear = stats.lastYear = now->tm_year;
    stats.firstMonth = stats.lastMonth = now->tm_mon;
  }

  stats.maxPerDay = 0;
  stats.monthTotal = 0;
  int daysWithHits = 0;
  for (int day = 1; day <= 31; ++day) {
    if (stats.dayHits[day] > stats.maxPerDay) stats.maxPerDay = stats.dayHits[day];
    stats.monthTotal += stats.dayHits[day];
    if (stats.dayHits[day] > 0) ++daysWithHits;
  }
  // Days without hits do not lower the average: 90 hits on 3 days give 30.
  stats.avgPerDay = daysWithHits > 0 ? stats.monthTotal / daysWithHits : 0;
  return 1;
}

void displayLog(const SiteConfig& site, const BoardRequest& req, const AccessStats& stats,
                const std::string& tableWidth, int fontSize) {
  std::string base = hAttr(site.HtmlBasePath);
  int barWidth = toInt(site.StatBarWidth);
  std::int64_t maxHeight = toInt(site.StatBarMaxHeight);

  printf("<table border=0 width=%s%s>\n", hBare(tableWidth).c_str(), styleClass("plv-stat").c_str());

  fputs("\n<!-- Title -->\n  <tr>\n", stdout);
  printf("    <th colspan=2><hr size=1 noshade><font size='%d'><font size='%d'>%s</font>, "
         "%04d statistics</font><hr size=1 noshade></th>\n",
         fontSize + 2, fontSize + 3, statMonthName(stats.month), stats.year);
  fputs("  </tr>\n", stdout);

  fputs("\n<!-- Status Line -->\n  <tr>\n", stdout);
  printf("    <td align=left valign=top><font size='%d' face='Arial'><b>\n", fontSize);
  printf("      Period from <font color=darkgreen>%s, %d</font> to "
         "<font color=darkgreen>%s, %d</font><br>\n",
         statMonthName(stats.firstMonth), stats.firstYear, statMonthName(stats.lastMonth),
         stats.lastYear);
  printf("      This month accesses : %" PRId64 " times<br>\n", stats.monthTotal);
  printf("      Total accesses : %" PRId64 " times<br>\n", stats.lineCount);
  fputs("    </b></font></td>\n", stdout);
  fputs("\n<!-- Bar Graph Color Explanation -->\n", stdout);
  printf("    <td align=left><font size='%d' face='Arial'>\n", fontSize);
  // The three figures run on in one line.
  printf("      <font color=gray>-</font> Max Hits / Day  : %" PRId64 "<br>", stats.maxPerDay);
  printf("      <font color=gray>-</font> Avg Hits / Day  : %" PRId64 "<br>", stats.avgPerDay);
  // Truncated as well: 50 hits a day show as 2 an hour, and fewer than 24 show as 0.
  printf("      <font color=gray>-</font> Avg Hits / Hour : %" PRId64 "<br>",
         stats.avgPerDay / 24);
  fputs("    </font></td>\n  </tr>\n", stdout);

  fputs("  <tr>\n    <td align=left valign=bottom>\n", stdout);
  printf("    <table height=%s border=1 cellpadding=2 cellspacing=0 bordercolordark=white "
         "bordercolorlight=black><tr><td bgcolor=f0f5fe valign=bottom>\n",
         hBare(site.StatBarMaxHeight).c_str());
  printf("<font size='%d'>", fontSize);
  for (int day = 1; day <= 31; ++day) {
    // All 31 days are drawn, whatever the month's length; days without hits get height 0.
    StatBar bar = statBar(stats.dayHits[day], stats.maxPerDay, maxHeight);
    // Two pixels are taken off for the border on both sides, so a bar fills barWidth in total.
    // With a barWidth of 12, the 31 bars match the 372-pixel strip below them.
    printf("<img src='%s/%s' border=1 width=%d height=%" PRId64 "%s>", base.c_str(),
           hAttr(sharpImage(statBandImage(site, bar.percent))).c_str(), barWidth - 2, bar.height,
           imageAlt(std::to_string(day) + ": " + std::to_string(stats.dayHits[day])).c_str());
  }
  fputs("<br>\n", stdout);
  printf("      <img src='%s/%s' border=0 width=%d%s><br>\n", base.c_str(),
         hAttr(sharpImage(site.StatBarUnder)).c_str(), 31 * barWidth, imageAlt("").c_str());
  fputs("</font>", stdout);
  fputs("      </td></tr></table>\n    </td>\n", stdout);
  fputs("\n<!-- Bar Graph Color Explanation -->\n", stdout);
  printf("    <td align=left><font size='%d' face='Arial'>\n", fontSize);
  // The legend asks statBandImage for its pictures too, so it cannot drift from the bars above.
  // With a busiest day of 250, the 90 % row shows 225 hits.
  for (int percent = 90; percent >= 0; percent -= 10) {
    printf("      <img src='%s/%s' border=1 width=%d height=%d%s> ", base.c_str(),
           hAttr(sharpImage(statBandImage(site, percent))).c_str(), barWidth - 2, barWidth - 2, imageAlt("").c_str());
    printf("&gt; %02d %% : %" PRId64 " hits<br>\n", percent, stats.maxPerDay * percent / 100);
  }
  fputs("    </font></td>\n  </tr>\n", stdout);

  fputs("\n<!-- HR Line -->\n  <tr>\n    <td colspan=2>\n      <hr size=1 noshade>\n"
        "    </td>\n  </tr>\n",
        stdout);

  fputs("\n<!-- Analysis List Box & Link Icon-->\n  <tr>\n    <td align=left>\n", stdout);
  printf("      <form method='post' action='%s'>\n", hAttr(site.selfUrl).c_str());
  printf("        <input type='hidden' name='db' value='%s'>\n", hAttr(req.db).c_str());
  fputs("        <input type='hidden' name='mode' value='stat'>\n", stdout);
  printf("        <select name='date'%s>\n", fieldLabel("Month").c_str());
  // Lists each month of the log's period: from November 2023 to February 2024 gives four options.
  // Months before the start are skipped, and the loop breaks off after the last one.
  for (int y = stats.firstYear; y <= stats.lastYear; ++y) {
    for (int m = 1; m <= 12; ++m) {
      if (y == stats.firstYear && m < stats.firstMonth) continue;
      if (y == stats.lastYear && m > stats.lastMonth) break;
      printf("        <option value='%04d%02d%02d' %s>%04d, %s</option>\n", y, m, 0,
             y == stats.year && m == stats.month ? "selected" : "", y, statMonthName(m));
    }
  }
  fputs("        </select>\n", stdout);
  printf("        <input type='submit' value='Analysis' %sstyle='%s'>\n", blurOnFocus(),
         kButtonStyle);
  fputs("      </form>\n    </td>\n    <td align=right>\n", stdout);

  char query[64];
  char status[96];
  // The link appears only if the log starts before the month shown.
  if (stats.firstYear < stats.year ||
      (stats.firstYear == stats.year && stats.firstMonth < stats.month)) {
    // Going back from January 2024 leads to December 2023.
    int y = stats.month == 1 ? stats.year - 1 : stats.year;
    int m = stats.month == 1 ? 12 : stats.month - 1;
    snprintf(query, sizeof query, "&mode=stat&date=%04d%02d%02d", y, m, 0);
    snprintf(status, sizeof status, "Analysis previous month : %s, %04d", statMonthName(m), y);
    navLink(site, req, query, status, site.IconUp, "Backward");
  }
  if (stats.lastYear > stats.year ||
      (stats.lastYear == stats.year && stats.lastMonth > stats.month)) {
    // Going on from December 2023 leads to January 2024.
    int y = stats.month == 12 ? stats.year + 1 : stats.year;
    int m = stats.month == 12 ? 1 : stats.month + 1;
    snprintf(query, sizeof query, "&mode=stat&date=%04d%02d%02d", y, m, 0);
    snprintf(status, sizeof status, "Analysis next month : %s, %04d", statMonthName(m), y);
    navLink(site, req, query, status, site.IconDown, "Backward");
  }
  navLink(site, req, "", "Back to the list", site.IconList, "List");
  fputs("    </td>\n  </tr>\n</table>\n", stdout);
}

void plv_stat(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  AccessStats stats;
  // The null test must come first, as the second half dereferences the date.
  if (!req.date || !parseStatDate(*req.date, stats.year, stats.month)) {
    struct tm* now = hGetTime();
    stats.year = now->tm_year;
    stats.month = now->tm_mon;
  }
  std::string path = site.RealBasePath + "/" + site.LogDirectory + "/access_log." + req.db;
  // A site whose store keeps the access records logs when it names a log
  // directory, as a site of files does.
  FILE* fp = siteShared() && site.LogDirectory.empty() ? nullptr : openAccessLog(path, req.db);
  // The log is read before any page output, so a failure gives the error page alone. analysisLog
  // has closed the file by the time the table is printed.
  if (!fp || !analysisLog(fp, stats)) hError("Sorry, Logging is disabled by system administrator.");

  headHtml(site, conf);
  fputs("<br>\n", stdout);
  displayLog(site, req, stats, conf.TableWidth, std::atoi(conf.FontSize.c_str()));
  tailHtml(site, conf);
}
