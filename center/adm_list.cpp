// The board catalogue: every board of the data directory with its article,
// upload and access figures, and the buttons that act on it.
#include <algorithm>
#include <optional>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "siteconf/session.h"
#include "center/adm.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/page_style.h"
#include "cgikit/settings.h"
#include "store/db.h"

namespace {

// Attributes and label go out unescaped, so callers pass literals.
void headerCell(const char* attrs, const char* label) {
  // The leading :: reaches the function of the same name outside this unnamed namespace. Without
  // it the lookup would stop at this two-argument function and the call would not compile. The
  // element's opening and closing names come from two calls and must stay a pair.
  printf("    <%s %s><font size=2 face='Arial'><b>%s</b></font></%s>\n", ::headerCell(), attrs, label,
         ::headerCellEnd());
}

void numberCell(std::int64_t value) {
  // PRId64 supplies the right length modifier whether int64_t is long or long long on the
  // platform.
  printf("    <td align=right><font size=2 face='Arial'>%" PRId64 "</font></td>\n", value);
}

// Divides by 1024 * 1024 and keeps one decimal: 1572864 bytes show as 1.5M, while 50000 bytes
// round down to 0.0M.
void megabyteCell(std::int64_t bytes) {
  printf("    <td align=right><font size=2 face='Arial'>%.1fM</font></td>\n",
         static_cast<double>(bytes) / 1048576.0);
}

// A button that opens a page of `program` in a window of its own (a pop-up
// on classic pages, a new tab on modern ones). query holds URL-encoded
// values only, so it is safe in a JavaScript string in an attribute.
void forkButton(const char* label, const char* type, const std::string& program,
                const std::string& query) {
  // Only the program address passes through hJsAttr; type and query are inserted as they are. With
  // the type stat and the board test, the second argument ends in ?db=test&mode=stat.
  std::string onclick = "fork('" + std::string(type) + "','" + hJsAttr(program) + query + "')";
  // The address is handed over twice, inside the script call and again unescaped as an argument of
  // its own, so both must be built from the same program and query.
  printf("          <td>%s</td>\n",
         newWindowButton(label, onclick, program + query, kButtonStyle).c_str());
}

// A form posted back to the Center for one board (rm_log, rm_db).
void removeButton(const SiteConfig& site, const CenterRequest& req, const BoardSummary& board,
                  const char* label, const char* mode) {
  // Each button is a whole form because its mode travels in a hidden field. The label and mode are
  // printed unescaped and must stay literals; the address, board name and password are data and go
  // through hAttr.
  printf("          <td><form method='post' action='%s'>"
         "<input type='hidden' name='db' value='%s'>"
         "<input type='hidden' name='mode' value='%s'>"
         "<input type='hidden' name='password' value='%s'>"
         "<input type='submit' value='%s'%s %sstyle='%s'>"
         "</form></td>\n",
         hAttr(site.selfUrl).c_str(), hAttr(board.name).c_str(), mode,
         hAttr(req.password).c_str(), label, closesPopup(), blurOnFocus(), kButtonStyle);
}

// The token of the root's authority over one board for the CONF and SYNC
// buttons: it expires with the Center's own and holds while neither the
// root password nor the board's changes. A board without a password (not
// configured yet) needs none.
std::string boardRootToken(const CenterRequest& req, const BoardSummary& board) {
  // The link then simply ends in an empty password= value.
  if (board.password.empty()) return "";
  // The scope ties the token to this one board. The line end between the two hashed parts keeps
  // their border fixed: without it "ab" + "c" and "a" + "bc" would give the same input.
  return sealSession({boardRootScope(board.name), req.sessionExpires,
                      hashProof(req.rootHash + "\n" + board.password)});
}

// The board's type as the catalogue shows it: admin, public, or a red
// "empty" for a board not configured yet.
const char* boardType(const BoardSummary& board) {
  // writeMode is optional, so this test must come before the dereference below. The result holds
  // markup and has to be printed without escaping.
  if (!board.writeMode) return "<font color=red>empty</font>";
  return *board.writeMode == "admin" ? "admin" : "public";
}

// Writes the ten columns in the order of the two heading rows of adm_list: name, type, three
// article figures, three access figures, options, remove. A cell added or moved here needs the
// same change in the headings and in the TOTAL row.
void boardRow(const SiteConfig& site, const CenterRequest& req, const BoardSummary& board) {
  const std::string& program = site.ProgramName;
  std::string db = "?db=" + hURLencode(board.name);
  // URL-encoded once here because forkButton adds its query to the script string without escaping
  // it.
  std::string boardPassword = hURLencode(boardRootToken(req, board));

  fputs("  <tr bgcolor=#fffffg>\n", stdout);
  printf("    <td align=center><font size=2 face='Arial'><b>%s</b></font></td>\n",
         hText(board.name).c_str());
  printf("    <td align=center><font size=2 face='Arial'>%s</font></td>\n", boardType(board));
  numberCell(board.articleTotal);
  numberCell(board.articleToday);
  megabyteCell(board.uploadBytes);
  numberCell(board.accessTotal);
  numberCell(board.accessPerDay);
  numberCell(board.accessToday);

  fputs("    <td align=center>\n"
        "      <table border=0 cellspacing=0 cellpadding=0>\n"
        "        <tr>\n",
        stdout);
  // VIEW and STAT carry no token; CONF and SYNC add the one sealed for this board.
  forkButton("VIEW", "view", program, db + "&mode=list");
  forkButton("STAT", "stat", program, db + "&mode=stat");
  forkButton("CONF", "conf", program, db + "&mode=admin&password=" + boardPassword);
  forkButton("SYNC", "sync", program, db + "&mode=sync&password=" + boardPassword);
  fputs("        </tr>\n"
        "      </table>\n"
        "    </td>\n",
        stdout);

  fputs("    <td align=center bgcolor=red>\n"
        "      <table border=0 cellspacing=0 cellpadding=0>\n"
        "        <tr>\n",
        stdout);
  // These two post to the Center itself, so they send the Center's own password value and not the
  // board token used above.
  removeButton(site, req, board, "LOG", "rm_log");
  removeButton(site, req, board, "DB", "rm_db");
  fputs("        </tr>\n"
        "      </table>\n"
        "    </td>\n"
        "  </tr>\n",
        stdout);
}

}  // namespace

