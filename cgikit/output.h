// HTML text output with escaping, tag stripping and automatic links.
#pragma once

#include <string>
#include <string_view>

// Writes text (up to its first NUL byte) to standard output by the mode:
// 0 raw, 1 escaped, 2/3 escaped + links, 4 tags removed, 5/6 removed + links;
// 10-16 the same with line breaks and blank runs converted. nullptr writes
// nothing. An invalid mode ends the request. The caller's text is not changed.
void hPuts(int mode, const char* text);
void hPuts(int mode, const std::string& text);
// Formats (at most 1000 characters) and writes through hPuts. Returns the
// number of characters formatted, -1 when formatting fails.
int hPrintf(int mode, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
