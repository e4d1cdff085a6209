// The article page: hit count, dates, poster, attachment box, text,
// neighbours in the list order, languages, errors and escaping.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "harness.h"

namespace {

// Each test starts with an empty board "b" and adds the articles it needs. Boards with other
// settings get a name of their own beside it, so the defaults of "b" stay as they are.
class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = makeSite();
    makeBoard(site, "b");
  }
  void TearDown() override { removeSite(site); }

  // Reads the database again on each call, so it sees what the program has just written. A missing
  // key gives an empty string, the same as an empty record.
  std::string record(const std::string& key) { return readDb(dbPath(site, "b"))[key]; }

  Site site;
};

TEST_F(ReadTest, EveryReadCountsOneHit) {
  addArticle(site, "b", 1, 0);
  CgiResult r = get(site, "db=b&mode=read&num=1");
  ASSERT_EQ(r.status, 0) << r.out;
  // The first view already shows 1, so the count goes up before the page is printed and the
  // reader's own visit is included.
  EXPECT_TRUE(contains(r.out, "      <font face='Arial'>Hits</font> : 1\n      ,\n      <font face='Arial'>Lines</font> : 1\n"));
  EXPECT_EQ(record("1.Access"), "1");
  r = get(site, "db=b&mode=read&num=1");
  EXPECT_TRUE(contains(r.out, "<font face='Arial'>Hits</font> : 2\n"));
  EXPECT_EQ(record("1.Access"), "2");
  // The list shows the stored count.
  EXPECT_TRUE(contains(get(site, "db=b").out, "face='Arial'>2</font></td>\n  </tr>"));
}

TEST_F(ReadTest, MissingOrBrokenArticles) {
  // Article 1 is broken through its Domain record. The hit count starts at 5 so that the last
  // check can tell an untouched count from one that was reset.
  addArticle(site, "b", 1, 0, {{"Domain", "\x01missing"}, {"Access", "5"}});
  // A broken article, a number that does not exist and no number at all. Each has to fail before
  // any part of the article is printed.
  for (const char* query : {"db=b&mode=read&num=1", "db=b&mode=read&num=7", "db=b&mode=read"}) {
    CgiResult r = get(site, query);
    EXPECT_EQ(r.status, 1) << query;
    EXPECT_FALSE(contains(r.out, "<!-- Subject -->")) << query;
  }
  EXPECT_TRUE(contains(get(site, "db=b&mode=read&num=7").out, "Brocken or Deleted Article : 7"));
  EXPECT_TRUE(contains(get(site, "db=b&mode=read&num=1").out, "Brocken or Deleted Article : 1"));
  EXPECT_EQ(record("1.Access"), "5");  // no hit counted
}

TEST_F(ReadTest, DatesByLanguage) {
  // The three dates cover a month shown as "Jun", one shown in full as "January", and a month
  // number outside 1 to 12.
  addArticle(site, "b", 1, 0, {{"Date", "20010609140502"}});
  addArticle(site, "b", 2, 0, {{"Date", "20010109080000"}});
  addArticle(site, "b", 3, 0, {{"Date", "20011509080000"}});  // month 15
  const std::string mark = "\xa2\xc3 \xc0\xdb\xbc\xba\xc0\xcf :";  // "▣ 작성일 :" in EUC-KR
  // In English the day loses its leading zero, so 09 becomes 9. The time 140502 is cut to 14:05
  // and the seconds are not shown.
  EXPECT_TRUE(contains(get(site, "db=b&mode=read&num=1").out,
                       "      <font color=gray size='2' face='\xb5\xb8\xbf\xf2'>\n      " + mark +
                           "<font color=#0000C0> Jun 9, 2001 [Time: 14:05]</font>\n      IP from <font color=gray>localhost</font>\n      </font>\n"));
  EXPECT_TRUE(contains(get(site, "db=b&mode=read&num=2").out, "> January 9, 2001 [Time: 08:00]</font>"));
  CgiResult odd = get(site, "db=b&mode=read&num=3");
  EXPECT_EQ(odd.status, 0);
  // An impossible month is no error: the page is still served, with the number 15 where the name
  // would be.
  EXPECT_TRUE(contains(odd.out, "> 15 9, 2001 [Time: 08:00]</font>"));

  // The language is a setting of the board, so the same stored date is shown in another form here:
  // numbers only, with the leading zeros kept.
  makeBoard(site, "k", {{"Language", "korean"}});
  addArticle(site, "k", 1, 0, {{"Date", "20010609140502"}});
  CgiResult r = get(site, "db=k&mode=read&num=1");
  EXPECT_TRUE(contains(r.out, "      " + mark + "<font color=#0000C0> 2001/06/09 [Time: 14:05]</font>\n"));
  // "▣ 작성자 : ", "조회수", "줄수"
  EXPECT_TRUE(contains(r.out, "      <font size='2'><font face='\xb5\xb8\xbf\xf2'>\xa2\xc3 \xc0\xdb\xbc\xba\xc0\xda : </font> poster1</font>\n"));
  EXPECT_TRUE(contains(r.out, "      <font face='\xb5\xb8\xbf\xf2'>\xc1\xb6\xc8\xb8\xbc\xf6</font> : 1\n"));
  EXPECT_TRUE(contains(r.out, "      <font face='\xb5\xb8\xbf\xf2'>\xc1\xd9\xbc\xf6</font> : 1\n"));

  makeBoard(site, "j", {{"Language", "japanese"}});
  // The attachment is there only to bring up the download label, which this language prints
  // without a font tag around it.
  addArticle(site, "j", 1, 0, {{"Date", "20010609140502"}, {"Filename", "a.zip"}, {"Filesize", "1"}});
  r = get(site, "db=j&mode=read&num=1");
  EXPECT_TRUE(contains(r.out, "      " + mark + "<font color=#0000C0> 2001/06/09 [Time: 14:05]</font>\n"));
  EXPECT_TRUE(contains(r.out, "      <font size='2'>\xa2\xc3\x20\x8d\xec\x90\xac\x8e\xd2\x20\x3a\x20 poster1</font>\n"));
  EXPECT_TRUE(contains(r.out, "      \x83\x41\x83\x4e\x83\x5a\x83\x58\x89\xf1\x90\x94 : 1\n"));
  EXPECT_TRUE(contains(r.out, "border=0> Download : \n"));
}

