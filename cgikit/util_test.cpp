/*
 * Pins down the exact results of the environment snapshot, cookie dates, file helpers, counters
 * and input checks, odd edge cases included. The input checks run through tables of strings and
 * expected values, with nullptr as one of the cases. Tests that change variables hold an EnvGuard,
 * which puts the old values back at scope end, and tests that need files work in a TempDir. Output
 * sent to stdout is checked by running the helper in a forked child and comparing what it wrote.
 */
#include "cgikit/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cgikit/internal.h"
#include "cgikit/test_support.h"

using cgikit_test::ChildResult;
using cgikit_test::EnvGuard;
using cgikit_test::readFile;
using cgikit_test::runChild;
using cgikit_test::TempDir;

namespace {

// The cases fix the rule as it stands, including what it lets through: "abcd.12@" has nothing
// after the @, yet passes.
TEST(CheckEmail, Rule) {
  struct Case {
    const char* s;
    int want;
  } cases[] = {
      {"abcd@12.34", 1},  {"abc@1.2", 1},     {"a@1.2", 0},       {"abcd@.12", 0},    {"ab..cd@12.34", 1},
      {"abcd@12..34", 0}, {"abcd@12", 0},     {"ab@cd@12.3", 0},  {"@abcd.12", 0},    {"ab cd@12.34", 0},
      {"abcd.12@", 1},    {"a-b_c@d.e", 1},   {"ab+c@de.f", 0},   {"abc%@de.f", 0},   {"ab\xb0\xa1@de.f", 0},
      {".abcd@e", 1},     {"abcd@e.", 1},     {"", 0},            {"abcd.@e", 1},     {"a.b.c.d@e", 1},
      {nullptr, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(hCheckEmail(c.s), c.want) << (c.s ? c.s : "(none)");
}

TEST(CheckURL, Prefixes) {
  struct Case {
    const char* s;
    int want;
  } cases[] = {
      {"http://x", 1}, {"ftp://x", 1}, {"telnet://x", 1}, {"mailto:a", 1}, {"news:c", 1},
      {"https://x", 0}, {"HTTP://x", 0}, {"x http://", 0}, {"", 0}, {nullptr, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(hCheckURL(c.s), c.want) << (c.s ? c.s : "(none)");
}

TEST(Str09AZaz, Table) {
  struct Case {
    const char* s;
    int want;
  } cases[] = {{"board01", 1}, {"my-board", 0}, {"", 1}, {"a b", 0}, {"\xb0\xa1", 0}, {"A_", 0}, {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(hStr09AZaz(c.s), c.want) << (c.s ? c.s : "(none)");
}

// Runs in a zone nine hours ahead of GMT, where the fixed moment already falls on 6 June at
// 06:49:08; a date built from local time would fail.
TEST(GMTTime, WholeMomentAndAnyTimeZone) {
  EnvGuard env;
  env.set("TZ", "Asia/Seoul");
  // The C library keeps the zone it last read, so a change of TZ needs tzset to be sure of taking
  // effect.
  tzset();
  EXPECT_EQ(_cookieDate(928619348), "Sat,  5-Jun-1999 21:49:08 GMT");
  std::string buf;
  time_t before = std::time(nullptr);
  time_t moment = hGetGMTTime(buf, 86400);
  // The clock may tick during the call, so the result is bounded by readings on both sides instead
  // of compared with one value.
  time_t after = std::time(nullptr);
  EXPECT_GE(moment, before + 86400);
  EXPECT_LE(moment, after + 86400);
  EXPECT_EQ(buf, _cookieDate(moment));
  // EnvGuard restores only the variable; this makes the library itself leave the Seoul zone before
  // the next test.
  env.set("TZ", std::nullopt);
  tzset();
}

TEST(CgiEnv, SnapshotOfVariablesAndTime) {
  EnvGuard env;
  env.set("REMOTE_ADDR", "127.0.0.1");
  env.set("SERVER_NAME", "board.example");
  env.set("SCRIPT_NAME", "/cgi-bin/Palaver.cgi");
  env.set("REMOTE_HOST", std::nullopt);
  CgiEnv e;
  hCgienv(e);
  EXPECT_STREQ(e.remote_addr, "127.0.0.1");
  EXPECT_STREQ(e.server_name, "board.example");
  EXPECT_STREQ(e.script_name, "/cgi-bin/Palaver.cgi");
  EXPECT_EQ(e.remote_host, nullptr);
  time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // struct tm counts years from 1900 and months from 0, so 99 and 5 correspond to 1999 and 6 in
  // the snapshot.
  EXPECT_EQ(e.year, local.tm_year + 1900);
  EXPECT_EQ(e.month, local.tm_mon + 1);
  EXPECT_EQ(e.day, local.tm_mday);
}

TEST(Files, CheckAndSend) {
  TempDir dir;
  // The explicit length of 12 keeps the bytes after the embedded NUL; with the 0xff byte they show
  // that sending is binary.
  std::string content("head\0\xff tail\n", 12);
  std::string path = dir.write("head.html", content);
  EXPECT_EQ(hCheckFile(path), 1);
  EXPECT_EQ(hCheckFile(dir.file("missing")), 0);

  // The return value is printed after the content, so one comparison covers the bytes, their order
  // and the result.
  ChildResult r = runChild([&] { std::printf("[%d]", hSendFile(path)); });
  EXPECT_EQ(r.out, content + "[1]");
  r = runChild([&] { std::printf("[%d]", hSendFile(dir.file("missing"))); });
  EXPECT_EQ(r.out, "[0]");
}

TEST(Counter, ReadSaveUpdate) {
  TempDir dir;
  std::string path = dir.file("count");
  EXPECT_EQ(hReadCounter(path), 0);  // missing
  EXPECT_EQ(hUpdateCounter(path), 1);  // created
  EXPECT_EQ(readFile(path), "1\n");
  EXPECT_EQ(hUpdateCounter(path), 2);
  EXPECT_EQ(hReadCounter(path), 2);
  EXPECT_EQ(hSaveCounter(path, 99), 1);
  EXPECT_EQ(readFile(path), "99\n");
  EXPECT_EQ(hUpdateCounter(path), 100);
  EXPECT_EQ(readFile(path), "100\n");

  EXPECT_EQ(hReadCounter(dir.write("empty", "")), 0);
  EXPECT_EQ(hReadCounter(dir.write("text", "abc\n")), 0);
  // The file exists but holds no number, so this takes the "r+" path with a count of 0, not the
  // creating one.
  EXPECT_EQ(hUpdateCounter(dir.file("empty")), 1);
  EXPECT_EQ(hSaveCounter(dir.file("no/dir"), 5), 0);
  EXPECT_EQ(hUpdateCounter(dir.file("no/dir")), 0);
}

}  // namespace
