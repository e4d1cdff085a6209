// Stored password hashes and the root password file. New hashes are yescrypt
// with a random salt (libxcrypt); traditional DES hashes that older
// databases and PalaverAdmin.conf hold keep verifying.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The longest password a person types; a longer "password" value is a
// session token (siteconf/session.h).
inline constexpr std::size_t kMaxPasswordLength = 64;

// The root password file of the Center, in the programs' working directory.
inline constexpr const char* kMasterPasswordFile = "PalaverAdmin.conf";

// A new stored hash of typed (yescrypt, default cost, random salt). Ends the
// request when the password holds a NUL byte or is longer than
// kMaxPasswordLength, or when libcrypt cannot hash.
std::string newPasswordHash(std::string_view typed);

// True when typed hashes to stored with stored's own method and salt. An
// empty password, one with a NUL byte or over kMaxPasswordLength, and an
// empty or unusable stored hash never match.
bool passwordMatches(std::string_view typed, std::string_view stored);

// Costs what comparing typed with a new hash costs, and matches nothing: the
// comparison where no stored hash exists (an article that does not exist or
// has no password), so the time of the answer does not tell.
void passwordDummyCheck(std::string_view typed);

// True for a hash of the older kind (traditional DES), which an
// administrator's next successful login replaces.
bool isOutdatedHash(std::string_view stored);

// Trims spaces and tabs at the front and spaces, tabs, CR and LF at the end.
std::string trimStoredPassword(std::string_view text);

// The root password hash: the first line of kMasterPasswordFile (up to 254
// characters), trimmed. nullopt when the file cannot be opened. On a site
// whose store keeps the site's state (store/site_store.h), the record
// kRootHashRecord there, shared by every host; before the Center first
// stores it, the file.
std::optional<std::string> readRootHash();
// The hash in dir/kMasterPasswordFile, as readRootHash reads the file.
std::optional<std::string> readRootHashFile(const std::string& dir);
