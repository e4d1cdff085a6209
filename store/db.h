// Board database access: one open board per process, lock retries,
// printf-style keys. Failures end the request. The store is gdbm (one file
// per board) unless the site chose PostgreSQL (DBUseStore); the calls below
// mean the same on both.
#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

enum { DB_READER = 0, DB_WRITER = 1, DB_WRCREAT = 2 };
enum { DB_INSERT = 0, DB_REPLACE = 1 };

// 1 when a new empty database was created (block size 1024), 0 when the path
// exists or gdbm cannot create it. Does not touch the open handle.
int DBCreate(const std::string& path, int mode);
// Opens as reader (0) or writer (1), closing an open one first. Retries a
// held lock once a second, ten times, then "Time Out!!! Please, try Again.".
// On PostgreSQL a writer opened with DB_WRCREAT makes a missing board in its
// own transaction: it exists only once the writer commits (gdbm boards are
// made with DBCreate).
void DBOpen(const std::string& path, int mode);
// DBOpen and then DBPrefetch(keys), in one round trip on a store that reads
// ahead (a writer's keys are read once it holds the lock).
void DBOpenAhead(const std::string& path, int mode, const std::vector<std::string>& keys);
// One attempt to open, without waiting for a held lock: false (nothing open)
// when another process holds the lock or the file cannot be opened.
bool DBTryOpen(const std::string& path, int mode);
void DBClose();
// Closes the open reader as far as its callers can tell (DBIsOpen is false)
// but keeps it, lock or snapshot and all, for the next DBOpen or DBTryOpen
// of the same board as reader, which then costs nothing and reads what the
// first reader read. Any other call here that reaches the store closes it
// for good first, and so do DBClose and DBAbort (the end of a request). A
// writer is closed as by DBClose.
void DBSetAside();
// True while a database is open.
bool DBIsOpen();
// The value (without its NUL) or nullopt when the key does not exist.
std::optional<std::string> DBFetch(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// atoi of the value; 0 when missing.
int DBiFetch(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The number DBiFetch makes of a fetched value.
int DBiValue(const std::optional<std::string>& value);
// Stores key and value with their NUL (values are C strings: a value holding
// a NUL byte is stored up to it). nullptr key or value ends the request.
void DBStore(const char* key, const char* value, int mode);
void DBStore(const std::string& key, const std::string& value, int mode = DB_REPLACE);
void DBiStore(const std::string& key, int value, int mode = DB_REPLACE);
// 0 when deleted, -1 when the record did not exist.
int DBDelete(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Opens its own writer handle once (no retry) and reorganizes; 1 on success.
int DBReorganize(const std::string& path);
[[noreturn]] void DBError();
// The open gdbm handle (GDBM_FILE) for whole-database work such as dumps,
// loads and key walks; nullptr when none is open. It stays owned here:
// close it with DBClose only.
struct gdbm_file_info* DBHandle();
// Says that the open board is about to be read whole (a search, the full
// pass over its articles, the catalogue's figures). gdbm then reads it
// through a memory map, far cheaper for a full pass than a read call per
// record, though too dear for a page that reads a few records (the map of a
// large file costs more than the page). Nothing on other stores.
void DBFullPass();
// The stat of the open board's file, taken through the open handle (so it
// is the file that was read even if another took its name); false when no
// board is open or the store keeps no files.
bool DBFileStat(struct stat& st);

// Chooses the site's store from its Store and StoreConnection keys ("" or
// "gdbm": files, as always; "postgresql": the server the libpq connection
// string names, loaded and reached only when a board is first opened). An
// unknown store ends the request.
void DBUseStore(const std::string& store, const std::string& connection);
// True when boards are gdbm files (whole-file work such as dumps needs them).
bool DBOnFiles();
// Closes a board after a failure: PostgreSQL drops what the writer did, gdbm
// closes as DBClose does. Nothing when none is open.
void DBAbort();
// True when the board exists.
bool DBExists(const std::string& path);
// Removes the board's records; true on success.
bool DBDestroy(const std::string& path);
// Every key of the open board.
std::vector<std::string> DBKeys();
// The boards of the site, sorted, or nullopt when the data directory is the
// catalogue (gdbm).
std::optional<std::vector<std::string>> DBCatalogue();
// Ends the request because the store cannot be reached or failed: status
// 503, the page "The database is not available at the moment. Please try
// again later.", one error-log line with the cause (which must hold no
// password), exit status 1.
[[noreturn]] void DBUnavailable(const std::string& cause);

// The order index's records (store/order_index.h) on a store that keeps them
// with the board's (PostgreSQL): DBIndexInStore is true, and the calls below
// read and write them in the open board's transaction (store and clear need
// a writer). On gdbm the index is a file of its own and these are not used.
bool DBIndexInStore();
std::optional<std::string> DBIndexFetch(const std::string& key);
void DBIndexStore(const std::string& key, const std::string& value);
void DBIndexRemove(const std::string& key);
void DBIndexClear();
// Reads those index records ahead, in one round trip (as DBPrefetch does the
// board's records); a key the board lacks is read as missing. What the
// writer stores or removes afterwards is fetched as it did.
void DBIndexPrefetch(const std::vector<std::string>& keys);

// Reads ahead: fetches the keys of the open board in one round trip, so that
// the DBFetch calls that follow for them cost none. What the request stores
// or deletes afterwards is fetched as stored; the read-ahead is dropped when
// the board is closed. Nothing on gdbm, where a fetch is cheap (DBPrefetches
// is false: a caller need not even build the keys).
bool DBPrefetches();
void DBPrefetch(const std::vector<std::string>& keys);
// "<num>.<field>" for every num and field.
void DBPrefetchArticles(const std::vector<int>& nums, std::initializer_list<const char*> fields);
// Those keys (for DBOpenAhead); none on a store that does not read ahead.
std::vector<std::string> DBArticleKeys(const std::vector<int>& nums, std::initializer_list<const char*> fields);
