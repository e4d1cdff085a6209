// Where the counts of wrong passwords are kept (siteconf/attempt_limit.h): one
// record, kAttemptRecord, in the site's attempt place, reached through the
// store calls (store/db.h) like a board: a small gdbm file of its own beside
// the boards' databases (mode 0600), or a record set of the site on a
// database server. It holds every board's administrator and article counts,
// the Center's and the site-wide counts. A place of its own: a login never
// waits for a board's lock, and both limits are checked under one lock.
#pragma once

#include <string>
#include <vector>

// One count: wrong passwords of one client address (IPv4, or IPv6 /64) for
// one target since the window began.
struct AttemptEntry {
  std::string who;     // normalised address, no blanks
  std::string target;  // "<board>/admin", "<board>/<number>", "center", or "*" (the whole site)
  long count = 0;
  long long since = 0;  // start of the window, seconds since the epoch
};
using AttemptEntries = std::vector<AttemptEntry>;

// The record that holds a place's counts: lines "<who> <target> <count> <since>".
inline constexpr const char* kAttemptRecord = "attempt.Recent";

// Opens the counts kept at path (created 0600 when missing) under its writer
// lock, waiting like every writer. Failures end the request with an error
// page. Closes any other open database first, as DBOpen does.
void attemptsOpen(const std::string& path);
// The counts as stored; a line that is not a count is dropped.
AttemptEntries attemptsLoad();
// Replaces the stored counts.
void attemptsSave(const AttemptEntries& entries);
// Releases the lock.
void attemptsClose();

// The text of the record and back (shared with the tests and tools).
AttemptEntries parseAttemptRecord(const std::string& record);
std::string formatAttemptRecord(const AttemptEntries& entries);
