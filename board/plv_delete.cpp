// Mode delete: removes one article, its upload and moves its replies up.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "board/plv.h"
#include "cgikit/error.h"
#include "store/db.h"
#include "store/order_index.h"
#include "store/records.h"

void plv_delete(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  if (req.num == 0) hError("Handling number must be specified.");
  int who = check_password(site, req, conf);
  if (who != PW_ADMIN && who != PW_POSTER)
    hError("Only administrator(%s) or Poster can delete.", conf.AdminName.c_str());

  const int num = req.num;
  const std::string dbPath = boardDbPath(site, req.db);
  DBOpen(dbPath, DB_WRITER);
  std::optional<std::string> ownThread = DBFetch("%d.Thread", num);
  if (!ownThread) hError("Article not found.");
  beginOrderIndexChange(dbPath);
  const int parent = std::atoi(ownThread->c_str());
  conf.LastNum = DBiFetch("conf.LastNum");

  // Direct replies take the deleted article's parent; their own replies
  // keep pointing at them, so the whole sub-thread moves up one level.
  for (long long i = static_cast<long long>(num) + 1; i <= conf.LastNum; ++i) {
    std::optional<std::string> thread = DBFetch("%lld.Thread", i);
    if (thread && std::atoi(thread->c_str()) == num)
      DBiStore(articleKey(static_cast<int>(i), "Thread"), parent);
  }

  std::string filename = DBFetch("%d.Filename", num).value_or("");
  for (std::string_view field : kArticleFields)
    DBDelete("%d.%.*s", num, static_cast<int>(field.size()), field.data());
  orderIndexRemove(num);
  commitOrderIndexChange();

  // The stored name is a plain file name in the board's upload directory;
  // anything else (a record written by another tool) is left alone.
  if (!filename.empty() && filename != "." && filename != ".." &&
      filename.find('/') == std::string::npos)
    unlink((boardUploadDir(site, req.db) + "/" + filename).c_str());
  DBClose();
}
