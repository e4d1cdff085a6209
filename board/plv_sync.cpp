// Mode sync: compacts the board database (administrator only).
#include <cstdio>

#include "board/plv.h"
#include "cgikit/error.h"
#include "cgikit/page_style.h"
#include "store/db.h"
#include "store/order_index.h"

void plv_sync(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  if (check_password(site, req, conf) != PW_ADMIN)
    hError("Only administrator(%s) can reorganize the database.", conf.AdminName.c_str());
  // DBReorganize takes the writer lock once, without waiting for it.
  const std::string dbPath = boardDbPath(site, req.db);
  const OrderIndexFileId before = orderIndexFileId(dbPath);
  if (!DBReorganize(dbPath)) hError("Reorganization fail.");
  // gdbm writes the compacted file as a new file: the order index, which
  // names its file, is carried over.
  orderIndexAfterCompaction(dbPath, before);

  headHtml(site, conf);
  printf("<p>\n");
  printf("<center><font size=3 face='Arial'>\n");
  printf("  Successfully Reorganized.<p>");
  if (modernPages())  // no script: the button leads to the board's list
    printf("  %s<p>\n", linkButton("Close Window", homeLink()).c_str());
  else
    printf("  <input %sstyle='cursor:hand; height:25px; border-width:1; border-style:ridge; border-color:#d0d0d0; background-color:#dfdfdf;' type='button' name='button' value='Close Window' onclick='javascript:self.close()'><p>\n", blurOnFocus());
  printf("</font></center>\n");
  tailHtml(site, conf);
}
