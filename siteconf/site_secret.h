// The site's random secret: one file beside "Palaver.conf" (the programs'
// working directory), created on first use, mode 0600, never published; on
// a site whose store keeps the site's state (store/site_store.h), one
// record there for every host, made by "palaver store init".
// Everything the programs sign or seal (compose-form tokens, session tokens)
// uses a key derived from it, one key per purpose.
#pragma once

#include <array>
#include <cstdint>
#include <string>

constexpr const char* kSiteSecretFile = "Palaver.secret";
constexpr std::size_t kSiteKeyBytes = 32;
using SiteKey = std::array<unsigned char, kSiteKeyBytes>;

// The key for one purpose: context is exactly 8 characters (libsodium's KDF
// context, e.g. "pToken__"), id tells keys of one context apart. Reads the
// secret from dir/Palaver.secret, creating it when missing (two programs
// creating it at the same moment agree on one). Ends the request through
// hError when the secret cannot be read or created.
SiteKey siteKey(const char* context, std::uint64_t id = 1, const std::string& dir = ".");

// The same, returning false (and leaving key untouched) instead of ending
// the request: for tools that report their own errors.
bool trySiteKey(SiteKey& key, const char* context, std::uint64_t id, const std::string& dir,
                std::string& error);

// "palaver store init" on a site whose store keeps the site's state: stores
// the site's secret unless the store has one, taking dir/Palaver.secret
// when that file holds one (sessions of a site moving from files stay
// valid), else a new random one. Returns the line to report, "" when the
// store had a secret. replace (a site moving into a store that serves no
// board yet): dir/Palaver.secret, when it holds one, replaces the store's.
std::string storeSiteSecret(const std::string& dir, bool replace = false);
