// Compose form, saving of articles and uploads, and notification mail,
// through the real board program with real multipart bodies and gdbm files.
#include <gdbm.h>
#include <iconv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// The compose form test accepts this full path as the form's action, or the bare program name.
const std::string kExe = std::string(PALAVER_BIN_DIR) + "/Palaver.cgi";

// Converts a whole UTF-8 string in one iconv call. iconv moves the pointers and lowers the counts
// it is given, so the buffer size minus outLeft is the number of bytes produced. Three Hangul
// syllables take 9 bytes in UTF-8 and get a 26-byte buffer; EUC-KR needs 6 of them, outLeft ends
// at 20 and the string is cut to 6.
std::string convert(const char* charset, const std::string& utf8) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  std::string out(utf8.size() * 2 + 8, '\0');
  // iconv takes a non-const input pointer but only reads through it, so the cast does not put the
  // caller's string at risk.
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}
// The literals here are UTF-8 while the pages carry EUC-KR or Shift_JIS bytes, so expected text
// passes through one of these two before it is compared.
std::string euc(const std::string& s) { return convert("EUC-KR", s); }
std::string sjis(const std::string& s) { return convert("SHIFT_JIS", s); }

// The text between begin (included) and end (included), or "" when absent.
std::string slice(const std::string& text, const std::string& begin, const std::string& end) {
  std::size_t from = text.find(begin);
  if (from == std::string::npos) return "";
  // The search for the end starts where begin starts, not behind it, so an end that also occurs
  // inside begin would match there. Choose an end text that begin does not contain.
  std::size_t to = text.find(end, from);
  if (to == std::string::npos) return "";
  // The length runs to the last character of end: in "a[b]c" with "[" and "]", from is 1 and to is
  // 3, so 3 + 1 - 1 = 3 characters give "[b]".
  return text.substr(from, to + end.size() - from);
}

// The error page shows the message in bold.
bool showsError(const CgiResult& r, const std::string& message) {
  // Both the status and the markup must fit, so a page that merely quotes the message does not
  // count. The message is compared as raw HTML; tags inside it, such as <br>, are written out by
  // the caller.
  return r.status == 1 && contains(r.body(), "<font size=2><b>" + message + "</b></font>");
}

// A successful save answers with a page that refreshes at once to another url, so the tests look
// for the meta tag. The url itself is not compared.
bool isRedirect(const CgiResult& r) {
  return r.status == 0 && contains(r.body(), "<meta http-equiv=\"refresh\" content=\"0; url=");
}

// What a browser sends from the compose form.
struct Post {
  // Left as it is, a Post is a valid new article by Kim. With writesave, num 0 starts a new thread
  // and any other num names the article being answered; with modifysave, num is the article to
  // change.
  std::string db = "test";
  std::string mode = "writesave";
  int num = 0;
  std::string password;  // hidden field, sent only when not empty
  std::map<std::string, std::string> fields = {
      {"pName", "Kim"}, {"pEmail", ""}, {"pSubject", "Hello"}, {"pPassword", ""}, {"pText", "body"}};
  std::string attachTextName, attachText;  // pAttachText
  std::string fileName, fileContent;       // pAttachFile
  // Lets a test send part names a browser would not, such as pAttachFile.length, ahead of the
  // regular parts.
  std::vector<std::pair<std::string, std::string>> before;  // hand-made parts first
  // Names put here leave the request altogether, which the program treats differently from an
  // empty value. send looks them up for the five text fields and nothing else.
  std::set<std::string> omit;
};

// Builds the request in the order of the form's own fields, with pText between the two file parts,
// and runs the program once. Both file parts are sent even when their names are empty, as a
// browser does for file inputs left untouched.
CgiResult send(const Site& site, const Post& p, const Env& env = {}) {
  Multipart m;
  for (auto& [k, v] : p.before) m.field(k, v);
  m.field("db", p.db);
  m.field("mode", p.mode);
  m.field("num", std::to_string(p.num));
  m.field("page", "1");
  m.field("ftype", "6");
  m.field("fval", "");
  if (!p.password.empty()) m.field("password", p.password);
  for (const char* name : {"pName", "pEmail", "pSubject", "pPassword"}) {
    auto it = p.fields.find(name);
    // The post is const, so the lookup uses find; a field missing from the map is skipped just
    // like an omitted one.
    if (!p.omit.count(name) && it != p.fields.end()) m.field(name, it->second);
  }
  m.file("pAttachText", p.attachTextName, p.attachText, "text/plain");
  // at() throws when the map has no pText, so a test that replaces the whole map must list pText
  // or put it in omit.
  if (!p.omit.count("pText")) m.field("pText", p.fields.at("pText"));
  m.file("pAttachFile", p.fileName, p.fileContent);
  return postMultipart(site, "", m, "Palaver.cgi", env);
}

class WriteTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with its own site and a
  // board named "test" and may change settings and files freely.
  void SetUp() override {
    site = makeSite();
    // The colours and font size given here reappear in the label markup that the form tests
    // compare. Mail is off so that tests about saving run no mail command, and "anybody" lets
    // posts through without a password.
    makeBoard(site, "test", {{"WriteTitleBgColor", "#eeeeee"}, {"WriteTitleFontColor", "navy"},
                             {"FontSize", "2"}, {"UploadEnable", "true"}, {"WriteMode", "anybody"},
                             {"MailToAdmin", "false"}, {"MailToSender", "false"}});
  }
  // Runs after a failed ASSERT too, so the site directory does not pile up.
  void TearDown() override { removeSite(site); }
  // Reads the database anew on each call and returns a snapshot, which later requests do not
  // change. Indexing the map with an absent key gives "", so a test that must tell a missing
  // record from an empty one uses count().
  std::map<std::string, std::string> db() { return readDb(dbPath(site, "test")); }
  // Board settings live in the same database as the articles, under keys starting with "conf.".
  // Tests call this on boards that already hold articles and rely on those records and
  // conf.LastNum staying in place.
  void setConf(const std::map<std::string, std::string>& conf) {
    std::map<std::string, std::string> records;
    for (auto& [k, v] : conf) records["conf." + k] = v;
    writeDb(dbPath(site, "test"), records);
  }
  // The keys collect in site.keys for the rest of the test, and the whole set is written again. A
  // setting from an earlier call therefore stays in force until it is overwritten, which is why
  // several tests set a limit back to "0" explicitly.
  void setSite(const std::map<std::string, std::string>& keys) {
    for (auto& [k, v] : keys) site.keys[k] = v;
    writeConf(site);
  }
  std::string uploadDir() { return site.dir + "/data/test"; }
  Site site;
};

// ---- compose form ----

