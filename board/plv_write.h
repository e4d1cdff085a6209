// The compose form, the saving of articles and uploads, and the
// notification mail (module plv_write). The mode handlers themselves are
// declared in board/plv.h.
#pragma once

#include <string>

#include "board/plv.h"

// What the compose form starts with.
struct FormPrefill {
  std::string name;
  std::string email;
  std::string subject;   // at most 255 bytes (longer texts are cut)
  std::string password;  // always empty
  std::string text;
};

// The new article as the notification mail shows it.
struct MailArticle {
  std::string name;
  std::string email;
  std::string subject;
  std::string text;
  std::string filename;  // stored upload name, "" when none
  std::string filesize;  // decimal bytes, "" when none
};

// Prints the quota warning page or the compose form inside the page frame.
void write_form(const SiteConfig& site, BoardRequest& req, BoardConfig& conf,
                const FormPrefill& prefill);

// Reads article num of board db and returns its quoted text; the reply
// subject goes to *subject. Ends the request with "Original article(%d) not
// found." when the article has no name record.
std::string replyMsg(const SiteConfig& site, const std::string& db, int num,
                     std::string* subject);

// The reply subject: subject unchanged when it already starts with
// reSubject (or reSubject is empty), otherwise "<reSubject> <subject>".
std::string replySubject(const std::string& reSubject, const std::string& subject);
// The quoted text: "<name> <reText>\n", the text in pieces (each ending after
// a line feed, at the end, or after 1000 bytes) each behind "<reLine> ", and
// a final line feed. With utf8, a piece cut at 1000 bytes ends between two
// characters (so it may be up to three bytes shorter).
std::string quoteText(const std::string& name, const std::string& text,
                      const std::string& reText, const std::string& reLine, bool utf8 = false);

// Makes the board's upload directory (mode 0755) unless it exists. True when
// the name exists now, also when another process made it at the same moment;
// false when it cannot be made (a dangling link in its place).
bool ensureUploadDir(const std::string& dir);

// Sum of the <n>.Filesize records of articles 1..lastNum, in bytes. Opens
// the board database for reading and closes it again.
long long uploadSum(const std::string& dbPath, int lastNum);

// body, a line feed when body is not empty, then the attached text.
std::string joinText(const std::string& body, const std::string& attached);
// 0 for an empty text, otherwise 1 + the number of line feeds.
int getlines(const std::string& text);

// The name an upload is stored under, before a "k-" prefix: what follows the
// last "/" and the last "\" (cut at a NUL byte), blanks as "_". "" when
// nothing usable is left (empty, "." or ".."): the upload is then dropped.
std::string uploadName(const std::string& sent);

// Replaces every CR and LF by a blank (values written into mail headers).
std::string headerValue(std::string value);

// Mails the article to recipient through the site's mail command. 0 without
// sending when the recipient is none or empty, 1 after the command ended.
// The board database must be closed. conf.LastNum is the article's number.
// On UTF-8 boards the message is MIME with encoded header words, and the
// recipient's name (when given) goes into the To header.
int sendmail(const SiteConfig& site, const std::string* recipient,
             const MailArticle& article, const BoardRequest& req,
             const BoardConfig& conf, const std::string* recipientName = nullptr);
