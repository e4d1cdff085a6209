// The root password check and the login page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "siteconf/attempt_limit.h"
#include "siteconf/session.h"
#include "center/adm.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/page_style.h"
#include "store/site_store.h"

namespace {

// Creates the master password file holding hash (no line end), owner read
// and write only. An existing file is never replaced: one that exists but
// cannot be read must not silently fall back to the initial password.
bool createMasterFile(const std::string& hash) {
  int fd = open(kMasterPasswordFile, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, hash.data(), hash.size()) == static_cast<ssize_t>(hash.size());
  ok = fchmod(fd, 0600) == 0 && ok;
  if (close(fd) != 0) ok = false;
  if (!ok) unlink(kMasterPasswordFile);
  return ok;
}

// The Center's refusal of a client out of wrong root passwords.
AttemptPage centerAttemptPage() {
  return {"text/html", [](long minutes) {
            return "Too many wrong root passwords from your address. Please try again in " +
                   std::to_string(minutes) + (minutes == 1 ? " minute." : " minutes.");
          }};
}

}  // namespace

void saveRootHash(const std::string& hash) {
  if (siteShared())
    siteSave({{kRootHashRecord, hash}});
  else
    saveMessage(kMasterPasswordFile, hash, 0600);
}

void issueCenterSession(const SiteConfig& site, CenterRequest& req, const std::string& rootHash) {
  req.rootHash = rootHash;
  req.sessionExpires = sessionExpiry(site);
  req.password = sealSession({kCenterScope, req.sessionExpires, hashProof(rootHash)});
}

void adm_auth(const SettingsList& list, const SiteConfig& site, CenterRequest& req) {
  std::optional<std::string> stored = readRootHash();
  if (siteShared() && !siteRecord(kRootHashRecord)) {
    // The first login of a site whose store keeps its state: this host's
    // file (a site moving from files keeps its password) or the initial
    // password becomes the site's, unless another host was first.
    if (stored && stored->empty())
      hError("FATAL : Illegal password modification. Check the file %s.", kMasterPasswordFile);
    if (!stored) {
      const std::string* initial = hfValue(list, "InitialRootPassword");
      stored = newPasswordHash(initial && !initial->empty() ? *initial : kDefaultRootPassword);
    }
    stored = siteAdd(kRootHashRecord, *stored);
  } else if (!stored) {
    const std::string* initial = hfValue(list, "InitialRootPassword");
    std::string clear = initial && !initial->empty() ? *initial : kDefaultRootPassword;
    std::string hash = newPasswordHash(clear);
    if (!createMasterFile(hash))
      hError("FATAL : Can not create master password file %s. Check directory permissions.",
             kMasterPasswordFile);
    stored = hash;
  }
  if (stored->empty())
    hError("FATAL : Illegal password modification. Check the file %s.", kMasterPasswordFile);

  if (req.password.empty()) adm_authform(site, req);
  if (isSessionToken(req.password)) {
    // Only a Center token for the root password as it is now; board tokens
    // and the board program's cookie never open the Center.
    std::optional<Session> session = openSession(site, req.password);
    if (!session || session->scope != kCenterScope ||
        !sameProof(session->proof, hashProof(*stored)))
      adm_authform(site, req);
    req.rootHash = *stored;
    req.sessionExpires = session->expires;
    return;
  }
  // Counted before the hash is computed (siteconf/attempt_limit.h).
  const AttemptTarget center = centerTarget();
  const AttemptTicket ticket = beginPasswordAttempt(site, {center}, centerAttemptPage());
  if (!passwordMatches(req.password, *stored)) adm_authform(site, req);
  passwordAccepted(site, ticket, center);
  if (isOutdatedHash(*stored)) {
    *stored = newPasswordHash(req.password);
    saveRootHash(*stored);
  }
  issueCenterSession(site, req, *stored);
}

void adm_authform(const SiteConfig& site, const CenterRequest& req) {
  headHtml();
  printf("<form method='post' action='%s'>\n", hAttr(site.selfUrl).c_str());
  printf("<input type='hidden' name='db' value='%s'>\n", hAttr(req.db).c_str());
  printf("<input type='hidden' name='mode' value='%s'>\n", hAttr(req.mode).c_str());
  fputs("<table border=0>\n", stdout);
  fputs("  <tr><td colspan=2>&nbsp;</td></tr>\n", stdout);
  printf("  <tr>\n"
         "    <td><font size=2 face='Arial'>Root Password</font></td>\n"
         "    <td><input type='password' name='password' size=20 maxlength=64%s></td>\n"
         "  </tr>\n",
         fieldLabel("Root Password").c_str());
  fputs("  <tr><td colspan=2>&nbsp;</td></tr>\n", stdout);
  printf("  <tr><td colspan=2 align=center><input type='submit' value='        E N T E R        ' "
         "%sstyle='%s'></td></tr>\n", blurOnFocus(),
         kButtonStyle);
  fputs("  <tr><td colspan=2>&nbsp;</td></tr>\n", stdout);
  // Modern pages: back to the site's front page, without script.
  const std::string back =
      modernPages() ? hAttr(site.HtmlBasePath + "/") : std::string("javascript:history.back()");
  printf("  <tr><td colspan=2 align=center><a href='%s' "
         "%s%s>"
         "<img src='%s/%s' border=0 alt='Back'></a></td></tr>\n", back.c_str(), blurOnFocus(),
         statusOnHover("Go back").c_str(), hAttr(site.HtmlBasePath).c_str(),
         hAttr(sharpImage(site.IconBack)).c_str());
  fputs("</table>\n</form>\n", stdout);
  tailHtml();
  fflush(stdout);
  hExit(0);
}
