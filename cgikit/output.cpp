// HTML text output: escaping, tag removal, line-break conversion and
// automatic links, selected by a mode number.
#include "cgikit/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cgikit/error.h"
#include "cgikit/request.h"
#include "cgikit/util.h"

namespace {

// The apostrophe has to stay in this set because writeToken puts tokens inside single-quoted
// attributes. The colon, slash, dot and at sign are left out, so that an address stays in one
// token.
const char kDelimiters[] = " `(){}[]<>&\"',\r\n";
const char* const kLinkPrefixes[] = {"http://", "ftp://", "telnet://", "news:", "mailto:"};
constexpr std::size_t kMaxFormatted = 1000;

void out(const char* s) { std::fputs(s, stdout); }
void out(char c) { std::putchar(c); }

// Mode 10: HTML kept, CR dropped, LF as "<br>\n", blank runs as "&nbsp;".
void convertOnly(const char* text) {
  // Follows the input, not the output: a dropped CR still counts as the previous character, so a
  // blank after it is written plain. Three blanks in a row give " &nbsp;&nbsp;".
  char previous = '\0';
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == '\r') {
      // dropped
    } else if (c == '\n') {
      out("<br>\n");
    } else if (c == ' ') {
      out(previous == ' ' ? "&nbsp;" : " ");
    } else {
      out(c);
    }
    previous = c;
  }
}

// A prefix must stand at the very start of the token, in lower case. Prefixes are tried before the
// e-mail check, so "mailto:x" keeps its own scheme, while a bare address gets one added.
void writeToken(const char* token, bool links, const char* target) {
  if (links) {
    for (const char* prefix : kLinkPrefixes) {
      if (std::strncmp(token, prefix, std::strlen(prefix)) == 0) {
        std::printf("<a href='%s' target='%s'>%s</a>", token, target, token);
        return;
      }
    }
    if (hCheckEmail(token)) {
      std::printf("<a href='mailto:%s' target='%s'>%s</a>", token, target, token);
      return;
    }
  }
  out(token);
}

// Blank, CR and LF of the converting modes.
bool writeConverted(char delimiter, char previous, bool tokenEmpty) {
  switch (delimiter) {
    case ' ':
      out(previous == ' ' && tokenEmpty ? "&nbsp;" : " ");
      return true;
    case '\r':
      return true;
    case '\n':
      out("<br>\n");
      return true;
    default:
      return false;
  }
}

// Modes 1 to 6 and 11 to 16: the text is cut into tokens at the delimiters;
// tokens may become links, delimiters are escaped or tags removed.
void autolink(int mode, char* text) {
  // The last digit picks the treatment and the tens add the conversion of blanks and line ends.
  // Mode 16 thus gives kind 6: tags removed, links opened in a new window, line ends converted.
  int kind = mode % 10;
  bool convert = mode >= 10;
  bool escape = kind <= 3;
  bool links = kind == 2 || kind == 3 || kind == 5 || kind == 6;
  const char* target = (kind == 3 || kind == 6) ? "_blank" : "";

  // Any character that is not a blank would do here; it keeps a blank at the start of the text
  // plain.
  char previous = '0';
  bool inTag = false;
  char delimiter;
  for (char* token = _strtok2(text, kDelimiters, &delimiter); token;
       token = _strtok2(nullptr, kDelimiters, &delimiter)) {
    bool tokenEmpty = *token == '\0';
    // Tested before the delimiter is looked at, so the token in front of "<" is still written and
    // the one in front of ">" is not. "a<b>c" comes out as "ac".
    if (!inTag) writeToken(token, links, target);

    if (escape) {
      switch (delimiter) {
        case '<': out("&lt;"); break;
        case '>': out("&gt;"); break;
        case '"': out("&quot;"); break;
        case '&': out("&amp;"); break;
        // The end of the text arrives as a NUL delimiter with the last token; there is nothing to
        // write for it.
        case '\0': break;
        default:
          if (!(convert && writeConverted(delimiter, previous, tokenEmpty))) out(delimiter);
      }
    } else if (delimiter == '<') {
      // Holds until the next ">", across blanks and line ends; without one, the rest of the text
      // is left out.
      inTag = true;
    } else if (delimiter == '>') {
      inTag = false;
    } else if (!inTag) {
      switch (delimiter) {
        case '"': out("&quot;"); break;
        case '&': out("&amp;"); break;
        case '\0': break;
        default:
          if (!(convert && writeConverted(delimiter, previous, tokenEmpty))) out(delimiter);
      }
    }
    previous = delimiter;
  }
}

}  // namespace

void hPuts(int mode, const char* text) {
  if (!text) return;
  if (mode == 0) {
    out(text);
    return;
  }
  if (mode == 10) {
    convertOnly(text);
    return;
  }
  // Leaves 1 to 6 and 11 to 16 for autolink, as 0 and 10 have returned above. hError ends the
  // request, so no other mode gets further.
  if (mode < 1 || mode > 16 || (mode >= 7 && mode <= 9)) {
    hError("_autolink() : Invalid Mode (%d)", mode);
  }
  // The tokenizer cuts its string: it works on a copy.
  std::vector<char> copy(text, text + std::strlen(text) + 1);
  autolink(mode, copy.data());
}

// Passes a C string on, so text after an embedded NUL is not written.
void hPuts(int mode, const std::string& text) { hPuts(mode, text.c_str()); }

int hPrintf(int mode, const char* format, ...) {
  char buffer[kMaxFormatted + 1];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  // vsnprintf returns the full length even when it had to cut the text. Exactly 1000 characters
  // still fit beside the closing NUL; 1001 end in the error, before any of the text is written.
  if (static_cast<std::size_t>(n) > kMaxFormatted) hError("hprintf() : Message is too long");
  hPuts(mode, buffer);
  // The length of the formatted text before escaping and links, not the number of characters sent
  // to the page.
  return n;
}
