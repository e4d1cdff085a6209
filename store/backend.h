// The table of functions a store backend implements (store/db.cpp dispatches
// the DB* calls to the site's one). A board is named by its database path
// (RealBasePath/DataDirectory/<db>.<DataExtension>); the gdbm backend opens
// that file, the PostgreSQL backend keys its rows by <db>.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct StoreBackend {
  const char* name;
  // 1 when a new empty board was made, 0 when it exists or cannot be made.
  int (*create)(const std::string& path, int mode);
  // Opens as reader or writer, waiting up to ten seconds for the writer
  // lock, then "Time Out!!! Please, try Again.".
  void (*open)(const std::string& path, int mode);
  // One attempt: false when the lock is held or the board cannot be opened.
  bool (*tryOpen)(const std::string& path, int mode);
  // commit false (a request that failed): a store with transactions drops
  // what the writer did; gdbm has written it already.
  void (*close)(bool commit);
  bool (*isOpen)();
  std::optional<std::string> (*fetch)(const std::string& key);
  void (*store)(const std::string& key, const std::string& value, int mode);
  // 0 when deleted, -1 when missing.
  int (*remove)(const std::string& key);
  // Every key of the open board, in no particular order.
  std::vector<std::string> (*walk)();
  int (*reorganize)(const std::string& path);
  bool (*exists)(const std::string& path);
  bool (*destroy)(const std::string& path);
  // The board names of the site, sorted, or nullopt when the data directory
  // is the catalogue (gdbm: one file per board).
  std::optional<std::vector<std::string>> (*catalogue)();

  // The site's own records and access records (store/site_store.h); nullptr
  // on a store whose site keeps them as files (gdbm).
  std::map<std::string, std::string> (*siteRecords)();
  void (*siteSave)(const std::vector<std::pair<std::string, std::string>>& records);
  // True when the record was added, false when one of that name was there.
  bool (*siteAdd)(const std::string& name, const std::string& value);
  // A reader still open (one set aside) is ended first.
  void (*accessAppend)(const std::string& board, const std::string& line);
  // prefix 0: whole lines; else each line's first prefix bytes. Lines end
  // with a line end.
  std::string (*accessText)(const std::string& board, int prefix);
  void (*accessRemove)(const std::string& board);

  // The open board's order index (store/order_index.h) as records of its own,
  // apart from the board's records (walk never shows them), read and written
  // in the board's transaction: a writer's index changes commit or vanish
  // with its records. nullptr on a store whose index is a file beside the
  // board (gdbm).
  std::optional<std::string> (*indexFetch)(const std::string& key);
  void (*indexStore)(const std::string& key, const std::string& value);
  void (*indexRemove)(const std::string& key);
  // Removes every index record of the open board (a writer).
  void (*indexClear)();
  // Fetches the keys of the open board in one go, so that the fetches that
  // follow cost no round trip; nullptr where a fetch is cheap (gdbm).
  void (*prefetch)(const std::vector<std::string>& keys);
  // Opens as open does (a writer waiting for the lock) and fetches keys
  // ahead in the same round trip; nullptr where that is open and prefetch one
  // after the other.
  void (*openAhead)(const std::string& path, int mode, const std::vector<std::string>& keys);
  // Fetches index records of the open board in one go, as prefetch does the
  // board's records; nullptr where indexFetch is nullptr.
  void (*indexPrefetch)(const std::vector<std::string>& keys);
};

extern const StoreBackend kGdbmStore;
extern const StoreBackend kPostgresStore;

// Keeps the connection string for the PostgreSQL backend (nothing connects
// or loads libpq before the first board is opened).
void pgConfigure(const std::string& connection);
