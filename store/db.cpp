#include "store/db.h"

#include "store/backend.h"
#include "store/site_store.h"

#include <gdbm.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cgikit/error.h"
#include "cgikit/file_cache.h"
#include "cgikit/util.h"

static_assert(DB_READER == GDBM_READER);
static_assert(DB_WRITER == GDBM_WRITER);
static_assert(DB_WRCREAT == GDBM_WRCREAT);
static_assert(DB_INSERT == GDBM_INSERT);
static_assert(DB_REPLACE == GDBM_REPLACE);

namespace {

// The store of this site: gdbm files unless the site configuration chose
// another (DBUseStore).
const StoreBackend* _store = &kGdbmStore;

// The one open database of the process, or nullptr.
GDBM_FILE _dbf = nullptr;

// Board files are read and written through read and write calls, not a
// memory map: gdbm maps the whole file at every opening, and the mapping, its
// page faults and its unmapping at close cost more than the request's own
// work (the list page of a board of 100,000 articles: 31 ms mapped, 1.5 ms
// not). The bytes of the file are the same, and a writer's close still
// flushes it to the disk before the lock is released (fsync in place of
// msync).
constexpr int kOpenFlags = GDBM_NOMMAP;

constexpr int kMaxKeyLength = 1000;
constexpr int kOpenAttempts = 10;
constexpr std::chrono::milliseconds kAttemptBurst{400};

// Formats a key into a bounded buffer. A key over kMaxKeyLength characters
// (or a format that fails) is answered with the bare text `who` followed by
// " : Key is too long or not valid" and exit status 1: no page, no log.
__attribute__((format(printf, 2, 0)))
std::string formatKey(const char* who, const char* format, va_list args) {
  char buf[kMaxKeyLength + 2];
  int n = format ? vsnprintf(buf, sizeof buf, format, args) : -1;
  if (n < 0 || n > kMaxKeyLength) {
    printf("%s : Key is too long or not valid", who);
    hExit(1);
  }
  return std::string(buf, static_cast<size_t>(n));
}

// gdbm datum over a C string including its terminating NUL.
datum cDatum(const char* s) {
  datum d;
  d.dptr = const_cast<char*>(s);
  d.dsize = static_cast<int>(strlen(s) + 1);
  return d;
}

// ---- records kept between requests ----
//
// A long-lived process keeps what its readers fetched from a board for its
// next requests, under the rule of the site files (cgikit/file_cache.h): the
// copy is used by a reader only while the board file's stamp, taken through
// the open handle under the reader lock, is the one it was read with, and it
// was read well after the file's last change (a later change then carries
// later time stamps). So a board nobody wrote to for a while is listed from
// memory, and a record stored by any process is seen at the next request.
// Only records are kept: nothing a request made of them.
struct KeptRecords {
  std::string path;
  FileStamp stamp;
  struct timespec readAt = {};
  long long settleNs = 0;  // hFileSettleNs of the file when read
  std::unordered_map<std::string, std::optional<std::string>> records;
  size_t bytes = 0;
};
constexpr size_t kMaxKeptBoards = 8;
constexpr size_t kMaxKeptBytes = 2u << 20;  // over every board
// A reader that fetches more than this (a search's full pass) keeps no more.
constexpr int kMaxKeptPerOpening = 2048;

std::vector<KeptRecords> _kept;
KeptRecords* _keeping = nullptr;  // the open reader's copy, or nullptr
bool _openAsReader = false;
int _keptThisOpening = 0;

size_t keptBytes() {
  size_t total = 0;
  for (const KeptRecords& k : _kept) total += k.bytes;
  return total;
}

// After a successful open: a reader uses and adds to its board's copy, which
// starts again when the file is not the one it was read from; a writer
// forgets the board's copy.
void keepOpened(const std::string& path, int mode) {
  _openAsReader = mode == DB_READER;
  _keeping = nullptr;
  _keptThisOpening = 0;
  auto at = std::find_if(_kept.begin(), _kept.end(), [&](const KeptRecords& k) { return k.path == path; });
  struct stat st;
  if (mode != DB_READER || fstat(gdbm_fdesc(_dbf), &st) != 0) {
    if (at != _kept.end()) _kept.erase(at);
    return;
  }
  const FileStamp now = hFileStampOf(st);
  if (at == _kept.end() || !hFileStampHoldsNs(at->stamp, at->readAt, now, at->settleNs)) {
    if (at != _kept.end()) _kept.erase(at);
    if (_kept.size() >= kMaxKeptBoards) _kept.erase(_kept.begin());
    _kept.push_back(KeptRecords{});
    at = _kept.end() - 1;
    at->path = path;
    at->stamp = now;
    at->settleNs = hFileSettleNs(path, now, hFileCache().racySeconds);
    // No writer can change the file while this reader holds it.
    clock_gettime(CLOCK_REALTIME, &at->readAt);
  }
  _keeping = &*at;
}

void keep(const std::string& key, const std::optional<std::string>& value) {
  if (++_keptThisOpening > kMaxKeptPerOpening) return;
  const size_t size = key.size() + (value ? value->size() : 0) + 64;
  if (keptBytes() + size > kMaxKeptBytes) {
    for (KeptRecords& k : _kept) {
      k.records.clear();
      k.bytes = 0;
    }
  }
  _keeping->records.emplace(key, value);
  _keeping->bytes += size;
}

std::optional<std::string> gdbmFetch(const std::string& key) {
  if (!_dbf) hError("There is no opened database.");
  if (_keeping) {
    auto found = _keeping->records.find(key);
    if (found != _keeping->records.end()) return found->second;
  }
  datum value = gdbm_fetch(_dbf, cDatum(key.c_str()));
  if (!value.dptr) {
    // Only a missing key is "no record"; any other failure (a database that
    // went bad under us) must not pass for missing settings or articles.
    if (gdbm_errno != GDBM_ITEM_NOT_FOUND) DBError();
    if (_keeping) keep(key, std::nullopt);
    return std::nullopt;
  }
  // Stored values end with their NUL; a record written without one is taken
  // whole, one with an inner NUL up to it.
  std::string text(value.dptr, strnlen(value.dptr, static_cast<size_t>(value.dsize)));
  free(value.dptr);
  if (_keeping) keep(key, text);
  return text;
}

}  // namespace

