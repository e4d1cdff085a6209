#include "cgikit/utf8.h"

#include <cstdint>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed character at text[pos], or 0 when the bytes
// there do not start one. *subpart receives the length of the maximal
// ill-formed subpart to replace (at least 1) when 0 is returned.
std::size_t characterAt(std::string_view text, std::size_t pos, std::size_t* subpart) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char first = byte(0);
  *subpart = 1;
  if (first < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;        // no overlong forms
    else if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;        // no overlong forms
    else if (first == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= left) {
      *subpart = i;
      return 0;
    }
    unsigned char c = byte(i);
    bool ok = i == 1 ? (c >= low && c <= high) : continuation(c);
    if (!ok) {
      *subpart = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

bool hCharsetIsUtf8(std::string_view charset) {
  while (!charset.empty() && (charset.front() == ' ' || charset.front() == '\t')) charset.remove_prefix(1);
  while (!charset.empty() && (charset.back() == ' ' || charset.back() == '\t')) charset.remove_suffix(1);
  std::string lower;
  for (char c : charset) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "utf-8" || lower == "utf8";
}

bool hUtf8Valid(std::string_view text) {
  std::size_t subpart;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = characterAt(text, pos, &subpart);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::size_t hUtf8Complete(std::string_view text) {
  std::size_t subpart;
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    std::size_t start = text.size() - back;
    const unsigned char lead = static_cast<unsigned char>(text[start]);
    if (continuation(lead)) continue;
    // A character cut short: a lead byte whose following bytes are all
    // right but too few.
    if (lead >= 0xC2 && lead <= 0xF4 && characterAt(text, start, &subpart) == 0 && subpart == back)
      return start;
    break;
  }
  return text.size();
}

std::string hUtf8Sanitize(std::string_view text) {
  if (hUtf8Valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t subpart;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = characterAt(text, pos, &subpart);
    if (n == 0) {
      out += kReplacement;
      pos += subpart;
    } else {
      out.append(text, pos, n);
      pos += n;
    }
  }
  return out;
}

std::size_t hUtf8Prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // A character is at most four bytes long: look back at most three.
  for (std::size_t back = 0; back < 4 && back <= limit; ++back) {
    std::size_t n = limit - back;
    if (n == 0 || !continuation(static_cast<unsigned char>(text[n]))) return n;
  }
  return limit;
}
