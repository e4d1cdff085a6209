// Request decoding: the query string and the url-encoded or multipart body
// become one ordered list of name/value entries.
#include "cgikit/request.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cgikit/error.h"
#include "cgikit/fastcgi.h"
#include "cgikit/internal.h"

namespace {

// The request list, in decoding order. `_parsed` is set by the first decode
// so that standard input is read at most once, even when the request held no
// entry at all.
NameValueList _first_entry;
bool _parsed = false;

// Tokenizer position of _strtok2.
char* tokensp = nullptr;
char* tokenep = nullptr;

const char kUrlEncoded[] = "application/x-www-form-urlencoded";
const char kMultipart[] = "multipart/form-data";
const char kDisposition[] = "Content-Disposition: form-data; name=\"";
const char kFilename[] = "; filename=\"";
constexpr std::size_t kHeaderLine = 1000;   // header line buffer
constexpr std::size_t kMaxBoundary = 249;   // characters after "boundary="
constexpr std::size_t kContentStart = 10000;

// Converts like atoi, but clamped to the range of int.
int toInt(const char* s) {
  long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// A C string ends at its first NUL: decoded text is cut there.
void cutAtNul(std::string& s) {
  std::size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
}

// Splits "name=value&name=value..." and appends the entries; returns how
// many were appended. An empty piece gives an entry with an empty name and
// value; a trailing "&" gives none.
int splitUrlEncoded(const std::string& text) {
  int count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t amp = text.find('&', pos);
    std::size_t end = amp == std::string::npos ? text.size() : amp;
    std::string piece = text.substr(pos, end - pos);
    pos = amp == std::string::npos ? text.size() : amp + 1;

    NameValue entry = _splitEntry(piece);
    hURLdecode(entry.name);
    hURLdecode(entry.value);
    _first_entry.push_back(std::move(entry));
    ++count;
  }
  return count;
}

// Reads up to `length` bytes of the body. A body shorter than announced is
// taken as it is: nothing waits for the missing bytes.
std::string readBody(FILE* in, int length) {
  std::string body;
  if (length <= 0) return body;
  std::size_t want = static_cast<std::size_t>(length);
  char chunk[8192];
  while (body.size() < want) {
    std::size_t n = std::fread(chunk, 1, std::min(sizeof chunk, want - body.size()), in);
    if (n == 0) break;
    body.append(chunk, n);
  }
  cutAtNul(body);
  return body;
}

int parseUrlEncoded(FILE* in) {
  int count = 0;
  if (const char* query = hEnv("QUERY_STRING")) {
    count += splitUrlEncoded(query);
  }
  const char* method = hEnv("REQUEST_METHOD");
  if (method && std::strcmp(method, "POST") == 0) {
    const char* length = hEnv("CONTENT_LENGTH");
    if (!length) {
      hError("_get_query() : Your browser sent a non-HTTP compliant message.");
    }
    count += splitUrlEncoded(readBody(in, toInt(length)));
  }
  return count;
}

bool endsWith(const std::string& buf, const std::string& tail) {
  return buf.size() >= tail.size() &&
         std::memcmp(buf.data() + buf.size() - tail.size(), tail.data(), tail.size()) == 0;
}

// File name of a Content-Disposition line: the text after `; filename="` up
// to the next quote, reduced to what follows its last back slash and trimmed.
std::string partFilename(const std::string& line) {
  std::size_t at = line.find(kFilename);
  if (at == std::string::npos) return {};
  std::size_t start = at + sizeof kFilename - 1;
  std::size_t quote = line.find('"', start);
  std::string name = line.substr(start, quote == std::string::npos ? std::string::npos : quote - start);
  std::size_t slash = name.rfind('\\');
  if (slash != std::string::npos) name.replace(0, slash + 1, slash + 1, ' ');
  hRemoveSpace(name);
  return name;
}

int parseMultipart(FILE* in, const char* contentType) {
  const char* b = std::strstr(contentType, "boundary=");
  if (!b) {
    hError("_parse_multipart_data() : The content type has no boundary.");
  }
  std::string delimiter = std::string("--") + (b + 9);
  hRemoveSpace(delimiter);
  if (delimiter.size() - 2 > kMaxBoundary) {
    hError("_parse_multipart_data() : The boundary is longer than %zu characters.", kMaxBoundary);
  }
  const std::string finalDelimiter = delimiter + "--";
  const std::string separator = "\r\n" + delimiter + "\r\n";
  const std::string closing = "\r\n" + finalDelimiter;
  const std::string emptyMore = delimiter + "\r\n";

  std::string line;
  if (!_fgetstring(line, kHeaderLine, in)) {
    hError("_parse_multipart_data() : Your browser sent a non-HTTP compliant message.");
  }
  if (line == "\r\n" && !_fgetstring(line, kHeaderLine, in)) line.clear();
  if (line.compare(0, delimiter.size(), delimiter) != 0) {
    hError("_parse_multipart_data() : String format invalid.");
  }

  int parts = 0;
  std::string content;
  bool last = false;
  while (!last) {
    if (!_fgetstring(line, kHeaderLine, in) ||
        line.compare(0, sizeof kDisposition - 1, kDisposition) != 0) {
      hError("_parse_multipart_data() : A part does not begin with its Content-Disposition header.");
    }
    std::size_t nameStart = sizeof kDisposition - 1;
    std::size_t quote = line.find('"', nameStart);
    std::string name = line.substr(nameStart, quote == std::string::npos ? std::string::npos : quote - nameStart);
    std::string filename = partFilename(line);

    // The other header lines of the part, up to the empty line.
    bool headerEnded = false;
    while (_fgetstring(line, kHeaderLine, in)) {
      if (line == "\r\n") {
        headerEnded = true;
        break;
      }
    }
    if (!headerEnded) hError("_parse_multipart_data() : Internal bug at '%s'.", name.c_str());

    // Content, byte by byte. Only the tail of the buffer is compared, and only
    // after the bytes that can end a delimiter line (LF) or the final one ("-").
    bool found = false;
    try {
      content.clear();
      content.reserve(kContentStart);
      int c;
      while ((c = getc_unlocked(in)) != EOF) {
        if (content.size() == content.capacity()) content.reserve(content.capacity() * 2);
        content.push_back(static_cast<char>(c));
        if (c != '\n' && c != '-') continue;
        if (endsWith(content, separator)) {
          content.resize(content.size() - separator.size());
        } else if (endsWith(content, closing)) {
          content.resize(content.size() - closing.size());
          last = true;
        } else if (content == emptyMore) {
          content.clear();
        } else if (content == finalDelimiter) {
          content.clear();
          last = true;
        } else {
          continue;
        }
        found = true;
        break;
      }
    } catch (const std::bad_alloc&) {
      hError("_parse_multipart_data() : Memory allocation fail.");
    }
    if (!found) hError("_parse_multipart_data() : Internal bug at '%s'.", name.c_str());

    std::size_t length = content.size();
    _first_entry.push_back({name, content});
    if (!filename.empty()) {
      _first_entry.push_back({name + ".length", std::to_string(length)});
      _first_entry.push_back({name + ".filename", filename});
    }
    ++parts;
  }
  return parts;
}

}  // namespace

