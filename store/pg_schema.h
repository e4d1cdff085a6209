// The PostgreSQL store's schema: its version, which every program checks
// before it uses the store, and `palaver store init`, which makes it.
#pragma once

#include <string>
#include <vector>

// Version 1: palaver_schema, palaver_board (the catalogue), palaver_record
// (every board's records). Version 2 adds palaver_site (the site's own
// records: secret, root password hash, texts, settings, ban list) and
// palaver_access (the boards' access records). Version 3 adds palaver_index
// (every board's order index, store/order_index.h). Version 4 adds no table:
// a board's writer lock key names the schema as well (two sites in two
// schemas of one database no longer share the locks of boards of the same
// name), and every opening of a board reads the version again (a writer
// under its lock).
inline constexpr int kPgSchemaVersion = 4;

// Creates what is missing of the schema in one transaction, under a lock of
// its own so two at once do not collide; appends one line per thing made to
// report (none when everything was there). A schema newer than this program
// ends with an error. Needs DBUseStore("postgresql", ...) first.
void pgStoreInit(std::vector<std::string>& report);
