// Settings files ("name = value" lines) and cookies.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cgikit/request.h"

// The parsed lines of one settings file, in file order. Empty means none.
using SettingsList = NameValueList;

// Parses the file; an empty list when it cannot be read or holds no entry.
SettingsList hfParse(const std::string& path);
// The same for the text of a settings file.
SettingsList hfParseText(std::string_view text);
// Value of the first entry with that name, or nullptr.
const std::string* hfValue(const SettingsList& list, std::string_view name);
const NameValue* hfPrint(const SettingsList& list);
void hfFree(SettingsList& list);

// Decodes HTTP_COOKIE once: number of cookies, 0 when unset or empty, -1 when
// the cookie list is already filled.
int hcParse();
// Value of the first cookie with that name, or nullptr (decodes first).
const std::string* hcValue(std::string_view name);
const NameValue* hcPrint();
void hcFree();

// Writes one "Set-Cookie: ...\n" header line; returns the bytes written.
// days 0 gives a session cookie, a negative number a date in the past.
// extra, when given, is appended as "; " + extra (for example
// "HttpOnly; SameSite=Strict").
int hSetCookie(std::string_view name, std::string_view value, int days,
               const char* domain, const char* path, bool secure,
               const char* extra = nullptr);
// " " -> "+", [0-9A-Za-z@.] kept, every other byte "%xx" in lower case.
std::string hURLencode(std::string_view s);

// Reads the next line (newline kept) of any length. False at end of file
// before any byte.
bool _fgetline(FILE* fp, std::string& line);
