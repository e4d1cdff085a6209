// Header values of MIME mail (RFC 2045, 2047, 5322): what notifications
// from UTF-8 boards carry, so that every mail reader shows their texts.
#pragma once

#include <string>
#include <string_view>

// The UTF-8 text as RFC 2047 encoded words ("=?UTF-8?B?...?="), each at
// most 75 characters and holding only whole characters, joined by a folding
// line break and a blank ("\n ", for a header written through a sendmail
// pipe). "" for the empty text.
std::string mimeEncodedWords(std::string_view utf8);
// An unstructured header value (Subject, Organization): unchanged when it is
// printable ASCII that no reader could take for an encoded word and short
// enough for one line; otherwise RFC 2047 encoded words.
std::string mimeText(std::string_view text);
// A mailbox: "phrase <address>", the display name as a quoted string when
// it is printable ASCII, as encoded words otherwise; "<address>" alone when
// the name is empty.
std::string mimeMailbox(std::string_view name, std::string_view address);
// "8bit", or "base64" when a line of the body is longer than the 998 bytes
// that mail transport allows.
const char* mimeBodyEncoding(std::string_view body);
// The body in that encoding: unchanged for 8bit, otherwise base64 in lines
// of 76 characters, each ending with a line feed.
std::string mimeBody(std::string_view body);
