// The editor of the site's default page header and tail and mail texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "siteconf/ban_list.h"
#include "center/adm.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/page_style.h"
#include "cgikit/output.h"
#include "cgikit/request.h"
#include "store/site_store.h"

namespace {

// The label cell of a row; field names the row's text area (bound on modern
// pages), nullptr for a row without one.
void labelCell(const char* label, const char* field = nullptr) {
  // The opening and closing label parts depend on the same test, so a cell without a field gets
  // neither. The label itself is printed as markup and must be a literal.
  printf("    <td bgcolor=#fffacd><font size=2 face='Arial'><b>%s%s%s</b></font></td>\n",
         field ? labelFor(field).c_str() : "", label, field ? labelEnd() : "");
}

// The argument is written as markup, so text meant to be seen as tags must already hold
// references, as in &lt;html&gt;.
void outputRow(const char* fixedHtml) {
  fputs("  <tr>\n", stdout);
  labelCell("PLV Output");
  printf("    <td bgcolor=#fffffg><font size=2>%s</font></td>\n  </tr>\n", fixedHtml);
}

// The site's ban list (site key BanList), for every board.
void banListEditor(const SiteConfig& site) {
  // The caller has already checked that site.BanList names a file.
  std::string text = siteMessage(site, "BanList", site.BanList);
  editorTableStart("Site Ban List");
  outputRow("One entry a line: an IPv4 or IPv6 address or CIDR block (192.0.2.7, 198.51.100.0/24, "
            "2001:db8::/32), or word: and a text no name, subject, text or e-mail address may hold "
            "(word:casino, any case). Lines starting with # are comments.");
  textAreaRow("Ban List", "cBanList", 8, 80, text);
  fputs("</table>\n<br>\n", stdout);
}

// Refuses a list with a line that is no entry, naming the first such line.
void checkBanList(const std::string& text) {
  // The parsed list itself is dropped; just the numbers of the refused lines matter here. hError
  // does not return, so a list with a bad line ends the request before anything is saved.
  std::vector<int> bad;
  parseBanList(dropCR(text), &bad);
  if (!bad.empty())
    hError("Ban list line %d is neither an address, a CIDR block nor word:TEXT.", bad.front());
}

}  // namespace

// Looks for the shared record first and falls back to this host's file under RealBasePath. A
// record that exists but is empty still wins, so a text cleared for all hosts does not come back
// from the file. A missing file gives an empty text.
std::string siteMessage(const SiteConfig& site, const char* key, const std::string& file) {
  if (siteShared())
    if (const std::string* shared = siteRecord(key)) return *shared;
  return readMessage(site.RealBasePath + "/" + file).value_or("");
}

// Tells a missing file (nullopt) from an empty one (an empty string), and leaves it to the caller
// to choose what a missing file means.
std::optional<std::string> readMessage(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    // A file that is there but unreadable must not show as empty: saving the
    // empty editor would then wipe it.
    hError("File(%s) read fail.", path.c_str());
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Closed by hand first, since hError ends the request and does not come back here.
    close(fd);
    hError("File(%s) read fail.", path.c_str());
  }
  // The buffer takes the size seen by fstat; bytes appended to the file after that are not read.
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    // One read may deliver less than asked for, so each pass continues at offset got with the
    // remaining length.
    ssize_t n = read(fd, text.data() + got, text.size() - got);
    // A signal that interrupts the call before any data arrived is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  // Cuts the unread rest, which would otherwise stay as NUL bytes: if the file shrank from 100 to
  // 60 bytes in between, the text is 60 bytes long.
  text.resize(got);
  return text;
}

// Built on the first call and kept for the rest of the process, together with whatever
// centerKorean returned at that moment. The value stands in a single-quoted attribute, so it must
// not contain a single quote.
const std::string& textAreaStyle() {
  static const std::string style =
      "font-family:" + centerKorean("돋움") +
      "; font-size:9pt; background-color:white; border-width:1; border-color:black; "
      "border-style:solid;";
  return style;
}

// A table row holding a text area filled with text as element text. The
// line end after the opening tag is the one browsers drop, so a text that
// begins with an empty line comes back whole.
void textAreaRow(const char* label, const char* name, int rows, int cols,
                 const std::string& text, std::string_view spoken) {
  fputs("  <tr>\n", stdout);
  if (label) labelCell(label, name);
  // With a label, fieldId ties the area to the label cell just written and spoken is ignored.
  // Without one, the cell spans both columns and spoken names the field instead. The temporary
  // strings live until printf returns, so their c_str() pointers are valid here.
  printf("    <td bgcolor=#fffffg%s><textarea name='%s' rows=%d cols=%d style='%s'%s>\n",
         label ? "" : " colspan=2", name, rows, cols, textAreaStyle().c_str(),
         (label ? fieldId(name) : fieldLabel(spoken)).c_str());
  hPuts(1, text);
  fputs("</textarea></td>\n  </tr>\n", stdout);
}