TEST_F(WriteTest, NewArticleFormIsByteExact) {
  // Quotes, a tag and an ampersand in the defaults show that both are escaped on the page: the
  // subject comes out with &quot;, the text with &lt;, &gt; and &amp;.
  setConf({{"DefaultSubject", "Say \"hi\""}, {"DefaultText", "<b>x</b> & y"}});
  CgiResult r = get(site, "db=test&mode=write");
  ASSERT_EQ(r.status, 0) << r.out;
  // The program's own name as the web server started it.
  const std::string self = slice(r.body(), "<form method='post' action='", "'>").substr(28);
  // The slice runs on to the first quote followed by ">", which is behind the enctype attribute.
  // Dropping the 28 characters of the opening text leaves the action value at the front, and the
  // next quote ends it.
  const std::string selfUrl = self.substr(0, self.find('\''));
  EXPECT_TRUE(selfUrl == kExe || selfUrl == "Palaver.cgi") << selfUrl;
  // These three fragments repeat throughout the form. The attributes that differ, such as type and
  // name, follow them in the expected text.
  const std::string input =
      "<input style='background-color:white; border-width:1; border-color:black; border-style:solid; height:19px;' ";
  const std::string cell =
      "  <tr><td align=center bgcolor='#eeeeee' style='border-width:1; border-color:black; border-style:solid;'><font size='2' color='navy'>";
  const std::string button =
      "<input onfocus='this.blur()' style='cursor:hand; height:25px; border-width:1; border-style:ridge; border-color:#d0d0d0; background-color:#dfdfdf;' ";
  // Everything from the script comment up to the textarea tag, byte for byte. Neighbouring
  // literals are joined before any + is applied, so a + is needed only where a std::string from
  // euc() or a variable meets a literal. The Korean hints are expected in EUC-KR even beside
  // English labels.
  std::string expected =
      euc("<!-- 새창 띠우기, 스테이터스. -->") + "\n"
      "<script language='JavaScript'>\n"
      "<!--\n"
      "function na_set_status_msg(msg)\n" +
      euc("{\t\t// 스테이터스") + "\n"
      "status = msg;\n"
      "}\n"
      "function na_open_window(name, url, left, top, width, height, toolbar, menubar, statusbar, scrollbar, resizable)\n"
      "{\n"
      "toolbar_str = toolbar ? 'yes' : 'no';\n"
      "menubar_str = menubar ? 'yes' : 'no';\n"
      "statusbar_str = statusbar ? 'yes' : 'no';\n"
      "scrollbar_str = scrollbar ? 'yes' : 'no';\n"
      "resizable_str = resizable ? 'yes' : 'no';\n"
      "window.open(url, name, 'left='+left+',top='+top+',width='+width+',height='+height+',toolbar='+toolbar_str+',menubar='+menubar_str+',status='+statusbar_str+',scrollbars='+scrollbar_str+',resizable='+resizable_str);\n"
      "}\n"
      "//-->\n"
      "</script>\n"
      "\n"
      "\n<!-- Form -->\n"
      "<form method='post' action='" + selfUrl + "' enctype='multipart/form-data'>\n"
      "  <input type=hidden name='db'    value='test'>\n"
      "  <input type=hidden name='mode'  value='writesave'>\n"
      "  <input type=hidden name='num'   value='0'>\n"
      "  <input type=hidden name='page'  value='1'>\n"
      "  <input type=hidden name='ftype' value='6'>\n"
      "  <input type=hidden name='fval'  value=''>\n"
      "\n<!-- Table -->\n"
      "<table border=0 cellpadding=1 cellspacing=4>\n"
      "\n  <!-- HR -->\n"
      "  <tr><td colspan=3><hr size=1 noshade></td></tr>\n"
      "\n  <!-- Name field -->\n" +
      cell + "<font face='Arial'>Name</font></font></td>\n"
      "      <td><font size=3>" + input + "type='text' name='pName' size=20 maxlength=20 value=\"\"></font></td>\n"
      "      <td><br></td>\n"
      "  </tr>\n"
      "\n  <!-- Email field -->\n" +
      cell + "<font face='Arial'>E-Mail</font></font></td>\n"
      "      <td><font size=3>" + input + "type='text' name='pEmail' size=20 maxlength=40 value=\"\"></font>&nbsp;<font style='color:#FF6666;font-size:9pt'>" +
      euc("[답글이 붙으면 이메일로 자동발송]") + "</font></td>\n"
      "      <td><br></td>\n"
      "  </tr>\n"
      "\n  <!-- Subject field -->\n" +
      cell + "<font face='Arial'>Subject</font></font></td>\n"
      "      <td><font size=3>" + input + "type='text' name='pSubject' size=50 maxlength=50 value=\"Say &quot;hi&quot;\"></font></td>\n"
      "      <td><br></td>\n"
      "  </tr>\n"
      "\n  <!-- Password field -->\n" +
      cell + "<font face='Arial'>Password</font></font></td>\n"
      "      <td><font size=3>" + input + "type='password' name='pPassword' size=20  maxlength=64  value=\"\"></font>&nbsp;<font style='color:#FF6666;font-size:9pt'>" +
      euc("[본인 글 수정/삭제때 꼭 필요!!]") + "</font></td>\n"
      "      <td><br></td>\n"
      "  </tr>\n"
      "\n  <!-- Attachment field -->\n" +
      cell + "<font face='Arial'>Attach Text</font></font></td>\n"
      "      <td><font size=3>" + input + "type='file' name='pAttachText' size=32></font>&nbsp;<font style='color:#FF6666;font-size:9pt'>[ASCII TEXT]</font></td>\n"
      "      <td><br></td>\n"
      "  </tr>\n"
      "\n  <!-- Text field -->\n"
      "  <tr>\n"
      "    <td colspan=3 align=center><font size=3>\n";
  // The page from the prefilled text to the end of the table. The textarea tag in between belongs
  // to neither string.
  std::string afterText =
      "&lt;b&gt;x&lt;/b&gt; &amp; y</textarea>\n"
      "    </font></td>\n"
      "  </tr>\n"
      "\n  <!-- Binary uploading field -->\n" +
      cell + "<font face='Arial'>Upload Binary</font></font></td>\n"
      "      <td colspan=2><font size=3>" + input + "type='file' name='pAttachFile' size=32></font></td>\n"
      "  </tr>\n"
      "\n  <!-- HR -->\n"
      "  <tr><td colspan=3><hr size=1 noshade></td></tr>\n"
      "\n  <!-- Icon List Link -->\n"
      "  <tr>\n"
      "  <td align=left>\n"
      "  <a href=\"javascript:na_open_window('win', '/palaver/message/helpwrite.html', 0, 0, 650, 500, 0, 0, 0, 1, 0);\" onfocus='this.blur()' OnMouseOver=\"na_set_status_msg('Help message about writing'); return true;\"><img src='/palaver/icon/helpwrite.gif' border=0 alt='Writing Help'></a></td></a></td>\n"
      "    <td align=center><font size=2>" + button + "type=submit value='                S u b m i t                '>&nbsp;&nbsp;" +
      button + "type='reset' value='  Reset  '></font></td>\n"
      "    <td align=right>\n"
      "    <a href='" + selfUrl + "?db=test' onfocus='this.blur()' onMouseOver=\"window.status=('Back to the list'); return true;\"><img src='/palaver/icon/list.gif' border=0 alt='List'></a>\n"
      "    </td>\n"
      "  </tr>\n"
      "</form>\n"
      "</table>\n";
  std::string form = slice(r.body(), euc("<!-- 새창"), "</table>\n");
  // The offsets used below count from the end of this prefix, so a mismatch has to stop the test
  // here.
  ASSERT_EQ(form.substr(0, expected.size()), expected);
  // The textarea tag itself: name, the site's column count, rows and wrap.
  std::string textarea = form.substr(expected.size(), form.find("&lt;b&gt;") - expected.size());
  // Each attribute is looked for by itself, so their order and any further attributes of the tag
  // are left open.
  EXPECT_TRUE(contains(textarea, "<textarea")) << textarea;
  EXPECT_TRUE(contains(textarea, "name='pText'")) << textarea;
  EXPECT_TRUE(contains(textarea, "cols='60'")) << textarea;
  EXPECT_TRUE(contains(textarea, "rows='15'")) << textarea;
  EXPECT_TRUE(contains(textarea, "wrap='virtual'")) << textarea;
  EXPECT_EQ(form.substr(form.size() - afterText.size()), afterText);
  // Only the start of the comment is compared; what follows it is not pinned down.
  EXPECT_TRUE(contains(r.body(), "\n<!-- CPU Time "));
}