TEST_F(ReadTest, PosterHostAndMail) {
  // The name has blanks at both ends and both kinds of quotes. The page trims the blanks and turns
  // each quote into a backquote, because the name is also printed inside an attribute and inside a
  // script string, where a quote would end the value.
  addArticle(site, "b", 1, 0, {{"Name", " O'Brien \"Bob\" "}, {"Email", "bob@example.com"}});
  // Nearly everything optional is empty here: no host, no mail address, no text and no attachment.
  // The page must name an anonymous host and leave out the link and both boxes.
  addArticle(site, "b", 2, 0, {{"IP", ""}, {"Domain", ""}, {"Text", ""}});
  CgiResult r = get(site, "db=b&mode=read&num=1");
  EXPECT_TRUE(contains(r.out, "<i>Written by</i> </font> O`Brien `Bob`</font>\n"
                              "      <font size='2' face='Arial'>(<a href='mailto:O`Brien `Bob` <bob@example.com>' onfocus='this.blur()' onMouseOver=\"window.status=('Send mail to O`Brien `Bob` (bob@example.com)'); return true;\">bob@example.com</a>)</font>\n"
                              "    </td>\n"));
  r = get(site, "db=b&mode=read&num=2");
  EXPECT_TRUE(contains(r.out, "IP from <font color=gray>Anonymous Host</font>"));
  EXPECT_TRUE(contains(r.out, " poster2</font>\n    </td>\n"));  // no mail link
  EXPECT_FALSE(contains(r.out, "<!-- Text -->"));
  EXPECT_FALSE(contains(r.out, "<!-- Download -->"));
}

