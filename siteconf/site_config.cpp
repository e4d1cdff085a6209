/*
 * Loads the site configuration into a SiteConfig by way of tables that tie each key name to a
 * field. getRealtimeConfig reads the local file and fills the fields; applySharedSettings may then
 * merge the settings record of a shared store into the same list and fill them again. Both go
 * through fillConfig, so required keys, optional keys and defaults are treated alike each time. A
 * new key needs a field and a table row: in the board or Center table it becomes mandatory for
 * that program, in the optional table its default applies when it is absent. The path helpers at
 * the end build on the filled fields.
 */
#include "siteconf/site_config.h"

#include <string>

#include "cgikit/error.h"
#include "cgikit/file_cache.h"
#include "store/site_store.h"

namespace {

// The member pointer says which string of a SiteConfig receives the value, so one loop can fill
// any table's fields.
struct Key {
  const char* name;
  std::string SiteConfig::*field;
};

// Keys in the order the board program reads them.
const Key kBoardKeys[] = {
    {"RealBasePath", &SiteConfig::RealBasePath},
    {"HtmlBasePath", &SiteConfig::HtmlBasePath},
    {"DefaultTitle", &SiteConfig::DefaultTitle},
    {"DefaultCharSet", &SiteConfig::DefaultCharSet},
    {"UploadSoftLimit", &SiteConfig::UploadSoftLimit},
    {"UploadHardLimit", &SiteConfig::UploadHardLimit},
    {"DataDirectory", &SiteConfig::DataDirectory},
    {"DataExtension", &SiteConfig::DataExtension},
    {"LogDirectory", &SiteConfig::LogDirectory},
    {"HtmlHead", &SiteConfig::HtmlHead},
    {"HtmlTail", &SiteConfig::HtmlTail},
    {"Help", &SiteConfig::Help},
    {"IconAdmin", &SiteConfig::IconAdmin},
    {"IconStat", &SiteConfig::IconStat},
    {"IconHome", &SiteConfig::IconHome},
    {"IconBack", &SiteConfig::IconBack},
    {"IconHelp", &SiteConfig::IconHelp},
    {"IconList", &SiteConfig::IconList},
    {"IconReload", &SiteConfig::IconReload},
    {"IconWrite", &SiteConfig::IconWrite},
    {"IconModify", &SiteConfig::IconModify},
    {"IconReply", &SiteConfig::IconReply},
    {"IconDelete", &SiteConfig::IconDelete},
    {"IconUp", &SiteConfig::IconUp},
    {"IconDown", &SiteConfig::IconDown},
    {"IconBlank", &SiteConfig::IconBlank},
    {"IconWidth", &SiteConfig::IconWidth},
    {"IconHeight", &SiteConfig::IconHeight},
    {"IconOpen", &SiteConfig::IconOpen},
    {"IconClose", &SiteConfig::IconClose},
    {"IconOpenNew", &SiteConfig::IconOpenNew},
    {"IconCloseNew", &SiteConfig::IconCloseNew},
    {"IconTypeDefault", &SiteConfig::IconTypeDefault},
    {"IconTypeUnknown", &SiteConfig::IconTypeUnknown},
    {"StatBarWidth", &SiteConfig::StatBarWidth},
    {"StatBarMaxHeight", &SiteConfig::StatBarMaxHeight},
    {"StatBarUnder", &SiteConfig::StatBarUnder},
    {"StatBar90", &SiteConfig::StatBar90},
    {"StatBar80", &SiteConfig::StatBar80},
    {"StatBar70", &SiteConfig::StatBar70},
    {"StatBar60", &SiteConfig::StatBar60},
    {"StatBar50", &SiteConfig::StatBar50},
    {"StatBar40", &SiteConfig::StatBar40},
    {"StatBar30", &SiteConfig::StatBar30},
    {"StatBar20", &SiteConfig::StatBar20},
    {"StatBar10", &SiteConfig::StatBar10},
    {"StatBar00", &SiteConfig::StatBar00},
    {"CryptSalt", &SiteConfig::CryptSalt},
    {"SendmailDirectory", &SiteConfig::SendmailDirectory},
    {"SendmailFilename", &SiteConfig::SendmailFilename},
    {"SendmailOptions", &SiteConfig::SendmailOptions},
    {"MailHead", &SiteConfig::MailHead},
    {"MailTail", &SiteConfig::MailTail},
    {"MailName", &SiteConfig::MailName},
    {"MailOrganization", &SiteConfig::MailOrganization},
    {"CookieEnable", &SiteConfig::CookieEnable},
    {"CookieExpireDays", &SiteConfig::CookieExpireDays},
    {"PageLinkNum", &SiteConfig::PageLinkNum},
    {"TextFieldLength", &SiteConfig::TextFieldLength},
    {"ReSubject", &SiteConfig::ReSubject},
    {"ReText", &SiteConfig::ReText},
    {"ReLine", &SiteConfig::ReLine},
    {"PreviewLines", &SiteConfig::PreviewLines},
    {"HiddenAdminLink", &SiteConfig::HiddenAdminLink},
    {"HiddenStatLink", &SiteConfig::HiddenStatLink},
    {"HiddenHelpLink", &SiteConfig::HiddenHelpLink},
    {"AllowDBhtml", &SiteConfig::AllowDBhtml},
    {"AllowDBmail", &SiteConfig::AllowDBmail},
    {"AllowUpload", &SiteConfig::AllowUpload},
};

// Keys in the order the DataBase Center reads them: ProgramName first, the
// others in the board program's order.
const Key kCenterKeys[] = {
    {"ProgramName", &SiteConfig::ProgramName},
    {"RealBasePath", &SiteConfig::RealBasePath},
    {"HtmlBasePath", &SiteConfig::HtmlBasePath},
    {"DataDirectory", &SiteConfig::DataDirectory},
    {"DataExtension", &SiteConfig::DataExtension},
    {"LogDirectory", &SiteConfig::LogDirectory},
    {"HtmlHead", &SiteConfig::HtmlHead},
    {"HtmlTail", &SiteConfig::HtmlTail},
    {"IconBack", &SiteConfig::IconBack},
    {"IconReload", &SiteConfig::IconReload},
    {"CryptSalt", &SiteConfig::CryptSalt},
    {"MailHead", &SiteConfig::MailHead},
    {"MailTail", &SiteConfig::MailTail},
};

// Keys a site may leave out; both programs read them.
const Key kOptionalKeys[] = {
    {"SiteUrl", &SiteConfig::SiteUrl},
    {"SessionHours", &SiteConfig::SessionHours},
    {"BanList", &SiteConfig::BanList},
    {"PasswordAttempts", &SiteConfig::PasswordAttempts},
    {"PasswordAttemptsPerSite", &SiteConfig::PasswordAttemptsPerSite},
    {"PasswordAttemptMinutes", &SiteConfig::PasswordAttemptMinutes},
    {"DefaultPageStyle", &SiteConfig::DefaultPageStyle},
    {"Store", &SiteConfig::Store},
    {"StoreConnection", &SiteConfig::StoreConnection},
};

// N is deduced from the table, so rows can be added without keeping a count. Keys are looked up in
// table order, and the first one missing from the list ends the request; its name and path are
// what the message shows.
template <std::size_t N>
void readKeys(SiteConfig& config, const SettingsList& list, const Key (&keys)[N],
              const std::string& path) {
  for (const Key& key : keys) {
    const std::string* value = hfValue(list, key.name);
    if (!value)
      hError("Realtime configuration key(%s) not found in %s.", key.name, path.c_str());
    config.*key.field = *value;
  }
}

}  // namespace

