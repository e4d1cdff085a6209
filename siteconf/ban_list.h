// The site's ban list (site key BanList): one entry a line, an IPv4 or IPv6
// address or CIDR block, or "word:" and a text that may not appear in a
// post. Read by the board program, checked and saved by the Center.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct BanEntry {
  std::string line;  // the entry as written (trimmed), for the log
  bool isWord = false;
  std::string word;                 // lower-cased text of a word: entry
  int family = 0;                   // AF_INET or AF_INET6 for an address entry
  unsigned char addr[16] = {};      // network address (4 or 16 bytes used)
  int prefix = 0;                   // bits that must match
};

struct BanList {
  std::vector<BanEntry> entries;
};

// Parses one trimmed line. Blank lines and lines starting with '#' give
// nullopt with ok true; a line that is no entry gives nullopt with ok false.
std::optional<BanEntry> parseBanLine(std::string_view line, bool& ok);
// Every entry of the text; lines that are no entry are skipped. badLines
// (when given) receives the 1-based numbers of those lines.
BanList parseBanList(std::string_view text, std::vector<int>* badLines = nullptr);
// The entry banning the client address (as REMOTE_ADDR holds it; an
// IPv4-mapped IPv6 address also matches IPv4 entries), or nullptr.
const BanEntry* bannedAddress(const BanList& list, std::string_view address);
// The word: entry found (case-insensitive for ASCII letters) in text, or nullptr.
const BanEntry* bannedWord(const BanList& list, std::string_view text);
