// Board administration end to end: the password page, the settings form and
// its save, run through the real board program on real gdbm files.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

// The program links to itself by its file name.
const std::string kExe = "Palaver.cgi";

// UTF-8 text in a page's character set (EUC-KR, SHIFT_JIS).
std::string encoded(const char* charset, const std::string& utf8) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  // The buffer takes twice the input plus 8 bytes, and iconv lowers outLeft by what it writes. The
  // two syllables of kDotum are 6 bytes in UTF-8, so the buffer has 20; EUC-KR needs 4, outLeft
  // ends at 16, and the resize keeps 20 - 16 = 4 bytes.
  std::string out(utf8.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* outPtr = out.data();
  iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// Expected page text is compared byte by byte, so the font name has to be in the page's own
// character set. It must stay above kInputStyle, which reads it while the file's constants are
// being initialised in order.
const std::string kDotum = encoded("EUC-KR", "돋움");
const std::string kInputStyle = "font-family:" + kDotum +
    "; background-color:white; border-width:1; border-color:black; border-style:solid; height:19px;";
const std::string kButton25 =
    "cursor:hand; height:25px; border-width:1; border-style:ridge; border-color:#d0d0d0; background-color:#dfdfdf;";

using Fields = std::vector<std::pair<std::string, std::string>>;

// Joins the pairs in their given order, duplicates included, as "name=value" with '&' between
// them. Names and values both go through queryValue, the same encoding the tests use for values in
// a query string.
std::string formBody(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += queryValue(name) + "=" + queryValue(value);
  }
  return body;
}

// Undoes the page's escaping one kind of reference at a time, over the whole string. The order of
// the table matters: "&amp;" comes last, so "&amp;lt;" turns into the text "&lt;". Were it first,
// the later "&lt;" pass would turn that into "<", and a value that was escaped twice would look
// right.
std::string unescape(std::string s) {
  const std::pair<const char*, const char*> refs[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [ref, ch] : refs) {
    std::string out;
    size_t pos = 0, hit;
    while ((hit = s.find(ref, pos)) != std::string::npos) {
      out += s.substr(pos, hit - pos) + ch;
      // The search goes on behind the reference in the old string, so a character just put into
      // out is not looked at again in this pass.
      pos = hit + strlen(ref);
    }
    s = out + s.substr(pos);
  }
  return s;
}

// The attributes of one tag ("<input a='1' b=x c>"), values unescaped.
std::vector<std::pair<std::string, std::string>> attributes(const std::string& tag) {
  std::vector<std::pair<std::string, std::string>> attrs;
  // Skips the tag's name. A tag without a space gives npos, which is not below the size, so the
  // loop does not run and the list stays empty.
  size_t i = tag.find(' ');
  while (i < tag.size() && tag[i] != '>') {
    while (i < tag.size() && tag[i] == ' ') ++i;
    size_t start = i;
    while (i < tag.size() && tag[i] != '=' && tag[i] != ' ' && tag[i] != '>') ++i;
    std::string name = tag.substr(start, i - start);
    std::string value;
    // A name without '=', such as "checked", is still listed, with an empty value; attr's present
    // flag is what tells it from a missing one.
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      // A quoted value runs to the next quote of the same kind and may hold spaces or the other
      // quote. The closing quote must be inside the tag, because the scan continues right behind
      // it. As submitted() cuts a tag at its first '>', this relies on the page writing '>' in
      // values as a reference.
      if (tag[i] == '\'' || tag[i] == '"') {
        char quote = tag[i++];
        size_t end = tag.find(quote, i);
        value = tag.substr(i, end - i);
        i = end + 1;
      } else {
        start = i;
        while (i < tag.size() && tag[i] != ' ' && tag[i] != '>') ++i;
        value = tag.substr(start, i - start);
      }
    }
    // The name is empty when only blanks were left before the closing '>'; such a round adds
    // nothing.
    if (!name.empty()) attrs.emplace_back(name, unescape(value));
  }
  return attrs;
}

// Returns the first attribute of that name. A missing attribute and an empty one both give "", so
// a caller that must tell them apart passes present, which is set on both paths.
std::string attr(const std::vector<std::pair<std::string, std::string>>& attrs, const std::string& name,
                 bool* present = nullptr) {
  for (const auto& [n, v] : attrs)
    if (n == name) {
      if (present) *present = true;
      return v;
    }
  if (present) *present = false;
  return "";
}

// What a browser submits from the page's settings form, in page order:
// text, password and hidden inputs, checked radios and text areas.
Fields submitted(const std::string& page) {
  Fields fields;
  // Limits the scan to the first posting form and its nearest end tag, so markup from the board's
  // own page head and tail stays out. A page without such a form makes substr throw, and the test
  // fails there.
  size_t from = page.find("<form method='post'");
  size_t to = page.find("</form>", from);
  std::string form = page.substr(from, to - from);
  size_t pos = 0;
  while (true) {
    size_t input = form.find("<input ", pos);
    size_t area = form.find("<textarea ", pos);
    if (input == std::string::npos && area == std::string::npos) break;
    // Takes whichever tag comes first, which keeps page order. npos is the largest size_t, so when
    // one kind has run out the comparison picks the other without a special case.
    if (area < input) {
      size_t open = form.find('>', area);
      size_t close = form.find("</textarea>", open);
      auto attrs = attributes(form.substr(area, open - area + 1));
      std::string text = form.substr(open + 1, close - open - 1);
      // The page writes a line break right after the opening tag, and just that one is dropped. A
      // stored text that begins with an empty line thus arrives as two breaks and keeps one;
      // without this step the round trip would add a line with each save.
      if (!text.empty() && text[0] == '\n') text.erase(0, 1);  // as browsers do
      fields.emplace_back(attr(attrs, "name"), unescape(text));
      // Continues at the end tag, so that text inside the area is not searched for inputs.
      pos = close;
    } else {
      size_t end = form.find('>', input);
      // The + 1 keeps the closing '>' in the piece, where attributes() stops.
      auto attrs = attributes(form.substr(input, end - input + 1));
      std::string type = attr(attrs, "type");
      bool checked = false;
      attr(attrs, "checked", &checked);
      // Other types, such as the submit and reset buttons, send nothing, and neither does an
      // unchecked radio. A radio group in which no choice is checked is therefore missing from the
      // result altogether, which the font size test relies on.
      if (type == "text" || type == "password" || type == "hidden" || (type == "radio" && checked))
        fields.emplace_back(attr(attrs, "name"), attr(attrs, "value"));
      pos = end;
    }
  }
  return fields;
}

