// A board's figures as the DataBase Center's catalogue and `palaver list`
// show them, counted in one place for both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "siteconf/site_config.h"

struct BoardFigures {
  std::string name;      // file name without "." + DataExtension
  std::string fileName;  // the database file's name in the data directory
  std::optional<std::string> writeMode;  // conf.WriteMode; none: not configured yet
  std::string password;                  // the board's conf.Password, or ""
  std::int64_t articleTotal = 0;
  std::int64_t articleToday = 0;
  std::int64_t uploadBytes = 0;
  std::int64_t accessTotal = 0;
  std::int64_t accessPerDay = 0;
  std::int64_t accessToday = 0;
};

// True when fileName ends with ending and has a name in front of it.
bool isBoardFile(std::string_view fileName, std::string_view ending);

// RealBasePath/LogDirectory/access_log.<db>.
std::string boardAccessLog(const SiteConfig& site, std::string_view db);

// Articles are counted by their <n>.Date records up to conf.LastNum, today's
// by the date's first 8 digits; upload bytes are the sum of Filesize; access
// figures come from the board's access log: lines, lines per distinct day
// (a new day whenever the date changes from the line before), today's
// lines. The board is read under its reader lock.
void fetchBoardFigures(const std::string& dbPath, const std::string& logPath, BoardFigures& board);

// Every board of the site (the store's catalogue, or the files of the data
// directory ending in "." + DataExtension), in byte order of the file name,
// with its figures. A missing data directory ends the request.
std::vector<BoardFigures> siteBoardFigures(const SiteConfig& site);
