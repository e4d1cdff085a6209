// Request decoding: the query string and url-encoded or multipart bodies
// become one ordered list of name/value entries, looked up by name.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// One entry of a name/value list (request values, settings lines, cookies).
// Values are byte strings and may hold NUL bytes (multipart file content).
struct NameValue {
  std::string name;
  std::string value;
};
using NameValueList = std::vector<NameValue>;

// Decodes the request once (CONTENT_TYPE, QUERY_STRING, REQUEST_METHOD,
// CONTENT_LENGTH and standard input). Returns the number of entries
// (multipart: parts, not counting companion entries), or -1 and does nothing
// when the list is already filled. Fails through hError.
int hParse();
// Value of the first entry with that name, or nullptr. Parses first when the
// list is empty. The string belongs to the list and lives until hFree.
const std::string* hValue(std::string_view name);
// atoi of hValue; 0 when absent.
int hiValue(std::string_view name);
// Debugging aid: header, then one "'%s' = '%s'<br>\n" line per entry.
const NameValue* hPrint();
void hFree();
// The decoded list itself, in decoding order (read-only view).
const NameValueList& hEntries();

// URL-decodes in place ("+" is a blank, "%xx" through _x2c).
void hURLdecode(std::string& s);
// The byte two hexadecimal digit characters denote (no validation).
char _x2c(char hi, char lo);
// Cuts the text before the first stop character off the front of line and
// returns it; the stop character is consumed.
std::string _makeword(std::string& line, char stop);
// Tokenizer over a modifiable NUL-terminated buffer; keeps its position in
// process statics. Stores the delimiter met (or NUL) in *found.
char* _strtok2(char* s, const char* delims, char* found);
// Trims leading blanks and tabs, trailing blanks, tabs, CR and LF; in place.
std::string& hRemoveSpace(std::string& s);
// Reads at most size - 1 bytes, stopping after LF. False at end of file
// when no byte could be read.
bool _fgetstring(std::string& out, std::size_t size, FILE* fp);
