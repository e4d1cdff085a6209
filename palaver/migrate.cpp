// palaver migrate --to postgresql: moves a gdbm site into its PostgreSQL
// store, verifies it, and only then switches Palaver.conf. --to gdbm: the
// way back, every file made beside its target and renamed into place before
// Palaver.conf switches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "siteconf/password.h"
#include "siteconf/site_secret.h"
#include "cgikit/error.h"
#include "cgikit/settings.h"
#include "palaver/migrate_pg.h"
#include "palaver/tool.h"
#include "store/db.h"
#include "store/records.h"
#include "store/pg_schema.h"
#include "store/site_store.h"

const char kMigrateHelp[] =
    "Usage: palaver [--site DIR] migrate --to postgresql\n"
    "       palaver [--site DIR] migrate --to gdbm\n"
    "\n"
    "Moves a gdbm site into the PostgreSQL store that StoreConnection in\n"
    "Palaver.conf names: makes the schema when missing (as store init does),\n"
    "copies every board's records and catalogue entry, the boards' access\n"
    "logs, the site secret, the root password hash and the site texts (page\n"
    "and mail header and tail, the ban list), then reads every board back and\n"
    "compares it record by record, all in one transaction. Only when\n"
    "everything compares equal does it commit and set Store = postgresql in\n"
    "Palaver.conf (one atomic rewrite keeping every other line), so the site\n"
    "switches in one step. The gdbm files are only read: a migration that stops\n"
    "half-way leaves the site serving from them and no board in the store, so\n"
    "it can simply run again. It refuses a store that already holds boards.\n"
    "Uploads stay where they are.\n"
    "\n"
    "--to gdbm moves a PostgreSQL site back to files: every board of the\n"
    "catalogue into its gdbm file in the data directory (mode 0600, as the\n"
    "Center creates one; the order index is left for the board program to\n"
    "build), the access records into the boards' access logs, the site secret\n"
    "into Palaver.secret, the root password hash into PalaverAdmin.conf, the\n"
    "site texts and the ban list into the files their keys name, and the shared\n"
    "settings into Palaver.conf. Every file is written under a temporary name\n"
    "beside its target and read back; the renames come last, Palaver.conf\n"
    "(Store = gdbm, StoreConnection kept) the very last. It refuses a board\n"
    "file that exists with other records than the store's, and an access log\n"
    "holding lines the store does not: move them away first.\n"
    "\n"
    "Exit status: 0 moved and switched, 1 the copy did not compare equal\n"
    "(nothing switched), 2 an error (nothing switched).\n";

namespace {

using Records = std::map<std::string, std::string>;

Records readBoard(const std::string& path) {
  DBOpen(path, DB_READER);
  Records records;
  for (const std::string& key : DBKeys())
    if (std::optional<std::string> value = DBFetch("%s", key.c_str())) records[key] = *value;
  DBClose();
  return records;
}

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of Palaver.conf with its Store line (the first; any other
// dropped) saying store, or one added at the end.
std::string withStore(const std::string& text, const std::string& store) {
  std::string out;
  bool replaced = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, next - at);
    SettingsList parsed = hfParseText(line);
    if (!parsed.empty() && parsed.front().name == "Store") {
      out += replaced ? "" : "Store = " + store + "\n";
      replaced = true;
    } else {
      out += line;
    }
    at = next;
  }
  if (!replaced) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "Store = " + store + "\n";
  }
  return out;
}

// Writes text to a new file beside target (mode, fsynced); its path.
std::string writeBeside(const std::string& target, const std::string& text, mode_t mode) {
  std::string tmp = target + ".tmpXXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) hError("cannot write beside %s: %s", target.c_str(), std::strerror(errno));
  bool ok = fchmod(fd, mode) == 0;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else written += static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    int saved = errno;
    unlink(tmp.c_str());
    hError("cannot write %s: %s", tmp.c_str(), std::strerror(saved));
  }
  return tmp;
}

