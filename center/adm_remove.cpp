// Removing a board's logs, or the whole board with its uploads.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "center/adm.h"
#include "cgikit/error.h"
#include "cgikit/util.h"
#include "store/db.h"
#include "store/records.h"
#include "store/site_store.h"

namespace {

// Every path below is built from the board name, so it must be a plain
// name before anything is formed or touched.
void checkBoardName(const std::string& db) {
  if (db.empty() || !onlyAlnum(db))
    hError("Only regular expression(0-9, A-Z, a-z) is allowed for the database name.");
}

void removeLogs(const SiteConfig& site, const std::string& db) {
  std::string accessPath = boardAccessLog(site, db);
  // The access records every host shares (a site whose store keeps them).
  siteAccessRemove(db);
  if (hCheckFile(accessPath) && unlink(accessPath.c_str()) != 0)
    hError("Access-log(%s) delete fail.", accessPath.c_str());
  std::string errorPath = boardErrorLog(site, db);
  if (hCheckFile(errorPath) && unlink(errorPath.c_str()) != 0)
    hError("Error-log(%s) delete fail.", errorPath.c_str());
}

}  // namespace

std::string boardErrorLog(const SiteConfig& site, std::string_view db) {
  return site.RealBasePath + "/" + site.LogDirectory + "/error_log." + std::string(db);
}

void adm_rm_log(const SiteConfig& site, CenterRequest& req) {
  checkBoardName(req.db);
  removeLogs(site, req.db);
}

void adm_rm_db(const SiteConfig& site, CenterRequest& req) {
  checkBoardName(req.db);
  removeLogs(site, req.db);
  std::string path = boardDbPath(site, req.db);
  if (!DBExists(path)) hError("There is no database named %s(%s).", req.db.c_str(), path.c_str());
  if (!DBDestroy(path)) hError("Database(%s) delete fail.", path.c_str());
  // The derived order index goes with it (it may not exist).
  unlink(orderIndexPath(path).c_str());

  // The upload tree goes without a shell; remove_all never follows a
  // symbolic link (a link, at the top or inside, is removed, not its target).
  // Its outcome is not reported: a board without uploads has no directory.
  std::error_code ec;
  std::filesystem::remove_all(boardUploadDir(site, req.db), ec);
}
