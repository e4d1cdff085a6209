// The record layout of a board database: article records "<n>.<Field>" and
// board settings "conf.<Name>".
#pragma once

#include <array>
#include <string>
#include <string_view>

// The thirteen article fields, in the order posting writes them.
inline constexpr std::array<std::string_view, 13> kArticleFields = {
    "Name", "Email", "Subject", "Text", "Filename", "Filesize", "Date",
    "IP", "Domain", "Lines", "Access", "Thread", "Password"};

// "<n>.<field>"
std::string articleKey(int num, std::string_view field);
// "conf.<name>"
std::string confKey(std::string_view name);

// Every conf. record name a board may hold, in BoardConfig order
// (LastNum first).
extern const std::array<std::string_view, 59> kConfNames;

// "<n>.Date": local date and time of posting, YYYYMMDDhhmmss.
inline constexpr const char* kArticleDateFormat = "%04d%02d%02d%02d%02d%02d";

// "<n>.Lines" of a text: 0 when empty, else 1 + the number of LF bytes.
int textLines(std::string_view text);

// True when article num exists, i.e. its "<n>.Thread" record does. Needs an
// open database.
bool articleExists(int num);

// The derived order index of the board database at dbPath (store/order_index.h):
// a gdbm file beside it, removed and rebuilt at will.
inline std::string orderIndexPath(const std::string& dbPath) { return dbPath + ".idx"; }
