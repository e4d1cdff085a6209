// The status texts of links stay one JavaScript string whatever the value.
#include <gtest/gtest.h>

#include <string>

#include "cgikit/escape.h"

namespace {

TEST(EscapeJs, BackslashAndLineEndsStayInsideTheString) {
  struct Case {
    std::string in, js;
  } cases[] = {
      {"ab\\", "ab\\\\"},                      // would escape the closing quote
      {"\\'); alert(1); ('", "\\\\`); alert(1); (`"},
      {"a\nb\r\nc", "a\\nb\\r\\nc"},           // a raw line end ends the string
      {"x&#39;", "x&amp;#39;"},
  };
  for (const Case& c : cases) EXPECT_EQ(hJsAttr(c.in), c.js) << c.in;
}

}  // namespace
