// Where the counts of wrong passwords are kept (board/attempt_limit.h): a
// small table of functions, so another store can take the records over. The
// gdbm backend keeps one record, kAttemptRecord, in the site's attempt file
// (the Center's and the site-wide counts) and in each board's database (the
// board's administrator and article counts).
#pragma once

#include <string>
#include <vector>

// One count: wrong passwords of one client address (IPv4, or IPv6 /64) for
// one target since the window began.
struct AttemptEntry {
  std::string who;     // normalised address, no blanks
  std::string target;  // "admin", an article number, "center", or "*" (the whole site)
  long count = 0;
  long long since = 0;  // start of the window, seconds since the epoch
};
using AttemptEntries = std::vector<AttemptEntry>;

// The record that holds a place's counts: lines "<who> <target> <count> <since>".
inline constexpr const char* kAttemptRecord = "attempt.Recent";

struct AttemptStore {
  // Opens the counts kept at path (the site's file, created 0600 when
  // missing, or a board's database) under its writer lock, waiting like
  // every writer. Failures end the request with an error page.
  void (*open)(const std::string& path, bool createSiteFile);
  // The counts as stored; a line that is not a count is dropped.
  AttemptEntries (*load)();
  // Replaces the stored counts.
  void (*save)(const AttemptEntries& entries);
  // Releases the lock.
  void (*close)();
};

// The gdbm backend.
const AttemptStore& gdbmAttemptStore();

// The text of the record and back (shared with the tests and tools).
AttemptEntries parseAttemptRecord(const std::string& record);
std::string formatAttemptRecord(const AttemptEntries& entries);
