// The access-log line the board program writes and both programs read back
// (the statistics page and the Center's catalogue).
#pragma once

#include <cstdio>
#include <string>

struct LogDate {
  int year = 0, month = 0, day = 0;
  bool operator==(const LogDate&) const = default;
};

// The date a log line begins with ("%04d/%02d/%02d"); false, and date left
// alone, when the line does not begin with digits in that shape.
bool parseLogDate(const char* line, LogDate& date);

// Opens a board's access log (path: RealBasePath/LogDirectory/access_log.<board>)
// for reading; nullptr when it does not exist. On a site whose store keeps
// the access records of every host (store/site_store.h): the board's
// records there, each line's first 17 bytes (its date and time, all that a
// reader of the log looks at), as a temporary file. Close it with fclose.
FILE* openAccessLog(const std::string& path, const std::string& board);
