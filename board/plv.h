// The board program: request records, board settings, the page frame and
// the mode handlers.
#pragma once

#include <optional>
#include <string>

#include "siteconf/site_config.h"
#include "cgikit/settings.h"

// The board program's view of the request parameters.
struct BoardRequest {
  std::string db;                       // board name, [0-9A-Za-z]+
  std::string mode = "list";            // request mode, "list" when absent
  int page = 1;                         // 0 or absent gives 1
  int num = 0;                          // article number
  // The "password" value as sent, else the PASSWORD cookie: a typed
  // password or a session token. check_password replaces it by the token
  // the next step carries.
  std::optional<std::string> password;
  bool passwordFromCookie = false;      // password holds the cookie's token
  int ftype = 6;                        // search flags: 1 names, 2 subjects, 4 texts
  std::string fval;                     // search text, trimmed; "" = no search
  std::string fvalEncoded;              // hURLencode(fval), for links
  int backdepth = 0;                    // history steps of the back buttons
  std::optional<std::string> date;      // statistics month, as sent
};

// One board's settings: the conf. records, defaults filled in by getConfig.
struct BoardConfig {
  int LastNum = 0;
  std::optional<std::string> Password;  // none: the board is unconfigured
  std::string Title, Message, HomeUrl, HomeTarget, BackUrl, BackTarget;
  std::string AdminName, AdminEmail, MailToAdmin, MailToSender, Language;
  std::string CharSet, ListOrder, UnderlinedLink, NameFirst, ArticleNumber;
  std::string VirtualNumber, FolderIcon, DisplayAddress, UploadEnable;
  std::string TypeIcon, LinkTarget, WriteMode, HtmlAccept, HideSearch;
  std::string HighLightArticle;
  int ArticlesPerPage = 10;
  std::string FontSize, TableWidth, UseSysDefHtml, HtmlHead, HtmlTail;
  std::string ListBorderSize, Nobr, ListTitleFontColor, ListTitleBgColor;
  std::string ListArticleFontColor, ListArticleBgColor, onMouseOverBgColor;
  std::string ReadTitleBorderSize, ReadTextBorderSize, ReadTitleFontColor;
  std::string ReadTitleBgColor, ReadTextFontColor, ReadTextBgColor;
  std::string WriteTitleFontColor, WriteTitleBgColor, DefaultSubject;
  std::string DefaultText, UseSysDefMail, MailHead, MailTail;
  // Spam defence and feed (board/spam_guard.h, board/plv_atom.cpp).
  std::string SpamGuard, MinPostSeconds, PostInterval, MaxLinks, Feed;
  // "classic" (default) or "modern": the page frame (cgikit/page_style.h).
  std::string PageStyle;
};

// ---- plv.cpp: entry, settings loading, cookies, logs, page frame ----

// The whole request: returns the exit status (other exits go through hError,
// the first-meeting page or the redirect page).
int plvMain(int argc, char** argv);
// Every piece of request state of the board program (and of the toolkit)
// back as a fresh process has it; hServe runs it after each request.
void plvResetRequest();

// Fills the request and the board's settings; ends the request on a bad
// board name, a database error, or (first-meeting page) an unconfigured board
// outside the modes admin and adminsave.
void getConfig(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
// The board's character set: conf.CharSet, or DefaultCharSet when empty.
const std::string& boardCharset(const SiteConfig& site, const BoardConfig& conf);
// Makes this request's pages follow the board's character set: UTF-8 labels
// and the charset in the HTTP header on UTF-8 boards, today's bytes on the
// others. On UTF-8 boards the search text is made valid UTF-8.
void useBoardCharset(const SiteConfig& site, BoardRequest& req, const BoardConfig& conf);
// Makes this request's pages modern when conf.PageStyle says "modern" (the
// frame's language, title and the board's colours as custom properties);
// classic otherwise.
void useBoardStyle(const SiteConfig& site, const BoardRequest& req, const BoardConfig& conf);
// The custom properties of a board's modern pages: its colours (text
// colours made readable on its backgrounds), width and font size.
std::string boardStyleProperties(const BoardConfig& conf);
[[noreturn]] void firstMeeting(const std::string& selfUrl, const std::string& db);
// Sends at most one Set-Cookie header (value nullptr: nothing).
void setCookie(const SiteConfig& site, const char* name, const std::string* value, int days);
// Appends the access-log line (on a site whose store keeps the site's state,
// to the board's access records there); 1 when written, 0 when the file
// cannot be opened.
int accessLog(const std::string& path, const std::string& board);
// Writes the redirect page back to the list and exits with status 0.
[[noreturn]] void relocateList(const SiteConfig& site, const BoardRequest& req);

// headExtra (lines for the page's head, e.g. the feed link) goes before the
// "</head>" of the default header or of the board's own header (before the
// whole header when it has none).
void headHtml(const SiteConfig& site, const BoardConfig& conf, const std::string& headExtra = "");
void tailHtml(const SiteConfig& site, const BoardConfig& conf);
// The modern page's head and header (headHtml on modern pages).
void modernHeadHtml(const SiteConfig& site, const BoardConfig& conf, const std::string& headExtra);
void programInfo();
void editedInfo();
// Replaces every double quote and apostrophe by a backquote, in place.
std::string& exchangeQuot(std::string& text);

// ---- mode handlers ----
void plv_list(const SettingsList& list, const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
void plv_read(const SettingsList& list, const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
void plv_write(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);       // write, reply
void plv_writesave(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
void plv_modify(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
void plv_modifysave(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
void plv_delete(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
void plv_admin(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
void plv_adminsave(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
void plv_stat(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
void plv_sync(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
void plv_atom(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);

// ---- plv_admin.cpp: the password check ----

enum { PW_ADMIN = 1, PW_POSTER = 2, PW_UNCONFIGURED = 3 };
// 1 administrator, 2 poster of req.num, 3 board without administrator
// password; otherwise shows the password page, which ends the request.
int check_password(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
[[noreturn]] void password_form(const SiteConfig& site, BoardRequest& req, BoardConfig& conf);
// True when the request carries a session token from a form or URL (not the
// cookie): the one value a page may pass on in a hidden "password" field.
bool carriesSession(const BoardRequest& req);
