// Creating a board: an empty database the board program then configures.
#include <string>

#include "center/adm.h"
#include "cgikit/error.h"
#include "cgikit/util.h"
#include "store/db.h"

void adm_create(const SiteConfig& site, CenterRequest& req) {
  if (req.db.empty()) hError("The string for your new database is empty. Try again.");
  if (!onlyAlnum(req.db))
    hError("Only regular expression(0-9, A-Z, a-z) is allowed for the database name.");
  std::string path = boardDbPath(site, req.db);
  if (DBExists(path)) hError("DB(%s) already exist. Use another one, please.", req.db.c_str());
  if (DBCreate(path, 0600) != 1) hError("DB(%s) creation fail.", path.c_str());
  // A new board of a UTF-8 site starts with the modern pages and signed
  // compose forms; its administrator may change both on the settings page.
  if (utf8Site()) {
    DBOpen(path, DB_WRITER);
    DBStore("conf.PageStyle", "modern");
    DBStore("conf.SpamGuard", "true");
    DBClose();
  }
}