TEST_F(ReadTest, AttachmentClasses) {
  // Four lines with a tag in the first one, to show that a preview is escaped and that its length
  // can be limited.
  writeFile(site.dir + "/data/b/notes.txt", "one <b>\ntwo\nthree\nfour\n");
  // Sizes are whole units of 1024 bytes, rounded down, so 1023 gives 0. The empty text keeps the
  // text box off the page.
  addArticle(site, "b", 1, 0, {{"Filename", "notes.txt"}, {"Filesize", "1023"}, {"Text", ""}});
  CgiResult r = get(site, "db=b&mode=read&num=1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out,
      "\n<!-- Download -->\n"
      "<table border='1' width=650 cellpadding=2 cellspacing=0 bordercolordark=white bordercolorlight=black><tr bgcolor='#F1FDF1'><td>\n"
      "  <font size='2' color='black'>\n"
      "  <img src='/palaver/icon/type/txt.gif' width=13 height=13 border=0> <font face='Arial'>Download</font> : \n"
      "  <a href='/palaver/data/b/notes.txt' onfocus='this.blur()' onMouseOver=\"window.status=('Download notes.txt (0 Kbytes)'); return true;\">notes.txt</a>\n"
      "  (0 Kbytes)\n"
      "  </font><br>\n"
      "  <font size='2' color='black'>\n"
      "  <hr size=1 noshade width=250 align=left>\n"
      "  <!-- Cut here -->\n"
      "one &lt;b&gt;<br>\ntwo<br>\nthree<br>\nfour<br>\n"
      "  <!-- Cut here -->\n"
      "  </font>\n"
      "</td></tr></table>\n"));
  EXPECT_FALSE(contains(r.out, "<!-- Text -->"));

  // With a limit of 3 the preview ends after "three", and the fourth line is dropped without any
  // mark.
  site.keys["PreviewLines"] = "3";
  writeConf(site);
  r = get(site, "db=b&mode=read&num=1");
  EXPECT_TRUE(contains(r.out, "  <!-- Cut here -->\none &lt;b&gt;<br>\ntwo<br>\nthree<br>\n  <!-- Cut here -->\n"));

  // A missing text file: the box without preview lines.
  addArticle(site, "b", 2, 0, {{"Filename", "gone.txt"}, {"Filesize", "5000"}});
  r = get(site, "db=b&mode=read&num=2");
  // 5000 / 1024 is 4 when rounded down. The file does not exist, so the size shown can only come
  // from the article's record.
  EXPECT_TRUE(contains(r.out, "  (4 Kbytes)\n"));
  EXPECT_TRUE(contains(r.out, "  <!-- Cut here -->\n  <!-- Cut here -->\n"));

  // The file name's ending decides what follows the download line: an image is shown, sound and
  // film get players of different sizes, and an archive gets nothing. None of these files exists,
  // and the box is printed all the same.
  addArticle(site, "b", 3, 0, {{"Filename", "pic.jpg"}, {"Filesize", "4096"}});
  addArticle(site, "b", 4, 0, {{"Filename", "song.mp3"}, {"Filesize", "1"}});
  addArticle(site, "b", 5, 0, {{"Filename", "clip.mpg"}, {"Filesize", "1"}});
  addArticle(site, "b", 6, 0, {{"Filename", "a.zip"}, {"Filesize", "1"}});
  EXPECT_TRUE(contains(get(site, "db=b&mode=read&num=3").out,
                       "  </font><br>\n  <hr size=1 noshade width=250 align=left>\n  <img src='/palaver/data/b/pic.jpg' border=0 alt='pic.jpg'>\n</td></tr></table>\n"));
  EXPECT_TRUE(contains(get(site, "db=b&mode=read&num=4").out,
                       "  <hr size=1 noshade width=250 align=left>\n  <embed src='/palaver/data/b/song.mp3' width=146 height=60 autostart=true loop=false>\n"));
  EXPECT_TRUE(contains(get(site, "db=b&mode=read&num=5").out,
                       "  <hr size=1 noshade width=250 align=left>\n  <embed src='/palaver/data/b/clip.mpg' width=200 height=150 autostart=true loop=false>\n"));
  EXPECT_TRUE(contains(get(site, "db=b&mode=read&num=6").out,
                       "<img src='/palaver/icon/type/zip.gif' width=13 height=13 border=0>"));
  // For the archive the box closes right after the download line, with no rule and no preview.
  EXPECT_TRUE(contains(get(site, "db=b&mode=read&num=6").out, "  </font><br>\n</td></tr></table>\n"));
}

TEST_F(ReadTest, TextOutputModes) {
  // One text that needs each conversion: tags, two blanks in a row, a link and a line break.
  addArticle(site, "b", 1, 0, {{"Text", "<i>hi</i>  see http://x.org/a\nend"}});
  CgiResult r = get(site, "db=b&mode=read&num=1");
  EXPECT_TRUE(contains(r.out,
      "\n<!-- Text -->\n"
      "<table border='1' width=650 cellpadding=5 cellspacing=0 bordercolordark=white bordercolorlight=black>\n"
      "  <tr bgcolor='#F1FDF1'><td><font size='2' color='black'>\n"
      "  <!-- Cut here -->\n"
      "&lt;i&gt;hi&lt;/i&gt; &nbsp;see <a href='http://x.org/a' target='_blank'>http://x.org/a</a><br>\nend"
      "  <!-- Cut here -->\n"
      "  </font></td></tr>\n"
      "</table>\n"));

  // Where HTML is accepted the tags pass through unchanged, but newlines still become breaks.
  makeBoard(site, "h", {{"HtmlAccept", "true"}});
  addArticle(site, "h", 1, 0, {{"Text", "<i>hi</i>\nthere"}});
  EXPECT_TRUE(contains(get(site, "db=h&mode=read&num=1").out, "  <!-- Cut here -->\n<i>hi</i><br>\nthere  <!-- Cut here -->\n"));

  // An empty target is printed as an empty attribute and does not fall back to "_blank".
  makeBoard(site, "t", {{"LinkTarget", ""}});
  addArticle(site, "t", 1, 0, {{"Text", "http://x.org/a"}});
  EXPECT_TRUE(contains(get(site, "db=t&mode=read&num=1").out, "<a href='http://x.org/a' target=''>http://x.org/a</a>"));
}

