/*
 * Exercises the password functions against real hashes: newPasswordHash makes the current kind,
 * and libcrypt is called directly for the older one. Table cases pair a typed text with a stored
 * value and go through passwordMatches, which takes the typed text first.
 */
#include "siteconf/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The two-character salt selects traditional DES. A null result becomes "", which passwordMatches
// refuses, so the test using it fails on an expectation instead of reading a null pointer.
std::string desHash(const char* password) {
  const char* hash = crypt(password, "pl");
  return hash ? hash : "";
}

TEST(PasswordHash, NewHashesAreSaltedYescrypt) {
  std::string a = newPasswordHash("secret");
  std::string b = newPasswordHash("secret");
  EXPECT_EQ(a.substr(0, 3), "$y$");
  EXPECT_NE(a, b);  // a random salt each time
  EXPECT_FALSE(isOutdatedHash(a));
  EXPECT_TRUE(passwordMatches("secret", a));
  EXPECT_TRUE(passwordMatches("secret", b));
}

TEST(PasswordHash, EveryCharacterCountsUpToSixtyFour) {
  // At the limit exactly; the case built from its first 63 characters plus "q" differs only in the
  // 64th, so a hash that ignored the last character would be caught.
  const std::string longest(kMaxPasswordLength, 'p');
  const struct {
    std::string stored, typed;
    bool matches;
  } cases[] = {
      {"password1", "password1", true},
      {"password1", "password2", false},  // same first 8 characters
      {"password1", "password", false},
      {"password", "password1", false},
      {longest, longest, true},
      {longest, longest.substr(0, 63) + "q", false},
      {"Ünïcødé €", "Ünïcødé €", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(passwordMatches(c.typed, newPasswordHash(c.stored)), c.matches)
        << c.stored << " / " << c.typed;
}

TEST(PasswordHash, OlderDesHashesStillVerify) {
  const std::string stored = desHash("admin");
  EXPECT_TRUE(isOutdatedHash(stored));
  EXPECT_TRUE(passwordMatches("admin", stored));
  // Differs from "admin" in the fifth letter only, within the eight characters that traditional
  // DES reads.
  EXPECT_FALSE(passwordMatches("admim", stored));
  // The hash itself is no password.
  EXPECT_FALSE(passwordMatches(stored, stored));
}

TEST(PasswordHash, NothingMatchesAnUnusableInputOrHash) {
  // Its copy shortened by one character, in the last case, must not pass as a matching prefix.
  const std::string stored = newPasswordHash("x");
  const struct {
    std::string typed, stored;
  } cases[] = {
      {"", stored},
      {"x", ""},
      {std::string("x\0y", 3), newPasswordHash("x")},  // cut at the NUL it would be "x"
      {std::string(kMaxPasswordLength + 1, 'x'), newPasswordHash(std::string(kMaxPasswordLength, 'x'))},
      {"x", "*0"},   // crypt's failure token
      {"x", "!!"},   // a salt crypt refuses
      {"x", stored.substr(0, stored.size() - 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(passwordMatches(c.typed, c.stored)) << c.stored;
}

TEST(PasswordHash, TrimStoredPassword) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"  $y$abc \t\r\n", "$y$abc"}, {"plAbc", "plAbc"}, {" \t", ""}, {"", ""}, {"a b", "a b"}};
  // Blanks inside the text stay: "a b" comes back whole.
  for (const auto& c : cases) EXPECT_EQ(trimStoredPassword(c.in), c.out) << c.in;
}

}  // namespace