namespace {

// Rebuilds config completely from list; path serves only for the error message.
void fillConfig(SiteConfig& config, const SettingsList& list, const std::string& path,
                SiteProgram program) {
  // Starting from a fresh object empties the fields this program does not read and restores the
  // optional defaults. It also clears selfUrl, which no table fills, so a caller has to set that
  // after loading or keep it across the call.
  config = SiteConfig{};
  if (program == SiteProgram::Board)
    readKeys(config, list, kBoardKeys, path);
  else
    readKeys(config, list, kCenterKeys, path);
  // An absent key leaves the default in place. A key that is present with an empty value still
  // replaces it, so an empty SessionHours does not mean 12.
  for (const Key& key : kOptionalKeys)
    if (const std::string* value = hfValue(list, key.name)) config.*key.field = *value;
}

// These two tell a host which store to use and how to reach it, so they can't come from a record
// kept in that store. The comparison is exact, including case.
bool hostOnlyKey(const std::string& name) { return name == "Store" || name == "StoreConnection"; }

}  // namespace

SettingsList getRealtimeConfig(SiteConfig& config, const std::string& path,
                               SiteProgram program) {
  // Read again only when the file changed (a long-lived process).
  SettingsList list = hCachedSettings(hFileCache(), path);
  // A missing file and one without any settings both arrive here as an empty list and get the same
  // message.
  if (list.empty())
    hError("Realtime configuration file(%s) not found.", path.c_str());
  fillConfig(config, list, path, program);
  return list;
}

