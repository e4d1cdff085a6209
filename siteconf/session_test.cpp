/*
 * Seals sessions and opens them again, unchanged, altered, outdated or under another secret, and
 * checks the lifetime parsing and the proof and scope helpers. The fixture gives each test its own
 * working directory, and therefore its own site secret, and a default SiteConfig that tests may
 * change freely.
 */
#include "siteconf/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Tokens are sealed with the secret of the working directory: each test
// runs in a fresh one.
class SessionTest : public ::testing::Test {
 protected:
  // The old directory is remembered before the change, and mkdtemp replaces the X characters in
  // tmpl with a unique ending.
  void SetUp() override {
    home = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "palaver-session-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    fs::current_path(dir);
  }
  // Leaves the temporary directory before deleting it, so that the process never stands in a
  // removed one.
  void TearDown() override {
    fs::current_path(home);
    fs::remove_all(dir);
  }
  std::int64_t now() const { return static_cast<std::int64_t>(std::time(nullptr)); }

  fs::path home, dir;
  SiteConfig site;  // SessionHours 12
};

TEST_F(SessionTest, RoundTripKeepsEveryField) {
  const std::string proof = hashProof("$y$j9T$salt$hash");
  // The second session's proof contains a newline and a NUL; the explicit length 9 keeps the bytes
  // after the NUL in the string.
  for (const Session& in : {Session{boardScope("b1"), now() + 60, proof},
                            Session{kCookieScope, now() + 60, std::string("pass\nw\0rd", 9)}}) {
    std::string token = sealSession(in);
    EXPECT_TRUE(isSessionToken(token)) << token.size();
    EXPECT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    std::optional<Session> out = openSession(site, token);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->scope, in.scope);
    EXPECT_EQ(out->expires, in.expires);
    EXPECT_EQ(out->proof, in.proof);
  }
  // The same session sealed twice gives two tokens (a fresh nonce each).
  Session one{kCenterScope, now() + 60, proof};
  EXPECT_NE(sealSession(one), sealSession(one));
}

TEST_F(SessionTest, RefusesAlteredExpiredAndForeignTokens) {
  const std::string token = sealSession({kCenterScope, now() + 60, hashProof("h")});
  // Every single altered character.
  for (std::size_t i = 0; i < token.size(); ++i) {
    std::string altered = token;
    // The replacement always differs from the original and stays in the base64url alphabet. The
    // token encodes 90 bytes in 120 characters, so each character carries six bits of data and
    // every change reaches the decryption.
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(openSession(site, altered)) << i;
  }
  EXPECT_FALSE(openSession(site, token.substr(0, token.size() - 1)));
  // 121 characters is one more than a multiple of four, a length that no base64 text has.
  EXPECT_FALSE(openSession(site, token + "A"));
  EXPECT_FALSE(openSession(site, ""));
  // Long enough to count as a token, but outside the alphabet; the next value exceeds the accepted
  // token length.
  EXPECT_FALSE(openSession(site, std::string(200, '%')));
  EXPECT_FALSE(openSession(site, std::string(5000, 'A')));

  EXPECT_FALSE(openSession(site, sealSession({kCenterScope, now() - 1, "p"})));
  // The expiry second itself no longer counts as valid.
  EXPECT_FALSE(openSession(site, sealSession({kCenterScope, now(), "p"})));
  // Further ahead than the lifetime allows now (the site shortened it).
  EXPECT_TRUE(openSession(site, sealSession({kCenterScope, now() + 12 * 3600 - 5, "p"})));
  // Sixty seconds past the limit leave room for the clock to advance between sealing and opening.
  EXPECT_FALSE(openSession(site, sealSession({kCenterScope, now() + 12 * 3600 + 60, "p"})));

  // Another site's secret.
  fs::remove(dir / "Palaver.secret");
  // The token is unaltered, but the secret it was sealed with is gone, so decryption must fail.
  EXPECT_FALSE(openSession(site, token));
}

TEST_F(SessionTest, LifetimeFromSessionHours) {
  const struct {
    const char* hours;
    std::int64_t seconds;
  } cases[] = {{"12", 43200}, {"0.001", 4}, {"0.5", 1800}, {"1e-9", 1}, {" 2 ", 7200}};
  for (const auto& c : cases) {
    site.SessionHours = c.hours;
    EXPECT_EQ(sessionSeconds(site), c.seconds) << c.hours;
  }
  for (const char* bad : {"", "0", "-1", "twelve", "12h", "nan", "inf", "1e9"}) {
    site.SessionHours = bad;
    // The statement runs in a child process, so the loop goes on after each exit. Status 1 has to
    // come from sessionSeconds itself: 2 would mean that it accepted the value, 3 that stdout
    // could not be redirected.
    EXPECT_EXIT(
        {
          if (!freopen("/dev/null", "w", stdout)) _exit(3);
          sessionSeconds(site);
          _exit(2);
        },
        ::testing::ExitedWithCode(1), "")
        << bad;
  }
}

TEST_F(SessionTest, ProofsDifferPerHashAndCompareByValue) {
  EXPECT_EQ(hashProof("a"), hashProof("a"));
  EXPECT_NE(hashProof("a"), hashProof("b"));
  EXPECT_TRUE(sameProof(hashProof("a"), hashProof("a")));
  EXPECT_FALSE(sameProof(hashProof("a"), hashProof("b")));
  // One byte short, so the lengths decide before any bytes are compared.
  EXPECT_FALSE(sameProof(hashProof("a"), hashProof("a").substr(1)));
  EXPECT_NE(boardScope("b1"), boardRootScope("b1"));
  // "poster:b1:1" is a prefix of "poster:b1:11"; the scopes must still differ as whole strings.
  EXPECT_NE(posterScope("b1", 1), posterScope("b1", 11));
}

}  // namespace

