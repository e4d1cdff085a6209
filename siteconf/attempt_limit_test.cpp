// The pieces of the wrong-password limits that need no database: address
// grouping, the window arithmetic, pruning and the record's text.
#include "siteconf/attempt_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs raw address texts through attemptAddress and checks the key each is counted under.
// Different spellings of one address must meet in one key, neighbouring /64 blocks must stay
// apart, and text that does not parse as a whole must become "unknown".
TEST(AttemptAddress, GroupsByAddressAndSlash64) {
  struct Case {
    const char* remote;
    const char* group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},           // IPv4-mapped: the IPv4 address
      {"::FFFF:c000:0207", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},  // same /64, other spelling
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},    // the next /64
      {"2001:DB8:1:2::", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"", "unknown"},
      {"unknown", "unknown"},
      {"192.0.2.7 ", "unknown"},
      {"192.0.2", "unknown"},
      {"1.2.3.4\n5.6.7.8", "unknown"},
      {"2001:db8::1::2", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(attemptAddress(c.remote), c.group) << c.remote;
}

// Feeds the three keys as text and checks the parsed limits, with minutes turned into seconds.
// off() needs both limits at 0 or the window at 0, so a row with only one limit at 0 still counts
// as on. The ten-digit value is too long for keyNumber and yields 5.
TEST(AttemptLimits, SiteKeysWithDefaults) {
  struct Case {
    const char* perTarget;
    const char* perSite;
    const char* minutes;
    long wantTarget, wantSite;
    long long wantWindow;
    bool off;
  } cases[] = {
      {"5", "30", "15", 5, 30, 900, false},
      {"3", "10", "1", 3, 10, 60, false},
      {"0", "30", "15", 0, 30, 900, false},
      {"5", "0", "15", 5, 0, 900, false},
      {"0", "0", "15", 0, 0, 900, true},
      {"5", "30", "0", 5, 30, 0, true},
      {"abc", "-1", "", 5, 30, 900, false},  // not a number: the default
      {"1234567890", "30", "15", 5, 30, 900, false},
  };
  for (const Case& c : cases) {
    SiteConfig site;
    site.PasswordAttempts = c.perTarget;
    site.PasswordAttemptsPerSite = c.perSite;
    site.PasswordAttemptMinutes = c.minutes;
    AttemptLimits l = attemptLimits(site);
    EXPECT_EQ(l.perTarget, c.wantTarget) << c.perTarget;
    EXPECT_EQ(l.perSite, c.wantSite) << c.perSite;
    EXPECT_EQ(l.window, c.wantWindow) << c.minutes;
    EXPECT_EQ(l.off(), c.off) << c.perTarget << " " << c.perSite << " " << c.minutes;
  }
  SiteConfig plain;  // a Palaver.conf without the keys
  EXPECT_EQ(attemptLimits(plain).perTarget, 5);
  EXPECT_EQ(attemptLimits(plain).perSite, 30);
  EXPECT_EQ(attemptLimits(plain).window, 900);
}

// The entry starts at t0 and only now moves. For count 7 at age 300 the wait is t0 + 900 - (t0 +
// 300) = 600; at age -60 the sum gives 960, which attemptWait cuts to 900.
TEST(AttemptWindow, WaitCountsFromTheFirstWrongPassword) {
  const long long window = 900;
  const std::time_t t0 = 1700000000;
  struct Case {
    long count;
    long long age;  // seconds since the window began
    long limit;
    long long wait;
  } cases[] = {
      {4, 0, 5, 0},      // one left
      {5, 0, 5, 900},    // spent: the whole window
      {5, 899, 5, 1},
      {5, 900, 5, 0},    // the window has passed
      {7, 300, 5, 600},
      {5, 300, 0, 0},    // limit off
      {1, 10, 1, 890},
      {5, -60, 5, 900},  // a clock set back a little: at most one window
  };
  for (const Case& c : cases) {
    AttemptEntries entries = {{"192.0.2.7", "admin", c.count, t0}};
    std::time_t now = static_cast<std::time_t>(t0 + c.age);
    // attemptWait expects pruned entries, as OpenPlace provides them; at age 900 the entry is
    // already gone here.
    pruneAttempts(entries, now, window);
    EXPECT_EQ(attemptWait(entries, "192.0.2.7", "admin", c.limit, now, window), c.wait)
        << c.count << " " << c.age << " " << c.limit;
    // A spent count must not hold back another address or another target.
    EXPECT_EQ(attemptWait(entries, "192.0.2.8", "admin", c.limit, now, window), 0);
    EXPECT_EQ(attemptWait(entries, "192.0.2.7", "12", c.limit, now, window), 0);
  }
}

