// The HTTP header, the error page and the error log.
#include "cgikit/error.h"

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "cgikit/fastcgi.h"
#include "cgikit/internal.h"
#include "cgikit/page_style.h"
#include "cgikit/request.h"
#include "cgikit/settings.h"
#include "cgikit/utf8.h"

namespace {

// hResetRequest puts all of these back except the exit hook. A new variable that belongs to one
// request must be added there, or it would carry over into the next.
bool flag = false;  // the header has been sent
std::string _html_charset;  // declared by text/html headers, "" for none
std::string _error_log_filename;
bool _error_log_set = false;
std::string _error_contact_info;
bool _error_contact_set = false;
hExitHook _exit_hook = nullptr;  // test hook, see hSetExitHook
std::string _stderr_prefix;      // command-line mode, see hErrorToStderr
bool _stderr_mode = false;
int _stderr_status = 1;

// Counted in bytes of the unescaped message: 1000 still pass, 1001 do not. Code below marks a
// message as too long by filling in kMaxMessage + 1 blanks.
constexpr std::size_t kMaxMessage = 1000;

// errorPage compares the whole message with this text to decide whether to add the cookie advice,
// so the two must match exactly.
const char kCookieProblem[] = "_get_query() : Your browser sent a non-HTTP compliant message.";


// One conversion through snprintf, measured first so nothing can overflow.
// The directive is built from the caller's checked format, one conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class T>
bool formatOne(std::string& out, const std::string& directive, T value) {
  // With no buffer and size 0, snprintf only reports the length the result would have; a negative
  // result means it could not convert.
  int n = std::snprintf(nullptr, 0, directive.c_str(), value);
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) > kMaxMessage) {
    out.assign(kMaxMessage + 1, ' ');  // too long either way
    return true;
  }
  // One byte more than the text, for the zero that snprintf writes at the end; the resize below
  // takes it off again.
  std::string piece(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(piece.data(), piece.size(), directive.c_str(), value);
  piece.resize(static_cast<std::size_t>(n));
  out = std::move(piece);
  return true;
}
#pragma GCC diagnostic pop

enum class Length { None, HH, H, L, LL, J, Z, T, LD };

// Integer arguments are read as int, long or long long; size_t, ptrdiff_t
// and intmax_t are long or long long on this platform.
static_assert(sizeof(std::size_t) == sizeof(long) && sizeof(std::ptrdiff_t) == sizeof(long));
static_assert(sizeof(std::intmax_t) == sizeof(long long));
// size_t and ptrdiff_t arguments are read as long, and intmax_t as long long in the next function;
// the size checks above are what allow this.
bool isLong(Length length) { return length == Length::L || length == Length::Z || length == Length::T; }
bool isLongLong(Length length) { return length == Length::LL || length == Length::J; }
const char* integerLength(Length length) {
  return isLong(length) ? "l" : isLongLong(length) ? "ll" : "";
}

