// UTF-8 text: naming the character set, checking, repairing and cutting
// text between characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True when a character set name means UTF-8: "utf-8" or "utf8" in any
// letter case (blanks around the name are ignored).
bool hCharsetIsUtf8(std::string_view charset);
// True when every byte sequence of the text is well-formed UTF-8 (no
// overlong forms, no surrogates, nothing above U+10FFFF).
bool hUtf8Valid(std::string_view text);
// The text with each ill-formed sequence replaced by U+FFFD: one replacement
// per maximal ill-formed subpart, as browsers decode. Valid text comes back
// unchanged.
std::string hUtf8Sanitize(std::string_view text);
// The largest length n <= limit such that text[0, n) ends between two
// characters (text.size() when it is not longer than limit). A text whose
// last four bytes before the limit are all continuation bytes is cut at the
// limit: there is no character boundary to keep.
std::size_t hUtf8Prefix(std::string_view text, std::size_t limit);
// The length of the text without the start of a character that it ends in
// the middle of (text read in pieces: the rest comes with the next piece).
// Other ill-formed bytes at the end count as complete.
std::size_t hUtf8Complete(std::string_view text);
