// The board's Atom 1.0 feed (mode "atom", conf.Feed "true"): the 20 newest
// articles, always UTF-8, with conditional requests. The pieces below are
// shared with the list page (its feed link) and the unit tests.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "board/lang.h"
#include "board/plv.h"

// Articles in the feed.
constexpr int kFeedEntries = 20;

// The iconv name the board's pages are decoded with, as browsers do: an
// EUC-KR label means windows-949 ("CP949"), Shift_JIS labels windows-31J
// ("CP932"), ISO-8859-1 and ASCII windows-1252; an empty label follows the
// board's language. Other labels are passed to iconv as they are.
std::string feedSourceCharset(const std::string& label, Lang lang);
// text decoded from charset to UTF-8: undecodable bytes become U+FFFD and
// characters XML 1.0 forbids are dropped.
std::string feedUtf8(std::string_view text, const std::string& charset);
// &, <, >, " as character references.
std::string xmlEscape(std::string_view text);
// An article date record (YYYYMMDDhhmmss, local time) as RFC 3339 with the
// site's UTC offset; when receives the moment. "" when the record is no date.
std::string rfc3339(const std::string& date, std::time_t* when);
// "Sun, 06 Nov 1994 08:49:37 GMT" and back (-1 when not such a date).
std::string httpDate(std::time_t when);
std::time_t parseHttpDate(const std::string& text);
// True when an If-None-Match header value names etag (or is "*").
bool etagListed(std::string_view header, std::string_view etag);
// The absolute URL of the board program: SiteUrl + "/" + program name when
// the site key is set, otherwise from HTTPS, SERVER_NAME, SERVER_PORT and
// SCRIPT_NAME (never from the client's Host header).
std::string programUrl(const SiteConfig& site);
// The list page's <link rel="alternate"> line naming the feed, or "" when
// the board has none.
std::string feedLinkTag(const SiteConfig& site, const BoardRequest& req, const BoardConfig& conf);
