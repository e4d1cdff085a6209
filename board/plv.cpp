// The board program's entry: request dispatch, board settings loading,
// cookies, logs and the common page frame.
#include "board/plv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/lang.h"
#include "board/plv_list.h"
#include "siteconf/session.h"
#include "siteconf/site_config.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/fastcgi.h"
#include "cgikit/file_cache.h"
#include "cgikit/page_style.h"
#include "cgikit/request.h"
#include "cgikit/settings.h"
#include "cgikit/util.h"
#include "cgikit/utf8.h"
#include "store/db.h"
#include "store/order_index.h"
#include "store/records.h"
#include "store/site_store.h"

namespace {

// ---- the mode table ----

using Handler = void (*)(const SettingsList&, const SiteConfig&, BoardRequest&, BoardConfig&);

// Most handlers do not need the settings list: adapt them to the table's
// signature.
template <void (*F)(const SiteConfig&, BoardRequest&, BoardConfig&)>
void withoutList(const SettingsList&, const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  F(site, req, conf);
}

struct Mode {
  std::string_view name;
  Handler run;
  bool relocate;  // the handler prints nothing; the redirect page follows
};

constexpr Mode kModes[] = {
    {"list", plv_list, false},
    {"read", plv_read, false},
    {"write", withoutList<plv_write>, false},
    {"reply", withoutList<plv_write>, false},
    {"writesave", withoutList<plv_writesave>, true},
    {"modify", withoutList<plv_modify>, false},
    {"modifysave", withoutList<plv_modifysave>, true},
    {"delete", withoutList<plv_delete>, true},
    {"admin", withoutList<plv_admin>, false},
    {"adminsave", withoutList<plv_adminsave>, true},
    {"stat", withoutList<plv_stat>, false},
    {"sync", withoutList<plv_sync>, false},
    {"atom", withoutList<plv_atom>, false},  // only with conf.Feed "true"
};

const Mode* findMode(std::string_view name) {
  for (const Mode& mode : kModes)
    if (mode.name == name) return &mode;
  return nullptr;
}

// ---- board settings: record name, field and default ----

struct TextSetting {
  const char* name;
  std::string BoardConfig::*field;
  const char* fallback;  // nullptr: the default board header or tail
};

const TextSetting kTextSettings[] = {
    {"Title", &BoardConfig::Title, ""},
    {"Message", &BoardConfig::Message, "This text will be appeared at top of the screen"},
    {"HomeUrl", &BoardConfig::HomeUrl, "http://Your HomePage URL"},
    {"HomeTarget", &BoardConfig::HomeTarget, "_top"},
    {"BackUrl", &BoardConfig::BackUrl, "javascript:history.back()"},
    {"BackTarget", &BoardConfig::BackTarget, ""},
    {"AdminName", &BoardConfig::AdminName, "Your Name"},
    {"AdminEmail", &BoardConfig::AdminEmail, "Your Email Address"},
    {"MailToAdmin", &BoardConfig::MailToAdmin, "false"},
    {"MailToSender", &BoardConfig::MailToSender, "true"},
    {"Language", &BoardConfig::Language, "korean"},
    {"CharSet", &BoardConfig::CharSet, ""},
    {"ListOrder", &BoardConfig::ListOrder, "thread"},
    {"UnderlinedLink", &BoardConfig::UnderlinedLink, "false"},
    {"NameFirst", &BoardConfig::NameFirst, "true"},
    {"ArticleNumber", &BoardConfig::ArticleNumber, "true"},
    {"VirtualNumber", &BoardConfig::VirtualNumber, "true"},
    {"FolderIcon", &BoardConfig::FolderIcon, "true"},
    {"DisplayAddress", &BoardConfig::DisplayAddress, "true"},
    {"UploadEnable", &BoardConfig::UploadEnable, "true"},
    {"TypeIcon", &BoardConfig::TypeIcon, "true"},
    {"LinkTarget", &BoardConfig::LinkTarget, "_blank"},
    {"WriteMode", &BoardConfig::WriteMode, "anybody"},
    {"HtmlAccept", &BoardConfig::HtmlAccept, "false"},
    {"HideSearch", &BoardConfig::HideSearch, "false"},
    {"HighLightArticle", &BoardConfig::HighLightArticle, "0"},
    {"FontSize", &BoardConfig::FontSize, "2"},
    {"TableWidth", &BoardConfig::TableWidth, "650"},
    {"UseSysDefHtml", &BoardConfig::UseSysDefHtml, "false"},
    {"HtmlHead", &BoardConfig::HtmlHead, nullptr},
    {"HtmlTail", &BoardConfig::HtmlTail, nullptr},
    {"ListBorderSize", &BoardConfig::ListBorderSize, "1"},
    {"Nobr", &BoardConfig::Nobr, "false"},
    {"ListTitleFontColor", &BoardConfig::ListTitleFontColor, "black"},
    {"ListTitleBgColor", &BoardConfig::ListTitleBgColor, "#A9EBA9"},
    {"ListArticleFontColor", &BoardConfig::ListArticleFontColor, "black"},
    {"ListArticleBgColor", &BoardConfig::ListArticleBgColor, "#F1FDF1"},
    {"onMouseOverBgColor", &BoardConfig::onMouseOverBgColor, "#DEFADE"},
    {"ReadTitleBorderSize", &BoardConfig::ReadTitleBorderSize, "1"},
    {"ReadTextBorderSize", &BoardConfig::ReadTextBorderSize, "1"},
    {"ReadTitleFontColor", &BoardConfig::ReadTitleFontColor, "black"},
    {"ReadTitleBgColor", &BoardConfig::ReadTitleBgColor, "#A9EBA9"},
    {"ReadTextFontColor", &BoardConfig::ReadTextFontColor, "black"},
    {"ReadTextBgColor", &BoardConfig::ReadTextBgColor, "#F1FDF1"},
    {"WriteTitleFontColor", &BoardConfig::WriteTitleFontColor, "black"},
    {"WriteTitleBgColor", &BoardConfig::WriteTitleBgColor, "#f0f0f0"},
    {"DefaultSubject", &BoardConfig::DefaultSubject, ""},
    {"DefaultText", &BoardConfig::DefaultText, ""},
    {"UseSysDefMail", &BoardConfig::UseSysDefMail, "true"},
    {"MailHead", &BoardConfig::MailHead, ""},
    {"MailTail", &BoardConfig::MailTail, ""},
    {"SpamGuard", &BoardConfig::SpamGuard, "false"},
    {"MinPostSeconds", &BoardConfig::MinPostSeconds, "3"},
    {"PostInterval", &BoardConfig::PostInterval, "0"},
    {"MaxLinks", &BoardConfig::MaxLinks, "0"},
    {"Feed", &BoardConfig::Feed, "false"},
    {"PageStyle", &BoardConfig::PageStyle, "classic"},
};

const char kDefaultBoardTail[] = "<br>\nYour Copyleft Title Here\n</center>\n</body>\n</html>\n";

// CR and LF become blanks, so a request value cannot start a log line.
std::string oneLine(const char* text) {
  std::string line = text;
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return line;
}

// The last path component of the name the program was started with: some
// web servers pass the full file path, which would break relative links.
std::string programName(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return "";
  const char* slash = std::strrchr(argv[0], '/');
  return slash ? slash + 1 : argv[0];
}

void writeText(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

bool boardHtmlInUse(const SiteConfig& site, const BoardConfig& conf) {
  return conf.UseSysDefHtml != "true" && site.AllowDBhtml != "false";
}

// The board's header with extra lines before its first "</head>" (any
// case), or in front of it when it has none.
std::string withHeadExtra(const std::string& head, const std::string& extra) {
  std::string lower = head;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::size_t at = lower.find("</head>");
  if (at == std::string::npos) at = 0;
  return head.substr(0, at) + extra + head.substr(at);
}

// The default board header, with its Korean font names in EUC-KR (UTF-8
// on UTF-8 boards).
std::string defaultBoardHead(bool utf8) {
  const std::string gulimche = utf8 ? "굴림체" : eucKr("굴림체");
  const std::string dotum = utf8 ? "돋움" : eucKr("돋움");
  std::string head =
      "<html>\n"
      "<head>\n"
      "  <title>Your Browser Title Here</title>\n"
      "<style type='text/css'>\n"
      "<!--\n";
  head += "a:link {font-family:" + gulimche +
          "; font-size: 9pt; line-height:14pt; color :blue ; text-decoration: none}\n";
  head += "a:active {font-family:" + gulimche +
          "; font-size: 9pt; line-height:14pt; color:#00C000 ; text-decoration: none}\n";
  head += "a:visited {font-family:" + gulimche +
          "; font-size: 9pt; line-height:14pt; color:purple ; text-decoration: none}\n";
  head += "a:hover {font-family:" + gulimche +
          "; font-size: 9pt; line-height:14pt; color:#00C000 ; text-decoration: none}\n";
  head += "body, table,tr, td, th,select, input, option {font-size:9pt;font-family:" + dotum +
          ";}\n";
  head +=
      "//-->\n"
      "</style>\n"
      "</head>\n"
      "\n"
      "<body bgcolor=\"white\">\n"
      "<center>\n"
      "<font size=\"5\" face=\"Arial\">Your Board Title Here</font><br>\n";
  return head;
}

// A board's stored settings, the records as they are in its file.
struct StoredSettings {
  std::optional<std::string> lastNum, password, articlesPerPage;
  std::vector<std::optional<std::string>> text;  // in the order of kTextSettings
};

// The stored settings of the boards a long-lived process has served, kept
// under the rule of the site files (cgikit/file_cache.h): a copy is used only
// while the board file's stamp is the one it was read with and it was read
// well after the file's last change, so a setting stored by any process is
// seen at the next request. Records only; nothing a request made of them.
struct KeptSettings {
  std::string path;
  FileStamp stamp;
  struct timespec readAt = {};
  long long settleNs = 0;  // hFileSettleNs of the file when read
  StoredSettings settings;
};
constexpr size_t kMaxKeptBoards = 64;

std::vector<KeptSettings>& keptSettings() {
  static std::vector<KeptSettings> kept;
  return kept;
}

// The records readStoredSettings reads; none where the store does not read
// ahead (a fetch there is cheap).
std::vector<std::string> storedSettingsKeys() {
  if (!DBPrefetches()) return {};
  std::vector<std::string> keys = {"conf.LastNum", "conf.Password", "conf.ArticlesPerPage"};
  for (const TextSetting& setting : kTextSettings) keys.push_back(confKey(setting.name));
  return keys;
}

// Reads the settings of the open board (read ahead with its opening).
StoredSettings readStoredSettings() {
  StoredSettings stored;
  stored.lastNum = DBFetch("conf.LastNum");
  stored.password = DBFetch("conf.Password");
  stored.text.reserve(std::size(kTextSettings));
  for (const TextSetting& setting : kTextSettings) stored.text.push_back(DBFetch("conf.%s", setting.name));
  stored.articlesPerPage = DBFetch("conf.ArticlesPerPage");
  return stored;
}

// The board's stored settings: the kept copy while it holds, else read
// (as a reader) and kept when the board is a file.
StoredSettings boardSettings(const std::string& path) {
  std::vector<KeptSettings>& kept = keptSettings();
  // Only boards that are files are kept: a site moved into another store
  // may leave its old board files behind, whose stamps still hold.
  if (!DBOnFiles()) kept.clear();
  auto at = std::find_if(kept.begin(), kept.end(), [&](const KeptSettings& k) { return k.path == path; });
  struct stat st;
  if (at != kept.end() && stat(path.c_str(), &st) == 0 &&
      hFileStampHoldsNs(at->stamp, at->readAt, hFileStampOf(st), at->settleNs))
    return at->settings;
  if (at != kept.end()) kept.erase(at);

  // The settings are read ahead with the opening where the store reads ahead.
  DBOpenAhead(path, DB_READER, storedSettingsKeys());
  // While the reader holds the board no writer can change it: the time now
  // comes before any later change's stamp.
  struct timespec readAt;
  clock_gettime(CLOCK_REALTIME, &readAt);
  StoredSettings stored = readStoredSettings();
  struct stat opened;
  const bool onFile = DBFileStat(opened);
  // Most pages read the board next: they take up this opening.
  DBSetAside();
  if (onFile) {
    if (kept.size() >= kMaxKeptBoards) kept.clear();
    const FileStamp stamp = hFileStampOf(opened);
    kept.push_back({path, stamp, readAt, hFileSettleNs(path, stamp, hFileCache().racySeconds), stored});
  }
  return stored;
}

}  // namespace

namespace {
// The banner comment is written once per request.
bool _program_info_shown = false;
}  // namespace

void plvResetRequest() {
  hResetRequest();
  _program_info_shown = false;
  setUtf8Pages(false);
  // An open transaction of a request that ended early is rolled back, as the
  // end of its process would; a gdbm file is closed.
  DBAbort();
  orderIndexReset();
  listStateReset();
}

int plvMain(int argc, char** argv) {
  // Start the processor clock: tailHtml reports the time used since.
  (void)hRequestClock();
  umask(022);

  SiteConfig site;
  SettingsList list = getRealtimeConfig(site, "Palaver.conf");
  DBUseStore(site.Store, site.StoreConnection);
  site.selfUrl = programName(argc, argv);
  // Until the board is known, its pages (errors) follow the site's default.
  if (hCharsetIsUtf8(site.DefaultCharSet)) hHtmlCharset("utf-8");
  std::string logs = logDir(site);
  if (!logs.empty()) hErrorLog((logs + "/error_log").c_str());
  // The settings every host shares (a store that keeps them) may change both.
  applySharedSettings(site, list, "Palaver.conf");
  if (hCharsetIsUtf8(site.DefaultCharSet)) hHtmlCharset("utf-8");
  if (logDir(site) != logs) {
    logs = logDir(site);
    if (!logs.empty()) hErrorLog((logs + "/error_log").c_str());
  }

  hParse();

  if (site.CookieEnable == "true") {
    int days = std::atoi(site.CookieExpireDays.c_str());
    setCookie(site, "NAME", hValue("pName"), days);
    setCookie(site, "EMAIL", hValue("pEmail"), days);
    if (const std::string* password = hValue("password")) {
      if (password->empty()) {
        setCookie(site, "PASSWORD", password, -1);
      } else if (!isSessionToken(*password)) {
        // The cookie serves every board: it holds the typed password, sealed.
        std::string sealed = sealSession({kCookieScope, sessionExpiry(site), *password});
        setCookie(site, "PASSWORD", &sealed, 0);
      }
    }
  }

  BoardRequest req;
  BoardConfig conf;
  getConfig(site, req, conf);

  if (!logs.empty()) {
    hErrorLog((logs + "/error_log." + req.db).c_str());
    std::string accessPath = logs + "/access_log." + req.db;
    if (!accessLog(accessPath, req.db)) hError("Access logging(%s) fail.", accessPath.c_str());
  }

  const Mode* mode = findMode(req.mode);
  if (!mode) hError("'Unknown mode '%s'", req.mode.c_str());
  mode->run(list, site, req, conf);
  if (mode->relocate) relocateList(site, req);

  std::fflush(stdout);
  hFree();
  hcFree();
  hfFree(list);
  return 0;
}

void getConfig(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  const std::string* db = hValue("db");
  if (db == nullptr || db->empty()) hError("You must specify the database name.");
  // The whole value: a NUL byte (possible in a multipart part) must not end
  // the check early.
  if (db->find('\0') != std::string::npos || !hStr09AZaz(db->c_str()))
    hError("The operation is canceled.<br>Only regular expression is allowed for the database name(%s).",
           db->c_str());
  req.db = *db;

  const std::string* mode = hValue("mode");
  req.mode = mode ? *mode : "list";
  // Page 0, no page and text that is no number give the first page; so does
  // a negative page, which would otherwise read before the start of the list.
  req.page = hiValue("page");
  if (req.page <= 0) req.page = 1;
  req.num = hiValue("num");

  req.ftype = hiValue("ftype");
  if (hValue("fname")) req.ftype |= 1;
  if (hValue("fsubject")) req.ftype |= 2;
  if (hValue("ftext")) req.ftype |= 4;
  const std::string* fval = hValue("fval");
  req.fval = fval ? *fval : "";
  hRemoveSpace(req.fval);
  req.fvalEncoded = hURLencode(req.fval);
  if (req.ftype == 0 || req.fval.empty()) {
    // No search: the links carry none either, so that the next page does not
    // start a search of subjects and texts the visitor never asked for.
    req.ftype = 6;
    req.fval.clear();
    req.fvalEncoded.clear();
  }

  // Taken as sent: only the modes that check a password open a token or
  // hash a typed password (check_password).
  req.password.reset();
  req.passwordFromCookie = false;
  if (const std::string* password = hValue("password")) {
    if (!password->empty()) req.password = *password;
  } else if (const std::string* cookie = hcValue("PASSWORD")) {
    // An empty cookie is no password.
    if (!cookie->empty()) {
      req.password = *cookie;
      req.passwordFromCookie = true;
    }
  }

  req.backdepth = hiValue("backdepth");
  req.date.reset();
  if (const std::string* date = hValue("date")) req.date = *date;

  StoredSettings stored = boardSettings(boardDbPath(site, req.db));
  conf.LastNum = DBiValue(stored.lastNum);
  conf.Password = std::move(stored.password);
  for (size_t i = 0; i < std::size(kTextSettings); ++i) {
    const TextSetting& setting = kTextSettings[i];
    std::optional<std::string>& value = stored.text[i];
    if (value)
      conf.*setting.field = std::move(*value);
    else if (setting.fallback)
      conf.*setting.field = setting.fallback;
    else if (setting.field == &BoardConfig::HtmlHead)  // CharSet is read before it
      conf.*setting.field = defaultBoardHead(hCharsetIsUtf8(boardCharset(site, conf)));
    else
      conf.*setting.field = kDefaultBoardTail;
  }
  conf.ArticlesPerPage = DBiValue(stored.articlesPerPage);
  // No rows, or a negative count, would leave the list without pages.
  if (conf.ArticlesPerPage <= 0) conf.ArticlesPerPage = 10;
  useBoardCharset(site, req, conf);

  if (!conf.Password && req.mode != "admin" && req.mode != "adminsave")
    firstMeeting(site.selfUrl, req.db);
  useBoardStyle(site, req, conf);
}

const std::string& boardCharset(const SiteConfig& site, const BoardConfig& conf) {
  return conf.CharSet.empty() ? site.DefaultCharSet : conf.CharSet;
}

void useBoardCharset(const SiteConfig& site, BoardRequest& req, const BoardConfig& conf) {
  const bool utf8 = hCharsetIsUtf8(boardCharset(site, conf));
  setUtf8Pages(utf8);
  hHtmlCharset(utf8 ? "utf-8" : nullptr);
  if (utf8 && !hUtf8Valid(req.fval)) {
    // The search text is shown again in the page: never as invalid bytes.
    req.fval = hUtf8Sanitize(req.fval);
    req.fvalEncoded = hURLencode(req.fval);
  }
}

namespace {

// "<body ...>" ends the part of a board header that belongs to the head; a
// modern page writes its own head, so only what follows is shown.
std::string afterBodyTag(const std::string& html) {
  std::string lower = html;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::size_t at = lower.find("<body");
  if (at == std::string::npos) return html;
  std::size_t end = lower.find('>', at);
  return end == std::string::npos ? "" : html.substr(end + 1);
}

// A board tail up to its "</body>" (a modern page closes its own).
std::string beforeBodyEnd(const std::string& html) {
  std::string lower = html;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::size_t at = lower.find("</body");
  return at == std::string::npos ? html : html.substr(0, at);
}

// The page header or tail the Center saved for every host (key HtmlHead or
// HtmlTail), or nullptr: on a site of files, or before the Center first
// saves it, the file RealBasePath/<the key's value> is the text.
const std::string* sharedSiteText(const char* key) { return siteShared() ? siteRecord(key) : nullptr; }

std::string readSiteFile(const std::string& path) {
  return hCachedFile(hFileCache(), path).value_or(std::string());
}

// The same file sent as it is.
void sendSiteFile(const std::string& path) {
  std::string text = readSiteFile(path);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// The site's page head or tail ("" when unreadable): the shared text, else
// the file, read again only when it changed.
void sendSiteText(const SiteConfig& site, const char* key, const std::string& file) {
  if (const std::string* shared = sharedSiteText(key))
    std::fwrite(shared->data(), 1, shared->size(), stdout);
  else
    sendSiteFile(site.RealBasePath + "/" + file);
}

std::string siteText(const SiteConfig& site, const char* key, const std::string& file) {
  if (const std::string* shared = sharedSiteText(key)) return *shared;
  return readSiteFile(site.RealBasePath + "/" + file);
}

}  // namespace

std::string boardStyleProperties(const BoardConfig& conf) {
  std::string props;
  // A background the board names in a way this program does not know is
  // shown white, so the text colour chosen for it is right.
  auto pair = [&](const char* name, const std::string& fg, const std::string& bg, const char* bgDefault) {
    const Rgb background = parseColor(bg).value_or(*parseColor(bgDefault));
    props += "--" + std::string(name) + "-bg:" + cssColor(background) + ";";
    props += "--" + std::string(name) + "-fg:" + cssColor(readableOn(fg, cssColor(background))) + ";";
  };
  pair("list-title", conf.ListTitleFontColor, conf.ListTitleBgColor, "#A9EBA9");
  pair("list", conf.ListArticleFontColor, conf.ListArticleBgColor, "#F1FDF1");
  pair("read-title", conf.ReadTitleFontColor, conf.ReadTitleBgColor, "#A9EBA9");
  pair("read-text", conf.ReadTextFontColor, conf.ReadTextBgColor, "#F1FDF1");
  pair("write-title", conf.WriteTitleFontColor, conf.WriteTitleBgColor, "#f0f0f0");
  const Rgb hover = parseColor(conf.onMouseOverBgColor).value_or(*parseColor("#DEFADE"));
  props += "--hover-bg:" + cssColor(hover) + ";";
  props += "--hover-fg:" + cssColor(readableOn(conf.ListArticleFontColor, cssColor(hover))) + ";";
  props += "--width:" + cssLength(conf.TableWidth, "650px") + ";";
  // HTML font sizes 1..7 in pixels; never under 14 on a phone.
  static const char* const kSizes[] = {"14px", "14px", "16px", "18px", "20px", "24px", "32px", "40px"};
  int size = std::atoi(conf.FontSize.c_str());
  props += "--font-size:" + std::string(kSizes[size < 1 ? 2 : size > 7 ? 7 : size]) + ";";
  return props;
}

void useBoardStyle(const SiteConfig& site, const BoardRequest& req, const BoardConfig& conf) {
  if (conf.PageStyle != "modern") {
    setModernPages(std::nullopt);
    return;
  }
  ModernFrame frame;
  const Lang lang = boardLang(conf);
  frame.lang = lang == Lang::Korean ? "ko" : lang == Lang::Japanese ? "ja" : "en";
  frame.charset = boardCharset(site, conf);
  frame.htmlBase = site.HtmlBasePath;
  frame.realBase = site.RealBasePath;
  frame.title = conf.Title.empty() ? site.DefaultTitle : conf.Title;
  if (frame.title.empty()) frame.title = req.db;
  frame.description = frame.title + " - bulletin board";
  frame.rootStyle = boardStyleProperties(conf);
  // Search engines list the board's articles, not its forms.
  frame.noindex = req.mode != "list" && req.mode != "read";
  frame.homeUrl = site.selfUrl + "?db=" + hURLencode(req.db);
  setModernPages(frame);
}

void firstMeeting(const std::string& selfUrl, const std::string& db) {
  // db has passed the board-name check: letters and digits only.
  std::string self = hAttr(selfUrl);
  hContentType("text/html");
  std::fputs("<html>\n<head>\n", stdout);
  std::printf("  <title>%s %s / Velden Technologies, Inc.</title>\n", "Palaver", "Summit Edition");
  std::printf("  <meta http-equiv='refresh' content=\"10; url='%s?db=%s&mode=admin'\">\n",
              self.c_str(), db.c_str());
  std::fputs(
      "</head>\n"
      "\n"
      "<body bgcolor=white>\n"
      "  <center>\n"
      "  <font color=black size=3 face='Arial'>\n"
      "  <font color=darkblue size=5><B>Welcome to the PalaverWorld !!!</B></font><p>\n",
      stdout);
  std::printf(
      "  <b>This is your first contact, so you must set some configurations.<br>Click <a "
      "href='%s?db=%s&mode=admin'>Admin</a>. Or wait 10 seconds, please.</b><p>\n",
      self.c_str(), db.c_str());
  std::fputs(
      "  <center><font size=2>\n"
      "    <font color=red><b>P</b></font><font color=pink>owered</font> by <font "
      "color=darkblue>Velden Technologies, Inc.</font>\n"
      "  </font></center>\n"
      "  </font>\n"
      "  </center>\n"
      "</body>\n"
      "</html>\n",
      stdout);
  hExit(0);
}

void setCookie(const SiteConfig&, const char* name, const std::string* value, int days) {
  if (value == nullptr) return;
  // Only the server reads the cookies; the password is no business of other
  // sites either. Over HTTPS they never travel in the clear.
  const char* extra = std::strcmp(name, "PASSWORD") == 0 ? "HttpOnly; SameSite=Strict" : "HttpOnly";
  const char* https = hEnv("HTTPS");
  const bool secure = https != nullptr && std::strcmp(https, "on") == 0;
  const std::string* sent = hcValue(name);
  if (sent == nullptr) {
    if (!value->empty()) hSetCookie(name, *value, days, nullptr, nullptr, secure, extra);
    return;
  }
  if (value->empty())
    hSetCookie(name, "", -1, nullptr, nullptr, secure, extra);
  else if (*value != *sent)
    hSetCookie(name, *value, days, nullptr, nullptr, secure, extra);
}

int accessLog(const std::string& path, const std::string& board) {
  struct tm* now = hGetTime();
  const char* agent = hEnv("HTTP_USER_AGENT");
  const char* host = hEnv("REMOTE_HOST");
  const std::string* mode = hValue("mode");
  const std::string* num = hValue("num");
  std::string modeText = oneLine(mode ? mode->c_str() : "list");
  std::string numText = oneLine(num ? num->c_str() : "");
  std::string hostText = oneLine(host ? host : "null");
  std::string agentText = oneLine(agent ? agent : "null");

  if (siteShared()) {
    // The access records of every host in one place (the line without its end).
    std::string line(64 + modeText.size() + numText.size() + hostText.size() + agentText.size(), '\0');
    int n = std::snprintf(line.data(), line.size(), "%04d/%02d/%02d(%02d:%02d) mode=%-10s num=%-5s from %s (%s)",
                          now->tm_year, now->tm_mon, now->tm_mday, now->tm_hour, now->tm_min,
                          modeText.c_str(), numText.c_str(), hostText.c_str(), agentText.c_str());
    if (n < 0 || static_cast<std::size_t>(n) >= line.size()) return 0;
    line.resize(static_cast<std::size_t>(n));
    siteAccessAppend(board, line);
    return 1;
  }

  // A new log is for the programs' user alone.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  FILE* fp = fd < 0 ? nullptr : fdopen(fd, "a");
  if (fp == nullptr) {
    if (fd >= 0) close(fd);
    return 0;
  }
  std::fprintf(fp, "%04d/%02d/%02d(%02d:%02d) mode=%-10s num=%-5s from %s (%s)\n", now->tm_year,
               now->tm_mon, now->tm_mday, now->tm_hour, now->tm_min, modeText.c_str(),
               numText.c_str(), hostText.c_str(), agentText.c_str());
  std::fclose(fp);
  return 1;
}

void relocateList(const SiteConfig& site, const BoardRequest& req) {
  // db has passed the board-name check and fvalEncoded holds only URL-safe
  // bytes; the program name is escaped all the same.
  hContentType("text/html");
  std::fputs("<html>\n<head>\n", stdout);
  std::printf("  <title>Please, wait a second while refreshing page %d</title>\n", req.page);
  std::printf("  <meta http-equiv=\"refresh\" content=\"0; url=%s?db=%s&mode=list&page=%d&ftype=%d&fval=%s\">\n",
              hAttr(site.selfUrl).c_str(), req.db.c_str(), req.page, req.ftype,
              req.fvalEncoded.c_str());
  std::fputs("</head>\n</html>\n", stdout);
  hExit(0);
}

void headHtml(const SiteConfig& site, const BoardConfig& conf, const std::string& headExtra) {
  hContentType("text/html");
  if (modernPages()) {
    modernHeadHtml(site, conf, headExtra);
    return;
  }
  programInfo();

  if (boardHtmlInUse(site, conf)) {
    // The board's own header carries its title and caption.
    if (headExtra.empty())
      writeText(conf.HtmlHead);
    else
      writeText(withHeadExtra(conf.HtmlHead, headExtra));
    std::fputs("\n", stdout);
  } else {
    const std::string& title = conf.Title.empty() ? site.DefaultTitle : conf.Title;
    const std::string& charset = boardCharset(site, conf);
    std::fputs("<html>\n<head>\n", stdout);
    if (!title.empty()) std::printf("  <title>%s</title>\n", title.c_str());
    if (!charset.empty())
      std::printf("  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=%s\">\n",
                  hAttr(charset).c_str());
    writeText(headExtra);
    std::fputs("</head>\n", stdout);

    std::fputs("\n<!-- HTML Header -->\n", stdout);
    std::fflush(stdout);
    sendSiteText(site, "HtmlHead", site.HtmlHead);
    std::fputs("\n", stdout);

    std::fputs("\n<!-- Caption -->\n", stdout);
    std::printf("<table border=0 width=%s><tr><th>\n", hBare(conf.TableWidth).c_str());
    std::printf("  <font size='%d'>%s</font>\n", std::atoi(conf.FontSize.c_str()) + 1,
                conf.Message.c_str());
    std::fputs("</th></tr></table>\n", stdout);
  }

  if (conf.UnderlinedLink == "false")
    std::fputs(
        "\n<!-- Disable Underlined Link -->\n"
        "<style type='text/css'>\n"
        "<!--\n"
        "  a:link{text-decoration:none}\n"
        "  a:visited{text-decoration:none}\n"
        "-->\n"
        "</style>\n"
        "\n",
        stdout);

  std::fputs("\n<!-- Script Start-->\n", stdout);
}

void tailHtml(const SiteConfig& site, const BoardConfig& conf) {
  std::fputs("\n<!-- Script End-->\n", stdout);
  if (modernPages()) {
    std::fputs("</main>\n<footer class='plv-foot'>\n", stdout);
    if (boardHtmlInUse(site, conf))
      writeText(beforeBodyEnd(conf.HtmlTail));
    else
      writeText(beforeBodyEnd(siteText(site, "HtmlTail", site.HtmlTail)));
    std::fputs("\n</footer>\n", stdout);
    modernTail();
  } else if (boardHtmlInUse(site, conf)) {
    writeText(conf.HtmlTail);
    std::fputs("\n", stdout);
  } else {
    std::fputs("\n<!-- HTML Tailer -->\n", stdout);
    std::fflush(stdout);
    sendSiteText(site, "HtmlTail", site.HtmlTail);
    std::fputs("\n</html>\n", stdout);
  }

  // Whole milliseconds of processor time.
  long RunTime = static_cast<long>(hRequestClock() / (CLOCKS_PER_SEC / 1000));
  std::printf("\n<!-- CPU Time %.2f seconds -->\n", RunTime / 1000.0);
}

void modernHeadHtml(const SiteConfig& site, const BoardConfig& conf, const std::string& headExtra) {
  std::string extra = headExtra;
  if (conf.UnderlinedLink == "false") extra += "<style>a:link,a:visited{text-decoration:none}</style>\n";
  modernHead(extra);
  std::fputs("<header class='plv-head'>\n", stdout);
  if (boardHtmlInUse(site, conf)) {
    writeText(afterBodyTag(conf.HtmlHead));
  } else {
    writeText(afterBodyTag(siteText(site, "HtmlHead", site.HtmlHead)));
    std::printf("\n<p class='plv-message'>%s</p>\n", conf.Message.c_str());
  }
  std::fputs("\n</header>\n<main class='plv-main'>\n", stdout);
}

void programInfo() {
  if (_program_info_shown) return;
  _program_info_shown = true;
  const char* rule = "<!-------------------------------------------------------------->\n";
  const char* blank = "<!--                                                          -->\n";
  std::fputs(rule, stdout);
  std::printf("<!-- %-17s %-38s -->\n", "Palaver", "Summit Edition");
  std::fputs(blank, stdout);
  std::printf("<!-- %-56s -->\n", "Distribution : http://www.example.com/palaver/");
  std::printf("<!-- %-56s -->\n", "               ftp://ftp.example.com/pub/palaver/");
  std::fputs(blank, stdout);
  std::printf("<!-- %-56s -->\n", "Administrative contact : webmaster@example.com");
  std::printf("<!-- %-56s -->\n", "Technical contact      : palaver-dev@example.com");
  std::fputs(blank, stdout);
  std::printf("<!-- %-56s -->\n", "Developed by the Palaver project team");
  std::fputs(blank, stdout);
  std::printf("<!-- %-56s -->\n", "Made at localhost for everybody who likes to talk");
  std::fputs(rule, stdout);
  editedInfo();
  std::fputs("\n", stdout);
}

void editedInfo() {
  std::printf("<!-- %-56s -->\n", "Summit Edition : the CGI board rebuilt in C++20");
  std::printf("<!-- %-56s -->\n", "Storage by GNU dbm, one database per board");
  std::printf("<!-- %-56s -->\n", "Pages in English, Korean (EUC-KR) and Japanese (Shift_JIS)");
  std::fputs("<!--                                                          -->\n", stdout);
  std::printf("<!-- %-56s -->\n", "Bug reports : palaver-bugs@example.com");
  std::printf("<!-- %-56s -->\n", "Free to use, change and share");
  std::fputs("<!-------------------------------------------------------------->\n", stdout);
}

std::string& exchangeQuot(std::string& text) {
  for (char& c : text)
    if (c == '"' || c == '\'') c = '`';
  return text;
}