static int gdbmCreate(const std::string& path, int mode) {
  if (hCheckFile(path)) return 0;
  GDBM_FILE dbf = gdbm_open(path.c_str(), 1024, GDBM_WRCREAT | kOpenFlags, mode, nullptr);
  if (!dbf) return 0;
  gdbm_close(dbf);
  return 1;
}

// gdbm updates a database file in place. A writer killed in the middle of
// an update (a request the web server gave up on, a process out of memory)
// can leave the file structurally inconsistent; gdbm notices it when the file
// is opened and then refuses every call with "needs recovery", which would
// leave the board dead (and, read as missing records, unconfigured). Such a
// database is rebuilt from every record gdbm can still read, under the
// writer lock, and the request goes on with a fresh handle.
static void recoverOpenDatabase(const std::string& path, int mode) {
  static int recoveries = 0;
  // Counted down however this ends (an error page ends the request, and a
  // long-lived process goes on to the next one).
  struct Depth {
    ~Depth() { --recoveries; }
  } depth;
  if (++recoveries > 2) hError("DataBase Access Error : %s", gdbm_strerror(GDBM_NEED_RECOVERY));
  if (mode == DB_READER) {
    // Recovery rewrites the file: it needs the writer lock. Another writer
    // may have recovered it while this one waited.
    gdbm_close(_dbf);
    _dbf = nullptr;
    DBOpen(path, DB_WRITER);
    DBClose();
  } else {
    if (gdbm_recover(_dbf, nullptr, GDBM_RCVR_DEFAULT) != 0) DBError();
    gdbm_close(_dbf);
    _dbf = nullptr;
  }
  DBOpen(path, mode);
}

