// The list page: threading, pages, rows, search, languages, icons, escaping.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Builds boards directly in the database, fetches their list page through Palaver.cgi and compares
// pieces of the returned HTML with exact expected text. A test calls makeBoard first, then stores
// articles with addArticle, addStarts or writeDb, and get runs the program on what was stored.
// rows and indents reduce a page to numbers, so order and nesting can be checked apart from the
// markup. The site member ties these steps together: SetUp creates it and TearDown removes it, so
// boards named "b" in different tests don't meet.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { site = makeSite(); }
  // gtest runs this after a failed ASSERT in the test body too, so the directory is removed on
  // that path as well.
  void TearDown() override { removeSite(site); }

  // Articles 1..count as thread starts, written in one go.
  void addStarts(const std::string& board, int count) {
    // All records go into one map and one writeDb call, where addArticle would need a separate
    // call for each of up to 250 articles. writeDb extends the file, so the settings that
    // makeBoard stored stay in place.
    std::map<std::string, std::string> records;
    for (int n = 1; n <= count; ++n) {
      std::string k = std::to_string(n) + ".";
      records[k + "Name"] = "poster" + std::to_string(n);
      records[k + "Email"] = "";
      records[k + "Subject"] = "subject " + std::to_string(n);
      records[k + "Text"] = "text";
      records[k + "Filename"] = "";
      records[k + "Filesize"] = "";
      records[k + "Date"] = "20010105120000";
      records[k + "Lines"] = "1";
      records[k + "Access"] = "0";
      // Thread holds the number of the article being answered; 0 makes the article a thread start.
      records[k + "Thread"] = "0";
    }
    // Nothing raises conf.LastNum when records are written this way, so it is set here to the
    // highest number used.
    records["conf.LastNum"] = std::to_string(count);
    writeDb(dbPath(site, board), records);
  }

  // The article numbers of the rows, in page order.
  static std::vector<int> rows(const std::string& page) {
    std::vector<int> nums;
    // The marker comment is also written for a broken article, so such rows are counted too.
    std::regex row("<!-- Article (\\d+) -->");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it)
      nums.push_back(std::stoi((*it)[1]));
    return nums;
  }

  // The indentation widths of the rows, in page order.
  static std::vector<int> indents(const std::string& page) {
    std::vector<int> widths;
    // A blank.gif counts only when a folder icon follows it directly, which skips the second
    // blank.gif that stands before the subject link. "close" also matches closenew.gif. Broken
    // rows and boards with FolderIcon off give no width, so the result can be shorter than rows().
    std::regex blank("icon/blank.gif' width=(\\d+) height=1 alt='' border=0><img src='/palaver/icon/(open|close)");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), blank); it != std::sregex_iterator(); ++it)
      widths.push_back(std::stoi((*it)[1]));
    return widths;
  }

  // The current local time in the 14-digit form of a Date record, year first and seconds last.
  static std::string today() {
    char buf[32];
    time_t now = time(nullptr);
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", localtime(&now));
    return buf;
  }

  Site site;
};

