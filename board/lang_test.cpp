// The label tables emit Korean as EUC-KR and Japanese as Shift_JIS bytes.
#include "board/lang.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include "board/plv.h"

namespace {

struct Encoded {
  const char* utf8;
  const char* bytes;
};

TEST(LangTest, EucKrBytes) {
  // The first two texts come from the table inside eucKr; the others miss it and go through iconv.
  // The empty text converts to no bytes.
  const Encoded cases[] = {
      {"굴림체", "\xb1\xbc\xb8\xb2\xc3\xbc"},
      {"돋움", "\xb5\xb8\xbf\xf2"},
      {"검색", "\xb0\xcb\xbb\xf6"},
      {"목록 (List)", "\xb8\xf1\xb7\xcf (List)"},
      {"plain ASCII", "plain ASCII"},
      {"", ""},
  };
  for (const Encoded& c : cases) EXPECT_EQ(eucKr(c.utf8), c.bytes) << c.utf8;
}

// The texts answered from the table are what iconv makes of them.
TEST(LangTest, KnownEucKrTextsAreIconvsBytes) {
  iconv_t cd = iconv_open("EUC-KR", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (const KnownText& text : eucKrKnownTexts()) {
    // Sized by the same rule as in convert: "돋움" is 6 bytes of UTF-8, so out gets 20, and its 4
    // EUC-KR bytes leave outLeft at 16.
    std::string in(text.utf8), out(in.size() * 2 + 8, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    size_t inLeft = in.size(), outLeft = out.size();
    // iconv advances inPtr and outPtr and lowers both counts, but in keeps its text for the
    // failure messages.
    ASSERT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<size_t>(-1)) << in;
    out.resize(out.size() - outLeft);
    // Checks the table entry itself; the next line checks what a caller gets for the same text.
    EXPECT_EQ(std::string(text.bytes), out) << in;
    EXPECT_EQ(eucKr(text.utf8), out) << in;
  }
  iconv_close(cd);
}

TEST(LangTest, ShiftJisBytes) {
  // sjis has no table, so each text here goes through convert, whose cache key includes the
  // charset.
  const Encoded cases[] = {
      {"検索", "\x8c\x9f\x8d\xf5"},
      {"一覧", "\x88\xea\x97\x97"},
      {"名前: name", "\x96\xbc\x91\x4f: name"},
      {"plain ASCII", "plain ASCII"},
  };
  for (const Encoded& c : cases) EXPECT_EQ(sjis(c.utf8), c.bytes) << c.utf8;
}

TEST(LangTest, LabelFollowsTheBoardLanguage) {
  const struct {
    const char* language;
    Lang lang;
    const char* bytes;
  } cases[] = {
      {"korean", Lang::Korean, "\xb0\xcb\xbb\xf6"},
      {"japanese", Lang::Japanese, "\x8c\x9f\x8d\xf5"},
      {"english", Lang::English, "Search"},
      {"Korean", Lang::English, "Search"},  // exact words only
      {"", Lang::English, "Search"},
  };
  for (const auto& c : cases) {
    BoardConfig conf;
    conf.Language = c.language;
    EXPECT_EQ(boardLang(conf), c.lang) << c.language;
    // The expected bytes hold only while UTF-8 pages are off, the state the process starts in.
    EXPECT_EQ(label(boardLang(conf), "Search", "검색", "検索"), c.bytes) << c.language;
  }
}

TEST(LangTest, RepeatedLookupsGiveTheSameBytes) {
  const std::string& first = eucKr("게시판");
  const std::string& second = eucKr("게시판");
  // Compares addresses: the second call must find the cached entry, and map entries stay in place
  // as others are added.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first, "\xb0\xd4\xbd\xc3\xc6\xc7");
}

// On UTF-8 pages every label and fixed text is UTF-8, and the notes that
// legacy boards show in Korean follow the board's language.
TEST(LangTest, Utf8Pages) {
  // The switch is global to the process, so it is turned off again below; EXPECT, unlike ASSERT,
  // still reaches that line after a failure.
  setUtf8Pages(true);
  EXPECT_EQ(label(Lang::Korean, "Search", "검색", "検索"), "검색");
  EXPECT_EQ(label(Lang::Japanese, "Search", "검색", "検索"), "検索");
  EXPECT_EQ(label(Lang::English, "Search", "검색", "検索"), "Search");
  EXPECT_EQ(korean("돋움"), "돋움");
  EXPECT_EQ(japanese("検索"), "検索");
  EXPECT_EQ(fixedNote(Lang::English, "Date", "작성일", "作成日"), "Date");
  EXPECT_EQ(fixedNote(Lang::Japanese, "Date", "작성일", "作成日"), "作成日");
  EXPECT_EQ(fixedNote(Lang::Korean, "Date", "작성일", "作成日"), "작성일");
  setUtf8Pages(false);
  // The same texts give legacy bytes again because asIs and the converters keep separate maps.
  EXPECT_EQ(label(Lang::Korean, "Search", "검색", "検索"), "\xb0\xcb\xbb\xf6");
  EXPECT_EQ(korean("돋움"), "\xb5\xb8\xbf\xf2");
  EXPECT_EQ(japanese("検索"), "\x8c\x9f\x8d\xf5");
  // With UTF-8 pages off, fixedNote ignores lang and returns the Korean text in EUC-KR.
  for (Lang lang : {Lang::English, Lang::Korean, Lang::Japanese})
    EXPECT_EQ(fixedNote(lang, "Date", "작성일", "作成日"), "\xc0\xdb\xbc\xba\xc0\xcf");
}

}  // namespace