// Prints the catalogue from top to bottom while adding up the figures: headings, one boardRow per
// board, the TOTAL row, the form for a new board, then a second table with the site-wide buttons.
void adm_list(const SiteConfig& site, CenterRequest& req) {
  headHtml();
  printf("<table border='1' cellspacing=0 cellpadding=2 width='%s' "
         "bordercolordark=white bordercolorlight=black>\n",
         kCenterWidth);
  fputs("  <tr bgcolor=#fffacd>\n", stdout);
  // Cells with rowspan=2 reach down into the second heading row, which therefore holds labels for
  // the two groups of three alone.
  headerCell("rowspan=2 align=center", "DB Name");
  headerCell("rowspan=2 align=center", "Type");
  headerCell("colspan=3 align=center", "Articles");
  headerCell("colspan=3 align=center", "Ststistics");
  headerCell("rowspan=2 align=center", "Options");
  fputs("    <td rowspan=2 align=center bgcolor=red><font size=3 face='Arial' color=yellow>"
        "<b>Remove</b></font></td>\n"
        "  </tr>\n",
        stdout);
  fputs("  <tr bgcolor=#fffacd>\n", stdout);
  // The first three labels belong under Articles, the last three under the access group, in the
  // order boardRow prints its numbers.
  for (const char* label : {"Total", "Today", "Upload", "Total", "Day", "Today"})
    printf("    <td align=center><font size=2 face='Arial'>%s</font></td>\n", label);
  fputs("  </tr>\n", stdout);

  std::vector<BoardSummary> boards = siteBoardFigures(site);
  // Serves as an accumulator: just its six figures are used, and they must start at zero. With no
  // boards the TOTAL row shows these starting values.
  BoardSummary total;
  for (const BoardSummary& board : boards) {
    boardRow(site, req, board);
    total.articleTotal += board.articleTotal;
    total.articleToday += board.articleToday;
    total.uploadBytes += board.uploadBytes;
    total.accessTotal += board.accessTotal;
    // Adds up the boards' own daily figures; nothing is recomputed from the access totals.
    total.accessPerDay += board.accessPerDay;
    total.accessToday += board.accessToday;
  }

  // Both values are escaped for attributes once and shared by the forms below. They must not be
  // put into a URL or a script string, which need the encodings made further down.
  std::string self = hAttr(site.selfUrl);
  std::string password = hAttr(req.password);

  fputs("  <tr bgcolor=#fffacd>\n", stdout);
  headerCell("colspan=2 align=center", "TOTAL");
  numberCell(total.articleTotal);
  numberCell(total.articleToday);
  megabyteCell(total.uploadBytes);
  numberCell(total.accessTotal);
  numberCell(total.accessPerDay);
  numberCell(total.accessToday);
  // This cell spans the last two columns of both the TOTAL row and the row of the new-board form,
  // so that form's row fills just the first eight columns, 2 + 6.
  fputs("    <td colspan=2 rowspan=2 align=center>\n"
        "      <table border=0 cellspacing=0 cellpadding=2>\n"
        "        <tr>\n",
        stdout);
  printf("          <td align=center><font size=1 face='Arial'>Palaver 1.0<br>"
         "<a href='%s/' target='_blank'>Palaver home</a></font></td>\n",
         hAttr(site.HtmlBasePath).c_str());
  // Unlike the other forms here, this one sends no mode, just the password.
  printf("          <td align=center><form method='post' action='%s'>"
         "<input type='hidden' name='password' value='%s'>"
         "<input type='image' src='%s/%s' border=0 alt='Reload'%s>"
         "</form></td>\n",
         self.c_str(), password.c_str(), hAttr(site.HtmlBasePath).c_str(),
         hAttr(site.IconReload).c_str(), closesPopup());
  fputs("        </tr>\n"
        "      </table>\n"
        "    </td>\n"
        "  </tr>\n",
        stdout);

  // The maxlength limits typing in the browser only; adm_create itself refuses an empty name or
  // one with characters other than letters and digits.
  printf("  <tr bgcolor=#fffacd>\n"
         "    <form method='post' action='%s'>\n"
         "    <td colspan=2 align=center>"
         "<input type='hidden' name='mode' value='create'>"
         "<input type='hidden' name='password' value='%s'>"
         "<input type='text' name='db' size=10 maxlength=20 style='background-color:white; "
         "border-width:1; border-color:black; border-style:solid; height:19px;'%s></td>\n"
         "    <td colspan=6 align=center><input type='submit' value='CREATE NEW DATABASE'%s "
         "%sstyle='%s'></td>\n"
         "    </form>\n"
         "  </tr>\n",
         self.c_str(), password.c_str(), fieldLabel("New database name").c_str(), closesPopup(),
         blurOnFocus(), kButtonStyle);
  fputs("</table>\n", stdout);

  // Encoded from the raw value, not from the attribute-escaped copy, whose character references
  // would otherwise become part of the token.
  std::string tokenInUrl = hURLencode(req.password);
  printf("<table border='0' cellspacing=0 width='%s'>\n  <tr>\n", kCenterWidth);
  printf("    <td align=left><form method='post' action='%s'>"
         "<input type='hidden' name='mode' value='newpass'>"
         "<input type='hidden' name='password' value='%s'>"
         "<input type='submit' value='CHANGE PASSWORD'%s %s"
         "style='%s'></form></td>\n",
         self.c_str(), password.c_str(), closesPopup(), blurOnFocus(), kButtonStyle);
  // The script string and the plain address need different forms of the same URL: hJsAttr for the
  // first, the raw selfUrl for the second.
  std::string selfJs = hJsAttr(site.selfUrl);
  std::string messageQuery = "?mode=message&password=" + tokenInUrl;
  std::string configQuery = "?mode=config&password=" + tokenInUrl;
  // forkButton is not used here because it writes its own cell without an alignment.
  printf("    <td align=center>%s</td>\n",
         newWindowButton("MODIFY MESSAGES", "fork('message','" + selfJs + messageQuery + "')",
                         site.selfUrl + messageQuery, kButtonStyle)
             .c_str());
  printf("    <td align=right>%s</td>\n",
         newWindowButton("GLOBAL CONFIGURATION", "fork('config','" + selfJs + configQuery + "')",
                         site.selfUrl + configQuery, kButtonStyle)
             .c_str());
  fputs("  </tr>\n</table>\n", stdout);
  tailHtml();
}