// Sets the board's language for each row and checks the labels and the button of the form it
// produces. The mode matters too: modify asks for a new password and has another button text.
TEST_F(WriteTest, LabelsInThreeLanguages) {
  struct Case {
    std::string language, mode;
    std::vector<std::string> labels;
    std::string submit;
  };
  // The font name is Korean as well, so the whole tag is converted, not just the label. The
  // Japanese labels below are expected without a font tag.
  auto ko = [](const std::string& s) { return euc("<font face='돋움'>" + s + "</font>"); };
  // Labels and button texts are already in the page's encoding. The modify rows list the password
  // label alone, since that is the label that changes with the mode. The last row shows that an
  // unknown language gives the English form. The spaces around the button text are part of the
  // value and are compared exactly.
  std::vector<Case> cases = {
      {"korean", "write",
       {ko("성 명"), ko("전자우편"), ko("제 목"), ko("비밀번호"), ko("문서첨부"), ko("파일전송")},
       std::string(19, ' ') + euc("저  장") + std::string(19, ' ')},
      {"korean", "modify", {ko("새비밀번호")}, std::string(19, ' ') + euc("수  정") + std::string(19, ' ')},
      {"japanese", "write",
       {sjis("氏 名"), sjis("電子メール"), sjis("題 目"), sjis("パスワード"), sjis("文書添付"), sjis("ファイル転送")},
       std::string(21, ' ') + "OK" + std::string(20, ' ')},
      {"japanese", "modify", {sjis("新パスワード")}, std::string(19, ' ') + sjis("修　正") + std::string(18, ' ')},
      {"english", "modify", {"<font face='Arial'>New Passwd</font>"},
       std::string(16, ' ') + "M o d i f y" + std::string(16, ' ')},
      {"anything", "write", {"<font face='Arial'>Name</font>"},
       std::string(16, ' ') + "S u b m i t" + std::string(16, ' ')},
  };
  // The modify rows need a stored article and its password; the request carries the plain
  // password, the record its hash.
  addArticle(site, "test", 1, 0, {{"Password", cryptHash("pw1")}});
  for (const Case& c : cases) {
    setConf({{"Language", c.language}});
    std::string query = "db=test&mode=" + c.mode + (c.mode == "modify" ? "&num=1&password=pw1" : "");
    CgiResult r = get(site, query);
    ASSERT_EQ(r.status, 0) << c.language << " " << c.mode << r.out;
    for (const std::string& l : c.labels)
      EXPECT_TRUE(contains(r.body(), "color='navy'>" + l + "</font></td>\n")) << c.language << " " << l;
    EXPECT_TRUE(contains(r.body(), "type=submit value='" + c.submit + "'>")) << c.language << " " << c.mode;
  }
}

// Stores one article per row and opens the reply form for it, so n is both the row count and the
// article number.
TEST_F(WriteTest, ReplyPrefill) {
  struct Case { std::string subject, text, expectSubject, expectText; };
  // Lines of the answered text get a "> " mark, but an empty last line does not: "a\n" is quoted
  // as "> a" and then an empty line, and an empty text gives one empty line. "Re: " is not added
  // twice, yet the check minds case, so "re: Hello" becomes "Re: re: Hello".
  std::vector<Case> cases = {
      {"Hello", "a\nb", "Re: Hello", "Kim wrote:\n&gt; a\n&gt; b\n"},
      {"Re: Hello", "a\n", "Re: Hello", "Kim wrote:\n&gt; a\n\n"},
      {"re: Hello", "", "Re: re: Hello", "Kim wrote:\n\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    addArticle(site, "test", n, 0, {{"Name", "Kim"}, {"Subject", c.subject}, {"Text", c.text}});
    // backdepth sets how far the list link goes back in the browser's history: 2 gives
    // history.go(-2), where the plain compose form links to the board by url.
    CgiResult r = get(site, "db=test&mode=reply&num=" + std::to_string(n) + "&backdepth=2");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.body(), "name='pSubject' size=50 maxlength=50 value=\"" + c.expectSubject + "\">"))
        << c.subject;
    // The newline in front of the quoted text is the one a browser drops after the opening tag.
    EXPECT_TRUE(contains(r.body(), ">\n" + c.expectText + "</textarea>\n")) << c.subject;
    // The form hands on the number of the answered article, which the save then records as the
    // reply's Thread.
    EXPECT_TRUE(contains(r.body(), "  <input type=hidden name='num'   value='" + std::to_string(n) + "'>\n"));
    EXPECT_TRUE(contains(r.body(), "    <a href='javascript:history.go(-2)' onfocus='this.blur()' onMouseOver=\"window.status=('Back to the list'); return true;\"><img src='/palaver/icon/list.gif' border=0 alt='List'></a>\n"));
  }
}

// The name cookie is percent-encoded and decodes to Kim "K"'<b>. It must be decoded first and then
// escaped for the attribute.
TEST_F(WriteTest, CookiesPrefillNameAndEmailEscaped) {
  Env cookies = {{"HTTP_COOKIE", "NAME=Kim%20%22K%22%27%3Cb%3E; EMAIL=kim@example.com"}};
  CgiResult r = get(site, "db=test&mode=write", "Palaver.cgi", cookies);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.body(), "name='pName' size=20 maxlength=20 value=\"Kim &quot;K&quot;&#39;&lt;b&gt;\">"));
  EXPECT_TRUE(contains(r.body(), "name='pEmail' size=20 maxlength=40 value=\"kim@example.com\">"));

  // The same cookies are sent again, so the empty name can only come from the changed setting.
  setSite({{"CookieEnable", "false"}});
  r = get(site, "db=test&mode=write", "Palaver.cgi", cookies);
  EXPECT_TRUE(contains(r.body(), "name='pName' size=20 maxlength=20 value=\"\">"));
}

// Opens the form for a stored article with the poster's plain password and checks that the fields
// show the stored values, while the hidden mode becomes modifysave.
TEST_F(WriteTest, ModifyFormShowsStoredArticle) {
  addArticle(site, "test", 3, 0,
             {{"Name", "Lee"}, {"Email", "lee@example.com"}, {"Subject", "Old"}, {"Text", "\nold text"},
              {"Password", cryptHash("pw3")}});
  CgiResult r = get(site, "db=test&mode=modify&num=3&password=pw3&fval=a'b");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string body = r.body();
  EXPECT_TRUE(contains(body, "  <input type=hidden name='mode'  value='modifysave'>\n"));
  EXPECT_TRUE(contains(body, "  <input type=hidden name='num'   value='3'>\n"));
  // The poster's token goes on to the save, never the stored hash.
  const std::string token = formPassword(body);
  // The password sent was three characters long, so a value of more than 64 cannot be that
  // password passed straight through.
  EXPECT_GT(token.size(), 64u);
  EXPECT_TRUE(contains(body, "  <input type=hidden name='password' value='" + token + "'>\n"));
  EXPECT_FALSE(contains(body, cryptHash("pw3")));
  EXPECT_TRUE(contains(body, "value=\"Lee\">"));
  EXPECT_TRUE(contains(body, "value=\"lee@example.com\">"));
  EXPECT_TRUE(contains(body, "value=\"Old\">"));
  // Browsers drop one line end right after the opening tag: the text's own
  // leading empty line must survive the round trip.
  EXPECT_TRUE(contains(body, "#9DC685'>\n\nold text</textarea>"));
  // The new password field starts empty, and saving it empty keeps the old password.
  EXPECT_TRUE(contains(body, "type='password' name='pPassword' size=20  maxlength=64  value=\"\">"));
  EXPECT_TRUE(contains(body, "New Passwd"));
  // Modifying offers no file upload; the save leaves the stored file name and size as they are.
  EXPECT_FALSE(contains(body, "pAttachFile"));
}

