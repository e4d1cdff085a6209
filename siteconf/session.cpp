/*
 * Turns a Session into an encrypted text token and back. sealSession joins scope, expiry and
 * proof, encrypts them under a key from siteKey and encodes the result as base64; openSession
 * undoes these steps in reverse and then checks the expiry against the clock and the site's
 * current lifetime. No table of sessions is kept here, so a token's validity rests on the key, its
 * own contents and the configuration. The scope and the proof are returned to the caller, who has
 * to compare them, with sameProof for the proof.
 */
#include "siteconf/session.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "siteconf/password.h"
#include "siteconf/site_secret.h"
#include "cgikit/error.h"

namespace {

// Sealing and opening must pass the same context; changing it makes tokens already issued fail to
// open.
constexpr const char* kKeyContext = "Session_";
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kEncoding = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
// Longest token accepted: bounds the work a forged value can cause.
constexpr std::size_t kMaxTokenLength = 1024;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// For one db the prefixes keep the scopes apart: "board:b1", "board-root:b1" and "poster:b1:7"
// can't be taken for each other.
std::string boardScope(std::string_view db) { return "board:" + std::string(db); }
std::string boardRootScope(std::string_view db) { return "board-root:" + std::string(db); }
std::string posterScope(std::string_view db, int num) {
  return "poster:" + std::string(db) + ":" + std::to_string(num);
}

// Length alone decides, so a token must come out longer than 64 characters. Even a cookie token
// with a one-letter password does: 6 + 1 + 10 + 1 + 1 = 19 bytes of text plus 40 of nonce and tag
// make 59 bytes, or 79 characters.
bool isSessionToken(std::string_view value) { return value.size() > kMaxPasswordLength; }

std::int64_t sessionSeconds(const SiteConfig& site) {
  const char* text = site.SessionHours.c_str();
  char* end = nullptr;
  // strtod skips leading blanks itself; the loop after it skips trailing ones, so that " 2 "
  // passes while "12h" stops at the "h" and is refused.
  double hours = std::strtod(text, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // At most ten years: a lifetime past that is a typing error.
  if (end == text || !end || *end != '\0' || !std::isfinite(hours) || hours <= 0 ||
      hours > 24.0 * 3660)
    hError("Realtime configuration key(SessionHours) must be a positive number of hours, not '%s'.",
           text);
  // Rounds to whole seconds, at least one: 0.001 hours is 3.6 s and gives 4, while 1e-9 rounds to
  // 0 and is raised to 1.
  return std::max<std::int64_t>(1, std::llround(hours * 3600.0));
}

std::int64_t sessionExpiry(const SiteConfig& site) { return now() + sessionSeconds(site); }

std::string hashProof(std::string_view stored) {
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(stored.data()),
                     stored.size(), nullptr, 0);
  // The digest is raw bytes and may contain NUL, hence the explicit length.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool sameProof(std::string_view a, std::string_view b) {
  // sodium_memcmp takes one length for both buffers, so the sizes must agree before it runs.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The scope must not contain a newline, because openSession ends it at the first one.
std::string sealSession(const Session& session) {
  const SiteKey key = siteKey(kKeyContext);
  // scope \n expires \n proof: the proof comes last and may hold any byte.
  std::string plain = session.scope + "\n" + std::to_string(session.expires) + "\n" + session.proof;
  // Layout: nonce, then ciphertext of the same length as the text, then the tag. openSession
  // relies on these offsets.
  std::vector<unsigned char> sealed(kNonceBytes + plain.size() + kTagBytes);
  // The nonce must be new for each token, since all tokens share one key. It travels in clear at
  // the front because decryption needs it.
  randombytes_buf(sealed.data(), kNonceBytes);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data() + kNonceBytes, &length, reinterpret_cast<const unsigned char*>(plain.data()),
      plain.size(), nullptr, 0, nullptr, sealed.data(), key.data());
  // A cookie session's proof is the typed password, so the joined text is wiped.
  sodium_memzero(plain.data(), plain.size());
  std::string token(sodium_base64_ENCODED_LEN(sealed.size(), kEncoding), '\0');
  sodium_bin2base64(token.data(), token.size(), sealed.data(), sealed.size(), kEncoding);
  // The encoded length counts a terminating NUL, which must not become part of the token.
  token.resize(token.find('\0'));
  return token;
}

std::optional<Session> openSession(const SiteConfig& site, std::string_view token) {
  if (!isSessionToken(token) || token.size() > kMaxTokenLength) return std::nullopt;
  // Decoded bytes never outnumber the base64 characters, so the token's own length is enough room.
  std::vector<unsigned char> sealed(token.size());
  std::size_t sealedLength = 0;
  if (sodium_base642bin(sealed.data(), sealed.size(), token.data(), token.size(), nullptr,
                        &sealedLength, nullptr, kEncoding) != 0 ||
      sealedLength < kNonceBytes + kTagBytes)
    return std::nullopt;

  const SiteKey key = siteKey(kKeyContext);
  // The minimum length checked above keeps this subtraction from wrapping below zero.
  std::string plain(sealedLength - kNonceBytes - kTagBytes, '\0');
  unsigned long long plainLength = 0;
  // Fails when the key differs or when any byte of nonce, ciphertext or tag changed; nothing is
  // parsed before this succeeds.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plainLength, nullptr,
          sealed.data() + kNonceBytes, sealedLength - kNonceBytes, nullptr, 0, sealed.data(),
          key.data()) != 0)
    return std::nullopt;
  plain.resize(plainLength);

  std::size_t first = plain.find('\n');
  // Only the first two newlines separate fields; later ones belong to the proof.
  // "cookie\n1700000000\npass\nw" gives the proof "pass\nw".
  std::size_t second = first == std::string::npos ? first : plain.find('\n', first + 1);
  if (second == std::string::npos) return std::nullopt;
  Session session;
  session.scope = plain.substr(0, first);
  session.expires = std::strtoll(plain.c_str() + first + 1, nullptr, 10);
  session.proof = plain.substr(second + 1);
  sodium_memzero(plain.data(), plain.size());

  const std::int64_t t = now();
  // A token expiring this very second is already refused. The upper bound uses today's
  // SessionHours, so shortening it also ends tokens sealed with a longer lifetime.
  if (session.expires <= t || session.expires > t + sessionSeconds(site)) return std::nullopt;
  return session;
}
