// The stored wrong-password counts through the store calls (a small gdbm file
// of the site, or a record set of the site on a database server), and the
// record's text.
#include "store/attempt_store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "cgikit/error.h"
#include "store/db.h"

namespace {

bool digits(const std::string& s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void attemptsOpen(const std::string& path) {
  struct stat st;
  if (!DBOnFiles()) {
    // On a database server the counts are one more record set of the site,
    // created on first use like the file.
    DBCreate(path, 0600);
  } else if (stat(path.c_str(), &st) != 0) {
    const std::string dir = path.substr(0, path.rfind('/'));
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      hError("Database directory(%s) not found.", dir.c_str());
    // Another request may have created it meanwhile.
    if (!DBCreate(path, 0600) && stat(path.c_str(), &st) != 0)
      hError("Password attempt file(%s) can not be created.", path.c_str());
  }
  DBOpen(path, DB_WRITER);
}

AttemptEntries attemptsLoad() { return parseAttemptRecord(DBFetch("%s", kAttemptRecord).value_or("")); }

void attemptsSave(const AttemptEntries& entries) {
  if (entries.empty()) {
    DBDelete("%s", kAttemptRecord);
    return;
  }
  DBStore(kAttemptRecord, formatAttemptRecord(entries));
}

void attemptsClose() { DBClose(); }

AttemptEntries parseAttemptRecord(const std::string& record) {
  AttemptEntries entries;
  std::istringstream lines(record);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    AttemptEntry e;
    std::string count, since, rest;
    if (!(fields >> e.who >> e.target >> count >> since) || (fields >> rest)) continue;
    if (!digits(count, 9) || !digits(since, 18)) continue;
    e.count = std::atol(count.c_str());
    e.since = std::atoll(since.c_str());
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string formatAttemptRecord(const AttemptEntries& entries) {
  std::string record;
  for (const AttemptEntry& e : entries)
    record += e.who + " " + e.target + " " + std::to_string(e.count) + " " + std::to_string(e.since) + "\n";
  return record;
}