TEST_F(WriteTest, HiddenFieldsEscaped) {
  // A token-length value is passed on as sent (the save checks it).
  const std::string tail(60, 'e');
  // The password decodes to 8 characters, and the tail of 60 makes it 68, about as long as a
  // token. It needs no valid token, because the board lets anybody write.
  CgiResult r = get(site, "db=test&mode=write&ftype=2&fval=%27%3E%3Cscript%3E&password=a%27b%22c%3Cd%3E" + tail);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.body(), "  <input type=hidden name='fval'  value='&#39;&gt;&lt;script&gt;'>\n"));
  EXPECT_TRUE(contains(r.body(), "  <input type=hidden name='password' value='a&#39;b&quot;c&lt;d&gt;" + tail + "'>\n"));
  // The page's own script tag carries a language attribute, so a bare "<script>" could only come
  // from fval.
  EXPECT_FALSE(contains(r.body(), "<script>"));
}

// Article 1 exists, so the first row is refused because write takes no number, not because the
// article is absent. Reply and modify need a number other than 0. The modify rows send the
// administrator's password so that the password check does not answer first.
TEST_F(WriteTest, FormErrors) {
  addArticle(site, "test", 1, 0);
  struct Case { std::string query, message; };
  std::vector<Case> cases = {
      {"db=test&mode=write&num=1", "Do not use manually."},
      {"db=test&mode=reply", "Do not use manually."},
      {"db=test&mode=reply&num=0", "Do not use manually."},
      {"db=test&mode=modify&password=admin", "Do not use manually."},
      {"db=test&mode=reply&num=5", "Original article(5) not found."},
      {"db=test&mode=modify&num=5&password=admin", "Original article(5) not found."},
  };
  for (const Case& c : cases) EXPECT_TRUE(showsError(get(site, c.query), c.message)) << c.query;
}

// On a board where only the administrator may write, both the form and the save ask for the
// password, and the form passes a token on to the save.
TEST_F(WriteTest, AdminOnlyBoard) {
  setConf({{"WriteMode", "admin"}});
  // No password and a wrong one get the same answer: status 0 and a page naming the operation,
  // without the form.
  for (std::string query : {"db=test&mode=write", "db=test&mode=write&password=guess"}) {
    CgiResult r = get(site, query);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.body(), "Execute &#39;write&#39; operation")) << query;
    EXPECT_FALSE(contains(r.body(), "name='pName'")) << query;
  }
  CgiResult r = get(site, "db=test&mode=write&password=admin");
  ASSERT_EQ(r.status, 0);
  const std::string token = formPassword(r.body());
  EXPECT_GT(token.size(), 64u);
  EXPECT_TRUE(contains(r.body(), "  <input type=hidden name='password' value='" + token + "'>\n"));

  Post p;
  r = send(site, p);
  EXPECT_TRUE(contains(r.body(), "Execute &#39;writesave&#39; operation"));
  // A board without articles has no LastNum record yet, so its absence shows that nothing was
  // saved.
  EXPECT_FALSE(db().count("conf.LastNum"));
  p.password = db()["conf.Password"];  // the stored hash is no password
  EXPECT_TRUE(contains(send(site, p).body(), "Execute &#39;writesave&#39; operation"));
  EXPECT_FALSE(db().count("conf.LastNum"));
  p.password = token;  // as the form passes it on
  ASSERT_TRUE(isRedirect(send(site, p)));
  // The refused posts used up no number, so the first accepted one becomes article 1.
  EXPECT_EQ(db()["1.Name"], "Kim");
}

TEST_F(WriteTest, UploadQuotas) {
  // Used space is taken from the Filesize records: 150 * 1024 = 153600 bytes count as 150 Kbytes
  // although no such file is on disk.
  addArticle(site, "test", 1, 0, {{"Filesize", std::to_string(150 * 1024)}});
  // Over the soft limit the form still appears, with this notice where the upload field would be.
  const std::string notice =
      "  <tr><td colspan=3><font color=red size='2' face='Arial'><b>\n"
      "      This database(150 Kbytes used) is allowed 100 Kbytes for uploading space.<br>\n"
      "      Uploading will be locked until downsizing under 100 Kbytes.\n"
      "      </b></font></td>\n"
      "  </tr>\n";

  // A limit of 0 means none, so each of the two limits can be tried without the other.
  setSite({{"UploadSoftLimit", "100"}, {"UploadHardLimit", "0"}});
  CgiResult r = get(site, "db=test&mode=write");
  EXPECT_TRUE(contains(r.body(), notice)) << r.body();
  EXPECT_FALSE(contains(r.body(), "pAttachFile"));

  // Over the hard limit the warning replaces the form altogether, yet the request still ends with
  // status 0.
  setSite({{"UploadSoftLimit", "0"}, {"UploadHardLimit", "100"}});
  r = get(site, "db=test&mode=write");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.body(),
                       "<p>\n"
                       "<font size=2 face='Arial' color='gray'><b>\n"
                       "  <font size=4 color=red>Warning : Downsizing under 100 Kbytes</font><p>\n"
                       "  This database(150 Kbytes used) is allowed 100 Kbytes for maximum uploading space.<br>\n"
                       "  Posting will be locked until downsizing under 100 Kbytes.<p>\n"
                       "  <a href='javascript:history.back()' onfocus='this.blur()' onMouseOver=\"window.status=('Go back and remove some articles'); return true;\"><img src='/palaver/icon/back.gif' border=0 alt='Back'></a>\n"
                       "</b></font>\n"
                       "<p>\n"))
      << r.body();
  EXPECT_FALSE(contains(r.body(), "<form"));

  // Exactly at the limit is not over it.
  setSite({{"UploadSoftLimit", "150"}, {"UploadHardLimit", "150"}});
  r = get(site, "db=test&mode=write");
  EXPECT_TRUE(contains(r.body(), "name='pAttachFile'"));
  EXPECT_FALSE(contains(r.body(), "Kbytes"));

  // With uploads switched off for the site, the form merely lacks the upload field.
  setSite({{"UploadSoftLimit", "0"}, {"UploadHardLimit", "0"}, {"AllowUpload", "false"}});
  r = get(site, "db=test&mode=write");
  EXPECT_TRUE(contains(r.body(), "<form"));
  EXPECT_FALSE(contains(r.body(), "pAttachFile"));
}

// ---- saving ----

