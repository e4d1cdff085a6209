/*
 * Checks the statistics page's calculations and lookups on plain values: bar scaling, band images,
 * date parsing and month names. No log file or board is needed, because these functions work from
 * their arguments alone.
 */
#include "board/plv_stat.h"

#include <gtest/gtest.h>

// The third case gives 600 / 7 = 85. With height 150, 3 of 7 gives height 450 / 7 = 64 but band
// 300 / 7 = 42, so the two results are scaled separately.
TEST(StatBar, HeightAndBandMultiplyFirst) {
  struct Case {
    std::int64_t hits, max, maxHeight, height, percent;
  } cases[] = {
      {10, 10, 100, 100, 100}, {4, 10, 100, 40, 40}, {6, 7, 100, 85, 85}, {1, 7, 100, 14, 14},
      {0, 7, 100, 0, 0},       {0, 0, 100, 0, 0},    {3, 7, 150, 64, 42},
      // Counts beyond 32 bits neither wrap nor lose the ratio.
      {3000000000LL, 6000000000LL, 100, 50, 50},
  };
  for (const Case& c : cases) {
    StatBar bar = statBar(c.hits, c.max, c.maxHeight);
    EXPECT_EQ(bar.height, c.height) << c.hits << "/" << c.max;
    EXPECT_EQ(bar.percent, c.percent) << c.hits << "/" << c.max;
  }
}

TEST(StatBandImage, TenPercentBands) {
  SiteConfig site;
  // Each image name is its band's lower bound, so a mismatch shows which band was chosen.
  site.StatBar90 = "90"; site.StatBar80 = "80"; site.StatBar70 = "70"; site.StatBar60 = "60";
  site.StatBar50 = "50"; site.StatBar40 = "40"; site.StatBar30 = "30"; site.StatBar20 = "20";
  site.StatBar10 = "10"; site.StatBar00 = "00";
  struct Case {
    int percent;
    const char* image;
  } cases[] = {{100, "90"}, {90, "90"}, {89, "80"}, {80, "80"}, {79, "70"}, {50, "50"},
               {49, "40"},  {10, "10"}, {9, "00"},  {0, "00"}};
  for (const Case& c : cases) EXPECT_EQ(statBandImage(site, c.percent), c.image) << c.percent;
}

TEST(ParseStatDate, YearFromFourCharactersMonthFromTwo) {
  struct Case {
    const char* date;
    bool ok;
    int year, month;
  } cases[] = {
      {"20010100", true, 2001, 1}, {"20011299", true, 2001, 12}, {"200105", true, 2001, 5},
      {"2001051234", true, 2001, 5}, {"20011300", false, 0, 0}, {"20010000", false, 0, 0},
      {"2001", false, 0, 0},        {"", false, 0, 0},          {"abc", false, 0, 0},
  };
  for (const Case& c : cases) {
    // The values are compared on success alone, because parseStatDate overwrites them on failure
    // too.
    int year = -1, month = -1;
    EXPECT_EQ(parseStatDate(c.date, year, month), c.ok) << c.date;
    if (c.ok) {
      EXPECT_EQ(year, c.year) << c.date;
      EXPECT_EQ(month, c.month) << c.date;
    }
  }
}

// 0 and 13 are the nearest values outside the table.
TEST(StatMonthName, ShortJunAndNothingOutsideTheYear) {
  EXPECT_STREQ(statMonthName(1), "January");
  EXPECT_STREQ(statMonthName(6), "Jun");
  EXPECT_STREQ(statMonthName(12), "December");
  EXPECT_STREQ(statMonthName(0), "");
  EXPECT_STREQ(statMonthName(13), "");
}