// Formats the message twice at once: `raw` as printf would write it (for the
// log and the length rule), `page` with every %s and %c argument escaped.
// Returns false when the format holds a conversion it cannot take. Stops as
// soon as the message is known to be longer than the limit.
bool formatMessage(const char* format, va_list ap, std::string& raw, std::string& page) {
  for (const char* p = format; *p;) {
    // From here on page may be incomplete, so a caller has to check the length of raw before using
    // page.
    if (raw.size() > kMaxMessage) return true;
    if (*p != '%') {
      raw += *p;
      page += *p;
      ++p;
      continue;
    }
    ++p;
    if (*p == '%') {
      raw += '%';
      page += '%';
      ++p;
      continue;
    }
    std::string directive = "%";
    while (*p && std::strchr("-+ #0", *p)) directive += *p++;
    long width = 0;
    if (*p == '*') {
      int w = va_arg(ap, int);
      // A negative width from '*' means left-justified: -5 is written into the directive as "-5",
      // which reads as the flag '-' and width 5. Widening to long first keeps the smallest int
      // from overflowing when negated.
      width = w < 0 ? -static_cast<long>(w) : w;
      directive += std::to_string(w);
      ++p;
    } else {
      while (std::isdigit(static_cast<unsigned char>(*p))) {
        width = width * 10 + (*p - '0');
        // Held at 1001 so that a long row of digits cannot overflow the number; it still counts as
        // too wide below.
        if (width > static_cast<long>(kMaxMessage)) width = kMaxMessage + 1;
        directive += *p++;
      }
    }
    // -1 stands for no precision. A lone '.' means 0, and a negative value from '*' counts as
    // none, so in that case no '.' is added to the directive.
    long precision = -1;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int pr = va_arg(ap, int);
        if (pr >= 0) {
          precision = pr;
          directive += '.';
          directive += std::to_string(pr);
        }
        ++p;
      } else {
        precision = 0;
        directive += '.';
        while (std::isdigit(static_cast<unsigned char>(*p))) {
          precision = precision * 10 + (*p - '0');
          if (precision > static_cast<long>(kMaxMessage)) precision = kMaxMessage + 1;
          directive += *p++;
        }
      }
    }
    Length length = Length::None;
    switch (*p) {
      case 'h':
        ++p;
        if (*p == 'h') ++p, length = Length::HH; else length = Length::H;
        break;
      case 'l':
        ++p;
        if (*p == 'l') ++p, length = Length::LL; else length = Length::L;
        break;
      case 'q': ++p; length = Length::LL; break;
      case 'j': ++p; length = Length::J; break;
      case 'z': ++p; length = Length::Z; break;
      case 't': ++p; length = Length::T; break;
      case 'L': ++p; length = Length::LD; break;
      default: break;
    }
    char conv = *p;
    // The format ended in the middle of a conversion, as in "50%" or "%l".
    if (!conv) return false;
    ++p;
    // A field this wide is over the limit whatever it holds.
    if (width > static_cast<long>(kMaxMessage)) {
      raw.append(kMaxMessage + 1, ' ');
      return true;
    }
    std::string piece;
    bool ok = true;
    bool text = false;
    switch (conv) {
      case 'd':
      case 'i':
        // For integers the precision is a least number of digits, so more than 1000 is too long
        // whatever the value. For %s it only cuts the text, so that case has no such test.
        if (precision > static_cast<long>(kMaxMessage)) { raw.append(kMaxMessage + 1, ' '); return true; }
        directive += integerLength(length);
        directive += conv;
        // Each argument must be taken with exactly its own type, or this one and those after it
        // would be misread.
        if (isLong(length)) {
          ok = formatOne(piece, directive, va_arg(ap, long));
        } else if (isLongLong(length)) {
          ok = formatOne(piece, directive, va_arg(ap, long long));
        } else {
          int v = va_arg(ap, int);
          // The h and hh modifiers are left out of the directive, and the value is narrowed here
          // instead: 300 under %hhd becomes 44, as printf would show it.
          if (length == Length::HH) v = static_cast<signed char>(v);
          if (length == Length::H) v = static_cast<short>(v);
          ok = formatOne(piece, directive, v);
        }
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (precision > static_cast<long>(kMaxMessage)) { raw.append(kMaxMessage + 1, ' '); return true; }
        directive += integerLength(length);
        directive += conv;
        if (isLong(length)) {
          ok = formatOne(piece, directive, va_arg(ap, unsigned long));
        } else if (isLongLong(length)) {
          ok = formatOne(piece, directive, va_arg(ap, unsigned long long));
        } else {
          unsigned v = va_arg(ap, unsigned);
          if (length == Length::HH) v = static_cast<unsigned char>(v);
          if (length == Length::H) v = static_cast<unsigned short>(v);
          ok = formatOne(piece, directive, v);
        }
        break;
      // A float argument arrives as a double, so only the L modifier needs a type of its own.
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (length == Length::LD) {
          directive += 'L';
          directive += conv;
          ok = formatOne(piece, directive, va_arg(ap, long double));
        } else {
          directive += conv;
          ok = formatOne(piece, directive, va_arg(ap, double));
        }
        break;
      case 'c':
        // With a length modifier the argument would be a wide character or string, which is not
        // supported; the whole message is refused.
        if (length != Length::None) return false;
        directive += conv;
        ok = formatOne(piece, directive, va_arg(ap, int));
        text = true;
        break;
      case 's': {
        if (length != Length::None) return false;
        const char* s = va_arg(ap, const char*);
        directive += conv;
        // A null pointer is shown as "(null)" instead of being read.
        ok = formatOne(piece, directive, s ? s : "(null)");
        text = true;
        break;
      }
      case 'p':
        directive += conv;
        ok = formatOne(piece, directive, va_arg(ap, void*));
        break;
      // The pointer is still taken off the argument list so that the arguments after it stay in
      // line; piece remains empty.
      case 'n':
        // Nothing is written through a pointer argument.
        (void)va_arg(ap, void*);
        break;
      default:
        return false;
    }
    if (!ok) return false;
    raw += piece;
    // The literal text of the format reaches the page as markup. Text from a request must
    // therefore come in through %s or %c and never be built into the format.
    page += text ? _hEntities(piece, true, false) : piece;
  }
  return true;
}

