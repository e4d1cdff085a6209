// palaver list: the boards of the site with the catalogue's figures.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>


#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "siteconf/board_figures.h"
#include "cgikit/settings.h"
#include "cgikit/error.h"
#include "palaver/tool.h"
#include "store/db.h"

// Prints one line or JSON object per board from figures that siteBoardFigures gathers in a single
// call, before any output starts. The table form also adds the figures up and ends with a TOTAL
// row, which the JSON form leaves out.
const char kListHelp[] =
    "Usage: palaver [--site DIR] list [--json]\n"
    "\n"
    "Lists every board of the site's data directory with the figures the\n"
    "DataBase Center's catalogue shows: type (public, admin, or empty for a\n"
    "board not configured yet), articles in total and posted today, upload\n"
    "bytes, and page views in total, per day and today (from the access log).\n"
    "Each board's database is read under its reader lock.\n"
    "\n"
    "  --json   one JSON array of objects instead of the table\n"
    "\n"
    "Exit status: 0 listed, 2 error.\n";

namespace {

// A board without a write mode is "empty"; "admin" stays, and every other mode shows as "public".
// The result is one of three fixed words, so the JSON output can quote it without escaping.
const char* plainType(const BoardFigures& board) {
  if (!board.writeMode) return "empty";
  return *board.writeMode == "admin" ? "admin" : "public";
}

}  // namespace

int cmdList(ToolSite& site, const Args& args) {
  bool json = false;
  for (const std::string& arg : args) {
    if (arg == "--json") json = true;
    else badArgument("list", arg);
  }
  loadSite(site);
  std::vector<BoardFigures> boards = siteBoardFigures(site.config);

  if (json) {
    std::fputs("[", stdout);
    // Printed before each object, and a comma from the second one on, so no comma trails the last.
    const char* separator = "\n";
    for (const BoardFigures& b : boards) {
      // The name has no quotes in the format, unlike the type, because jsonString supplies them.
      std::printf("%s  {\"name\": %s, \"type\": \"%s\", \"articles\": %" PRId64
                  ", \"articlesToday\": %" PRId64 ", \"uploadBytes\": %" PRId64
                  ", \"accessTotal\": %" PRId64 ", \"accessPerDay\": %" PRId64
                  ", \"accessToday\": %" PRId64 "}",
                  separator, jsonString(b.name).c_str(), plainType(b), b.articleTotal,
                  b.articleToday, b.uploadBytes, b.accessTotal, b.accessPerDay, b.accessToday);
      separator = ",\n";
    }
    // With no boards the output is "[]" on one line, still a valid array.
    std::fputs(boards.empty() ? "]\n" : "\n]\n", stdout);
    return kExitOk;
  }

  // Widths must match the row formats below: UPLOAD's 12 is the 11 of the number plus its "M".
  // Longer board names are not cut but push their row to the right.
  std::printf("%-20s %-6s %9s %6s %12s %9s %7s %7s\n", "BOARD", "TYPE", "ARTICLES", "TODAY",
              "UPLOAD", "ACCESS", "PERDAY", "TODAY");
  // Only the numeric members are used, as running sums.
  BoardFigures total;
  for (const BoardFigures& b : boards) {
    std::printf("%-20s %-6s %9" PRId64 " %6" PRId64 " %11.1fM %9" PRId64 " %7" PRId64
                " %7" PRId64 "\n",
                lineEncode(b.name).c_str(), plainType(b), b.articleTotal, b.articleToday,
                static_cast<double>(b.uploadBytes) / 1048576.0, b.accessTotal, b.accessPerDay,
                b.accessToday);
    total.articleTotal += b.articleTotal;
    total.articleToday += b.articleToday;
    // Summed in bytes and divided only when printed: two boards of 0.04M each show 0.0M, yet the
    // total shows 0.1M.
    total.uploadBytes += b.uploadBytes;
    total.accessTotal += b.accessTotal;
    total.accessPerDay += b.accessPerDay;
    total.accessToday += b.accessToday;
  }
  std::printf("%-20s %-6s %9" PRId64 " %6" PRId64 " %11.1fM %9" PRId64 " %7" PRId64 " %7" PRId64
              "\n",
              "TOTAL", "", total.articleTotal, total.articleToday,
              static_cast<double>(total.uploadBytes) / 1048576.0, total.accessTotal,
              total.accessPerDay, total.accessToday);
  return kExitOk;
}
