// Compose-form token and trap, flood and link limits, ban list.
#include "board/spam_guard.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "siteconf/ban_list.h"
#include "board/lang.h"
#include "siteconf/site_secret.h"
#include "cgikit/fastcgi.h"
#include "cgikit/error.h"
#include "cgikit/file_cache.h"
#include "cgikit/escape.h"
#include "store/db.h"
#include "store/site_store.h"

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Uses the same "pToken__" key that checkPostToken verifies with; a change of key or algorithm
// made only here would turn every token into a forged one.
std::string tokenMac(const std::string& message) {
  SiteKey key = siteKey("pToken__");
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key.data());
  sodium_memzero(key.data(), key.size());
  // sodium_bin2hex ends its output with a NUL, so the buffer needs 2 * 32 + 1 = 65 characters;
  // pop_back drops the NUL and leaves 64 hex digits.
  std::string hex(sizeof mac * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), mac, sizeof mac);
  hex.pop_back();
  return hex;
}

const char* clientAddress() {
  const char* addr = hEnv("REMOTE_ADDR");
  return addr && *addr ? addr : "unknown";
}

// "{n}" in text replaced by the numbers, in order.
std::string withNumbers(std::string text, std::initializer_list<long> numbers) {
  // Each number takes the first "{n}" still left: "({n}; at most {n})" with 7 and 5 becomes "(7;
  // at most 5)". Translations therefore have to use the numbers in the same order.
  for (long n : numbers) {
    std::size_t at = text.find("{n}");
    if (at == std::string::npos) break;
    text.replace(at, 3, std::to_string(n));
  }
  return text;
}

// Ends the request: the page in the board's language and character set,
// the reason and the client's address in the board's error log.
[[noreturn]] void refuse(const SiteConfig* site, const BoardConfig& conf, const std::string& reason,
                         const std::string& page) {
  // The board's own character set wins; the site default stands in only when the board names none.
  std::string charset = conf.CharSet;
  if (charset.empty() && site) charset = site->DefaultCharSet;
  std::string type = "text/html";
  // Only a plain label goes into the header.
  if (!charset.empty() && charset.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:") == std::string::npos)
    type += "; charset=" + charset;
  hContentType(type.c_str());
  hRefuse("Post refused: " + reason + " (client " + clientAddress() + ")", page);
}

// What a robot sees for every token and trap failure alike.
const std::string& notAcceptedText(Lang lang) {
  return label(lang,
               "Your article was not accepted. Please open the writing form again, and send it again after a few seconds.",
               "글이 접수되지 않았습니다. 글쓰기 화면을 다시 열고 잠시 후에 다시 보내 주세요.",
               "記事は受け付けられませんでした。書き込み画面を開き直し、数秒後にもう一度送信してください。");
}

// An empty BanList setting switches off both sources, the shared record included. An empty result
// means there is nothing to check against.
std::optional<BanList> readBanList(const SiteConfig& site) {
  if (site.BanList.empty()) return std::nullopt;
  // The list the Center saved for every host, else this host's file.
  if (const std::string* shared = siteShared() ? siteRecord("BanList") : nullptr) return parseBanList(*shared);
  std::string path = site.RealBasePath + "/" + site.BanList;
  std::optional<std::string> text = hCachedFile(hFileCache(), path);
  if (!text) return std::nullopt;  // no list written yet: no bans
  return parseBanList(*text);
}

}  // namespace

std::string makePostToken(const std::string& db, std::time_t issued) {
  std::string message = std::to_string(static_cast<long long>(issued)) + "-" + db;
  return message + "-" + tokenMac(message);
}

TokenVerdict checkPostToken(const std::string* token, const std::string& db, std::time_t now,
                            long minSeconds, long& age) {
  if (!token || token->empty()) return TokenVerdict::Missing;
  // Cutting at the first and the last dash lets a board name hold dashes itself:
  // "1800000000-a-b-HEX" gives the time 1800000000, the board "a-b" and the signature HEX. With a
  // single dash both searches meet, and the token lacks a part.
  std::size_t first = token->find('-');
  std::size_t last = token->rfind('-');
  if (first == std::string::npos || first == last) return TokenVerdict::Forged;
  std::string issuedText = token->substr(0, first);
  std::string board = token->substr(first + 1, last - first - 1);
  std::string hex = token->substr(last + 1);
  // Eighteen digits fit a 64-bit number, so std::stoll further down cannot throw.
  if (!allDigits(issuedText) || issuedText.size() > 18 || hex.size() != crypto_auth_hmacsha256_BYTES * 2)
    return TokenVerdict::Forged;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  std::size_t macLength = 0;
  if (sodium_hex2bin(mac, sizeof mac, hex.data(), hex.size(), nullptr, &macLength, nullptr) != 0 ||
      macLength != sizeof mac)
    return TokenVerdict::Forged;
  std::string message = token->substr(0, last);
  SiteKey key = siteKey("pToken__");
  int verified = crypto_auth_hmacsha256_verify(
      mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data());
  sodium_memzero(key.data(), key.size());
  if (verified != 0) return TokenVerdict::Forged;
  // Reached only when the signature matches, so OtherBoard means a token really signed with this
  // site's key, not made-up text.
  if (board != db) return TokenVerdict::OtherBoard;
  long long issued = std::stoll(issuedText);
  // A signed time later than now, as after a clock was set back, is refused too; this keeps age
  // from going negative.
  if (issued > static_cast<long long>(now)) return TokenVerdict::Forged;
  age = static_cast<long>(static_cast<long long>(now) - issued);
  // Both limits include their end: an age of exactly 86400 seconds is still Good, and so is an age
  // equal to minSeconds. The returns above leave the caller's age untouched.
  if (age > kTokenLifetime) return TokenVerdict::Expired;
  if (age < minSeconds) return TokenVerdict::TooYoung;
  return TokenVerdict::Good;
}

