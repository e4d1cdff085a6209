// A board's figures for the Center's catalogue and the tool's list.
#include "siteconf/board_figures.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cgikit/error.h"
#include "cgikit/util.h"
#include "siteconf/access_log.h"
#include "store/db.h"

namespace {

// Reads the access log once, calling visit with the date of every line,
// whatever the line's length; memory does not grow with the log. False when
// the file cannot be opened.
template <class Visit>
bool forEachLogLine(const std::string& path, const std::string& board, Visit visit) {
  FILE* fp = openAccessLog(path, board);
  if (!fp) return false;
  char buf[256];
  bool atLineStart = true;
  while (fgets(buf, sizeof buf, fp)) {
    if (atLineStart) {
      LogDate date;
      parseLogDate(buf, date);
      visit(date);
    }
    std::size_t len = std::char_traits<char>::length(buf);
    atLineStart = len > 0 && buf[len - 1] == '\n';
  }
  fclose(fp);
  return true;
}

}  // namespace

bool isBoardFile(std::string_view fileName, std::string_view ending) {
  return fileName.size() > ending.size() &&
         fileName.substr(fileName.size() - ending.size()) == ending;
}

std::string boardAccessLog(const SiteConfig& site, std::string_view db) {
  return site.RealBasePath + "/" + site.LogDirectory + "/access_log." + std::string(db);
}

void fetchBoardFigures(const std::string& dbPath, const std::string& logPath, BoardFigures& board) {
  struct tm* now = hGetTime();
  char today[16];
  snprintf(today, sizeof today, "%04d%02d%02d", now->tm_year, now->tm_mon, now->tm_mday);
  LogDate todayDate{now->tm_year, now->tm_mon, now->tm_mday};

  DBOpen(dbPath, DB_READER);
  board.password = DBFetch("conf.Password").value_or("");
  board.writeMode = DBFetch("conf.WriteMode");
  int lastNum = DBiFetch("conf.LastNum");
  DBFullPass();
  for (int n = 1; n <= lastNum; ++n) {
    std::optional<std::string> date = DBFetch("%d.Date", n);
    if (!date) continue;  // a deleted article
    ++board.articleTotal;
    if (date->compare(0, 8, today) == 0) ++board.articleToday;
    std::optional<std::string> size = DBFetch("%d.Filesize", n);
    if (size) board.uploadBytes += std::strtoll(size->c_str(), nullptr, 10);
  }
  DBClose();

  std::int64_t days = 0;
  LogDate previous;
  forEachLogLine(logPath, board.name, [&](const LogDate& date) {
    if (board.accessTotal == 0 || !(date == previous)) ++days;
    previous = date;
    ++board.accessTotal;
    if (date == todayDate) ++board.accessToday;
  });
  board.accessPerDay = days > 0 ? board.accessTotal / days : 0;
}

std::vector<BoardFigures> siteBoardFigures(const SiteConfig& site) {
  std::string dataDir = site.RealBasePath + "/" + site.DataDirectory;
  std::string ending = "." + site.DataExtension;

  // One listing collects the names, so a board created or removed meanwhile
  // cannot make a count and a second listing disagree.
  std::vector<std::string> files;
  if (std::optional<std::vector<std::string>> names = DBCatalogue()) {
    for (const std::string& name : *names) files.push_back(name + ending);
  } else {
    DIR* dir = opendir(dataDir.c_str());
    if (!dir) hError("Database directory(%s) not found.", dataDir.c_str());
    while (struct dirent* entry = readdir(dir))
      if (isBoardFile(entry->d_name, ending)) files.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(files.begin(), files.end());  // byte order of the whole file name

  std::vector<BoardFigures> boards;
  boards.reserve(files.size());
  for (const std::string& file : files) {
    BoardFigures board;
    board.fileName = file;
    board.name = file.substr(0, file.size() - ending.size());
    fetchBoardFigures(dataDir + "/" + file, boardAccessLog(site, board.name), board);
    boards.push_back(std::move(board));
  }
  return boards;
}
