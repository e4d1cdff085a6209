// The article page: the article with its hit counted, its attachment box,
// its text and the links to the neighbours of the current list order.
#include "board/plv_read.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "board/lang.h"
#include "board/plv.h"
#include "board/plv_list.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/page_style.h"
#include "cgikit/output.h"
#include "cgikit/request.h"
#include "cgikit/utf8.h"
#include "store/db.h"
#include "store/records.h"

namespace {

// Label texts for the information table and the attachment box in one language. writtenBy is a
// string of its own because it is put together from parts; the other three only point at strings
// that label() returns by reference, so those strings must outlive this struct.
struct ReadLabels {
  std::string writtenBy;
  const std::string *hits, *lines, *download;
};

// Picks the labels for lang, with the English wording as the default case. The three pointers
// start without a value and are set after the switch, so they are valid whichever case ran.
ReadLabels readLabels(Lang lang) {
  // The mark before the labels is the Korean one in every language.
  const std::string& mark = korean("▣");
  ReadLabels labels;
  switch (lang) {
    case Lang::Korean: labels.writtenBy = korean("<font face='돋움'>▣ 작성자 : </font>"); break;
    case Lang::Japanese: labels.writtenBy = mark + japanese(" 作成者 : "); break;
    default:
      labels.writtenBy = "<font face='Arial'>" + mark + " <i>Written by</i> </font>";
  }
  labels.hits = &label(lang, "<font face='Arial'>Hits</font>", "<font face='돋움'>조회수</font>", "アクセス回数");
  labels.lines = &label(lang, "<font face='Arial'>Lines</font>", "<font face='돋움'>줄수</font>", "行数");
  labels.download = &label(lang, "<font face='Arial'>Download</font>",
                           "<font face='돋움'>내려받기</font>", "Download");
  return labels;
}

// English month name for 1-12, so 3 gives index 2, "March". The month comes from a parsed record
// and is not checked before, so other values are printed as digits (0 as "00", 13 as "13") instead
// of indexing outside the table.
std::string monthName(int month) {
  static const char* const kMonths[12] = {"January", "February", "March",     "April",
                                          "May",     "Jun",      "July",      "August",
                                          "September", "October", "November", "December"};
  if (month >= 1 && month <= 12) return kMonths[month - 1];
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", month);
  return buf;
}

// One icon link of the bottom row.
void iconLink(const char* indent, const std::string& url, const std::string& statusText,
              const SiteConfig& site, const std::string& icon, const char* alt) {
  // The address is placed between single quotes as it stands, so the caller must pass one that
  // already fits an attribute; the addresses built by query() have selfUrl escaped there.
  std::printf("%s<a href='%s' %s%s><img src='%s/%s' border=0 alt='%s'></a>\n",
              indent, url.c_str(), blurOnFocus(), statusOnHover(statusText).c_str(), site.HtmlBasePath.c_str(),
              sharpImage(icon).c_str(), alt);
}

// The attribute lets the compiler check each argument against fmt. It needs this separate
// declaration, because GCC does not accept it in that position on a definition.
std::string query(const SiteConfig& site, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Builds a link to this program: selfUrl escaped for an attribute, then the formatted query
// string. The formatted part is appended unescaped, so values must arrive ready for a URL, which
// is why plv_read passes fvalEncoded and not fval.
std::string query(const SiteConfig& site, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses a copy because vsnprintf consumes its argument list and
  // the second pass needs args from the start.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size plus one leaves room for the terminator, which lands on the string's own closing
  // null. "?db=%s" with "x" gives n = 5 and a limit of 6. A format error (negative n) leaves text
  // empty.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, args);
  va_end(args);
  return hAttr(site.selfUrl) + text;
}

}  // namespace

// Loads article num and counts one hit, returning 1. It returns 0, with nothing stored, when one
// of the seven required records (Name, Email, Subject, Text, Date, IP, Domain) is absent; article
// may then be partly filled. The database is opened and closed here on both paths. The list given
// to DBOpenAhead names the fields fetched below, so a field added there belongs in it too.
int getArticle(const std::string& path, int num, Article& article) {
  // The article's records come with the writer's opening where the store
  // reads ahead.
  DBOpenAhead(path, DB_WRITER,
              DBArticleKeys({num}, {"Name", "Email", "Subject", "Text", "Filename", "Filesize", "Date", "IP",
                                    "Domain", "Lines", "Access", "Thread"}));
  // Tells a missing record from an empty one: missing returns false and leaves the target alone,
  // empty counts as present.
  auto required = [&](const char* field, std::string& into) {
    std::optional<std::string> value = DBFetch("%d.%s", num, field);
    if (!value) return false;
    into = std::move(*value);
    return true;
  };
  article = Article();
  article.number = num;
  std::string date;
  bool complete = required("Name", article.name) && required("Email", article.email) &&
                  required("Subject", article.subject) && required("Text", article.text);
  if (complete) {
    // An attachment is optional: absent records become empty strings, and plv_read takes an empty
    // filename as no attachment.
    article.filename = DBFetch("%d.Filename", num).value_or("");
    article.filesize = DBFetch("%d.Filesize", num).value_or("");
    complete = required("Date", date) && required("IP", article.ip) && required("Domain", article.host);
  }
  if (!complete) {
    // The writer's opening has to end on this path as well, before the caller reports the error.
    DBClose();
    return 0;
  }
  hRemoveSpace(article.name);
  hRemoveSpace(article.email);
  hRemoveSpace(article.subject);
  // The widths cut an unbroken run of digits into fields: "20240305143009" gives 2024, 3, 5, 14,
  // 30 and 9. A shorter record such as "20240305" sets only the first three and leaves the time as
  // Article() made it.
  std::sscanf(date.c_str(), "%4d%2d%2d%2d%2d%2d", &article.year, &article.month, &article.day,
              &article.hour, &article.minute, &article.second);
  article.lines = DBiFetch("%d.Lines", num);
  // The count before this view. Below it goes up by one, 41 to 42, but stops at INT_MAX, since
  // going past it would overflow a signed int.
  int access = DBiFetch("%d.Access", num);
  article.parent = DBiFetch("%d.Thread", num);

  // The hit is counted inside this exclusive opening, so none is lost.
  article.hits = access < INT_MAX ? access + 1 : INT_MAX;
  DBiStore(articleKey(num, "Access"), article.hits);
  DBClose();

  exchangeQuot(article.name);
  // Only a record that exists but is empty gets this placeholder; a missing one has already made
  // the function return 0.
  if (article.ip.empty()) article.ip = "Anonymous Host";
  if (article.host.empty()) article.host = "Anonymous Host";
  return 1;
}

// Prints up to limit pieces of a file through hPuts(mode), or the whole file when limit is zero or
// negative. Returns 0 if the file cannot be opened and 1 otherwise, even when it is empty.
int previewFile(const std::string& path, int limit, int mode) {
  FILE* fp = std::fopen(path.c_str(), "r");
  if (!fp) return 0;
  std::string piece, pending;
  // The limit is tested before the read, so with limit 2 the third piece is never fetched.
  for (int shown = 0; (limit <= 0 || shown < limit) && _fgetstring(piece, 1001, fp); ++shown) {
    if (utf8Pages()) {
      // The file is shown as valid UTF-8; a character cut between two
      // pieces waits for its rest.
      piece = pending + piece;
      // Splits off an unfinished character at the end. If a piece ends in EA B0, the first two
      // bytes of a three-byte character, they move to pending and are joined with the 80 that
      // opens the next piece. pending must be taken before piece is overwritten, and sanitizing
      // before the split would treat the half character as invalid.
      std::size_t complete = hUtf8Complete(piece);
      pending = piece.substr(complete);
      piece = hUtf8Sanitize(piece.substr(0, complete));
    }
    hPuts(mode, piece);
  }
  // Bytes still waiting when the file ends or the limit is reached will get no rest, so they are
  // sanitized and printed here instead of being dropped.
  if (!pending.empty()) hPuts(mode, hUtf8Sanitize(pending));
  std::fclose(fp);
  return 1;
}

// Prints the article page. Both database passes, neighbours and article, run before headHtml, so a
// missing article is reported before any of the page's HTML is out; the code after that check
// relies on a filled article.
void plv_read(const SettingsList& list, const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  const Lang lang = boardLang(conf);
  const ReadLabels labels = readLabels(lang);

  // A reply on a date-ordered board is listed at the top of page 1.
  const bool byDate = conf.ListOrder == "date";
  const int replyPage = byDate ? 1 : req.page;
  // With no field bit set the search is inactive, even though the reply link still carries fval,
  // so a new reply is not hidden by the old search.
  const int replyFtype = byDate ? 0 : req.ftype;

  const std::string path = boardDbPath(site, req.db);
  // The neighbours first: their reader takes up the settings' opening, and
  // the writer that counts the hit is the page's last opening.
  int up = 0, down = 0;
  std::string upSubject, downSubject;
  // This closes its database before getArticle opens the same path for writing. A number left at 0
  // means there is no neighbour on that side and suppresses its arrow in the icon row.
  findUPDNnum(path, req, conf, up, upSubject, down, downSubject);

  Article article;
  if (!getArticle(path, req.num, article)) hError("Brocken or Deleted Article : %d", req.num);

  // One mode for both the text preview and the article body. HtmlAccept wins over LinkTarget: 10
  // when HTML is accepted, the mode in which highlightStr does not escape, else 13 when a link
  // target is set, else 12.
  const int bodyMode = conf.HtmlAccept == "true" ? 10 : !conf.LinkTarget.empty() ? 13 : 12;
  // hBare and not hAttr, because the width attributes below are written without quotes.
  const std::string width = hBare(conf.TableWidth);
  const std::string fontSize = hAttr(conf.FontSize);
  const std::string textColor = hAttr(conf.ReadTextFontColor);

  headHtml(site, conf);
  printRule(conf);

  // Article information: date and host, poster, hits and lines.
  std::fputs("\n<!-- Article Information -->\n", stdout);
  std::printf("<table border=0 width=%s>\n", width.c_str());
  std::fputs("  <tr>\n", stdout);
  std::fputs("    <td align=left colspan=2>\n", stdout);
  std::printf("      <font color=gray size='%s' face='%s'>\n", fontSize.c_str(), korean("돋움").c_str());
  const std::string& dateLabel = fixedNote(lang, "▣ Date :", "▣ 작성일 :", "▣ 作成日 :");
  // English pages spell the month, "March 5, 2024 [Time: 14:30:09]"; the others print "2024/03/05
  // [Time: 14:30:09]".
  if (conf.Language == "english")
    std::printf("      %s<font color=#0000C0> %s %d, %04d [Time: %02d:%02d]</font>\n", dateLabel.c_str(),
                monthName(article.month).c_str(), article.day, article.year, article.hour,
                article.minute);
  else
    std::printf("      %s<font color=#0000C0> %04d/%02d/%02d [Time: %02d:%02d]</font>\n",
                dateLabel.c_str(), article.year, article.month, article.day, article.hour,
                article.minute);
  std::printf("      IP from <font color=gray>%s</font>\n", hText(article.host).c_str());
  std::fputs("      </font>\n", stdout);
  std::fputs("    </td>\n", stdout);
  std::fputs("  </tr>\n", stdout);

  std::fputs("  <tr>\n", stdout);
  std::fputs("    <td align=left>\n", stdout);
  std::printf("      <font size='%s'>%s ", fontSize.c_str(), labels.writtenBy.c_str());
  // Highlighting compares with the raw search text; the encoded form is only for links.
  highlightStr(1, article.name, req.fval);
  std::fputs("</font>\n", stdout);
  // The Email record must exist for the article to load, but it may be empty, and then no mail
  // link is printed.
  if (!article.email.empty()) {
    std::string mail = "Send mail to " + article.name + " (" + article.email + ")";
    std::printf("      <font size='%s' face='Arial'>(<a href='mailto:%s <%s>' %s%s>%s</a>)</font>\n",
                fontSize.c_str(), hAttr(article.name).c_str(), hAttr(article.email).c_str(), blurOnFocus(),
                statusOnHover(mail).c_str(), hText(article.email).c_str());
  }
  std::fputs("    </td>\n", stdout);
  std::fputs("    <td align=right>\n", stdout);
  std::printf("      <font size='%s'>\n", fontSize.c_str());
  std::printf("      %s : %d\n", labels.hits->c_str(), article.hits);
  std::fputs("      ,\n", stdout);
  std::printf("      %s : %d\n", labels.lines->c_str(), article.lines);
  std::fputs("      </font>\n", stdout);
  std::fputs("    </td>\n", stdout);
  std::fputs("  </tr>\n", stdout);
  std::fputs("</table>\n", stdout);

  // Subject.
  std::fputs("\n<!-- Subject -->\n", stdout);
  std::printf("<table border='%s' width=%s cellpadding=2 cellspacing=0 bordercolordark=white bordercolorlight=black%s><tr bgcolor='%s'><td align=center>\n",
              hAttr(conf.ReadTitleBorderSize).c_str(), width.c_str(), styleClass("plv-read-title").c_str(),
              hAttr(conf.ReadTitleBgColor).c_str());
  // FontSize goes through atoi here, unlike elsewhere on the page: "3" stays 3, and text that does
  // not start with a number becomes 0.
  std::printf("  <font size='%d' color='%s'>", std::atoi(conf.FontSize.c_str()),
              hAttr(conf.ReadTitleFontColor).c_str());
  highlightStr(11, article.subject, req.fval);
  std::fputs("</font>\n", stdout);
  std::fputs("</td></tr></table>\n", stdout);

  // Attachment box.
  if (!article.filename.empty()) {
    std::string icon;
    // Besides the icon, the returned class decides in the switch below what is shown inline.
    const int kind = findExtIcon(list, site, article.filename, icon);
    // The address the browser uses. The preview below reads the same file from disk through
    // boardUploadDir instead.
    const std::string url = site.HtmlBasePath + "/" + site.DataDirectory + "/" + req.db + "/" + article.filename;
    // Integer division rounds down: 1536 bytes show as 1, 1023 as 0, and an absent size as 0.
    const int kbytes = std::atoi(article.filesize.c_str()) / 1024;
    char sizeText[64];
    std::snprintf(sizeText, sizeof sizeText, " (%d Kbytes)", kbytes);
    std::fputs("\n<!-- Download -->\n", stdout);
    std::printf("<table border='%s' width=%s cellpadding=2 cellspacing=0 bordercolordark=white bordercolorlight=black%s><tr bgcolor='%s'><td>\n",
                hAttr(conf.ReadTextBorderSize).c_str(), width.c_str(), styleClass("plv-read-text").c_str(),
                hAttr(conf.ReadTextBgColor).c_str());
    std::printf("  <font size='%s' color='%s'>\n", fontSize.c_str(), textColor.c_str());
    std::printf("  <img src='%s' width=%s height=%s border=0%s> %s : \n", hAttr(icon).c_str(),
                site.IconWidth.c_str(), site.IconHeight.c_str(), imageAlt("").c_str(), labels.download->c_str());
    std::printf("  <a href='%s' %s%s>",
                hAttr(url).c_str(), blurOnFocus(), statusOnHover("Download " + article.filename + sizeText).c_str());
    highlightStr(1, article.filename, req.fval);
    std::fputs("</a>\n", stdout);
    std::printf("  (%d Kbytes)\n", kbytes);
    std::fputs("  </font><br>\n", stdout);
    const char* rule = "  <hr size=1 noshade width=250 align=left>\n";
    // Classes 0 and 1 fall to the default and get only the download link; text, image, sound and
    // movie are also shown in the page.
    switch (kind) {
      case 2:
        std::printf("  <font size='%s' color='%s'>\n", fontSize.c_str(), textColor.c_str());
        std::fputs(rule, stdout);
        std::fputs("  <!-- Cut here -->\n", stdout);
        // A PreviewLines that is empty or not a number becomes 0, which previewFile takes as no
        // limit. Its result is not used: a file that cannot be opened leaves nothing between the
        // two marks.
        previewFile(boardUploadDir(site, req.db) + "/" + article.filename,
                    std::atoi(site.PreviewLines.c_str()), bodyMode);
        std::fputs("  <!-- Cut here -->\n", stdout);
        std::fputs("  </font>\n", stdout);
        break;
      case 3:
        std::fputs(rule, stdout);
        std::printf("  <img src='%s' border=0 alt='%s'>\n", hAttr(url).c_str(), hAttr(article.filename).c_str());
        break;
      case 4:
        std::fputs(rule, stdout);
        std::printf("  <embed src='%s' width=146 height=60 autostart=true loop=false>\n", hAttr(url).c_str());
        break;
      case 5:
        std::fputs(rule, stdout);
        std::printf("  <embed src='%s' width=200 height=150 autostart=true loop=false>\n", hAttr(url).c_str());
        break;
      default:
        break;
    }
    std::fputs("</td></tr></table>\n", stdout);
  }

  // Text.
  if (!article.text.empty()) {
    std::fputs("\n<!-- Text -->\n", stdout);
    std::printf("<table border='%s' width=%s cellpadding=5 cellspacing=0 bordercolordark=white bordercolorlight=black%s>\n",
                hAttr(conf.ReadTextBorderSize).c_str(), width.c_str(), styleClass("plv-read-text").c_str());
    std::printf("  <tr bgcolor='%s'><td><font size='%s' color='%s'>\n", hAttr(conf.ReadTextBgColor).c_str(),
                fontSize.c_str(), textColor.c_str());
    std::fputs("  <!-- Cut here -->\n", stdout);
    highlightStr(bodyMode, article.text, req.fval);
    std::fputs("  <!-- Cut here -->\n", stdout);
    std::fputs("  </font></td></tr>\n", stdout);
    std::fputs("</table>\n", stdout);
  }

  printRule(conf);

  // Icon row.
  const char* db = req.db.c_str();
  // This pointer and db above point into req's strings, so those strings must not change until the
  // last link is printed.
  const char* fval = req.fvalEncoded.c_str();
  // Counts the pages since the list. An article opened with backdepth 1 hands 2 to its links, so
  // the next page can step back over both.
  const int depth = req.backdepth + 1;
  std::fputs("\n<!-- ICON Link -->\n", stdout);
  std::printf("<table border=0 width=%s>\n", width.c_str());
  std::fputs("  <tr><td align=left>\n", stdout);
  iconLink("      ", query(site, "?db=%s&mode=modify&num=%d&page=%d&ftype=%d&fval=%s&backdepth=%d", db,
                             req.num, req.page, req.ftype, fval, depth),
           "Modify this article", site, site.IconModify, "Modify");
  iconLink("      ", query(site, "?db=%s&mode=delete&num=%d&page=%d&ftype=%d&fval=%s&backdepth=%d", db,
                             req.num, req.page, req.ftype, fval, depth),
           "Delete this article", site, site.IconDelete, "Delete");
  // A new message has no tie to the current page or search, so neither is passed on.
  iconLink("    ", query(site, "?db=%s&mode=write&backdepth=%d", db, depth), "Write a new message", site,
           site.IconWrite, "Post");
  iconLink("    ", query(site, "?db=%s&mode=reply&num=%d&page=%d&ftype=%d&fval=%s&backdepth=%d", db,
                           req.num, replyPage, replyFtype, fval, depth),
           "Reply to this article", site, site.IconReply, "Reply");
  std::fputs("  </td>\n", stdout);
  std::fputs("  <td align=right>\n", stdout);
  // The neighbour links keep the search, so the next article finds its neighbours in the same
  // filtered order. They also keep the page number, even if the neighbour stands on another list
  // page.
  if (up != 0)
    iconLink("    ", query(site, "?db=%s&mode=read&num=%d&page=%d&ftype=%d&fval=%s&backdepth=%d", db, up,
                             req.page, req.ftype, fval, depth),
             "Previous article : " + upSubject, site, site.IconUp, "Backward");
  if (down != 0)
    iconLink("    ", query(site, "?db=%s&mode=read&num=%d&page=%d&ftype=%d&fval=%s&backdepth=%d", db, down,
                             req.page, req.ftype, fval, depth),
             "Next article : " + downSubject, site, site.IconDown, "Forward");
  std::string listUrl;
  // Modern pages work without JavaScript: their list link is the list itself.
  if (req.backdepth != 0 && !modernPages()) {
    char buf[64];
    // Goes back as many steps as pages were opened, so the browser returns to the list as it was
    // left. A depth of 0 takes the other branch, as history.go(0) would only reload this page.
    std::snprintf(buf, sizeof buf, "javascript:history.go(-%d)", req.backdepth);
    listUrl = buf;
  } else {
    // Carries only the board name, so this link opens the list without the earlier page or search.
    listUrl = query(site, "?db=%s", db);
  }
  iconLink("    ", listUrl, "Back to the list", site, site.IconList, "List");
  std::fputs("  </td></tr>\n", stdout);
  std::fputs("</table>\n", stdout);

  tailHtml(site, conf);
}
