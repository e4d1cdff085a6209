/*
 * Runs each input through all four escaping helpers and compares the results side by side, so a
 * change meant for one context shows up if it alters another.
 */
#include "cgikit/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Escape, EachContext) {
  struct Case {
    std::string in, text, attr, js, bare;
  } cases[] = {
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c", "abc"},
      {"\"q\" 'a'", "\"q\" 'a'", "&quot;q&quot; &#39;a&#39;", "`q` `a`", "qa"},
      {"#ff00cc", "#ff00cc", "#ff00cc", "#ff00cc", "#ff00cc"},
      {"100% 5,5 x_y-z.", "100% 5,5 x_y-z.", "100% 5,5 x_y-z.", "100% 5,5 x_y-z.", "100%5,5x_y-z."},
      {"1 onmouseover=alert(1)", "1 onmouseover=alert(1)", "1 onmouseover=alert(1)", "1 onmouseover=alert(1)",
       "1onmouseoveralert1"},
      {"\xb0\xa1", "\xb0\xa1", "\xb0\xa1", "\xb0\xa1", ""},
      {"", "", "", "", ""},
  };
  // The onmouseover row shows why hBare drops blanks and =: what remains is one word that cannot
  // start a second attribute.
  for (const Case& c : cases) {
    EXPECT_EQ(hText(c.in), c.text) << c.in;
    EXPECT_EQ(hAttr(c.in), c.attr) << c.in;
    EXPECT_EQ(hJsAttr(c.in), c.js) << c.in;
    EXPECT_EQ(hBare(c.in), c.bare) << c.in;
  }
}

}  // namespace
