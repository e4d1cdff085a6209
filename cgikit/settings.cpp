// Settings files ("name = value" lines) and cookies.
#include "cgikit/settings.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cgikit/error.h"
#include "cgikit/fastcgi.h"
#include "cgikit/internal.h"
#include "cgikit/util.h"

namespace {

// The cookie list, decoded from HTTP_COOKIE on first use.
NameValueList _cookie_first_entry;

// The header goes out even for an empty list. "%s" prints a name or value only up to its first NUL
// byte.
void printList(const NameValueList& list) {
  hContentType("text/html");
  for (const NameValue& entry : list) {
    std::printf("'%s' = '%s'<br>\n", entry.name.c_str(), entry.value.c_str());
  }
}

}  // namespace

namespace {

SettingsList parseLines(FILE* fp) {
  SettingsList list;
  std::string line;
  while (_fgetline(fp, line)) {
    // A line is text: it ends at a NUL byte.
    std::size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);
    // Trimming first drops the line end, lets an indented "#" count as a comment and turns a line
    // of blanks into an empty one.
    hRemoveSpace(line);
    if (line.empty() || line[0] == '#') continue;
    NameValue entry = _splitEntry(line);
    // The split leaves the blanks around the equals sign: "Key = a = b" gives "Key " and " a = b",
    // so both sides are trimmed again.
    hRemoveSpace(entry.name);
    hRemoveSpace(entry.value);
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

SettingsList hfParse(const std::string& path) {
  FILE* fp = std::fopen(path.c_str(), "r");
  if (!fp) return {};
  SettingsList list = parseLines(fp);
  std::fclose(fp);
  return list;
}

SettingsList hfParseText(std::string_view text) {
  // An empty view may have a null data pointer, so it never reaches fmemopen.
  if (text.empty()) return {};
  // The cast only satisfies the signature, as mode "r" does not write. The stream reads the
  // caller's bytes in place.
  FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (!fp) return {};
  SettingsList list = parseLines(fp);
  std::fclose(fp);
  return list;
}

// The pointer leads into the list and is good only while that entry stays in place.
const std::string* hfValue(const SettingsList& list, std::string_view name) {
  for (const NameValue& entry : list) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

const NameValue* hfPrint(const SettingsList& list) {
  printList(list);
  return list.empty() ? nullptr : &list.back();
}

void hfFree(SettingsList& list) {
  list.clear();
  // clear keeps the capacity; this asks for the memory back.
  list.shrink_to_fit();
}

int hcParse() {
  // Being non-empty is the only sign of having decoded, so without cookies each lookup reads the
  // header again.
  if (!_cookie_first_entry.empty()) return -1;
  const char* header = hEnv("HTTP_COOKIE");
  if (!header || !*header) return 0;
  std::string rest = header;
  int count = 0;
  while (!rest.empty()) {
    std::string piece = _makeword(rest, ';');
    NameValue entry = _splitEntry(piece);
    // Decoding follows the cutting, so an encoded "%3b" or "%3d" is not taken for a separator.
    hURLdecode(entry.name);
    hURLdecode(entry.value);
    // This removes the blank after ";". The value is left alone: "NAME= x" keeps " x".
    hRemoveSpace(entry.name);
    _cookie_first_entry.push_back(std::move(entry));
    ++count;
  }
  return count;
}

const std::string* hcValue(std::string_view name) {
  if (_cookie_first_entry.empty()) hcParse();
  for (const NameValue& entry : _cookie_first_entry) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

const NameValue* hcPrint() {
  if (_cookie_first_entry.empty()) hcParse();
  printList(_cookie_first_entry);
  return _cookie_first_entry.empty() ? nullptr : &_cookie_first_entry.back();
}

void hcFree() {
  _cookie_first_entry.clear();
  _cookie_first_entry.shrink_to_fit();
}

int hSetCookie(std::string_view name, std::string_view value, int days, const char* domain,
               const char* path, bool secure, const char* extra) {
  // Encoding keeps a ";" or line break in name or value from ending the field. The line must go
  // out before the blank line that closes the headers.
  std::string line = "Set-Cookie: " + hURLencode(name) + "=" + hURLencode(value);
  if (days != 0) {
    std::string date;
    // The cast makes the product a long: 30 days are 2592000 seconds.
    hGetGMTTime(date, static_cast<long>(days) * 86400L);
    line += "; expires=" + date;
  }
  if (domain) line += std::string("; domain=") + domain;
  if (path) line += std::string("; path=") + path;
  if (secure) line += "; secure";
  if (extra) line += std::string("; ") + extra;
  line += '\n';
  return static_cast<int>(std::fwrite(line.data(), 1, line.size(), stdout));
}

std::string hURLencode(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // In the worst case each byte becomes three.
  out.reserve(s.size() * 3);
  for (char ch : s) {
    // A negative char would give a negative table index; as unsigned, 0xb0 splits into 11 and 0,
    // hence "%b0".
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '@' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool _fgetline(FILE* fp, std::string& line) {
  line.clear();
  try {
    // An int keeps EOF distinct from the byte 0xff.
    int c;
    // The unlocked read skips stream locking, so no other thread may use fp meanwhile.
    while ((c = getc_unlocked(fp)) != EOF) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
  } catch (const std::bad_alloc&) {
    hError("_fgetline() : Memory allocation fail.");
  }
  return !line.empty();
}
