// Boards in UTF-8: every page of a board whose character set names UTF-8 is
// valid UTF-8 with its labels in the board's language, declares the
// character set in the HTTP header, stores posted texts as valid UTF-8 and
// mails MIME messages that Python's email package reads back exactly.
// Boards in EUC-KR and Shift_JIS keep their bytes, whatever the site's
// default.
#include <iconv.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// Tests compare this with the last header line or look for it with an empty line behind it, so
// spelling, case and spacing must match the program's output exactly.
const std::string kUtf8Header = "Content-type: text/html; charset=utf-8";

// Strict UTF-8, decided by glibc's decoder rather than by our own code.
bool strictUtf8(const std::string& text) {
  // UTF-32LE gives each character four bytes, so the output needs at most four times the input:
  // "abc" fills 12 of the 16 bytes reserved. A full buffer can therefore not be mistaken for
  // invalid input.
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  // iconv_open reports failure as -1 cast to iconv_t, not as null. Without a converter the answer
  // is false, so a test fails rather than passing unchecked.
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  size_t done = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  // iconv returns -1 both for an invalid sequence and for a character cut off at the end of the
  // text. Empty text converts nothing, returns 0 and counts as valid.
  return done != static_cast<size_t>(-1) && inLeft == 0;
}

// Gives the bytes a legacy board should hold, from the UTF-8 literals of this source. The buffer
// starts larger than needed and is cut by what iconv left over: "제목" is 6 bytes, gets 20, leaves
// 16 unused in EUC-KR and comes back as 4. The text passed in must exist in the target character
// set, because the result of iconv is not looked at.
std::string convert(const char* charset, const std::string& utf8) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  std::string out(utf8.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// The page without the processor-time comment, which differs between runs.
std::string withoutCpuTime(const std::string& page) {
  // The search runs from the end, so an earlier copy of the same words in the page does not move
  // the cut. Everything from the comment to the end of the page goes; a page without the comment
  // comes back whole.
  std::size_t at = page.rfind("\n<!-- CPU Time ");
  return at == std::string::npos ? page : page.substr(0, at);
}

// The page with its session tokens (fresh on every answer) blanked out.
std::string withoutTokens(const std::string& page) {
  // The pattern is compiled on the first call and then reused. A value needs at least 65
  // characters to match, so a short one such as "admin" stays in the page and still takes part in
  // the comparison. Group 1 puts the text before the token back.
  static const std::regex token("(PASSWORD=|name='password' value=')[0-9A-Za-z%_-]{65,}");
  return std::regex_replace(page, token, "$1<token>");
}

// One parameter of the page test. The labels are substrings looked for in the raw page, so a label
// may carry its font tag where the tag matters and leave it out where it does not.
struct Language {
  const char* name;
  // The text is expected again unchanged on the read page, and behind the escaped quote mark in
  // the reply form, so it should hold no characters that HTML escapes.
  std::string articleText;                                 // stored text of article 1
  // The compose labels serve two pages, since the reply form is checked against the same list as
  // the form for a new article.
  std::vector<std::string> list, read, compose, settings;  // labels, as UTF-8
  // Empty for Korean, where these notes belong on the page; the loop that checks for their absence
  // then does nothing.
  std::vector<std::string> notOnReadOrCompose;             // Korean notes other languages lose
};

// The rows are filled by position, so a new member of Language has to be added in the same place
// in each row. The English article mixes Han and Hangul into its text, which keeps multibyte
// characters in play on a board whose labels are nearly all ASCII.
const Language kLanguages[] = {
    {"korean",
     "안녕하세요, 게시판입니다.",
     {"<font face='돋움'>제 목</font>", "<font face='돋움'>작성일</font>", "검색", "font-family:굴림체"},
     {"<font face='돋움'>▣ 작성자 : </font>", "      ▣ 작성일 :<font color=#0000C0>",
      "<font face='돋움'>조회수</font>", "face='돋움'"},
     {"<font face='돋움'>성 명</font>", "<!-- 새창 띠우기, 스테이터스. -->",
      "[답글이 붙으면 이메일로 자동발송]", "[본인 글 수정/삭제때 꼭 필요!!]", "저  장"},
     {"font-family:돋움", " 게시판 관리자님 어서오세요.", "보드 관리자님 안녕히 가세요."},
     {}},
    {"japanese",
     "こんにちは、掲示板です。",
     {"題　目", "作成日", "検索", "font-family:굴림체"},
     {"▣ 作成者 : ", "      ▣ 作成日 :<font color=#0000C0>", "アクセス回数"},
     {"氏 名", "[返信はこのアドレスにメールで届きます]", "[記事の修正・削除に必要です!!]", "電子メール"},
     {" マスタ、ようこそ！何をお助けますか？?", "マスタ！さよなら！！"},
     {"작성일", "답글이", "본인 글"}},
    {"english",
     "Hello, board. 漢字 한글",
     {"<font face='Arial'>S u b j e c t</font>", "Go!!", "font-family:굴림체"},
     {"<font face='Arial'>▣ <i>Written by</i> </font>", "      ▣ Date :<font color=#0000C0>",
      "<font face='Arial'>Hits</font>"},
     {"<font face='Arial'>Name</font>", "[Replies are mailed to this address]",
      "[Needed to modify or delete your article!!]"},
     {"Thank you for your visiting master", "Good bye my master."},
     {"작성일", "답글이", "본인 글"}},
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// Language. Without it a failure would print the raw bytes of the struct.
void PrintTo(const Language& lang, std::ostream* os) { *os << lang.name; }

// Each case gets its own site with one board "u" in the language under test. The board sets no
// CharSet of its own, so UTF-8 can come from the site's default alone.
class Utf8Board : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    site = makeSite({{"DefaultCharSet", "utf-8"}});
    makeBoard(site, "u", {{"Language", GetParam().name}});
    // Name and subject stay Korean and Japanese whatever the board's language is, so the script of
    // the stored text does not depend on that of the labels.
    addArticle(site, "u", 1, 0, {{"Name", "김철수"}, {"Subject", "제목 件名"}, {"Text", GetParam().articleText}});
  }
  void TearDown() override { removeSite(site); }
  Site site;
};

