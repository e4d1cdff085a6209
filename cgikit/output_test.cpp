/*
 * Checks hPuts and hPrintf from the outside: each call runs inside runChild, and the test compares
 * the captured output and the status with what it expects. The calls need a process of their own
 * because an invalid mode or an overlong message ends the request, which the tests see as status
 * 1. Text written by plain std::printf after a call shows return values and the caller's text in
 * the same output.
 */
#include "cgikit/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cgikit/test_support.h"

using cgikit_test::ChildResult;
using cgikit_test::runChild;

namespace {

// Expects status 0 itself, so it suits only modes and texts that let the request go on. The text
// goes in through c_str(), which picks the const char* overload.
std::string puts(int mode, const std::string& text) {
  ChildResult r = runChild([&] { hPuts(mode, text.c_str()); });
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// Each row pins exact bytes. In the converting modes the first blank of a run stays and the others
// become &nbsp;, so three blanks give one blank and two entities, and CR LF becomes <br> and LF
// with the CR gone. With tags removed, a "<" that is never closed swallows the rest: "1 < 2 and
// more" leaves "1 ".
TEST(Puts, Modes) {
  struct Case {
    int mode;
    std::string in, want;
  } cases[] = {
      // 0: unchanged
      {0, "<b>x</b>  &\r\n", "<b>x</b>  &\r\n"},
      // 1: escaped, line ends and blank runs kept
      {1, "a <b> & \"c\"", "a &lt;b&gt; &amp; &quot;c&quot;"},
      {1, "x\ny  z\r\n", "x\ny  z\r\n"},
      {1, "it's (a) [b] {c} `d`, e", "it's (a) [b] {c} `d`, e"},
      {1, "a\tb \xb0\xa1", "a\tb \xb0\xa1"},
      {1, "http://x", "http://x"},
      // 2, 3: escaped with links
      {12, "see ftp://host/x?a=1&b=2 now",
       "see <a href='ftp://host/x?a=1' target=''>ftp://host/x?a=1</a>&amp;b=2 now"},
      {2, "go http://a.b/c?d'e", "go <a href='http://a.b/c?d' target=''>http://a.b/c?d</a>'e"},
      {3, "http://x", "<a href='http://x' target='_blank'>http://x</a>"},
      {3, "(telnet://h),news:c.l", "(<a href='telnet://h' target='_blank'>telnet://h</a>),"
                                   "<a href='news:c.l' target='_blank'>news:c.l</a>"},
      {2, "HTTP://x mailto:me", "HTTP://x <a href='mailto:me' target=''>mailto:me</a>"},
      {13, "mail abcd@12.34 now",
       "mail <a href='mailto:abcd@12.34' target='_blank'>abcd@12.34</a> now"},
      {2, "a@1.2 x", "a@1.2 x"},
      // 4, 5, 6: tags removed
      {4, "http://x <i>y</i>", "http://x y"},
      {4, "\"q\" & 'r'", "&quot;q&quot; &amp; 'r'"},
      {4, "a  b\nc", "a  b\nc"},
      {5, "<a href=x>http://y</a>", "<a href='http://y' target=''>http://y</a>"},
      {6, "mailto:me", "<a href='mailto:me' target='_blank'>mailto:me</a>"},
      {4, "a > b", "a  b"},
      // 10: HTML kept, converted
      {10, "<b>bold</b>  x", "<b>bold</b> &nbsp;x"},
      {10, " a   b\r\nc&", " a &nbsp;&nbsp;b<br>\nc&"},
      // 11, 12, 13: escaped and converted
      {11, "a  b", "a &nbsp;b"},
      {11, "a   b", "a &nbsp;&nbsp;b"},
      {11, "x\ny", "x<br>\ny"},
      {11, "x\r\ny", "x<br>\ny"},
      {11, "a( b", "a( b"},
      {11, "<b> &", "&lt;b&gt; &amp;"},
      {11, "  lead", " &nbsp;lead"},
      {13, "http://x\r\nok", "<a href='http://x' target='_blank'>http://x</a><br>\nok"},
      // 14, 15, 16: tags removed and converted
      {14, "a <font color=red>b</font> c", "a b c"},
      {14, "1 < 2 and more", "1 "},
      {15, "a  b\r\nc", "a &nbsp;b<br>\nc"},
      {16, "\"q\" & x", "&quot;q&quot; &amp; x"},
      {16, "<p>see http://h/</p>\n", "see <a href='http://h/' target='_blank'>http://h/</a><br>\n"},
      // nothing to write
      {1, "", ""},
      {11, "", ""},
      {10, "", ""},
  };
  for (const Case& c : cases) {
    // Many rows share a mode, so a failure names the input too.
    EXPECT_EQ(puts(c.mode, c.in), c.want) << "mode " << c.mode << " on «" << c.in << "»";
  }
}

TEST(Puts, NoTextWritesNothing) {
  ChildResult r = runChild([] {
    hPuts(1, static_cast<const char*>(nullptr));
    // 77 is no valid mode, yet the status stays 0: missing text must be noticed before the mode is
    // judged.
    hPuts(77, static_cast<const char*>(nullptr));
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(Puts, CallerTextUnchanged) {
  ChildResult r = runChild([] {
    char text[] = "a <b> c, d\ne";
    hPuts(11, text);
    std::printf("|%s", text);
    std::string s = "x y";
    hPuts(14, s);
    std::printf("|%s", s.c_str());
  });
  EXPECT_EQ(r.out, "a &lt;b&gt; c, d<br>\ne|a <b> c, d\nex y|x y");
}

TEST(Puts, StringStopsAtNul) {
  // The explicit length 6 keeps the NUL and the three bytes after it in the string; without it the
  // constructor would stop at "ab" and the test would prove nothing.
  ChildResult r = runChild([] { hPuts(1, std::string("ab\0<cd", 6)); });
  EXPECT_EQ(r.out, "ab");
}

TEST(Puts, InvalidModes) {
  // The values border the valid ranges 0-6 and 10-16 on both sides, with 100 far outside.
  for (int mode : {-1, 7, 8, 9, 17, 100}) {
    ChildResult r = runChild([&] { hPuts(mode, "text"); });
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_NE(r.out.find("<b>_autolink() : Invalid Mode (" + std::to_string(mode) + ")</b>"), std::string::npos)
        << mode;
  }
}

TEST(Printf, FormatsThenWritesByMode) {
  ChildResult r = runChild([] {
    // "<a&b>" is 5 characters, so the result counts the formatted text and not the longer escaped
    // output.
    int n = hPrintf(1, "<%s>", "a&b");
    std::printf("|%d", n);
  });
  EXPECT_EQ(r.out, "&lt;a&amp;b&gt;|5");
}

TEST(Printf, ThousandCharacterLimit) {
  std::string exact(1000, 'a');
  ChildResult r = runChild([&] {
    int n = hPrintf(1, "%s", exact.c_str());
    std::printf("|%d", n);
  });
  EXPECT_EQ(r.out, exact + "|1000");

  std::string over(1001, 'a');
  r = runChild([&] { hPrintf(1, "%s", over.c_str()); });
  EXPECT_EQ(r.status, 1);
  // Not even the beginning of the message may go out before the error.
  EXPECT_EQ(r.out.find("aaaa"), std::string::npos);
  EXPECT_NE(r.out.find("<b>hprintf() : Message is too long</b>"), std::string::npos);
}

}  // namespace