std::string valueOf(const Fields& fields, const std::string& name) {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  // A marker that differs from "", so a field that was not sent cannot pass for one sent empty.
  // The literal is in two parts because a hex escape takes every hex digit that follows: written
  // in one piece it would read as \x01ab and "sent".
  return "\x01" "absent";
}

// Changes the first field of that name in place, so its position in the request stays the same; an
// unknown name is added at the end.
void setField(Fields& fields, const std::string& name, const std::string& value) {
  for (auto& [n, v] : fields)
    if (n == name) {
      v = value;
      return;
    }
  fields.emplace_back(name, value);
}

// Removes every field of that name, so the request lacks it entirely. That is a different case for
// the save than an empty value.
void dropField(Fields& fields, const std::string& name) {
  std::erase_if(fields, [&](const auto& f) { return f.first == name; });
}

// Every field of a complete settings form, with plain values.
Fields fullForm(const std::string& board) {
  // The names db and mode send the request to the save of the given board. There is no "password"
  // field, so a test on a configured board has to add one.
  Fields f = {{"db", board}, {"mode", "adminsave"}};
  // Both new-password fields are empty, which a configured board accepts as "no change" and a
  // first configuration refuses. The border sizes and background colours differ from field to
  // field, so a value stored under a neighbouring record shows up in the comparison. A setting
  // added to the save needs a row here as well as in kRecords.
  const char* names[][2] = {
      {"cPassword", ""}, {"cPassword2", ""}, {"cTitle", "My Board"}, {"cMessage", "Hello"},
      {"cHomeUrl", "http://example.com/"}, {"cHomeTarget", "_top"}, {"cBackUrl", "javascript:history.back()"},
      {"cBackTarget", ""}, {"cAdminName", "Kim"}, {"cAdminEmail", "kim@example.com"},
      {"cMailToAdmin", "true"}, {"cMailToSender", "false"}, {"cLanguage", "english"}, {"cCharSet", "iso-8859-1"},
      {"cListOrder", "date"}, {"cUnderlinedLink", "true"}, {"cNameFirst", "false"}, {"cArticleNumber", "false"},
      {"cVirtualNumber", "false"}, {"cFolderIcon", "false"}, {"cDisplayAddress", "false"},
      {"cUploadEnable", "false"}, {"cTypeIcon", "false"}, {"cLinkTarget", ""}, {"cWriteMode", "admin"},
      {"cHtmlAccept", "true"}, {"cHideSearch", "true"}, {"cHighLightArticle", "-1"}, {"cArticlesPerPage", "25"},
      {"cFontSize", "3"}, {"cTableWidth", "80%"}, {"cUseSysDefHtml", "true"}, {"cHtmlHead", "<html>\r\n<body>"},
      {"cHtmlTail", "</body>\r\n</html>"}, {"cListBorderSize", "2"}, {"cNobr", "true"},
      {"cListTitleFontColor", "red"}, {"cListTitleBgColor", "#111111"}, {"cListArticleFontColor", "blue"},
      {"cListArticleBgColor", "#222222"}, {"conMouseOverBgColor", "#333333"}, {"cReserved", "Reserved Conf. By Halvard"},
      {"cReadTitleBorderSize", "3"}, {"cReadTextBorderSize", "4"}, {"cReadTitleFontColor", "green"},
      {"cReadTitleBgColor", "#444444"}, {"cReadTextFontColor", "navy"}, {"cReadTextBgColor", "#555555"},
      {"cWriteTitleFontColor", "gray"}, {"cWriteTitleBgColor", "#666666"}, {"cDefaultSubject", "Subject?"},
      {"cDefaultText", "Write here\r\n"}, {"cUseSysDefMail", "false"}, {"cMailHead", "-- head --"},
      {"cMailTail", "-- tail --"}};
  for (auto& [n, v] : names) f.emplace_back(n, v);
  return f;
}

// conf. record -> form field, as the save stores them (Title first).
const std::vector<std::pair<std::string, std::string>> kRecords = {
    {"Title", "cTitle"}, {"Message", "cMessage"}, {"HomeUrl", "cHomeUrl"}, {"HomeTarget", "cHomeTarget"},
    {"BackUrl", "cBackUrl"}, {"BackTarget", "cBackTarget"}, {"AdminName", "cAdminName"},
    {"AdminEmail", "cAdminEmail"}, {"MailToAdmin", "cMailToAdmin"}, {"MailToSender", "cMailToSender"},
    {"Language", "cLanguage"}, {"CharSet", "cCharSet"}, {"ListOrder", "cListOrder"},
    {"UnderlinedLink", "cUnderlinedLink"}, {"NameFirst", "cNameFirst"}, {"ArticleNumber", "cArticleNumber"},
    {"VirtualNumber", "cVirtualNumber"}, {"FolderIcon", "cFolderIcon"}, {"DisplayAddress", "cDisplayAddress"},
    {"UploadEnable", "cUploadEnable"}, {"TypeIcon", "cTypeIcon"}, {"LinkTarget", "cLinkTarget"},
    {"WriteMode", "cWriteMode"}, {"HtmlAccept", "cHtmlAccept"}, {"HideSearch", "cHideSearch"},
    {"HighLightArticle", "cHighLightArticle"}, {"ArticlesPerPage", "cArticlesPerPage"}, {"FontSize", "cFontSize"},
    {"TableWidth", "cTableWidth"}, {"UseSysDefHtml", "cUseSysDefHtml"}, {"HtmlHead", "cHtmlHead"},
    {"HtmlTail", "cHtmlTail"}, {"ListBorderSize", "cListBorderSize"}, {"Nobr", "cNobr"},
    {"ListTitleFontColor", "cListTitleFontColor"}, {"ListTitleBgColor", "cListTitleBgColor"},
    {"ListArticleFontColor", "cListArticleFontColor"}, {"ListArticleBgColor", "cListArticleBgColor"},
    {"onMouseOverBgColor", "conMouseOverBgColor"}, {"ReadTitleBorderSize", "cReadTitleBorderSize"},
    {"ReadTextBorderSize", "cReadTextBorderSize"}, {"ReadTitleFontColor", "cReadTitleFontColor"},
    {"ReadTitleBgColor", "cReadTitleBgColor"}, {"ReadTextFontColor", "cReadTextFontColor"},
    {"ReadTextBgColor", "cReadTextBgColor"}, {"WriteTitleFontColor", "cWriteTitleFontColor"},
    {"WriteTitleBgColor", "cWriteTitleBgColor"}, {"DefaultSubject", "cDefaultSubject"},
    {"DefaultText", "cDefaultText"}, {"UseSysDefMail", "cUseSysDefMail"}, {"MailHead", "cMailHead"},
    {"MailTail", "cMailTail"}};