// Every page is valid UTF-8 and says so in the header.
void expectUtf8Page(const CgiResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 0) << what << "\n" << r.out.substr(0, 2000);
  // Takes the last header line, so the content type has to be the final header. With a single line
  // rfind finds no newline and returns npos; npos + 1 wraps to 0 and the whole text is compared.
  EXPECT_EQ(r.headers().substr(r.headers().rfind('\n') + 1), kUtf8Header) << what;
  EXPECT_TRUE(strictUtf8(r.out)) << what;
}

void expectLabels(const CgiResult& r, const std::vector<std::string>& labels, const std::string& what) {
  // EXPECT rather than ASSERT lets the loop go on, so one run names all the labels missing from a
  // page.
  for (const std::string& label : labels) EXPECT_TRUE(contains(r.body(), label)) << what << ": " << label;
}

TEST_P(Utf8Board, PagesAreUtf8WithTheLanguagesLabels) {
  const Language& lang = GetParam();
  CgiResult list = get(site, "db=u");
  expectUtf8Page(list, "list");
  expectLabels(list, lang.list, "list");
  EXPECT_TRUE(contains(list.body(), "제목 件名"));

  CgiResult read = get(site, "db=u&mode=read&num=1");
  expectUtf8Page(read, "read");
  expectLabels(read, lang.read, "read");
  EXPECT_TRUE(contains(read.body(), lang.articleText));

  CgiResult compose = get(site, "db=u&mode=write");
  expectUtf8Page(compose, "compose");
  expectLabels(compose, lang.compose, "compose");

  // The administrator's password opens the form for an article that the test stored without
  // choosing a poster's password.
  CgiResult modify = get(site, "db=u&mode=modify&num=1&password=admin");
  expectUtf8Page(modify, "modify");

  CgiResult reply = get(site, "db=u&mode=reply&num=1");
  expectUtf8Page(reply, "reply");
  expectLabels(reply, lang.compose, "reply");
  // The quote mark "> " reaches the text area escaped, so the English article must show up as
  // "&gt; Hello, board. 漢字 한글".
  EXPECT_TRUE(contains(reply.body(), "&gt; " + lang.articleText));

  for (const std::string& korean : lang.notOnReadOrCompose) {
    EXPECT_FALSE(contains(read.body(), korean)) << korean;
    EXPECT_FALSE(contains(compose.body(), korean)) << korean;
  }

  CgiResult settings = get(site, "db=u&mode=admin&password=admin");
  expectUtf8Page(settings, "settings");
  expectLabels(settings, lang.settings, "settings");

  expectUtf8Page(get(site, "db=u&mode=stat"), "statistics");

  // The first-meeting page of a board nobody has configured yet.
  writeDb(dbPath(site, "fresh"), {{"conf.Language", lang.name}});
  // The database holds nothing but the language, so neither a CharSet nor any other setting of the
  // board can help; the UTF-8 header has to follow from the site's default.
  CgiResult first = get(site, "db=fresh");
  expectUtf8Page(first, "first meeting");
  EXPECT_TRUE(contains(first.body(), "Welcome to the PalaverWorld"));

  // An error page of the board names the character set too; the request
  // value it shows is made valid.
  CgiResult error = get(site, "db=u&mode=%FFx");
  // An error page ends the program with status 1, which is why expectUtf8Page, with its demand for
  // status 0, is not used here.
  EXPECT_EQ(error.status, 1);
  EXPECT_TRUE(contains(error.out, kUtf8Header + "\n\n"));
  EXPECT_TRUE(strictUtf8(error.out));
  // %FF decodes to a single byte that cannot occur in UTF-8 and turns into one U+FFFD, the bytes
  // EF BF BD, while the "x" behind it stays. In the literal, "x" is no hex digit and so ends the
  // escape.
  EXPECT_TRUE(contains(error.body(), "Unknown mode '\xEF\xBF\xBDx'"));
}

