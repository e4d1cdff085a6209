/*
 * Checks the parts of the guard that work without a board database: link counting, number
 * settings, the flood record, form tokens and ban list matching. Times are passed in as plain
 * numbers, so no test has to wait. The token tests need a signing secret and run inside a
 * temporary directory of their own, while the others work on strings in memory.
 */
#include "board/spam_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "siteconf/ban_list.h"

namespace fs = std::filesystem;

namespace {

TEST(SpamGuard, CountLinks) {
  struct Case {
    const char* text;
    long links;
  } cases[] = {
      {"", 0},
      {"no links here, www and http alone", 0},
      {"http://a.example", 1},
      {"HTTPS://WWW.a.example", 1},
      {"www.a.example www.b.example", 2},
      {"ftp://x https://y http://z", 3},
      {"xhttp://a", 1},
      {"http:/a www a.www.b", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(countLinks(c.text), c.links) << c.text;
}

TEST(SpamGuard, SettingCount) {
  EXPECT_EQ(settingCount("30", 0), 30);
  EXPECT_EQ(settingCount("0", 3), 0);
  EXPECT_EQ(settingCount("", 3), 3);
  EXPECT_EQ(settingCount("-5", 3), 3);
  EXPECT_EQ(settingCount("5s", 0), 0);
  // Ten digits are over the limit of nine, so the fallback 7 comes back instead of a cut-off
  // number.
  EXPECT_EQ(settingCount("9999999999", 7), 7);
}

TEST(SpamGuard, FloodWaitRemembersAndPrunes) {
  std::string record;
  EXPECT_EQ(floodWait(record, "10.0.0.1", 1000, 60), 0);
  EXPECT_EQ(record, "10.0.0.1 1000\n");
  EXPECT_EQ(floodWait(record, "10.0.0.1", 1015, 60), 45);
  EXPECT_EQ(record, "10.0.0.1 1000\n");  // a refused post adds nothing
  EXPECT_EQ(floodWait(record, "10.0.0.2", 1020, 60), 0);
  // At 1060 the entry from 1000 is exactly 60 seconds old, which already counts as expired; it is
  // dropped and the address enters again at the end.
  EXPECT_EQ(floodWait(record, "10.0.0.1", 1060, 60), 0);  // the interval has passed
  EXPECT_EQ(record, "10.0.0.2 1020\n10.0.0.1 1060\n");
  // Damaged lines and entries from far in the future are dropped.
  record = "junk\n10.0.0.3 abc\n10.0.0.4 99999\n10.0.0.5 1059\n";
  // The entry from 99999 lies far more than 60 seconds ahead of 1060 and goes; the one from 1059
  // stays.
  EXPECT_EQ(floodWait(record, "a b\nc", 1060, 60), 0);
  EXPECT_EQ(record, "10.0.0.5 1059\na_b_c 1060\n");
}

TEST(SpamGuard, FloodRecordStaysBounded) {
  std::string record;
  // These 5010 entries and the new one make 5011, so the first 11, addr0 to addr10, must go.
  for (std::size_t i = 0; i < kFloodMaxEntries + 10; ++i) record += "addr" + std::to_string(i) + " 1000\n";
  EXPECT_EQ(floodWait(record, "new", 1001, 60), 0);
  EXPECT_EQ(static_cast<std::size_t>(std::count(record.begin(), record.end(), '\n')), kFloodMaxEntries);
  // The oldest go first; the new poster is kept.
  EXPECT_EQ(record.substr(0, 12), "addr11 1000\n");
  EXPECT_EQ(record.substr(record.size() - 9), "new 1001\n");
}

// The signing secret is the file Palaver.secret in the current directory, so each test moves into
// a fresh directory and gets its own secret. TearDown has to move back out before it deletes that
// directory.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "palaver-token-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    old = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    fs::current_path(old);
    fs::remove_all(dir);
  }
  fs::path dir, old;
};

TEST_F(TokenTest, Verdicts) {
  const std::time_t now = 1'800'000'000;
  const std::string token = makePostToken("board", now - 10);
  long age = -1;
  EXPECT_EQ(checkPostToken(&token, "board", now, 3, age), TokenVerdict::Good);
  EXPECT_EQ(age, 10);
  EXPECT_EQ(checkPostToken(&token, "board", now, 11, age), TokenVerdict::TooYoung);
  EXPECT_EQ(checkPostToken(&token, "other", now, 3, age), TokenVerdict::OtherBoard);
  EXPECT_EQ(checkPostToken(&token, "board", now + kTokenLifetime, 3, age), TokenVerdict::Expired);
  // Seen from now - 11, a token issued at now - 10 comes from one second ahead, so it is refused
  // despite its valid signature.
  EXPECT_EQ(checkPostToken(&token, "board", now - 11, 0, age), TokenVerdict::Forged);
  EXPECT_EQ(checkPostToken(nullptr, "board", now, 3, age), TokenVerdict::Missing);
  // Covers missing parts, a signature one digit too long, changed issue times and characters that
  // are not hex. Only "not Good" is asked for, as the exact verdict differs.
  const std::string bad[] = {"", "x", "1-board", "-board-", token + "0", token.substr(1),
                             "1" + token, std::string(token).replace(token.rfind('-') + 1, 2, "zz")};
  for (const std::string& t : bad)
    EXPECT_NE(checkPostToken(&t, "board", now, 3, age), TokenVerdict::Good) << t;
  // Another site (another secret) signs differently.
  fs::remove(dir / "Palaver.secret");
  EXPECT_EQ(checkPostToken(&token, "board", now, 3, age), TokenVerdict::Forged);
}

TEST(BanList, ParsesAndMatches) {
  std::vector<int> bad;
  BanList list = parseBanList(
      "# comment\n\n 192.0.2.7 \n198.51.100.0/24\r\n2001:db8::/32\nword:Viagra\nword:\n10.0.0.0/33\n"
      "nonsense\n::1/129\n0.0.0.0/0x\n",
      &bad);
  EXPECT_EQ(list.entries.size(), 4u);
  EXPECT_EQ(bad, (std::vector<int>{7, 8, 9, 10, 11}));
  struct Case {
    const char* addr;
    const char* hit;  // nullptr: not banned
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},         {"192.0.2.8", nullptr},
      {"198.51.100.255", "198.51.100.0/24"}, {"198.51.101.0", nullptr},
      {"::ffff:198.51.100.1", "198.51.100.0/24"}, {"2001:db8:ffff::1", "2001:db8::/32"},
      {"2001:db9::1", nullptr},           {"not an address", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const BanEntry* hit = bannedAddress(list, c.addr);
    if (c.hit) {
      ASSERT_NE(hit, nullptr) << c.addr;
      EXPECT_EQ(hit->line, c.hit);
    } else {
      EXPECT_EQ(hit, nullptr) << c.addr;
    }
  }
  EXPECT_NE(bannedWord(list, "cheap VIAGRA!"), nullptr);
  EXPECT_EQ(bannedWord(list, "cheap viagr a"), nullptr);
  // A prefix length of 0 leaves no bits to compare; the list names one such range for each address
  // family.
  BanList all = parseBanList("0.0.0.0/0\n::/0\n");
  EXPECT_NE(bannedAddress(all, "203.0.113.9"), nullptr);
  EXPECT_NE(bannedAddress(all, "fe80::1"), nullptr);
}

}  // namespace