// Gives each test a site directory of its own, made before it and removed after it, so that
// databases and site settings do not carry over. Tests prepare the board file, run the program
// through get() or save(), and then read the file again through records().
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override { site = makeSite(); }
  void TearDown() override { removeSite(site); }

  // Writes a board file without a single record. With no conf.Password in it, the board counts as
  // not configured yet and its settings open without a password.
  void emptyBoard(const std::string& board = "b1") { writeDb(dbPath(site, board), {}); }
  // Reads the file anew on each call and returns a copy. A map fetched before a save does not show
  // what the save changed, so tests call this again afterwards.
  std::map<std::string, std::string> records(const std::string& board = "b1") {
    return readDb(dbPath(site, board));
  }
  CgiResult save(const Fields& fields) { return postForm(site, "", formBody(fields)); }

  // A test may change site.keys, but the change reaches the program only after writeConf(site).
  Site site;
};

// ---- the password check and the password page ----

TEST_F(AdminTest, UnconfiguredBoardShowsTheFormToAnyoneWithTheGreeting) {
  emptyBoard();
  CgiResult r = get(site, "db=b1&mode=admin");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string body = r.body();
  EXPECT_TRUE(contains(body,
                       "\n<!-- Form -->\n<form method='post' action='" + kExe + "'>\n"
                       "  <input type=hidden name='db'    value='b1'>\n"
                       "  <input type=hidden name='mode'  value='adminsave'>\n"
                       "\n<!-- Configuration -->\n"))
      << body;
  // The form still has the two new-password boxes. They do not match here, since their names begin
  // with "c" right after the quote; what must be missing is the hidden field that carries a login
  // on.
  EXPECT_FALSE(contains(body, "name='password'"));
  EXPECT_TRUE(contains(body,
                       "\n<!-- alert -->\n<script language='JavaScript'>\n"
                       "  alert('Welcome my NEW MASTER. This is our first meeting, Red cell is Required.');\n"
                       "</script>\n"));
  // Defaults of an empty board, and the default language korean.
  Fields f = submitted(body);
  // The database holds nothing, so these values can only be the program's own defaults. They are
  // read through submitted(), which also shows that a browser would send them back.
  EXPECT_EQ(valueOf(f, "cHomeUrl"), "http://Your HomePage URL");
  EXPECT_EQ(valueOf(f, "cAdminEmail"), "Your Email Address");
  EXPECT_EQ(valueOf(f, "cLanguage"), "korean");
  EXPECT_EQ(valueOf(f, "cArticlesPerPage"), "10");
  // No language is stored, so the farewell on the save button comes in Korean, in EUC-KR bytes.
  EXPECT_TRUE(contains(body, "onClick=\"alert('" + encoded("EUC-KR", "보드 관리자님 안녕히 가세요.") + "')\""));
}

TEST_F(AdminTest, ConfiguredBoardWithoutPasswordShowsThePasswordPage) {
  // The boards made by makeBoard open with the password "admin"; the tests below depend on that.
  makeBoard(site, "b1");
  // The request carries list position and search values that the password page has to hand on. The
  // fval is the percent-encoded text '><script>, which must come back as references inside its
  // quoted attribute. No num is given, so the page shows 0.
  CgiResult r = get(site, "db=b1&mode=admin&page=3&ftype=1&fval=%27%3E%3Cscript%3E&backdepth=2");
  ASSERT_EQ(r.status, 0) << r.out;
  // The depth counts the pages to go back over: the hidden field is the received 2 plus this page,
  // 3, while the Back link uses the 2 as it came.
  std::string expected =
      "<table border=0>\n"
      "<form method='post' action='" + kExe + "'>\n"
      "  <input type=hidden name='db'    value='b1'>\n"
      "  <input type=hidden name='mode'  value='admin'>\n"
      "  <input type=hidden name='num'   value='0'>\n"
      "  <input type=hidden name='page'  value='3'>\n"
      "  <input type=hidden name='ftype' value='1'>\n"
      "  <input type=hidden name='fval'  value='&#39;&gt;&lt;script&gt;'>\n"
      "  <input type=hidden name='backdepth' value='3'>\n"
      "  <tr><td colspan=2>&nbsp;</td></tr>\n"
      "  <tr>\n"
      "    <td align=right><font size=2 face='arial'>Board Admin Password</font></td>\n"
      "    <td><input style='" + kInputStyle + "' type='password' name='password' size=20 maxlength=64></td>\n"
      "  </tr>\n"
      "  <tr><td colspan=2>&nbsp;</td></tr>\n"
      "  <tr><td colspan=2 align=center><input onfocus='this.blur()' style='cursor:hand; height:19px; "
      "border-width:1; border-style:ridge; border-color:#d0d0d0; background-color:#dfdfdf;' type=submit "
      "value=\"Execute &#39;admin&#39; operation\"></td></tr>\n"
      "  <tr><td colspan=2>&nbsp;</td></tr>\n"
      "  <tr><td colspan=2 align=center><a href='javascript:history.go(-2)' onfocus='this.blur()' "
      "onMouseOver=\"window.status=('Go back'); return true;\"><img src='/palaver/icon/back.gif' border=0 "
      "alt='Back'></a></td></tr>\n"
      "</form>\n"
      "</table>\n"
      "\n<!-- Script End-->\n";
  EXPECT_TRUE(contains(r.body(), expected)) << r.body();
  // The names of the new-password boxes occur in the settings form, so their absence shows that no
  // part of it was sent along.
  EXPECT_FALSE(contains(r.body(), "cPassword"));
}

TEST_F(AdminTest, PasswordPageWithoutBackdepthReloadsAndCountsOne) {
  makeBoard(site, "b1");
  CgiResult r = get(site, "db=b1&mode=admin");
  // A missing backdepth counts as 0, so the next page gets 0 + 1 = 1. The Back link becomes
  // go(-0), which makes a browser load the page again.
  EXPECT_TRUE(contains(r.body(), "<input type=hidden name='backdepth' value='1'>"));
  EXPECT_TRUE(contains(r.body(), "<a href='javascript:history.go(-0)'"));
}

TEST_F(AdminTest, WrongOrLongPasswordsShowThePageAgainWithoutMessage) {
  makeBoard(site, "b1");
  std::string hash = cryptHash("admin");
  // A typed wrong password, a long value that is no stored hash, and the
  // stored hash's typed form sent as "password" longer than 8 characters.
  for (std::string password : {std::string("wrong"), std::string("adminadminadmin"), hash + "x"}) {
    CgiResult r = get(site, "db=b1&mode=admin&password=" + queryValue(password));
    // A wrong password is an ordinary outcome: the program ends with status 0 and asks again.
    // Refused saves, in contrast, end with status 1 and an error message.
    EXPECT_EQ(r.status, 0) << password;
    EXPECT_TRUE(contains(r.body(), "value=\"Execute &#39;admin&#39; operation\"")) << password;
    EXPECT_FALSE(contains(r.body(), "Confirm Error Message")) << password;
  }
}