TEST_F(WriteTest, NewArticleStoresThirteenRecords) {
  // Follows four saves on one board and checks what each leaves in the database: a new article, a
  // reply, a post with an empty host name and one with address display turned off.
  Post p;
  // Name, e-mail and subject are stored without the white space around them, while the text keeps
  // every byte, its CRLF line ends included.
  p.fields = {{"pName", "  Kim \t"}, {"pEmail", " kim@example.com "}, {"pSubject", "\tHello\r\n"},
              {"pPassword", "secret"}, {"pText", "line1\r\nline2\r\n"}};
  CgiResult r = send(site, p, {{"REMOTE_ADDR", "127.0.0.9"}});
  ASSERT_TRUE(isRedirect(r)) << r.out;
  auto rec = db();
  EXPECT_EQ(rec["conf.LastNum"], "1");
  EXPECT_EQ(rec["1.Name"], "Kim");
  EXPECT_EQ(rec["1.Email"], "kim@example.com");
  EXPECT_EQ(rec["1.Subject"], "Hello");
  EXPECT_EQ(rec["1.Text"], "line1\r\nline2\r\n");
  EXPECT_EQ(rec["1.Filename"], "");
  EXPECT_EQ(rec["1.Filesize"], "");
  EXPECT_EQ(rec["1.Date"].size(), 14u);
  EXPECT_EQ(rec["1.Date"].find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(rec["1.IP"], "127.0.0.9");
  EXPECT_EQ(rec["1.Domain"], "127.0.0.9");  // no REMOTE_HOST: the address
  // Lines is the number of newlines plus one: "line1\r\nline2\r\n" has two, which gives 3.
  EXPECT_EQ(rec["1.Lines"], "3");
  EXPECT_EQ(rec["1.Access"], "0");
  EXPECT_EQ(rec["1.Thread"], "0");
  // "$y$" marks a yescrypt hash as crypt() writes it. The salt makes hashes differ, so the
  // password is checked with hashMatches.
  EXPECT_EQ(rec["1.Password"].substr(0, 3), "$y$");
  EXPECT_TRUE(hashMatches("secret", rec["1.Password"]));
  int articleRecords = 0;
  // rfind with position 0 tests whether the key starts with "1."; the result adds 0 or 1.
  // "conf.LastNum" is not counted.
  for (auto& [k, v] : rec) articleRecords += k.rfind("1.", 0) == 0;
  EXPECT_EQ(articleRecords, 13);

  // A reply records its parent; no password is stored empty; the host name
  // is kept when the server gives one; DisplayAddress false stores empties.
  p = Post();
  // A writesave with a number is a reply to that article.
  p.num = 1;
  ASSERT_TRUE(isRedirect(send(site, p, {{"REMOTE_ADDR", "127.0.0.9"}, {"REMOTE_HOST", "host.example"}})));
  rec = db();
  EXPECT_EQ(rec["2.Thread"], "1");
  EXPECT_EQ(rec["2.Password"], "");
  EXPECT_EQ(rec["2.Domain"], "host.example");
  EXPECT_EQ(rec["conf.LastNum"], "2");
  // An empty host name is no host name: the address stands in.
  ASSERT_TRUE(isRedirect(send(site, Post(), {{"REMOTE_ADDR", "127.0.0.9"}, {"REMOTE_HOST", ""}})));
  rec = db();
  EXPECT_EQ(rec["3.Domain"], "127.0.0.9");

  setConf({{"DisplayAddress", "false"}});
  ASSERT_TRUE(isRedirect(send(site, Post(), {{"REMOTE_ADDR", "127.0.0.9"}})));
  rec = db();
  // Indexing would create an absent record as "", so the records must be shown to exist before
  // they are compared with "".
  ASSERT_TRUE(rec.count("4.IP") && rec.count("4.Domain"));
  EXPECT_EQ(rec["4.IP"], "");
  EXPECT_EQ(rec["4.Domain"], "");
}

// An attached text goes behind the typed one with a newline between them. When nothing was typed
// the newline is left out, so the first article has 2 lines and the second 3.
TEST_F(WriteTest, AttachedTextJoinsTheBody) {
  Post p;
  p.attachTextName = "notes.txt";
  p.attachText = "attached\nlines";
  p.fields["pText"] = "";
  ASSERT_TRUE(isRedirect(send(site, p)));
  p.fields["pText"] = "body";
  ASSERT_TRUE(isRedirect(send(site, p)));
  auto rec = db();
  EXPECT_EQ(rec["1.Text"], "attached\nlines");
  EXPECT_EQ(rec["1.Lines"], "2");
  EXPECT_EQ(rec["2.Text"], "body\nattached\nlines");
  EXPECT_EQ(rec["2.Lines"], "3");
}

// Rows with two mistakes at once show which check comes first: a missing field is reported before
// an empty name, an empty name before a bad e-mail, and a bad e-mail before an empty subject.
TEST_F(WriteTest, SaveErrorsInOrder) {
  struct Case {
    std::string mode;
    std::map<std::string, std::string> fields;
    std::set<std::string> omit;
    std::string message;
  };
  std::map<std::string, std::string> ok = {
      {"pName", "Kim"}, {"pEmail", ""}, {"pSubject", "Hello"}, {"pPassword", ""}, {"pText", "body"}};
  // Copies the valid fields and overwrites just the ones named, so each row states only what is
  // wrong with it.
  auto with = [&](std::map<std::string, std::string> changes) {
    auto f = ok;
    for (auto& [k, v] : changes) f[k] = v;
    return f;
  };
  std::vector<Case> cases;
  for (std::string mode : {"writesave", "modifysave"}) {
    for (const char* field : {"pName", "pEmail", "pSubject", "pText", "pPassword"})
      cases.push_back({mode, with({{"pName", ""}}), {field}, "Only reserved query can be accepted."});
    cases.push_back({mode, with({{"pName", " \t"}, {"pEmail", "bad"}}), {}, "The name field must be specified."});
    cases.push_back({mode, with({{"pSubject", ""}}), {}, "The subject field must be specified."});
    cases.push_back({mode, with({{"pText", ""}}), {}, mode == "writesave" ? "There are no datas to post." : "There is no data to post."});
  }
  // The two modes word this error differently: writesave quotes the address, modifysave does not.
  cases.push_back({"writesave", with({{"pEmail", "bad@x"}, {"pSubject", ""}}), {}, "The E-mail address(bad@x) is incorrect."});
  cases.push_back({"modifysave", with({{"pEmail", "bad@x"}, {"pSubject", ""}}), {}, "The E-mail address is incorrect."});

  addArticle(site, "test", 1, 0, {{"Password", cryptHash("pw1")}, {"Text", "keep"}});
  auto before = db();
  for (const Case& c : cases) {
    Post p;
    p.mode = c.mode;
    p.fields = c.fields;
    p.omit = c.omit;
    // The modify rows name an existing article and its password, so that the field checks decide
    // the answer.
    if (c.mode == "modifysave") {
      p.num = 1;
      p.password = "pw1";
    }
    CgiResult r = send(site, p);
    EXPECT_TRUE(showsError(r, c.message)) << c.mode << " " << c.message << "\n" << r.body();
  }
  // Comparing the whole database shows that a refused save changes no record at all, neither the
  // article nor LastNum.
  EXPECT_EQ(db(), before);

  // A modify for an article deleted meanwhile (the administrator's password
  // passes the check for any number).
  Post p;
  p.mode = "modifysave";
  p.num = 9;
  p.password = "admin";
  EXPECT_TRUE(showsError(send(site, p), "There is no article to modify in the database."));
  p.num = 0;
  EXPECT_TRUE(showsError(send(site, p), "Do not use manually."));
}

// Posts the same bytes under several names and checks the stored name, the size and the file.
// Spaces become underscores, and whatever stands before the last slash or backslash is dropped. A
// name already taken gets a number in front: the second my_photo.jpg becomes 1-my_photo.jpg, the
// third 2-my_photo.jpg.
TEST_F(WriteTest, UploadNamesAndContent) {
  // The length must be given because the content holds a zero byte, where a plain literal would
  // end. The line end followed by two dashes looks like the start of a multipart boundary and must
  // still be stored as data.
  std::string content("JPEG\0\r\n--binary\xff", 16);
  std::vector<std::pair<std::string, std::string>> uploads = {
      {"my photo.jpg", "my_photo.jpg"},
      {"C:\\Users\\me\\my photo.jpg", "1-my_photo.jpg"},
      {"my photo.jpg", "2-my_photo.jpg"},
      {"../../x.cgi", "x.cgi"},
      {"a/b/../../../x.cgi", "1-x.cgi"},
  };
  int n = 0;
  for (auto& [sent, stored] : uploads) {
    ++n;
    Post p;
    p.fileName = sent;
    p.fileContent = content;
    CgiResult r = send(site, p);
    ASSERT_TRUE(isRedirect(r)) << sent << r.out;
    auto rec = db();
    EXPECT_EQ(rec[std::to_string(n) + ".Filename"], stored) << sent;
    EXPECT_EQ(rec[std::to_string(n) + ".Filesize"], "16");
    EXPECT_EQ(readFile(uploadDir() + "/" + stored), content) << stored;
  }
  // Nothing was written outside the upload directory.
  EXPECT_FALSE(fs::exists(site.dir + "/x.cgi"));
  EXPECT_FALSE(fs::exists(site.dir + "/data/x.cgi"));
  EXPECT_FALSE(fs::exists(fs::path(site.dir).parent_path() / "x.cgi"));
  std::set<std::string> files;
  // The directory may hold the five expected files and nothing else, so leftovers of a save would
  // show up too.
  for (auto& e : fs::directory_iterator(uploadDir())) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"my_photo.jpg", "1-my_photo.jpg", "2-my_photo.jpg", "x.cgi", "1-x.cgi"}));
}