// Palaver.conf replaced by text, written beside it and renamed over it (its
// mode kept).
void rewriteConf(const std::string& conf, const std::string& text) {
  struct stat st;
  mode_t mode = stat(conf.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  std::string tmp = writeBeside(conf, text, mode);
  if (rename(tmp.c_str(), conf.c_str()) != 0) {
    int saved = errno;
    unlink(tmp.c_str());
    hError("cannot rewrite %s: %s", conf.c_str(), std::strerror(saved));
  }
}

// Palaver.conf with Store = postgresql.
void switchStore(const std::string& conf) {
  std::optional<std::string> text = readText(conf);
  if (!text) hError("cannot read %s", conf.c_str());
  rewriteConf(conf, withStore(*text, "postgresql"));
}

// Files written under temporary names, renamed over their targets by
// commit(); whatever was not renamed is removed when this goes away (an
// error ends the tool through an exception).
struct Staged {
  std::vector<std::pair<std::string, std::string>> files;  // temporary, target
  ~Staged() {
    for (const auto& [tmp, target] : files) unlink(tmp.c_str());
  }
  void add(const std::string& target, const std::string& text, mode_t mode, const std::string& owner) {
    std::string tmp = writeBeside(target, text, mode);
    files.emplace_back(tmp, target);
    takeOwner(tmp, owner);
    if (readText(tmp) != text) hError("%s does not read back as written", tmp.c_str());
  }
  void commit() {
    for (auto& [tmp, target] : files) {
      if (rename(tmp.c_str(), target.c_str()) != 0)
        hError("cannot rename %s to %s: %s", tmp.c_str(), target.c_str(), std::strerror(errno));
      tmp.clear();
    }
  }
};

// The mode the Center's editors give a file they save: the one it has, else
// 0666 less the umask.
mode_t savedFileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// A file the Center's editors save through a symbolic link is written where
// the link points.
std::string throughLink(const std::string& path) {
  std::error_code ec;
  std::filesystem::path target = path;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
    std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
    if (!ec) return resolved.string();
  }
  return path;
}

bool hostOnly(const std::string& name) { return name == "Store" || name == "StoreConnection"; }

// Palaver.conf of the site back on files: the shared settings as the Center's
// editor saved them (the last line of a key named twice, which is the one a
// host read), then the local lines of the keys they do not set
// (StoreConnection among them), then Store = gdbm. Without shared settings,
// the local file with its Store line changed.
std::string confForFiles(const std::string& local, const std::string* shared) {
  if (!shared) return withStore(local, "gdbm");
  std::vector<std::string> lines;
  std::vector<std::string> keys;  // the key of each line, "" for none
  std::size_t at = 0;
  while (at < shared->size()) {
    std::size_t end = shared->find('\n', at);
    std::size_t next = end == std::string::npos ? shared->size() : end + 1;
    std::string line = shared->substr(at, next - at);
    if (line.back() != '\n') line += '\n';
    SettingsList parsed = hfParseText(line);
    lines.push_back(line);
    keys.push_back(parsed.empty() ? "" : parsed.front().name);
    at = next;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (hostOnly(keys[i])) continue;
    const bool later = std::find(keys.begin() + static_cast<long>(i) + 1, keys.end(), keys[i]) != keys.end();
    if (!keys[i].empty() && later) continue;
    out += lines[i];
  }
  at = 0;
  while (at < local.size()) {
    std::size_t end = local.find('\n', at);
    std::size_t next = end == std::string::npos ? local.size() : end + 1;
    std::string line = local.substr(at, next - at);
    if (line.back() != '\n') line += '\n';
    SettingsList parsed = hfParseText(line);
    const std::string name = parsed.empty() ? "" : parsed.front().name;
    if (!name.empty() && name != "Store" &&
        (hostOnly(name) || std::find(keys.begin(), keys.end(), name) == keys.end()))
      out += line;
    at = next;
  }
  return out + "Store = gdbm\n";
}

}  // namespace

namespace {

int migrateToGdbm(ToolSite& site);

}  // namespace

