/*
 * Turns the ban list's text into address and word entries and looks up client addresses and posted
 * text in them. parseBanList splits the text and parseBanLine decides what each line is;
 * bannedAddress and bannedWord then walk the same list, each skipping the other's kind, and the
 * first match in list order wins. The pointer they return points into the list, so it is valid
 * only while the list exists unchanged.
 */
#include "siteconf/ban_list.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace {

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Changes ASCII letters only, whatever the locale, so bytes of multibyte characters stay as they
// are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Parses an address into family and bytes.
bool parseAddress(std::string_view text, int& family, unsigned char* out) {
  std::string s(text);
  // c_str() ends at the first NUL, so text after one would otherwise go unnoticed.
  if (s.find('\0') != std::string::npos) return false;
  // Writes 4 bytes for IPv4, and the IPv6 call below writes 16, so out needs room for 16.
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

bool prefixMatches(const unsigned char* a, const unsigned char* b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  // Whole-byte prefixes end here; for /32 or /128 the next index would lie past the address. A
  // prefix of 0 compares nothing and matches the entire family.
  if (rest == 0) return true;
  // For /20, two whole bytes are compared and rest is 4, so the mask 0xF0 tests the upper half of
  // the third byte.
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<BanEntry> parseBanLine(std::string_view raw, bool& ok) {
  ok = true;
  std::string_view line = trim(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;
  BanEntry entry;
  entry.line = std::string(line);
  if (line.substr(0, 5) == "word:") {
    std::string_view word = line.substr(5);
    // An empty word would be found in every text and so ban every post.
    if (word.empty()) {
      ok = false;
      return std::nullopt;
    }
    entry.isWord = true;
    // Blanks after the colon belong to the word: "word: spam" looks for " spam".
    entry.word = lowered(word);
    return entry;
  }
  std::string_view address = line;
  int prefix = -1;
  std::size_t slash = line.find('/');
  if (slash != std::string_view::npos) {
    std::string_view bits = line.substr(slash + 1);
    // At most three digits, so stoi below can neither throw nor overflow.
    if (bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      ok = false;
      return std::nullopt;
    }
    prefix = std::stoi(std::string(bits));
    address = line.substr(0, slash);
  }
  if (!parseAddress(address, entry.family, entry.addr)) {
    ok = false;
    return std::nullopt;
  }
  int maxBits = entry.family == AF_INET ? 32 : 128;
  if (prefix > maxBits) {
    ok = false;
    return std::nullopt;
  }
  entry.prefix = prefix < 0 ? maxBits : prefix;
  return entry;
}

BanList parseBanList(std::string_view text, std::vector<int>* badLines) {
  BanList list;
  int number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank and comment lines count too, so the numbers fit the text as the user sees it.
    ++number;
    bool ok = true;
    std::optional<BanEntry> entry = parseBanLine(line, ok);
    if (entry) list.entries.push_back(std::move(*entry));
    if (!ok && badLines) badLines->push_back(number);
  }
  return list;
}

const BanEntry* bannedAddress(const BanList& list, std::string_view address) {
  int family = 0;
  unsigned char addr[16] = {};
  if (!parseAddress(trim(address), family, addr)) return nullptr;
  // An IPv4 client seen through an IPv6 socket (::ffff:a.b.c.d).
  unsigned char mapped[4] = {};
  bool isMapped = false;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (family == AF_INET6 && std::memcmp(addr, kMappedPrefix, 12) == 0) {
    std::memcpy(mapped, addr + 12, 4);
    isMapped = true;
  }
  for (const BanEntry& entry : list.entries) {
    if (entry.isWord) continue;
    // The family test keeps a 4-byte entry from being compared with a 16-byte address. A mapped
    // client is tried in both forms, so IPv6 entries can match it too.
    if (entry.family == family && prefixMatches(entry.addr, addr, entry.prefix)) return &entry;
    if (isMapped && entry.family == AF_INET && prefixMatches(entry.addr, mapped, entry.prefix))
      return &entry;
  }
  return nullptr;
}

const BanEntry* bannedWord(const BanList& list, std::string_view text) {
  std::string haystack;
  for (const BanEntry& entry : list.entries) {
    if (!entry.isWord) continue;
    // Lowered once, when the first word entry turns up; a list of addresses alone costs no copy of
    // the post.
    if (haystack.empty() && !text.empty()) haystack = lowered(text);
    if (haystack.find(entry.word) != std::string::npos) return &entry;
  }
  return nullptr;
}
