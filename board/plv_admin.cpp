// Board administration: the password check and the password page, the board
// settings form (mode admin) and its save (mode adminsave).
#include "board/plv_admin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "siteconf/attempt_limit.h"
#include "board/lang.h"
#include "siteconf/password.h"
#include "siteconf/session.h"
#include "siteconf/site_config.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/page_style.h"
#include "cgikit/output.h"
#include "cgikit/request.h"
#include "cgikit/util.h"
#include "cgikit/utf8.h"
#include "store/db.h"
#include "store/records.h"

namespace {

constexpr const char* kButton19 =
    "cursor:hand; height:19px; border-width:1; border-style:ridge; border-color:#d0d0d0; background-color:#dfdfdf;";
constexpr const char* kButton25 =
    "cursor:hand; height:25px; border-width:1; border-style:ridge; border-color:#d0d0d0; background-color:#dfdfdf;";

// The Korean font face of labels and inputs, in every language: EUC-KR
// bytes (UTF-8 on UTF-8 boards).
const std::string& dotum() { return korean("돋움"); }

// Single-line text and password inputs.
std::string inputStyle() {
  return "font-family:" + dotum() +
         "; background-color:white; border-width:1; border-color:black; border-style:solid; height:19px;";
}

// Text areas; the HTML ones use a smaller font.
std::string textareaStyle(bool small) {
  return "font-family:" + dotum() + ";" + (small ? " font-size:9pt;" : "") +
         " background-color:white; border-width:1; border-color:black; border-style:solid;";
}

// "  <input type=hidden name='db'    value='...'>": the value attribute lines
// up for names of up to five characters.
void hiddenField(const char* name, const std::string& value) {
  int pad = std::max(1, 6 - static_cast<int>(std::char_traits<char>::length(name)));
  printf("  <input type=hidden name='%s'%*svalue='%s'>\n", name, pad, "", hAttr(value).c_str());
}

// ---- settings form rows ----

struct Option {
  const char* value;
  const char* label;
};

// Options of the three border-size groups.
constexpr std::initializer_list<Option> kBorderOptions = {
    {"0", "None"}, {"1", "Thin"}, {"2", "Light medium"},
    {"3", "Medium"}, {"4", "Heavy"}, {"5", "Very heavy"}};

void groupRow(bool wide, const char* caption) {
  printf("\n<!-- %s -->\n", caption);
  printf("  <tr><td colspan=%d bgcolor='#FFE69D' align=center><font size=%d color=black><b>%s</b></font></td></tr>\n",
         wide ? 4 : 2, wide ? 2 : 3, caption);
}

void labelCell(const char* text, bool red = false, bool bold = true,
               const std::string& face = dotum()) {
  printf("    <td bgcolor='#FFF9E7' align=center><font size=2 face='%s'%s>%s%s%s</font></td>\n",
         face.c_str(), red ? " color=red" : "", bold ? "<b>" : "", text, bold ? "</b>" : "");
}

void openControl(bool wide, const std::string& face = dotum()) {
  printf("    <td%s><font size=2 face='%s'>", wide ? " colspan=3" : "", face.c_str());
}

void closeControl() { fputs("</font></td>\n", stdout); }

// The label of the setting row being written: what a screen reader
// announces for its fields on modern pages (set by settingRow and pairRow
// for the length of the row).
const char* _rowLabel = nullptr;
std::string rowFieldLabel(const char* name) {
  return fieldLabel(_rowLabel ? _rowLabel : name[0] == 'c' ? name + 1 : name);
}

// A text input whose value sits in single quotes.
void textInput(const char* name, const std::string& value, int size, int maxlength) {
  printf("<input style='%s' type='text' name='%s' size=%d maxlength=%d value='%s'%s>",
         inputStyle().c_str(), name, size, maxlength, hAttr(value).c_str(), rowFieldLabel(name).c_str());
}

// Title, Message and DefaultSubject: a double-quoted value written through
// hPrintf mode 1, which refuses a text over 1000 characters.
void printedInput(const char* name, const std::string& value, int size, int maxlength) {
  printf("<input style='%s' type='text' name='%s' size=%d maxlength=%d%s value=\"",
         inputStyle().c_str(), name, size, maxlength, rowFieldLabel(name).c_str());
  hPrintf(1, "%s", value.c_str());
  fputs("\">", stdout);
}

void passwordInput(const char* name) {
  printf("<input style='%s' type='password' name='%s' size=8 maxlength=%zu value=''%s>",
         inputStyle().c_str(), name, kMaxPasswordLength, rowFieldLabel(name).c_str());
}

void radio(const char* name, const std::string& current, std::initializer_list<Option> options) {
  bool first = true;
  for (const Option& option : options) {
    if (!first) fputs(" , ", stdout);
    first = false;
    const std::string words = std::string(_rowLabel ? _rowLabel : name) + ": " + option.label;
    printf("<input type=radio name='%s' value='%s'%s%s> %s", name, option.value,
           current == option.value ? " checked" : "", fieldLabel(words).c_str(), option.label);
  }
}

void textarea(const char* name, int cols, int rows, bool small, const std::string& value) {
  // Browsers drop one line end right after the opening tag: this one, so a
  // value that begins with an empty line comes back whole.
  printf("<textarea name='%s' cols=%d rows=%d style='%s'%s>\n", name, cols, rows,
         textareaStyle(small).c_str(), rowFieldLabel(name).c_str());
  hPuts(1, value);
  fputs("</textarea>", stdout);
}

// Label cell and one control cell (spanning three columns in the wide table).
template <typename Control>
void settingRow(bool wide, const char* label, bool red, Control control) {
  fputs("  <tr>\n", stdout);
  labelCell(label, red);
  openControl(wide);
  _rowLabel = label;
  control();
  _rowLabel = nullptr;
  closeControl();
  fputs("  </tr>\n", stdout);
}

void radioRow(bool wide, const char* label, const char* name, const std::string& current,
              std::initializer_list<Option> options) {
  settingRow(wide, label, false, [&] { radio(name, current, options); });
}

struct ColourField {
  const char* label;
  bool bold;
  const char* name;
  const std::string& value;
  int maxlength;
};

// Two label/input pairs of the wide table (colours and reserved fields).
void pairRow(const ColourField& left, const ColourField& right) {
  fputs("  <tr>\n", stdout);
  for (const ColourField* field : {&left, &right}) {
    labelCell(field->label, false, field->bold);
    openControl(false);
    _rowLabel = field->label;
    textInput(field->name, field->value, 16, field->maxlength);
    _rowLabel = nullptr;
    closeControl();
  }
  fputs("  </tr>\n", stdout);
}

void colourRow(const char* label1, const char* name1, const std::string& value1,
               const char* label2, const char* name2, const std::string& value2) {
  pairRow({label1, true, name1, value1, 10}, {label2, true, name2, value2, 10});
}

// A choice the site withholds: its message and the hidden fields that fix
// the values the save stores.
void disabledRow(bool wide, const char* label, const char* message,
                 std::initializer_list<std::pair<const char*, const char*>> hidden) {
  fputs("  <tr>\n", stdout);
  labelCell(label);
  printf("    <td%s align=center><font size=2 face='%s' color=red><i>%s</i></font>",
         wide ? " colspan=3" : "", dotum().c_str(), message);
  for (const auto& [name, value] : hidden)
    printf("<input type=hidden name='%s' value='%s'>", name, value);
  fputs("</td>\n  </tr>\n", stdout);
}

void wideLabelRow(const char* label) {
  printf("  <tr><td colspan=4 bgcolor='#FFF9E7' align=center><font size=2 face='%s'><b>%s</b></font></td></tr>\n",
         dotum().c_str(), label);
}

void wideTextareaRow(const char* name, int cols, int rows, bool small, const std::string& value) {
  fputs("  <tr><td colspan=4 align=center>", stdout);
  textarea(name, cols, rows, small, value);
  fputs("</td></tr>\n", stdout);
}

constexpr const char* kTableOpen =
    "<table border=1 width=675 cellpadding=2 cellspacing=0 bordercolordark=white bordercolorlight=black>\n";

// Groups Web Board Information, Administrator Contact Information and
// Article Configuration.
void firstTable(const SiteConfig& site, const BoardConfig& conf) {
  const bool wide = false;
  groupRow(wide, "Web Board Information");
  settingRow(wide, "New Password", true, [] {
    passwordInput("cPassword");
    fputs("&nbsp;&nbsp;<font color=red><b>Re-enter Password</b></font>&nbsp;", stdout);
    passwordInput("cPassword2");
  });
  settingRow(wide, "Browser Title", false, [&] { printedInput("cTitle", conf.Title, 60, 800); });
  settingRow(wide, "Title Message", false, [&] { printedInput("cMessage", conf.Message, 60, 800); });
  settingRow(wide, "HomePage URL", true, [&] {
    textInput("cHomeUrl", conf.HomeUrl, 40, 100);
    fputs("&nbsp;<b>Target</b>&nbsp;", stdout);
    textInput("cHomeTarget", conf.HomeTarget, 10, 20);
  });
  settingRow(wide, "Back URL", false, [&] {
    textInput("cBackUrl", conf.BackUrl, 40, 100);
    fputs("&nbsp;<b>Target</b>&nbsp;", stdout);
    textInput("cBackTarget", conf.BackTarget, 10, 20);
  });

  groupRow(wide, "Administrator Contact Information");
  settingRow(wide, "Administrator Name", true, [&] { textInput("cAdminName", conf.AdminName, 60, 30); });
  settingRow(wide, "Administrator E-mail", true, [&] { textInput("cAdminEmail", conf.AdminEmail, 60, 60); });
  radioRow(wide, "Mail to Administrator", "cMailToAdmin", conf.MailToAdmin,
           {{"true", "Yes, I want to get a posting article by e-mail"}, {"false", "No, don't do that"}});
  radioRow(wide, "Mail to Poster", "cMailToSender", conf.MailToSender,
           {{"true", "Yes, post reply article to original poster by e-mail"}, {"false", "No, don't do that"}});

  groupRow(wide, "Article Configuration");
  radioRow(wide, "Language", "cLanguage", conf.Language,
           {{"english", "English"}, {"korean", "Korean"}, {"japanese", "Japanese"}});
  settingRow(wide, "Character Set", false, [&] {
    textInput("cCharSet", conf.CharSet, 10, 40);
    fputs("&nbsp;Ex) English 'iso-8859-1', Korean 'euc-kr', Japanese 'x-sjis'.", stdout);
  });
  radioRow(wide, "List Order", "cListOrder", conf.ListOrder, {{"thread", "By thread"}, {"date", "By date"}});
  radioRow(wide, "Underlined Link", "cUnderlinedLink", conf.UnderlinedLink,
           {{"false", "Use plane link"}, {"true", "Use underlined link"}});
  radioRow(wide, "Name First", "cNameFirst", conf.NameFirst,
           {{"false", "Locate name field after subject"}, {"true", "Locate name field before subject"}});
  radioRow(wide, "Article Number", "cArticleNumber", conf.ArticleNumber,
           {{"true", "Show article number"}, {"false", "Hide article number"}});
  radioRow(wide, "Virtual Number", "cVirtualNumber", conf.VirtualNumber,
           {{"true", "I want to see relative virtual number"}, {"false", "I want to see physical number"}});
  radioRow(wide, "Folder Icon", "cFolderIcon", conf.FolderIcon,
           {{"true", "Show folder icon"}, {"false", "Hide folder icon"}});
  radioRow(wide, "IP Address", "cDisplayAddress", conf.DisplayAddress,
           {{"true", "Show and enable remote IP address"}, {"false", "Hide and disable remote IP address"}});
  if (site.AllowUpload == "true")
    radioRow(wide, "File Upload", "cUploadEnable", conf.UploadEnable,
             {{"true", "Enable file uploading"}, {"false", "Disable file uploading"}});
  else
    disabledRow(wide, "File Upload", "Disabled by system administrator", {{"cUploadEnable", "false"}});
  radioRow(wide, "File type Icon", "cTypeIcon", conf.TypeIcon,
           {{"true", "Show file type icon"}, {"false", "Hide file type icon"}});
  // The one row in face arial.
  fputs("  <tr>\n", stdout);
  labelCell("Link Target", false, true, "arial");
  openControl(wide, "arial");
  radio("cLinkTarget", conf.LinkTarget,
        {{"_blank", "_blank New Pop Screen"}, {"", "_self Current Frame Screen (Available to Frame only)"}});
  closeControl();
  fputs("  </tr>\n", stdout);
  radioRow(wide, "Post Permission", "cWriteMode", conf.WriteMode,
           {{"anybody", "Anybody can write"}, {"admin", "Only administrator can write"}});
  radioRow(wide, "HTML Mode", "cHtmlAccept", conf.HtmlAccept,
           {{"false", "Ignore HTML & Auto Link"}, {"true", "Accept HTML"}});
  radioRow(wide, "Hide Search", "cHideSearch", conf.HideSearch,
           {{"false", "I want to enable search"}, {"true", "I want to disable search"}});
  radioRow(wide, "High Light Article", "cHighLightArticle", conf.HighLightArticle,
           {{"0", "Today"}, {"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}, {"5", "5 days ago"}, {"-1", "Disable"}});
  settingRow(wide, "Articles / Page", false,
             [&] { textInput("cArticlesPerPage", std::to_string(conf.ArticlesPerPage), 10, 3); });
}

// Groups User Interface / Common, List, Read, Write and Email Module.
void secondTable(const SiteConfig& site, const BoardConfig& conf) {
  const bool wide = true;
  static const std::string reserved = "Reserved Conf. By Halvard";

  groupRow(wide, "User Interface / Common");
  radioRow(wide, "Font Size", "cFontSize", conf.FontSize, {{"2", "General"}, {"3", "Big"}, {"4", "Huge"}});
  settingRow(wide, "Table Width", false, [&] {
    textInput("cTableWidth", conf.TableWidth, 10, 4);
    fputs("&nbsp;Ex) pixels 700 , percentage 80%", stdout);
  });
  if (site.AllowDBhtml == "true") {
    radioRow(wide, "HTML Header, Tailer", "cUseSysDefHtml", conf.UseSysDefHtml,
             {{"true", "I want to use system default"}, {"false", "I want to use my own html below"}});
    wideLabelRow("HTML Header (StyleSheet's OK but Do NOT insert Javascript !)");
    wideTextareaRow("cHtmlHead", 95, 15, true, conf.HtmlHead);
    wideLabelRow("HTML Tailer");
    wideTextareaRow("cHtmlTail", 95, 10, true, conf.HtmlTail);
  } else {
    disabledRow(wide, "HTML Header, Tailer",
                "Disabled by system administrator, system default HTML will be applied",
                {{"cUseSysDefHtml", "true"}, {"cHtmlHead", ""}, {"cHtmlTail", ""}});
  }

  groupRow(wide, "User Interface / List Module");
  radioRow(wide, "Border Size", "cListBorderSize", conf.ListBorderSize, kBorderOptions);
  radioRow(wide, "Long Subject", "cNobr", conf.Nobr,
           {{"false", "Display whole subject words"}, {"true", "Cut long subject by using &lt;nobr&gt; tag"}});
  colourRow("Title Font Color", "cListTitleFontColor", conf.ListTitleFontColor,
            "Title Bg Color", "cListTitleBgColor", conf.ListTitleBgColor);
  colourRow("Article Font Color", "cListArticleFontColor", conf.ListArticleFontColor,
            "Article Bg Color", "cListArticleBgColor", conf.ListArticleBgColor);
  pairRow({"onMouseOverBgColor", true, "conMouseOverBgColor", conf.onMouseOverBgColor, 10},
          {"Reserved", false, "cReserved", reserved, 50});
  pairRow({"Reserved", false, "cReserved", reserved, 50}, {"Reserved", false, "cReserved", reserved, 50});

  groupRow(wide, "User Interface / Read Module");
  radioRow(wide, "Title Border Size", "cReadTitleBorderSize", conf.ReadTitleBorderSize, kBorderOptions);
  radioRow(wide, "Text Border Size", "cReadTextBorderSize", conf.ReadTextBorderSize, kBorderOptions);
  colourRow("Title Font Color", "cReadTitleFontColor", conf.ReadTitleFontColor,
            "Title Bg Color", "cReadTitleBgColor", conf.ReadTitleBgColor);
  colourRow("Text Font Color", "cReadTextFontColor", conf.ReadTextFontColor,
            "Text Bg Color", "cReadTextBgColor", conf.ReadTextBgColor);

  groupRow(wide, "User Interface / Write Module");
  colourRow("Title Font Color", "cWriteTitleFontColor", conf.WriteTitleFontColor,
            "Title Bg Color", "cWriteTitleBgColor", conf.WriteTitleBgColor);
  settingRow(wide, "Default Subject", false,
             [&] { printedInput("cDefaultSubject", conf.DefaultSubject, 60, 50); });
  settingRow(wide, "Default Text", false, [&] { textarea("cDefaultText", 65, 4, false, conf.DefaultText); });

  groupRow(wide, "User Interface / Email Module");
  if (site.AllowDBmail == "true") {
    radioRow(wide, "Email Header, Tailer", "cUseSysDefMail", conf.UseSysDefMail,
             {{"true", "I want to use system default"}, {"false", "I want to use my own signature below"}});
    wideLabelRow("Email Header (StyleSheet's OK but Do NOT insert Javascript !)");
    wideTextareaRow("cMailHead", 85, 6, false, conf.MailHead);
    wideLabelRow("Email Tailer");
    wideTextareaRow("cMailTail", 85, 4, false, conf.MailTail);
  } else {
    disabledRow(wide, "Email Header, Tailer",
                "Disabled by system administrator, system default signature will be applied",
                {{"cUseSysDefMail", "true"}, {"cMailHead", ""}, {"cMailTail", ""}});
  }
}

// The spam defence and feed settings, below the others.
void spamTable(const BoardConfig& conf) {
  const bool wide = true;
  groupRow(wide, "Spam Defence / Feed");
  radioRow(wide, "Spam Guard", "cSpamGuard", conf.SpamGuard,
           {{"true", "Sign the writing form and set a trap field for robots"}, {"false", "No, don't do that"}});
  settingRow(wide, "Min. Post Seconds", false, [&] {
    textInput("cMinPostSeconds", conf.MinPostSeconds, 10, 6);
    fputs("&nbsp;A form sent back sooner is refused (with Spam Guard)", stdout);
  });
  settingRow(wide, "Post Interval", false, [&] {
    textInput("cPostInterval", conf.PostInterval, 10, 6);
    fputs("&nbsp;Seconds between two posts from one address, 0 is off", stdout);
  });
  settingRow(wide, "Max. Links", false, [&] {
    textInput("cMaxLinks", conf.MaxLinks, 10, 6);
    fputs("&nbsp;Web addresses one article may hold, 0 is off", stdout);
  });
  radioRow(wide, "Atom Feed", "cFeed", conf.Feed,
           {{"true", "Offer the newest articles as an Atom feed"}, {"false", "No feed"}});
  radioRow(wide, "Page Style", "cPageStyle", conf.PageStyle,
           {{"classic", "Classic pages"},
            {"modern", "Modern pages: for phones and screen readers"}});
}

// Each spam defence and feed record and its form field. A save without
// them (an older form) keeps what is stored.
constexpr std::pair<const char*, const char*> kSpamSettings[] = {
    {"SpamGuard", "cSpamGuard"},
    {"MinPostSeconds", "cMinPostSeconds"},
    {"PostInterval", "cPostInterval"},
    {"MaxLinks", "cMaxLinks"},
    {"Feed", "cFeed"},
    {"PageStyle", "cPageStyle"},
};

// ---- settings save ----

// Each conf. record and the form field it is saved from, in storing order.
// AdminName, AdminEmail and CharSet are stored trimmed.
constexpr std::pair<const char*, const char*> kSavedSettings[] = {
    {"Title", "cTitle"},
    {"Message", "cMessage"},
    {"HomeUrl", "cHomeUrl"},
    {"HomeTarget", "cHomeTarget"},
    {"BackUrl", "cBackUrl"},
    {"BackTarget", "cBackTarget"},
    {"AdminName", "cAdminName"},
    {"AdminEmail", "cAdminEmail"},
    {"MailToAdmin", "cMailToAdmin"},
    {"MailToSender", "cMailToSender"},
    {"Language", "cLanguage"},
    {"CharSet", "cCharSet"},
    {"ListOrder", "cListOrder"},
    {"UnderlinedLink", "cUnderlinedLink"},
    {"NameFirst", "cNameFirst"},
    {"ArticleNumber", "cArticleNumber"},
    {"VirtualNumber", "cVirtualNumber"},
    {"FolderIcon", "cFolderIcon"},
    {"DisplayAddress", "cDisplayAddress"},
    {"UploadEnable", "cUploadEnable"},
    {"TypeIcon", "cTypeIcon"},
    {"LinkTarget", "cLinkTarget"},
    {"WriteMode", "cWriteMode"},
    {"HtmlAccept", "cHtmlAccept"},
    {"HideSearch", "cHideSearch"},
    {"HighLightArticle", "cHighLightArticle"},
    {"ArticlesPerPage", "cArticlesPerPage"},
    {"FontSize", "cFontSize"},
    {"TableWidth", "cTableWidth"},
    {"UseSysDefHtml", "cUseSysDefHtml"},
    {"HtmlHead", "cHtmlHead"},
    {"HtmlTail", "cHtmlTail"},
    {"ListBorderSize", "cListBorderSize"},
    {"Nobr", "cNobr"},
    {"ListTitleFontColor", "cListTitleFontColor"},
    {"ListTitleBgColor", "cListTitleBgColor"},
    {"ListArticleFontColor", "cListArticleFontColor"},
    {"ListArticleBgColor", "cListArticleBgColor"},
    {"onMouseOverBgColor", "conMouseOverBgColor"},
    {"ReadTitleBorderSize", "cReadTitleBorderSize"},
    {"ReadTextBorderSize", "cReadTextBorderSize"},
    {"ReadTitleFontColor", "cReadTitleFontColor"},
    {"ReadTitleBgColor", "cReadTitleBgColor"},
    {"ReadTextFontColor", "cReadTextFontColor"},
    {"ReadTextBgColor", "cReadTextBgColor"},
    {"WriteTitleFontColor", "cWriteTitleFontColor"},
    {"WriteTitleBgColor", "cWriteTitleBgColor"},
    {"DefaultSubject", "cDefaultSubject"},
    {"DefaultText", "cDefaultText"},
    {"UseSysDefMail", "cUseSysDefMail"},
    {"MailHead", "cMailHead"},
    {"MailTail", "cMailTail"},
};

// The request value trimmed; an absent field counts as empty.
std::string trimmedValue(const char* name) {
  const std::string* value = hValue(name);
  std::string text = value ? *value : std::string();
  return hRemoveSpace(text);
}

// ---- the password check ----

bool posterMode(const BoardRequest& req) {
  return req.num != 0 && (req.mode == "modify" || req.mode == "delete" || req.mode == "modifysave");
}

// The modes the root's authority over a board opens (the Center's CONF and
// SYNC buttons, and the save of the settings form CONF shows).
bool rootMode(const BoardRequest& req) {
  return req.mode == "admin" || req.mode == "adminsave" || req.mode == "sync";
}

// The article's stored password hash; nullopt for no article or one
// without a poster password (the administrator's alone).
std::optional<std::string> articleHash(const SiteConfig& site, const BoardRequest& req) {
  DBOpen(boardDbPath(site, req.db), DB_READER);
  std::optional<std::string> stored = DBFetch("%d.Password", req.num);
  DBClose();
  if (stored && stored->empty()) stored.reset();
  return stored;
}

// The refusal of a client out of wrong passwords, in the board's language
// and character set.
AttemptPage attemptPage(const SiteConfig& site, const BoardConfig& conf) {
  std::string charset = conf.CharSet.empty() ? site.DefaultCharSet : conf.CharSet;
  std::string type = "text/html";
  // Only a plain label goes into the header.
  if (!charset.empty() &&
      charset.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:") ==
          std::string::npos)
    type += "; charset=" + charset;
  const Lang lang = boardLang(conf);
  return {type, [lang](long minutes) {
            std::string text = label(lang,
                                     minutes == 1 ? "Too many wrong passwords from your address. Please try again in {n} minute."
                                                  : "Too many wrong passwords from your address. Please try again in {n} minutes.",
                                     "잘못된 비밀번호가 너무 많이 입력되었습니다. {n}분 후에 다시 시도해 주세요.",
                                     "パスワードの誤りが多すぎます。{n}分後にもう一度お試しください。");
            text.replace(text.find("{n}"), 3, std::to_string(minutes));
            return text;
          }};
}

// From now on the request carries a token of this scope in place of the
// password it proved.
void issueSession(const SiteConfig& site, BoardRequest& req, std::string scope,
                  std::string_view stored) {
  req.password = sealSession({std::move(scope), sessionExpiry(site), hashProof(stored)});
  req.passwordFromCookie = false;
}

// Replaces the administrator's hash of the older kind by a yescrypt hash of
// the password just proved, under the writer lock. While another request
// holds the database the old hash stays (the next login replaces it): a
// login never waits for the lock. False when the stored hash changed since
// the settings were read (a save in between): the password proved is then
// not known to be the current one.
bool upgradeAdminHash(const SiteConfig& site, const BoardRequest& req, BoardConfig& conf,
                      std::string_view typed) {
  std::string fresh = newPasswordHash(typed);
  if (!DBTryOpen(boardDbPath(site, req.db), DB_WRITER)) return true;
  std::optional<std::string> current = DBFetch("conf.Password");
  bool unchanged = current == conf.Password;
  if (unchanged) DBStore(confKey("Password"), fresh);
  DBClose();
  if (!unchanged) return false;
  conf.Password = std::move(fresh);
  return true;
}

// A typed password (from the form or the cookie): the administrator's, or
// the poster's of req.num in the modes that act on one article. 0: neither.
int typedAuthority(const SiteConfig& site, BoardRequest& req, BoardConfig& conf,
                   const std::string& typed) {
  // Counted before any hash is computed; in the modes that act on one
  // article the article is the target, and the administrator's password is
  // compared too while its own limit allows.
  const AttemptTarget admin = boardAdminTarget(req.db);
  const AttemptTarget article = articleTarget(req.db, req.num);
  const AttemptTicket ticket = beginPasswordAttempt(
      site, posterMode(req) ? std::vector<AttemptTarget>{article, admin} : std::vector<AttemptTarget>{admin},
      attemptPage(site, conf));
  if (ticket.allows(admin) && passwordMatches(typed, *conf.Password)) {
    passwordAccepted(site, ticket, admin);
    if (isOutdatedHash(*conf.Password) && !upgradeAdminHash(site, req, conf, typed)) return 0;
    issueSession(site, req, boardScope(req.db), *conf.Password);
    return PW_ADMIN;
  }
  if (posterMode(req)) {
    std::optional<std::string> stored = articleHash(site, req);
    // No article, or none with a password: the same work, so the answer's
    // time does not tell which.
    if (!stored) passwordDummyCheck(typed);
    if (stored && passwordMatches(typed, *stored)) {
      passwordAccepted(site, ticket, article);
      issueSession(site, req, posterScope(req.db, req.num), *stored);
      return PW_POSTER;
    }
  }
  return 0;
}

// A session token: what it proves, if it still holds for this board, this
// mode and the stored hashes as they are now. 0: nothing.
int tokenAuthority(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  std::optional<Session> session = openSession(site, *req.password);
  if (!session) return 0;
  // The cookie holds a typed password and nothing else does.
  if (req.passwordFromCookie || session->scope == kCookieScope) {
    if (!req.passwordFromCookie || session->scope != kCookieScope) return 0;
    return typedAuthority(site, req, conf, session->proof);
  }
  if (session->scope == boardScope(req.db))
    return sameProof(session->proof, hashProof(*conf.Password)) ? PW_ADMIN : 0;
  if (session->scope == boardRootScope(req.db) && rootMode(req)) {
    std::optional<std::string> root = readRootHash();
    if (!root || root->empty()) return 0;
    return sameProof(session->proof, hashProof(*root + "\n" + *conf.Password)) ? PW_ADMIN : 0;
  }
  if (posterMode(req) && session->scope == posterScope(req.db, req.num)) {
    std::optional<std::string> stored = articleHash(site, req);
    return stored && sameProof(session->proof, hashProof(*stored)) ? PW_POSTER : 0;
  }
  return 0;
}

}  // namespace

int check_password(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  if (!conf.Password) return PW_UNCONFIGURED;
  if (!req.password) password_form(site, req, conf);
  // A stored hash sent as the password is neither: as a typed password it
  // does not hash to itself, as a token it does not open. The cookie holds
  // only what the program sealed into it.
  int who = 0;
  if (isSessionToken(*req.password))
    who = tokenAuthority(site, req, conf);
  else if (!req.passwordFromCookie)
    who = typedAuthority(site, req, conf, *req.password);
  if (who == 0) password_form(site, req, conf);
  return who;
}

bool carriesSession(const BoardRequest& req) {
  return req.password && !req.passwordFromCookie && isSessionToken(*req.password);
}

void password_form(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  std::string caption = "Execute '" + req.mode;
  if (req.mode != "admin" && req.num != 0) caption += "(" + std::to_string(req.num) + ")";
  caption += "' operation";

  headHtml(site, conf);
  fputs("<table border=0>\n", stdout);
  printf("<form method='post' action='%s'>\n", hAttr(site.selfUrl).c_str());
  hiddenField("db", req.db);
  hiddenField("mode", req.mode);
  hiddenField("num", std::to_string(req.num));
  hiddenField("page", std::to_string(req.page));
  hiddenField("ftype", std::to_string(req.ftype));
  hiddenField("fval", req.fval);
  hiddenField("backdepth", std::to_string(req.backdepth + 1));
  const char* spacer = "  <tr><td colspan=2>&nbsp;</td></tr>\n";
  fputs(spacer, stdout);
  printf("  <tr>\n"
         "    <td align=right><font size=2 face='arial'>Board Admin Password</font></td>\n"
         "    <td><input style='%s' type='password' name='password' size=20 maxlength=%zu%s></td>\n"
         "  </tr>\n",
         inputStyle().c_str(), kMaxPasswordLength, fieldLabel("Board Admin Password").c_str());
  fputs(spacer, stdout);
  printf("  <tr><td colspan=2 align=center><input %sstyle='%s' type=submit value=\"%s\"></td></tr>\n", blurOnFocus(),
         kButton19, hAttr(caption).c_str());
  fputs(spacer, stdout);
  // Modern pages work without JavaScript: their back link is the list.
  const std::string back = modernPages() ? hAttr(site.selfUrl) + "?db=" + hAttr(req.db)
                                         : "javascript:history.go(-" + std::to_string(req.backdepth) + ")";
  printf("  <tr><td colspan=2 align=center><a href='%s' %s%s"
         "><img src='%s/%s' border=0 alt='Back'></a></td></tr>\n",
         back.c_str(), blurOnFocus(), statusOnHover("Go back").c_str(), site.HtmlBasePath.c_str(),
         sharpImage(site.IconBack).c_str());
  fputs("</form>\n", stdout);
  fputs("</table>\n", stdout);
  tailHtml(site, conf);
  fflush(stdout);
  hExit(0);
}

void plv_admin(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  int outcome = check_password(site, req, conf);
  if (outcome != PW_ADMIN && outcome != PW_UNCONFIGURED)
    hError("Only administrator(%s) can access.", conf.AdminName.c_str());
  admin_form(site, req, conf);
}

void admin_form(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  const Lang lang = boardLang(conf);
  const std::string& farewell =
      label(lang, "Good bye my master.", "보드 관리자님 안녕히 가세요.", "マスタ！さよなら！！");

  headHtml(site, conf);
  fputs("\n<!-- Table -->\n", stdout);
  fputs(kTableOpen, stdout);
  fputs("\n<!-- Form -->\n", stdout);
  printf("<form method='post' action='%s'>\n", hAttr(site.selfUrl).c_str());
  hiddenField("db", req.db);
  hiddenField("mode", "adminsave");
  if (carriesSession(req)) hiddenField("password", *req.password);
  fputs("\n<!-- Configuration -->\n", stdout);
  fputs("  <tr><td colspan=2 align=center><hr size=1 noshade></td></tr>\n", stdout);
  firstTable(site, conf);
  fputs("</table>\n", stdout);

  fputs("\n<!-- Table -->\n", stdout);
  fputs(kTableOpen, stdout);
  fputs("  <tr><td colspan=4 align=center><hr size=1 noshade></td></tr>\n", stdout);
  secondTable(site, conf);
  fputs("</table>\n", stdout);

  fputs("\n<!-- Table -->\n", stdout);
  fputs(kTableOpen, stdout);
  spamTable(conf);
  fputs("</table>\n", stdout);

  fputs("\n<!-- Buttons -->\n", stdout);
  fputs("<table border=0 width=675>\n", stdout);
  fputs("  <tr>\n", stdout);
  printf("    <td align=left><input %sstyle='%s' type='reset' value='  Reset  '></td>\n", blurOnFocus(),
         kButton25);
  printf("    <td align=center><input %sstyle='%s' type=submit "
         "value='              S a v e              ' onClick=\"alert('%s')\"></td>\n", blurOnFocus(),
         kButton25, farewell.c_str());
  printf("    <td align=right><a href='%s?db=%s' %s%s"
         "><img src='%s/%s' border=0 alt='List'></a></td>\n",
         hAttr(site.selfUrl).c_str(), hAttr(req.db).c_str(), blurOnFocus(), statusOnHover("Back to the list").c_str(),
         site.HtmlBasePath.c_str(), sharpImage(site.IconList).c_str());
  fputs("  </tr>\n", stdout);
  fputs("</form>\n", stdout);
  fputs("</table>\n", stdout);

  fputs("\n<!-- alert -->\n", stdout);
  fputs("<script language='JavaScript'>\n", stdout);
  const std::string name = hJsAttr(conf.AdminName);
  if (!req.password) {
    fputs("  alert('Welcome my NEW MASTER. This is our first meeting, Red cell is Required.');\n", stdout);
  } else if (lang == Lang::Korean) {
    printf("  alert('%s%s');\n", name.c_str(), korean(" 게시판 관리자님 어서오세요.").c_str());
  } else if (lang == Lang::Japanese) {
    printf("  alert('%s%s');\n", name.c_str(), japanese(" マスタ、ようこそ！何をお助けますか？?").c_str());
  } else {
    printf("  alert('Thank you for your visiting master %s. How about your condition.');\n", name.c_str());
  }
  fputs("</script>\n", stdout);
  tailHtml(site, conf);
}

namespace {

// A board that is UTF-8 after the save (its new CharSet, or the site's
// default when that is empty) stores its settings as valid UTF-8.
void sanitizeForUtf8Board(const SiteConfig& site,
                          std::vector<std::pair<std::string, std::string>>& records) {
  std::string charset = site.DefaultCharSet;
  for (const auto& [key, value] : records)
    if (key == "conf.CharSet" && !value.empty()) charset = value;
  if (!hCharsetIsUtf8(charset)) return;
  for (auto& record : records) record.second = hUtf8Sanitize(record.second);
}

}  // namespace

void plv_adminsave(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  int outcome = check_password(site, req, conf);
  if (outcome != PW_ADMIN && outcome != PW_UNCONFIGURED) password_form(site, req, conf);

  const std::string password = trimmedValue("cPassword");
  const std::string password2 = trimmedValue("cPassword2");
  if (outcome == PW_UNCONFIGURED && password.empty())
    hError("You must specify the password, when you configure a db at first time.");
  if (password != password2) hError("Two passwords must be same.");
  const std::string adminName = trimmedValue("cAdminName");
  if (adminName.empty()) hError("The field for the administrator's name must be specify.");
  const std::string adminEmail = trimmedValue("cAdminEmail");
  if (adminEmail.empty()) hError("The field for the administrator's e-mail must be specify.");
  if (!hCheckEmail(adminEmail.c_str())) hError("Administrator's e-mail address is incorrect.");

  // Every value is collected before the database is opened, so a save
  // that misses a field stores nothing at all.
  std::vector<std::pair<std::string, std::string>> records;
  records.reserve(std::size(kSavedSettings));
  for (const auto& [name, field] : kSavedSettings) {
    std::string key = confKey(name);
    std::string value;
    if (key == "conf.AdminName") {
      value = adminName;
    } else if (key == "conf.AdminEmail") {
      value = adminEmail;
    } else {
      const std::string* sent = hValue(field);
      if (sent == nullptr)
        hError("Value string is null on key %s. Null pointer can not be stored.", key.c_str());
      value = *sent;
      if (key == "conf.CharSet") hRemoveSpace(value);
    }
    records.emplace_back(std::move(key), std::move(value));
  }
  for (const auto& [name, field] : kSpamSettings) {
    const std::string* sent = hValue(field);
    if (sent) records.emplace_back(confKey(name), trimmedValue(field));
  }
  sanitizeForUtf8Board(site, records);
  const std::string hash = password.empty() ? std::string() : newPasswordHash(password);

  DBOpen(boardDbPath(site, req.db), DB_WRITER);
  // A first configuration saved by another request since this one read the
  // settings: that one's author is the administrator now, so ask for the
  // password instead of overwriting it.
  if (outcome == PW_UNCONFIGURED && DBFetch("conf.Password")) {
    DBClose();
    password_form(site, req, conf);
  }
  if (!hash.empty()) DBStore(confKey("Password"), hash);
  for (const auto& [key, value] : records) DBStore(key, value);
  DBClose();
}