// Without its directories each of these names is "..", "." or empty, which cannot name a file. The
// article is saved all the same, with an empty Filename and Filesize.
TEST_F(WriteTest, UnusableUploadNamesAreDropped) {
  int n = 0;
  for (std::string sent : {"..", "dir/..", "dir/", "."}) {
    ++n;
    Post p;
    p.fileName = sent;
    p.fileContent = "data";
    ASSERT_TRUE(isRedirect(send(site, p))) << sent;
    EXPECT_EQ(db()[std::to_string(n) + ".Filename"], "") << sent;
    EXPECT_EQ(db()[std::to_string(n) + ".Filesize"], "") << sent;
  }
  EXPECT_TRUE(fs::is_empty(uploadDir()));
  // A dropped upload gives no content.
  Post p;
  p.fileName = "..";
  p.fileContent = "data";
  p.fields["pText"] = "";
  EXPECT_TRUE(showsError(send(site, p), "There are no datas to post."));
}

// The link has the very name the upload would get, so writing through it would overwrite
// target.txt. The program must treat it as a taken name and move on to "1-a.txt".
TEST_F(WriteTest, SymlinkInUploadDirectoryIsNotFollowed) {
  writeFile(site.dir + "/target.txt", "keep");
  fs::create_symlink(site.dir + "/target.txt", uploadDir() + "/a.txt");
  Post p;
  p.fileName = "a.txt";
  p.fileContent = "new";
  ASSERT_TRUE(isRedirect(send(site, p)));
  EXPECT_EQ(db()["1.Filename"], "1-a.txt");
  EXPECT_EQ(readFile(site.dir + "/target.txt"), "keep");
  EXPECT_EQ(readFile(uploadDir() + "/1-a.txt"), "new");
}