int _hParseFrom(FILE* in) {
  if (_parsed) return -1;
  _parsed = true;
  const char* type = hEnv("CONTENT_TYPE");
  if (type && std::strcmp(type, kUrlEncoded) != 0 &&
      std::strncmp(type, kMultipart, sizeof kMultipart - 1) == 0) {
    return parseMultipart(in, type);
  }
  return parseUrlEncoded(in);
}

int hParse() { return _hParseFrom(stdin); }

const std::string* hValue(std::string_view name) {
  if (!_parsed) hParse();
  for (const NameValue& entry : _first_entry) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

int hiValue(std::string_view name) {
  const std::string* value = hValue(name);
  return value ? toInt(value->c_str()) : 0;
}

const NameValue* hPrint() {
  if (!_parsed) hParse();
  hContentType("text/html");
  for (const NameValue& entry : _first_entry) {
    std::printf("'%s' = '%s'<br>\n", entry.name.c_str(), entry.value.c_str());
  }
  return _first_entry.empty() ? nullptr : &_first_entry.back();
}

void hFree() {
  _first_entry.clear();
  _first_entry.shrink_to_fit();
  _parsed = false;
  tokensp = tokenep = nullptr;
}

const NameValueList& hEntries() { return _first_entry; }

NameValue _splitEntry(const std::string& piece) {
  NameValue entry;
  std::size_t eq = piece.find('=');
  if (eq == std::string::npos) {
    entry.name = piece;
  } else {
    entry.name = piece.substr(0, eq);
    entry.value = piece.substr(eq + 1);
  }
  return entry;
}

void hURLdecode(std::string& s) {
  std::size_t out = 0;
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i, ++out) {
    char c = s[i];
    if (c == '+') {
      s[out] = ' ';
    } else if (c == '%' && i + 2 < n) {
      s[out] = _x2c(s[i + 1], s[i + 2]);
      i += 2;
    } else {
      // Also a "%" with fewer than two characters after it: kept as it is.
      s[out] = c;
    }
  }
  s.resize(out);
  cutAtNul(s);
}

char _x2c(char hi, char lo) {
  auto digit = [](char ch) {
    int code = static_cast<unsigned char>(ch);
    return (code > 0x40 && code < 0x80) ? (code & 0xDF) - 55 : code - 48;
  };
  unsigned value = static_cast<unsigned>(16 * digit(hi) + digit(lo));
  return static_cast<char>(value & 0xFF);
}

std::string _makeword(std::string& line, char stop) {
  std::size_t at = line.find(stop);
  if (at == std::string::npos) {
    std::string word;
    word.swap(line);
    return word;
  }
  std::string word = line.substr(0, at);
  line.erase(0, at + 1);
  return word;
}

char* _strtok2(char* s, const char* delims, char* found) {
  if (s) tokenep = s;
  if (!tokenep) {
    *found = '\0';
    return nullptr;
  }
  tokensp = tokenep;
  for (; *tokenep; ++tokenep) {
    if (std::strchr(delims, *tokenep)) {
      *found = *tokenep;
      *tokenep++ = '\0';
      return tokensp;
    }
  }
  *found = '\0';
  return tokenep == tokensp ? nullptr : tokensp;
}

std::string& hRemoveSpace(std::string& s) {
  std::size_t start = s.find_first_not_of(" \t");
  if (start == std::string::npos) {
    s.clear();
    return s;
  }
  s.erase(0, start);
  std::size_t end = s.find_last_not_of(" \t\r\n");
  s.resize(end == std::string::npos ? 0 : end + 1);
  return s;
}

bool _fgetstring(std::string& out, std::size_t size, FILE* fp) {
  out.clear();
  if (size < 2) return false;
  int c;
  while (out.size() < size - 1 && (c = getc_unlocked(fp)) != EOF) {
    out.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !out.empty();
}