// CR and LF written as blanks, so one failure is always one log line.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

// The error page around page (already escaped) after the log line of raw;
// exits with status 1.
[[noreturn]] void errorPage(const std::string& raw, const std::string& page);

// Appends the log line; false when the file cannot be opened.
bool writeLog(const std::string& message) {
  // O_APPEND puts each write at the current end of the file, also when several processes log. A
  // new log can be read and written by its owner only.
  int fd = open(_error_log_filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct tm* t = hGetTime();
  const char* host = hEnv("REMOTE_HOST");
  const char* agent = hEnv("HTTP_USER_AGENT");
  std::string when(32, '\0');
  // Gives for example "2024/03/05(09:07)"; year and month come from hGetTime ready for printing.
  int n = std::snprintf(when.data(), when.size(), "%04d/%02d/%02d(%02d:%02d)", t->tm_year,
                        t->tm_mon, t->tm_mday, t->tm_hour, t->tm_min);
  when.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // The agent text comes from the client, so it passes through oneLine like the message; otherwise
  // a line break in it could start a log line of its own.
  std::string line = when + " : '" + oneLine(message) + "' from " +
                     oneLine(host ? host : "null") + " (" + oneLine(agent ? agent : "null") + ")\n";
  // One write per line, so lines of processes logging at once do not mix.
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
  return true;
}

}  // namespace

// Only the first call writes a header; later ones do nothing, so code that may run before or after
// the page has begun can call it freely. The charset counts for text/html alone and must be set
// before that first call.
void hContentType(const char* type) {
  if (flag) return;
  if (!_html_charset.empty() && std::strcmp(type, "text/html") == 0)
    std::printf("Content-type: %s; charset=%s\n\n", type, _html_charset.c_str());
  else
    std::printf("Content-type: %s\n\n", type);
  flag = true;
}

void hHtmlCharset(const char* charset) { _html_charset = charset ? charset : ""; }

bool hHeaderSent() { return flag; }

// Ends the program in every case: in command-line mode with one line on stderr and the chosen
// status, otherwise with the error page and status 1. The message is formatted once for the log
// and once, with its arguments escaped, for the page.
void hError(const char* format, ...) {
  if (_stderr_mode) {
    std::string raw, page;
    va_list ap;
    va_start(ap, format);
    bool ok = format && formatMessage(format, ap, raw, page);
    va_end(ap);
    if (!ok) raw = "hError() : Message is too long or not valid";
    // Output written so far goes out first, so it stands before the error when both streams end in
    // the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", _stderr_prefix.c_str(), oneLine(raw).c_str());
    hExit(_stderr_status);
  }
  hContentType("text/html");

  std::string raw, page;
  va_list ap;
  va_start(ap, format);
  bool ok = format && formatMessage(format, ap, raw, page);
  va_end(ap);
  // A message that is too long or malformed is replaced by a fixed text. This path skips
  // errorPage, so it writes no log line and draws no page around the text.
  if (!ok || raw.size() > kMaxMessage) {
    std::fputs("hError() : Message is too long or not valid", stdout);
    std::fflush(stdout);
    hExit(1);
  }

  errorPage(raw, page);
}

// For refusals where the log should say something other than the visitor sees. Only pageMessage is
// escaped; logMessage goes to the log and not to the page.
void hRefuse(const std::string& logMessage, const std::string& pageMessage) {
  hContentType("text/html");
  errorPage(logMessage, _hEntities(pageMessage, true, false));
}