// The last argument names each case after its language, as in
// "Languages/Utf8Board.PagesAreUtf8WithTheLanguagesLabels/korean". googletest accepts letters,
// digits and underscores there, and each name must occur once.
INSTANTIATE_TEST_SUITE_P(Languages, Utf8Board, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return std::string(info.param.name); });

// The board's own conf.CharSet selects UTF-8 on a site without a default,
// in any letter case and spelling.
TEST(Utf8CharsetTest, BoardCharsetNamesUtf8) {
  // Each spelling gets a fresh site without DefaultCharSet, so the board's own setting is what
  // selects UTF-8.
  for (const char* charset : {"UTF-8", "utf8", "Utf-8"}) {
    Site site = makeSite();
    makeBoard(site, "j", {{"Language", "japanese"}, {"CharSet", charset}});
    CgiResult r = get(site, "db=j&mode=write");
    EXPECT_TRUE(contains(r.out, kUtf8Header + "\n\n")) << charset;
    EXPECT_TRUE(strictUtf8(r.out)) << charset;
    EXPECT_TRUE(contains(r.body(), "電子メール")) << charset;
    removeSite(site);
  }
  // Not UTF-8: the legacy header and bytes.
  Site site = makeSite();
  makeBoard(site, "j", {{"Language", "japanese"}, {"CharSet", "utf-16"}});
  CgiResult r = get(site, "db=j&mode=write");
  // rfind with position 0 asks whether the output starts with this text. The empty line right
  // behind the content type shows that no charset is declared, even though the setting begins with
  // "utf".
  EXPECT_EQ(r.out.rfind("Content-type: text/html\n\n", 0), 0u);
  EXPECT_TRUE(contains(r.body(), convert("SHIFT_JIS", "電子メール")));
  removeSite(site);
}

// Boards in EUC-KR and Shift_JIS write the same bytes whether the site's
// default is UTF-8 or not.
TEST(Utf8CharsetTest, LegacyBoardsUnchangedOnAUtf8Site) {
  const struct {
    const char* language;
    const char* charset;
  } boards[] = {{"korean", "euc-kr"}, {"japanese", "shift_jis"}};
  // Each entry is appended to "db=b". The last one asks for an unknown mode and brings up an error
  // page, so statuses are compared between the two sites instead of being checked against 0.
  const char* pages[] = {"", "&mode=read&num=1", "&mode=write", "&mode=reply&num=1",
                         "&mode=admin&password=admin", "&mode=stat", "&mode=nosuchmode"};
  for (const auto& b : boards) {
    Site legacy = makeSite();
    Site utf8 = makeSite({{"DefaultCharSet", "utf-8"}});
    for (Site* s : {&legacy, &utf8}) {
      makeBoard(*s, "b", {{"Language", b.language}, {"CharSet", b.charset}});
      // Both boards get the subject as EUC-KR bytes, the Shift_JIS one too. What matters is that
      // the bytes come out alike on both sites, not that they read well.
      addArticle(*s, "b", 1, 0, {{"Subject", convert("EUC-KR", "제목")}});
    }
    for (const char* page : pages) {
      CgiResult before = get(legacy, std::string("db=b") + page);
      CgiResult after = get(utf8, std::string("db=b") + page);
      EXPECT_EQ(after.status, before.status) << b.charset << page;
      // Processor time and tokens differ from run to run even on one site. Both sides lose them,
      // so any difference left comes from the site's default.
      EXPECT_EQ(withoutTokens(withoutCpuTime(after.out)), withoutTokens(withoutCpuTime(before.out)))
          << b.charset << page;
      // The newline put in front lets one search find the header at the very start of the output
      // as well as below another header line.
      EXPECT_TRUE(contains("\n" + after.out, "\nContent-type: text/html\n\n")) << b.charset << page;
    }
    removeSite(legacy);
    removeSite(utf8);
  }
}