int cmdMigrate(ToolSite& site, const Args& args) {
  if (args.size() != 2 || args[0] != "--to" || (args[1] != "postgresql" && args[1] != "gdbm"))
    hError("usage: palaver migrate --to postgresql|gdbm (see palaver migrate --help)");
  loadSite(site);
  if (args[1] == "gdbm") return migrateToGdbm(site);
  if (!DBOnFiles()) hError("the site's Store is already postgresql: there is nothing to migrate");
  const std::string connection = site.config.StoreConnection;
  if (connection.empty())
    hError("write StoreConnection (the PostgreSQL server) into Palaver.conf first; the migration sets Store");

  // Everything the site holds in files, read before the target is touched.
  const std::string dir = dataDir(site);
  const std::string ending = "." + site.config.DataExtension;
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) hError("Database directory(%s) not found.", dir.c_str());
  while (struct dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      std::string board = name.substr(0, name.size() - ending.size());
      bool plain = std::all_of(board.begin(), board.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      });
      if (plain) names.push_back(board);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::map<std::string, Records> boards;
  for (const std::string& name : names) boards[name] = readBoard(dir + "/" + name + ending);

  // The target: its schema, and no boards in it yet.
  DBUseStore("postgresql", connection);
  std::vector<std::string> made;
  pgStoreInit(made);
  for (const std::string& line : made) std::printf("%s\n", line.c_str());
  if (!DBCatalogue().value_or(std::vector<std::string>{}).empty())
    hError("the PostgreSQL store already holds boards: nothing was copied (migrate into an empty store)");

  // The site's own state first: every run replaces it, and no board is in
  // the store until the transaction below commits.
  // The store serves no board yet: what the site's files hold replaces what
  // a "store init" may have made, so its sessions and password carry on.
  if (std::string line = storeSiteSecret(site.dir, true); !line.empty()) std::printf("%s\n", line.c_str());
  if (std::optional<std::string> root = readRootHashFile(site.dir); root && !root->empty()) {
    siteSave({{kRootHashRecord, *root}});
    std::printf("took the root password from %s/%s\n", site.dir.c_str(), kMasterPasswordFile);
  }
  std::vector<std::pair<std::string, std::string>> texts;
  const std::pair<const char*, const std::string*> keys[] = {
      {"HtmlHead", &site.config.HtmlHead}, {"HtmlTail", &site.config.HtmlTail},
      {"MailHead", &site.config.MailHead}, {"MailTail", &site.config.MailTail},
      {"BanList", &site.config.BanList}};
  for (const auto& [key, file] : keys)
    if (!file->empty())
      if (std::optional<std::string> text = readText(site.config.RealBasePath + "/" + *file))
        texts.emplace_back(key, *text);
  siteSave(texts);

  // Every board with its access log, in one transaction of whole-board
  // statements, read back and compared record by record before it commits:
  // a run stopped at any point (or a copy that differs) leaves no board in
  // the store.
  bulkConnect(connection);
  bulkBegin("READ COMMITTED");
  for (const auto& [name, records] : boards) {
    bulkWriteBoard(name, records);
    const std::string log = site.config.RealBasePath + "/" + site.config.LogDirectory + "/access_log." + name;
    if (std::optional<std::string> text = site.config.LogDirectory.empty() ? std::nullopt : readText(log)) {
      std::vector<std::string> lines;
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      bulkAccessAppend(name, lines);
    }
  }
  int problems = 0;
  for (const auto& [name, records] : boards) {
    Records copy = bulkReadBoard(name);
    if (copy != records) {
      std::printf("%s: the copy differs (%zu records, %zu copied)\n", name.c_str(), records.size(), copy.size());
      ++problems;
    }
  }
  if (problems) {
    bulkDisconnect();  // the server rolls the copy back
    std::printf("nothing switched: the site still serves from its gdbm files\n");
    return kExitProblems;
  }
  bulkCommit();
  bulkDisconnect();
  switchStore(site.dir + "/Palaver.conf");
  std::printf("moved %zu boards; Palaver.conf now says Store = postgresql\n", boards.size());
  return kExitOk;
}