// While a database is open for writing, the signals a web server or a shell
// uses to stop a request (a client that went away, a time-out, Ctrl-C) are
// held back, so a stopped request finishes its update and closes the file
// consistent; the held signal takes effect as soon as the file is closed.
// SIGKILL cannot be held: the open path recovers what it can after one.
static sigset_t _heldSignals;
static bool _signalsHeld = false;

static void holdStopSignals() {
  if (_signalsHeld) return;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  sigaddset(&stop, SIGQUIT);
  if (sigprocmask(SIG_BLOCK, &stop, &_heldSignals) == 0) _signalsHeld = true;
}

static void releaseStopSignals() {
  if (!_signalsHeld) return;
  _signalsHeld = false;
  sigprocmask(SIG_SETMASK, &_heldSignals, nullptr);
}

// gdbm reads a board's bucket directory into a fresh heap block at each
// opening: 512 kB on a board of 100,000 articles, about a 280th of the file.
// Touched page by page, such a block costs a page fault for every 4 kB,
// which on a virtual machine costs several times the copy itself. Before the
// first opening of a big board the heap is grown by that much at once, its
// pages made present in one call, and the block freed again; the heap keeps
// it (the programs' trim threshold, set in hServe), so the directory is read
// into present pages.
// The estimate errs on the large side: a present page that nobody uses costs
// a small part of a fault.
static void prepareHeapFor(const std::string& path) {
  static size_t prepared = 0;
  constexpr size_t kPage = 4096;
  constexpr size_t kLeast = 64 * 1024;      // below this, faults cost little
  constexpr size_t kMost = (4 << 20) - 2 * kPage;  // under the heap's limit
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size <= 0) return;
  const size_t want = std::min(static_cast<size_t>(st.st_size) / 128, kMost) & ~(kPage - 1);
  if (want < kLeast || want <= prepared) return;
  prepared = want;
  void* block = std::malloc(want + kPage);
  if (!block) return;
  const auto start = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
#ifdef MADV_POPULATE_WRITE
  // Older kernels refuse the advice; the pages are then faulted as before.
  (void)madvise(reinterpret_cast<void*>(start), want, MADV_POPULATE_WRITE);
#endif
  std::free(block);
}

static void gdbmOpen(const std::string& path, int mode) {
  if (_dbf) DBClose();
  prepareHeapFor(path);
  // Ten attempts, one a second. Each attempt keeps trying for a short burst
  // at a random spacing: requests that met the same lock would otherwise
  // retry in step, a second apart, and most of them would time out behind a
  // lock that is held only for milliseconds. The spacing (0.5 to 2.5 ms) is
  // about as long as a writer holds the lock (a hit count and its flush):
  // longer waits left a FastCGI process idle most of the time while another
  // one counted a hit (8 clients on articles: 171 pages/s with 2 to 10 ms,
  // 313 with 0.5 to 2.5 ms).
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::minstd_rand jitter(static_cast<unsigned>(getpid()) ^
                          static_cast<unsigned>(start.time_since_epoch().count()));
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    std::this_thread::sleep_until(start + std::chrono::seconds(attempt));
    const Clock::time_point burstEnd = Clock::now() + kAttemptBurst;
    for (;;) {
      _dbf = gdbm_open(path.c_str(), 0, mode | kOpenFlags, 0, nullptr);
      if (_dbf) {
        if (mode != DB_READER) holdStopSignals();
        if (gdbm_needs_recovery(_dbf))
          recoverOpenDatabase(path, mode);
        else
          keepOpened(path, mode);
        return;
      }
      // Only a lock held by another process is worth waiting for.
      if (gdbm_errno != GDBM_CANT_BE_READER && gdbm_errno != GDBM_CANT_BE_WRITER) DBError();
      if (Clock::now() >= burstEnd) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500 + jitter() % 2001));
    }
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(kOpenAttempts));
  hError("Time Out!!! Please, try Again.");
}

