// Defences of a public board against robots and floods, each switched on by
// a board setting: the signed compose-form token and the hidden trap field
// (SpamGuard, MinPostSeconds), the flood limit per client address
// (PostInterval), the link limit (MaxLinks) and the site's ban list.
// With every setting off nothing here writes a byte or touches a record.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "board/plv.h"

// Seconds a token stays valid.
constexpr long kTokenLifetime = 24 * 60 * 60;
// The record holding the recent posters' addresses ("addr time" lines).
constexpr const char* kFloodRecord = "flood.Recent";

// "<issued>-<db>-<HMAC-SHA-256 of "<issued>-<db>" in hex>", keyed with the
// site secret's "pToken__" key.
std::string makePostToken(const std::string& db, std::time_t issued);

enum class TokenVerdict { Good, Missing, Forged, OtherBoard, Expired, TooYoung };
// Checks a token sent back for board db at time now; age receives its age in
// seconds when the signature holds.
TokenVerdict checkPostToken(const std::string* token, const std::string& db, std::time_t now,
                            long minSeconds, long& age);

// The web addresses (http://, https://, ftp://, www.) in text; "https://www."
// counts once.
long countLinks(std::string_view text);

// A board setting as a count of seconds or links: decimal digits only,
// anything else gives fallback.
long settingCount(const std::string& value, long fallback);

// Prunes record of entries at least interval seconds old. When address is
// still in it, returns the seconds left; otherwise adds "address now" and
// returns 0. The record keeps at most kFloodMaxEntries newest entries.
constexpr std::size_t kFloodMaxEntries = 5000;
long floodWait(std::string& record, std::string_view address, std::time_t now, long interval);

// The compose form's hidden token and trap field, when SpamGuard is on.
void spamFormFields(const BoardConfig& conf, const BoardRequest& req);

// The checks of both save modes before anything is stored: token and trap
// (SpamGuard), banned address and words (site ban list), link limit
// (MaxLinks). A refused post ends the request (status 1, one log line).
void guardPost(const SiteConfig& site, const BoardRequest& req, const BoardConfig& conf,
               const std::string& name, const std::string& email, const std::string& subject,
               const std::string& text);

// The flood limit, with the board database open as writer: refuses (closing
// the database and removing the upload file already written, when
// uploadPath is not empty) a client that posted less than PostInterval
// seconds ago, otherwise stores the client in the flood record.
void guardFlood(const SiteConfig& site, const BoardConfig& conf, const std::string& uploadPath);