// ---- posting ----

class Utf8Posting : public ::testing::Test {
 protected:
  void SetUp() override {
    site = makeSite({{"DefaultCharSet", "utf-8"}});
    // Uploads are switched on because these tests store attached files and read them back from the
    // board's data directory.
    makeBoard(site, "u", {{"Language", "korean"}, {"UploadEnable", "true"}});
  }
  void TearDown() override { removeSite(site); }

  // With num 0 this posts a new article; another number makes it a reply to that article. The map
  // must hold all five text fields, since at() throws for a missing one.
  CgiResult post(const std::map<std::string, std::string>& fields, int num = 0,
                 const std::string& attachName = "", const std::string& attach = "",
                 const std::string& fileName = "", const std::string& file = "") {
    Multipart m;
    m.field("db", "u");
    m.field("mode", "writesave");
    m.field("num", std::to_string(num));
    m.field("page", "1");
    m.field("ftype", "6");
    m.field("fval", "");
    for (const char* name : {"pName", "pEmail", "pSubject", "pPassword"}) m.field(name, fields.at(name));
    // The file parts are sent even without a name, the way a browser submits a file input where
    // nothing was chosen.
    m.file("pAttachText", attachName, attach, "text/plain");
    m.field("pText", fields.at("pText"));
    m.file("pAttachFile", fileName, file);
    return postMultipart(site, "", m);
  }
  std::map<std::string, std::string> db() { return readDb(dbPath(site, "u")); }
  Site site;
};

const std::string kFFFD = "\xEF\xBF\xBD";

TEST_F(Utf8Posting, InvalidBytesAreStoredAsReplacementCharacters) {
  CgiResult r = post({{"pName", "\xFF김\xC3"},
                      {"pEmail", ""},
                      {"pSubject", "A\xED\xA0\x80" "B"},  // a surrogate: three bad bytes
                      {"pPassword", "pw"},
                      {"pText", "x\xE4\xB8y 한국어"}},    // a cut character: one
                     0, "a.txt", "\xC0\xAF" "end", "f\xFE.txt", "data");
  ASSERT_EQ(r.status, 0) << r.out;
  auto rec = db();
  // Two separate faults: FF can never begin a character, and C3 starts a two-byte character that
  // the end of the name cuts off. Each becomes one mark, and the valid syllable between them is
  // untouched.
  EXPECT_EQ(rec["1.Name"], kFFFD + "김" + kFFFD);
  EXPECT_EQ(rec["1.Subject"], "A" + kFFFD + kFFFD + kFFFD + "B");
  // E4 B8 is the valid start of a three-byte character, so the cut pair counts as one mark. C0 can
  // begin no character at all, so C0 and AF become one mark each. The newline joins the typed text
  // and the attached one.
  EXPECT_EQ(rec["1.Text"], "x" + kFFFD + "y 한국어\n" + kFFFD + kFFFD + "end");
  EXPECT_EQ(rec["1.Filename"], "f" + kFFFD + ".txt");
  // The file on disk carries the cleaned name, the same as the record; otherwise the link on the
  // page would lead nowhere.
  EXPECT_EQ(readFile(site.dir + "/data/u/f" + kFFFD + ".txt"), "data");
  for (auto& [key, value] : rec) EXPECT_TRUE(strictUtf8(value)) << key;

  for (const char* page : {"db=u", "db=u&mode=read&num=1", "db=u&mode=reply&num=1"}) {
    CgiResult shown = get(site, page);
    EXPECT_TRUE(strictUtf8(shown.out)) << page;
    EXPECT_TRUE(contains(shown.out, kFFFD + "김" + kFFFD)) << page;
  }

  // A change is cleaned the same way.
  Multipart m;
  m.field("db", "u");
  m.field("mode", "modifysave");
  m.field("num", "1");
  m.field("password", "admin");
  for (const char* name : {"pEmail", "pPassword"}) m.field(name, "");
  m.field("pName", "\x80name");
  m.field("pSubject", "s\xF5");
  m.field("pText", "t\xF4\x90\x80\x80");  // above U+10FFFF
  ASSERT_EQ(postMultipart(site, "", m).status, 0);
  rec = db();
  // 80 is a continuation byte with no lead byte in front of it and becomes a mark by itself.
  EXPECT_EQ(rec["1.Name"], kFFFD + "name");
  EXPECT_EQ(rec["1.Subject"], "s" + kFFFD);
  // After F4 the second byte may go no higher than 8F. With 90 there the F4 stands alone as
  // invalid, and so does each of the three bytes behind it: four marks.
  EXPECT_EQ(rec["1.Text"], "t" + kFFFD + kFFFD + kFFFD + kFFFD);
}