static bool gdbmTryOpen(const std::string& path, int mode) {
  if (_dbf) DBClose();
  prepareHeapFor(path);
  _dbf = gdbm_open(path.c_str(), 0, mode | kOpenFlags, 0, nullptr);
  if (!_dbf) return false;
  if (mode != DB_READER) holdStopSignals();
  if (gdbm_needs_recovery(_dbf))
    recoverOpenDatabase(path, mode);
  else
    keepOpened(path, mode);
  return true;
}

static void gdbmClose(bool) {
  if (!_dbf) hError("There is no database to close.");
  gdbm_close(_dbf);
  _dbf = nullptr;
  _keeping = nullptr;
  _openAsReader = false;
  releaseStopSignals();
}

static bool gdbmIsOpen() { return _dbf != nullptr; }

std::optional<std::string> DBFetch(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string key = formatKey("DBFetch()", format, args);
  va_end(args);
  return _store->fetch(key);
}

int DBiValue(const std::optional<std::string>& value) {
  if (!value) return 0;
  // Decimal conversion like atoi, kept within int instead of overflowing.
  long n = strtol(value->c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

int DBiFetch(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string key = formatKey("DBiFetch()", format, args);
  va_end(args);
  // The finished key is fetched as it is (never used as a format again).
  return DBiValue(_store->fetch(key));
}

static void gdbmStore(const std::string& key, const std::string& value, int mode) {
  if (!_dbf) hError("There is no opened database.");
  if (gdbm_store(_dbf, cDatum(key.c_str()), cDatum(value.c_str()), mode) != 0) DBError();
}

void DBStore(const char* key, const char* value, int mode) {
  if (!key) hError("Key string is null. Null pointer can not be stored.");
  if (!value) hError("Value string is null on key %s. Null pointer can not be stored.", key);
  _store->store(key, value, mode);
}

void DBStore(const std::string& key, const std::string& value, int mode) {
  DBStore(key.c_str(), value.c_str(), mode);
}

void DBiStore(const std::string& key, int value, int mode) {
  DBStore(key, std::to_string(value), mode);
}

int DBDelete(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string key = formatKey("DBDelete()", format, args);
  va_end(args);
  return _store->remove(key);
}

static int gdbmDelete(const std::string& key) {
  if (!_dbf) hError("There is no database to fetch.");
  return gdbm_delete(_dbf, cDatum(key.c_str()));
}

static int gdbmReorganize(const std::string& path) {
  GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_WRITER, 0, nullptr);
  if (!dbf) return 0;
  int result = gdbm_reorganize(dbf);
  gdbm_close(dbf);
  return result == 0 ? 1 : 0;
}

void DBError() {
  hError("DataBase Access Error : %s", gdbm_strerror(gdbm_errno));
}

struct gdbm_file_info* DBHandle() { return _dbf; }

void DBFullPass() {
  // Writers keep to read and write calls (their close flushes the file).
  if (_store != &kGdbmStore || !_dbf || !_openAsReader) return;
  int on = 1;
  // Only a hint: without the map the pass reads record by record as always.
  gdbm_setopt(_dbf, GDBM_SETMMAP, &on, sizeof on);
}

bool DBFileStat(struct stat& st) {
  if (_store != &kGdbmStore || !_dbf) return false;
  return fstat(gdbm_fdesc(_dbf), &st) == 0;
}

static std::vector<std::string> gdbmWalk() {
  if (!_dbf) hError("There is no opened database.");
  std::vector<std::string> keys;
  datum key = gdbm_firstkey(_dbf);
  while (key.dptr) {
    keys.emplace_back(key.dptr, strnlen(key.dptr, static_cast<size_t>(key.dsize)));
    datum next = gdbm_nextkey(_dbf, key);
    free(key.dptr);
    key = next;
  }
  if (gdbm_errno != GDBM_ITEM_NOT_FOUND && gdbm_errno != GDBM_NO_ERROR) DBError();
  return keys;
}

static bool gdbmExists(const std::string& path) { return hCheckFile(path); }

static bool gdbmDestroy(const std::string& path) { return unlink(path.c_str()) == 0; }

static std::optional<std::vector<std::string>> gdbmCatalogue() { return std::nullopt; }

// ---- the chosen store ----

// A gdbm site keeps its own state as files (store/site_store.h).
const StoreBackend kGdbmStore = {
    "gdbm", gdbmCreate, gdbmOpen, gdbmTryOpen, gdbmClose, gdbmIsOpen, gdbmFetch, gdbmStore,
    gdbmDelete, gdbmWalk, gdbmReorganize, gdbmExists, gdbmDestroy, gdbmCatalogue,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

namespace {
// The site records of this request, read on first use.
std::optional<SiteRecords> _siteRecords;

// The reader DBSetAside kept for the request's next opening of its board.
bool _setAside = false;
std::string _setAsidePath;
std::string _openPath;  // what the open board was opened by
int _openMode = DB_READER;

// Closes the set-aside reader for good: every call below that reaches the
// store, except the opening that takes it up again, comes here first.
void letGo() {
  if (!_setAside) return;
  _setAside = false;
  if (_store->isOpen()) _store->close(true);
}
}  // namespace

void DBUseStore(const std::string& store, const std::string& connection) {
  letGo();
  _siteRecords.reset();
  if (store.empty() || store == "gdbm") {
    _store = &kGdbmStore;
  } else if (store == "postgresql") {
    // What was kept of board files belongs to the files (a site moved into
    // the store may leave them behind).
    _kept.clear();
    _keeping = nullptr;
    if (connection.empty())
      hError("Realtime configuration key(StoreConnection) not found: Store = postgresql needs it.");
    pgConfigure(connection);
    _store = &kPostgresStore;
  } else {
    hError("Unknown Store(%s) in the site configuration: gdbm or postgresql.", store.c_str());
  }
}

bool DBOnFiles() { return _store == &kGdbmStore; }

void DBSetAside() {
  if (_openMode != DB_READER || _setAside) return DBClose();
  if (!_store->isOpen()) hError("There is no database to close.");
  _setAside = true;
  _setAsidePath = _openPath;
}

int DBCreate(const std::string& path, int mode) {
  letGo();
  return _store->create(path, mode);
}
// True when the set-aside reader is this opening: it is taken up as it is.
// Any other opening lets it go first.
static bool takeUp(const std::string& path, int mode) {
  if (_setAside && mode == DB_READER && path == _setAsidePath) {
    _setAside = false;
    return true;
  }
  letGo();
  return false;
}
void DBOpen(const std::string& path, int mode) {
  if (takeUp(path, mode)) return;
  _store->open(path, mode);
  _openPath = path;
  _openMode = mode;
}
void DBOpenAhead(const std::string& path, int mode, const std::vector<std::string>& keys) {
  if (takeUp(path, mode)) return DBPrefetch(keys);
  if (!_store->openAhead || keys.empty()) {
    DBOpen(path, mode);
    return DBPrefetch(keys);
  }
  _store->openAhead(path, mode, keys);
  _openPath = path;
  _openMode = mode;
}
bool DBTryOpen(const std::string& path, int mode) {
  if (takeUp(path, mode)) return true;
  const bool opened = _store->tryOpen(path, mode);
  if (opened) {
    _openPath = path;
    _openMode = mode;
  }
  return opened;
}
void DBClose() {
  if (_setAside) return letGo();
  _store->close(true);
}
void DBAbort() {
  _siteRecords.reset();
  _setAside = false;
  if (_store->isOpen()) _store->close(false);
}
bool DBIsOpen() { return !_setAside && _store->isOpen(); }
int DBReorganize(const std::string& path) {
  letGo();
  return _store->reorganize(path);
}
bool DBExists(const std::string& path) {
  letGo();
  return _store->exists(path);
}
bool DBDestroy(const std::string& path) {
  letGo();
  return _store->destroy(path);
}
std::vector<std::string> DBKeys() { return _store->walk(); }
std::optional<std::vector<std::string>> DBCatalogue() {
  letGo();
  return _store->catalogue();
}

bool DBIndexInStore() { return _store->indexFetch != nullptr; }
std::optional<std::string> DBIndexFetch(const std::string& key) { return _store->indexFetch(key); }
void DBIndexStore(const std::string& key, const std::string& value) { _store->indexStore(key, value); }
void DBIndexRemove(const std::string& key) { _store->indexRemove(key); }
void DBIndexClear() { _store->indexClear(); }
void DBIndexPrefetch(const std::vector<std::string>& keys) {
  if (_store->indexPrefetch && !keys.empty()) _store->indexPrefetch(keys);
}

bool DBPrefetches() { return _store->prefetch != nullptr; }

void DBPrefetch(const std::vector<std::string>& keys) {
  if (_store->prefetch && !keys.empty()) _store->prefetch(keys);
}

std::vector<std::string> DBArticleKeys(const std::vector<int>& nums, std::initializer_list<const char*> fields) {
  std::vector<std::string> keys;
  if (!_store->prefetch) return keys;
  keys.reserve(nums.size() * fields.size());
  for (int num : nums)
    for (const char* field : fields) keys.push_back(std::to_string(num) + "." + field);
  return keys;
}

void DBPrefetchArticles(const std::vector<int>& nums, std::initializer_list<const char*> fields) {
  DBPrefetch(DBArticleKeys(nums, fields));
}

void DBUnavailable(const std::string& cause) {
  static const char kPage[] = "The database is not available at the moment. Please try again later.";
  if (hErrorsToStderr()) hError("%s (%s)", kPage, cause.c_str());
  if (!hHeaderSent()) std::fputs("Status: 503 Service Unavailable\n", stdout);
  hRefuse("Database not available: " + cause, kPage);
}

// ---- the site's own state (store/site_store.h) ----

bool siteShared() { return _store->siteRecords != nullptr; }

const SiteRecords& siteRecords() {
  if (!_siteRecords) {
    letGo();
    _siteRecords = siteShared() ? _store->siteRecords() : SiteRecords{};
  }
  return *_siteRecords;
}

const std::string* siteRecord(const std::string& name) {
  const SiteRecords& records = siteRecords();
  auto it = records.find(name);
  return it == records.end() ? nullptr : &it->second;
}

void siteSave(const std::vector<std::pair<std::string, std::string>>& records) {
  if (!siteShared()) hError("The site's store keeps no site records.");
  if (records.empty()) return;
  letGo();
  _store->siteSave(records);
  _siteRecords.reset();
}

std::string siteAdd(const std::string& name, const std::string& value) {
  if (!siteShared()) hError("The site's store keeps no site records.");
  letGo();
  if (_store->siteAdd(name, value)) {
    _siteRecords.reset();
    return value;
  }
  _siteRecords.reset();
  const std::string* stored = siteRecord(name);
  if (!stored) hError("The site record %s cannot be stored.", name.c_str());
  return *stored;
}

void siteAccessAppend(const std::string& board, const std::string& line) {
  if (!siteShared()) hError("The site's store keeps no access records.");
  if (DBIsOpen()) hError("A database is open.");
  // The store ends a set-aside reader itself, in the append's round trip.
  _setAside = false;
  _store->accessAppend(board, line);
}

std::string siteAccessDates(const std::string& board) {
  letGo();
  return siteShared() ? _store->accessText(board, 17) : "";
}

std::string siteAccessText(const std::string& board) {
  letGo();
  return siteShared() ? _store->accessText(board, 0) : "";
}

void siteAccessRemove(const std::string& board) {
  letGo();
  if (siteShared()) _store->accessRemove(board);
}
