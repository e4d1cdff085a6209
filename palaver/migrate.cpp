// palaver migrate --to postgresql: moves a gdbm site into its PostgreSQL
// store, verifies it, and only then switches Palaver.conf.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board/password.h"
#include "board/site_secret.h"
#include "cgikit/error.h"
#include "cgikit/settings.h"
#include "palaver/tool.h"
#include "store/db.h"
#include "store/pg_schema.h"
#include "store/site_store.h"

const char kMigrateHelp[] =
    "Usage: palaver [--site DIR] migrate --to postgresql\n"
    "\n"
    "Moves a gdbm site into the PostgreSQL store that StoreConnection in\n"
    "Palaver.conf names: makes the schema when missing (as store init does),\n"
    "copies every board's records and catalogue entry, the boards' access\n"
    "logs, the site secret, the root password hash and the site texts (page\n"
    "and mail header and tail, the ban list), then reads every board back and\n"
    "compares it record by record. Only when everything compares equal does it\n"
    "set Store = postgresql in Palaver.conf (one atomic rewrite keeping every\n"
    "other line), so the site switches in one step. The gdbm files are only\n"
    "read: a migration that stops half-way leaves the site serving from them.\n"
    "It refuses a store that already holds boards. Uploads stay where they are.\n"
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

// Palaver.conf with Store = postgresql, written beside it and renamed over
// it (its mode kept).
void switchStore(const std::string& conf) {
  std::optional<std::string> text = readText(conf);
  if (!text) hError("cannot read %s", conf.c_str());
  std::string out;
  bool replaced = false;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    std::size_t next = end == std::string::npos ? text->size() : end + 1;
    std::string line = text->substr(at, next - at);
    SettingsList parsed = hfParseText(line);
    if (!parsed.empty() && parsed.front().name == "Store") {
      out += replaced ? "" : "Store = postgresql\n";
      replaced = true;
    } else {
      out += line;
    }
    at = next;
  }
  if (!replaced) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "Store = postgresql\n";
  }
  struct stat st;
  mode_t mode = stat(conf.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  std::string tmp = conf + ".tmpXXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) hError("cannot write beside %s: %s", conf.c_str(), std::strerror(errno));
  bool ok = fchmod(fd, mode) == 0 && write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
            fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), conf.c_str()) != 0) {
    unlink(tmp.c_str());
    hError("cannot rewrite %s: %s", conf.c_str(), std::strerror(errno));
  }
}

}  // namespace

int cmdMigrate(ToolSite& site, const Args& args) {
  if (args.size() != 2 || args[0] != "--to" || args[1] != "postgresql")
    hError("usage: palaver migrate --to postgresql (see palaver migrate --help)");
  loadSite(site);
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

  for (const auto& [name, records] : boards) {
    const std::string path = dir + "/" + name + ending;
    DBCreate(path, 0644);
    DBOpen(path, DB_WRITER);
    for (const auto& [key, value] : records) DBStore(key, value);
    DBClose();
    // The access log as records, line by line, in order.
    const std::string log = site.config.RealBasePath + "/" + site.config.LogDirectory + "/access_log." + name;
    if (std::optional<std::string> text = site.config.LogDirectory.empty() ? std::nullopt : readText(log)) {
      std::istringstream lines(*text);
      std::string line;
      while (std::getline(lines, line)) siteAccessAppend(name, line);
    }
  }

  // The site's own state.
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

  // Every board read back and compared, record by record.
  int problems = 0;
  for (const auto& [name, records] : boards) {
    Records copy = readBoard(dir + "/" + name + ending);
    if (copy != records) {
      std::printf("%s: the copy differs (%zu records, %zu copied)\n", name.c_str(), records.size(), copy.size());
      ++problems;
    }
  }
  if (problems) {
    std::printf("nothing switched: the site still serves from its gdbm files\n");
    return kExitProblems;
  }
  switchStore(site.dir + "/Palaver.conf");
  std::printf("moved %zu boards; Palaver.conf now says Store = postgresql\n", boards.size());
  return kExitOk;
}
