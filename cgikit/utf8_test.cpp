#include "cgikit/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, CharsetNames) {
  const struct {
    const char* name;
    bool utf8;
  } cases[] = {{"utf-8", true},   {"UTF-8", true},   {"utf8", true},      {"Utf8", true},
               {" utf-8 ", true}, {"utf-16", false}, {"euc-kr", false},   {"shift_jis", false},
               {"", false},       {"utf-8x", false}, {"x-utf-8", false},  {"utf_8", false}};
  for (const auto& c : cases) EXPECT_EQ(hCharsetIsUtf8(c.name), c.utf8) << c.name;
}

// Valid text passes unchanged; each maximal ill-formed subpart becomes one
// U+FFFD, as the Unicode standard recommends and browsers decode.
TEST(Utf8, SanitizeTable) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"한국어 日本語 ▣ \xF0\x9F\x98\x80", "한국어 日本語 ▣ \xF0\x9F\x98\x80"},
      {"\xFF", kR},
      {"a\x80" "b", "a" + kR + "b"},
      {"\xC0\xAF", kR + kR},                          // overlong '/'
      {"\xE0\x80\xAF", kR + kR + kR},                 // overlong, three bytes
      {"\xED\xA0\x80", kR + kR + kR},                 // surrogate U+D800
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},        // above U+10FFFF
      {"\xE4\xB8", kR},                               // a character cut short
      {"\xE4\xB8x", kR + "x"},
      {"\xF0\x9F\x98", kR},
      {"\xF5\x80", kR + kR},
      {"\xB1\xBC\xB8\xB2", kR + kR + kR + kR},        // EUC-KR bytes
      {"\x8C\x9F\x8D\xF5", kR + kR + kR + kR},        // Shift_JIS bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hUtf8Sanitize(c.in), c.out) << c.in;
    EXPECT_EQ(hUtf8Valid(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(hUtf8Valid(hUtf8Sanitize(c.in))) << c.in;
  }
}

TEST(Utf8, PrefixEndsBetweenCharacters) {
  const std::string han = "한";  // three bytes
  const struct {
    std::string text;
    std::size_t limit, prefix;
  } cases[] = {
      {"abc", 5, 3},
      {"abc", 3, 3},
      {"abcd", 3, 3},
      {han + han, 3, 3},
      {han + han, 4, 3},
      {han + han, 5, 3},
      {han + han, 2, 0},
      {"a" + han, 2, 1},
      {"\xF0\x9F\x98\x80x", 3, 0},
      {"\xF0\x9F\x98\x80x", 4, 4},
      {"x\x80\x80\x80\x80\x80", 5, 5},  // no boundary near the limit: cut there
  };
  for (const auto& c : cases)
    EXPECT_EQ(hUtf8Prefix(c.text, c.limit), c.prefix) << c.text << " " << c.limit;
}

TEST(Utf8, CompletePartOfAPiece) {
  const struct {
    std::string text;
    std::size_t complete;
  } cases[] = {
      {"", 0},
      {"ab", 2},
      {"a한", 4},
      {"a\xED\x95", 1},            // two of three bytes: wait for the third
      {"a\xED", 1},
      {"a\xF0\x9F\x98", 1},
      {"\xF0\x9F\x98\x80", 4},
      {"a\xE0\x80", 3},            // ill-formed, not short: complete
      {"a\x80", 2},
      {"a\xFF", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(hUtf8Complete(c.text), c.complete) << c.text;
}

}  // namespace
