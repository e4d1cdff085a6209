// Escaping helpers for values written into pages, one per context.
#include "cgikit/escape.h"

#include "cgikit/internal.h"

namespace {

bool keepBare(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         c == '#' || c == '%' || c == '.' || c == ',' || c == '_' || c == '-';
}

}  // namespace

std::string _hEntities(std::string_view s, bool quot, bool apos) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quot) out += "&quot;"; else out += c;
        break;
      case '\'':
        if (apos) out += "&#39;"; else out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string hText(std::string_view s) { return _hEntities(s, false, false); }

std::string hAttr(std::string_view s) { return _hEntities(s, true, true); }

std::string hJsAttr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"':
      case '\'': out += '`'; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A backslash would escape the closing quote and a raw line end would
      // end the string: both are written as JavaScript escapes.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string hBare(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (keepBare(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}
