/*
 * Exercises the feed's helper functions on their own, by return value, without opening a board or
 * producing a feed. The conversion tests walk tables of input and expected output, and print the
 * label or input of a failing row. The date and URL tests drive the code through environment
 * variables, which outlive the test that sets them, so a new test depending on TZ or the CGI
 * variables must set its own.
 */
#include "board/plv_atom.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Atom, SourceCharsetDecodesAsBrowsersDo) {
  struct Case {
    const char* label;
    // Decides only the rows with an empty label: "x-sjis" on a Korean board still gives CP932.
    Lang lang;
    const char* charset;
  } cases[] = {
      {"euc-kr", Lang::English, "CP949"},   {"EUC-KR", Lang::English, "CP949"},
      {"ks_c_5601-1987", Lang::English, "CP949"}, {"Shift_JIS", Lang::English, "CP932"},
      {"x-sjis", Lang::Korean, "CP932"},    {"iso-8859-1", Lang::English, "WINDOWS-1252"},
      {"", Lang::Korean, "CP949"},          {"", Lang::Japanese, "CP932"},
      {"", Lang::English, "WINDOWS-1252"},  {"UTF-8", Lang::English, "UTF-8"},
      {"koi8-r", Lang::English, "koi8-r"},
  };
  for (const Case& c : cases) EXPECT_EQ(feedSourceCharset(c.label, c.lang), c.charset) << c.label;
}

TEST(Atom, Utf8ConversionAndForbiddenCharacters) {
  struct Case {
    // The split literal "a\x01" "b" keeps the hex escape from swallowing the b. U+FFFE is
    // well-formed UTF-8 but forbidden in XML, so it vanishes, while the stray FF and FE bytes each
    // become U+FFFD.
    std::string in;
    const char* charset;
    std::string out;
  } cases[] = {
      // 한글 in EUC-KR, and 똠 (outside EUC-KR, inside windows-949).
      {"\xC7\xD1\xB1\xDB", "CP949", "한글"},
      {"\x8C\x63", "CP949", "똠"},
      // ① (NEC row 13) and ～ (windows-31J's full-width tilde) in Shift_JIS.
      {"\x87\x40\x81\x60", "CP932", "①～"},
      {"a\x01" "b\x0B\tc\r\n\x7F", "UTF-8", "ab\tc\r\n\x7F"},
      {"bad \xFF\xFE utf8 \xEF\xBF\xBE", "UTF-8", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 "},
      {"caf\xE9 \x80", "WINDOWS-1252", "café €"},
      {"cut \xC7", "CP949", "cut \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(feedUtf8(c.in, c.charset), c.out) << c.in;
  // An existing &amp; is escaped again, and the apostrophe stays as it is.
  EXPECT_EQ(xmlEscape("<a href=\"x\">&amp;</a>'"), "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;'");
}

TEST(Atom, DatesInTheSitesTimeZone) {
  setenv("TZ", "Asia/Seoul", 1);
  // Makes the C library reread TZ after each change.
  tzset();
  std::time_t when = 0;
  EXPECT_EQ(rfc3339("20260102030405", &when), "2026-01-02T03:04:05+09:00");
  // 03:04:05 at +09:00 is 18:04:05 UTC on the previous day.
  EXPECT_EQ(httpDate(when), "Thu, 01 Jan 2026 18:04:05 GMT");
  EXPECT_EQ(parseHttpDate("Thu, 01 Jan 2026 18:04:05 GMT"), when);
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  // A negative offset with a half hour checks both the sign and the minutes; when may be null.
  EXPECT_EQ(rfc3339("20260102030405", nullptr), "2026-01-02T03:04:05-03:30");
  setenv("TZ", "UTC", 1);
  tzset();
  // Empty, one digit short, dashed, month 13 and hour 25.
  for (const char* bad : {"", "2026010203040", "2026-1-02030405", "20261302030405", "20260102250000"})
    EXPECT_EQ(rfc3339(bad, nullptr), "") << bad;
  EXPECT_EQ(parseHttpDate("yesterday"), static_cast<std::time_t>(-1));
}

TEST(Atom, IfNoneMatchLists) {
  EXPECT_TRUE(etagListed("\"abc\"", "\"abc\""));
  // The weak prefix W/ and the space around list items do not prevent a match.
  EXPECT_TRUE(etagListed("\"x\", W/\"abc\" ", "\"abc\""));
  EXPECT_TRUE(etagListed("*", "\"abc\""));
  EXPECT_FALSE(etagListed("\"abcd\"", "\"abc\""));
  EXPECT_FALSE(etagListed("", "\"abc\""));
}

TEST(Atom, ProgramUrlNeverFromHost) {
  SiteConfig site;
  site.selfUrl = "Palaver.cgi";
  // Differs from SERVER_NAME, so any use of it would show in the URLs below.
  setenv("HTTP_HOST", "evil.example", 1);
  setenv("SERVER_NAME", "boards.example.org", 1);
  setenv("SERVER_PORT", "443", 1);
  setenv("HTTPS", "on", 1);
  setenv("SCRIPT_NAME", "/cgi bin/Palaver.cgi", 1);
  // 443 is left out as the default port for https, and the space in the path is percent-encoded.
  EXPECT_EQ(programUrl(site), "https://boards.example.org/cgi%20bin/Palaver.cgi");
  unsetenv("HTTPS");
  setenv("SERVER_PORT", "8080", 1);
  setenv("SERVER_NAME", "host<\"x>", 1);
  // Characters that could break out of markup are dropped from the server name.
  EXPECT_EQ(programUrl(site), "http://hostx:8080/cgi%20bin/Palaver.cgi");
  site.SiteUrl = "https://example.org/cgi-bin/";
  // SiteUrl wins over the variables still set, and its trailing slash is not doubled.
  EXPECT_EQ(programUrl(site), "https://example.org/cgi-bin/Palaver.cgi");
}

}  // namespace
