// The editor of the site configuration file as one block of text.
#include <cstdio>
#include <string>

#include "center/adm.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/page_style.h"
#include "cgikit/request.h"

namespace {
constexpr const char* kConfigFile = "Palaver.conf";
}

void adm_config(const SiteConfig& site, CenterRequest& req) {
  std::string text = readMessage(kConfigFile).value_or("");
  headHtml();
  editorFormStart(site, req, "configsave");
  editorTableStart("Global Configuration");
  textAreaRow(nullptr, "cConfig", 20, 85, text, "Global Configuration");
  fputs("</table>\n<br>\n", stdout);
  printf("<input type='submit' value='              SAVE CONFIGURATION              ' "
         "%sstyle='%s'>\n", blurOnFocus(),
         kButtonStyle);
  fputs("</form>\n", stdout);
  tailHtml();
}

void adm_configsave(const SiteConfig&, CenterRequest&) {
  const std::string* text = hValue("cConfig");
  if (!text) hError("Do not use manually.");
  saveMessage(kConfigFile, *text);
}