// Leaves the table open: the caller adds the rows and writes the closing tag. The title spans the
// label column and the field column.
void editorTableStart(const char* title) {
  printf("<table border=1 cellspacing=0 cellpadding=2 width=%s bordercolordark=white "
         "bordercolorlight=black>\n",
         kCenterWidth);
  printf("  <tr><%s colspan=2 bgcolor=#fffacd align=center><font size=2 face='Arial'><b>%s</b>"
         "</font></%s></tr>\n",
         headerCell(), title, headerCellEnd());
}

// Leaves the form open for the caller to close. saveMode comes back as the request's mode, so it
// selects the save step, such as messagesave or configsave.
void editorFormStart(const SiteConfig& site, const CenterRequest& req, const char* saveMode) {
  printf("<form method='post' action='%s'>\n", hAttr(site.selfUrl).c_str());
  printf("<input type='hidden' name='mode' value='%s'>\n", saveMode);
  printf("<input type='hidden' name='password' value='%s'>\n", hAttr(req.password).c_str());
}

void adm_message(const SiteConfig& site, CenterRequest& req) {
  // These four texts are fetched before headHtml, so a file that cannot be read still gets a
  // proper error page and not a message in the middle of a half-written editor.
  std::string htmlHead = siteMessage(site, "HtmlHead", site.HtmlHead);
  std::string htmlTail = siteMessage(site, "HtmlTail", site.HtmlTail);
  std::string mailHead = siteMessage(site, "MailHead", site.MailHead);
  std::string mailTail = siteMessage(site, "MailTail", site.MailTail);

  headHtml();
  editorFormStart(site, req, "messagesave");
  editorTableStart("System Default HTML Messages");
  // The fixed rows stand where the program's own output goes, so the editable areas appear in the
  // order of the finished page.
  outputRow("&lt;html&gt;<br>\n"
            "&lt;head&gt;<br>\n"
            "&lt;title&gt;BROWSER TITLE&lt;/title&gt;<br>\n"
            "&lt;meta http-equiv=&quot;Content-Type&quot; "
            "content=&quot;text/html; charset=CHARSET&quot;&gt;<br>\n"
            "&lt;/head&gt;");
  textAreaRow("HTML Header", "cHtmlHead", 6, 80, htmlHead);
  outputRow("Main Contents HERE");
  textAreaRow("HTML Tailer", "cHtmlTail", 6, 80, htmlTail);
  outputRow("&lt;/html&gt;");
  fputs("</table>\n<br>\n", stdout);

  editorTableStart("System Default Email Messages");
  textAreaRow("Email Header", "cMailHead", 4, 80, mailHead);
  outputRow("Contents of article HERE");
  textAreaRow("Email Tailer", "cMailTail", 4, 80, mailTail);
  fputs("</table>\n<br>\n", stdout);
  // Placed inside the same form, so one button submits the list with the other texts.
  // adm_messagesave makes the same test and expects the field exactly when it was shown.
  if (!site.BanList.empty()) banListEditor(site);

  printf("<input type='submit' value='                SAVE MESSAGES                ' "
         "%sstyle='%s'>\n", blurOnFocus(),
         kButtonStyle);
  fputs("</form>\n", stdout);
  tailHtml();
}

// Checks the whole submission before the first write, then saves either to the shared store or to
// this host's files.
void adm_messagesave(const SiteConfig& site, CenterRequest&) {
  const std::string* htmlHead = hValue("cHtmlHead");
  const std::string* htmlTail = hValue("cHtmlTail");
  const std::string* mailHead = hValue("cMailHead");
  const std::string* mailTail = hValue("cMailTail");
  // A field left empty by the user passes and saves an empty text; only a field absent from the
  // request is refused.
  if (!htmlHead || !htmlTail || !mailHead || !mailTail) hError("Do not use manually.");
  // Stays null on a site without a ban list, and the save steps below use that to leave the list
  // out.
  const std::string* banList = nullptr;
  if (!site.BanList.empty()) {
    banList = hValue("cBanList");
    if (!banList) hError("Do not use manually.");
    checkBanList(*banList);
  }

  if (siteShared()) {
    // Every host's texts at once, all or nothing.
    std::vector<std::pair<std::string, std::string>> records = {
        {"HtmlHead", dropCR(*htmlHead)},
        {"HtmlTail", dropCR(*htmlTail)},
        {"MailHead", dropCR(*mailHead)},
        {"MailTail", dropCR(*mailTail)},
    };
    // The record names must match the keys siteMessage is called with, or the editor would not
    // find what was saved.
    if (banList) records.emplace_back("BanList", dropCR(*banList));
    siteSave(records);
    return;
  }
  // The same base and file names that siteMessage reads from, so the next visit to the editor
  // shows these texts.
  std::string base = site.RealBasePath + "/";
  saveMessage(base + site.HtmlHead, *htmlHead);
  saveMessage(base + site.HtmlTail, *htmlTail);
  saveMessage(base + site.MailHead, *mailHead);
  saveMessage(base + site.MailTail, *mailTail);
  if (banList) saveMessage(base + site.BanList, *banList);
}