TEST(AttemptWindow, RecordForgetClear) {
  const std::time_t t0 = 1700000000;
  AttemptEntries e;
  recordAttempt(e, "a", "admin", 1, t0);
  recordAttempt(e, "a", "admin", 1, t0 + 50);
  recordAttempt(e, "a", "*", 2, t0 + 50);
  ASSERT_EQ(e.size(), 2u);
  // New entries are appended, so index 0 is the "admin" count recorded first.
  EXPECT_EQ(e[0].count, 2);
  EXPECT_EQ(e[0].since, t0);  // the window keeps its start
  EXPECT_EQ(attemptsLeft(e, "a", "admin", 5), 3);
  EXPECT_EQ(attemptsLeft(e, "a", "*", 2), 0);
  EXPECT_EQ(attemptsLeft(e, "b", "admin", 5), 5);
  forgetAttempt(e, "a", "*", 1);
  EXPECT_EQ(attemptsLeft(e, "a", "*", 2), 1);
  // One attempt is left at this point; taking back five brings the count below zero, and the entry
  // is removed instead of kept negative.
  forgetAttempt(e, "a", "*", 5);
  EXPECT_EQ(e.size(), 1u);  // nothing left: gone
  clearAttempt(e, "a", "admin");
  EXPECT_TRUE(e.empty());
}

// The single-entry rows test both edges of the window: 59 seconds either side of now is kept, 60
// is dropped. The second part tests the size limit with entries that are all within the window.
TEST(AttemptWindow, PruneDropsOldFutureAndOverflow) {
  const long long window = 60;
  const std::time_t now = 1700000000;
  struct Case {
    long long since;
    bool kept;
  } cases[] = {
      {now, true}, {now - 59, true}, {now - 60, false}, {now - 100000, false},
      {now + 59, true}, {now + 60, false}, {0, false},
  };
  for (const Case& c : cases) {
    AttemptEntries e = {{"a", "admin", 1, c.since}};
    pruneAttempts(e, now, window);
    EXPECT_EQ(e.size(), c.kept ? 1u : 0u) << c.since;
  }
  AttemptEntries many;
  // i % 501 == 7 holds for 7, 508 and so on up to 4516, ten entries in all, exactly the surplus
  // over the limit. They are 50 seconds old, still inside the 60-second window, so only the size
  // limit can remove them. Being scattered through the list, they would partly survive if the
  // first ten by position were dropped.
  for (std::size_t i = 0; i < kMaxAttemptEntries + 10; ++i)
    many.push_back({"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "admin", 1,
                    static_cast<long long>(now) - (i % 501 == 7 ? 50 : 10)});
  pruneAttempts(many, now, window);
  ASSERT_EQ(many.size(), kMaxAttemptEntries);
  for (const AttemptEntry& e : many) EXPECT_EQ(e.since, now - 10);  // the oldest went first
}

// A record line holds address, target, count and window start, separated by spaces. The round trip
// uses an IPv6 key to show that its colons and slash survive.
TEST(AttemptRecord, TextRoundTripAndBadLines) {
  AttemptEntries e = {{"192.0.2.7", "admin", 3, 1700000000}, {"2001:db8::/64", "12", 1, 1700000100}};
  std::string text = formatAttemptRecord(e);
  EXPECT_EQ(text, "192.0.2.7 admin 3 1700000000\n2001:db8::/64 12 1 1700000100\n");
  AttemptEntries back = parseAttemptRecord(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].who, "2001:db8::/64");
  EXPECT_EQ(back[1].count, 1);
  // Lines that are not counts are dropped, the others kept.
  back = parseAttemptRecord("x\n1.2.3.4 admin -1 5\n1.2.3.4 admin 2 5 extra\n1.2.3.4 admin 2 abc\n"
                            "1.2.3.4 admin 9999999999 5\n1.2.3.4 admin 2 5\n");
  // The five rejected lines have too few fields, a negative count, an extra field, a start that is
  // no number and a ten-digit count. Only the last line remains, hence count 2.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].count, 2);
}

}  // namespace