TEST_F(AdminTest, TypedPasswordOpensTheFormWhichCarriesATokenOn) {
  makeBoard(site, "b1");
  const std::string hash = cryptHash("admin");
  CgiResult r = get(site, "db=b1&mode=admin&password=admin");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string token = formPassword(r.body());
  // The password box takes at most 64 characters, so a longer value cannot be the typed password
  // written back to the page.
  EXPECT_GT(token.size(), 64u);
  EXPECT_TRUE(contains(r.body(), "  <input type=hidden name='password' value='" + token + "'>\n"));
  // The stored hash must not appear anywhere on the page, in the hidden field or elsewhere.
  EXPECT_FALSE(contains(r.body(), hash));
  EXPECT_TRUE(contains(r.body(),
                       "  alert('Thank you for your visiting master Admin. How about your condition.');\n"));
  // The token opens the form again; the stored hash does not.
  EXPECT_TRUE(contains(get(site, "db=b1&mode=admin&password=" + queryValue(token)).body(), "value='adminsave'"));
  // The token and the hash are sent in the same way, as the password parameter, so the different
  // answers come from the value alone.
  CgiResult byHash = get(site, "db=b1&mode=admin&password=" + queryValue(hash));
  EXPECT_TRUE(contains(byHash.body(), "value=\"Execute &#39;admin&#39; operation\""));
  EXPECT_FALSE(contains(byHash.body(), "value='adminsave'"));
}

TEST_F(AdminTest, PasswordCookieOpensTheForm) {
  makeBoard(site, "b1");
  // The cookie a typed password left behind (on any page of the site).
  const std::string cookie = cookieFrom(get(site, "db=b1&mode=list&password=admin"), "PASSWORD");
  // Stops the test when no cookie was set. Going on with an empty value would make the later
  // searches meaningless, as every page contains the empty string.
  ASSERT_GT(cookie.size(), 64u);
  // This request has no password parameter, so the cookie alone has to open the form.
  CgiResult r = get(site, "db=b1&mode=admin", "Palaver.cgi", {{"HTTP_COOKIE", "PASSWORD=" + cookie}});
  EXPECT_TRUE(contains(r.body(), "value='adminsave'"));
  EXPECT_FALSE(contains(r.body(), "Execute &#39;admin&#39; operation"));
  // The form carries a page token, never the cookie's value.
  EXPECT_GT(formPassword(r.body()).size(), 64u);
  EXPECT_FALSE(contains(r.body(), cookie));
  // A stored hash in the cookie is no password.
  CgiResult byHash = get(site, "db=b1&mode=admin", "Palaver.cgi", {{"HTTP_COOKIE", "PASSWORD=" + cryptHash("admin")}});
  EXPECT_TRUE(contains(byHash.body(), "Execute &#39;admin&#39; operation"));
}

TEST_F(AdminTest, PosterPasswordDoesNotOpenTheSettings) {
  makeBoard(site, "b1");
  // Article 12 gets a password of its own, different from the board's.
  addArticle(site, "b1", 12, 0, {{"Password", cryptHash("pw12")}});
  // The number and the password belong together, and PosterPasswordDeletesTheArticle shows that
  // the pair is accepted for a deletion. In admin mode the same pair must lead back to the
  // password page: a poster's right covers the article and not the board.
  CgiResult r = get(site, "db=b1&mode=admin&num=12&password=pw12");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.body(), "value=\"Execute &#39;admin&#39; operation\""));
  EXPECT_FALSE(contains(r.body(), "value='adminsave'"));
}

TEST_F(AdminTest, DeleteCaptionCarriesTheArticleNumber) {
  makeBoard(site, "b1");
  addArticle(site, "b1", 12, 0, {{"Password", cryptHash("pw12")}});
  // The password matches neither the article's nor the board's, so the deletion stops at the
  // password page.
  CgiResult r = get(site, "db=b1&mode=delete&num=12&password=nope");
  EXPECT_EQ(r.status, 0) << r.out;
  // The caption adds the number in brackets when an article is concerned: "delete(12)" here, plain
  // "admin" on the settings page. The hidden num field then lets the next attempt refer to the
  // same article.
  EXPECT_TRUE(contains(r.body(), "value=\"Execute &#39;delete(12)&#39; operation\"")) << r.body();
  EXPECT_TRUE(contains(r.body(), "<input type=hidden name='num'   value='12'>"));
  // The article's Thread record serves as the sign that it still exists.
  EXPECT_TRUE(records().count("12.Thread"));
}

TEST_F(AdminTest, PosterPasswordDeletesTheArticle) {
  makeBoard(site, "b1");
  addArticle(site, "b1", 12, 0, {{"Password", cryptHash("pw12")}});
  // The same request as in the test above except for the password, so the vanished record is due
  // to the accepted password.
  CgiResult r = get(site, "db=b1&mode=delete&num=12&password=pw12");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(records().count("12.Thread"));
}

TEST_F(AdminTest, UnconfiguredBoardWithAPasswordGreetsByLanguage) {
  // Some settings are stored but conf.Password is not, and that alone keeps the board
  // unconfigured.
  writeDb(dbPath(site, "b1"), {{"conf.Language", "japanese"}, {"conf.AdminName", "Taro"}});
  // The cookie's value matches nothing, yet the form opens because there is no password to check
  // against. Its presence changes the greeting, though: the stored administrator is welcomed by
  // name instead of as a new master.
  CgiResult r = get(site, "db=b1&mode=admin", "Palaver.cgi", {{"HTTP_COOKIE", "PASSWORD=abcdefghijklm"}});
  ASSERT_EQ(r.status, 0) << r.out;
  // The cookie's value stays in the cookie.
  EXPECT_FALSE(contains(r.body(), "abcdefghijklm"));
  EXPECT_TRUE(contains(r.body(),
                       "  alert('Taro" + encoded("SHIFT_JIS", " マスタ、ようこそ！何をお助けますか？?") + "');\n"));
  EXPECT_TRUE(contains(r.body(), "onClick=\"alert('" + encoded("SHIFT_JIS", "マスタ！さよなら！！") + "')\""));
}