TEST_F(Utf8Posting, SettingsAreStoredAsValidUtf8) {
  // %EA%B9%80 is the syllable "김" in UTF-8; the %FF behind it is the invalid byte that has to be
  // replaced.
  std::string body = "db=u&mode=adminsave&password=admin&cAdminName=%EA%B9%80%FF&cAdminEmail=a%40b.cd";
  // The settings form sends every field; let the existing settings stand for the rest.
  CgiResult form = get(site, "db=u&mode=admin&password=admin");
  ASSERT_EQ(form.status, 0);
  std::size_t pos = 0;
  // Collects the setting names from the form itself, so a new setting is sent without a change
  // here. The text searched for is 7 characters long: in "name='cTitle'" the name from position 7
  // up to the next quote is "Title". Going on from that quote keeps the loop moving.
  while ((pos = form.body().find("name='c", pos)) != std::string::npos) {
    std::size_t end = form.body().find('\'', pos + 7);
    std::string name = form.body().substr(pos + 7, end - pos - 7);
    pos = end;
    // The administrator's name and address are already in the request, and a second copy would
    // compete with them. The two password fields are not sent.
    if (name == "AdminName" || name == "AdminEmail" || name == "Password" || name == "Password2") continue;
    // The title is "掲示" followed by a lone C0. CharSet goes out empty so that the board keeps
    // following the site's default; the remaining fields get a plain "x".
    body += "&c" + name + "=" + (name == "Title" ? "%E6%8E%B2%E7%A4%BA%C0" : (name == "CharSet" ? "" : "x"));
  }
  CgiResult r = postForm(site, "", body);
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 1500);
  auto rec = db();
  EXPECT_EQ(rec["conf.AdminName"], "김" + kFFFD);
  EXPECT_EQ(rec["conf.Title"], "掲示" + kFFFD);
}

// The preview of an attached text file is read in pieces of 1000 bytes; a
// character across two pieces stays whole and invalid bytes show as U+FFFD.
TEST_F(Utf8Posting, TextPreviewIsValidUtf8) {
  // The three bytes of "한" sit at offsets 999 to 1001, so a piece of 1000 bytes ends after the
  // first of them. The FF right behind it checks that the carried-over bytes do not hide an
  // invalid one.
  std::string content = std::string(999, 'a') + "한" + "\xFF" + "끝\n";
  ASSERT_EQ(post({{"pName", "Kim"}, {"pEmail", ""}, {"pSubject", "s"}, {"pPassword", ""}, {"pText", "t"}},
                 0, "", "", "notes.txt", content).status, 0);
  EXPECT_EQ(readFile(site.dir + "/data/u/notes.txt"), content) << "the file itself is kept";
  CgiResult r = get(site, "db=u&mode=read&num=1");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(strictUtf8(r.out));
  EXPECT_TRUE(contains(r.body(), std::string(999, 'a') + "한" + kFFFD + "끝"));
}

// A 3001-byte line of Korean is quoted in pieces of at most 1000 bytes that
// end between characters, so the reply form stays valid UTF-8.
TEST_F(Utf8Posting, ReplyQuoteCutsBetweenCharacters) {
  // The single "a" shifts all the syllables by one byte, so they start at offsets 1, 4, 7 and so
  // on. That puts one cut exactly between characters and makes the next ones fall short of 1000.
  std::string line = "a";
  for (int i = 0; i < 1000; ++i) line += "한";
  ASSERT_EQ(line.size(), 3001u);
  addArticle(site, "u", 1, 0, {{"Name", "김"}, {"Text", line + "\n끝"}});
  CgiResult r = get(site, "db=u&mode=reply&num=1");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(strictUtf8(r.out));
  // The 3 skips the quote, the bracket and the newline behind the opening tag, a newline that
  // browsers drop and that is not part of the text.
  std::size_t from = r.body().find("'>\n", r.body().find("<textarea")) + 3;
  std::string quote = r.body().substr(from, r.body().find("</textarea>") - from);
  // The quote mark is escaped in the text area.
  const std::string mark = "&gt; ";
  ASSERT_EQ(quote.rfind("김 wrote:\n" + mark, 0), 0u) << quote.substr(0, 100);
  // Pieces follow each other behind the mark (no byte of Hangul is '&').
  std::vector<std::string> pieces;
  std::size_t at = std::string("김 wrote:\n").size() + mark.size();
  // Each round takes the text up to the next mark and then jumps over that mark. The last piece
  // has no mark behind it, so it runs to the end of the quote and ends the loop.
  while (at < quote.size()) {
    std::size_t next = quote.find(mark, at);
    if (next == std::string::npos) next = quote.size();
    pieces.push_back(quote.substr(at, next - at));
    at = next == quote.size() ? next : next + mark.size();
  }
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0].size(), 1000u);  // "a" and 333 characters
  // From the second piece on there is no "a": 333 syllables are 999 bytes and one more would make
  // 1002.
  EXPECT_EQ(pieces[1].size(), 999u);
  EXPECT_EQ(pieces[2].size(), 999u);
  // The first three pieces hold 333 syllables each, 999 in all, which leaves one of the 1000 for
  // the end of the line.
  EXPECT_EQ(pieces[3], "한\n");
  EXPECT_EQ(pieces[4], "끝\n");
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_TRUE(strictUtf8(piece));
    EXPECT_LE(piece.size(), 1000u);
    joined += piece;
  }
  // Joining the pieces must give back the stored text. The final newline is added by the quoting,
  // since the article ends without one.
  EXPECT_EQ(joined, line + "\n끝\n");
}

