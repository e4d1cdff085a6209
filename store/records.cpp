#include "store/records.h"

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

const std::array<std::string_view, 54> kConfNames = {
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
    "DefaultText", "UseSysDefMail", "MailHead", "MailTail"};
