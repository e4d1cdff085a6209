/*
 * Spells the keys and setting names of a board's records, counts a text's lines and tells whether
 * an article exists; only that last check reads the database.
 */
#include "store/records.h"

#include "store/db.h"

std::string articleKey(int num, std::string_view field) {
  std::string key = std::to_string(num);
  key += '.';
  key += field;
  return key;
}

std::string confKey(std::string_view name) {
  std::string key = "conf.";
  key += name;
  return key;
}

// One name too many fails to compile, but one too few leaves an empty name at the end, so the
// count changes with the list.
const std::array<std::string_view, 59> kConfNames = {
    "LastNum", "Password", "Title", "Message", "HomeUrl", "HomeTarget",
    "BackUrl", "BackTarget", "AdminName", "AdminEmail", "MailToAdmin",
    "MailToSender", "Language", "CharSet", "ListOrder", "UnderlinedLink",
    "NameFirst", "ArticleNumber", "VirtualNumber", "FolderIcon",
    "DisplayAddress", "UploadEnable", "TypeIcon", "LinkTarget", "WriteMode",
    "HtmlAccept", "HideSearch", "HighLightArticle", "ArticlesPerPage",
    "FontSize", "TableWidth", "UseSysDefHtml", "HtmlHead", "HtmlTail",
    "ListBorderSize", "Nobr", "ListTitleFontColor", "ListTitleBgColor",
    "ListArticleFontColor", "ListArticleBgColor", "onMouseOverBgColor",
    "ReadTitleBorderSize", "ReadTextBorderSize", "ReadTitleFontColor",
    "ReadTitleBgColor", "ReadTextFontColor", "ReadTextBgColor",
    "WriteTitleFontColor", "WriteTitleBgColor", "DefaultSubject",
    "DefaultText", "UseSysDefMail", "MailHead", "MailTail", "SpamGuard",
    "MinPostSeconds", "PostInterval", "MaxLinks", "Feed"};

// A closing LF starts one more line, so "a\n" gives 2.
int textLines(std::string_view text) {
  if (text.empty()) return 0;
  int lines = 1;
  for (char c : text)
    if (c == '\n') ++lines;
  return lines;
}

// The value fetched is not looked at; the format must spell the same key as articleKey(num,
// "Thread").
bool articleExists(int num) { return DBFetch("%d.Thread", num).has_value(); }
