#include "cgikit/page_style.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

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
      ASSERT_TRUE(rgb) << c.text;
      EXPECT_EQ(cssColor(*rgb), c.css) << c.text;
    }
  }
}

TEST(PageStyle, ContrastAndReadableText) {
  EXPECT_NEAR(contrastRatio(Rgb{0, 0, 0}, Rgb{255, 255, 255}), 21.0, 1e-9);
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

  setModernPages(ModernFrame{});
  EXPECT_STREQ(blurOnFocus(), "");
  EXPECT_EQ(fieldLabel("<font face='Arial'>S u b j e c t</font>&nbsp;"), " aria-label='S u b j e c t'");
  EXPECT_EQ(fieldLabel("a'b<i>\"c</i>"), " aria-label='a&#39;b&quot;c'");
  EXPECT_EQ(styleClass("plv-list"), " class='plv-list'");
  EXPECT_STREQ(headerCell(), "th scope=col");
  EXPECT_EQ(imageAlt(""), " alt=''");
  EXPECT_STREQ(currentPage(), " aria-current='page'");
  setModernPages(std::nullopt);
}

}  // namespace
