/*
 * Tests the colour and length helpers by their results alone, and the page helpers under both page
 * styles. The style is state of the whole process, set through setModernPages, so tests of the
 * page helpers choose it before they call anything and go back to classic at the end. The
 * sharpImage test also builds a small directory tree to look drawings up in.
 */
#include "cgikit/page_style.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "cgikit/escape.h"

namespace {

// Accepted texts are compared through cssColor, which shows that short forms, names and upper case
// end in one notation. "f0f5fe" lacks its "#", so it is looked up as a name and not found.
TEST(PageStyle, ParseColor) {
  struct Case {
    const char* text;
    const char* css;  // nullptr: not a colour
  } cases[] = {
      {"#A9EBA9", "#a9eba9"}, {"#fff", "#ffffff"}, {" black ", "#000000"}, {"DarkBlue", "#00008b"},
      {"red;}</style>", nullptr}, {"#12345g", nullptr}, {"#1234", nullptr}, {"", nullptr},
      {"expression(alert(1))", nullptr}, {"f0f5fe", nullptr}, {"url(x)", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<Rgb> rgb = parseColor(c.text);
    if (c.css == nullptr) {
      EXPECT_FALSE(rgb) << c.text;
    } else {
      // ASSERT and not EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(rgb) << c.text;
      EXPECT_EQ(cssColor(*rgb), c.css) << c.text;
    }
  }
}

TEST(PageStyle, ContrastAndReadableText) {
  EXPECT_NEAR(contrastRatio(Rgb{0, 0, 0}, Rgb{255, 255, 255}), 21.0, 1e-9);
  // Pure red on white is about 1.05 / 0.2626, just under the 4.5 that readableOn asks for.
  EXPECT_NEAR(contrastRatio(Rgb{255, 0, 0}, Rgb{255, 255, 255}), 4.0, 0.01);
  struct Case {
    const char *fg, *bg, *expected;
  } cases[] = {
      {"black", "#F1FDF1", "#000000"},   // readable: kept
      {"navy", "white", "#000080"},      // kept
      {"#777777", "#888888", "#000000"}, // poor on a light grey: black
      {"#333333", "navy", "#ffffff"},    // poor on dark: white
      {"yellow", "white", "#000000"},
      {"nonsense", "white", "#000000"},  // unknown text colour
      {"white", "nonsense", "#000000"},  // unknown background counts as white
  };
  for (const Case& c : cases) EXPECT_EQ(cssColor(readableOn(c.fg, c.bg)), c.expected) << c.fg << " on " << c.bg;
}

TEST(PageStyle, CssLength) {
  EXPECT_EQ(cssLength("650", "x"), "650px");
  EXPECT_EQ(cssLength("90%", "x"), "90%");
  // Each text breaks one rule: no digits, a unit already there, a character that would end the
  // declaration, a sign, a sixth digit, a second "%", a trailing blank.
  for (const char* bad : {"", "px", "650px", "1;}", "-5", "123456", "9%%", "50% "})
    EXPECT_EQ(cssLength(bad, "650px"), "650px") << bad;
}

TEST(PageStyle, HelpersWriteNothingOnClassicPages) {
  setModernPages(std::nullopt);
  EXPECT_STREQ(blurOnFocus(), "onfocus='this.blur()' ");
  EXPECT_EQ(fieldLabel("<font face='Arial'>Name</font>"), "");
  EXPECT_EQ(styleClass("plv-list"), "");
  EXPECT_STREQ(headerCell(), "td");
  EXPECT_EQ(imageAlt(""), "");
  EXPECT_STREQ(currentPage(), "");
  EXPECT_EQ(statusOnHover("Back to the list"), "onMouseOver=\"window.status=('Back to the list'); return true;\"");
  // The expected text is built with hJsAttr, so this checks that the helper escapes, not how.
  EXPECT_EQ(statusOnHover("it's \"x\""), "onMouseOver=\"window.status=('" + hJsAttr("it's \"x\"") + "'); return true;\"");
  EXPECT_EQ(sharpImage("icon/list.gif"), "icon/list.gif");

  // An empty frame is enough: having a frame makes the page modern, whatever it holds.
  setModernPages(ModernFrame{});
  EXPECT_STREQ(blurOnFocus(), "");
  EXPECT_EQ(fieldLabel("<font face='Arial'>S u b j e c t</font>&nbsp;"), " aria-label='S u b j e c t'");
  // The tag between b and the quote leaves no blank behind, and both kinds of quote are escaped.
  EXPECT_EQ(fieldLabel("a'b<i>\"c</i>"), " aria-label='a&#39;b&quot;c'");
  EXPECT_EQ(styleClass("plv-list"), " class='plv-list'");
  EXPECT_STREQ(headerCell(), "th scope=col");
  EXPECT_EQ(imageAlt(""), " alt=''");
  EXPECT_STREQ(currentPage(), " aria-current='page'");
  EXPECT_EQ(statusOnHover("Back to the list"), "");
  setModernPages(std::nullopt);
}

TEST(PageStyle, SharpImageIsTheDrawingBesideTheGif) {
  // The process id keeps test runs at the same time out of each other's files.
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("palaver-sharp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "icon" / "type");
  std::filesystem::create_directories(base / "icon" / "dir.svg");
  // "list.png.svg" would be found if ".svg" were simply appended to a path; the list.png row shows
  // that it is not used.
  for (const char* drawing : {"icon/list.svg", "icon/type/zip.svg", "icon/list.png.svg"})
    std::ofstream(base / drawing) << "<svg/>";
  ModernFrame frame;
  frame.realBase = base.string();
  struct Case {
    const char *path, *modern;  // classic pages always get the path
  } cases[] = {
      {"icon/list.gif", "icon/list.svg"},     {"icon/type/zip.gif", "icon/type/zip.svg"},
      {"icon/write.gif", "icon/write.gif"},   // no drawing
      {"icon/list.png", "icon/list.png"},     // not a GIF
      {"icon/dir.gif", "icon/dir.gif"},       // a directory is no drawing
      {".gif", ".gif"}, {"", ""},
  };
  for (const Case& c : cases) {
    setModernPages(std::nullopt);
    EXPECT_EQ(sharpImage(c.path), c.path);
    // Also clears the remembered answers, so the first check below reads the disk and the second
    // the memory.
    setModernPages(frame);
    EXPECT_EQ(sharpImage(c.path), c.modern) << c.path;
    EXPECT_EQ(sharpImage(c.path), c.modern) << c.path;  // the request's remembered answer
  }
  // A new request looks again.
  std::filesystem::remove(base / "icon/list.svg");
  // Without the clearing in this call, the removed drawing would still be the answer.
  setModernPages(frame);
  EXPECT_EQ(sharpImage("icon/list.gif"), "icon/list.gif");
  setModernPages(std::nullopt);
  std::filesystem::remove_all(base);
}

}  // namespace
