// The modern page style (conf.PageStyle "modern", site key DefaultPageStyle):
// the frame and the accessible markup of every page, the same records and
// mail as a classic board for the same requests, and board colours made
// safe for CSS.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kCenter = "PalaverAdmin.cgi";

std::map<std::string, std::string> boardConf(const std::string& style,
                                             const std::map<std::string, std::string>& more = {}) {
  std::map<std::string, std::string> conf = {{"Title", "Garden <club> & friends"},
                                             {"PageStyle", style},
                                             {"MailToAdmin", "true"},
                                             {"MailToSender", "true"},
                                             {"LastNum", "0"}};
  for (const auto& [k, v] : more) conf[k] = v;
  return conf;
}

// Every tag of a kind in the page, e.g. all "<input ...>".
std::vector<std::string> tags(const std::string& page, const std::string& name) {
  std::vector<std::string> out;
  std::regex re("<" + name + "\\b[^>]*>", std::regex::icase);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

// text as a form value (application/x-www-form-urlencoded).
std::string formValue(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The custom properties the page declares.
std::string rootStyle(const std::string& page) {
  std::size_t at = page.find("<style>:root{");
  if (at == std::string::npos) return "";
  at += 13;
  return page.substr(at, page.find('}', at) - at);
}

class ModernTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = makeSite();
    makeBoard(site, "m", boardConf("modern"));
    addArticle(site, "m", 1, 0, {{"Subject", "First <b>post</b>"}, {"Text", "Hello https://example.com/ world"}});
    addArticle(site, "m", 2, 1, {{"Subject", "Re: first"}});
  }
  void TearDown() override { removeSite(site); }
  Site site;
};

