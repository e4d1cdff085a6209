/*
 * Keeps counts of wrong passwords per client and target in the site's attempt file and refuses a
 * request once a limit is spent. beginPasswordAttempt charges the attempt up front and returns a
 * ticket; passwordAccepted uses that ticket to undo the charge, so a wrong password needs no
 * further call. The lock is not held between the two calls: each opens, loads and prunes the file
 * again. The functions taking AttemptEntries work on the list in memory, and their changes last
 * only when OpenPlace::save follows.
 */
#include "siteconf/attempt_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgikit/error.h"
#include "cgikit/fastcgi.h"

namespace {

// Takes 1 to 9 digits, so atol cannot overflow even a 32-bit long. "0" stays 0 and switches the
// limit off, while "-1" and "1234567890" give the fallback.
long keyNumber(const std::string& value, long fallback) {
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
    return fallback;
  return std::atol(value.c_str());
}

AttemptEntries::iterator find(AttemptEntries& entries, const std::string& who, const std::string& target) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const AttemptEntry& e) { return e.who == who && e.target == target; });
}

AttemptEntries::const_iterator find(const AttemptEntries& entries, const std::string& who,
                                    const std::string& target) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const AttemptEntry& e) { return e.who == who && e.target == target; });
}

// Missing and empty addresses both become "unknown", which attemptAddress also returns for it, so
// such clients share one count.
const char* remoteAddr() {
  const char* addr = hEnv("REMOTE_ADDR");
  return addr && *addr ? addr : "unknown";
}

// The counts of one place, pruned, open under its writer lock until close()
// or the end of the scope.
struct OpenPlace {
  AttemptEntries entries;
  bool open = false;
  // Pruning right after loading is what lets attemptWait and attemptsLeft ignore expired windows.
  OpenPlace(const std::string& path, std::time_t now, long long window) {
    attemptsOpen(path);
    open = true;
    entries = attemptsLoad();
    pruneAttempts(entries, now, window);
  }
  // A copy would close the same lock a second time.
  OpenPlace(const OpenPlace&) = delete;
  OpenPlace& operator=(const OpenPlace&) = delete;
  void save() { attemptsSave(entries); }
  // May be called early; the destructor then finds open false and does nothing.
  void close() {
    if (open) attemptsClose();
    open = false;
  }
  ~OpenPlace() { close(); }
};

[[noreturn]] void refuse(const AttemptTarget& target, long long wait, const AttemptPage& page) {
  if (wait < 1) wait = 1;
  // Rounds up so the page does not promise too short a wait: 61 seconds give (61 + 59) / 60 = 2
  // minutes, 60 give 1.
  long minutes = static_cast<long>((wait + 59) / 60);
  // A page already under way keeps its status; the refusal text still ends it.
  if (!hHeaderSent()) std::printf("Status: 429 Too Many Requests\nRetry-After: %lld\n", wait);
  hContentType(page.contentType.c_str());
  hRefuse("Password attempts limited: " + target.name + " (client " + remoteAddr() + ")",
          page.text(minutes));
}

}  // namespace

AttemptLimits attemptLimits(const SiteConfig& site) {
  AttemptLimits limits;
  limits.perTarget = keyNumber(site.PasswordAttempts, 5);
  limits.perSite = keyNumber(site.PasswordAttemptsPerSite, 30);
  limits.window = static_cast<long long>(keyNumber(site.PasswordAttemptMinutes, 15)) * 60;
  return limits;
}

std::string attemptAddress(std::string_view remoteAddr) {
  std::string text(remoteAddr.substr(0, 100));
  // A link-local address may carry its zone ("fe80::1%eth0").
  if (std::size_t zone = text.find('%'); zone != std::string::npos) text.erase(zone);
  char out[INET6_ADDRSTRLEN];
  in_addr v4;
  // Printing the parsed bytes back gives one spelling per address, so the result can serve as a
  // key.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, out, sizeof out))
    return out;
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "unknown";
  // Must come before the /64 step: the first 8 bytes of a mapped address are zero, so every IPv4
  // client would otherwise end up in "::/64" and share one count.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    if (inet_ntop(AF_INET, &v4, out, sizeof out)) return out;
    return "unknown";
  }
  // Clears the host half, so a client changing its lower 64 bits stays under the same count.
  std::memset(v6.s6_addr + 8, 0, 8);
  if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) return "unknown";
  return std::string(out) + "/64";
}

void pruneAttempts(AttemptEntries& entries, std::time_t now, long long window) {
  const long long t = static_cast<long long>(now);
  std::erase_if(entries, [&](const AttemptEntry& e) {
    // A window includes its first second but not its end: with 900, an entry aged 899 stays and
    // one aged 900 goes.
    return e.count <= 0 || t - e.since >= window || e.since - t >= window;
  });
  if (entries.size() > kMaxAttemptEntries) {
    // Sorting by start puts the oldest in front, where the erase takes the surplus. The list's
    // order changes only in this case.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const AttemptEntry& a, const AttemptEntry& b) { return a.since < b.since; });
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxAttemptEntries));
  }
}

long long attemptWait(const AttemptEntries& entries, const std::string& who, const std::string& target,
                      long limit, std::time_t now, long long window) {
  if (limit <= 0) return 0;
  auto it = find(entries, who, target);
  if (it == entries.end() || it->count < limit) return 0;
  long long left = it->since + window - static_cast<long long>(now);
  if (left > window) left = window;  // a window begun in the future
  return left > 0 ? left : 0;
}

