#include "siteconf/password.h"

#include <crypt.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cgikit/error.h"
#include "cgikit/file_cache.h"
#include "store/site_store.h"

namespace {

// Only the first line of the root password file is read, up to 254 characters.
constexpr int kMaxStoredLine = 254;

// The hashing method of every new hash.
constexpr const char* kHashPrefix = "$y$";

bool usablePassword(std::string_view typed) {
  return !typed.empty() && typed.size() <= kMaxPasswordLength &&
         typed.find('\0') == std::string_view::npos;
}

// crypt of typed with setting (a stored hash or a fresh setting); "" when
// libcrypt refuses. crypt_data is large: it lives on the heap.
std::string cryptWith(std::string_view typed, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::string password(typed);
  const char* hash = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
  sodium_memzero(password.data(), password.size());
  // A failure gives nothing or a "*" token that must never pass for a hash.
  std::string result = hash && hash[0] != '*' && hash[0] != '\0' ? hash : "";
  sodium_memzero(data.get(), sizeof *data);
  return result;
}

}  // namespace

std::string newPasswordHash(std::string_view typed) {
  if (typed.find('\0') != std::string_view::npos) hError("The password must not hold a NUL character.");
  if (typed.size() > kMaxPasswordLength)
    hError("The password is too long (at most %zu characters).", kMaxPasswordLength);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt takes them from the operating system.
  if (!crypt_gensalt_rn(kHashPrefix, 0, nullptr, 0, setting, sizeof setting))
    hError("Password encryption fail.");
  std::string hash = cryptWith(typed, setting);
  if (hash.empty()) hError("Password encryption fail.");
  return hash;
}

bool passwordMatches(std::string_view typed, std::string_view stored) {
  if (!usablePassword(typed) || stored.empty()) return false;
  std::string hash = cryptWith(typed, std::string(stored));
  return hash.size() == stored.size() &&
         sodium_memcmp(hash.data(), stored.data(), stored.size()) == 0;
}

void passwordDummyCheck(std::string_view typed) {
  if (!usablePassword(typed)) return;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(kHashPrefix, 0, nullptr, 0, setting, sizeof setting)) return;
  std::string hash = cryptWith(typed, setting);
  sodium_memzero(hash.data(), hash.size());
}

bool isOutdatedHash(std::string_view stored) { return stored.substr(0, 3) != kHashPrefix; }

std::string trimStoredPassword(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  std::size_t end = text.size();
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' ||
                         text[end - 1] == '\r' || text[end - 1] == '\n'))
    --end;
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> readRootHash() {
  if (siteShared())
    if (const std::string* shared = siteRecord(kRootHashRecord)) return trimStoredPassword(*shared);
  return readRootHashFile(".");
}

std::optional<std::string> readRootHashFile(const std::string& dir) {
  // Read again only when the file changed (a long-lived process).
  std::optional<std::string> text = hCachedFile(hFileCache(), dir + "/" + kMasterPasswordFile);
  if (!text) return std::nullopt;
  // The first line, at most kMaxStoredLine bytes of it, as text (it ends at
  // a NUL byte).
  std::size_t end = text->find('\n');
  end = end == std::string::npos ? text->size() : end + 1;
  std::string stored = text->substr(0, std::min<std::size_t>(end, kMaxStoredLine));
  stored.resize(std::strlen(stored.c_str()));
  return trimStoredPassword(stored);
}