// Goes through the states the upload directory can be in when a post arrives: absent, impossible
// to create, and replaced by a plain file.
TEST_F(WriteTest, UploadDirectoryIsCreated) {
  fs::remove_all(uploadDir());
  Post p;
  p.fileName = "f.bin";
  p.fileContent = "xyz";
  ASSERT_TRUE(isRedirect(send(site, p)));
  // The expected mode is 0755. The mask keeps the nine read, write and execute bits and leaves out
  // the special ones.
  EXPECT_EQ(fs::status(uploadDir()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(readFile(uploadDir() + "/f.bin"), "xyz");

  // A directory that cannot be made (a dangling link stands in its place).
  fs::remove_all(uploadDir());
  fs::create_symlink(site.dir + "/missing/dir", uploadDir());
  CgiResult r = send(site, p);
  EXPECT_TRUE(showsError(r, "Upload directory(" + uploadDir() + ") creation fail. Please check the permissions."))
      << r.body();
  // Still 1 from the first post: a failed upload must not store an article or use up a number.
  EXPECT_EQ(db()["conf.LastNum"], "1");

  // A plain file where the directory should be: the file cannot be created.
  fs::remove(uploadDir());
  writeFile(uploadDir(), "");
  r = send(site, p);
  EXPECT_TRUE(showsError(r, "File creation(" + uploadDir() + "/f.bin) fail.")) << r.body();
  EXPECT_EQ(db()["conf.LastNum"], "1");
}

// Sends the upload's name, length and content as separate hand-made fields, so the length can
// disagree with the content. Any bad value must refuse the whole post, not just drop the file.
TEST_F(WriteTest, MalformedUploadLengthIsRefused) {
  for (std::string length : {"-5", "abc", "10", "", "3x", "99999999999999999999"}) {
    Post p;
    // The content is 3 bytes long, so "10" claims more than was sent. "3x" begins with the right
    // number but has a letter behind it, and the twenty nines do not fit into 64 bits.
    p.before = {{"pAttachFile.filename", "evil.txt"}, {"pAttachFile.length", length}, {"pAttachFile", "abc"}};
    CgiResult r = send(site, p);
    EXPECT_TRUE(showsError(r, "The uploaded file length(" + length + ") is not valid.")) << length << r.body();
  }
  EXPECT_FALSE(db().count("conf.LastNum"));
  EXPECT_TRUE(fs::is_empty(uploadDir()));

  // A length of 0 means no upload.
  Post p;
  p.before = {{"pAttachFile.filename", "empty.txt"}, {"pAttachFile.length", "0"}};
  ASSERT_TRUE(isRedirect(send(site, p)));
  EXPECT_EQ(db()["1.Filename"], "");
  EXPECT_TRUE(fs::is_empty(uploadDir()));
}

// Sizes are compared in whole Kbytes, rounded down, so the results differ from those of a
// comparison in bytes.
TEST_F(WriteTest, HardLimitArithmetic) {
  setSite({{"UploadHardLimit", "100"}});
  // 99 * 1024 + 1023 = 102399 bytes, one short of 100 Kbytes, counts as 99.
  addArticle(site, "test", 1, 0, {{"Filesize", std::to_string(99 * 1024 + 1023)}});

  Post p;
  p.fileName = "two.bin";
  // 2048 bytes are 2 Kbytes, and 99 + 2 = 101 is more than the 100 allowed.
  p.fileContent = std::string(2048, 'b');
  CgiResult r = send(site, p);
  EXPECT_TRUE(showsError(r, " Sorry, this database is allowed 100 Kbytes for maximum uploading space.<br>Your operation is canceled.<br>Used space(99 Kbytes) + Your request(2 Kbytes) > Allowed space(100 Kbytes)"))
      << r.body();
  EXPECT_FALSE(fs::exists(uploadDir() + "/two.bin"));
  EXPECT_EQ(db()["conf.LastNum"], "1");

  p.fileName = "one.bin";
  // 2047 bytes count as 1 Kbyte, and 99 + 1 = 100 is just within the limit, although the bytes add
  // up to 104446, more than 102400.
  p.fileContent = std::string(1024 + 1023, 'a');  // 1 Kbyte
  ASSERT_TRUE(isRedirect(send(site, p)));
  EXPECT_EQ(db()["2.Filename"], "one.bin");

  // 99 + 1 + 1 Kbytes used now: a 1023-byte upload counts 0 Kbytes.
  setSite({{"UploadHardLimit", "101"}});
  // The 104446 bytes stored so far come to 101 Kbytes when rounded down. This upload adds 0, and
  // 101 is not over the limit of 101.
  p.fileName = "small.bin";
  p.fileContent = std::string(1023, 'c');
  ASSERT_TRUE(isRedirect(send(site, p)));
  EXPECT_EQ(db()["3.Filesize"], "1023");
}

// A client can send a file even though the form had no field for it. The save must apply the same
// conditions: the file is dropped and the article is kept.
TEST_F(WriteTest, UploadDroppedWhereTheFormOffersNone) {
  struct Case { std::map<std::string, std::string> site, conf; };
  // One way to lose the upload field per row: the site's switch, the board's switch, and a soft
  // limit of 1 Kbyte, which the 4096 bytes of article 1 exceed.
  std::vector<Case> cases = {
      {{{"AllowUpload", "false"}}, {}},
      {{}, {{"UploadEnable", "false"}}},
      {{{"UploadSoftLimit", "1"}}, {}},
  };
  addArticle(site, "test", 1, 0, {{"Filesize", "4096"}});
  // Article 1 is already there, so the first post becomes number 2.
  int n = 1;
  for (const Case& c : cases) {
    ++n;
    // Settings last from one row to the next, so everything is first set back to allow uploads and
    // then the row's own change is applied.
    setSite({{"AllowUpload", "true"}, {"UploadSoftLimit", "0"}});
    setConf({{"UploadEnable", "true"}});
    setSite(c.site);
    setConf(c.conf);
    Post p;
    p.fileName = "dropped.bin";
    p.fileContent = "data";
    ASSERT_TRUE(isRedirect(send(site, p)));
    EXPECT_EQ(db()[std::to_string(n) + ".Filename"], "");
    EXPECT_EQ(db()[std::to_string(n) + ".Filesize"], "");
  }
  EXPECT_FALSE(fs::exists(uploadDir() + "/dropped.bin"));
}

// Saves three successful changes to one article: with an empty new password, with a new one, and
// then with that new one as the key.
TEST_F(WriteTest, ModifyKeepsOrReplacesThePassword) {
  addArticle(site, "test", 1, 0,
             {{"Password", cryptHash("old")}, {"Filename", "f.txt"}, {"Filesize", "5"}, {"Access", "7"}});
  Post p;
  p.mode = "modifysave";
  p.num = 1;
  p.password = "old";
  p.fields = {{"pName", "New"}, {"pEmail", "new@example.com"}, {"pSubject", "Changed"},
              {"pPassword", ""}, {"pText", "a\nb"}};
  auto before = db();
  ASSERT_TRUE(isRedirect(send(site, p)));
  auto rec = db();
  EXPECT_EQ(rec["1.Name"], "New");
  EXPECT_EQ(rec["1.Email"], "new@example.com");
  EXPECT_EQ(rec["1.Subject"], "Changed");
  EXPECT_EQ(rec["1.Text"], "a\nb");
  EXPECT_EQ(rec["1.Lines"], "2");
  // Changing an article touches neither its origin nor its upload, access count or thread. As
  // pPassword was empty, the password hash stays too.
  for (const char* kept : {"1.Password", "1.Filename", "1.Filesize", "1.Date", "1.IP", "1.Domain",
                           "1.Access", "1.Thread", "conf.LastNum"})
    EXPECT_EQ(rec[kept], before[kept]) << kept;

  p.fields["pPassword"] = "new";
  ASSERT_TRUE(isRedirect(send(site, p)));
  EXPECT_TRUE(hashMatches("new", db()["1.Password"]));
  // The old password opens it no more.
  CgiResult r = send(site, p);
  // The post still carries "old" as its password, which stopped fitting after the save before.
  EXPECT_FALSE(isRedirect(r));
  p.password = "new";
  EXPECT_TRUE(isRedirect(send(site, p)));
}

// Starts twenty requests as nearly at once as possible and checks that each gets its own article
// number and file, with no records mixed between posters.
TEST_F(WriteTest, TwentyConcurrentPosts) {
  // The pipe serves as a starting gate: nothing is ever written to it, and a read returns only
  // when the last write end is closed.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 20; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child inherits the write end as well. If it kept its copy open, the read below would not
      // see the end of the pipe and the children would wait forever.
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // returns when the parent closes the gate
      Post p;
      p.fields["pName"] = "poster" + std::to_string(i);
      p.fields["pText"] = "text " + std::to_string(i);
      p.fileName = "same name.txt";  // every post uploads the same name
      p.fileContent = "content " + std::to_string(i);
      CgiResult r = send(site, p);
      // _exit ends the child on the spot, so it neither goes on with the loop nor runs the
      // parent's exit handlers. Status 0 tells the parent that the post succeeded.
      _exit(isRedirect(r) ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  // With the last write end gone, all children wake up. This has to come after the loop, when
  // every one of them has been forked.
  close(gate[1]);
  int ok = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so WIFEXITED is asked first and such a child
    // is not counted.
    ok += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(ok, 20);
  auto rec = db();
  EXPECT_EQ(rec["conf.LastNum"], "20");
  std::set<std::string> names, files;
  for (int n = 1; n <= 20; ++n) {
    std::string k = std::to_string(n);
    for (const char* field : {"Name", "Email", "Subject", "Text", "Filename", "Filesize", "Date",
                              "IP", "Domain", "Lines", "Access", "Thread", "Password"})
      EXPECT_TRUE(rec.count(k + "." + field)) << k << "." << field;
    names.insert(rec[k + ".Name"]);
    // Removes the 6 characters of "poster", so "poster17" gives "17". The min keeps substr within
    // range when the name is missing, so the test reports a mismatch instead of throwing.
    std::string id = rec[k + ".Name"].substr(std::min<std::size_t>(6, rec[k + ".Name"].size()));
    // Text and file content must carry the same number as the name; otherwise two requests got
    // mixed up in one article.
    EXPECT_EQ(rec[k + ".Text"], "text " + id);
    EXPECT_EQ(readFile(uploadDir() + "/" + rec[k + ".Filename"]), "content " + id) << rec[k + ".Filename"];
    files.insert(rec[k + ".Filename"]);
  }
  EXPECT_EQ(names.size(), 20u);
  std::set<std::string> expectedFiles = {"same_name.txt"};
  // Which poster gets the plain name is left to chance, but the twenty names together must be the
  // plain one and those numbered 1 to 19, without gaps or repeats.
  for (int k = 1; k < 20; ++k) expectedFiles.insert(std::to_string(k) + "-same_name.txt");
  EXPECT_EQ(files, expectedFiles);
}

// ---- notification mail ----

class MailTest : public WriteTest {
 protected:
  // Messages add up in this file over several requests, each under a line of "=== " and the
  // options of the mail command. Tests remove the file when they want to look at the next request
  // by itself.
  std::string mail() { return readFile(site.dir + "/mail.out"); }
  // Cuts the mail file into single messages, each with its "=== " line. The next message is looked
  // for together with the newline in front of it, and that newline stays with the message before.
  // In "=== -t\nA\n=== -t\nB\n" next is 8 and end is 9, so the first message is the first 9
  // characters and the second starts at 9.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::string all = mail();
    std::size_t pos = 0;
    while ((pos = all.find("=== ", pos)) != std::string::npos) {
      std::size_t next = all.find("\n=== ", pos + 1);
      std::size_t end = next == std::string::npos ? all.size() : next + 1;
      out.push_back(all.substr(pos, end - pos));
      pos = end;
    }
    return out;
  }
};

TEST_F(MailTest, ArticleAndReply) {
  // The head has no line end and the tail has one, yet both come out with exactly one.
  setConf({{"MailToAdmin", "true"}, {"MailToSender", "true"}, {"UseSysDefMail", "false"},
           {"MailHead", "Board head"}, {"MailTail", "Board tail\n"}});
  Post p;
  p.fields = {{"pName", "O'Neil \"Jr\""}, {"pEmail", "oneil@example.com"}, {"pSubject", "First"},
              {"pPassword", ""}, {"pText", "Hello\nworld"}};
  ASSERT_TRUE(isRedirect(send(site, p)));
  std::vector<std::string> m = messages();
  // MailToSender is on, but a new article answers nobody, so the administrator's copy is the only
  // one.
  ASSERT_EQ(m.size(), 1u) << mail();
  const std::string info =
      "-- [ Article Information ] -----------------------------------------------\n";
  // Both kinds of quote in the name come out as backquotes, in the header as well as in the
  // article information, so the quoted name in Reply-To is not cut short.
  EXPECT_EQ(m[0],
            "=== -t\n"
            "Subject: First\n"
            "From: \"Palaver (test:1)\" <admin@example.com>\n"
            "Reply-To: \"O`Neil `Jr`\" <oneil@example.com>\n"
            "To: admin@example.com\n"
            "Organization: Palaver Test Site\n"
            "X-Mailer: Palaver Summit Edition (Unix)\n"
            "\n"
            "Board head\n" + info +
            " Name.....: O`Neil `Jr` (mailto:oneil@example.com)\n"
            " Subject..: First\n"
            " View.....: http://127.0.0.1:8080/cgi-bin/Palaver.cgi?db=test&mode=read&num=1\n"
            " Reply....: http://127.0.0.1:8080/cgi-bin/Palaver.cgi?db=test&mode=reply&num=1\n"
            "-- [ Contents ] ----------------------------------------------------------\n"
            "Hello\nworld\n"
            "---[ End ] ---------------------------------------------------------------\n"
            "Board tail\n");

  // The mail transport runs with the environment the program was given.
  EXPECT_EQ(readFile(site.dir + "/mail.env"), "");

  // A reply with an upload: to the administrator, then to the answered poster.
  fs::remove(site.dir + "/mail.out");
  p = Post();
  // Article 1 has an e-mail address, so its poster is written to as well.
  p.num = 1;
  p.fields = {{"pName", "Kim"}, {"pEmail", ""}, {"pSubject", "Re: First"}, {"pPassword", ""}, {"pText", "reply"}};
  p.fileName = "a b.zip";
  p.fileContent = std::string(2048, 'z');
  ASSERT_TRUE(isRedirect(send(site, p)));
  m = messages();
  ASSERT_EQ(m.size(), 2u) << mail();
  EXPECT_TRUE(contains(m[0], "\nTo: admin@example.com\n"));
  EXPECT_TRUE(contains(m[1], "\nTo: oneil@example.com\n"));
  // Both copies show the same sender and the same link. The link uses the stored name a_b.zip, and
  // 2048 bytes are given as 2 kbytes. Kim left no address, hence the empty <>.
  for (const std::string& msg : m) {
    EXPECT_TRUE(contains(msg, "From: \"Palaver (test:2)\" <admin@example.com>\nReply-To: \"Kim\" <>\n"));
    EXPECT_TRUE(contains(msg, " Attached.: http://127.0.0.1:8080/palaver/data/test/a_b.zip (2 kbytes)\n"
                              "-- [ Contents ] ---"));
  }

  // A reply to an article without e-mail mails only the administrator.
  fs::remove(site.dir + "/mail.out");
  p.fileName = "";
  p.fileContent = "";
  // Article 2 is Kim's reply, stored with an empty e-mail, so there is nobody but the
  // administrator to write to.
  p.num = 2;
  ASSERT_TRUE(isRedirect(send(site, p)));
  m = messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(contains(m[0], "\nTo: admin@example.com\n"));
  EXPECT_FALSE(contains(m[0], "Attached.:"));
}

// Line ends in the name, subject and administrator address must not start new header lines. CR and
// LF each turn into a space, so "\r\n" leaves two spaces and a lone "\n" one.
TEST_F(MailTest, HeaderValuesStayOnOneLine) {
  setConf({{"MailToAdmin", "true"}, {"AdminEmail", "admin@example.com\nBcc: victim@example.com"}});
  Post p;
  p.fields = {{"pName", "Evil\r\nCc: a@b.c"}, {"pEmail", ""}, {"pSubject", "Hi\r\nBcc: x@y.z"},
              {"pPassword", ""}, {"pText", "t"}};
  ASSERT_TRUE(isRedirect(send(site, p)));
  std::string m = mail();
  EXPECT_TRUE(contains(m, "\nSubject: Hi  Bcc: x@y.z\n")) << m;
  EXPECT_TRUE(contains(m, "\nReply-To: \"Evil  Cc: a@b.c\" <>\n")) << m;
  EXPECT_TRUE(contains(m, "\nTo: admin@example.com Bcc: victim@example.com\n")) << m;
  EXPECT_TRUE(contains(m, "\nFrom: \"Palaver (test:1)\" <admin@example.com Bcc: victim@example.com>\n")) << m;
  // The first empty line ends the headers; the article text below it may contain anything.
  std::string headers = m.substr(0, m.find("\n\n"));
  EXPECT_FALSE(contains(headers, "\nBcc:"));
  EXPECT_FALSE(contains(headers, "\nCc:"));
}

// On a Japanese board the Subject header is a fixed English sentence, while the article
// information keeps the real subject in Shift_JIS.
TEST_F(MailTest, JapaneseSubjectAndSiteMailFiles) {
  setConf({{"MailToAdmin", "true"}, {"Language", "japanese"}, {"UseSysDefMail", "false"},
           {"MailHead", "Board head"}, {"MailTail", "Board tail"}});
  // With AllowDBmail off, the site's own head and tail files are used, even though the board has
  // its own texts and asks for them.
  setSite({{"AllowDBmail", "false"}});
  Post p;
  p.fields["pSubject"] = sjis("題目");
  ASSERT_TRUE(isRedirect(send(site, p)));
  std::string m = mail();
  EXPECT_TRUE(contains(m, "=== -t\nSubject: New article is posted\nFrom: ")) << m;
  EXPECT_TRUE(contains(m, " Subject..: " + sjis("題目") + "\n"));
  EXPECT_TRUE(contains(m, "X-Mailer: Palaver Summit Edition (Unix)\n\n-- mail head --\n\n-- [ Article"));
  EXPECT_TRUE(contains(m, "---[ End ] ---------------------------------------------------------------\n-- mail tail --\n"));
  EXPECT_FALSE(contains(m, "Board head"));
  // The tail line is 16 bytes long with its newline, and nothing may follow it.
  EXPECT_EQ(m.substr(m.size() - 16), "-- mail tail --\n");
}

// MailToSender alone gives a new article no recipient, so the mail command is not run and its
// output file does not appear.
TEST_F(MailTest, NoMailWithoutRecipientOrSwitch) {
  setConf({{"MailToAdmin", "false"}, {"MailToSender", "true"}});
  ASSERT_TRUE(isRedirect(send(site, Post())));
  EXPECT_FALSE(fs::exists(site.dir + "/mail.out"));
  // A mail command that cannot run does not stop the request.
  setConf({{"MailToAdmin", "true"}});
  // The article must be saved and the redirect sent even though this command does not exist.
  setSite({{"SendmailFilename", "missing-sendmail"}});
  ASSERT_TRUE(isRedirect(send(site, Post())));
  EXPECT_EQ(db()["conf.LastNum"], "2");
}

// The name and subject hold shell syntax. They may appear in the message as text but must not run,
// so the files they mention must not turn up in the site directory.
TEST_F(MailTest, CommandComesFromSiteSettingsOnly) {
  setConf({{"MailToAdmin", "true"}});
  setSite({{"SendmailOptions", "-t -i"}});
  Post p;
  p.fields["pName"] = "$(touch pwned)";
  p.fields["pSubject"] = "`touch pwned2`; rm -rf /";
  ASSERT_TRUE(isRedirect(send(site, p)));
  // The options from the site's settings reach the command unchanged, and nothing from the post is
  // added to them.
  EXPECT_TRUE(contains(mail(), "=== -t -i\n"));
  EXPECT_FALSE(fs::exists(site.dir + "/pwned"));
  EXPECT_FALSE(fs::exists(site.dir + "/pwned2"));
}

}  // namespace