long attemptsLeft(const AttemptEntries& entries, const std::string& who, const std::string& target,
                  long limit) {
  // LONG_MAX lets callers compare against the result without a special case for a limit that is
  // off.
  if (limit <= 0) return LONG_MAX;
  auto it = find(entries, who, target);
  long used = it == entries.end() ? 0 : it->count;
  // The count can exceed the limit, for instance after the site lowers it; the answer is then 0,
  // not negative.
  return used >= limit ? 0 : limit - used;
}

void recordAttempt(AttemptEntries& entries, const std::string& who, const std::string& target, long n,
                   std::time_t now) {
  if (n <= 0) return;
  auto it = find(entries, who, target);
  if (it == entries.end()) {
    entries.push_back({who, target, n, static_cast<long long>(now)});
  } else {
    // since is left alone, so further wrong passwords do not prolong the window. The cap keeps the
    // count within nine digits.
    it->count = std::min(it->count + n, 999999999L);
  }
}

void forgetAttempt(AttemptEntries& entries, const std::string& who, const std::string& target, long n) {
  auto it = find(entries, who, target);
  // The entry may have been pruned since the attempt was counted; there is then nothing to take
  // back.
  if (it == entries.end()) return;
  it->count -= n;
  if (it->count <= 0) entries.erase(it);
}

void clearAttempt(AttemptEntries& entries, const std::string& who, const std::string& target) {
  auto it = find(entries, who, target);
  if (it != entries.end()) entries.erase(it);
}

AttemptTarget boardAdminTarget(const std::string& board) {
  return {board + "/admin", "board " + board + " administrator"};
}

AttemptTarget articleTarget(const std::string& board, int num) {
  return {board + "/" + std::to_string(num), "board " + board + " article " + std::to_string(num)};
}

AttemptTarget centerTarget() { return {"center", "DataBase Center"}; }

// Compares keys only; name is just text for the log.
bool AttemptTicket::allows(const AttemptTarget& target) const {
  for (const AttemptTarget& t : targets)
    if (t.key == target.key) return true;
  return false;
}

std::string siteAttemptPath(const SiteConfig& site) {
  return site.RealBasePath + "/" + site.DataDirectory + "/password-attempts";
}

AttemptTicket beginPasswordAttempt(const SiteConfig& site, const std::vector<AttemptTarget>& targets,
                                   const AttemptPage& page) {
  AttemptTicket ticket;
  const AttemptLimits limits = attemptLimits(site);
  if (targets.empty()) return ticket;
  // counted stays false here, so passwordAccepted returns without opening the file.
  if (limits.off()) {
    ticket.targets = targets;
    return ticket;
  }
  const std::string who = attemptAddress(remoteAddr());
  const std::time_t now = std::time(nullptr);
  const AttemptTarget& first = targets.front();
  // Both limits are checked and the attempt reserved under one lock.
  OpenPlace place(siteAttemptPath(site), now, limits.window);
  long long wait = attemptWait(place.entries, who, first.key, limits.perTarget, now, limits.window);
  // The target's own wait takes precedence; the site-wide one is looked at only when the target is
  // free.
  if (wait == 0) wait = attemptWait(place.entries, who, kSiteTarget, limits.perSite, now, limits.window);
  if (wait > 0) {
    // refuse does not return, so the lock is released here and not left to the destructor.
    place.close();
    refuse(first, wait, page);
  }
  // Read before anything is recorded. It is at least 1, since the site-wide wait was 0, so the
  // first target fits.
  const long siteLeft = attemptsLeft(place.entries, who, kSiteTarget, limits.perSite);
  for (const AttemptTarget& t : targets) {
    // A later target without room is skipped silently, not refused. With siteLeft 2 and three
    // targets that have attempts left, the third is skipped because two are already on the ticket.
    if (&t != &first && (static_cast<long>(ticket.targets.size()) >= siteLeft ||
                         attemptsLeft(place.entries, who, t.key, limits.perTarget) == 0))
      continue;
    ticket.targets.push_back(t);
    if (limits.perTarget > 0) recordAttempt(place.entries, who, t.key, 1, now);
  }
  if (limits.perSite > 0) {
    // Each target on the ticket costs one site-wide unit. With the site limit off this stays 0,
    // and taking it back changes nothing.
    ticket.siteUnits = static_cast<long>(ticket.targets.size());
    recordAttempt(place.entries, who, kSiteTarget, ticket.siteUnits, now);
  }
  place.save();
  ticket.counted = true;
  return ticket;
}

void passwordAccepted(const SiteConfig& site, const AttemptTicket& ticket, const AttemptTarget& target) {
  if (!ticket.counted) return;
  const AttemptLimits limits = attemptLimits(site);
  const std::string who = attemptAddress(remoteAddr());
  const std::time_t now = std::time(nullptr);
  OpenPlace place(siteAttemptPath(site), now, limits.window);
  // The matched target loses its whole count, earlier wrong passwords included; the others lose
  // only the one this request added.
  for (const AttemptTarget& t : ticket.targets)
    if (t.key == target.key)
      clearAttempt(place.entries, who, t.key);
    else
      forgetAttempt(place.entries, who, t.key, 1);
  // Wrong passwords from earlier requests stay in the site-wide count, so one correct password
  // does not reset it.
  forgetAttempt(place.entries, who, kSiteTarget, ticket.siteUnits);
  place.save();
}
