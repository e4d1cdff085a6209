// Environment snapshot, cookie dates, file helpers, counters and input checks.
#include "cgikit/util.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgikit/error.h"
#include "cgikit/fastcgi.h"
#include "cgikit/internal.h"

namespace {

// Compares against fixed ASCII ranges, so the locale has no say. Bytes from 0x80 up are refused,
// which makes multi-byte text fail the checks built on this.
bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The first decimal number of the file, 0 when it holds none.
int readNumber(FILE* fp) {
  long value = 0;
  // White space before the number is skipped; an empty file or one starting with a letter, such as
  // "abc", converts nothing and counts as 0.
  if (std::fscanf(fp, "%ld", &value) != 1) return 0;
  // Where long is wider than int, a stored 3000000000 is clamped to 2147483647 instead of being
  // cut to some unrelated value by the cast.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

// Stores the pointers as hEnv returns them, without copying the text, so the struct must not be
// used after the request. A variable that is unset stays nullptr, distinct from an empty one.
void hCgienv(CgiEnv& env) {
  env.auth_type = hEnv("AUTH_TYPE");
  env.content_length = hEnv("CONTENT_LENGTH");
  env.content_type = hEnv("CONTENT_TYPE");
  env.document_root = hEnv("DOCUMENT_ROOT");
  env.gateway_interface = hEnv("GATEWAY_INTERFACE");
  env.http_accept = hEnv("HTTP_ACCEPT");
  env.http_cookie = hEnv("HTTP_COOKIE");
  env.http_user_agent = hEnv("HTTP_USER_AGENT");
  env.query_string = hEnv("QUERY_STRING");
  env.remote_addr = hEnv("REMOTE_ADDR");
  env.remote_host = hEnv("REMOTE_HOST");
  env.remote_user = hEnv("REMOTE_USER");
  env.remote_port = hEnv("REMOTE_PORT");
  env.request_method = hEnv("REQUEST_METHOD");
  env.script_name = hEnv("SCRIPT_NAME");
  env.script_filename = hEnv("SCRIPT_FILENAME");
  env.server_name = hEnv("SERVER_NAME");
  env.server_protocol = hEnv("SERVER_PROTOCOL");
  env.server_port = hEnv("SERVER_PORT");
  env.server_software = hEnv("SERVER_SOFTWARE");
  env.server_admin = hEnv("SERVER_ADMIN");
  // The fields are taken over unadjusted: hGetTime already delivers the full year and months
  // counted from 1, unlike a plain struct tm.
  struct tm* t = hGetTime();
  env.year = t->tm_year;
  env.month = t->tm_mon;
  env.day = t->tm_mday;
  env.hour = t->tm_hour;
  env.minute = t->tm_min;
  env.second = t->tm_sec;
}

// Takes day and month names from its own tables, so the date stays English in any locale. A moment
// gmtime_r cannot represent gives an empty string.
std::string _cookieDate(time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm gmt;
  if (!gmtime_r(&t, &gmt)) return {};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%3s, %2d-%3s-%4d %02d:%02d:%02d GMT",
                        kDays[gmt.tm_wday % 7], gmt.tm_mday, kMonths[gmt.tm_mon % 12],
                        gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The date and the returned value come from one reading of the clock, so they name the same
// second. A negative offset gives a moment in the past.
time_t hGetGMTTime(std::string& buf, long offset) {
  time_t moment = std::time(nullptr) + offset;
  buf = _cookieDate(moment);
  return moment;
}

int hCheckFile(const std::string& path) {
  FILE* fp = std::fopen(path.c_str(), "r");
  if (!fp) return 0;
  std::fclose(fp);
  return 1;
}

// Writes through stdio, so the content keeps its place among other stdout output. When the file
// cannot be opened, 0 is returned before anything is sent.
int hSendFile(const std::string& path) {
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) return 0;
  char chunk[8192];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) std::fwrite(chunk, 1, n, stdout);
  std::fclose(fp);
  return 1;
}

// A missing file and a stored 0 both come back as 0; callers cannot tell them apart.
int hReadCounter(const std::string& path) {
  FILE* fp = std::fopen(path.c_str(), "r");
  if (!fp) return 0;
  int number = readNumber(fp);
  std::fclose(fp);
  return number;
}

int hSaveCounter(const std::string& path, int number) {
  FILE* fp = std::fopen(path.c_str(), "w");
  if (!fp) return 0;
  std::fprintf(fp, "%d\n", number);
  std::fclose(fp);
  return 1;
}

// Returns the new count, or 0 when the file can be neither opened nor created.
int hUpdateCounter(const std::string& path) {
  int number = 0;
  FILE* fp = std::fopen(path.c_str(), "r+");
  if (fp) {
    number = readNumber(fp);
    // C requires repositioning between reading and writing one stream; going to the start also
    // puts the new number over the old one.
    std::rewind(fp);
  } else {
    // "r+" does not create files, so a first call lands here and counts from 0 to 1.
    fp = std::fopen(path.c_str(), "w+");
    if (!fp) return 0;
  }
  // Wraps like the counter's int would, without overflowing.
  number = static_cast<int>(static_cast<unsigned>(number) + 1u);
  std::fprintf(fp, "%d\n", number);
  std::fclose(fp);
  return number;
}

int hCheckEmail(const char* s) {
  if (!s) return 0;
  int ordinary = 0, ats = 0, dots = 0;
  for (const char* p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    char before = p > s ? p[-1] : '\0';
    if (c == '.') {
      if (before == '@') return 0;
      if (ats > 0 && before == '.') return 0;
      ++dots;
    } else if (c == '@') {
      if (ordinary == 0 || ats > 0) return 0;
      ++ats;
    } else if (isAlnum(c) || c == '-' || c == '_') {
      ++ordinary;
    } else {
      return 0;
    }
  }
  // The totals span both sides of the @, so a dot before it is enough: "abcd.12@" passes.
  return ordinary > 3 && ats == 1 && dots >= 1 ? 1 : 0;
}

int hCheckURL(const char* s) {
  if (!s) return 0;
  for (const char* prefix : {"http://", "ftp://", "telnet://", "mailto:", "news:"}) {
    if (std::strncmp(s, prefix, std::strlen(prefix)) == 0) return 1;
  }
  return 0;
}

// An empty string gives 1, since no character fails; a null pointer gives 0.
int hStr09AZaz(const char* s) {
  if (!s) return 0;
  for (const char* p = s; *p; ++p) {
    if (!isAlnum(static_cast<unsigned char>(*p))) return 0;
  }
  return 1;
}