TEST_F(ReadTest, HighlightingFollowsTheSearch) {
  addArticle(site, "b", 1, 0, {{"Name", "CgiFan"}, {"Subject", "CGI board"}, {"Text", "a cgi text"},
                               {"Filename", "cgi.zip"}, {"Filesize", "1"}});
  // The search ignores case and the mark keeps the article's own spelling: "Cgi", "CGI" and "cgi"
  // each stay as written. The poster, the subject, the file name and the text are all marked.
  CgiResult r = get(site, "db=b&mode=read&num=1&ftype=7&fval=cgi");
  EXPECT_TRUE(contains(r.out, "</font> <font color=red>Cgi</font>Fan</font>\n"));
  EXPECT_TRUE(contains(r.out, "  <font size='2' color='black'><font color=red>CGI</font> board</font>\n"));
  EXPECT_TRUE(contains(r.out, "return true;\"><font color=red>cgi</font>.zip</a>\n"));
  EXPECT_TRUE(contains(r.out, "a <font color=red>cgi</font> text"));
  // The search travels on in the links, as plain text without the mark.
  EXPECT_TRUE(contains(r.out, "&mode=modify&num=1&page=1&ftype=7&fval=cgi&backdepth=1'"));
}

TEST_F(ReadTest, NeighboursFollowTheListOrder) {
  // Each value is the article replied to, with 0 for a new thread. The newest thread comes first,
  // so 3 leads. Then comes 1 with its reply 2, then 5 as a reply to 2, and last 4, the later reply
  // to 1.
  const int threads[] = {0, 1, 0, 1, 2};  // thread order 3, 1, 2, 5, 4
  for (int n = 1; n <= 5; ++n) addArticle(site, "b", n, threads[n - 1], {{"Subject", " subj'" + std::to_string(n) + " "}});
  // Builds the complete link, so a check covers the number, the search values, the hint text and
  // the icon in one go. The subject is passed in as the page shows it: trimmed, and with a
  // backquote for the apostrophe.
  auto prev = [](int num, const std::string& subject) {
    return "    <a href='Palaver.cgi?db=b&mode=read&num=" + std::to_string(num) +
           "&page=1&ftype=6&fval=&backdepth=1' onfocus='this.blur()' onMouseOver=\"window.status=('Previous article : " +
           subject + "'); return true;\"><img src='/palaver/icon/up.gif' border=0 alt='Backward'></a>\n";
  };
  auto next = [](int num, const std::string& subject) {
    return "    <a href='Palaver.cgi?db=b&mode=read&num=" + std::to_string(num) +
           "&page=1&ftype=6&fval=&backdepth=1' onfocus='this.blur()' onMouseOver=\"window.status=('Next article : " +
           subject + "'); return true;\"><img src='/palaver/icon/down.gif' border=0 alt='Forward'></a>\n";
  };
  CgiResult r = get(site, "db=b&mode=read&num=2");
  // Joining the two strings also checks that the backward link stands directly before the forward
  // one.
  EXPECT_TRUE(contains(r.out, prev(1, "subj`1") + next(5, "subj`5")));
  r = get(site, "db=b&mode=read&num=3");
  // Article 3 is first in the list order although it is neither the lowest nor the highest number,
  // so the neighbours cannot come from the numbers alone.
  EXPECT_FALSE(contains(r.out, "alt='Backward'"));
  EXPECT_TRUE(contains(r.out, next(1, "subj`1")));
  r = get(site, "db=b&mode=read&num=4");
  EXPECT_TRUE(contains(r.out, prev(5, "subj`5")));
  EXPECT_FALSE(contains(r.out, "alt='Forward'"));
  // Typed without backdepth: the list link goes to the list.
  EXPECT_TRUE(contains(r.out, "    <a href='Palaver.cgi?db=b' onfocus='this.blur()' onMouseOver=\"window.status=('Back to the list'); return true;\"><img src='/palaver/icon/list.gif' border=0 alt='List'></a>\n  </td></tr>\n</table>\n"));
  // Not matching the search: neither neighbour.
  r = get(site, "db=b&mode=read&num=2&ftype=2&fval=subj%274&backdepth=3");
  EXPECT_FALSE(contains(r.out, "alt='Backward'"));
  EXPECT_FALSE(contains(r.out, "alt='Forward'"));
  // The list link goes back as many pages as backdepth says, here 3. Links that lead further carry
  // 4, so that the next page can still find its way to the list.
  EXPECT_TRUE(contains(r.out, "<a href='javascript:history.go(-3)' onfocus='this.blur()'"));
  EXPECT_TRUE(contains(r.out, "&mode=write&backdepth=4'"));
}

