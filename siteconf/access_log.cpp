#include "siteconf/access_log.h"

#include "cgikit/error.h"
#include "store/site_store.h"

namespace {

// The value of n decimal digits, or -1 when one of them is no digit (a NUL
// ends the test, so a short line is never read past its end).
int digits(const char* s, int n) {
  int value = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

}  // namespace

bool parseLogDate(const char* line, LogDate& date) {
  int year = digits(line, 4);
  if (year < 0 || line[4] != '/') return false;
  int month = digits(line + 5, 2);
  if (month < 0 || line[7] != '/') return false;
  int day = digits(line + 8, 2);
  if (day < 0) return false;
  date = {year, month, day};
  return true;
}

FILE* openAccessLog(const std::string& path, const std::string& board) {
  if (!siteShared()) return std::fopen(path.c_str(), "r");
  std::string dates = siteAccessDates(board);
  FILE* fp = std::tmpfile();
  if (!fp || std::fwrite(dates.data(), 1, dates.size(), fp) != dates.size() || std::fflush(fp) != 0) {
    if (fp) std::fclose(fp);
    hError("Access-log(%s) read fail.", board.c_str());
  }
  std::rewind(fp);
  return fp;
}
