/*
 * Encodes header values and bodies for mail. Header text that plainValue accepts stays readable,
 * and other text goes through mimeEncodedWords in pieces of at most 45 bytes. For bodies the
 * longest line decides: mimeBody asks mimeBodyEncoding itself, so the encoding declared in the
 * header fits the body as long as both calls get the same text.
 */
#include "board/mail_mime.h"

#include <sodium.h>

#include <algorithm>

#include "cgikit/utf8.h"

namespace {

constexpr std::size_t kMaxLine = 998;   // RFC 5322 line limit, without CR LF
constexpr std::size_t kPlainText = 76;  // longest value written as it is
// "=?UTF-8?B?" + 60 base64 characters + "?=" is 72 characters: 45 bytes.
constexpr std::size_t kWordBytes = 45;
// A multiple of three, so only the last line can carry padding and the joined lines decode as one
// base64 text.
constexpr std::size_t kBodyLineBytes = 57;  // 76 base64 characters

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The computed length includes the terminating NUL, which must not stay in the string.
  out.resize(out.find('\0'));
  return out;
}

// Printable ASCII that no reader takes for an encoded word and that fits a
// header line: written as it is.
bool plainValue(std::string_view text) {
  for (char c : text)
    if (c < ' ' || c > '~') return false;
  return text.find("=?") == std::string_view::npos && text.size() <= kPlainText;
}

}  // namespace

std::string mimeEncodedWords(std::string_view utf8) {
  std::string out;
  while (!utf8.empty()) {
    std::size_t n = hUtf8Prefix(utf8, kWordBytes);
    // If no prefix is found, raw bytes are taken instead, so that the loop still moves forward and
    // ends.
    if (n == 0) n = std::min(kWordBytes, utf8.size());
    if (!out.empty()) out += "\n ";
    out += "=?UTF-8?B?" + base64(utf8.substr(0, n)) + "?=";
    utf8.remove_prefix(n);
  }
  return out;
}

std::string mimeText(std::string_view text) {
  return plainValue(text) ? std::string(text) : mimeEncodedWords(text);
}

std::string mimeMailbox(std::string_view name, std::string_view address) {
  std::string box;
  if (plainValue(name) && !name.empty()) {
    box = "\"";
    for (char c : name) {
      // Inside a quoted string a bare quote would end the name and a bare backslash would swallow
      // the next character.
      if (c == '"' || c == '\\') box += '\\';
      box += c;
    }
    box += "\" ";
  } else if (!name.empty()) {
    box = mimeEncodedWords(name) + " ";
  }
  box += "<";
  box += address;
  box += ">";
  return box;
}

const char* mimeBodyEncoding(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    // The line feed is not counted: 998 bytes still pass, 999 switch the whole body to base64.
    if (end - start > kMaxLine) return "base64";
    start = end + 1;
  }
  return "8bit";
}

std::string mimeBody(std::string_view body) {
  if (std::string_view(mimeBodyEncoding(body)) == "8bit") return std::string(body);
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += kBodyLineBytes)
    out += base64(body.substr(i, kBodyLineBytes)) + "\n";
  return out;
}
