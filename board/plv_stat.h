// Monthly access statistics of a board (module plv_stat): the count of one
// month from the board's access log and its bar-graph table.
#pragma once

#include <cstdio>

#include <cstdint>
#include <string>

#include "board/plv.h"
#include "siteconf/site_config.h"

// Filled by analysisLog, printed by displayLog. Counters are 64-bit so a
// long log cannot wrap them.
struct AccessStats {
  int firstYear = 0, firstMonth = 0;  // month of the log's first dated line
  int lastYear = 0, lastMonth = 0;    // month of its last dated line
  int year = 0, month = 0;            // the month analysed (set by the caller)
  std::int64_t dayHits[32] = {};      // days 1..31 (index 0 unused)
  std::int64_t maxPerDay = 0;
  std::int64_t monthTotal = 0;
  std::int64_t avgPerDay = 0;  // monthTotal / days with hits, truncated
  std::int64_t lineCount = 0;  // every line of the log, all months
};

// "January" ... "December" for 1..12; "" for anything else.
const char* statMonthName(int month);
// The month a statistics `date` value names: year from its first (up to)
// four characters, month from the next (up to) two. False when no month
// 1-12 can be read.
bool parseStatDate(const std::string& date, int& year, int& month);
// Reads the whole log once; 1 when it was read, 0 when it cannot be opened.
// A log without any dated line gives the current month as its first and
// last month.
int analysisLog(const std::string& path, AccessStats& stats);
// The same for an open log, which it closes; 1.
int analysisLog(FILE* fp, AccessStats& stats);
// Prints the statistics table (no page frame).
void displayLog(const SiteConfig& site, const BoardRequest& req, const AccessStats& stats,
                const std::string& tableWidth, int fontSize);
// Height and band (percentage of the busiest day) of one day's bar.
struct StatBar {
  std::int64_t height;
  std::int64_t percent;
};
StatBar statBar(std::int64_t hits, std::int64_t maxPerDay, std::int64_t maxHeight);
// The site key holding the bar image of a percentage band.
const std::string& statBandImage(const SiteConfig& site, std::int64_t percent);
