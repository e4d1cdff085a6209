// Limits on wrong passwords. Every typed password the programs compare with
// a stored hash (a board's administrator password, an article's password,
// the Center's root password) passes through here first: per client address
// (IPv4, or IPv6 by its /64) and target, after PasswordAttempts wrong
// passwords within PasswordAttemptMinutes further attempts are refused before
// any hash is computed, until that window has passed; across the whole site
// one address gets at most PasswordAttemptsPerSite wrong passwords per
// window. A correct password clears the address's count for its target.
// Each attempt is counted (reserved) under the writer lock of the site's
// attempt file before the hash is computed, so concurrent requests never get
// past the limit. With both limits 0 nothing here reads or writes a record.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "siteconf/site_config.h"
#include "store/attempt_store.h"

struct AttemptLimits {
  long perTarget = 5;     // PasswordAttempts, 0: off
  long perSite = 30;      // PasswordAttemptsPerSite, 0: off
  long long window = 900;  // PasswordAttemptMinutes in seconds, 0: both off
  bool off() const { return window <= 0 || (perTarget <= 0 && perSite <= 0); }
};

// The site keys; a value that is not a plain decimal number keeps the default.
AttemptLimits attemptLimits(const SiteConfig& site);

// The address a count belongs to: IPv4 in dotted decimal, an IPv4-mapped
// IPv6 address as IPv4, IPv6 as its /64 ("2001:db8:1:2::/64"); anything
// else (no address) "unknown".
std::string attemptAddress(std::string_view remoteAddr);

// The most counts one place keeps; the oldest go first.
inline constexpr std::size_t kMaxAttemptEntries = 5000;
// The site-wide count's target.
inline constexpr const char* kSiteTarget = "*";

// Drops counts whose window has passed (or that lie a window ahead of now:
// a clock set back), then the oldest beyond kMaxAttemptEntries.
void pruneAttempts(AttemptEntries& entries, std::time_t now, long long window);
// Seconds until who may try target again (0: now) with at most limit wrong
// passwords per window; entries are pruned.
long long attemptWait(const AttemptEntries& entries, const std::string& who,
                      const std::string& target, long limit, std::time_t now, long long window);
// The wrong passwords who has left for target (a large number when limit is off).
long attemptsLeft(const AttemptEntries& entries, const std::string& who,
                  const std::string& target, long limit);
// Adds n wrong passwords of who for target (a new window begins at now).
void recordAttempt(AttemptEntries& entries, const std::string& who, const std::string& target,
                   long n, std::time_t now);
// Takes back n counted attempts; the entry goes when nothing is left.
void forgetAttempt(AttemptEntries& entries, const std::string& who, const std::string& target,
                   long n);
// Removes who's count for target.
void clearAttempt(AttemptEntries& entries, const std::string& who, const std::string& target);

// A password target.
struct AttemptTarget {
  std::string key;   // "<board>/admin", "<board>/<article number>", "center"
  std::string name;  // in the log: "board demo administrator", "board demo article 12", "DataBase Center"
};
AttemptTarget boardAdminTarget(const std::string& board);
AttemptTarget articleTarget(const std::string& board, int num);
AttemptTarget centerTarget();

// The refusal page: its Content-type and its text for the minutes left.
struct AttemptPage {
  std::string contentType;
  std::function<std::string(long minutes)> text;
};

// What one request reserved: the targets its password may be compared with.
struct AttemptTicket {
  std::vector<AttemptTarget> targets;
  long siteUnits = 0;  // counted against the address's site-wide limit
  bool counted = false;
  bool allows(const AttemptTarget& target) const;
};

// Before a typed password is compared with the stored hashes of targets:
// when the first target's limit or the
// address's site-wide limit is spent, ends the request with the refusal
// (status 429, Retry-After, one log line, exit status 1) without computing
// any hash. Otherwise counts the attempt as wrong for the first target and
// for each later target whose own limits still allow it, and returns them:
// compare the password only with those. A count that cannot be stored ends
// the request with the store's error page.
AttemptTicket beginPasswordAttempt(const SiteConfig& site, const std::vector<AttemptTarget>& targets,
                                   const AttemptPage& page);
// The password matched target: clears the address's count for it and takes
// back what this request counted for the others and for the site.
void passwordAccepted(const SiteConfig& site, const AttemptTicket& ticket, const AttemptTarget& target);

// "<RealBasePath>/<DataDirectory>/password-attempts": every count of the
// site, beside the boards' databases (never a board's name or database: a
// board's name has no '-').
std::string siteAttemptPath(const SiteConfig& site);