TEST_F(AdminTest, GreetingByLanguage) {
  // The name O'Brien&Co tests the greeting's quoting. The apostrophe would end the JavaScript
  // string, so it appears as a backquote, and the ampersand as a reference. The unknown language
  // "klingon" must give the English texts.
  struct Case {
    const char* language;
    std::string greeting;
    std::string farewell;
  } cases[] = {
      {"korean", "  alert('O`Brien&amp;Co" + encoded("EUC-KR", " 게시판 관리자님 어서오세요.") + "');\n",
       encoded("EUC-KR", "보드 관리자님 안녕히 가세요.")},
      {"english", "  alert('Thank you for your visiting master O`Brien&amp;Co. How about your condition.');\n",
       "Good bye my master."},
      {"klingon", "  alert('Thank you for your visiting master O`Brien&amp;Co. How about your condition.');\n",
       "Good bye my master."},
  };
  for (const Case& c : cases) {
    // The board is made again in each round with the language of that case, under the same name.
    makeBoard(site, "b1", {{"Language", c.language}, {"AdminName", "O'Brien&Co"}});
    CgiResult r = get(site, "db=b1&mode=admin&password=admin");
    EXPECT_TRUE(contains(r.body(), c.greeting)) << c.language;
    EXPECT_TRUE(contains(r.body(), "onClick=\"alert('" + c.farewell + "')\"")) << c.language;
  }
}

// ---- the settings form ----

TEST_F(AdminTest, FormRowsAreWrittenExactly) {
  // The chosen values reach special cases of the radio rows: an empty LinkTarget has to check the
  // choice whose value is "", and a FontSize of 5 has no matching choice at all.
  makeBoard(site, "b1", {{"MailToAdmin", "true"}, {"LinkTarget", ""}, {"FontSize", "5"}, {"Title", "T"}});
  CgiResult r = get(site, "db=b1&mode=admin&password=admin");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string body = r.body();
  // Ends with the '>' of the font tag. The password row below cuts off that last character to add
  // a colour attribute before closing the tag.
  std::string labelCell = "    <td bgcolor='#FFF9E7' align=center><font size=2 face='" + kDotum + "'>";
  // Pieces of the page, copied with their line breaks and spacing. Several run from the end of one
  // row or table into the next, so a lost closing tag is noticed as well. Each piece is looked up
  // separately, so their order on the page is not tested here; FormOffersEverySettingInOrder does
  // that for the fields.
  const std::string rows[] = {
      // first table
      "\n<!-- Table -->\n<table border=1 width=675 cellpadding=2 cellspacing=0 bordercolordark=white "
      "bordercolorlight=black>\n",
      "\n<!-- Configuration -->\n  <tr><td colspan=2 align=center><hr size=1 noshade></td></tr>\n"
      "\n<!-- Web Board Information -->\n"
      "  <tr><td colspan=2 bgcolor='#FFE69D' align=center><font size=3 color=black><b>Web Board Information"
      "</b></font></td></tr>\n",
      "  <tr>\n" + labelCell.substr(0, labelCell.size() - 1) + " color=red><b>New Password</b></font></td>\n"
      "    <td><font size=2 face='" + kDotum + "'><input style='" + kInputStyle +
      "' type='password' name='cPassword' size=8 maxlength=64 value=''>&nbsp;&nbsp;<font color=red><b>"
      "Re-enter Password</b></font>&nbsp;<input style='" + kInputStyle +
      "' type='password' name='cPassword2' size=8 maxlength=64 value=''></font></td>\n  </tr>\n",
      "<input style='" + kInputStyle + "' type='text' name='cTitle' size=60 maxlength=800 value=\"T\">",
      "  <tr>\n" + labelCell + "<b>Mail to Administrator</b></font></td>\n"
      "    <td><font size=2 face='" + kDotum + "'><input type=radio name='cMailToAdmin' value='true' checked> "
      "Yes, I want to get a posting article by e-mail , <input type=radio name='cMailToAdmin' value='false'> "
      "No, don't do that</font></td>\n  </tr>\n",
      "  <tr>\n    <td bgcolor='#FFF9E7' align=center><font size=2 face='arial'><b>Link Target</b></font></td>\n"
      "    <td><font size=2 face='arial'><input type=radio name='cLinkTarget' value='_blank'> _blank New Pop "
      "Screen , <input type=radio name='cLinkTarget' value='' checked> _self Current Frame Screen (Available to "
      "Frame only)</font></td>\n  </tr>\n",
      "<input type=radio name='cHighLightArticle' value='0' checked> Today , <input type=radio "
      "name='cHighLightArticle' value='1'> 1 , ",
      "name='cArticlesPerPage' size=10 maxlength=3 value='10'></font></td>\n  </tr>\n</table>\n",
      // second table
      "  <tr><td colspan=4 align=center><hr size=1 noshade></td></tr>\n"
      "\n<!-- User Interface / Common -->\n"
      "  <tr><td colspan=4 bgcolor='#FFE69D' align=center><font size=2 color=black><b>User Interface / Common"
      "</b></font></td></tr>\n"
      "  <tr>\n" + labelCell + "<b>Font Size</b></font></td>\n"
      "    <td colspan=3><font size=2 face='" + kDotum + "'><input type=radio name='cFontSize' value='2'> "
      "General , <input type=radio name='cFontSize' value='3'> Big , <input type=radio name='cFontSize' "
      "value='4'> Huge</font></td>\n  </tr>\n",
      "  <tr><td colspan=4 bgcolor='#FFF9E7' align=center><font size=2 face='" + kDotum +
      "'><b>HTML Header (StyleSheet's OK but Do NOT insert Javascript !)</b></font></td></tr>\n"
      "  <tr><td colspan=4 align=center><textarea name='cHtmlHead' cols=95 rows=15 style='font-family:" +
      kDotum + "; font-size:9pt; background-color:white; border-width:1; border-color:black; "
      "border-style:solid;'>\n&lt;html&gt;\n",
      "  <tr>\n" + labelCell + "<b>onMouseOverBgColor</b></font></td>\n"
      "    <td><font size=2 face='" + kDotum + "'><input style='" + kInputStyle +
      "' type='text' name='conMouseOverBgColor' size=16 maxlength=10 value='#DEFADE'></font></td>\n" +
      labelCell + "Reserved</font></td>\n"
      "    <td><font size=2 face='" + kDotum + "'><input style='" + kInputStyle +
      "' type='text' name='cReserved' size=16 maxlength=50 value='Reserved Conf. By Halvard'></font></td>\n"
      "  </tr>\n",
      "<textarea name='cDefaultText' cols=65 rows=4 style='font-family:" + kDotum +
      "; background-color:white; border-width:1; border-color:black; border-style:solid;'>\n</textarea>",
      "<textarea name='cMailTail' cols=85 rows=4 style='font-family:" + kDotum +
      "; background-color:white; border-width:1; border-color:black; border-style:solid;'>\n</textarea>"
      "</td></tr>\n</table>\n",
      // button bar
      "\n<!-- Buttons -->\n<table border=0 width=675>\n  <tr>\n"
      "    <td align=left><input onfocus='this.blur()' style='" + kButton25 +
      "' type='reset' value='  Reset  '></td>\n"
      "    <td align=center><input onfocus='this.blur()' style='" + kButton25 +
      "' type=submit value='              S a v e              ' onClick=\"alert('Good bye my master.')\"></td>\n"
      "    <td align=right><a href='" + kExe + "?db=b1' onfocus='this.blur()' onMouseOver=\"window.status=("
      "'Back to the list'); return true;\"><img src='/palaver/icon/list.gif' border=0 alt='List'></a></td>\n"
      "  </tr>\n</form>\n</table>\n\n<!-- alert -->\n",
  };
  for (const std::string& row : rows) EXPECT_TRUE(contains(body, row)) << row;
  // The stored 5 gets no choice of its own and checks none of 2, 3 and 4, so a browser sends no
  // cFontSize at all.
  EXPECT_FALSE(contains(body, "name='cFontSize' value='5'"));
  EXPECT_EQ(valueOf(submitted(body), "cFontSize"), "\x01" "absent");
}

