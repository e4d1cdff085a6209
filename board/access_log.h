// The access-log line the board program writes and both programs read back
// (the statistics page and the Center's catalogue).
#pragma once

struct LogDate {
  int year = 0, month = 0, day = 0;
  bool operator==(const LogDate&) const = default;
};

// The date a log line begins with ("%04d/%02d/%02d"); false, and date left
// alone, when the line does not begin with digits in that shape.
bool parseLogDate(const char* line, LogDate& date);
