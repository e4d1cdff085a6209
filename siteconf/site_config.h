// The site configuration "Palaver.conf", read by both programs.
#pragma once

#include <string>
#include <string_view>

#include "cgikit/settings.h"

// One field per key. Every key a program reads must be present in the file;
// the fields of keys the program does not read stay empty.
struct SiteConfig {
  std::string selfUrl;  // the program's own name as started (its links)
  std::string ProgramName;
  std::string RealBasePath, HtmlBasePath, DefaultTitle, DefaultCharSet;
  std::string UploadSoftLimit, UploadHardLimit, DataDirectory, DataExtension;
  std::string LogDirectory, HtmlHead, HtmlTail, Help;
  std::string IconAdmin, IconStat, IconHome, IconBack, IconHelp, IconList;
  std::string IconReload, IconWrite, IconModify, IconReply, IconDelete;
  std::string IconUp, IconDown, IconBlank, IconWidth, IconHeight;
  std::string IconOpen, IconClose, IconOpenNew, IconCloseNew;
  std::string IconTypeDefault, IconTypeUnknown;
  std::string StatBarWidth, StatBarMaxHeight, StatBarUnder;
  std::string StatBar90, StatBar80, StatBar70, StatBar60, StatBar50;
  std::string StatBar40, StatBar30, StatBar20, StatBar10, StatBar00;
  std::string CryptSalt;
  std::string SendmailDirectory, SendmailFilename, SendmailOptions;
  std::string MailHead, MailTail, MailName, MailOrganization;
  std::string CookieEnable, CookieExpireDays;
  std::string PageLinkNum, TextFieldLength, ReSubject, ReText, ReLine, PreviewLines;
  std::string HiddenAdminLink, HiddenStatLink, HiddenHelpLink;
  std::string AllowDBhtml, AllowDBmail, AllowUpload;

  // Optional keys: a site whose file lacks them gets these defaults.
  std::string SiteUrl;              // absolute URL of the CGI directory, "" = from the request
  std::string SessionHours = "12";  // lifetime of session tokens, decimal hours
  std::string BanList;              // file under RealBasePath, "" = no bans
  // Wrong passwords per address (siteconf/attempt_limit.h); 0 turns a limit off.
  std::string PasswordAttempts = "5";         // per target and window
  std::string PasswordAttemptsPerSite = "30"; // per address and window, all targets
  std::string PasswordAttemptMinutes = "15";  // the window
  std::string DefaultPageStyle = "classic";  // the Center's pages: "classic" or "modern"
  std::string Store;                // "" or "gdbm": files; "postgresql": the server below
  std::string StoreConnection;      // libpq connection string or URI (Store = postgresql)
};

enum class SiteProgram { Board, Center };

// Parses "Palaver.conf" (path) and fills every key the program reads, in the
// file's documented order. A missing or empty file ends the request with
// "Realtime configuration file(%s) not found."; a missing key with
// "Realtime configuration key(%s) not found in %s."; optional keys that are
// absent keep their defaults. Returns the list, which
// the caller keeps for the file-type icon lookup and frees at exit.
SettingsList getRealtimeConfig(SiteConfig& config, const std::string& path,
                               SiteProgram program = SiteProgram::Board);

// On a site whose store keeps the site's state (store/site_store.h): the
// settings the Center saved for every host (kSiteSettingsRecord) replace
// the local file's values of the same keys and add the others; Store and
// StoreConnection stay the host's own. config is filled again from list.
// Nothing on a site of files, or before the Center first saves.
void applySharedSettings(SiteConfig& config, SettingsList& list, const std::string& path,
                         SiteProgram program = SiteProgram::Board);
// The settings text without its Store and StoreConnection lines (what a
// host keeps to itself).
std::string withoutHostKeys(std::string_view text);

// RealBasePath/DataDirectory/<db>.<DataExtension>
std::string boardDbPath(const SiteConfig& config, std::string_view db);
// RealBasePath/DataDirectory/<db> (the board's upload directory)
std::string boardUploadDir(const SiteConfig& config, std::string_view db);
// RealBasePath/LogDirectory, or "" when logging is off.
std::string logDir(const SiteConfig& config);
