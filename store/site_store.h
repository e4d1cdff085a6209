// The site's own state kept by the store when the store is a database
// server (Store = postgresql), the same for every web host of the site: the
// site secret, the root password hash, the texts and settings the Center
// edits, the ban list, and the access records the statistics count. On a
// site of files (gdbm) nothing here is shared: siteShared() is false, the
// records are empty, and the programs keep their files as always.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// The names of the site records.
inline constexpr const char* kSiteSecretRecord = "secret";    // 32 random bytes
inline constexpr const char* kRootHashRecord = "root";        // the root password hash
inline constexpr const char* kSiteSettingsRecord = "settings";  // the Center's GLOBAL CONFIGURATION text
// The site texts take the name of their site key: HtmlHead, HtmlTail,
// MailHead, MailTail, BanList.

using SiteRecords = std::map<std::string, std::string>;

// True when the site's state is kept by the store (every host sees it).
bool siteShared();
// The site records, read once per request (one statement) and kept until the
// request ends (DBAbort) or a save; empty on a site of files.
const SiteRecords& siteRecords();
// The record or nullptr.
const std::string* siteRecord(const std::string& name);
// Replaces the records given, all of them or none (one statement). Ends the
// request on a site of files or while a board is open.
void siteSave(const std::vector<std::pair<std::string, std::string>>& records);
// Stores the record unless one of that name exists; returns the record as it
// then is (the one another host may have stored first).
std::string siteAdd(const std::string& name, const std::string& value);
// One access record of a board: a log line without its line end. A reader
// set aside (DBSetAside) ends with it; a board open otherwise is an error.
void siteAccessAppend(const std::string& board, const std::string& line);
// The board's access records as the text of a log holding only each line's
// first 17 bytes (the date and time: what the statistics and the Center's
// figures read), line ends kept.
std::string siteAccessDates(const std::string& board);
// Every access record of the board, whole, as the text of a log.
std::string siteAccessText(const std::string& board);
// Removes the board's access records.
void siteAccessRemove(const std::string& board);
