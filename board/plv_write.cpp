// Compose form (modes write, reply, modify), saving of articles and uploads
// (writesave, modifysave) and the notification mail.
#include "board/plv_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "board/lang.h"
#include "board/mail_mime.h"
#include "cgikit/page_style.h"
#include "siteconf/password.h"
#include "board/spam_guard.h"
#include "cgikit/cgikit.h"
#include "store/db.h"
#include "store/order_index.h"
#include "store/site_store.h"
#include "store/records.h"

namespace {

constexpr std::size_t kSubjectMax = 255;  // the form's subject field
constexpr std::size_t kQuotePiece = 1000;  // longest piece of one quoted line
// The plain name comes first, then "1-" up to "100000-", before storeUpload gives up.
constexpr int kMaxNamePrefix = 100000;     // "k-" prefixes tried for a free name

// A request or record value as the C string it is stored as (up to a NUL).
std::string cText(const std::string& s) { return s.substr(0, s.find('\0')); }

// An integer setting; text that is no number counts as 0.
long long settingNumber(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// Upload space of the board in Kbytes.
long long usedKbytes(const SiteConfig& site, const BoardRequest& req, const BoardConfig& conf) {
  // uploadSum opens and closes the board database itself, so this belongs before the database is
  // opened for writing. The division truncates: 2047 bytes count as 1 Kbyte.
  return uploadSum(boardDbPath(site, req.db), conf.LastNum) / 1024;
}

// Is the board over its soft upload limit? (A limit of 0 or less is off.)
bool overSoftLimit(const SiteConfig& site, const BoardRequest& req, const BoardConfig& conf) {
  long long soft = settingNumber(site.UploadSoftLimit);
  // The limit is tested first, so a board without one is spared the pass over its articles. Using
  // exactly the limit is not yet over it.
  return soft > 0 && usedKbytes(site, req, conf) > soft;
}

// The request value of a compose-form field, or nullopt when it is absent.
std::optional<std::string> formValue(const char* name) {
  const std::string* value = hValue(name);
  // Absent and empty stay distinct: readComposeFields refuses a request that lacks a field, but
  // judges an empty one field by field.
  if (!value) return std::nullopt;
  return cText(*value);
}

// The five text fields both save modes require, trimmed as stored.
struct ComposeFields {
  // text is what was typed; body is text plus the attached text file, and it is body that gets
  // checked and stored.
  std::string name, email, subject, text, password, body;
  int lines = 0;
};

// Reads and checks the fields in the order both save modes share; the
// e-mail message differs between them.
ComposeFields readComposeFields(bool namedEmailMessage) {
  // The order is relied on below: values are picked by index, and the password stands last so that
  // the UTF-8 loop over the first four leaves it alone.
  static const char* const kRequired[] = {"pName", "pEmail", "pSubject", "pText", "pPassword"};
  std::optional<std::string> values[5];
  for (int i = 0; i < 5; ++i) {
    values[i] = formValue(kRequired[i]);
    // The password has to be present as well, though it may be empty.
    if (!values[i]) hError("Only reserved query can be accepted.");
  }
  // A UTF-8 board stores only valid UTF-8 (the password is only hashed).
  if (utf8Pages())
    for (int i = 0; i < 4; ++i) *values[i] = hUtf8Sanitize(*values[i]);
  ComposeFields f;
  f.name = *values[0];
  f.email = *values[1];
  f.subject = *values[2];
  // Trimming comes before the tests for empty fields, so a name of nothing but spaces is refused.
  hRemoveSpace(f.name);
  hRemoveSpace(f.email);
  hRemoveSpace(f.subject);
  f.text = *values[3];
  f.password = *values[4];

  if (f.name.empty()) hError("The name field must be specified.");
  // An empty address is accepted; only one that was filled in is checked.
  if (!f.email.empty() && !hCheckEmail(f.email.c_str())) {
    if (namedEmailMessage) hError("The E-mail address(%s) is incorrect.", f.email.c_str());
    hError("The E-mail address is incorrect.");
  }
  if (f.subject.empty()) hError("The subject field must be specified.");

  f.body = f.text;
  std::optional<std::string> attached = formValue("pAttachText");
  if (attached && utf8Pages()) *attached = hUtf8Sanitize(*attached);
  if (attached && !attached->empty()) f.body = joinText(f.text, *attached);
  // Counted on the joined body, so the Lines record agrees with the Text record.
  f.lines = getlines(f.body);
  return f;
}

// "pAttachFile.length" must be a plain decimal count no larger than the
// bytes that arrived; -1 otherwise.
long long uploadLength(const std::string& text, std::size_t arrived) {
  // Eighteen digits always fit a long long, so the std::stoll below cannot throw for range.
  if (text.empty() || text.size() > 18) return -1;
  // std::stoll alone would accept a sign, leading spaces or trailing letters; this loop refuses
  // them.
  for (char c : text)
    if (c < '0' || c > '9') return -1;
  long long length = std::stoll(text);
  // A count above what arrived would make storeUpload read past the content: "12" with 10 bytes
  // there gives -1. A smaller count is accepted, and just that many bytes are written.
  return static_cast<std::size_t>(length) > arrived ? -1 : length;
}

// Creates the file under the first free name ("name", "1-name", ...) with
// an exclusive create and writes the bytes. Returns the stored name.
std::string storeUpload(const std::string& dir, const std::string& name,
                        const std::string& content, std::size_t length) {
  if (!ensureUploadDir(dir))
    hError("Upload directory(%s) creation fail. Please check the permissions.", dir.c_str());

  // With "a.txt" and "1-a.txt" already there, the file becomes "2-a.txt". The caller must record
  // the returned name, not the one it passed in.
  for (int k = 0; k <= kMaxNamePrefix; ++k) {
    std::string stored = k == 0 ? name : std::to_string(k) + "-" + name;
    std::string path = dir + "/" + stored;
    // O_EXCL makes the test for a free name and the creation one step, so two requests sending the
    // same name at once cannot end up in one file. A symbolic link standing at the name is not
    // followed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Only a taken name leads to the next prefix; any other error ends the request.
      if (errno == EEXIST) continue;
      hError("File creation(%s) fail.", path.c_str());
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done until the full length
    // is out. An interrupted call is simply repeated.
    while (done < length) {
      ssize_t n = write(fd, content.data() + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // hError does not come back, so the descriptor and the partial file have to be dealt with
        // before it is called.
        close(fd);
        unlink(path.c_str());
        hError("File creation(%s) fail.", path.c_str());
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so the file counts as stored after
    // this succeeds and is removed otherwise.
    if (close(fd) != 0) {
      unlink(path.c_str());
      hError("File creation(%s) fail.", path.c_str());
    }
    return stored;
  }
  // Reached when every prefix is taken. As hError ends the request, no return value is needed.
  hError("File creation(%s/%s) fail.", dir.c_str(), name.c_str());
}

// The site's mail header or tail file, byte for byte ("" when unreadable).
std::string siteMailFile(const SiteConfig& site, const std::string& name) {
  std::string text;
  FILE* fp = fopen((site.RealBasePath + "/" + name).c_str(), "rb");
  // A file that cannot be opened gives an empty text, and the mail still goes out without it.
  if (!fp) return text;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  fclose(fp);
  return text;
}

FormPrefill validUtf8(const FormPrefill& given) {
  FormPrefill valid;
  valid.name = hUtf8Sanitize(given.name);
  valid.email = hUtf8Sanitize(given.email);
  valid.subject = hUtf8Sanitize(given.subject);
  // Copied byte for byte: the password only serves for hashing, and a changed byte would give
  // another hash.
  valid.password = given.password;
  valid.text = hUtf8Sanitize(given.text);
  return valid;
}

// Writes by length, so percent signs and NUL bytes in the text pass through unchanged.
void putText(const std::string& s, FILE* out) { fwrite(s.data(), 1, s.size(), out); }

// The label cell that opens rows of the compose form.
void labelCell(const BoardConfig& conf, const std::string& text) {
  // Opens a table row that the caller must close. The text is printed as markup, because the
  // labels carry font tags, while the settings around it are escaped.
  printf("  <tr><td align=center bgcolor='%s' style='border-width:1; border-color:black; border-style:solid;'%s><font size='%s' color='%s'>%s</font></td>\n",
         hAttr(conf.WriteTitleBgColor).c_str(), styleClass("plv-write-label").c_str(),
         hAttr(conf.FontSize).c_str(), hAttr(conf.WriteTitleFontColor).c_str(), text.c_str());
}

void quotaWarning(const SiteConfig& site, const BoardRequest& req, const BoardConfig& conf, long long used,
                  long long hard) {
  // Prints a complete page with its own head and tail, which is why write_form calls it before any
  // output and returns right after.
  headHtml(site, conf);
  printf("<p>\n");
  printf("<font size=2 face='Arial' color='gray'><b>\n");
  printf("  <font size=4 color=red>Warning : Downsizing under %s Kbytes</font><p>\n", hText(site.UploadHardLimit).c_str());
  printf("  This database(%lld Kbytes used) is allowed %lld Kbytes for maximum uploading space.<br>\n", used, hard);
  printf("  Posting will be locked until downsizing under %lld Kbytes.<p>\n", hard);
  // Modern pages work without JavaScript: their back link is the list.
  const std::string back = modernPages() ? hAttr(site.selfUrl) + "?db=" + hAttr(req.db) : "javascript:history.back()";
  printf("  <a href='%s' %s%s><img src='%s/%s' border=0 alt='Back'></a>\n", back.c_str(), blurOnFocus(),
         statusOnHover("Go back and remove some articles").c_str(), site.HtmlBasePath.c_str(), sharpImage(site.IconBack).c_str());
  printf("</b></font>\n");
  printf("<p>\n");
  tailHtml(site, conf);
}

}  // namespace

bool ensureUploadDir(const std::string& dir) {
  // mkdir first: another request (on this host or another sharing the
  // directory) may create it between any check and our own mkdir.
  if (mkdir(dir.c_str(), 0755) == 0) return true;
  // Any other error, such as a missing parent directory or lacking permission, is final; mkdir
  // creates one level only.
  if (errno != EEXIST) return false;
  // Whatever stands there now is used as before (a file there fails when the
  // upload is created in it); a dangling link is no directory.
  struct stat st;
  return stat(dir.c_str(), &st) == 0;
}

// ---- compose form ----

void plv_write(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  // A new article belongs to no other, so its number is 0, while a reply needs the number of the
  // article it answers.
  if ((req.mode == "write" && req.num != 0) || (req.mode == "reply" && req.num == 0))
    hError("Do not use manually.");
  // The mode is compared first, so the password is asked for only on boards where just the
  // administrator writes. plv_writesave repeats the test, since a save arrives as a request of its
  // own.
  if (conf.WriteMode == "admin" && check_password(site, req, conf) != PW_ADMIN)
    hError("Only administrator(%s) can write", conf.AdminName.c_str());

  FormPrefill prefill;
  if (site.CookieEnable == "true") {
    // The cookies fill in name and e-mail for new articles and replies alike; each one missing
    // leaves its field empty.
    if (const std::string* name = hcValue("NAME")) prefill.name = *name;
    if (const std::string* email = hcValue("EMAIL")) prefill.email = *email;
  }
  if (req.mode == "reply") {
    // Returns the quoted text and sets the subject through the pointer.
    prefill.text = replyMsg(site, req.db, req.num, &prefill.subject);
  } else {
    prefill.subject = conf.DefaultSubject;
    prefill.text = conf.DefaultText;
  }
  write_form(site, req, conf, prefill);
}

void plv_modify(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  if (req.num == 0) hError("Do not use manually.");
  int who = check_password(site, req, conf);
  if (who != PW_ADMIN && who != PW_POSTER)
    hError("Only administrator(%s) or Poster can modify.", conf.AdminName.c_str());

  // The records are copied out and the database closed before the form is written, because
  // write_form may open it again to add up the upload sizes.
  DBOpen(boardDbPath(site, req.db), DB_READER);
  std::optional<std::string> name = DBFetch("%d.Name", req.num);
  std::optional<std::string> email = DBFetch("%d.Email", req.num);
  std::optional<std::string> subject = DBFetch("%d.Subject", req.num);
  std::optional<std::string> text = DBFetch("%d.Text", req.num);
  DBClose();
  // The Name record decides whether the article exists; the others may be missing and then show as
  // empty fields. The test waits until after DBClose, so the database is already closed when
  // hError ends the request.
  if (!name) hError("Original article(%d) not found.", req.num);

  FormPrefill prefill;
  // No password is filled in. If the field is left empty, plv_modifysave keeps the old one.
  prefill.name = *name;
  prefill.email = email.value_or("");
  prefill.subject = subject.value_or("");
  prefill.text = text.value_or("");
  write_form(site, req, conf, prefill);
}

std::string replySubject(const std::string& reSubject, const std::string& subject) {
  // With the prefix "Re:", "Hello" becomes "Re: Hello", and "Re: Hello" stays as it is, so replies
  // to replies do not pile up prefixes. The comparison is case-sensitive; an empty prefix changes
  // nothing.
  if (reSubject.empty() || subject.compare(0, reSubject.size(), reSubject) == 0) return subject;
  return reSubject + " " + subject;
}

std::string quoteText(const std::string& name, const std::string& text,
                      const std::string& reText, const std::string& reLine, bool utf8) {
  // With name "Ann", reText "wrote:" and reLine ">", the text "a\nb" becomes the lines "Ann
  // wrote:", "> a" and "> b". The final newline is added whether or not the text ends with one.
  std::string quoted = name + " " + reText + "\n";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The newline belongs to the piece, so copying the piece also ends the quoted line.
    end = end == std::string::npos ? text.size() : end + 1;
    // A line of 2500 bytes goes out as pieces of 1000, 1000 and 500, each behind its own marker
    // and with no line break added between them. On a UTF-8 board a piece may be a little shorter,
    // so that no character is split.
    if (end - pos > kQuotePiece)
      end = pos + (utf8 ? hUtf8Prefix(std::string_view(text).substr(pos), kQuotePiece) : kQuotePiece);
    quoted += reLine + " ";
    quoted.append(text, pos, end - pos);
    pos = end;
  }
  quoted += "\n";
  return quoted;
}

std::string replyMsg(const SiteConfig& site, const std::string& db, int num, std::string* subject) {
  DBOpen(boardDbPath(site, db), DB_READER);
  std::optional<std::string> name = DBFetch("%d.Name", num);
  std::optional<std::string> oldSubject = DBFetch("%d.Subject", num);
  std::optional<std::string> text = DBFetch("%d.Text", num);
  DBClose();
  // An article without a Name record counts as missing. The subject is left unset in that case, as
  // the request ends here.
  if (!name) hError("Original article(%d) not found.", num);
  *subject = replySubject(site.ReSubject, oldSubject.value_or(""));
  return quoteText(*name, text.value_or(""), site.ReText, site.ReLine, utf8Pages());
}

long long uploadSum(const std::string& dbPath, int lastNum) {
  long long sum = 0;
  DBOpen(dbPath, DB_READER);
  DBFullPass();
  // The counter is wider than lastNum, so the loop also ends when lastNum is the largest int. Each
  // article number costs one fetch, which is why callers ask for the sum only when a limit is set.
  for (long long n = 1; n <= lastNum; ++n) {
    std::optional<std::string> size = DBFetch("%lld.Filesize", n);
    // Numbers without a Filesize record are passed over, and an empty record, as stored for an
    // article without an upload, adds 0.
    if (size) sum += std::strtoll(size->c_str(), nullptr, 10);
  }
  DBClose();
  return sum;
}

void write_form(const SiteConfig& site, BoardRequest& req, BoardConfig& conf,
                const FormPrefill& given) {
  // A UTF-8 board shows no invalid bytes, whatever cookies or older records hold.
  const FormPrefill prefill = utf8Pages() ? validUtf8(given) : given;
  const bool modify = req.mode == "modify";
  // The form posts this back as its mode, which decides between storing a new article and changing
  // an existing one.
  const char* saveMode = modify ? "modifysave" : "writesave";
  const Lang lang = boardLang(conf);

  long long soft = settingNumber(site.UploadSoftLimit);
  long long hard = settingNumber(site.UploadHardLimit);
  long long used = 0;
  // The sum is taken once and serves both limits and their messages. Without a limit it stays 0
  // and the database is not read.
  if (soft > 0 || hard > 0) used = usedKbytes(site, req, conf);
  // The two limits act differently. With a soft limit of 1000 and a hard one of 2000, 1500 Kbytes
  // used still show the form, with a notice and no upload field; 2001 replace the whole form with
  // the warning.
  const bool overSoft = soft > 0 && used > soft;
  if (hard > 0 && used > hard) {
    quotaWarning(site, req, conf, used, hard);
    return;
  }

  // The subject field holds at most 255 bytes (whole characters on UTF-8 boards).
  std::string subject =
      prefill.subject.substr(0, utf8Pages() ? hUtf8Prefix(prefill.subject, kSubjectMax) : kSubjectMax);

  headHtml(site, conf);
  // The help window and the status-bar text; modern pages open the help
  // page as a plain link and run no script of their own.
  if (!modernPages()) {
    putText(korean("<!-- 새창 띠우기, 스테이터스. -->\n"), stdout);
    printf("<script language='JavaScript'>\n");
    printf("<!--\n");
    printf("function na_set_status_msg(msg)\n");
    putText(korean("{\t\t// 스테이터스\n"), stdout);
    printf("status = msg;\n");
    printf("}\n");
    printf("function na_open_window(name, url, left, top, width, height, toolbar, menubar, statusbar, scrollbar, resizable)\n");
    printf("{\n");
    printf("toolbar_str = toolbar ? 'yes' : 'no';\n");
    printf("menubar_str = menubar ? 'yes' : 'no';\n");
    printf("statusbar_str = statusbar ? 'yes' : 'no';\n");
    printf("scrollbar_str = scrollbar ? 'yes' : 'no';\n");
    printf("resizable_str = resizable ? 'yes' : 'no';\n");
    printf("window.open(url, name, 'left='+left+',top='+top+',width='+width+',height='+height+',toolbar='+toolbar_str+',menubar='+menubar_str+',status='+statusbar_str+',scrollbars='+scrollbar_str+',resizable='+resizable_str);\n");
    printf("}\n");
    printf("//-->\n");
    printf("</script>\n");
    printf("\n");
  }

  printf("\n<!-- Form -->\n");
  // The multipart encoding is required by the file inputs below; without it a browser sends only
  // the file names.
  printf("<form method='post' action='%s' enctype='multipart/form-data'>\n", hAttr(site.selfUrl).c_str());
  printf("  <input type=hidden name='db'    value='%s'>\n", hAttr(req.db).c_str());
  printf("  <input type=hidden name='mode'  value='%s'>\n", saveMode);
  // Stands for the article to change in mode modify, for the parent in a reply, and is 0 for a new
  // article. plv_writesave stores it as the Thread record.
  printf("  <input type=hidden name='num'   value='%d'>\n", req.num);
  printf("  <input type=hidden name='page'  value='%d'>\n", req.page);
  printf("  <input type=hidden name='ftype' value='%d'>\n", req.ftype);
  printf("  <input type=hidden name='fval'  value='%s'>\n", hAttr(req.fval).c_str());
  // The test guards the line below, which dereferences the password and so relies on it being set
  // whenever carriesSession holds.
  if (carriesSession(req))
    printf("  <input type=hidden name='password' value='%s'>\n", hAttr(*req.password).c_str());
  spamFormFields(conf, req);

  printf("\n<!-- Table -->\n");
  printf("<table border=0 cellpadding=1 cellspacing=4>\n");
  printf("\n  <!-- HR -->\n");
  printf("  <tr><td colspan=3><hr size=1 noshade></td></tr>\n");

  // Keeping a pointer lets the visible label cell and the input's own fieldLabel use the same
  // text. It has to be set anew before each field.
  const std::string* fieldText = nullptr;  // the label of the field being written
  printf("\n  <!-- Name field -->\n");
  fieldText = &label(lang, "<font face='Arial'>Name</font>", "<font face='돋움'>성 명</font>", "氏 名");
  labelCell(conf, *fieldText);
  printf("      <td><font size=3><input style='background-color:white; border-width:1; border-color:black; border-style:solid; height:19px;' type='text' name='pName' size=20 maxlength=20 value=\"%s\"%s></font></td>\n",
         hAttr(prefill.name).c_str(), fieldLabel(*fieldText).c_str());
  printf("      <td><br></td>\n");
  printf("  </tr>\n");

  printf("\n  <!-- Email field -->\n");
  fieldText = &label(lang, "<font face='Arial'>E-Mail</font>", "<font face='돋움'>전자우편</font>", "電子メール");
  labelCell(conf, *fieldText);
  printf("      <td><font size=3><input style='background-color:white; border-width:1; border-color:black; border-style:solid; height:19px;' type='text' name='pEmail' size=20 maxlength=40 value=\"%s\"%s></font>&nbsp;<font style='color:#FF6666;font-size:9pt'>%s</font></td>\n",
         hAttr(prefill.email).c_str(), fieldLabel(*fieldText).c_str(),
         fixedNote(lang, "[Replies are mailed to this address]", "[답글이 붙으면 이메일로 자동발송]",
                   "[返信はこのアドレスにメールで届きます]").c_str());
  printf("      <td><br></td>\n");
  printf("  </tr>\n");

  printf("\n  <!-- Subject field -->\n");
  fieldText = &label(lang, "<font face='Arial'>Subject</font>", "<font face='돋움'>제 목</font>", "題 目");
  labelCell(conf, *fieldText);
  printf("      <td><font size=3><input style='background-color:white; border-width:1; border-color:black; border-style:solid; height:19px;' type='text' name='pSubject' size=50 maxlength=50 value=\"%s\"%s></font></td>\n",
         hAttr(subject).c_str(), fieldLabel(*fieldText).c_str());
  printf("      <td><br></td>\n");
  printf("  </tr>\n");

  printf("\n  <!-- Password field -->\n");
  // Modifying asks for a new password, since the stored one exists only as a hash and stays in
  // force when the field is empty.
  if (modify)
    fieldText = &label(lang, "<font face='Arial'>New Passwd</font>", "<font face='돋움'>새비밀번호</font>", "新パスワード");
  else
    fieldText = &label(lang, "<font face='Arial'>Password</font>", "<font face='돋움'>비밀번호</font>", "パスワード");
  labelCell(conf, *fieldText);
  printf("      <td><font size=3><input style='background-color:white; border-width:1; border-color:black; border-style:solid; height:19px;' type='password' name='pPassword' size=20  maxlength=%d  value=\"%s\"%s></font>&nbsp;<font style='color:#FF6666;font-size:9pt'>%s</font></td>\n",
         static_cast<int>(kMaxPasswordLength), hAttr(prefill.password).c_str(), fieldLabel(*fieldText).c_str(),
         fixedNote(lang, "[Needed to modify or delete your article!!]", "[본인 글 수정/삭제때 꼭 필요!!]",
                   "[記事の修正・削除に必要です!!]").c_str());
  printf("      <td><br></td>\n");
  printf("  </tr>\n");

  printf("\n  <!-- Attachment field -->\n");
  fieldText = &label(lang, "<font face='Arial'>Attach Text</font>", "<font face='돋움'>문서첨부</font>", "文書添付");
  labelCell(conf, *fieldText);
  // The content of this file is appended to the typed text by readComposeFields and becomes part
  // of the article; it is not kept as a file, unlike pAttachFile.
  printf("      <td><font size=3><input style='background-color:white; border-width:1; border-color:black; border-style:solid; height:19px;' type='file' name='pAttachText' size=32%s></font>&nbsp;<font style='color:#FF6666;font-size:9pt'>[ASCII TEXT]</font></td>\n",
         fieldLabel(*fieldText).c_str());
  printf("      <td><br></td>\n");
  printf("  </tr>\n");

  printf("\n  <!-- Text field -->\n");
  printf("  <tr>\n");
  printf("    <td colspan=3 align=center><font size=3>\n");
  printf("    <textarea name='pText' cols='%s' rows='15' wrap='virtual' style='border-width:1; border-color:black; border-style:solid; scrollbar-face-color: #ffffff; scrollbar-shadow-color: #9DC685;scrollbar-highlight-color: #ffffff; scrollbar-3dlight-color: #9DC685; scrollbar-darkshadow-color: #ffffff; scrollbar-track-color: #ffffff; scrollbar-arrow-color: #9DC685'%s>\n",
         hAttr(site.TextFieldLength).c_str(),
         fieldLabel(label(lang, "Text", "내용", "本文")).c_str());
  hPuts(1, prefill.text);
  printf("</textarea>\n");
  printf("    </font></td>\n");
  printf("  </tr>\n");

  // plv_writesave tests the same two settings and the soft limit again before it takes a file.
  // Mode modify offers no upload because plv_modifysave handles none.
  if (conf.UploadEnable == "true" && !modify && site.AllowUpload == "true" && !overSoft) {
    printf("\n  <!-- Binary uploading field -->\n");
    fieldText = &label(lang, "<font face='Arial'>Upload Binary</font>", "<font face='돋움'>파일전송</font>", "ファイル転送");
    labelCell(conf, *fieldText);
    printf("      <td colspan=2><font size=3><input style='background-color:white; border-width:1; border-color:black; border-style:solid; height:19px;' type='file' name='pAttachFile' size=32%s></font></td>\n",
           fieldLabel(*fieldText).c_str());
    printf("  </tr>\n");
  }
  // Explains why the upload field is missing; the text fields remain usable.
  if (overSoft) {
    printf("  <tr><td colspan=3><font color=red size='%s' face='Arial'><b>\n", hAttr(conf.FontSize).c_str());
    printf("      This database(%lld Kbytes used) is allowed %lld Kbytes for uploading space.<br>\n", used, soft);
    printf("      Uploading will be locked until downsizing under %lld Kbytes.\n", soft);
    printf("      </b></font></td>\n");
    printf("  </tr>\n");
  }

  printf("\n  <!-- HR -->\n");
  printf("  <tr><td colspan=3><hr size=1 noshade></td></tr>\n");

  const std::string& submit =
      modify ? label(lang, "                M o d i f y                ",
                     "                   수  정                   ",
                     "                   修　正                  ")
             : label(lang, "                S u b m i t                ",
                     "                   저  장                   ",
                     "                     OK                    ");
  printf("\n  <!-- Icon List Link -->\n");
  printf("  <tr>\n");
  printf("  <td align=left>\n");
  if (modernPages())
    printf("  <a href='%s/message/helpwrite.html' target='_blank'><img src='%s/%s' border=0 alt='Writing Help'></a></td>\n",
           site.HtmlBasePath.c_str(), site.HtmlBasePath.c_str(), sharpImage("icon/helpwrite.gif").c_str());
  else
    printf("  <a href=\"javascript:na_open_window('win', '%s/message/helpwrite.html', 0, 0, 650, 500, 0, 0, 0, 1, 0);\" %sOnMouseOver=\"na_set_status_msg('Help message about writing'); return true;\"><img src='%s/icon/helpwrite.gif' border=0 alt='Writing Help'></a></td></a></td>\n",
           site.HtmlBasePath.c_str(), blurOnFocus(), site.HtmlBasePath.c_str());
  printf("    <td align=center><font size=2><input %sstyle='cursor:hand; height:25px; border-width:1; border-style:ridge; border-color:#d0d0d0; background-color:#dfdfdf;' type=submit value='%s'>&nbsp;&nbsp;<input %sstyle='cursor:hand; height:25px; border-width:1; border-style:ridge; border-color:#d0d0d0; background-color:#dfdfdf;' type='reset' value='  Reset  '></font></td>\n", blurOnFocus(),
         submit.c_str(), blurOnFocus());
  printf("    <td align=right>\n");
  // A known depth leads back to the list as the browser still holds it. With depth 0 there is
  // nothing to go back to, so the link loads the list afresh.
  if (req.backdepth != 0 && !modernPages())  // modern: the list itself, no JavaScript
    printf("    <a href='javascript:history.go(-%d)' %s%s><img src='%s/%s' border=0 alt='List'></a>\n",
           req.backdepth, blurOnFocus(), statusOnHover("Back to the list").c_str(), site.HtmlBasePath.c_str(), site.IconList.c_str());
  else
    printf("    <a href='%s?db=%s' %s%s><img src='%s/%s' border=0 alt='List'></a>\n",
           hAttr(site.selfUrl).c_str(), hAttr(req.db).c_str(), blurOnFocus(), statusOnHover("Back to the list").c_str(),
           site.HtmlBasePath.c_str(), sharpImage(site.IconList).c_str());
  printf("    </td>\n");
  printf("  </tr>\n");
  printf("</form>\n");
  printf("</table>\n");
  tailHtml(site, conf);
}

// ---- saving ----

std::string joinText(const std::string& body, const std::string& attached) {
  std::string joined;
  try {
    // Reserving the full size first lets a lack of memory end in a plain message here, before any
    // copying starts.
    joined.reserve(body.size() + attached.size() + 2);
  } catch (const std::bad_alloc&) {
    hError("Memory allocation fail.");
  }
  joined = body;
  // The separator is added only behind existing text, so an attachment sent alone does not start
  // with an empty line.
  if (!body.empty()) joined += '\n';
  joined += attached;
  return joined;
}

int getlines(const std::string& text) {
  if (text.empty()) return 0;
  // Counts newlines plus one: "a\nb" gives 2, and so does "a\n", while an empty text has 0 lines.
  int lines = 1;
  for (char c : text)
    if (c == '\n') ++lines;
  return lines;
}

std::string uploadName(const std::string& sent) {
  std::string name = cText(sent);
  // Both kinds of slash are cut at, as some browsers send a whole path: "C:\docs\my file.txt" ends
  // up as "my_file.txt".
  std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  for (char& c : name)
    if (c == ' ') c = '_';
  // These two name directories, not files. They give an empty name, as does a path ending in a
  // slash, and plv_writesave then stores no file.
  if (name == "." || name == "..") name.clear();
  return name;
}

void plv_writesave(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  if (conf.WriteMode == "admin" && check_password(site, req, conf) != PW_ADMIN)
    hError("Only administrator(%s) can write", conf.AdminName.c_str());

  // Reading, checking and guardPost all come before the first write, so a refused post leaves
  // neither a file nor a record. The argument selects the message that names the wrong address.
  ComposeFields f = readComposeFields(true);
  guardPost(site, req, conf, f.name, f.email, f.subject, f.body);
  CgiEnv env;
  hCgienv(env);
  // An empty password is stored as an empty record, not as the hash of an empty text. Hashing is
  // done before the database is opened, so the writer lock is not held for it.
  std::string passwordHash = f.password.empty() ? "" : newPasswordHash(f.password);

  // The upload: present when its name and a non-zero length came with it,
  // taken only where the compose form offers the upload field.
  std::string storedName, storedSize;
  const std::string* content = hValue("pAttachFile");
  const std::string* lengthText = hValue("pAttachFile.length");
  const std::string* sentName = hValue("pAttachFile.filename");
  if (sentName && lengthText) {
    // Missing content counts as 0 bytes arrived, so only a length of 0 passes then. That is why
    // content can be dereferenced below once the length is known to be non-zero.
    long long length = uploadLength(*lengthText, content ? content->size() : 0);
    if (length < 0) hError("The uploaded file length(%s) is not valid.", lengthText->c_str());
    // The soft limit stands last because it reads through the whole board. A file that is not
    // taken is left out without an error, and the text is posted on its own.
    bool taken = length != 0 && site.AllowUpload == "true" && conf.UploadEnable == "true" &&
                 !overSoftLimit(site, req, conf);
    if (taken) {
      long long hard = settingNumber(site.UploadHardLimit);
      if (hard > 0) {
        long long used = usedKbytes(site, req, conf);
        long long request = length / 1024;
        // With a hard limit of 1000 and 990 used, 10 Kbytes more are accepted and 11 are refused.
        // The request is rounded down, so 1500 bytes count as 1 Kbyte.
        if (hard < used + request)
          hError(" Sorry, this database is allowed %lld Kbytes for maximum uploading space.<br>Your operation is canceled.<br>Used space(%lld Kbytes) + Your request(%lld Kbytes) > Allowed space(%lld Kbytes)",
                 hard, used, request, hard);
      }
      // Invalid bytes are replaced before the path is cut off, so the name is checked in the form
      // in which it will be stored.
      std::string name = uploadName(utf8Pages() ? hUtf8Sanitize(*sentName) : *sentName);
      if (!name.empty()) {
        // The file is written before the database is opened, since the Filename record needs the
        // name it really got.
        storedName = storeUpload(boardUploadDir(site, req.db), name, *content,
                                 static_cast<std::size_t>(length));
        // The count was checked to be plain digits; stored as Filesize, it is what uploadSum later
        // adds up.
        storedSize = *lengthText;
      }
    }
  }
  // Either a text or a stored file is enough. A file that was not taken leaves storedName empty
  // and does not count.
  if (f.body.empty() && storedName.empty()) hError("There are no datas to post.");

  char date[32];
  // Fourteen digits with leading zeros: 5 March 2024, 07:08:09 becomes "20240305070809", so the
  // dates sort correctly as text.
  snprintf(date, sizeof date, "%04d%02d%02d%02d%02d%02d", env.year, env.month, env.day,
           env.hour, env.minute, env.second);
  std::string ip, domain;
  // Otherwise both records are stored empty, and the article page shows "Anonymous Host" for them.
  if (conf.DisplayAddress == "true") {
    ip = env.remote_addr ? env.remote_addr : "";
    // A server without a host name for the client (unset or empty) gives the address.
    domain = env.remote_host && *env.remote_host ? env.remote_host : ip;
  }

  const std::string dbPath = boardDbPath(site, req.db);
  DBOpen(dbPath, DB_WRITER);
  // Before the index is marked: a refused flood changes nothing.
  guardFlood(site, conf, storedName.empty() ? "" : boardUploadDir(site, req.db) + "/" + storedName);
  // The index change stays open over all the stores below, up to commitOrderIndexChange, so the
  // article and its place in the order belong together.
  beginOrderIndexChange(dbPath);
  // The number is read from the database under the writer lock, not from conf, which was loaded
  // earlier. Two posts arriving together therefore get different numbers.
  int n = DBiFetch("conf.LastNum") + 1;
  DBStore(articleKey(n, "Name"), f.name);
  DBStore(articleKey(n, "Email"), f.email);
  DBStore(articleKey(n, "Subject"), f.subject);
  DBStore(articleKey(n, "Text"), f.body);
  DBStore(articleKey(n, "Filename"), storedName);
  DBStore(articleKey(n, "Filesize"), storedSize);
  DBStore(articleKey(n, "Date"), date);
  DBStore(articleKey(n, "IP"), ip);
  DBStore(articleKey(n, "Domain"), domain);
  DBiStore(articleKey(n, "Lines"), f.lines);
  DBStore(articleKey(n, "Access"), "0");
  DBiStore(articleKey(n, "Thread"), req.num);
  DBStore(articleKey(n, "Password"), passwordHash);
  // Raised only after the article's own records are stored, so a number covered by LastNum already
  // has them.
  DBiStore(confKey("LastNum"), n);
  orderIndexAdd(n, req.num);
  commitOrderIndexChange();
  std::optional<std::string> parentEmail, parentName;
  // Fetched while the database is still open, because the mail is sent after DBClose and must not
  // hold up other writers.
  if (req.num != 0) parentEmail = DBFetch("%d.Email", req.num);
  // Only the UTF-8 branch of sendmail uses a recipient name, so it is not fetched otherwise.
  if (req.num != 0 && utf8Pages()) parentName = DBFetch("%d.Name", req.num);
  DBClose();
  // The mail takes the new article's number from here, for its From line and its links; without
  // this it would point to the previous article.
  conf.LastNum = n;

  MailArticle article{f.name, f.email, f.subject, f.body, storedName, storedSize};
  if (conf.MailToAdmin == "true") sendmail(site, &conf.AdminEmail, article, req, conf, &conf.AdminName);
  // This goes to the author of the article being answered. For a new article, or a parent without
  // an address, sendmail returns without sending.
  if (conf.MailToSender == "true")
    sendmail(site, parentEmail ? &*parentEmail : nullptr, article, req, conf,
             parentName ? &*parentName : nullptr);
}

void plv_modifysave(const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  if (req.num == 0) hError("Do not use manually.");
  int who = check_password(site, req, conf);
  if (who != PW_ADMIN && who != PW_POSTER)
    hError("Only administrator(%s) or Poster can modify.", conf.AdminName.c_str());

  ComposeFields f = readComposeFields(false);
  // No file can come with a modification, so unlike in plv_writesave the text itself must not be
  // empty.
  if (f.body.empty()) hError("There is no data to post.");
  guardPost(site, req, conf, f.name, f.email, f.subject, f.body);
  std::string passwordHash = f.password.empty() ? "" : newPasswordHash(f.password);

  DBOpen(boardDbPath(site, req.db), DB_WRITER);
  // Tested again under the writer lock, as the article may have been deleted since the form was
  // shown. Storing regardless would leave a few records of an article that no longer exists.
  if (!DBFetch("%d.Name", req.num)) hError("There is no article to modify in the database.");
  // Only what the form can change is overwritten. Date, address, hits, thread and upload keep
  // their values, and since number and thread stay the same, the order index needs no change.
  DBStore(articleKey(req.num, "Name"), f.name);
  DBStore(articleKey(req.num, "Email"), f.email);
  DBStore(articleKey(req.num, "Subject"), f.subject);
  DBStore(articleKey(req.num, "Text"), f.body);
  DBiStore(articleKey(req.num, "Lines"), f.lines);
  // An empty field means that the old password stays valid.
  if (!passwordHash.empty()) DBStore(articleKey(req.num, "Password"), passwordHash);
  DBClose();
}

// ---- notification mail ----

namespace {

// Everything after the header block: header text, information block, the
// article's body and the tail text.
std::string mailBody(const SiteConfig& site, const std::string& name, const MailArticle& article,
                     const BoardRequest& req, const BoardConfig& conf, const std::string& host,
                     const std::string& script, const std::string& head, const std::string& tail) {
  const std::string num = std::to_string(conf.LastNum);
  const std::string link = "http://" + host + script + "?db=" + req.db;
  std::string body = head + "\n";
  body += "-- [ Article Information ] -----------------------------------------------\n";
  body += " Name.....: " + cText(name) + " (mailto:" + cText(article.email) + ")\n";
  body += " Subject..: " + cText(article.subject) + "\n";
  body += " View.....: " + link + "&mode=read&num=" + num + "\n";
  body += " Reply....: " + link + "&mode=reply&num=" + num + "\n";
  // Written only for an article with a stored file. The size is recorded in bytes and shown
  // truncated, so 2500 bytes appear as 2 kbytes.
  if (!article.filename.empty())
    body += " Attached.: http://" + host + site.HtmlBasePath + "/" + site.DataDirectory + "/" + req.db +
            "/" + cText(article.filename) + " (" + std::to_string(settingNumber(article.filesize) / 1024) +
            " kbytes)\n";
  body += "-- [ Contents ] ----------------------------------------------------------\n";
  body += cText(article.text) + "\n";
  body += "---[ End ] ---------------------------------------------------------------\n";
  body += tail;
  return body;
}

}  // namespace

std::string headerValue(std::string value) {
  // A line break inside a value would start a new header line or end the header block early. Each
  // one becomes a space, so the length is unchanged.
  for (char& c : value)
    if (c == '\r' || c == '\n') c = ' ';
  return value;
}

int sendmail(const SiteConfig& site, const std::string* recipient, const MailArticle& article,
             const BoardRequest& req, const BoardConfig& conf, const std::string* recipientName) {
  // The caller may pass null, as plv_writesave does when there is no parent address; nothing is
  // started then and the result is 0.
  if (!recipient || recipient->empty()) return 0;

  CgiEnv env;
  hCgienv(env);
  // A std::string must not be built from a null pointer, so each unset server variable becomes an
  // empty text.
  std::string host = env.server_name ? env.server_name : "";
  // Port 80 is the default for http links and is left out; any other port becomes part of the host
  // in every link.
  if (env.server_port && std::strcmp(env.server_port, "80") != 0)
    host += std::string(":") + env.server_port;
  const std::string script = env.script_name ? env.script_name : "";

  std::string head, tail;
  // The board's own texts are used unless the board asks for the site's or the site forbids them
  // with "false". Any other value, even an empty one, counts as allowing them.
  if (conf.UseSysDefMail != "true" && site.AllowDBmail != "false") {
    head = conf.MailHead;
    tail = conf.MailTail;
  } else {
    const std::string* sharedHead = siteShared() ? siteRecord("MailHead") : nullptr;
    const std::string* sharedTail = siteShared() ? siteRecord("MailTail") : nullptr;
    // A record in the shared store takes precedence; the file is read only when there is none.
    head = sharedHead ? *sharedHead : siteMailFile(site, site.MailHead);
    tail = sharedTail ? *sharedTail : siteMailFile(site, site.MailTail);
  }

  // Built from the site's settings only; the recipient goes in the To header.
  std::string command = site.SendmailDirectory + "/" + site.SendmailFilename + " " + site.SendmailOptions;
  // The command inherits stdout, so page output still in the buffer is sent first and stays ahead
  // of anything the command prints.
  fflush(stdout);
  FILE* mail = popen(command.c_str(), "w");
  if (!mail) hError("Sendmail(%s) not found.", command.c_str());
  // A mail command that exits without reading its input must not end the
  // request: writes then fail quietly instead of raising SIGPIPE.
  void (*oldPipe)(int) = signal(SIGPIPE, SIG_IGN);

  if (utf8Pages()) {
    // Names as posted: the mailbox syntax quotes or encodes them.
    std::string body = hUtf8Sanitize(mailBody(site, article.name, article, req, conf, host, script, head, tail));
    // Gives the form "MailName (board:12)", with the number of the new article.
    std::string from = site.MailName + " (" + req.db + ":" + std::to_string(conf.LastNum) + ")";
    fprintf(mail, "Subject: %s\n", mimeText(headerValue(article.subject)).c_str());
    fprintf(mail, "From: %s\n", mimeMailbox(headerValue(from), headerValue(conf.AdminEmail)).c_str());
    // Without an address there is nobody to reply to ("<>" is no mailbox).
    if (!article.email.empty())
      fprintf(mail, "Reply-To: %s\n", mimeMailbox(headerValue(article.name), headerValue(article.email)).c_str());
    fprintf(mail, "To: %s\n", mimeMailbox(recipientName ? headerValue(*recipientName) : "", headerValue(*recipient)).c_str());
    fprintf(mail, "Organization: %s\n", mimeText(headerValue(site.MailOrganization)).c_str());
    fprintf(mail, "X-Mailer: %s %s (Unix)\n", "Palaver", "Summit Edition");
    fprintf(mail, "MIME-Version: 1.0\n");
    fprintf(mail, "Content-Type: text/plain; charset=UTF-8\n");
    // Both this header and mimeBody below are given the same body, so the announced encoding has
    // to match what is sent. That is why the body is built before the headers.
    fprintf(mail, "Content-Transfer-Encoding: %s\n", mimeBodyEncoding(body));
    // The empty line ends the headers, so a further header has to be printed above it.
    fprintf(mail, "\n");
    putText(mimeBody(body), mail);
  } else {
    std::string name = article.name;
    // Works on a copy, as the name is put between double quotes in the Reply-To line while the
    // article itself stays unchanged.
    exchangeQuot(name);
    // The subject is sent here without MIME encoding; a Japanese board gets a fixed ASCII line in
    // its place.
    if (conf.Language == "japanese")
      fprintf(mail, "Subject: New article is posted\n");
    else
      fprintf(mail, "Subject: %s\n", headerValue(article.subject).c_str());
    fprintf(mail, "From: \"%s (%s:%d)\" <%s>\n", headerValue(site.MailName).c_str(),
            headerValue(req.db).c_str(), conf.LastNum, headerValue(conf.AdminEmail).c_str());
    fprintf(mail, "Reply-To: \"%s\" <%s>\n", headerValue(name).c_str(), headerValue(article.email).c_str());
    fprintf(mail, "To: %s\n", headerValue(*recipient).c_str());
    fprintf(mail, "Organization: %s\n", headerValue(site.MailOrganization).c_str());
    fprintf(mail, "X-Mailer: %s %s (Unix)\n", "Palaver", "Summit Edition");
    fprintf(mail, "\n");
    putText(mailBody(site, name, article, req, conf, host, script, head, tail), mail);
  }

  // Closing sends what is still buffered and waits for the command to end. SIGPIPE must stay
  // ignored until then, so the old handler is put back only afterwards.
  pclose(mail);
  signal(SIGPIPE, oldPipe);
  return 1;
}
