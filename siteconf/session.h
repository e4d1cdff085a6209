// Session tokens: what a correct typed password earns for the next steps
// (hidden "password" fields, the Center's URLs, the PASSWORD cookie) in
// place of the stored hash. A token is sealed with a key derived from the
// site secret (libsodium XChaCha20-Poly1305) and carries its scope, its
// expiry and what it proves: a digest of the stored hash the password was
// checked against, so that a changed password ends every token issued for
// the old one. The cookie's token carries the typed password itself, as it
// serves every board of the site.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "siteconf/site_config.h"

struct Session {
  std::string scope;     // see the scope functions below
  std::int64_t expires;  // seconds since the epoch; the token is refused from then on
  std::string proof;     // hashProof(...) of what was checked, or the cookie's password
};

// The scopes: the Center; a board's administrator; the root's authority
// over one board (modes admin, adminsave and sync); the poster of one
// article; the PASSWORD cookie.
inline constexpr const char* kCenterScope = "center";
inline constexpr const char* kCookieScope = "cookie";
std::string boardScope(std::string_view db);
std::string boardRootScope(std::string_view db);
std::string posterScope(std::string_view db, int num);

// A request's "password" value longer than any typed password is a token.
bool isSessionToken(std::string_view value);

// Lifetime of tokens in seconds from the site key SessionHours (decimal
// hours). A value that is not a positive number ends the request.
std::int64_t sessionSeconds(const SiteConfig& site);
// Now plus the lifetime.
std::int64_t sessionExpiry(const SiteConfig& site);

// Binds a token to stored hashes without revealing them: a BLAKE2b digest.
std::string hashProof(std::string_view stored);
// Constant-time equality of two proofs.
bool sameProof(std::string_view a, std::string_view b);

// The token of a session (base64url, no padding: safe in URLs, fields and
// cookies). The key comes from Palaver.secret in the working directory.
std::string sealSession(const Session& session);
// The session a token holds; nullopt for a value that is no token of this
// site, one altered in any byte, an expired one, and one whose expiry lies
// further ahead than SessionHours now allows.
std::optional<Session> openSession(const SiteConfig& site, std::string_view token);
