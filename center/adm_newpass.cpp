// Changing the root password.
#include <cstdio>
#include <string>

#include "center/adm.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/page_style.h"
#include "cgikit/request.h"

// Shows the form whose two fields adm_newpasssave compares. The hidden token is the one of the
// session still running under the old password.
void adm_newpass(const SiteConfig& site, CenterRequest& req) {
  headHtml();
  printf("<form method='post' action='%s'>\n", hAttr(site.selfUrl).c_str());
  fputs("<input type='hidden' name='mode' value='newpasssave'>\n", stdout);
  printf("<input type='hidden' name='password' value='%s'>\n", hAttr(req.password).c_str());
  fputs("<table border=1 cellspacing=0 cellpadding=3 bordercolordark=white bordercolorlight=black>\n",
        stdout);
  fputs("  <tr><th colspan=2 bgcolor=#fffacd><font size=2 face='Arial'>Change Password</font></th></tr>\n",
        stdout);
  printf("  <tr>\n"
         "    <td bgcolor=#fffffg><font size=2 face='Arial'>New Password</font></td>\n"
         "    <td bgcolor=#fffffg><input type='password' name='cPassword' size=20 maxlength=64%s></td>\n"
         "  </tr>\n"
         "  <tr>\n"
         "    <td bgcolor=#fffffg><font size=2 face='Arial'>Re-enter Password</font></td>\n"
         "    <td bgcolor=#fffffg><input type='password' name='cPassword2' size=20 maxlength=64%s></td>\n"
         "  </tr>\n"
         "</table>\n<br>\n",
         fieldLabel("New Password").c_str(), fieldLabel("Re-enter Password").c_str());
  printf("<input type='submit' value='    APPLY NEW PASSWORD    ' %sstyle='%s'>\n", blurOnFocus(),
         kButtonStyle);
  fputs("</form>\n", stdout);
  // Both branches draw the same Back image. The modern page posts the token to the Center again,
  // while the classic one steps back in the browser's history and so needs no token.
  if (modernPages()) {
    // Back to the catalogue without script: the token goes in a form, not
    // in the address.
    printf("<form method='post' action='%s'>"
           "<input type='hidden' name='password' value='%s'>"
           "<input type='image' src='%s/%s' border=0 alt='Back'></form>\n",
           hAttr(site.selfUrl).c_str(), hAttr(req.password).c_str(),
           hAttr(site.HtmlBasePath).c_str(), hAttr(sharpImage(site.IconBack)).c_str());
  } else {
    printf("<a href='javascript:history.back()' %s%s>"
           "<img src='%s/%s' border=0 alt='Back'></a>\n", blurOnFocus(), statusOnHover("Back").c_str(),
           hAttr(site.HtmlBasePath).c_str(), hAttr(sharpImage(site.IconBack)).c_str());
  }
  tailHtml();
}

// Each check ends the request through hError, so nothing is stored unless all of them pass: both
// fields present, equal, made of letters and digits, and long enough.
void adm_newpasssave(const SiteConfig& site, CenterRequest& req) {
  const std::string* first = hValue("cPassword");
  const std::string* second = hValue("cPassword2");
  if (!first || !second) hError("Do not use manually.");
  if (*first != *second) hError("Two passwords must be same.");
  if (!onlyAlnum(*first))
    hError("Only regular expression(0-9, A-Z, a-z) is allowed for the password.");
  // This also refuses an empty password, which onlyAlnum lets through: "" and "a" fail here, "ab"
  // passes.
  if (first->size() < 2) hError("Password is too short.");

  // Every token of the old password ends with it; the new one carries on.
  std::string hash = newPasswordHash(*first);
  // The new hash is stored before the session is issued, and both use the same value, so the
  // administrator goes on under the new password without logging in again.
  saveRootHash(hash);
  issueCenterSession(site, req, hash);
}
