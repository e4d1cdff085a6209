// palaver list: the boards of the site with the catalogue's figures.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "siteconf/access_log.h"
#include "cgikit/settings.h"
#include "cgikit/error.h"
#include "palaver/tool.h"
#include "store/db.h"

const char kListHelp[] =
    "Usage: palaver [--site DIR] list [--json]\n"
    "\n"
    "Lists every board of the site's data directory with the figures the\n"
    "DataBase Center's catalogue shows: type (public, admin, or empty for a\n"
    "board not configured yet), articles in total and posted today, upload\n"
    "bytes, and page views in total, per day and today (from the access log).\n"
    "Each board's database is read under its reader lock.\n"
    "\n"
    "  --json   one JSON array of objects instead of the table\n"
    "\n"
    "Exit status: 0 listed, 2 error.\n";

namespace {

// One board's figures, counted by the Center catalogue's rules (the tool
// links the board program's library for the order index, and the two
// programs' libraries cannot be linked together).
struct BoardSummary {
  std::string name;
  const char* type = "empty";  // conf.WriteMode: admin, else public; empty when unset
  std::int64_t articleTotal = 0, articleToday = 0, uploadBytes = 0;
  std::int64_t accessTotal = 0, accessPerDay = 0, accessToday = 0;
};

const char* plainType(const BoardSummary& board) { return board.type; }

// Articles are counted by their <n>.Date records up to conf.LastNum, today's
// by the date's first 8 digits; upload bytes are the sum of Filesize; access
// figures come from the board's access log: lines, lines per distinct day
// (a new day whenever the date changes from the line before), today's lines.
void fetchFigures(const std::string& dbPath, const std::string& logPath, BoardSummary& board) {
  struct tm* now = hGetTime();
  char today[16];
  std::snprintf(today, sizeof today, "%04d%02d%02d", now->tm_year, now->tm_mon, now->tm_mday);
  LogDate todayDate{now->tm_year, now->tm_mon, now->tm_mday};

  DBOpen(dbPath, DB_READER);
  std::optional<std::string> writeMode = DBFetch("conf.WriteMode");
  board.type = !writeMode ? "empty" : *writeMode == "admin" ? "admin" : "public";
  int lastNum = DBiFetch("conf.LastNum");
  for (int n = 1; n <= lastNum; ++n) {
    std::optional<std::string> date = DBFetch("%d.Date", n);
    if (!date) continue;
    ++board.articleTotal;
    if (date->compare(0, 8, today) == 0) ++board.articleToday;
    std::optional<std::string> size = DBFetch("%d.Filesize", n);
    if (size) board.uploadBytes += std::strtoll(size->c_str(), nullptr, 10);
  }
  DBClose();

  FILE* fp = openAccessLog(logPath, board.name);
  if (!fp) return;
  std::int64_t days = 0;
  LogDate previous;
  std::string line;
  while (_fgetline(fp, line)) {
    LogDate date;
    parseLogDate(line.c_str(), date);
    if (board.accessTotal == 0 || !(date == previous)) ++days;
    previous = date;
    ++board.accessTotal;
    if (date == todayDate) ++board.accessToday;
  }
  std::fclose(fp);
  board.accessPerDay = days > 0 ? board.accessTotal / days : 0;
}

// Every board file of the data directory, in byte order of the file name.
std::vector<BoardSummary> getList(const ToolSite& site) {
  std::string dir = dataDir(site);
  std::string ending = "." + site.config.DataExtension;
  std::vector<std::string> files;
  if (std::optional<std::vector<std::string>> names = DBCatalogue()) {
    for (const std::string& name : *names) files.push_back(name + ending);
  } else {
    DIR* d = opendir(dir.c_str());
    if (!d) hError("Database directory(%s) not found.", dir.c_str());
    while (struct dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
        files.push_back(name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  std::vector<BoardSummary> boards;
  for (const std::string& file : files) {
    BoardSummary board;
    board.name = file.substr(0, file.size() - ending.size());
    fetchFigures(dir + "/" + file,
                 site.config.RealBasePath + "/" + site.config.LogDirectory + "/access_log." + board.name,
                 board);
    boards.push_back(std::move(board));
  }
  return boards;
}

}  // namespace

int cmdList(ToolSite& site, const Args& args) {
  bool json = false;
  for (const std::string& arg : args) {
    if (arg == "--json") json = true;
    else badArgument("list", arg);
  }
  loadSite(site);
  std::vector<BoardSummary> boards = getList(site);

  if (json) {
    std::fputs("[", stdout);
    const char* separator = "\n";
    for (const BoardSummary& b : boards) {
      std::printf("%s  {\"name\": %s, \"type\": \"%s\", \"articles\": %" PRId64
                  ", \"articlesToday\": %" PRId64 ", \"uploadBytes\": %" PRId64
                  ", \"accessTotal\": %" PRId64 ", \"accessPerDay\": %" PRId64
                  ", \"accessToday\": %" PRId64 "}",
                  separator, jsonString(b.name).c_str(), plainType(b), b.articleTotal,
                  b.articleToday, b.uploadBytes, b.accessTotal, b.accessPerDay, b.accessToday);
      separator = ",\n";
    }
    std::fputs(boards.empty() ? "]\n" : "\n]\n", stdout);
    return kExitOk;
  }

  std::printf("%-20s %-6s %9s %6s %12s %9s %7s %7s\n", "BOARD", "TYPE", "ARTICLES", "TODAY",
              "UPLOAD", "ACCESS", "PERDAY", "TODAY");
  BoardSummary total;
  for (const BoardSummary& b : boards) {
    std::printf("%-20s %-6s %9" PRId64 " %6" PRId64 " %11.1fM %9" PRId64 " %7" PRId64
                " %7" PRId64 "\n",
                lineEncode(b.name).c_str(), plainType(b), b.articleTotal, b.articleToday,
                static_cast<double>(b.uploadBytes) / 1048576.0, b.accessTotal, b.accessPerDay,
                b.accessToday);
    total.articleTotal += b.articleTotal;
    total.articleToday += b.articleToday;
    total.uploadBytes += b.uploadBytes;
    total.accessTotal += b.accessTotal;
    total.accessPerDay += b.accessPerDay;
    total.accessToday += b.accessToday;
  }
  std::printf("%-20s %-6s %9" PRId64 " %6" PRId64 " %11.1fM %9" PRId64 " %7" PRId64 " %7" PRId64
              "\n",
              "TOTAL", "", total.articleTotal, total.articleToday,
              static_cast<double>(total.uploadBytes) / 1048576.0, total.accessTotal,
              total.accessPerDay, total.accessToday);
  return kExitOk;
}
