// The text helpers the tool's reports, manifests and JSON are written with.
#include <gtest/gtest.h>

#include <string>

#include "palaver/tool.h"

TEST(ToolText, LineEncodeRoundTrips) {
  struct Case {
    std::string raw, encoded;
  };
  // The explicit length 8 keeps the inner NUL; built from the bare literal, the string would end
  // at "nul".
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"two words", "two%20words"},
      {"100%", "100%25"},
      {std::string("nul\0byte", 8), "nul%00byte"},
      {"line\nbreak\r", "line%0Abreak%0D"},
      {"\xc7\xd1.txt", "%C7%D1.txt"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lineEncode(c.raw), c.encoded);
    std::string back;
    // Stops the test when decoding fails, since back would then hold nothing worth comparing.
    ASSERT_TRUE(lineDecode(c.encoded, back)) << c.encoded;
    EXPECT_EQ(back, c.raw);
  }
  std::string out;
  // "%" and "%4" end before two digits, "%zz" and "a%4g" hold a non-hex one, and "%a0" is refused
  // for its lower-case digit: lineEncode writes upper case, as in "%C7".
  for (const char* bad : {"%", "%4", "%zz", "a%4g", "%a0"}) EXPECT_FALSE(lineDecode(bad, out)) << bad;
}

TEST(ToolText, JsonStringEscapesAndKeepsUtf8) {
  struct Case {
    std::string raw, json;
  };
  const Case cases[] = {
      {"board", "\"board\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"tab\there\n", "\"tab\\u0009here\\u000a\""},
      {"\xed\x95\x9c", "\"\xed\x95\x9c\""},            // UTF-8 kept
      {"\xc7\xd1", "\"\\u00c7\\u00d1\""},                // EUC-KR bytes escaped
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},     // a surrogate is not UTF-8
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                // overlong
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // four bytes
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.raw), c.json) << c.json;
}