namespace {

void errorPage(const std::string& raw, const std::string& message) {
  // A UTF-8 page never shows the invalid bytes a request may have carried.
  const std::string page = hCharsetIsUtf8(_html_charset) ? hUtf8Sanitize(message) : message;
  // Logging comes before the page so that its failure can still be mentioned there. A site without
  // an error log does not count as a failure.
  bool logFailed = _error_log_set && !writeLog(raw);

  if (modernPages()) {
    modernHead("", true);
    std::fputs("<main class='plv-error'>\n", stdout);
  } else {
    std::fputs("<html>\n", stdout);
    std::fputs("<body bgcolor=white>\n\n", stdout);
    for (int i = 0; i < 4; ++i) std::fputs("<p>&nbsp;</p>\n", stdout);
  }
  std::fputs("  <center><font color=red size=3>Confirm Error Message bellow.</font><br><br>\n\n", stdout);
  std::printf("  <font size=2><b>%s</b></font><br><br>\n\n", page.c_str());
  if (raw == kCookieProblem) {
    std::fputs("    <font size=3 color=red><b><i>\n", stdout);
    std::fputs("    There is a little PROBLEM in your COOKIE information of 'Netscape' browser.<br>\n", stdout);
    std::fputs("    You can fix that problem by following below procedure.<p>\n", stdout);
    std::fputs("    <font size=2 color=darkred>\n", stdout);
    std::fputs("    1. COMPLETELY turn your 'Netscape' browser OFF.<br>\n", stdout);
    std::fputs("    2. DELETE 'cookies.txt' file in your 'Netscape' directory.<br>\n", stdout);
    std::fputs("    3. Turn it ON & TRY AGAIN.<br>\n", stdout);
    std::fputs("    </font>\n", stdout);
    std::fputs("    </i></b></font><br>\n\n", stdout);
  }
  std::fputs("  <font size=2><b>\n", stdout);
  // Written as it is, so the contact text may hold markup.
  if (_error_contact_set) std::printf("    %s<p>\n", _error_contact_info.c_str());
  // clang-format off
  if (modernPages())  // no script: back to the board's list or the Center
    std::printf("    %s\n", linkButton("Go Back", homeLink()).c_str());
  else
    std::printf("    <input %sstyle='cursor:hand; height:25px; border-width:1; border-style:ridge; border-color:#d0d0d0; background-color:#dfdfdf;' type='button' name='button' value='Go Back' onclick='javascript:history.back()'>\n", blurOnFocus());
  // clang-format on
  if (logFailed) std::fputs("    Error logging fail.\n", stdout);
  std::fputs("  </b></font></center>\n\n", stdout);
  if (modernPages()) {
    std::fputs("</main>\n", stdout);
    modernTail();
  } else {
    std::fputs("</body>\n", stdout);
    std::fputs("</html>\n", stdout);
  }
  std::fflush(stdout);
  hExit(1);
}

}  // namespace

// The one way out for the error functions here. A test's hook has to leave by other means, such as
// an exception; if it returns, the program aborts, because callers rely on not getting control
// back.
void hExit(int status) {
  if (_exit_hook) {
    _exit_hook(status);
    std::abort();  // a hook must not return
  }
  std::exit(status);
}

// Returns the previous hook so that a test can put it back afterwards.
hExitHook hSetExitHook(hExitHook hook) {
  hExitHook before = _exit_hook;
  _exit_hook = hook;
  return before;
}

// Brings the toolkit back to its starting state: no header sent, no charset, no log or contact,
// and errors shown as pages again. The exit hook stays, as it does not belong to a request.
void hResetRequest() {
  flag = false;
  _html_charset.clear();
  hFree();
  hcFree();
  hErrorLog(nullptr);
  hErrorContact(nullptr);
  hErrorToStderr(nullptr, 1);
  setModernPages(std::nullopt);
}

// A null prefix switches back to error pages; the prefix is copied, so the caller's string need
// not live on.
void hErrorToStderr(const char* prefix, int status) {
  _stderr_mode = prefix != nullptr;
  _stderr_prefix = prefix ? prefix : "";
  _stderr_status = status;
}

bool hErrorsToStderr() { return _stderr_mode; }

// A null path turns logging off. The separate flag keeps "no log" apart from an empty path, which
// counts as set and fails when opened.
void hErrorLog(const char* path) {
  _error_log_set = path != nullptr;
  _error_log_filename = path ? path : "";
}

void hErrorContact(const char* text) {
  _error_contact_set = text != nullptr;
  _error_contact_info = text ? text : "";
}

// The result is ready for display and does not follow the usual struct tm rules: March 2024 is
// year 2024 and month 3, so callers must not adjust it again or pass it to functions such as
// mktime. It lies in localtime's shared buffer, which the next call overwrites, so copy what must
// last.
struct tm* hGetTime() {
  time_t now = std::time(nullptr);
  struct tm* t = std::localtime(&now);
  t->tm_year += 1900;
  t->tm_mon += 1;
  return t;
}
