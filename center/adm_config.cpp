// The editor of the site configuration file as one block of text. On a site
// whose store keeps the site's state, the settings every host reads over its
// own Palaver.conf (all but Store and StoreConnection, which stay local).
#include <cstdio>
#include <string>

#include "center/adm.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/page_style.h"
#include "cgikit/request.h"
#include "store/site_store.h"

namespace {
constexpr const char* kConfigFile = "Palaver.conf";
}

void adm_config(const SiteConfig& site, CenterRequest& req) {
  std::string text;
  if (!siteShared()) {
    text = readMessage(kConfigFile).value_or("");
  } else if (const std::string* shared = siteRecord(kSiteSettingsRecord)) {
    text = *shared;
  } else {
    // Until first saved, the settings every host shares start from this
    // host's file, without what stays the host's own.
    text = withoutHostKeys(readMessage(kConfigFile).value_or(""));
  }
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
  if (siteShared())
    siteSave({{kSiteSettingsRecord, withoutHostKeys(dropCR(*text))}});
  else
    saveMessage(kConfigFile, *text);
}