TEST_F(ReadTest, ReplyLinkByListOrder) {
  addArticle(site, "b", 1, 0);
  CgiResult r = get(site, "db=b&mode=read&num=1&page=2&ftype=2&fval=x");
  // In the default order the reply link keeps the page and the search type it was given.
  EXPECT_TRUE(contains(r.out, "    <a href='Palaver.cgi?db=b&mode=reply&num=1&page=2&ftype=2&fval=x&backdepth=1' onfocus='this.blur()' onMouseOver=\"window.status=('Reply to this article'); return true;\"><img src='/palaver/icon/reply.gif' border=0 alt='Reply'></a>\n"));
  makeBoard(site, "d", {{"ListOrder", "date"}});
  addArticle(site, "d", 1, 0);
  r = get(site, "db=d&mode=read&num=1&page=2&ftype=2&fval=x");
  // On a board ordered by date the reply link goes to page 1 with type 0, while the search text
  // stays. The delete link below keeps both values, so the reset applies to replying and not to
  // each link on the page.
  EXPECT_TRUE(contains(r.out, "&mode=reply&num=1&page=1&ftype=0&fval=x&backdepth=1'"));
  EXPECT_TRUE(contains(r.out, "&mode=delete&num=1&page=2&ftype=2&fval=x&backdepth=1'"));
}

TEST_F(ReadTest, HostileValuesAreEscaped) {
  // Each field holds text that would break out of the place where it is printed: tags for element
  // text, quotes for attributes, and an encoded apostrophe for the script in the mouse-over hint.
  addArticle(site, "b", 1, 0,
             {{"Name", "<script>x</script>"},
              {"Email", "e@x.y'><script>"},
              {"Subject", "&#39;);alert(1);//<b>"},
              {"Filename", "f' onerror='alert(2).jpg"},
              {"Filesize", "1"},
              {"Domain", "<img src=x>"},
              {"Text", "<script>alert(3)</script>"}});
  // Being a reply to article 1, this one is its next neighbour, so its subject is printed in the
  // hint on the page of article 1.
  addArticle(site, "b", 2, 1, {{"Subject", "&#39;);alert(4);//\"'"}});
  CgiResult r = get(site, "db=b&mode=read&num=1");
  ASSERT_EQ(r.status, 0) << r.out;
  // The page itself has no script tag or bold tag here, so a single match means that a stored
  // value got through unescaped.
  EXPECT_FALSE(contains(r.out, "<script>"));
  EXPECT_FALSE(contains(r.out, "<img src=x>"));
  EXPECT_FALSE(contains(r.out, "<b>"));
  // As element text the apostrophe is harmless.
  EXPECT_TRUE(contains(r.out, "return true;\">f' onerror='alert(2).jpg</a>\n"));
  // In an ordinary attribute an encoded apostrophe is enough, as the browser decodes it only after
  // it has found the end of the value.
  EXPECT_TRUE(contains(r.out, "  <img src='/palaver/data/b/f&#39; onerror=&#39;alert(2).jpg' border=0 alt='f&#39; onerror=&#39;alert(2).jpg'>\n"));
  // Inside the script string it would not be enough: the browser decodes the attribute first and
  // the script would then see a real apostrophe. A backquote is used there instead.
  EXPECT_TRUE(contains(r.out, "window.status=('Download f` onerror=`alert(2).jpg (0 Kbytes)')"));
  // For the same reason the ampersand is encoded as well. The stored "&#39;" then reaches the
  // script as those five characters and does not close the string.
  EXPECT_TRUE(contains(r.out, "window.status=('Next article : &amp;#39;);alert(4);//``')"));
  EXPECT_TRUE(contains(r.out, "IP from <font color=gray>&lt;img src=x&gt;</font>"));
}

}  // namespace
