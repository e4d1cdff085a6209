/*
 * Pins the key spelling, the name lists, the line count and the date format; only the last test
 * needs a database, which it makes in a temporary directory.
 */
#include "store/records.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "store/db.h"

namespace {

TEST(Records, KeysAreNumberOrConfDotName) {
  EXPECT_EQ(articleKey(12, "Thread"), "12.Thread");
  EXPECT_EQ(articleKey(0, kArticleFields[0]), "0.Name");
  EXPECT_EQ(confKey("onMouseOverBgColor"), "conf.onMouseOverBgColor");
}

// A set drops duplicates, so equal sizes mean that no name occurs twice.
TEST(Records, NamesAreDistinct) {
  std::set<std::string_view> conf(kConfNames.begin(), kConfNames.end());
  EXPECT_EQ(conf.size(), kConfNames.size());
  std::set<std::string_view> fields(kArticleFields.begin(), kArticleFields.end());
  EXPECT_EQ(fields.size(), kArticleFields.size());
  EXPECT_EQ(kArticleFields.back(), "Password");
  EXPECT_EQ(kArticleFields[11], "Thread");
}

// CR adds nothing: "a\r\nb\r\n" holds two LF bytes, so 1 + 2 = 3.
TEST(Records, TextLinesCountsLineFeeds) {
  struct Case {
    const char* text;
    int lines;
  } cases[] = {{"", 0}, {"a", 1}, {"\n", 2}, {"a\nb", 2}, {"a\r\nb\r\n", 3}, {"\n\n\n", 4}};
  for (const Case& c : cases) EXPECT_EQ(textLines(c.text), c.lines) << c.text;
}

// Month 6 must come out as 06: the padding keeps each field's width fixed.
TEST(Records, DateFormatGivesFourteenDigits) {
  char buf[32];
  snprintf(buf, sizeof buf, kArticleDateFormat, 1999, 6, 5, 21, 9, 8);
  EXPECT_STREQ(buf, "19990605210908");
}

// Article 2 has a Name but no Thread, so it counts as missing just like 3, for which nothing was
// stored.
TEST(Records, AnArticleExistsWhenItsThreadRecordDoes) {
  char tmpl[] = "/tmp/palaver-records-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/b.db";
  ASSERT_EQ(DBCreate(path, 0644), 1);
  DBOpen(path, DB_WRITER);
  DBStore(articleKey(1, "Thread"), "0");
  DBStore(articleKey(2, "Name"), "only a name");
  EXPECT_TRUE(articleExists(1));
  EXPECT_FALSE(articleExists(2));
  EXPECT_FALSE(articleExists(3));
  DBClose();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