// Articles 2 and 4 answer 1, and 5 answers 2. Threads come newest start first, but replies under
// one parent come in rising order, so the page reads 3, 1, 2, 5, 4. The width is 7 * depth + 1: 1
// for a start, 8 for a reply, 15 for a reply to a reply.
TEST_F(ListTest, ThreadAndDateOrder) {
  makeBoard(site, "b");
  const int threads[] = {0, 1, 0, 1, 2};
  for (int n = 1; n <= 5; ++n) addArticle(site, "b", n, threads[n - 1]);
  CgiResult r = get(site, "db=b");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(rows(r.out), (std::vector<int>{3, 1, 2, 5, 4}));
  EXPECT_EQ(indents(r.out), (std::vector<int>{1, 1, 8, 15, 8}));
  // 1 and 2 have replies below them: open folders.
  EXPECT_TRUE(contains(r.out, "<img src='/palaver/icon/blank.gif' width=1 height=1 alt='' border=0><img src='/palaver/icon/open.gif' width=13 height=13 alt='+' border=0>"));

  // The same five articles with ListOrder "date" give a flat list, highest number first. The
  // replies lose their indentation, and no parent shows an open folder.
  makeBoard(site, "d", {{"ListOrder", "date"}});
  for (int n = 1; n <= 5; ++n) addArticle(site, "d", n, threads[n - 1]);
  r = get(site, "db=d");
  EXPECT_EQ(rows(r.out), (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(indents(r.out), (std::vector<int>{1, 1, 1, 1, 1}));
  EXPECT_FALSE(contains(r.out, "alt='+'"));
}

// An article whose parent can't be found is listed as a thread start. The starts are therefore 5,
// 4, 3 and 1, and the whole chain stands below 5, ahead of the other three.
TEST_F(ListTest, DeletedParentsAndDeepThreads) {
  makeBoard(site, "b");
  // 2 is gone (no Thread record), 3 still answers it, 4 answers a number
  // never given; then a chain 5..160 of replies to replies.
  addArticle(site, "b", 1, 0);
  addArticle(site, "b", 3, 2);
  addArticle(site, "b", 4, 99);
  addArticle(site, "b", 5, 0);
  // Five records per article are enough for a complete row here; the width count checked below
  // would come out short if these rows were treated as broken.
  std::map<std::string, std::string> chain;
  for (int n = 6; n <= 160; ++n) {
    std::string k = std::to_string(n) + ".";
    chain[k + "Name"] = "p";
    chain[k + "Email"] = "";
    chain[k + "Subject"] = "s";
    chain[k + "Date"] = "20010105120000";
    chain[k + "Thread"] = std::to_string(n - 1);
  }
  chain["conf.LastNum"] = "160";
  // Without this the page would stop after the default ten articles, and the deep end of the chain
  // would not be on it.
  chain["conf.ArticlesPerPage"] = "200";
  writeDb(dbPath(site, "b"), chain);
  CgiResult r = get(site, "db=b");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<int> expected;
  for (int n = 5; n <= 160; ++n) expected.push_back(n);
  expected.insert(expected.end(), {4, 3, 1});
  EXPECT_EQ(rows(r.out), expected);
  std::vector<int> widths = indents(r.out);
  // This has to be an ASSERT: the fixed indexes below would read past the end of a shorter vector.
  ASSERT_EQ(widths.size(), expected.size());
  // Row 0 is article 5 at depth 0, so row 101 is article 106 at depth 101, with width 708. Row 155
  // is article 160 at depth 155 and keeps the same 708.
  EXPECT_EQ(widths[101], 7 * 101 + 1);
  EXPECT_EQ(widths[155], 7 * 101 + 1);  // deeper than 101: the deepest indentation
  // The total counts existing articles, not conf.LastNum: 1, 3, 4 and the 156 articles from 5 to
  // 160 make 159.
  EXPECT_TRUE(contains(r.out, "<font color=red>159</font> / <font color=darkblue>159</font>"));
}

// With the default of ten articles per page, 25 articles make three pages: 25 to 16, 15 to 6, and
// 5 to 1.
TEST_F(ListTest, PageArithmeticWith25Articles) {
  makeBoard(site, "b");
  addStarts("b", 25);
  CgiResult r = get(site, "db=b&page=3");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(rows(r.out), (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_TRUE(contains(r.out, "<font face='Arial'>Total Articles</font> : <font color=red>25</font> / <font color=darkblue>25</font> , <font face='Arial'>Pages</font> : <font color=red>3</font> / <font color=darkblue>3</font>"));
  // Virtual numbers count down from 5.
  EXPECT_TRUE(contains(r.out, "<!-- Article 5 -->\n    <td align=center><font size='2' color='black' face='Arial'>5</font></td>"));
  EXPECT_TRUE(contains(r.out, "<!-- Article 1 -->\n    <td align=center><font size='2' color='black' face='Arial'>1</font></td>"));
  // The current page is plain red text without a link. When no search was given, the links still
  // carry ftype=6 and an empty fval.
  EXPECT_TRUE(contains(r.out,
      "  <tr><td align=center><font size='3' face='\xb5\xb8\xbf\xf2'>\n"
      "    <a href='Palaver.cgi?db=b&mode=list&page=1&ftype=6&fval=' onfocus='this.blur()' onMouseOver=\"window.status=('Jump to page 1'); return true;\">[1]</a>\n"
      "    <a href='Palaver.cgi?db=b&mode=list&page=2&ftype=6&fval=' onfocus='this.blur()' onMouseOver=\"window.status=('Jump to page 2'); return true;\">[2]</a>\n"
      "    [<font color=red>3</font>]\n"
      "  </font></td></tr>\n"));
  // [Prev] and [Next] jump between blocks of ten page links, and three pages fit in one block. The
  // Backward and Forward icons are separate and move by a single page.
  EXPECT_FALSE(contains(r.out, "[Prev]"));
  EXPECT_FALSE(contains(r.out, "[Next]"));
  // Backward icon to page 2, no Forward icon on the last page.
  EXPECT_TRUE(contains(r.out, "    <a href='Palaver.cgi?db=b&mode=list&page=2&ftype=6&fval=' onfocus='this.blur()' onMouseOver=\"window.status=('Previous page'); return true;\"><img src='/palaver/icon/up.gif' border=0 alt='Backward'></a>\n"));
  EXPECT_FALSE(contains(r.out, "alt='Forward'"));

  // Page 9 of 3: page 3 is shown, the window is computed from 9.
  CgiResult far = get(site, "db=b&page=9");
  EXPECT_EQ(rows(far.out), (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_TRUE(contains(far.out, "<font color=red>3</font> / <font color=darkblue>3</font></font></td>"));
  EXPECT_TRUE(contains(far.out, "    [<font color=red>3</font>]\n"));

  // A negative page is page 1.
  CgiResult negative = get(site, "db=b&page=-4");
  ASSERT_EQ(negative.status, 0);
  // Page 1 holds the ten newest articles, so a Forward icon is expected as well.
  EXPECT_EQ(rows(negative.out), (std::vector<int>{25, 24, 23, 22, 21, 20, 19, 18, 17, 16}));
  EXPECT_TRUE(contains(negative.out, "alt='Forward'"));
}

// 250 articles make 25 pages. Page 12 skips 11 * 10 articles and so runs from 140 down to 131. Its
// link block covers pages 11 to 20, with [Prev] leading to 10 and [Next] to 21.
TEST_F(ListTest, PageArithmeticWith250Articles) {
  makeBoard(site, "b");
  addStarts("b", 250);
  CgiResult r = get(site, "db=b&page=12");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(rows(r.out).front(), 140);
  EXPECT_EQ(rows(r.out).back(), 131);
  // The page is cut down to the link table, so that the negative checks below look at nothing
  // else. If the marker were absent, substr would throw and the test would fail.
  std::string links = r.out.substr(r.out.find("<!-- Page Link -->"));
  links = links.substr(0, links.find("</table>"));
  EXPECT_TRUE(contains(links, "    <a href='Palaver.cgi?db=b&mode=list&page=1&ftype=6&fval=' onfocus='this.blur()' onMouseOver=\"window.status=('Jump to first page'); return true;\">[1]</a>\n"
                              "    <a href='Palaver.cgi?db=b&mode=list&page=10&ftype=6&fval=' onfocus='this.blur()' onMouseOver=\"window.status=('Jump to previous page'); return true;\">[Prev]</a> -\n"
                              "    <a href='Palaver.cgi?db=b&mode=list&page=11&ftype=6&fval=' onfocus='this.blur()' onMouseOver=\"window.status=('Jump to page 11'); return true;\">[11]</a>\n"));
  EXPECT_TRUE(contains(links, "    [<font color=red>12</font>]\n"));
  // The next and last links have no mode=list, unlike the numbered ones. A request with db alone
  // gives the list too, as the other tests here rely on.
  EXPECT_TRUE(contains(links, ">[20]</a>\n  - <a href='Palaver.cgi?db=b&page=21&ftype=6&fval=' onfocus='this.blur()' onMouseOver=\"window.status=('Jump to next page'); return true;\">[Next]</a>\n"
                              "    <a href='Palaver.cgi?db=b&page=25&ftype=6&fval=' onfocus='this.blur()' onMouseOver=\"window.status=('Jump to last page'); return true;\">[25]</a>\n"));
  // Pages 10 and 21 lie just outside the block, so they are reached under the labels [Prev] and
  // [Next] and not under their numbers.
  EXPECT_FALSE(contains(links, "[10]</a>"));
  EXPECT_FALSE(contains(links, "[21]</a>"));
}

// An empty board is a normal page with exit status 0. It reports page 0 of 0, not page 1, and the
// article table closes right after its heading row.
TEST_F(ListTest, EmptyBoard) {
  makeBoard(site, "b");
  CgiResult r = get(site, "db=b&mode=list");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(rows(r.out).empty());
  EXPECT_TRUE(contains(r.out, "<font color=red>0</font> / <font color=darkblue>0</font> , <font face='Arial'>Pages</font> : <font color=red>0</font> / <font color=darkblue>0</font>"));
  EXPECT_TRUE(contains(r.out, "<font face='Arial'>Hits</font></nobr></font></td>\n  </tr>\n\n</table>\n"));
  EXPECT_TRUE(contains(r.out, "<font size='3' face='\xb5\xb8\xbf\xf2'>\n  </font></td></tr>\n"));
  // The measured time differs from run to run, so just the start of the comment is compared. Its
  // presence shows that output went on past the empty table.
  EXPECT_TRUE(contains(r.out, "\n<!-- CPU Time "));
}

// Virtual numbers count existing articles from the oldest: 1, 3 and 4 become 1, 2 and 3. The
// broken article 3 keeps its place in that count, which is why its row shows 2.
TEST_F(ListTest, RowsBrokenArticlesAndColumns) {
  makeBoard(site, "b");
  addArticle(site, "b", 1, 0, {{"Email", "kim@example.com"}, {"Name", "Kim"}, {"Lines", "3"}, {"Access", "7"}});
  // The Email record is left out altogether. That makes the article broken, whereas an Email
  // record that exists but is empty just removes the mail link.
  addArticle(site, "b", 3, 0, {{"Email", "\x01missing"}});
  addArticle(site, "b", 4, 0, {{"Date", "20011305120000"}});  // month 13
  CgiResult r = get(site, "db=b");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out,
      "  <tr bgcolor='#F1FDF1' onMouseOver=\"this.style.backgroundColor='#DEFADE'; return true;\" onMouseOut=\"this.style.backgroundColor=''; return true;\"><!-- Article 3 -->\n"
      "    <td align=center><font size='2' color='black' face='Arial'>2</font></td>\n"
      "    <td>&nbsp;</td>\n"
      "    <td>&nbsp;</td>\n"
      "    <td><font size='2' color='red'>Brocken Article : 3</font></td>\n"
      "    <td>&nbsp;</td>\n"
      "    <td>&nbsp;</td>\n"
      "  </tr>\n"));
  // No Date is passed for article 1, so the date expected here is the default from addArticle.
  // Changing that default breaks this comparison.
  EXPECT_TRUE(contains(r.out,
      "<!-- Article 1 -->\n"
      "    <td align=center><font size='2' color='black' face='Arial'>1</font></td>\n"
      "    <td align=center><font size='2' color='black'><nobr><a href='mailto:Kim <kim@example.com>' onfocus='this.blur()' onMouseOver=\"window.status=('Send mail to Kim (kim@example.com)'); return true;\">Kim</a></nobr></font></td>\n"
      "    <td align=center><img src='/palaver/icon/type/default.gif' width=13 height=13 alt='' border=0></td>\n"
      "    <td align=left><font size='2' color='black'><img src='/palaver/icon/blank.gif' width=1 height=1 alt='' border=0><img src='/palaver/icon/close.gif' width=13 height=13 alt='-' border=0><img src='/palaver/icon/blank.gif' width=1 height=1 alt='' border=0><a href='Palaver.cgi?db=b&mode=read&num=1&page=1&ftype=6&fval=&backdepth=1' onfocus='this.blur()' onMouseOver=\"window.status=('Physical number 1 , Virtual number 1, Included 3 lines'); return true;\">subject 1</a></font></td>\n"
      "    <td align=center><font size='2' color='black' face='Arial'><nobr>Dec 01, 2026</nobr></font></td>\n"
      "    <td align=center><font size='2' color='black' face='Arial'>7</font></td>\n"
      "  </tr>\n"));
  // An empty e-mail: the plain name.
  EXPECT_TRUE(contains(r.out, "<nobr>poster4</nobr>"));
  // Month 13 has no name, so the number is printed in its place and the row is otherwise kept.
  EXPECT_TRUE(contains(r.out, "<nobr>13 05, 2001</nobr>"));

  // Name after the subject, real numbers, no type column, nobr.
  makeBoard(site, "c", {{"NameFirst", "false"}, {"VirtualNumber", "false"}, {"TypeIcon", "false"},
                        {"Nobr", "true"}, {"FolderIcon", "false"}, {"Language", "korean"}});
  // The gap between 2 and 5 matters: virtual numbers would be 1 and 2, so the two kinds of
  // numbering can be told apart.
  addArticle(site, "c", 2, 0, {{"Date", "20010105000000"}});
  addArticle(site, "c", 5, 0, {{"Date", "20010105000000"}});
  r = get(site, "db=c");
  EXPECT_TRUE(contains(r.out, "<!-- Article 5 -->\n    <td align=center><font size='2' color='black' face='Arial'>5</font></td>\n"
                              "    <td align=left><font size='2' color='black'><nobr><img src='/palaver/icon/blank.gif' width=1 height=1 alt='' border=0><a href="));
  EXPECT_TRUE(contains(r.out, "</a></nobr></font></td>\n    <td align=center><font size='2' color='black'><nobr>poster5</nobr></font></td>\n"
                              "    <td align=center><font size='2' color='black' face='Arial'><nobr>2001/01/05</nobr></font></td>\n"));
  EXPECT_TRUE(contains(r.out, "<!-- Article 2 -->\n    <td align=center><font size='2' color='black' face='Arial'>2</font></td>\n"));
}

// Article 1 is old and has a reply, so it gets the plain open folder. Article 2 is dated now and
// has no reply, so it gets the new form of the closed one, even with HighLightArticle at 0.
TEST_F(ListTest, FolderIconsMarkNewArticles) {
  makeBoard(site, "b", {{"HighLightArticle", "0"}});
  addArticle(site, "b", 1, 0, {{"Date", "20010105120000"}});
  // The date is taken at run time because a fixed one would stop being new.
  addArticle(site, "b", 2, 1, {{"Date", today()}});
  CgiResult r = get(site, "db=b");
  EXPECT_TRUE(contains(r.out, "<img src='/palaver/icon/open.gif' width=13 height=13 alt='+' border=0>"));
  EXPECT_TRUE(contains(r.out, "<img src='/palaver/icon/closenew.gif' width=13 height=13 alt='-*' border=0>"));
}

// The icon is chosen by the extension in lower case, while the link and the texts keep "notes.TXT"
// as stored. The size comes from the Filesize record, and no file is created: 2048 / 1024 gives 2
// Kbytes, and 1023 is cut down to 0.
TEST_F(ListTest, FileTypeIcons) {
  makeBoard(site, "b");
  addArticle(site, "b", 1, 0, {{"Filename", "notes.TXT"}, {"Filesize", "2048"}});
  addArticle(site, "b", 2, 0, {{"Filename", "archive.xyz"}, {"Filesize", "1023"}});
  addArticle(site, "b", 3, 0);
  CgiResult r = get(site, "db=b");
  EXPECT_TRUE(contains(r.out, "    <td align=center><a href='/palaver/data/b/notes.TXT' onfocus='this.blur()' onMouseOver=\"window.status=('Download : notes.TXT (2 Kbytes)'); return true;\"><img src='/palaver/icon/type/txt.gif' width=13 height=13 border=0 alt='Download : notes.TXT (2 Kbytes)'></a></td>\n"));
  // An unlisted extension still gets a download link, with unknown.gif. An article without a file
  // gets default.gif and no link.
  EXPECT_TRUE(contains(r.out, "<a href='/palaver/data/b/archive.xyz' onfocus='this.blur()' onMouseOver=\"window.status=('Download : archive.xyz (0 Kbytes)'); return true;\"><img src='/palaver/icon/type/unknown.gif'"));
  EXPECT_TRUE(contains(r.out, "<!-- Article 3 -->\n    <td align=center><font size='2' color='black' face='Arial'>3</font></td>\n    <td align=center><font size='2' color='black'><nobr>poster3</nobr></font></td>\n    <td align=center><img src='/palaver/icon/type/default.gif' width=13 height=13 alt='' border=0></td>\n"));
}

TEST_F(ListTest, SearchNarrowsHighlightsAndCarriesItsFields) {
  makeBoard(site, "b");
  addArticle(site, "b", 1, 0, {{"Subject", "About CGI boards"}});
  addArticle(site, "b", 2, 1, {{"Subject", "unrelated"}, {"Filename", "cgi.zip"}});
  addArticle(site, "b", 3, 2, {{"Subject", "cgi again"}});
  addArticle(site, "b", 4, 0, {{"Subject", "nothing"}, {"Text", "the CgI text"}});
  // The plus signs decode to spaces, which are trimmed: the links and the form below carry plain
  // "cgi". Case is ignored, so "CGI" in article 1 matches. Articles 2 and 4 have the word in the
  // file name and the text, which this search doesn't cover.
  CgiResult r = get(site, "db=b&fsubject=checked&fval=+cgi+");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(rows(r.out), (std::vector<int>{3, 1}));  // 3 lost its parent 2: a thread start
  // The first number is what the search found, the second what the board holds.
  EXPECT_TRUE(contains(r.out, "<font color=red>2</font> / <font color=darkblue>4</font>"));
  // The highlight wraps the letters as stored, "CGI", not as typed in the search.
  EXPECT_TRUE(contains(r.out, ">About <font color=red>CGI</font> boards</a>"));
  // The ticked fsubject box is turned into ftype=2 in links, so a reader keeps the search when
  // opening an article.
  EXPECT_TRUE(contains(r.out, "&mode=read&num=3&page=1&ftype=2&fval=cgi&backdepth=1'"));
  EXPECT_TRUE(contains(r.out, "      <font size=3><input style='background-color:white; border-width:1; border-color:black; border-style:solid; height:19px;' type='text' name='fval' value='cgi' size=15 maxlength=20></font>&nbsp;\n"));
  EXPECT_TRUE(contains(r.out, "      <font face='Arial'>Name</font> <input onfocus='this.blur()' type='checkbox' name='fname' value='checked' >\n"
                              "      <font face='Arial'>Subject</font> <input onfocus='this.blur()' type='checkbox' name='fsubject' value='checked' checked>\n"
                              "      <font face='Arial'>Text</font> <input onfocus='this.blur()' type='checkbox' name='ftext' value='checked' >\n"));

  // Names cover the file name, not the subject.
  r = get(site, "db=b&fname=checked&fval=cgi");
  EXPECT_EQ(rows(r.out), (std::vector<int>{2}));
  // Text search.
  r = get(site, "db=b&ftype=4&fval=cgi");
  // ftype in the query selects the field just as the form's boxes do; 4 is the text.
  EXPECT_EQ(rows(r.out), (std::vector<int>{4}));
  // No field ticked: no search.
  r = get(site, "db=b&fval=cgi");
  // The search word is dropped as well: all four articles are listed, the input is empty and the
  // subject box is ticked again.
  EXPECT_EQ(rows(r.out).size(), 4u);
  EXPECT_TRUE(contains(r.out, "name='fsubject' value='checked' checked>"));
  EXPECT_TRUE(contains(r.out, "name='fval' value='' size=15"));
}

// Five hits at two per page make three pages. The page links and the Forward icon must both repeat
// ftype and fval, or page 2 would show the unfiltered list.
TEST_F(ListTest, SearchPagesCarryTheSearch) {
  makeBoard(site, "b", {{"ArticlesPerPage", "2"}});
  for (int n = 1; n <= 5; ++n) addArticle(site, "b", n, 0, {{"Subject", "hit " + std::to_string(n)}});
  CgiResult r = get(site, "db=b&ftype=2&fval=hit");
  EXPECT_TRUE(contains(r.out, "<a href='Palaver.cgi?db=b&mode=list&page=2&ftype=2&fval=hit' onfocus='this.blur()' onMouseOver=\"window.status=('Jump to page 2'); return true;\">[2]</a>"));
  EXPECT_TRUE(contains(r.out, "<a href='Palaver.cgi?db=b&mode=list&page=2&ftype=2&fval=hit' onfocus='this.blur()' onMouseOver=\"window.status=('Next page'); return true;\"><img src='/palaver/icon/down.gif' border=0 alt='Forward'></a>"));
}

// Labels and date format are chosen separately by language. Expected labels are spelled as byte
// escapes because these pages are not UTF-8, so letters typed into a UTF-8 source would not
// compare equal.
TEST_F(ListTest, Languages) {
  makeBoard(site, "k", {{"Language", "korean"}});
  addArticle(site, "k", 1, 0, {{"Date", "20010105120000"}});
  CgiResult r = get(site, "db=k");
  // Heading: subject, name; the search form's button "검색".
  EXPECT_TRUE(contains(r.out, "<nobr><font face='\xb5\xb8\xbf\xf2'>\xc1\xa6 \xb8\xf1</font></nobr>"));
  EXPECT_TRUE(contains(r.out, "<nobr><font face='\xb5\xb8\xbf\xf2'>\xbc\xba \xb8\xed</font></nobr>"));
  EXPECT_TRUE(contains(r.out, "type='submit' value='\xb0\xcb\xbb\xf6'></font>\n"));
  EXPECT_TRUE(contains(r.out, "<nobr>2001/01/05</nobr>"));

  makeBoard(site, "j", {{"Language", "japanese"}});
  addArticle(site, "j", 1, 0, {{"Date", "20010105120000"}});
  r = get(site, "db=j");
  EXPECT_TRUE(contains(r.out, "<nobr>\x8e\x81\x81\x40\x96\xbc</nobr>"));  // 氏　名
  EXPECT_TRUE(contains(r.out, "type='submit' value='\x8c\x9f\x8d\xf5'></font>\n"));
  EXPECT_TRUE(contains(r.out, "<nobr>2001/01/05</nobr>"));

  // An unknown language falls back to English labels but not to the English date format.
  makeBoard(site, "e", {{"Language", "klingon"}, {"HideSearch", "true"}});
  addArticle(site, "e", 1, 0, {{"Date", "20010105120000"}});
  r = get(site, "db=e");
  EXPECT_TRUE(contains(r.out, "<font face='Arial'>S u b j e c t</font>"));
  EXPECT_TRUE(contains(r.out, "<nobr>2001/01/05</nobr>"));  // only "english" writes month names
  // HideSearch empties the search cell but keeps the cell itself, so the table layout holds.
  EXPECT_TRUE(contains(r.out, "\n<!-- Search -->\n  <td align=center>\n<br>  </td>\n"));
}

// Stored values and the search word contain quotes and tags. The first checks require that none of
// them reaches the page as markup; the later ones fix the form each value takes in its particular
// place.
TEST_F(ListTest, HostileValuesAreEscaped) {
  makeBoard(site, "b", {{"HomeUrl", "x' onclick='alert(1)"}});
  addArticle(site, "b", 1, 0,
             {{"Name", "<script>n</script>'"},
              {"Email", "a@b.c' onmouseover='alert(2)"},
              {"Subject", "<b>s</b>&#39;);alert(3);//"},
              {"Filename", "f'><img src=x onerror=alert(4)>.txt"},
              {"Filesize", "10"}});
  CgiResult r = get(site, "db=b&ftype=2&fval=%3Cb%3E");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, "<script>"));
  EXPECT_FALSE(contains(r.out, "<b>"));
  EXPECT_FALSE(contains(r.out, "<img src=x"));
  EXPECT_FALSE(contains(r.out, "' onmouseover="));
  EXPECT_FALSE(contains(r.out, "' onclick="));
  // The match is made on the raw subject and the parts are escaped around the highlight. The & of
  // an entity already present in the subject is escaped too, so it shows up as the text that was
  // typed.
  EXPECT_TRUE(contains(r.out, "<font color=red>&lt;b&gt;</font>s&lt;/b&gt;&amp;#39;);alert(3);//"));
  // Inside a plain attribute a single quote becomes &#39;.
  EXPECT_TRUE(contains(r.out, "href='/palaver/data/b/f&#39;&gt;&lt;img src=x onerror=alert(4)&gt;.txt'"));
  // Here the value sits in a script string within an attribute. A browser decodes &#39; before
  // running the script, and the quote would then end the string, so a backtick replaces it.
  EXPECT_TRUE(contains(r.out, "window.status=('Download : f`&gt;&lt;img src=x onerror=alert(4)&gt;.txt (0 Kbytes)')"));
  EXPECT_TRUE(contains(r.out, "window.status=('Send mail to &lt;script&gt;n&lt;/script&gt;` (a@b.c` onmouseover=`alert(2))')"));
  EXPECT_TRUE(contains(r.out, "name='fval' value='&lt;b&gt;'"));
  // In links the search word is percent-encoded, with lower-case hex digits.
  EXPECT_TRUE(contains(r.out, "&fval=%3cb%3e"));
}

// A ListOrder value the program doesn't know stops the page with exit status 1. The message still
// goes to standard output and names the board in parentheses.
TEST_F(ListTest, Errors) {
  makeBoard(site, "b", {{"ListOrder", "random"}});
  addArticle(site, "b", 1, 0);
  CgiResult r = get(site, "db=b");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "There is a fatal error in database(b)<br>You should better call the administrator."));

  // No article is added here, because addArticle raises conf.LastNum when needed and would undo
  // the -1.
  makeBoard(site, "n", {{"LastNum", "-1"}});
  r = get(site, "db=n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "There is a fatal error in database(n)"));
}

}  // namespace