// ---- notification mail ----

// The fields of one message as Python's email package reads them.
std::map<std::string, std::string> parseMail(const Site& site, const std::string& message) {
  std::string file = site.dir + "/message.eml";
  // Each call overwrites the same file, so messages have to be parsed one after the other.
  writeFile(file, message);
  std::string command = std::string("python3 ") + PALAVER_SOURCE_DIR + "/tests/e2e/mail_fields.py " + file;
  std::map<std::string, std::string> fields;
  FILE* p = popen(command.c_str(), "r");
  // An empty map makes the callers' comparisons with real values fail, so a missing interpreter
  // does not go unnoticed.
  if (!p) return fields;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end before pclose, which waits for the script; a script blocked on a
  // full pipe would otherwise never finish.
  EXPECT_EQ(pclose(p), 0) << out;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    pos = end == std::string::npos ? out.size() : end + 1;
    std::size_t tab = line.find('\t');
    std::string hex = line.substr(tab + 1), value;
    // The script writes one line per field: name, tab, value in hex. Hex keeps newlines and tabs
    // inside a value from breaking the line format. Two digits make one byte, so "4b696d" becomes
    // "Kim", and an empty value still leaves its key in the map.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      value += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    fields[line.substr(0, tab)] = value;
  }
  return fields;
}

// One thread of two articles: the first post, then a reply by a second person. All the strings are
// UTF-8, and the same values serve as input and as expected result.
struct MailCase {
  const char* language;
  std::string adminName, posterName, subject, text;
  std::string replierName, replySubject, replyText;
};

// The Korean and Japanese subjects are too long for one encoded word, which may be 75 characters
// at most, so the pieces must join up again without a gap. The English row has quotes and a
// backslash in the names, which need escaping in a quoted string, and an accented name for the
// replier.
const MailCase kMailCases[] = {
    {"korean", "게시판 관리자", "김철수", "안녕하세요 여러분, 오늘의 게시판 소식을 전해 드립니다",
     "첫 글입니다.\n둘째 줄.", "이영희", "Re: 답장입니다", "답글 본문"},
    {"japanese", "管理者", "山田太郎", "日本語の件名です。長い件名はいくつかの符号化語に分かれます",
     "本文です。\n二行目。", "鈴木花子", "Re: 返信", "返信の本文"},
    {"english", "Board \"Admin\"", "O'Neil \"Jr\" \\ x", "Plain ASCII subject", "Hello\nworld",
     "Zoë Müller", "Re: Plain ASCII subject", "An answer"},
};

void PrintTo(const MailCase& c, std::ostream* os) { *os << c.language; }

class Utf8Mail : public ::testing::TestWithParam<MailCase> {
 protected:
  void SetUp() override {
    // The organization mixes Korean and Japanese, so this header needs encoding on the English
    // board as well.
    site = makeSite({{"DefaultCharSet", "utf-8"}, {"MailOrganization", "팔라버 사이트 パラバー"}});
    // Both kinds of mail are on: to the administrator for each article and to the poster who is
    // answered. UseSysDefMail selects the site's head and tail texts, which body() expects.
    makeBoard(site, "u", {{"Language", GetParam().language}, {"AdminName", GetParam().adminName},
                          {"MailToAdmin", "true"}, {"MailToSender", "true"}, {"UseSysDefMail", "true"}});
  }
  void TearDown() override { removeSite(site); }