long countLinks(std::string_view text) {
  // Only the text is folded to lower case, so word must be given in lower case. The length test
  // keeps text[i + k] inside the text.
  auto at = [&](std::size_t i, std::string_view word) {
    if (i + word.size() > text.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[k]) return false;
    }
    return true;
  };
  long links = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t skip = 0;
    for (std::string_view scheme : {"http://", "https://", "ftp://"})
      if (at(i, scheme)) skip = scheme.size();
    if (skip) {
      ++links;
      i += skip;
      if (at(i, "www.")) i += 4;
    } else if (at(i, "www.")) {
      ++links;
      i += 4;
    } else {
      ++i;
    }
  }
  return links;
}

// "0" is a real value and does not give the fallback. The limit of nine digits keeps the result
// within even a 32-bit long.
long settingCount(const std::string& value, long fallback) {
  if (!allDigits(value) || value.size() > 9) return fallback;
  return std::atol(value.c_str());
}

long floodWait(std::string& record, std::string_view address, std::time_t now, long interval) {
  // The record holds one entry per line with a space before the time, so these characters are
  // replaced before the address is compared or stored; a line break left in would split the entry
  // in two.
  std::string who(address);
  for (char& c : who)
    if (c == ' ' || c == '\n' || c == '\r' || c == '\0') c = '_';
  std::vector<std::pair<std::string, long long>> kept;
  long wait = 0;
  std::istringstream lines(record);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t space = line.rfind(' ');
    if (space == std::string::npos || !allDigits(line.substr(space + 1)) || line.size() - space > 19)
      continue;
    long long when = std::stoll(line.substr(space + 1));
    long long age = static_cast<long long>(now) - when;
    // Expired, or from a clock far ahead: forgotten.
    if (age >= interval || age < -static_cast<long long>(interval)) continue;
    std::string addr = line.substr(0, space);
    // A time slightly ahead of now counts as age 0, so the wait never exceeds interval. With an
    // entry from 1000, now 1015 and interval 60, the age is 15 and the wait 45.
    if (addr == who) wait = static_cast<long>(interval - (age < 0 ? 0 : age));
    kept.emplace_back(std::move(addr), when);
  }
  // Kept entries are younger than interval, so a match gives a wait above 0, and 0 here means the
  // client was not found. A client that has to wait is not entered again, so repeated tries do not
  // lengthen its wait.
  if (wait == 0) kept.emplace_back(who, static_cast<long long>(now));
  std::size_t from = kept.size() > kFloodMaxEntries ? kept.size() - kFloodMaxEntries : 0;
  record.clear();
  for (std::size_t i = from; i < kept.size(); ++i)
    record += kept[i].first + " " + std::to_string(kept[i].second) + "\n";
  return wait;
}

// The field names and the SpamGuard test must agree with guardPost. A form opened before the
// setting was switched on carries no pToken, so its post is refused as Missing. The token's age
// counts from this printing.
void spamFormFields(const BoardConfig& conf, const BoardRequest& req) {
  if (conf.SpamGuard != "true") return;
  const Lang lang = boardLang(conf);
  std::printf("  <input type=hidden name='pToken' value='%s'>\n",
              hAttr(makePostToken(req.db, std::time(nullptr))).c_str());
  // People never see the trap; robots that fill every field do.
  std::printf("  <div style='position:absolute; left:-10000px; top:auto; width:1px; height:1px; overflow:hidden;'>"
              "<label for='pHomepage'>%s</label> "
              "<input type='text' id='pHomepage' name='pHomepage' value='' size=20 autocomplete='off' tabindex='-1'></div>\n",
              label(lang, "Leave this field empty", "이 칸은 비워 두세요", "この欄は空のままにしてください").c_str());
}

