/*
 * Derives keys from one 32-byte site secret and provides that secret where it is missing.
 * trySiteKey picks the source: on a shared store it copies the site record, otherwise it reads a
 * file in dir, which createSecret makes first if absent. siteKey wraps it and turns a failure into
 * an error page. storeSiteSecret fills the store's record, and a shared site needs that record
 * before a key can be derived.
 */
#include "siteconf/site_secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>

#include "cgikit/error.h"
#include "cgikit/file_cache.h"
#include "store/site_store.h"

namespace {

constexpr std::size_t kSecretBytes = crypto_kdf_KEYBYTES;
// Keeps the derived length within the 16 to 64 bytes that the KDF accepts, so trySiteKey cannot
// ask for a length it refuses.
static_assert(kSiteKeyBytes >= crypto_kdf_BYTES_MIN && kSiteKeyBytes <= crypto_kdf_BYTES_MAX);

// The secret's bytes, read again only when the file changed (a long-lived
// process asks for it on every request). A symbolic link is refused.
bool readSecret(const std::string& path, unsigned char* out, std::string& error) {
  std::optional<std::string> text = hCachedFile(hFileCache(), path, true);
  if (!text) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Bounds the copy by the size of out. A 5-byte file gives got = 5, and the check below then
  // fails with out partly filled.
  std::size_t got = std::min(text->size(), kSecretBytes);
  std::memcpy(out, text->data(), got);
  sodium_memzero(text->data(), text->size());
  if (got != kSecretBytes) {
    error = path + ": the secret file is damaged (it must hold " +
            std::to_string(kSecretBytes) + " bytes)";
    return false;
  }
  return true;
}

// Writes a new secret to a private temporary file and links it into place:
// link() fails when another process got there first, and then both read
// the one that won.
bool createSecret(const std::string& dir, const std::string& path, std::string& error) {
  unsigned char secret[kSecretBytes];
  crypto_kdf_keygen(secret);
  std::string tmp = dir + "/.Palaver.secret.XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    error = dir + ": cannot create the site secret: " + std::strerror(errno);
    return false;
  }
  fchmod(fd, 0600);
  // A short write counts as a failure, and the data is flushed before link() gives it the final
  // name.
  bool ok = write(fd, secret, sizeof secret) == static_cast<ssize_t>(sizeof secret) && fsync(fd) == 0;
  close(fd);
  sodium_memzero(secret, sizeof secret);
  // EEXIST is a success: another process's secret is in place, and this one vanishes with the
  // temporary name.
  if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  if (!ok) error = path + ": cannot create the site secret: " + std::strerror(errno);
  unlink(tmp.c_str());
  return ok;
}

}  // namespace

bool trySiteKey(SiteKey& key, const char* context, std::uint64_t id, const std::string& dir,
                std::string& error) {
  if (sodium_init() < 0) {
    error = "libsodium cannot be initialised";
    return false;
  }
  unsigned char secret[kSecretBytes];
  if (siteShared()) {
    // One secret for every host of the site, made by "palaver store init".
    const std::string* shared = siteRecord(kSiteSecretRecord);
    if (!shared) {
      error = "the store holds no site secret: run \"palaver store init\"";
      return false;
    }
    if (shared->size() != kSecretBytes) {
      error = "the store's site secret is damaged (it must hold " + std::to_string(kSecretBytes) + " bytes)";
      return false;
    }
    std::memcpy(secret, shared->data(), kSecretBytes);
  } else {
    std::string path = dir + "/" + kSiteSecretFile;
    // The secret is read back from path even after creating it, since another process's file may
    // have won. A damaged file passes access(), so readSecret reports it and no new secret changes
    // the derived keys.
    if (access(path.c_str(), F_OK) != 0 && !createSecret(dir, path, error)) return false;
    if (!readSecret(path, secret, error)) return false;
  }
  crypto_kdf_derive_from_key(key.data(), key.size(), id, context, secret);
  sodium_memzero(secret, sizeof secret);
  return true;
}

SiteKey siteKey(const char* context, std::uint64_t id, const std::string& dir) {
  SiteKey key{};
  std::string error;
  if (!trySiteKey(key, context, id, dir, error)) hError("Site secret error: %s", error.c_str());
  return key;
}

std::string storeSiteSecret(const std::string& dir, bool replace) {
  if (sodium_init() < 0) hError("Site secret error: libsodium cannot be initialised");
  if (replace) {
    unsigned char secret[kSecretBytes];
    std::string error, path = dir + "/" + kSiteSecretFile;
    // Without a usable file the ordinary path runs, which keeps a record already stored.
    if (access(path.c_str(), F_OK) != 0 || !readSecret(path, secret, error)) return storeSiteSecret(dir, false);
    std::string value(reinterpret_cast<const char*>(secret), kSecretBytes);
    sodium_memzero(secret, sizeof secret);
    siteSave({{kSiteSecretRecord, value}});
    sodium_memzero(value.data(), value.size());
    return "took the site secret from " + path;
  }
  if (siteRecord(kSiteSecretRecord)) return "";
  // A site moving from files keeps its secret, so no session ends.
  unsigned char secret[kSecretBytes];
  std::string error, from;
  std::string path = dir + "/" + kSiteSecretFile;
  if (access(path.c_str(), F_OK) == 0 && readSecret(path, secret, error)) {
    from = "took the site secret from " + path;
  } else {
    crypto_kdf_keygen(secret);
    from = "created the site secret";
  }
  std::string value(reinterpret_cast<const char*>(secret), kSecretBytes);
  sodium_memzero(secret, sizeof secret);
  std::string stored = siteAdd(kSiteSecretRecord, value);
  // siteAdd returns the stored value, another process's if its record came first; this must be
  // compared before both copies are wiped.
  bool ours = stored == value;
  sodium_memzero(value.data(), value.size());
  sodium_memzero(stored.data(), stored.size());
  return ours ? from : "";
}