  CgiResult post(int num, const std::string& name, const std::string& email,
                 const std::string& subject, const std::string& text) {
    Multipart m;
    m.field("db", "u");
    m.field("mode", "writesave");
    m.field("num", std::to_string(num));
    m.field("page", "1");
    m.field("ftype", "6");
    m.field("fval", "");
    m.field("pName", name);
    m.field("pEmail", email);
    m.field("pSubject", subject);
    m.field("pPassword", "");
    m.file("pAttachText", "", "", "text/plain");
    m.field("pText", text);
    m.file("pAttachFile", "", "");
    return postMultipart(site, "", m);
  }
  // The messages the sendmail stand-in captured, without its "=== " lines.
  std::vector<std::string> messages() {
    std::string all = readFile(site.dir + "/mail.out");
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Each message starts below its "=== " line and runs to the next one. In "=== -t\nA\n===
    // -t\nB\n" the first has start 7 and end 9, which gives "A\n" with its own newline, and the
    // search goes on at 9.
    while ((pos = all.find("=== ", pos)) != std::string::npos) {
      std::size_t start = all.find('\n', pos) + 1;
      std::size_t next = all.find("\n=== ", start);
      std::size_t end = next == std::string::npos ? all.size() : next + 1;
      out.push_back(all.substr(start, end - start));
      pos = end;
    }
    // Removing the file makes each call return just the mail sent since the call before.
    fs::remove(site.dir + "/mail.out");
    return out;
  }
  // The whole expected body, where num goes into both links. An empty address leaves "(mailto:)"
  // standing.
  std::string body(int num, const std::string& name, const std::string& email,
                   const std::string& subject, const std::string& text) {
    const std::string n = std::to_string(num);
    return "-- mail head --\n\n"
           "-- [ Article Information ] -----------------------------------------------\n"
           " Name.....: " + name + " (mailto:" + email + ")\n"
           " Subject..: " + subject + "\n"
           " View.....: http://127.0.0.1:8080/cgi-bin/Palaver.cgi?db=u&mode=read&num=" + n + "\n"
           " Reply....: http://127.0.0.1:8080/cgi-bin/Palaver.cgi?db=u&mode=reply&num=" + n + "\n"
           "-- [ Contents ] ----------------------------------------------------------\n" +
           text + "\n---[ End ] ---------------------------------------------------------------\n"
           "-- mail tail --\n";
  }
  Site site;
};

