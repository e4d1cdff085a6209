// palaver store init: makes the PostgreSQL store's schema.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cgikit/error.h"
#include "palaver/tool.h"
#include "store/db.h"
#include "store/pg_schema.h"
#include "store/site_store.h"
#include "siteconf/password.h"
#include "siteconf/site_secret.h"

// Prepares the shared PostgreSQL store of a site and tells what was new. cmdStore checks the kind
// of store, has pgStoreInit make the schema, then sees to the site secret and the root password
// hash. The steps collect their messages in made, and an empty list at the end means there was
// nothing to create.
const char kStoreHelp[] =
    "Usage: palaver [--site DIR] store init\n"
    "\n"
    "For a site with Store = postgresql in Palaver.conf: creates the tables the\n"
    "programs use on the server StoreConnection names, and records the schema\n"
    "version every program checks. It creates only what is missing, so it is\n"
    "safe to run again (and after an upgrade of the programs); it prints one\n"
    "line per thing it created. The site's secret is made once for every host\n"
    "(taken from Palaver.secret when the site has one), and a site moving from\n"
    "files keeps the root password of its PalaverAdmin.conf.\n"
    "\n"
    "Exit status: 0 the store is ready, 2 an error (the server cannot be\n"
    "reached, the site's store is not postgresql, the schema is newer).\n";

int cmdStore(ToolSite& site, const Args& args) {
  if (args.size() != 1 || args[0] != "init") hError("usage: palaver store init (see palaver store --help)");
  // The shared settings live in the schema this command makes.
  loadSite(site, false);
  if (DBOnFiles()) hError("the site's Store is gdbm: there is nothing to initialize (set Store = postgresql)");
  std::vector<std::string> made;
  pgStoreInit(made);
  // The site's own state every host shares: one secret for the whole site,
  // and the root password of a site moving from files.
  if (std::string line = storeSiteSecret(site.dir); !line.empty()) made.push_back(line);
  if (!siteRecord(kRootHashRecord)) {
    std::optional<std::string> root = readRootHashFile(site.dir);
    if (root && !root->empty() && siteAdd(kRootHashRecord, *root) == *root)
      made.push_back("took the root password from " + site.dir + "/" + kMasterPasswordFile);
  }
  for (const std::string& line : made) std::printf("%s\n", line.c_str());
  std::printf("store ready: PostgreSQL schema version %d%s\n", kPgSchemaVersion,
              made.empty() ? " (nothing to create)" : "");
  return kExitOk;
}