void guardPost(const SiteConfig& site, const BoardRequest& req, const BoardConfig& conf,
               const std::string& name, const std::string& email, const std::string& subject,
               const std::string& text) {
  const Lang lang = boardLang(conf);
  if (conf.SpamGuard == "true") {
    long minSeconds = settingCount(conf.MinPostSeconds, 3);
    long age = 0;
    TokenVerdict verdict = checkPostToken(hValue("pToken"), req.db, std::time(nullptr), minSeconds, age);
    const char* why = nullptr;
    // Only Good may leave why null, because null lets the post through; a new verdict needs its
    // own case here.
    switch (verdict) {
      case TokenVerdict::Good: break;
      case TokenVerdict::Missing: why = "no form token"; break;
      case TokenVerdict::Forged: why = "forged form token"; break;
      case TokenVerdict::OtherBoard: why = "form token of another board"; break;
      case TokenVerdict::Expired: why = "expired form token"; break;
      case TokenVerdict::TooYoung: why = "form sent too soon"; break;
    }
    if (why) {
      // For TooYoung checkPostToken has already set age, so the log can read "form sent too soon
      // (1 s, at least 3 s)".
      std::string reason = why;
      if (verdict == TokenVerdict::TooYoung)
        reason += " (" + std::to_string(age) + " s, at least " + std::to_string(minSeconds) + " s)";
      refuse(&site, conf, reason, notAcceptedText(lang));
    }
    const std::string* trap = hValue("pHomepage");
    if (trap && !trap->empty()) refuse(&site, conf, "trap field filled", notAcceptedText(lang));
  }

  if (std::optional<BanList> bans = readBanList(site)) {
    if (const BanEntry* hit = bannedAddress(*bans, clientAddress()))
      refuse(&site, conf, "banned address (" + hit->line + ")",
             label(lang, "Posting from your address is not allowed on this site.",
                   "이 주소에서는 글을 올릴 수 없습니다.",
                   "このアドレスからは投稿できません。"));
    // The fields are tested in this order and the first hit ends the request. The matching ban
    // line goes to the log only; the page does not tell which word it was.
    for (const std::string* field : {&name, &email, &subject, &text}) {
      if (const BanEntry* hit = bannedWord(*bans, *field))
        refuse(&site, conf, "banned word (" + hit->line + ")",
               label(lang, "Your article holds a word that is not allowed on this site.",
                     "허용되지 않는 낱말이 글에 들어 있습니다.",
                     "このサイトで許可されていない言葉が含まれています。"));
    }
  }

  // An empty, malformed or zero MaxLinks means no limit, so the setting cannot express "no links
  // at all". Addresses in subject and text are added up, those in name and email are not counted,
  // and exactly maxLinks links still pass.
  long maxLinks = settingCount(conf.MaxLinks, 0);
  if (maxLinks > 0) {
    long links = countLinks(subject) + countLinks(text);
    if (links > maxLinks)
      refuse(&site, conf, std::to_string(links) + " links (at most " + std::to_string(maxLinks) + ")",
             withNumbers(label(lang, "Your article holds too many web addresses ({n}; at most {n} are allowed).",
                               "글에 웹 주소가 너무 많습니다 ({n}개, 최대 {n}개).",
                               "記事のウェブアドレスが多すぎます（{n}個、最大{n}個）。"),
                         {links, maxLinks}));
  }
}

// Reading, changing and storing the record relies on the caller holding the database open as
// writer throughout.
void guardFlood(const SiteConfig& site, const BoardConfig& conf, const std::string& uploadPath) {
  long interval = settingCount(conf.PostInterval, 0);
  if (interval <= 0) return;
  std::string record = DBFetch("%s", kFloodRecord).value_or("");
  long wait = floodWait(record, clientAddress(), std::time(nullptr), interval);
  if (wait > 0) {
    // Closing and removing must come before refuse, which ends the request and does not return.
    // The article will not be saved, so its upload would otherwise stay behind without one.
    DBClose();
    if (!uploadPath.empty()) unlink(uploadPath.c_str());
    refuse(&site, conf, "flood, " + std::to_string(wait) + " s left of " + std::to_string(interval) + " s",
           withNumbers(label(boardLang(conf),
                             "You posted a moment ago. Please wait {n} more seconds before posting again.",
                             "방금 글을 올리셨습니다. {n}초 후에 다시 올려 주세요.",
                             "先ほど投稿されました。あと{n}秒待ってから投稿してください。"),
                       {wait}));
  }
  // Reached only with a wait of 0, when record already holds this client's new entry and has lost
  // the expired ones. A refusal leaves the stored record as it was.
  DBStore(kFloodRecord, record);
}
