/*
 * Checks the settings-file parser, the cookie decoder and the cookie writer. Settings text goes
 * into a file in a temporary directory, is parsed and then compared as pairs. Cookies live in one
 * process-wide list, which has to be freed before a changed header takes effect. Whatever is
 * written to standard output is captured from a child, and an expiry date is matched against the
 * seconds during which the call ran.
 */
#include "cgikit/settings.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "cgikit/internal.h"
#include "cgikit/test_support.h"

using cgikit_test::ChildResult;
using cgikit_test::EnvGuard;
using cgikit_test::runChild;
using cgikit_test::TempDir;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Takes the list as an argument because each settings list belongs to its caller, unlike the
// request and cookie lists.
Entries entriesOf(const NameValueList& list) {
  Entries out;
  for (const NameValue& e : list) out.emplace_back(e.name, e.value);
  return out;
}

// The first equals sign splits the line and later ones stay in the value. A "#" counts only as the
// first character after blanks, so "Key = Value # note" keeps its note. A line without an equals
// sign still gives an entry, with an empty value.
TEST(SettingsFile, Syntax) {
  struct Case {
    const char* what;
    std::string text;
    Entries want;
  } cases[] = {
      {"plain", "Key=Value\n", {{"Key", "Value"}}},
      {"blanks around", "Key = Value\n", {{"Key", "Value"}}},
      {"tabs and CR LF", "  Key\t=\tValue  \r\n", {{"Key", "Value"}}},
      {"further equals", "Key = a = b\n", {{"Key", "a = b"}}},
      {"empty value", "Key =\n", {{"Key", ""}}},
      {"no equals", "Key\n", {{"Key", ""}}},
      {"empty name", "= v\n", {{"", "v"}}},
      {"comments and blank lines", "# Key = Value\n   # comment\n\n \t \r\nA=1\n", {{"A", "1"}}},
      {"no trailing comments", "Key = Value # note\n", {{"Key", "Value # note"}}},
      {"duplicates kept in order", "Key = 1\nKey = 2\n", {{"Key", "1"}, {"Key", "2"}}},
      {"last line without newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"case kept", "key=1\nKEY=2\n", {{"key", "1"}, {"KEY", "2"}}},
      {"bytes kept", "T = \xb0\xa1\xb0\xa2\n", {{"T", "\xb0\xa1\xb0\xa2"}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    SettingsList list = hfParse(dir.write("conf", c.text));
    EXPECT_EQ(entriesOf(list), c.want) << c.what;
  }
}

TEST(SettingsFile, Lookup) {
  TempDir dir;
  SettingsList list = hfParse(dir.write("conf", "Key = 1\nKey = 2\nOther=x\n"));
  // ASSERT ends the test here on nullptr, before the next line would dereference it.
  ASSERT_NE(hfValue(list, "Key"), nullptr);
  EXPECT_EQ(*hfValue(list, "Key"), "1");
  EXPECT_EQ(hfValue(list, "key"), nullptr);
  EXPECT_EQ(hfValue(list, "Missing"), nullptr);
  hfFree(list);
  EXPECT_TRUE(list.empty());
}

// A missing file and a file without entries give the same empty list, so a caller cannot tell them
// apart by the result.
TEST(SettingsFile, NoneWhenMissingOrWithoutEntries) {
  TempDir dir;
  EXPECT_TRUE(hfParse(dir.file("missing")).empty());
  EXPECT_TRUE(hfParse(dir.write("comments", "# a\n\n   # b\n  \n")).empty());
  EXPECT_TRUE(hfParse(dir.write("empty", "")).empty());
}

// A reader with a fixed buffer would split this line, and its tail would become an entry of its
// own; the count of two rules that out.
TEST(SettingsFile, LongLineReadWhole) {
  TempDir dir;
  std::string value(5000, 'v');
  SettingsList list = hfParse(dir.write("conf", "Long = " + value + "\nNext = 1\n"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].value, value);
  EXPECT_EQ(list[1].name, "Next");
}

TEST(SettingsFile, Print) {
  TempDir dir;
  std::string path = dir.write("conf", "A = 1\nB = <2>\n");
  ChildResult r = runChild([&] {
    SettingsList list = hfParse(path);
    const NameValue* last = hfPrint(list);
    std::printf("[%s]", last ? last->name.c_str() : "none");
  });
  EXPECT_EQ(r.out, "Content-type: text/html\n\n'A' = '1'<br>\n'B' = '<2>'<br>\n[B]");
}

// The empty line arrives as "\n" and counts as a line, so it does not end the loop early. The last
// line is returned although it has no newline.
TEST(Fgetline, LinesOfAnyLength) {
  FILE* in = std::tmpfile();
  std::string longLine(3000, 'x');
  std::string text = "a\n" + longLine + "\n\nend";
  std::fwrite(text.data(), 1, text.size(), in);
  std::rewind(in);
  std::vector<std::string> got;
  std::string line;
  while (_fgetline(in, line)) got.push_back(line);
  std::vector<std::string> want = {"a\n", longLine + "\n", "\n", "end"};
  EXPECT_EQ(got, want);
  std::fclose(in);
}

// A blank after ";" is trimmed from the name, but one after "=" stays in the value. Cutting comes
// before decoding, so "%41=%3d" splits at its plain equals sign and gives "A" and "=". ";;" leaves
// an empty entry, while a trailing ";" leaves none.
TEST(Cookies, Decoding) {
  struct Case {
    std::optional<std::string> header;
    int count;
    Entries want;
  } cases[] = {
      {"NAME=a%20b; EMAIL=x+y", 2, {{"NAME", "a b"}, {"EMAIL", "x y"}}},
      {"NAME= x", 1, {{"NAME", " x"}}},
      {"flag; a=1", 2, {{"flag", ""}, {"a", "1"}}},
      {"a=1;;b=2", 3, {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"a=1;", 1, {{"a", "1"}}},
      {"k=v=w; \t%41=%3d", 2, {{"k", "v=w"}, {"A", "="}}},
      {"", 0, {}},
      {std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    // The whole list, through the debugging printer.
    ChildResult r = runChild([&] {
      EnvGuard env;
      env.set("HTTP_COOKIE", c.header);
      hcFree();
      // Decoding explicitly first exposes the count; hcPrint then finds a filled list and just
      // prints it. With no cookies it decodes again, to the same empty result.
      std::printf("%d|", hcParse());
      hcPrint();
    });
    std::string want = std::to_string(c.count) + "|Content-type: text/html\n\n";
    for (const auto& [name, value] : c.want) want += "'" + name + "' = '" + value + "'<br>\n";
    EXPECT_EQ(r.out, want) << c.header.value_or("(unset)");
  }
}

TEST(Cookies, DecodedOnceUntilFreed) {
  EnvGuard env;
  env.set("HTTP_COOKIE", "NAME=first; NAME=second");
  hcFree();
  ASSERT_NE(hcValue("NAME"), nullptr);
  EXPECT_EQ(*hcValue("NAME"), "first");
  // The new header must stay without effect until hcFree, after which the next lookup decodes it.
  env.set("HTTP_COOKIE", "NAME=changed");
  EXPECT_EQ(hcParse(), -1);
  EXPECT_EQ(*hcValue("NAME"), "first");
  hcFree();
  EXPECT_EQ(*hcValue("NAME"), "changed");
  EXPECT_EQ(hcValue("EMAIL"), nullptr);
  hcFree();
}

// Even "-", "_" and "~" are encoded, since only letters, digits, "@" and "." are kept. The NUL
// case needs an explicit length, or the string would be empty.
TEST(URLencode, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a b-c.d", "a+b%2dc.d"},
      {"user@host.org", "user@host.org"},
      {"AZaz09", "AZaz09"},
      {"\xb0\xa1", "%b0%a1"},
      {"&=;%+/_~", "%26%3d%3b%25%2b%2f%5f%7e"},
      {std::string("\0x", 2), "%00x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hURLencode(c.in), c.want) << c.in;
}

// A day below 10 is padded with a blank and not a zero, so the dates all have the same width.
TEST(CookieDate, Format) {
  EXPECT_EQ(_cookieDate(928619348), "Sat,  5-Jun-1999 21:49:08 GMT");
  EXPECT_EQ(_cookieDate(0), "Thu,  1-Jan-1970 00:00:00 GMT");
  EXPECT_EQ(_cookieDate(1700000000), "Tue, 14-Nov-2023 22:13:20 GMT");
}

// The Set-Cookie line of a call made between two moments: its date is one of
// the dates of those moments plus the offset.
void expectCookieLine(int days, const std::string& head) {
  time_t before = std::time(nullptr);
  ChildResult r = runChild([&] {
    int n = hSetCookie("NAME", "guest user", days, nullptr, nullptr, false);
    std::printf("|%d", n);
  });
  time_t after = std::time(nullptr);
  std::smatch m;
  // The pattern takes exactly one header line, then the count the child printed after "|". The
  // count must equal the length of that line with its newline.
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("(Set-Cookie: [^\n]*\n)\\|(\\d+)"))) << r.out;
  EXPECT_EQ(std::stoul(m[2].str()), m[1].str().size());
  bool matched = false;
  // Trying each second from before to after keeps the test from failing when the clock ticks
  // between the two readings.
  for (time_t t = before; t <= after; ++t) {
    matched = matched || m[1].str() == head + "; expires=" + _cookieDate(t + days * 86400L) + "\n";
  }
  EXPECT_TRUE(matched) << m[1].str();
}

TEST(SetCookie, Lines) {
  ChildResult r = runChild([] {
    int n = hSetCookie("NAME", "guest user", 0, nullptr, nullptr, false);
    std::printf("|%d", n);
  });
  // "Set-Cookie: " has 12 bytes, "NAME=guest+user" 15 and the newline 1, which makes 28. Zero days
  // leaves out the expiry date, so the line can be compared exactly.
  EXPECT_EQ(r.out, "Set-Cookie: NAME=guest+user\n|28");
  expectCookieLine(30, "Set-Cookie: NAME=guest+user");
  expectCookieLine(-1, "Set-Cookie: NAME=guest+user");

  // With each optional part given, their order is fixed: domain, path, secure, then the extra
  // text. The ";" inside the value becomes "%3b" and so does not end it.
  r = runChild([] { hSetCookie("a b", "x;y", 0, "example.org", "/cgi", true, "HttpOnly; SameSite=Strict"); });
  EXPECT_EQ(r.out, "Set-Cookie: a+b=x%3by; domain=example.org; path=/cgi; secure; HttpOnly; SameSite=Strict\n");
}

}  // namespace