namespace {

// A PostgreSQL site back to files. Everything is read from the store first,
// then written beside its target and read back; nothing the site serves from
// changes before the renames at the end, Palaver.conf the last of them.
int migrateToGdbm(ToolSite& site) {
  if (DBOnFiles()) hError("the site's Store is already gdbm: there is nothing to migrate back");
  const std::string conf = site.dir + "/Palaver.conf";
  const std::string connection = site.config.StoreConnection;
  std::optional<std::string> localConf = readText(conf);
  if (!localConf) hError("cannot read %s", conf.c_str());

  // The settings this site's hosts read: the local file, then the shared
  // settings over it (the paths of the files below may be among them).
  SettingsList effective = site.list;
  applySharedSettings(site.config, effective, conf, SiteProgram::Center);
  if (site.config.RealBasePath.empty()) hError("RealBasePath is empty in the site's settings");
  if (site.config.RealBasePath[0] != '/') site.config.RealBasePath = site.dir + "/" + site.config.RealBasePath;
  const SiteConfig& config = site.config;

  // Everything the store holds for the site, read before anything is written.
  const std::vector<std::string> names = DBCatalogue().value_or(std::vector<std::string>{});
  // Every board in one snapshot, one statement each.
  std::map<std::string, Records> boards;
  bulkConnect(connection);
  bulkBegin("REPEATABLE READ READ ONLY");
  for (const std::string& name : names) boards[name] = bulkReadBoard(name);
  bulkCommit();
  const SiteRecords records = siteRecords();
  const std::string logs = logDir(config);
  std::map<std::string, std::string> access;
  if (!logs.empty())
    for (const std::string& name : names) access[name] = siteAccessText(name);
  const auto record = [&](const std::string& name) -> const std::string* {
    auto it = records.find(name);
    return it == records.end() ? nullptr : &it->second;
  };

  // Palaver.conf as it will be, and the proof that every host of the site
  // reads the same settings from it.
  const std::string newConf = confForFiles(*localConf, record(kSiteSettingsRecord));
  SettingsList after = hfParseText(newConf);
  for (const NameValue& entry : effective) {
    if (entry.name == "Store") continue;
    const std::string* was = hfValue(effective, entry.name);
    const std::string* now = hfValue(after, entry.name);
    if (!now || *now != *was)
      hError("the settings cannot be written into %s as the site reads them (key %s): nothing was written",
             conf.c_str(), entry.name.c_str());
  }

  // The targets: a board file is never replaced. One holding exactly the
  // store's records (left by a run that was stopped) is taken as it is.
  const std::string data = dataDir(site);
  if (!isDirectory(data)) hError("Database directory(%s) not found.", data.c_str());
  DBUseStore("gdbm", "");
  std::vector<std::string> taken, done;
  for (const auto& [name, board] : boards) {
    const std::string path = boardDbPath(config, name);
    if (!pathExists(path)) continue;
    if (DBTryOpen(path, DB_READER)) {
      DBClose();
      if (readBoard(path) == board) {
        done.push_back(name);
        continue;
      }
    }
    taken.push_back(path);
  }
  if (!taken.empty()) {
    std::string list;
    for (const std::string& path : taken) list += (list.empty() ? "" : ", ") + path;
    hError("%s already exist%s with other records than the store's: move %s away first (nothing was "
           "written; the site still serves from PostgreSQL)",
           list.c_str(), taken.size() == 1 ? "s" : "", taken.size() == 1 ? "it" : "them");
  }
  // An access log is replaced only by the store's records that begin with
  // its lines (those a migration to PostgreSQL took).
  for (const auto& [name, text] : access) {
    const std::string path = logs + "/access_log." + name;
    std::optional<std::string> old = readText(path);
    if (old && text.compare(0, old->size(), *old) != 0)
      hError("%s holds lines the store does not: move it away first (nothing was written; the site still "
             "serves from PostgreSQL)", path.c_str());
  }

  // The boards, made in a private directory inside the data directory and
  // read back.
  TempDir staging(data, ".migrate-");
  const std::string ending = "." + config.DataExtension;
  for (const auto& [name, board] : boards) {
    if (std::find(done.begin(), done.end(), name) != done.end()) continue;
    const std::string path = staging.path() + "/" + name + ending;
    if (DBCreate(path, 0600) != 1) hError("DB(%s) creation fail.", path.c_str());
    DBOpen(path, DB_WRITER);
    for (const auto& [key, value] : board) DBStore(key, value);
    DBClose();
    takeOwner(path, data);
    if (readBoard(path) != board) hError("%s does not read back as written", path.c_str());
  }

  // The site's own files, each beside its target.
  Staged files;
  for (const auto& [name, text] : access)
    if (!text.empty() || pathExists(logs + "/access_log." + name))
      files.add(logs + "/access_log." + name, text, 0600, data);
  const std::pair<const char*, const std::string*> texts[] = {
      {"HtmlHead", &config.HtmlHead}, {"HtmlTail", &config.HtmlTail},
      {"MailHead", &config.MailHead}, {"MailTail", &config.MailTail},
      {"BanList", &config.BanList}};
  for (const auto& [key, file] : texts)
    if (const std::string* text = record(key); text && !file->empty()) {
      const std::string path = throughLink(config.RealBasePath + "/" + *file);
      files.add(path, *text, savedFileMode(path), data);
    }
  if (const std::string* root = record(kRootHashRecord))
    files.add(site.dir + "/" + kMasterPasswordFile, *root, 0600, data);
  if (const std::string* secret = record(kSiteSecretRecord)) {
    if (secret->size() != kSiteKeyBytes) hError("the store's site secret is damaged: nothing was written");
    files.add(site.dir + "/" + kSiteSecretFile, *secret, 0600, data);
  }

  // The store read again: a board that changed meanwhile (a site left
  // serving) is not switched with an old copy.
  int problems = 0;
  bulkBegin("REPEATABLE READ READ ONLY");
  for (const auto& [name, board] : boards)
    if (bulkReadBoard(name) != board) {
      std::printf("%s: changed in the store during the migration\n", name.c_str());
      ++problems;
    }
  if (problems) {
    std::printf("nothing switched: the site still serves from PostgreSQL (stop its writers and run it again)\n");
    return kExitProblems;
  }
  bulkCommit();
  bulkDisconnect();

  // The switch: the boards into place (a stale order index goes first), the
  // site's files, and Palaver.conf last.
  for (const auto& [name, board] : boards) {
    if (std::find(done.begin(), done.end(), name) != done.end()) continue;
    const std::string target = boardDbPath(config, name);
    unlink(orderIndexPath(target).c_str());
    const std::string path = staging.path() + "/" + name + ending;
    // link refuses a target that appeared meanwhile, where rename would not.
    if (link(path.c_str(), target.c_str()) != 0)
      hError("cannot put %s in place: %s", target.c_str(), std::strerror(errno));
    unlink(path.c_str());
  }
  files.commit();
  rewriteConf(conf, newConf);
  std::printf("moved %zu boards back to gdbm files; Palaver.conf now says Store = gdbm\n", boards.size());
  return kExitOk;
}

}  // namespace