TEST_F(ModernTest, EveryPageHasTheFrameLabelsAndTextAlternatives) {
  struct Page {
    std::string query;
    bool indexed;  // a page search engines should list
  };
  const std::vector<Page> pages = {
      {"db=m", true},
      {"db=m&fval=first&fsubject=1", true},
      {"db=m&mode=read&num=1", true},
      {"db=m&mode=write", false},
      {"db=m&mode=reply&num=1", false},
      {"db=m&mode=modify&num=1&password=admin", false},
      {"db=m&mode=admin&password=admin", false},
      {"db=m&mode=admin", false},  // the password page
      {"db=m&mode=stat", false},
      {"db=m&mode=read&num=99", false},  // the error page
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.query);
    CgiResult r = get(site, p.query);
    const std::string page = r.body();
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n", 0), 0u) << page.substr(0, 200);
    EXPECT_TRUE(contains(page, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
    EXPECT_TRUE(contains(page, "<link rel=\"stylesheet\" href=\"/palaver/message/palaver.css\">"));
    EXPECT_TRUE(contains(page, "<link rel=\"icon\" href=\"/palaver/icon/favicon.svg\""));
    EXPECT_FALSE(contains(page, "this.blur()"));
    EXPECT_EQ(contains(page, "<meta name=\"robots\" content=\"noindex\">"), !p.indexed);
    EXPECT_TRUE(contains(page, "</body>\n</html>\n"));
    for (const char* kind : {"input", "textarea", "select"}) {
      for (const std::string& tag : tags(page, kind)) {
        if (contains(tag, "type=hidden") || contains(tag, "type='hidden'") ||
            contains(tag, "type=submit") || contains(tag, "type='submit'") ||
            contains(tag, "type='reset'") || contains(tag, "type='button'"))
          continue;
        EXPECT_TRUE(contains(tag, "aria-label='") || contains(tag, "id='")) << tag;
      }
    }
    for (const std::string& tag : tags(page, "img")) EXPECT_TRUE(contains(tag, " alt=")) << tag;
    // No status-bar or pop-up script: a modern page runs only its confirmations.
    for (const char* script : {"onMouseOver=", "OnMouseOver=", "onMouseOut=", "window.status", "na_open_window"})
      EXPECT_FALSE(contains(page, script)) << script;
  }
}

// The password page's back link needs no script on modern pages: it is the
// list (classic pages go back in the browser's history).
TEST_F(ModernTest, PasswordPageGoesBackToTheListWithoutScript) {
  makeBoard(site, "c", boardConf("classic"));
  const std::string modern = get(site, "db=m&mode=delete&num=1&backdepth=2").body();
  EXPECT_TRUE(contains(modern, "<a href='Palaver.cgi?db=m' ><img src='/palaver/icon/back.gif'")) << modern;
  EXPECT_FALSE(contains(modern, "javascript:"));
  const std::string classic = get(site, "db=c&mode=delete&num=1&backdepth=2").body();
  EXPECT_TRUE(contains(classic, "<a href='javascript:history.go(-2)' onfocus='this.blur()' "
                                "onMouseOver=\"window.status=('Go back'); return true;\"><img src='/palaver/icon/back.gif'"))
      << classic;
}

// Icons come as SVG drawings where the site has them beside the GIFs; a
// classic board and an icon without a drawing keep the GIF.
TEST_F(ModernTest, IconsAreSvgDrawingsWhereTheSiteHasThem) {
  std::filesystem::create_directories(site.dir + "/icon/type");
  for (const char* drawing : {"list.svg", "write.svg", "reload.svg", "dbcenter.svg", "open.svg", "close.svg",
                              "help.svg", "type/default.svg", "modify.svg", "helpwrite.svg"})
    writeFile(site.dir + "/icon/" + drawing, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
  makeBoard(site, "c", boardConf("classic"));
  addArticle(site, "c", 1, 0);
  struct Case {
    std::string query;
    std::vector<std::string> svg, gif;  // image paths under /palaver/
  };
  const std::vector<Case> cases = {
      {"db=m", {"icon/write.svg", "icon/reload.svg", "icon/dbcenter.svg", "icon/open.svg", "icon/help.svg"},
       {"icon/admin.gif", "icon/stat.gif", "icon/blank.gif"}},  // blank.svg absent here
      {"db=m&mode=read&num=1", {"icon/list.svg", "icon/modify.svg", "icon/write.svg"},
       {"icon/delete.gif", "icon/reply.gif"}},
      {"db=m&mode=write", {"icon/list.svg", "icon/helpwrite.svg"}, {}},
      {"db=c", {}, {"icon/write.gif", "icon/reload.gif", "icon/dbcenter.gif", "icon/help.gif"}},
      {"db=c&mode=read&num=1", {}, {"icon/list.gif", "icon/modify.gif"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string page = get(site, c.query).body();
    for (const std::string& svg : c.svg) EXPECT_TRUE(contains(page, "src='/palaver/" + svg + "'")) << svg;
    for (const std::string& gif : c.gif) EXPECT_TRUE(contains(page, "src='/palaver/" + gif + "'")) << gif;
    EXPECT_EQ(contains(page, ".svg'"), !c.svg.empty());
  }
}

TEST_F(ModernTest, ListHasCaptionHeaderCellsAndCurrentPage) {
  const std::string page = get(site, "db=m").body();
  EXPECT_TRUE(contains(page, "<title>Garden &lt;club&gt; &amp; friends</title>"));
  EXPECT_TRUE(contains(page, "<meta name=\"description\" content=\"Garden &lt;club&gt; &amp; friends - bulletin board\">"));
  EXPECT_TRUE(contains(page, "<caption>Garden &lt;club&gt; &amp; friends</caption>"));
  EXPECT_TRUE(contains(page, "<th scope=col align=center class='plv-subject'>"));
  EXPECT_TRUE(contains(page, "aria-current='page'"));
  EXPECT_TRUE(contains(page, "class='plv-list'"));
  // Same texts and links as the classic page.
  EXPECT_TRUE(contains(page, "First &lt;b&gt;post&lt;/b&gt;"));
  EXPECT_TRUE(contains(page, "href='Palaver.cgi?db=m&mode=read&num=1&page=1&ftype=6&fval=&backdepth=1'"));
}

TEST_F(ModernTest, LanguageOfThePage) {
  for (const auto& [language, lang] :
       std::vector<std::pair<std::string, std::string>>{{"english", "en"}, {"korean", "ko"}, {"japanese", "ja"}}) {
    makeBoard(site, "l" + lang, boardConf("modern", {{"Language", language}, {"CharSet", "utf-8"}}));
    const std::string page = get(site, "db=l" + lang).body();
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"" + lang + "\">\n<head>\n<meta charset=\"utf-8\">", 0), 0u)
        << page.substr(0, 200);
  }
}

TEST_F(ModernTest, ClassicAndUnknownStylesKeepTheClassicPage) {
  for (const char* style : {"classic", "", "Modern", "modern "}) {
    makeBoard(site, "c", boardConf(style));
    const std::string page = get(site, "db=c").body();
    EXPECT_FALSE(contains(page, "<!DOCTYPE")) << style;
    EXPECT_TRUE(contains(page, "onfocus='this.blur()'")) << style;
  }
}

TEST_F(ModernTest, HostileColoursNeverLeaveTheirCssValue) {
  const std::vector<std::string> hostile = {
      "red;}</style><script>alert(1)</script>", "#fff\" onload=\"x", "expression(alert(1))",
      "url(javascript:alert(1))", "black;background:url(//evil.example/x)", "#12345g", "</style>",
  };
  for (const std::string& value : hostile) {
    SCOPED_TRACE(value);
    makeBoard(site, "h", boardConf("modern", {{"ListTitleFontColor", value}, {"ListTitleBgColor", value},
                                              {"ListArticleFontColor", value}, {"ReadTextBgColor", value},
                                              {"WriteTitleFontColor", value}, {"onMouseOverBgColor", value},
                                              {"TableWidth", value}, {"FontSize", value}}));
    addArticle(site, "h", 1, 0);
    for (const char* query : {"db=h", "db=h&mode=read&num=1", "db=h&mode=write"}) {
      const std::string page = get(site, query).body();
      const std::string props = rootStyle(page);
      ASSERT_FALSE(props.empty()) << query;
      EXPECT_TRUE(std::regex_match(props, std::regex("([-a-z]+:(#[0-9a-f]{6}|[0-9]+(px|%));)+"))) << props;
      EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    }
  }
}

TEST_F(ModernTest, TextColoursReadableOnTheBoardsBackgrounds) {
  makeBoard(site, "p", boardConf("modern", {{"ListArticleFontColor", "#777777"}, {"ListArticleBgColor", "#888888"},
                                            {"ListTitleFontColor", "navy"}, {"ListTitleBgColor", "#F1FDF1"},
                                            {"ReadTextFontColor", "yellow"}, {"ReadTextBgColor", "white"},
                                            {"ReadTitleFontColor", "white"}, {"ReadTitleBgColor", "navy"}}));
  const std::string props = rootStyle(get(site, "db=p").body());
  EXPECT_TRUE(contains(props, "--list-bg:#888888;--list-fg:#000000;")) << props;       // poor: black
  EXPECT_TRUE(contains(props, "--list-title-bg:#f1fdf1;--list-title-fg:#000080;")) << props;  // kept
  EXPECT_TRUE(contains(props, "--read-text-bg:#ffffff;--read-text-fg:#000000;")) << props;
  EXPECT_TRUE(contains(props, "--read-title-bg:#000080;--read-title-fg:#ffffff;")) << props;
  EXPECT_TRUE(contains(props, "--width:650px;")) << props;
}

// The same requests on a classic and on a modern board store the same
// records and send the same mail.
TEST(ModernSameEffects, RecordsAndMailMatchTheClassicBoard) {
  std::map<std::string, std::map<std::string, std::string>> records;
  std::map<std::string, std::string> mails;
  for (const std::string style : {"classic", "modern"}) {
    Site site = makeSite();
    makeBoard(site, "b", boardConf(style));
    auto post = [&](const std::string& body) {
      CgiResult r = postForm(site, "", body);
      EXPECT_TRUE(contains(r.body(), "http-equiv=\"refresh\"")) << style << " " << body << r.body();
    };
    const std::string fields = "&page=1&ftype=6&fval=&pEmail=kim%40example.com&pAttachText=";
    post("db=b&mode=writesave&num=0" + fields + "&pName=Kim&pSubject=Hello&pText=one%0Atwo&pPassword=pw1");
    post("db=b&mode=writesave&num=1" + fields + "&pName=Lee&pSubject=Re%3A+Hello&pText=answer&pPassword=pw2");
    post("db=b&mode=modifysave&num=2&password=pw2" + fields + "&pName=Lee&pSubject=Changed&pText=new&pPassword=pw2");
    post("db=b&mode=delete&num=1&password=admin");
    std::map<std::string, std::string> db = readDb(dbPath(site, "b"));
    db.erase("conf.PageStyle");
    for (auto it = db.begin(); it != db.end();) {
      // Times and password hashes (salted) differ from run to run.
      const std::string& key = it->first;
      if (key.ends_with(".Date") || key.ends_with(".Password") || key.starts_with("spam.") ||
          key.starts_with("order."))
        it = db.erase(it);
      else
        ++it;
    }
    records[style] = db;
    mails[style] = readFile(site.dir + "/mail.out");
    removeSite(site);
  }
  EXPECT_EQ(records["classic"], records["modern"]);
  EXPECT_FALSE(mails["classic"].empty());
  EXPECT_EQ(mails["classic"], mails["modern"]);
}

TEST(ModernCenter, DefaultPageStyleMakesTheCentersPagesModern) {
  for (const std::string style : {"classic", "modern"}) {
    Site site = makeSite({{"DefaultPageStyle", style}});
    CgiResult r = postForm(site, "", "mode=list&password=4817", kCenter);
    EXPECT_EQ(r.body().rfind("<!DOCTYPE html>", 0) == 0, style == "modern") << r.body().substr(0, 300);
    if (style == "modern") {
      EXPECT_TRUE(contains(r.body(), "<meta name=\"robots\" content=\"noindex\">"));
      EXPECT_FALSE(contains(r.body(), "this.blur()"));
      for (const std::string& tag : tags(r.body(), "img")) EXPECT_TRUE(contains(tag, " alt=")) << tag;
    }
    removeSite(site);
  }
}

// The Center's pop-up windows (the editors and the page that closes them
// after saving) and its other pages get the modern frame too.
TEST(ModernCenter, PopUpWindowsHaveTheFrameLabelsAndHeaderCells) {
  Site site = makeSite({{"DefaultPageStyle", "modern"}, {"DefaultCharSet", "utf-8"}});
  const std::string saveMessages =
      "mode=messagesave&password=4817&cHtmlHead=h&cHtmlTail=t&cMailHead=mh&cMailTail=mt";
  struct Page {
    std::string body;
    bool form;  // a page with fields and header cells
  };
  const std::vector<Page> pages = {
      {"mode=message&password=4817", true},
      {"mode=config&password=4817", true},
      {"mode=newpass&password=4817", false},
      {"mode=list&password=4817", true},
      {"", false},  // the login page
      {saveMessages, false},
      // Saves the configuration as it is, so the pages after it stay modern.
      {"mode=configsave&password=4817&cConfig=" + formValue(readFile(site.dir + "/Palaver.conf")), false},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.body);
    CgiResult r = postForm(site, "", p.body, kCenter);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string page = r.body();
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n", 0), 0u)
        << page.substr(0, 200);
    EXPECT_TRUE(contains(page, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
    EXPECT_TRUE(contains(page, "<meta name=\"robots\" content=\"noindex\">"));
    EXPECT_TRUE(contains(page, "<link rel=\"stylesheet\" href=\"/palaver/message/palaver.css\">"));
    EXPECT_TRUE(contains(page, "</body>\n</html>\n"));
    for (const char* script : {"this.blur()", "onMouseOver=", "window.status", "onLoad="})
      EXPECT_FALSE(contains(page, script)) << script;
    if (p.form) {
      EXPECT_TRUE(contains(page, "<th scope=col")) << page;
    }
    for (const char* kind : {"input", "textarea"}) {
      for (const std::string& tag : tags(page, kind)) {
        if (contains(tag, "type='hidden'") || contains(tag, "type='submit'") || contains(tag, "type='button'") ||
            contains(tag, "type='image'"))
          continue;
        EXPECT_TRUE(contains(tag, "aria-label='") || contains(tag, "id='")) << tag;
      }
    }
    for (const std::string& tag : tags(page, "img")) EXPECT_TRUE(contains(tag, " alt=")) << tag;
  }
  // The labels the editors' text areas carry.
  const std::string editor = postForm(site, "", "mode=message&password=4817", kCenter).body();
  EXPECT_TRUE(contains(editor, "<label for='cHtmlHead'>HTML Header</label>"));
  EXPECT_TRUE(contains(editor, "<textarea name='cHtmlHead' rows=6 cols=80 style='"));
  EXPECT_TRUE(contains(postForm(site, "", "mode=config&password=4817", kCenter).body(),
                       "aria-label='Global Configuration'>"));
  const std::string saved = postForm(site, "", saveMessages, kCenter).body();
  EXPECT_TRUE(contains(saved, "close();"));
  // A tab that may not be closed by script leads back to the Center.
  EXPECT_TRUE(contains(saved, "<p>Saved.</p>\n<p><a class='plv-button' href='")) << saved;
  EXPECT_TRUE(contains(saved, "'>DataBase Center</a></p>")) << saved;
  removeSite(site);
}

TEST(ModernCenter, NewBoardsOfAUtf8SiteStartModernWithTheSpamGuard) {
  for (const std::string charset : {"utf-8", ""}) {
    Site site = makeSite({{"DefaultCharSet", charset}});
    CgiResult r = postForm(site, "", "mode=create&db=fresh&password=4817", kCenter);
    ASSERT_EQ(r.status, 0) << r.out;
    std::map<std::string, std::string> db = readDb(dbPath(site, "fresh"));
    if (charset == "utf-8") {
      EXPECT_EQ(db["conf.PageStyle"], "modern");
      EXPECT_EQ(db["conf.SpamGuard"], "true");
    } else {
      EXPECT_TRUE(db.empty());
    }
    removeSite(site);
  }
}

// Modern pages work without JavaScript: no page opens a window or goes back
// by script (the confirmation dialogs aside), and every link that replaces
// one (the window buttons, the ways back, a board's own Home and Back
// settings) leads to a page that exists.
namespace nojs {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The links of a page that stand for a script on classic pages.
std::vector<std::string> replacedLinks(const std::string& page) {
  std::vector<std::string> out;
  std::regex re("<a ([^>]*)>(<img [^>]*alt='(Back|Home|List)'|[^<]*</a>)", std::regex::icase);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator(); ++it) {
    const std::string attrs = (*it)[1].str();
    const bool button = contains(attrs, "class='plv-button'") || contains(attrs, "target='_blank'");
    if (!button && (*it)[3].str().empty()) continue;
    std::smatch href;
    if (std::regex_search(attrs, href, std::regex("href='([^']*)'"))) out.push_back(href[1].str());
  }
  return out;
}

std::string unescapeAttr(std::string text) {
  for (std::size_t at; (at = text.find("&amp;")) != std::string::npos;) text.replace(at, 5, "&");
  return text;
}

// The page a link leads to works: a program's page that is no error page,
// or a file the site ships (HtmlBasePath itself is the front page).
void expectWorks(const Site& site, const std::string& link) {
  SCOPED_TRACE(link);
  const std::string url = unescapeAttr(link);
  for (const std::string& program : {std::string("Palaver.cgi"), kCenter}) {
    if (url.rfind(program + "?", 0) == 0 || url == program) {
      const std::string query = url.size() > program.size() ? url.substr(program.size() + 1) : "";
      CgiResult r = get(site, query, program);
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.body().rfind("<!DOCTYPE html>", 0), 0u) << r.body().substr(0, 200);
      EXPECT_FALSE(contains(r.body(), "Confirm Error Message")) << r.body();
      return;
    }
  }
  ASSERT_EQ(url.rfind("/palaver/", 0), 0u);
  const std::string file = url.substr(9);
  if (!file.empty()) {
    EXPECT_TRUE(std::filesystem::exists(std::string(PALAVER_SOURCE_DIR) + "/site/base/" + file));
  }
}

}  // namespace nojs

TEST(ModernWithoutScript, NoScriptedNavigationAndEveryReplacementLinkWorks) {
  Site site = makeSite({{"DefaultPageStyle", "modern"}, {"DefaultCharSet", "utf-8"}});
  // The board's own links: the default Back (history.back()) and a Home
  // that is a script.
  makeBoard(site, "m", boardConf("modern", {{"HomeUrl", " \tJavaScript:alert(1)"}}));
  addArticle(site, "m", 1, 0, {{"Subject", "First"}});
  struct Page {
    std::string program, query;
    int replaced;  // at least this many links stand for a script on classic pages
    bool error = false;  // an error page (a failing status)
  };
  const std::vector<Page> pages = {
      {"Palaver.cgi", "db=m", 2},  // Home and Back
      {"Palaver.cgi", "db=m&mode=read&num=1&backdepth=1", 1},
      {"Palaver.cgi", "db=m&mode=write&backdepth=1", 1},
      {"Palaver.cgi", "db=m&mode=reply&num=1&backdepth=1", 1},
      {"Palaver.cgi", "db=m&mode=delete&num=1&backdepth=2", 1},
      {"Palaver.cgi", "db=m&mode=admin&password=admin&backdepth=1", 1},
      {"Palaver.cgi", "db=m&mode=stat", 0},
      {"Palaver.cgi", "db=m&mode=read&num=99", 1, true},  // the error page: Go Back
      {"Palaver.cgi", "db=m&mode=sync&password=admin", 1},  // Close Window
      {kCenter, "", 1},  // the login page: Back
      {kCenter, "mode=list&password=4817", 6},  // VIEW STAT CONF SYNC, MESSAGES, CONFIGURATION
      {kCenter, "mode=newpass&password=4817", 0},
      {kCenter, "mode=nosuchmode&password=4817", 1, true},  // the Center's error page
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.query);
    CgiResult r = p.program == kCenter ? postForm(site, "", p.query, kCenter) : get(site, p.query);
    ASSERT_EQ(r.status != 0, p.error) << r.out;
    const std::string page = r.body();
    ASSERT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u) << page.substr(0, 200);
    // Field values (the settings form shows the Back URL as it is stored) are text, not links.
    const std::string markup = std::regex_replace(nojs::lower(page), std::regex("value=('[^']*'|\"[^\"]*\")"), "");
    for (const char* script : {"javascript:", "window.open", "history.", "self.close", "fork(", "term()"})
      EXPECT_FALSE(contains(markup, script)) << script << "\n" << page;
    const std::vector<std::string> links = nojs::replacedLinks(page);
    EXPECT_GE(static_cast<int>(links.size()), p.replaced) << page;
    for (const std::string& link : links) nojs::expectWorks(site, link);
  }
  // The Center's window buttons open new tabs, with the same words, the
  // board's name and the token URL-encoded.
  const std::string catalogue = postForm(site, "", "mode=list&password=4817", kCenter).body();
  for (const char* button :
       {"<a class='plv-button' href='Palaver.cgi?db=m&amp;mode=list' target='_blank' rel='noopener noreferrer'>VIEW</a>",
        "<a class='plv-button' href='Palaver.cgi?db=m&amp;mode=stat' target='_blank' rel='noopener noreferrer'>STAT</a>",
        ">CONF</a>", ">SYNC</a>", ">MODIFY MESSAGES</a>", ">GLOBAL CONFIGURATION</a>"})
    EXPECT_TRUE(contains(catalogue, button)) << button << "\n" << catalogue;
  // The change-password page goes back to the catalogue by a form that
  // carries the token (never in the address).
  const std::string newpass = postForm(site, "", "mode=newpass&password=4817", kCenter).body();
  std::smatch back;
  ASSERT_TRUE(std::regex_search(newpass, back,
                                std::regex("<form method='post' action='PalaverAdmin.cgi'><input type='hidden' "
                                           "name='password' value='([^']*)'><input type='image' [^>]*alt='Back'>")))
      << newpass;
  const std::string again = postForm(site, "", "password=" + formValue(back[1].str()), kCenter).body();
  EXPECT_TRUE(contains(again, ">GLOBAL CONFIGURATION</a>")) << again;
  removeSite(site);
}

}  // namespace