TEST_P(Utf8Mail, PostAndReplyReadBackExactly) {
  const MailCase& c = GetParam();
  ASSERT_EQ(post(0, c.posterName, "poster@example.com", c.subject, c.text).status, 0);
  std::vector<std::string> m = messages();
  ASSERT_EQ(m.size(), 1u);
  for (const std::string& message : m) {
    // Headers are ASCII, lines short; the body is 8bit UTF-8.
    std::string headers = message.substr(0, message.find("\n\n"));
    // The loop variable has to be unsigned: where plain char is signed, a byte from 80 up would be
    // negative and pass the comparison.
    for (unsigned char ch : headers) EXPECT_LT(ch, 0x80);
    std::size_t start = 0;
    while (start < headers.size()) {
      std::size_t end = headers.find('\n', start);
      if (end == std::string::npos) end = headers.size();
      // 998 is the mail standard's limit for a line without its line end.
      EXPECT_LE(end - start, 998u);
      start = end + 1;
    }
  }
  auto f = parseMail(site, m[0]);
  EXPECT_EQ(f["subject"], c.subject);
  EXPECT_EQ(f["from.name"], "Palaver (u:1)");
  EXPECT_EQ(f["from.address"], "admin@example.com");
  EXPECT_EQ(f["reply-to.name"], c.posterName);
  EXPECT_EQ(f["reply-to.address"], "poster@example.com");
  EXPECT_EQ(f["to.name"], c.adminName);
  EXPECT_EQ(f["to.address"], "admin@example.com");
  EXPECT_EQ(f["organization"], "팔라버 사이트 パラバー");
  EXPECT_EQ(f["content-type"], "text/plain");
  EXPECT_EQ(f["charset"], "utf-8");
  EXPECT_EQ(f["transfer-encoding"], "8bit");
  EXPECT_EQ(f["body"], body(1, c.posterName, "poster@example.com", c.subject, c.text));
  EXPECT_EQ(f["defects"], "");

  // A reply goes to the administrator, then to the answered poster by name.
  ASSERT_EQ(post(1, c.replierName, "", c.replySubject, c.replyText).status, 0);
  // The first call to messages() removed the earlier mail, so both of these belong to the reply.
  m = messages();
  ASSERT_EQ(m.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    f = parseMail(site, m[i]);
    EXPECT_EQ(f["subject"], c.replySubject);
    EXPECT_EQ(f["from.name"], "Palaver (u:2)");
    // count() is used because the subscript would create the missing field and return an empty
    // string for it.
    EXPECT_EQ(f.count("reply-to.name"), 0u) << "no address to reply to";
    EXPECT_EQ(f["to.name"], i == 0 ? c.adminName : c.posterName);
    EXPECT_EQ(f["to.address"], i == 0 ? "admin@example.com" : "poster@example.com");
    EXPECT_EQ(f["body"], body(2, c.replierName, "", c.replySubject, c.replyText));
    EXPECT_EQ(f["defects"], "");
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, Utf8Mail, ::testing::ValuesIn(kMailCases),
                         [](const auto& info) { return std::string(info.param.language); });

// A line longer than mail transport allows goes out in base64; a legacy
// board's mail on the same site keeps today's bytes and headers.
TEST(Utf8MailTest, LongLinesAndLegacyBoards) {
  Site site = makeSite({{"DefaultCharSet", "utf-8"}});
  makeBoard(site, "u", {{"Language", "korean"}, {"MailToAdmin", "true"}});
  makeBoard(site, "k", {{"Language", "korean"}, {"CharSet", "euc-kr"}, {"MailToAdmin", "true"}});
  std::string line;
  // 500 syllables of 3 bytes make one line of 1500 bytes, above the limit of 998, so 8bit is no
  // longer allowed.
  for (int i = 0; i < 500; ++i) line += "긴";
  auto send = [&](const std::string& db, const std::string& subject, const std::string& text) {
    Multipart m;
    m.field("db", db);
    m.field("mode", "writesave");
    m.field("num", "0");
    for (const char* name : {"page", "ftype"}) m.field(name, "1");
    m.field("fval", "");
    m.field("pName", "Kim");
    m.field("pEmail", "");
    m.field("pSubject", subject);
    m.field("pPassword", "");
    m.field("pText", text);
    return postMultipart(site, "", m);
  };
  ASSERT_EQ(send("u", "long", line).status, 0);
  std::string mail = readFile(site.dir + "/mail.out");
  // Drops the "=== " line in front of the single message; the parser needs the headers to come
  // first.
  auto f = parseMail(site, mail.substr(mail.find('\n') + 1));
  EXPECT_EQ(f["transfer-encoding"], "base64");
  EXPECT_TRUE(contains(f["body"], "\n" + line + "\n---[ End ]"));
  fs::remove(site.dir + "/mail.out");

  const std::string subject = convert("EUC-KR", "제목");
  ASSERT_EQ(send("k", subject, "t").status, 0);
  mail = readFile(site.dir + "/mail.out");
  // The legacy message carries the subject as raw EUC-KR bytes and the recipient without a name.
  // The Reply-To stays even though the poster gave no address.
  EXPECT_EQ(mail.rfind("=== -t\nSubject: " + subject + "\nFrom: \"Palaver (k:1)\" <admin@example.com>\n"
                       "Reply-To: \"Kim\" <>\nTo: admin@example.com\n", 0), 0u) << mail;
  EXPECT_FALSE(contains(mail, "MIME-Version"));
  removeSite(site);
}

// ---- the Center ----

TEST(Utf8CenterTest, FollowsTheSitesDefault) {
  Site site = makeSite({{"DefaultCharSet", "UTF8"}});
  CgiResult r = get(site, "password=4817", "PalaverAdmin.cgi");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 500);
  EXPECT_EQ(r.headers().substr(r.headers().rfind('\n') + 1), kUtf8Header);
  EXPECT_TRUE(strictUtf8(r.out));
  // The Center has no board language to follow here; its Korean text must come out as UTF-8
  // because of the site's default.
  EXPECT_TRUE(contains(r.body(), "[관리자 주의] [Remove DB / LOG]는 신중하게! 복구불능!"));
  removeSite(site);

  Site legacy = makeSite({{"DefaultCharSet", "euc-kr"}});
  r = get(legacy, "password=4817", "PalaverAdmin.cgi");
  // With a legacy default the header names no character set, and the same Korean label has to come
  // out in EUC-KR bytes.
  EXPECT_EQ(r.out.rfind("Content-type: text/html\n\n", 0), 0u);
  EXPECT_TRUE(contains(r.body(), convert("EUC-KR", "[관리자 주의]")));
  removeSite(legacy);
}

}  // namespace
