// The DataBase Center: the site administrator's program. Request records,
// the page frame and the mode handlers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "siteconf/board_figures.h"
#include "siteconf/password.h"
#include "siteconf/site_config.h"
#include "cgikit/settings.h"

// The Center's view of the request.
struct CenterRequest {
  std::string db;              // board name as sent ("" when absent)
  std::string mode = "list";   // "list" when absent
  // The "password" value as sent ("" when absent); after adm_auth, the
  // Center's session token that every form and link of the page carries.
  std::string password;
  std::string rootHash;            // the root password hash it was checked against
  std::int64_t sessionExpires = 0; // expiry of the token (and of the board tokens)
};

// The initial root password when "Palaver.conf" has no InitialRootPassword.
inline constexpr const char* kDefaultRootPassword = "4817";
// Width of the Center's tables and rules.
inline constexpr const char* kCenterWidth = "650";
// The family's push-button look (19px high).
inline constexpr const char* kButtonStyle =
    "cursor:hand; height:19px; border-width:1; border-style:ridge; "
    "border-color:#d0d0d0; background-color:#dfdfdf;";

// ---- adm.cpp: entry, request, logs, page frame ----

// The whole request; returns the exit status (0). Failures exit through hError.
int admMain(int argc, char** argv);
// Every piece of request state of the Center (and of the toolkit) back as a
// fresh process has it; hServe runs it after each request.
void admResetRequest();
// Last path component of the program name as started (the URL of own links).
std::string programSelfUrl(const char* argv0);
// Fills the request from the decoded request values.
void getConfig(const SiteConfig& site, CenterRequest& req);
// Appends the Center's access-log line; 1 when written, 0 when the file
// cannot be opened for appending.
int accessLog(const std::string& path);

// Makes the Center's pages modern when the site key DefaultPageStyle says so.
void useCenterStyle(const SiteConfig& site);
void headHtml();
void tailHtml();
// The self-closing page that ends the editors' save modes.
void closeWindow();
// Replaces the file with text minus its CR characters. The text goes to a
// temporary file beside the target that is renamed over it, so a failure
// leaves the old file whole. The file keeps its permissions (new files get
// 0666 less the umask) unless mode is given. Failure: "File(%s) save fail.".
void saveMessage(const std::string& path, std::string_view text,
                 std::optional<mode_t> mode = std::nullopt);
// The text without CR characters.
std::string dropCR(std::string_view text);
// True when every byte is 0-9, A-Z or a-z (the empty text passes, like
// hStr09AZaz; unlike it, a NUL byte inside the value fails).
bool onlyAlnum(std::string_view text);
// The comment banner, at most once per process.
void programInfo();
// The Center's two Korean texts: EUC-KR bytes, or UTF-8 on a site whose
// DefaultCharSet names UTF-8.
std::string centerKorean(std::string_view utf8);
// The site's pages are UTF-8 (its DefaultCharSet names UTF-8).
bool utf8Site();

// ---- adm_auth.cpp: the root password ----

// Returns only when the request carries the typed root password or a
// Center session token that still holds; otherwise prints the login form and
// exits. Creates the master password file from the initial root password
// (list key InitialRootPassword, default 4817) when it is missing, and
// replaces a hash of the older kind after a typed password proved it.
void adm_auth(const SettingsList& list, const SiteConfig& site, CenterRequest& req);
[[noreturn]] void adm_authform(const SiteConfig& site, const CenterRequest& req);
// A fresh Center token for the root password hash rootHash in req.password.
void issueCenterSession(const SiteConfig& site, CenterRequest& req, const std::string& rootHash);
// Stores the root password hash: the master password file (0600), or on a
// site whose store keeps the site's state, the record every host reads.
void saveRootHash(const std::string& hash);

// ---- adm_newpass.cpp ----
void adm_newpass(const SiteConfig& site, CenterRequest& req);
void adm_newpasssave(const SiteConfig& site, CenterRequest& req);

// ---- adm_list.cpp: the catalogue ----

// One board of the catalogue. Counters are 64-bit so big boards do not wrap.
using BoardSummary = BoardFigures;

void adm_list(const SiteConfig& site, CenterRequest& req);

// ---- adm_create.cpp, adm_remove.cpp: creation and removal ----
void adm_create(const SiteConfig& site, CenterRequest& req);
void adm_rm_log(const SiteConfig& site, CenterRequest& req);
void adm_rm_db(const SiteConfig& site, CenterRequest& req);
// "%s/%s/error_log.%s" of a board (its access log: siteconf/board_figures.h).
std::string boardErrorLog(const SiteConfig& site, std::string_view db);

// ---- adm_message.cpp, adm_config.cpp: the editors ----
void adm_message(const SiteConfig& site, CenterRequest& req);
void adm_messagesave(const SiteConfig& site, CenterRequest& req);
void adm_config(const SiteConfig& site, CenterRequest& req);
void adm_configsave(const SiteConfig& site, CenterRequest& req);
// A site text (key HtmlHead, HtmlTail, MailHead, MailTail or BanList): the
// record every host shares, or (on a site of files, or before the Center
// first saves it) the file RealBasePath/file, "" when missing.
std::string siteMessage(const SiteConfig& site, const char* key, const std::string& file);
// The whole file (its size in bytes), or nullopt when it does not exist. A
// file that exists but cannot be read ends the request ("File(%s) read
// fail."), so the editor never shows it empty.
std::optional<std::string> readMessage(const std::string& path);
// The style of the editors' text areas (font name in EUC-KR).
const std::string& textAreaStyle();
// Pieces shared by both editors: the form with its hidden mode and root
// password hash, the 650-wide table with its title row, and one text-area
// row (label nullptr: the area spans both columns, and spoken is what a
// screen reader announces for it on modern pages) filled through hPuts 1.
void editorFormStart(const SiteConfig& site, const CenterRequest& req, const char* saveMode);
void editorTableStart(const char* title);
void textAreaRow(const char* label, const char* name, int rows, int cols, const std::string& text,
                 std::string_view spoken = {});