// Call it after getRealtimeConfig, with the list and program used there. The merge replaces or
// adds entries and never removes one, so the required keys found in the file are still present
// when config is filled again.
void applySharedSettings(SiteConfig& config, SettingsList& list, const std::string& path,
                         SiteProgram program) {
  if (!siteShared()) return;
  const std::string* text = siteRecord(kSiteSettingsRecord);
  // Without a saved record, the values from the local file stand.
  if (!text) return;
  bool changed = false;
  for (NameValue& entry : hfParseText(*text)) {
    if (hostOnlyKey(entry.name)) continue;
    NameValue* local = nullptr;
    // The search covers entries appended earlier in this loop, so a key that appears twice in the
    // record ends with its later value. If the local list has duplicates, only the first is
    // updated.
    for (NameValue& e : list)
      if (e.name == entry.name) {
        local = &e;
        break;
      }
    if (local) {
      local->value = std::move(entry.value);
    } else {
      list.push_back(std::move(entry));
    }
    // Set for every entry taken over, even if its value equals the local one; a record with
    // nothing but host keys leaves it false.
    changed = true;
  }
  if (!changed) return;
  // The refill resets the whole object, and selfUrl is in no settings list, so it is carried
  // across by hand.
  std::string selfUrl = config.selfUrl;
  fillConfig(config, list, path, program);
  config.selfUrl = selfUrl;
}

// Works line by line on the original text instead of writing out a parsed list, so the lines that
// stay keep their exact bytes, order and line ends.
std::string withoutHostKeys(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The newline belongs to its line, and a last line without one runs to the end of the text:
    // "a\nb" is cut into "a\n" and "b". Each round moves forward by at least one byte, so the loop
    // ends.
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, next - at);
    SettingsList parsed = hfParseText(line);
    // A line that yields no setting is kept; the empty check must come first, because front()
    // needs an entry.
    if (parsed.empty() || !hostOnlyKey(parsed.front().name)) out.append(line);
    at = next;
  }
  return out;
}

// With RealBasePath "/srv", DataDirectory "data", DataExtension "db" and board "b1" this gives
// "/srv/data/b1.db".
std::string boardDbPath(const SiteConfig& config, std::string_view db) {
  std::string path = config.RealBasePath + "/" + config.DataDirectory + "/";
  path += db;
  path += ".";
  path += config.DataExtension;
  return path;
}

// Same place and name as the board's database, without the dot and extension: "/srv/data/b1" in
// that example. No slash is added at the end.
std::string boardUploadDir(const SiteConfig& config, std::string_view db) {
  std::string path = config.RealBasePath + "/" + config.DataDirectory + "/";
  path += db;
  return path;
}

std::string logDir(const SiteConfig& config) {
  // Without this check an empty LogDirectory would give RealBasePath plus a slash, and the base
  // directory would look like the log directory.
  if (config.LogDirectory.empty()) return "";
  return config.RealBasePath + "/" + config.LogDirectory;
}