TEST_F(AdminTest, FormOffersEverySettingInOrder) {
  makeBoard(site, "b1");
  // Because submitted() leaves out unchecked radios, the comparison below also proves that each
  // radio group has a checked choice for this board's values.
  Fields f = submitted(get(site, "db=b1&mode=admin&password=admin").body());
  std::vector<std::string> names;
  // Drops cReserved, which is on the form but has no record, and merges equal names that follow
  // each other directly.
  for (const auto& [n, v] : f)
    if (n != "cReserved" && (names.empty() || names.back() != n)) names.push_back(n);
  std::vector<std::string> expected = {"db", "mode", "password", "cPassword", "cPassword2"};
  // The comparison is by position, so kRecords has to list its settings in page order. A new
  // setting goes into the table at the place where its row appears on the form.
  for (const auto& [record, field] : kRecords) expected.push_back(field);
  // The spam defence and feed block, in a table of its own below the rest.
  for (const char* field : {"cSpamGuard", "cMinPostSeconds", "cPostInterval", "cMaxLinks", "cFeed"})
    expected.push_back(field);
  // The page style (classic or modern), the last row of that block.
  expected.push_back("cPageStyle");
  EXPECT_EQ(names, expected);
}

TEST_F(AdminTest, HostileStoredValuesAreEscapedAndRoundTrip) {
  // The keys are record names, and "c" plus the key gives the form field for each of them. The
  // values try to leave the places they are written to: a double-quoted attribute, a single-quoted
  // one and a text area. MailTail begins with a line break to test the one that submitted() drops,
  // and UseSysDefHtml is false so that the board's own head and tail are used.
  const std::map<std::string, std::string> hostile = {
      {"Title", "\"><script>alert(1)</script>"},
      {"Message", "a & b <i>"},
      {"HomeUrl", "'><script>x</script>"},
      {"BackTarget", "\"'<>&"},
      {"AdminName", "O'Brien"},
      {"ListTitleBgColor", "red' onmouseover='x"},
      {"DefaultSubject", "'\"quote\"'"},
      {"DefaultText", "</textarea><script>y</script>"},
      {"HtmlHead", "<html><body>\n<b>head</b>"},
      {"HtmlTail", "</textarea><script>z</script> & <i>tail</i>"},
      {"MailHead", "</textarea>mail"},
      {"MailTail", "\nafter an empty line"},
      {"UseSysDefHtml", "false"},
  };
  makeBoard(site, "b1", hostile);
  CgiResult r = get(site, "db=b1&mode=admin&password=admin");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string body = r.body();
  // Only the form is searched for raw script tags. The board's tail contains one and is written
  // unescaped below the form by design, so searching the whole page would fail.
  size_t formStart = body.find("<form method='post'");
  size_t formEnd = body.find("</form>");
  std::string form = body.substr(formStart, formEnd - formStart);
  EXPECT_FALSE(contains(form, "<script>")) << form;
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = form.find(what); p != std::string::npos; p = form.find(what, p + 1)) ++n;
    return n;
  };
  // The form has five text areas: HTML head and tail, default text, mail head and mail tail. Three
  // of the stored values contain an end tag of their own, so without escaping the second count
  // would be 8 instead of 5.
  EXPECT_EQ(count("<textarea "), 5u);
  EXPECT_EQ(count("</textarea>"), 5u);
  // The HomeUrl, in a single-quoted attribute; the Title on the next line is in a double-quoted
  // one. Both kinds of quote have to be turned into references.
  EXPECT_TRUE(contains(form, "value='&#39;&gt;&lt;script&gt;x&lt;/script&gt;'"));
  EXPECT_TRUE(contains(form, "value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""));
  EXPECT_TRUE(contains(form, ">\n&lt;/textarea&gt;&lt;script&gt;z&lt;/script&gt; &amp; &lt;i&gt;tail&lt;/i&gt;</textarea>"));
  // The page tail still writes the board's own tail whole.
  EXPECT_TRUE(contains(body.substr(formEnd), "\n<!-- Script End-->\n" + hostile.at("HtmlTail") + "\n"));

  // What the browser sends back is what is stored.
  Fields f = submitted(body);
  for (const auto& [record, value] : hostile) EXPECT_EQ(valueOf(f, "c" + record), value) << record;
  CgiResult saved = save(f);
  ASSERT_EQ(saved.status, 0) << saved.out;
  auto db = records();
  // Compared with the raw values and not with the escaped ones: escaping belongs to the page and
  // must not reach the database.
  for (const auto& [record, value] : hostile) EXPECT_EQ(db["conf." + record], value) << record;
  // The form shows the new-password boxes empty, and sending them back that way leaves the old
  // password in force.
  EXPECT_TRUE(hashMatches("admin", db["conf.Password"]));
}

TEST_F(AdminTest, SiteSwitchesWithholdChoices) {
  // The switches are changed in memory first; writeConf then has to run before the request, since
  // the program reads the site's settings from the file.
  site.keys["AllowUpload"] = "false";
  site.keys["AllowDBhtml"] = "false";
  site.keys["AllowDBmail"] = "false";
  writeConf(site);
  // The board's stored values contradict the switches on purpose, so the test can tell a withheld
  // choice from one that was simply never set.
  makeBoard(site, "b1", {{"UseSysDefHtml", "false"}, {"HtmlHead", "<b>own</b>"}, {"HtmlTail", "own tail"},
                         {"UseSysDefMail", "false"}, {"MailHead", "mh"}, {"MailTail", "mt"},
                         {"UploadEnable", "true"}});
  CgiResult r = get(site, "db=b1&mode=admin&password=admin");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string body = r.body();
  std::string labelCell = "    <td bgcolor='#FFF9E7' align=center><font size=2 face='" + kDotum + "'>";
  EXPECT_TRUE(contains(body, "  <tr>\n" + labelCell + "<b>File Upload</b></font></td>\n"
                             "    <td align=center><font size=2 face='" + kDotum + "' color=red><i>Disabled by "
                             "system administrator</i></font><input type=hidden name='cUploadEnable' "
                             "value='false'></td>\n  </tr>\n"));
  // A withheld setting is not left out of the form but sent as a hidden input with a fixed value.
  // The save treats a missing field as an error, so without these inputs the form could not be
  // saved.
  EXPECT_TRUE(contains(body, "    <td colspan=3 align=center><font size=2 face='" + kDotum + "' color=red><i>"
                             "Disabled by system administrator, system default HTML will be applied</i></font>"
                             "<input type=hidden name='cUseSysDefHtml' value='true'><input type=hidden "
                             "name='cHtmlHead' value=''><input type=hidden name='cHtmlTail' value=''></td>\n"));
  EXPECT_TRUE(contains(body, "<i>Disabled by system administrator, system default signature will be applied</i>"));
  EXPECT_FALSE(contains(body, "<textarea name='cHtmlHead'"));
  EXPECT_FALSE(contains(body, "<textarea name='cMailHead'"));
  EXPECT_FALSE(contains(body, "name='cUploadEnable' value='true'"));

  // Posting the untouched form stores the fixed values: the board's own HTML and mail texts are
  // replaced by empty ones, and are not kept for a time when the switches are on again.
  ASSERT_EQ(save(submitted(body)).status, 0);
  auto db = records();
  EXPECT_EQ(db["conf.UploadEnable"], "false");
  EXPECT_EQ(db["conf.UseSysDefHtml"], "true");
  EXPECT_EQ(db["conf.HtmlHead"], "");
  EXPECT_EQ(db["conf.HtmlTail"], "");
  EXPECT_EQ(db["conf.UseSysDefMail"], "true");
  EXPECT_EQ(db["conf.MailHead"], "");
  EXPECT_EQ(db["conf.MailTail"], "");
}

TEST_F(AdminTest, OverlongTitleEndsTheRequest) {
  // The form's title field takes at most 800 characters, so the test puts this longer title
  // straight into the database.
  makeBoard(site, "b1", {{"Title", std::string(1001, 'x')}});
  CgiResult r = get(site, "db=b1&mode=admin&password=admin");
  // The program gives up with status 1 and a message instead of cutting the title. The text is
  // looked for in the whole output, headers included.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "hprintf() : Message is too long"));
}

// ---- the settings save ----

TEST_F(AdminTest, FirstConfigurationStoresEverySetting) {
  emptyBoard();
  Fields f = fullForm("b1");
  // The two entries differ only in their outer blanks. They have to count as equal, and the
  // password that works afterwards is "secret" without blanks.
  setField(f, "cPassword", "secret ");
  setField(f, "cPassword2", " secret");
  setField(f, "cAdminName", "  Kim Lee  ");
  setField(f, "cAdminEmail", " kim@example.com ");
  setField(f, "cCharSet", "  euc-kr ");
  // Not a number, yet accepted: the loop below expects "abc" to be stored just as it was sent.
  setField(f, "cArticlesPerPage", "abc");
  CgiResult r = save(f);
  ASSERT_EQ(r.status, 0) << r.out;
  // A successful save answers with a page that leads on to the first page of the list at once,
  // with a delay of 0 seconds.
  EXPECT_TRUE(contains(r.body(), "  <meta http-equiv=\"refresh\" content=\"0; url=" + kExe +
                                     "?db=b1&mode=list&page=1&ftype=6&fval="));
  auto db = records();
  // One record for each setting plus conf.Password, so an extra record fails the test too. The
  // size has to be checked before the lines below, as operator[] adds an empty entry for a key
  // that is missing.
  EXPECT_EQ(db.size(), kRecords.size() + 1);
  EXPECT_EQ(db["conf.Password"].substr(0, 3), "$y$");
  EXPECT_TRUE(hashMatches("secret", db["conf.Password"]));
  for (const auto& [record, field] : kRecords) {
    // Settings are stored as sent, with three exceptions: name, e-mail and character set lose
    // their outer blanks. Blanks inside stay, as in "Kim Lee".
    std::string expected = valueOf(f, field);
    if (record == "AdminName") expected = "Kim Lee";
    if (record == "AdminEmail") expected = "kim@example.com";
    if (record == "CharSet") expected = "euc-kr";
    EXPECT_EQ(db["conf." + record], expected) << record;
  }
  // count() does not add keys, so it can show absence. Saving settings does not start an article
  // count, and the cReserved field is accepted without being stored.
  EXPECT_FALSE(db.count("conf.LastNum"));
  EXPECT_FALSE(db.count("conf.Reserved"));

  // The board is configured now: the list no longer greets, the settings ask.
  CgiResult again = get(site, "db=b1&mode=admin");
  EXPECT_TRUE(contains(again.body(), "Execute &#39;admin&#39; operation"));
  CgiResult open = get(site, "db=b1&mode=admin&password=secret");
  EXPECT_TRUE(contains(open.body(), "value='adminsave'"));
}

TEST_F(AdminTest, RefusedSavesStoreNothing) {
  struct Case {
    const char* what;
    // Changes made to a complete form, first the fields in set and then those in drop. "second
    // absent" needs both: it fills in cPassword and removes cPassword2.
    std::vector<std::pair<std::string, std::string>> set;
    // Dropped fields are missing from the request, which the save tells apart from empty ones. An
    // empty cBackTarget is stored without complaint, while a missing cFontSize is refused as null.
    std::vector<std::string> drop;
    std::string message;
  } cases[] = {
      {"no password at first", {}, {}, "You must specify the password, when you configure a db at first time."},
      {"blank password at first", {{"cPassword", "  "}, {"cPassword2", "  "}}, {},
       "You must specify the password, when you configure a db at first time."},
      {"absent password at first", {}, {"cPassword", "cPassword2"},
       "You must specify the password, when you configure a db at first time."},
      {"passwords differ", {{"cPassword", "abc"}, {"cPassword2", "abd"}}, {}, "Two passwords must be same."},
      {"second absent", {{"cPassword", "abc"}}, {"cPassword2"}, "Two passwords must be same."},
      {"blank name", {{"cPassword", "abc"}, {"cPassword2", "abc"}, {"cAdminName", "   "}}, {},
       "The field for the administrator&#39;s name must be specify."},
      {"no email", {{"cPassword", "abc"}, {"cPassword2", "abc"}, {"cAdminEmail", " "}}, {},
       "The field for the administrator&#39;s e-mail must be specify."},
      {"default email", {{"cPassword", "abc"}, {"cPassword2", "abc"}, {"cAdminEmail", "Your Email Address"}}, {},
       "Administrator&#39;s e-mail address is incorrect."},
      {"no font size", {{"cPassword", "abc"}, {"cPassword2", "abc"}}, {"cFontSize"},
       "Value string is null on key conf.FontSize. Null pointer can not be stored."},
      {"no mail tail", {{"cPassword", "abc"}, {"cPassword2", "abc"}}, {"cMailTail"},
       "Value string is null on key conf.MailTail. Null pointer can not be stored."},
  };
  for (const Case& c : cases) {
    // Every case starts from an empty board, so the password rules of a first configuration apply
    // and a single leftover record is noticed.
    emptyBoard();
    Fields f = fullForm("b1");
    for (const auto& [n, v] : c.set) setField(f, n, v);
    for (const auto& n : c.drop) dropField(f, n);
    CgiResult r = save(f);
    EXPECT_EQ(r.status, 1) << c.what;
    std::string shown = r.body();
    // hError shows the apostrophe as is or as a reference; accept both.
    std::string plain = c.message;
    // Searches from the start each time until no reference is left. It ends because the apostrophe
    // put in cannot form a new reference.
    for (size_t p; (p = plain.find("&#39;")) != std::string::npos;) plain.replace(p, 5, "'");
    EXPECT_TRUE(contains(shown, c.message) || contains(shown, plain)) << c.what << "\n" << shown;
    // A refused save must leave nothing half done. The case without cMailTail shows it best: that
    // is the last setting in kRecords, and the ones before it must not have been stored either.
    EXPECT_TRUE(records().empty()) << c.what;
  }
}

TEST_F(AdminTest, ConfiguredBoardKeepsItsPasswordWhenTheFieldsAreEmpty) {
  makeBoard(site, "b1", {{"Title", "old"}});
  // The article is there to show that saving the settings leaves the other records of the same
  // database file alone.
  addArticle(site, "b1", 1, 0);
  Fields f = fullForm("b1");
  // This is the current password, which permits the save. The new-password fields of the form stay
  // empty, so the stored hash has to remain valid.
  f.emplace_back("password", "admin");
  CgiResult r = save(f);
  ASSERT_EQ(r.status, 0) << r.out;
  auto db = records();
  EXPECT_TRUE(hashMatches("admin", db["conf.Password"]));
  EXPECT_EQ(db["conf.Title"], "My Board");
  // The article counter is in the conf. group like the settings but has no form field, so the save
  // must not reset or remove it.
  EXPECT_EQ(db["conf.LastNum"], "1");
  EXPECT_EQ(db["1.Subject"], "subject 1");
}

TEST_F(AdminTest, PasswordChangeAndWrongPasswordOnSave) {
  makeBoard(site, "b1", {{"Title", "old"}});
  Fields f = fullForm("b1");
  setField(f, "cPassword", "newpw");
  setField(f, "cPassword2", "newpw");
  // Without password, with a wrong one, with the poster rule's mode: the page.
  for (const char* password : {"", "wrong"}) {
    Fields attempt = f;
    // For the empty entry no field is added, so the first round tests a request without any
    // password.
    if (*password) attempt.emplace_back("password", password);
    CgiResult r = save(attempt);
    EXPECT_EQ(r.status, 0) << password;
    // The caption names "adminsave", so the page asks for the password of the interrupted save and
    // not for a new visit to the form.
    EXPECT_TRUE(contains(r.body(), "value=\"Execute &#39;adminsave&#39; operation\"")) << password;
    // The form would set the title to "My Board"; the old title therefore proves that the save did
    // not take place.
    EXPECT_EQ(records()["conf.Title"], "old");
  }
  // The stored hash is no password either.
  Fields byHash = f;
  byHash.emplace_back("password", cryptHash("admin"));
  EXPECT_TRUE(contains(save(byHash).body(), "value=\"Execute &#39;adminsave&#39; operation\""));
  EXPECT_EQ(records()["conf.Title"], "old");
  f.emplace_back("password", "admin");
  // The old password permits the change and the new one is stored by it, so both have to be in the
  // same request.
  ASSERT_EQ(save(f).status, 0);
  EXPECT_EQ(records()["conf.Password"].substr(0, 3), "$y$");
  EXPECT_TRUE(hashMatches("newpw", records()["conf.Password"]));
  // The old password must stop working with the very next request.
  EXPECT_TRUE(contains(get(site, "db=b1&mode=admin&password=admin").body(), "Execute &#39;admin&#39; operation"));
}

TEST_F(AdminTest, LanguagesRoundTripTheirBytes) {
  makeBoard(site, "b1", {{"Language", "korean"}});
  Fields f = fullForm("b1");
  f.emplace_back("password", "admin");
  // The title is in EUC-KR while the same save switches the board to Japanese. The program has to
  // store and show the bytes unchanged, without converting them to the new language's character
  // set.
  std::string korean = encoded("EUC-KR", "게시판 제목");
  setField(f, "cTitle", korean);
  setField(f, "cLanguage", "japanese");
  ASSERT_EQ(save(f).status, 0);
  auto db = records();
  EXPECT_EQ(db["conf.Title"], korean);
  EXPECT_EQ(db["conf.Language"], "japanese");
  CgiResult r = get(site, "db=b1&mode=admin&password=admin");
  // The title's EUC-KR bytes and the Shift_JIS greeting checked below are on the same page, each
  // in its own encoding. The name in the greeting, Kim, comes from the form that was just saved.
  EXPECT_TRUE(contains(r.body(), "name='cTitle' size=60 maxlength=800 value=\"" + korean + "\">"));
  EXPECT_TRUE(contains(r.body(), "<input type=radio name='cLanguage' value='japanese' checked> Japanese"));
  EXPECT_TRUE(contains(r.body(), "  alert('Kim" + encoded("SHIFT_JIS", " マスタ、ようこそ！何をお助けますか？?") + "');\n"));
}

}  // namespace
