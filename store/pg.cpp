// The PostgreSQL store: every board's records in one table keyed by (board,
// key), values as bytea (the same keys and values as the gdbm files hold,
// without the C string's NUL). libpq is loaded with dlopen when the first
// board is opened, so a gdbm site never loads it.
//
// The connection lives in one process-level slot: reused while healthy,
// made again after any failure, and never handed to the next open with a
// transaction still running. No named prepared statements and no
// session-level state, so a pgbouncer in transaction mode may stand between.
#include <gdbm.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cgikit/error.h"
#include "store/backend.h"
#include "store/db.h"
#include "store/pg_schema.h"
#include "store/pq_api.h"

namespace {

// The libpq functions (store/pq_api.h), copied in when first needed.
PqApi _pq;
bool _pqLoaded = false;

std::string _connection;        // the site's StoreConnection
std::string _password;          // a password it holds, kept out of every message
PGconn* _conn = nullptr;        // the process's connection, or nullptr
pid_t _connPid = 0;             // the process that made it
bool _schemaChecked = false;    // the schema version was checked on _conn
std::string _schemaName;        // the schema the tables resolve in on _conn

// The open board: its name and mode; empty name when none is open.
std::string _board;
int _mode = DB_READER;
// Records of the open board read ahead (pgPrefetch): the value, or nullopt
// for a key the board does not hold. A store or delete drops its key, and
// closing the board drops them all, so a fetch never sees what the board's
// transaction does not.
using Ahead = std::unordered_map<std::string, std::optional<std::string>>;
Ahead _ahead;
// The same for the open board's order index records (raw bytes).
Ahead _indexAhead;

using Param = PqParam;

// One statement of a round trip: its text and its parameters.
struct Statement {
  const char* sql;
  std::vector<Param> params;
};
// A writer's stores and removals, whose results nothing waits for: they go
// to the server with the next statement that is answered (a fetch, a
// deletion), in the same round trip and before it, so every later statement
// of the transaction sees them. A failure among them ends the request there
// and the transaction is rolled back, as when it failed at once. The COMMIT
// goes only once they have all succeeded: a writer killed before that point
// leaves no trace even when the server was still at work on them.
std::vector<Statement> _later;
// At most this many wait (a restore stores a whole board).
constexpr std::size_t kMaxLater = 256;

constexpr Oid kTextOid = kPqTextOid;
constexpr Oid kByteaOid = kPqByteaOid;
constexpr char kLockTimeoutState[] = "55P03";
constexpr char kUndefinedTable[] = "42P01";

// The password of a connection string libpq cannot parse, found by hand:
// "password = value" or the "user:password@" of a URI.
std::string roughPassword(const std::string& conn) {
  size_t scheme = conn.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t at = conn.find('@', start);
    size_t colon = conn.find(':', start);
    if (at != std::string::npos && colon != std::string::npos && colon < at)
      return conn.substr(colon + 1, at - colon - 1);
  }
  size_t key = conn.find("password");
  if (key == std::string::npos) return "";
  size_t i = conn.find_first_not_of(" \t", key + 8);
  if (i == std::string::npos || conn[i] != '=') return "";
  i = conn.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos) return "";
  if (conn[i] == '\'') {
    size_t end = conn.find('\'', i + 1);
    return conn.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
  }
  size_t end = conn.find_first_of(" \t", i);
  return conn.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

void loadLibpq() {
  if (_pqLoaded) return;
  std::string error;
  const PqApi* api = pqApi(error);
  if (!api) DBUnavailable(error);
  _pq = *api;
  _pqLoaded = true;
  // The password the connection string may carry (keyword or URI), so that
  // no message echoing the string can show it.
  char* parseError = nullptr;
  if (PQconninfoOption* options = _pq.conninfoParse(_connection.c_str(), &parseError)) {
    for (PQconninfoOption* o = options; o->keyword; ++o)
      if (std::strcmp(o->keyword, "password") == 0 && o->val) _password = o->val;
    _pq.conninfoFree(options);
  } else {
    _password = roughPassword(_connection);
  }
  if (parseError) free(parseError);  // PQfreemem is free() on this platform
}

// A libpq message as one line, with the connection's password blanked out.
std::string cleanMessage(const char* text) { return pqCleanMessage(text, _password); }

void dropConnection() {
  if (_conn) _pq.finish(_conn);
  _conn = nullptr;
  _schemaChecked = false;
  _board.clear();
  _ahead.clear();
  _indexAhead.clear();
  _later.clear();
}

// Ends the request after a failure of the server or the connection. The
// connection is dropped with whatever transaction it held: the server rolls
// it back, and the next request connects afresh.
[[noreturn]] void failed(const std::string& cause) {
  dropConnection();
  DBUnavailable(cause);
}

// A result that needs PQclear, released at the end of the scope.
struct Result {
  PGresult* res = nullptr;
  explicit Result(PGresult* r) : res(r) {}
  Result(Result&& other) noexcept : res(other.res) { other.res = nullptr; }
  Result& operator=(Result&& other) noexcept {
    if (this != &other) {
      if (res) _pq.clear(res);
      res = other.res;
      other.res = nullptr;
    }
    return *this;
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() {
    if (res) _pq.clear(res);
  }
  // Hands the result over (the caller clears it).
  PGresult* release() {
    PGresult* r = res;
    res = nullptr;
    return r;
  }
  ExecStatusType status() const { return _pq.resultStatus(res); }
  bool ok() const {
    ExecStatusType s = status();
    return res && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
  }
  std::string state() const {
    const char* s = res ? _pq.resultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
  }
  std::string message() const {
    return cleanMessage(res ? _pq.resultErrorMessage(res) : _pq.errorMessage(_conn));
  }
};

PGresult* run(const char* sql, const std::vector<Param>& params) { return pqExec(_pq, _conn, sql, params); }

// Runs statements in one round trip (libpq's pipeline mode): their results,
// in order. Once one fails the server skips the rest (their status is
// PGRES_PIPELINE_ABORTED). A result that never came because the connection
// broke is a null result, whose message is the connection's; a connection
// left that way is dropped by whoever sees the failure.
std::vector<Result> batch(const std::vector<Statement>& statements) {
  std::vector<Result> results;
  results.reserve(statements.size());
  std::size_t sent = 0;
  bool synced = false;
  if (_pq.enterPipelineMode(_conn) == 1) {
    while (sent < statements.size() &&
           pqSend(_pq, _conn, statements[sent].sql, statements[sent].params) == 1)
      ++sent;
    if (_pq.pipelineSync(_conn) == 1) {
      // Each statement's result is followed by a null; the sync ends it all.
      bool inStatement = false;
      for (std::size_t idle = 0; idle <= sent + 1;) {
        PGresult* r = _pq.getResult(_conn);
        if (!r) {
          if (_pq.status(_conn) != CONNECTION_OK) break;
          if (!inStatement) ++idle;
          inStatement = false;
          continue;
        }
        if (_pq.resultStatus(r) == PGRES_PIPELINE_SYNC) {
          _pq.clear(r);
          synced = true;
          break;
        }
        if (!inStatement && results.size() < sent) {
          results.emplace_back(r);
          inStatement = true;
        } else {
          _pq.clear(r);
        }
      }
    }
  }
  if (!synced || _pq.exitPipelineMode(_conn) != 1) {
    // Unusable from here on: what did not come is a failure.
    for (Result& r : results)
      if (r.ok()) r = Result(nullptr);
  }
  while (results.size() < statements.size()) results.emplace_back(nullptr);
  return results;
}

// Sends the writes kept for later, and then sql when there is one, in one
// round trip; any failure ends the request. sql's result, or nullptr.
PGresult* mustAfterLater(const char* sql, const std::vector<Param>& params) {
  std::vector<Statement> statements = std::move(_later);
  _later.clear();
  if (sql) statements.push_back({sql, params});
  std::vector<Result> results = batch(statements);
  for (Result& r : results)
    if (!r.ok()) failed(r.message());
  return sql ? results.back().release() : nullptr;
}

// Runs a statement of the open request (after the writes kept for later);
// any failure ends the request.
PGresult* must(const char* sql, const std::vector<Param>& params = {}) {
  if (!_later.empty()) return mustAfterLater(sql, params);
  PGresult* res = run(sql, params);
  ExecStatusType s = _pq.resultStatus(res);
  if (res && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK)) return res;
  Result r(res);
  failed(r.message());
}

// A binary int4 column (network order).
int intAt(const PGresult* res, int row, int column) {
  const char* bytes = _pq.getvalue(res, row, column);
  int value = 0;
  for (int i = 0, n = _pq.getlength(res, row, column); i < n; ++i)
    value = value * 256 + static_cast<unsigned char>(bytes[i]);
  return value;
}

// Ends the request when the schema is not this program's version; a
// transaction in progress is rolled back first.
void requireVersion(int version) {
  if (version == kPgSchemaVersion) return;
  if (_pq.transactionStatus(_conn) != PQTRANS_IDLE) Result rb(_pq.exec(_conn, "ROLLBACK"));
  if (version < kPgSchemaVersion)
    hError("The PostgreSQL store's schema is version %d, older than this program's %d. Run \"palaver store init\".",
           version, kPgSchemaVersion);
  hError("The PostgreSQL store's schema is version %d, newer than this program's %d. Install the newer programs.",
         version, kPgSchemaVersion);
}

// The version, and the schema the tables resolve in (part of every lock key).
constexpr const char* kSchemaSql =
    "SELECT version, (SELECT n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.oid = 'palaver_schema'::regclass) FROM palaver_schema";

// Takes the version and the schema's name from kSchemaSql's result.
void schemaFrom(const Result& r) {
  if (!r.ok()) {
    if (r.state() == kUndefinedTable)
      hError("The PostgreSQL store has no Palaver schema. Run \"palaver store init\".");
    failed(r.message());
  }
  if (_pq.ntuples(r.res) != 1)
    hError("The PostgreSQL store has no schema version. Run \"palaver store init\".");
  requireVersion(intAt(r.res, 0, 0));
  _schemaName.assign(_pq.getvalue(r.res, 0, 1), static_cast<size_t>(_pq.getlength(r.res, 0, 1)));
  _schemaChecked = true;
}

void checkSchema() { schemaFrom(Result(run(kSchemaSql, {}))); }

}  // namespace

// A forked child never talks over its parent's connection (nor closes it,
// nor ends its transaction): it makes its own.
static void forgetIfForked() {
  if (!_conn || _connPid == getpid()) return;
  _conn = nullptr;
  _schemaChecked = false;
  _board.clear();
  _ahead.clear();
  _indexAhead.clear();
  _later.clear();
}

void pgConfigure(const std::string& connection) {
  forgetIfForked();
  if (connection != _connection) {
    if (_conn) dropConnection();
    _connection = connection;
    _password.clear();
    if (_pqLoaded) {
      _pqLoaded = false;  // parse the new string's password on the next load
      loadLibpq();
    }
  }
}

static PGconn* pgConnection(bool checkVersion) {
  loadLibpq();
  forgetIfForked();
  if (_conn && _pq.status(_conn) == CONNECTION_OK) {
    // A transaction left by an earlier request of this process (one that
    // ended without closing its board) is dropped, never inherited.
    PGTransactionStatusType t = _pq.transactionStatus(_conn);
    if (t == PQTRANS_INTRANS || t == PQTRANS_INERROR) {
      _later.clear();
      Result r(_pq.exec(_conn, "ROLLBACK"));
      if (!r.ok()) dropConnection();
    } else if (t != PQTRANS_IDLE) {
      dropConnection();
    }
  } else if (_conn) {
    dropConnection();
  }
  if (!_conn) {
    // connect_timeout first: the site's own string (expanded from dbname)
    // overrides it when it names one.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"5", "palaver", _connection.c_str(), nullptr};
    _conn = _pq.connectdbParams(keys, values, 1);
    _connPid = getpid();
    if (!_conn || _pq.status(_conn) != CONNECTION_OK)
      failed(_conn ? cleanMessage(_pq.errorMessage(_conn)) : "out of memory");
  }
  if (checkVersion && !_schemaChecked) checkSchema();
  return _conn;
}

namespace {

// <db> of RealBasePath/DataDirectory/<db>.<DataExtension>.
std::string boardName(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = file.rfind('.');
  return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
}

// The key of a board's writer lock. Advisory locks are the database's, so
// the key names the schema too: two sites in two schemas of one database
// never wait for each other's boards of the same name. (Before schema
// version 4 it was "palaver.board:" and the name; store init takes those
// keys to upgrade.)
std::string lockName(const std::string& board) {
  return "palaver.board:" + std::to_string(_schemaName.size()) + ":" + _schemaName + ":" + board;
}

constexpr const char* kLockSql = "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";
constexpr const char* kTryLockSql = "SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0))";

[[noreturn]] void noSuchBoard() {
  hError("DataBase Access Error : %s", gdbm_strerror(GDBM_FILE_OPEN_ERROR));
}

// A value as a gdbm fetch gives it: up to an inner NUL.
std::string valueAt(const PGresult* res, int row, int column) {
  const char* v = _pq.getvalue(res, row, column);
  return std::string(v, strnlen(v, static_cast<size_t>(_pq.getlength(res, row, column))));
}

// What a read-ahead reads: the open board's records, kept as a fetch
// returns them (up to an inner NUL) in _ahead, or its order index records,
// kept whole in _indexAhead.
enum class Rows { Records, Index };

Ahead& aheadOf(Rows rows) { return rows == Rows::Index ? _indexAhead : _ahead; }

// The keys not read ahead yet.
std::vector<const std::string*> notAhead(const std::vector<std::string>& keys, Rows rows) {
  const Ahead& ahead = aheadOf(rows);
  std::vector<const std::string*> asked;
  for (const std::string& key : keys)
    if (!ahead.count(key)) asked.push_back(&key);
  return asked;
}

// The statement that reads keys of board in one go. The keys travel as one
// text parameter of hexadecimal keys separated by commas (a key is bytes).
Statement readAhead(const std::string& board, const std::vector<const std::string*>& keys,
                    Rows rows = Rows::Records) {
  static const char kHex[] = "0123456789abcdef";
  std::string list;
  for (const std::string* key : keys) {
    if (!list.empty()) list += ',';
    for (unsigned char c : *key) {
      list += kHex[c >> 4];
      list += kHex[c & 15];
    }
  }
  return {rows == Rows::Index
              ? "SELECT key, value FROM palaver_index WHERE board = $1 AND key = ANY (ARRAY("
                "SELECT decode(k, 'hex') FROM unnest(string_to_array($2, ',')) AS k))"
              : "SELECT key, value FROM palaver_record WHERE board = $1 AND key = ANY (ARRAY("
                "SELECT decode(k, 'hex') FROM unnest(string_to_array($2, ',')) AS k))",
          {{board, kTextOid}, {list, kTextOid}}};
}

// Keeps what readAhead read: each key's value, or that it is missing.
void keepAhead(const PGresult* res, const std::vector<const std::string*>& keys, Rows rows = Rows::Records) {
  Ahead& ahead = aheadOf(rows);
  for (const std::string* key : keys) ahead.emplace(*key, std::nullopt);
  for (int i = 0, n = _pq.ntuples(res); i < n; ++i)
    ahead[std::string(_pq.getvalue(res, i, 0), static_cast<size_t>(_pq.getlength(res, i, 0)))] =
        rows == Rows::Index ? std::string(_pq.getvalue(res, i, 1), static_cast<size_t>(_pq.getlength(res, i, 1)))
                            : valueAt(res, i, 1);
}

// Fetches the keys of the open board not read ahead yet in one statement.
void fetchAhead(const std::vector<std::string>& keys, Rows rows) {
  if (_board.empty()) hError("There is no opened database.");
  std::vector<const std::string*> asked = notAhead(keys, rows);
  if (asked.empty()) return;
  const Statement read = readAhead(_board, asked, rows);
  Result r(must(read.sql, read.params));
  keepAhead(r.res, asked, rows);
}

// Starts the board's transaction. Returns false (nothing open) when wait is
// false and another writer holds the board or the board is missing (a
// DB_WRCREAT writer makes it instead). Keys to read ahead (a writer's only
// when it waits for its lock) are read in the same round trip, after the
// board was found.
bool begin(const std::string& path, int mode, bool wait, const std::vector<std::string>& ahead = {}) {
  forgetIfForked();
  if (!_board.empty()) DBClose();
  pgConnection(true);
  const std::string board = boardName(path);
  // The schema version is read again in the statement that finds the board,
  // the first after the lock (a statement's snapshot is taken when it
  // starts): it was checked when the connection was made, but a long-lived
  // process (FastCGI) keeps its connection across an upgrade, and `palaver
  // store init` raises the version while it holds every board's lock, so no
  // writer of older programs is at work once one of newer programs is.
  const Statement find =
      mode == DB_WRCREAT
          // A writer that makes a missing board, as gdbm's GDBM_WRCREAT makes
          // the file: the catalogue entry is a row of this transaction, under
          // the board's lock, so the board appears with what the writer
          // stores at COMMIT, or not at all when it fails or is killed.
          ? Statement{"WITH made AS (INSERT INTO palaver_board (name) VALUES ($1) ON CONFLICT (name) DO NOTHING) "
                      "SELECT version FROM palaver_schema",
                      {{board, kTextOid}}}
          : Statement{"SELECT (SELECT version FROM palaver_schema) FROM palaver_board WHERE name = $1",
                      {{board, kTextOid}}};
  // The opening goes in one round trip: BEGIN, a writer's lock, and the
  // statement that finds the board (the server runs them in turn and skips
  // the rest once one fails). Only a writer's try finds the board after its
  // lock was granted: a making writer's row would wait for another maker.
  std::vector<Statement> opening;
  std::size_t lockAt = 0;
  if (mode == DB_READER) {
    // Reader: one snapshot of the whole board for the request, taken at its
    // first statement; no lock, never waits, cannot write. A reader that
    // dies leaves nothing.
    opening.push_back({"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}});
  } else {
    // Writer: READ COMMITTED, whose first statement takes the board's
    // transaction-level advisory lock (waiting at most ten seconds), so each
    // later statement sees every writer committed before it; everything it
    // stores becomes visible at once at COMMIT, or not at all when it fails
    // or is killed (the server rolls back and frees the lock). Never
    // REPEATABLE READ: its snapshot would predate the lock.
    opening.push_back({"BEGIN ISOLATION LEVEL READ COMMITTED", {}});
    if (wait) {
      opening.push_back({"SELECT set_config('lock_timeout', '10s', true)", {}});
      lockAt = opening.size();
      opening.push_back({kLockSql, {{lockName(board), kTextOid}}});
      opening.push_back({"SELECT set_config('lock_timeout', '0', true)", {}});
    } else {
      lockAt = opening.size();
      opening.push_back({kTryLockSql, {{lockName(board), kTextOid}}});
    }
  }
  const bool findNow = mode == DB_READER || wait;
  if (findNow) opening.push_back(find);
  const std::size_t findAt = opening.size() - 1;
  std::vector<const std::string*> asked;
  if (findNow && !ahead.empty()) {
    for (const std::string& key : ahead) asked.push_back(&key);
    opening.push_back(readAhead(board, asked));
  }
  std::vector<Result> r = batch(opening);
  if (!r[0].ok()) {
    // A connection the server dropped since the last request: one fresh try.
    dropConnection();
    pgConnection(true);
    r = batch(opening);
    if (!r[0].ok()) failed(r[0].message());
  }
  for (std::size_t i = 1; i < r.size(); ++i) {
    if (r[i].ok()) continue;
    if (i == lockAt && wait && r[i].state() == kLockTimeoutState) {
      Result rb(_pq.exec(_conn, "ROLLBACK"));
      hError("Time Out!!! Please, try Again.");
    }
    failed(r[i].message());
  }
  if (mode != DB_READER && !wait) {
    const Result& lock = r[lockAt];
    if (_pq.getlength(lock.res, 0, 0) != 1 || _pq.getvalue(lock.res, 0, 0)[0] == 0) {
      Result rb(_pq.exec(_conn, "ROLLBACK"));
      return false;
    }
  }
  Result found = findNow ? std::move(r[findAt]) : Result(run(find.sql, find.params));
  if (!found.ok()) failed(found.message());
  if (_pq.ntuples(found.res) != 1) {
    if (mode == DB_WRCREAT) requireVersion(0);
    Result rb(_pq.exec(_conn, "ROLLBACK"));
    if (!wait) return false;
    noSuchBoard();
  }
  requireVersion(intAt(found.res, 0, 0));
  _board = board;
  _mode = mode;
  _ahead.clear();
  _indexAhead.clear();
  _later.clear();
  if (!asked.empty()) keepAhead(r.back().res, asked);
  return true;
}

void pgOpen(const std::string& path, int mode) { begin(path, mode, true); }

void pgOpenAhead(const std::string& path, int mode, const std::vector<std::string>& keys) {
  begin(path, mode, true, keys);
}

bool pgTryOpen(const std::string& path, int mode) { return begin(path, mode, false); }

void pgClose(bool commit) {
  if (_board.empty()) hError("There is no database to close.");
  _board.clear();
  _ahead.clear();
  _indexAhead.clear();
  if (!commit) _later.clear();
  if (!_conn) return;
  if (!_later.empty()) mustAfterLater(nullptr, {});
  Result r(_pq.exec(_conn, commit ? "COMMIT" : "ROLLBACK"));
  if (!r.ok() && commit) failed(r.message());
}

// A write of the open writer whose result nothing waits for: kept for the
// next round trip (at most kMaxLater wait).
void later(const char* sql, std::vector<Param> params) {
  _later.push_back({sql, std::move(params)});
  if (_later.size() >= kMaxLater) mustAfterLater(nullptr, {});
}

bool pgIsOpen() {
  forgetIfForked();
  return !_board.empty();
}

std::optional<std::string> pgFetch(const std::string& key) {
  if (_board.empty()) hError("There is no opened database.");
  if (auto ahead = _ahead.find(key); ahead != _ahead.end()) return ahead->second;
  Result r(must("SELECT value FROM palaver_record WHERE board = $1 AND key = $2",
                {{_board, kTextOid}, {key, kByteaOid}}));
  if (_pq.ntuples(r.res) == 0) return std::nullopt;
  return valueAt(r.res, 0, 0);
}

// Fetches keys not read ahead yet in one statement.
void pgPrefetch(const std::vector<std::string>& keys) { fetchAhead(keys, Rows::Records); }

void pgStore(const std::string& key, const std::string& value, int mode) {
  if (_board.empty()) hError("There is no opened database.");
  if (_mode == DB_READER) hError("DataBase Access Error : %s", gdbm_strerror(GDBM_READER_CANT_STORE));
  _ahead.erase(key);
  if (mode == DB_INSERT) {
    Result r(must("INSERT INTO palaver_record (board, key, value) VALUES ($1, $2, $3) "
                  "ON CONFLICT (board, key) DO NOTHING",
                  {{_board, kTextOid}, {key, kByteaOid}, {value, kByteaOid}}));
    if (std::strcmp(_pq.cmdTuples(r.res), "1") != 0)
      hError("DataBase Access Error : %s", gdbm_strerror(GDBM_CANNOT_REPLACE));
    return;
  }
  later("INSERT INTO palaver_record (board, key, value) VALUES ($1, $2, $3) "
        "ON CONFLICT (board, key) DO UPDATE SET value = EXCLUDED.value",
        {{_board, kTextOid}, {key, kByteaOid}, {value, kByteaOid}});
}

int pgDelete(const std::string& key) {
  if (_board.empty()) hError("There is no database to fetch.");
  if (_mode == DB_READER) return -1;
  _ahead.erase(key);
  Result r(must("DELETE FROM palaver_record WHERE board = $1 AND key = $2",
                {{_board, kTextOid}, {key, kByteaOid}}));
  return std::strcmp(_pq.cmdTuples(r.res), "0") == 0 ? -1 : 0;
}

std::vector<std::string> pgWalk() {
  if (_board.empty()) hError("There is no opened database.");
  Result r(must("SELECT key FROM palaver_record WHERE board = $1", {{_board, kTextOid}}));
  std::vector<std::string> keys;
  for (int i = 0, n = _pq.ntuples(r.res); i < n; ++i)
    keys.emplace_back(_pq.getvalue(r.res, i, 0), static_cast<size_t>(_pq.getlength(r.res, i, 0)));
  return keys;
}

// ---- the order index: rows of palaver_index, in the board's transaction ----

std::optional<std::string> pgIndexFetch(const std::string& key) {
  if (_board.empty()) hError("There is no opened database.");
  if (auto ahead = _indexAhead.find(key); ahead != _indexAhead.end()) return ahead->second;
  Result r(must("SELECT value FROM palaver_index WHERE board = $1 AND key = $2",
                {{_board, kTextOid}, {key, kByteaOid}}));
  if (_pq.ntuples(r.res) == 0) return std::nullopt;
  // Raw bytes, inner NULs and all.
  return std::string(_pq.getvalue(r.res, 0, 0), static_cast<size_t>(_pq.getlength(r.res, 0, 0)));
}

void pgIndexPrefetch(const std::vector<std::string>& keys) { fetchAhead(keys, Rows::Index); }

void indexWriter() {
  if (_board.empty()) hError("There is no opened database.");
  if (_mode == DB_READER) hError("DataBase Access Error : %s", gdbm_strerror(GDBM_READER_CANT_STORE));
}

void pgIndexStore(const std::string& key, const std::string& value) {
  indexWriter();
  _indexAhead.erase(key);
  later("INSERT INTO palaver_index (board, key, value) VALUES ($1, $2, $3) "
        "ON CONFLICT (board, key) DO UPDATE SET value = EXCLUDED.value",
        {{_board, kTextOid}, {key, kByteaOid}, {value, kByteaOid}});
}

void pgIndexRemove(const std::string& key) {
  indexWriter();
  _indexAhead.erase(key);
  later("DELETE FROM palaver_index WHERE board = $1 AND key = $2", {{_board, kTextOid}, {key, kByteaOid}});
}

void pgIndexClear() {
  indexWriter();
  _indexAhead.clear();
  later("DELETE FROM palaver_index WHERE board = $1", {{_board, kTextOid}});
}

// The server reclaims space itself (autovacuum): compaction has nothing to
// do but wait for no writer, as the gdbm one does.
int pgReorganize(const std::string& path) {
  if (!pgTryOpen(path, DB_WRITER)) return 0;
  pgClose(true);
  return 1;
}

// Statements outside a board's transaction (the catalogue): one each,
// committed on its own.
int pgCreate(const std::string& path, int) {
  if (!_board.empty()) hError("A database is open.");
  pgConnection(true);
  Result r(must("INSERT INTO palaver_board (name) VALUES ($1) ON CONFLICT (name) DO NOTHING",
                {{boardName(path), kTextOid}}));
  return std::strcmp(_pq.cmdTuples(r.res), "1") == 0 ? 1 : 0;
}

bool pgExists(const std::string& path) {
  pgConnection(true);
  Result r(must("SELECT 1 FROM palaver_board WHERE name = $1", {{boardName(path), kTextOid}}));
  return _pq.ntuples(r.res) == 1;
}

// The board, its records and its order index go in one statement (ON DELETE
// CASCADE), so a board made again under the name starts without an index;
// under its writer lock, waited for as any writer waits (a post in progress
// is finished first, and stored, and then removed with the board).
bool pgDestroy(const std::string& path) {
  if (!pgExists(path)) return false;
  pgOpen(path, DB_WRITER);
  Result r(must("DELETE FROM palaver_board WHERE name = $1", {{_board, kTextOid}}));
  pgClose(true);
  return true;
}

std::optional<std::vector<std::string>> pgCatalogue() {
  pgConnection(true);
  // Only board names (letters and digits): the site's own record sets, such
  // as the wrong-password counts, have names no board can have.
  Result r(must("SELECT name FROM palaver_board WHERE name ~ '^[A-Za-z0-9]+$'"));
  std::vector<std::string> names;
  for (int i = 0, n = _pq.ntuples(r.res); i < n; ++i)
    names.emplace_back(_pq.getvalue(r.res, i, 0), static_cast<size_t>(_pq.getlength(r.res, i, 0)));
  std::sort(names.begin(), names.end());  // byte order, as the file names sort
  return names;
}

// ---- the site's own records and access records ----
// Outside a board's transaction each statement is committed on its own; a
// read while a board is open belongs to the board's transaction (its
// snapshot). A write never runs inside a board's transaction.

void siteReady() {
  forgetIfForked();
  if (_board.empty()) pgConnection(true);
}

void siteWriteReady() {
  forgetIfForked();
  if (!_board.empty()) hError("A database is open.");
  pgConnection(true);
}

std::map<std::string, std::string> pgSiteRecords() {
  forgetIfForked();
  const Statement site{"SELECT name, value FROM palaver_site", {}};
  Result r(nullptr);
  if (_board.empty()) {
    pgConnection(false);
    if (!_schemaChecked) {
      // A request's first statements on a new connection: the schema's
      // check and the site's records in one round trip.
      std::vector<Result> both = batch({{kSchemaSql, {}}, site});
      schemaFrom(both[0]);
      if (!both[1].ok()) failed(both[1].message());
      r = std::move(both[1]);
    }
  }
  if (!r.res) r = Result(must(site.sql));
  std::map<std::string, std::string> records;
  for (int i = 0, n = _pq.ntuples(r.res); i < n; ++i)
    records.emplace(std::string(_pq.getvalue(r.res, i, 0), static_cast<size_t>(_pq.getlength(r.res, i, 0))),
                    std::string(_pq.getvalue(r.res, i, 1), static_cast<size_t>(_pq.getlength(r.res, i, 1))));
  return records;
}

void pgSiteSave(const std::vector<std::pair<std::string, std::string>>& records) {
  siteWriteReady();
  // One statement: every record or none.
  std::string sql = "INSERT INTO palaver_site (name, value) VALUES ";
  std::vector<Param> params;
  for (const auto& [name, value] : records) {
    if (!params.empty()) sql += ", ";
    sql += "($" + std::to_string(params.size() + 1) + ", $" + std::to_string(params.size() + 2) + ")";
    params.push_back({name, kTextOid});
    params.push_back({value, kByteaOid});
  }
  sql += " ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value";
  Result r(must(sql.c_str(), params));
}

bool pgSiteAdd(const std::string& name, const std::string& value) {
  siteWriteReady();
  Result r(must("INSERT INTO palaver_site (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
                {{name, kTextOid}, {value, kByteaOid}}));
  return std::strcmp(_pq.cmdTuples(r.res), "1") == 0;
}

void pgAccessAppend(const std::string& board, const std::string& line) {
  forgetIfForked();
  if (!_board.empty() && _mode == DB_READER) {
    // A reader left open (set aside for a page that did not take it up)
    // ends in the append's round trip.
    _board.clear();
    _ahead.clear();
    _indexAhead.clear();
    _later.push_back({"COMMIT", {}});
  } else {
    siteWriteReady();
  }
  Result r(must("INSERT INTO palaver_access (board, line) VALUES ($1, $2)", {{board, kTextOid}, {line, kByteaOid}}));
}

std::string pgAccessText(const std::string& board, int prefix) {
  siteReady();
  // One value for the whole log, built by the server, in the order written.
  Result r(must(prefix > 0 ? "SELECT string_agg(substr(line, 1, $2::text::integer) || '\\x0a'::bytea, "
                             "''::bytea ORDER BY id) FROM palaver_access WHERE board = $1"
                           : "SELECT string_agg(line || '\\x0a'::bytea, ''::bytea ORDER BY id) "
                             "FROM palaver_access WHERE board = $1 AND $2::text IS NOT NULL",
                {{board, kTextOid}, {std::to_string(prefix), kTextOid}}));
  if (_pq.ntuples(r.res) != 1 || _pq.getlength(r.res, 0, 0) == 0) return "";
  return std::string(_pq.getvalue(r.res, 0, 0), static_cast<size_t>(_pq.getlength(r.res, 0, 0)));
}

void pgAccessRemove(const std::string& board) {
  siteWriteReady();
  Result r(must("DELETE FROM palaver_access WHERE board = $1", {{board, kTextOid}}));
}

}  // namespace

void pgStoreInit(std::vector<std::string>& report) {
  if (!_board.empty()) hError("A database is open.");
  pgConnection(false);
  Result begun(must("BEGIN ISOLATION LEVEL READ COMMITTED"));
  Result locked(must("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {{"palaver.schema", kTextOid}}));
  struct Table {
    const char* name;
    const char* sql;
  } tables[] = {
      {"palaver_schema", "CREATE TABLE palaver_schema (version integer NOT NULL)"},
      {"palaver_board", "CREATE TABLE palaver_board (name text PRIMARY KEY)"},
      {"palaver_record",
       "CREATE TABLE palaver_record (board text NOT NULL REFERENCES palaver_board (name) "
       "ON DELETE CASCADE, key bytea NOT NULL, value bytea NOT NULL, PRIMARY KEY (board, key))"},
      {"palaver_site", "CREATE TABLE palaver_site (name text PRIMARY KEY, value bytea NOT NULL)"},
      {"palaver_access",
       "CREATE TABLE palaver_access (id bigserial PRIMARY KEY, board text NOT NULL, line bytea NOT NULL)"},
      {"palaver_access_board", "CREATE INDEX palaver_access_board ON palaver_access (board, id)"},
      {"palaver_index",
       "CREATE TABLE palaver_index (board text NOT NULL REFERENCES palaver_board (name) "
       "ON DELETE CASCADE, key bytea NOT NULL, value bytea NOT NULL, PRIMARY KEY (board, key))"},
  };
  for (const Table& t : tables) {
    Result found(must("SELECT to_regclass($1) IS NULL", {{t.name, kTextOid}}));
    if (_pq.getvalue(found.res, 0, 0)[0] == 0) continue;
    Result made(must(t.sql));
    report.push_back(std::string(t.sql[7] == 'I' ? "created index " : "created table ") + t.name);
  }
  Result v(must("SELECT version FROM palaver_schema"));
  if (_pq.ntuples(v.res) == 0) {
    Result set(must("INSERT INTO palaver_schema (version) VALUES ($1::text::integer)",
                    {{std::to_string(kPgSchemaVersion), kTextOid}}));
    report.push_back("set schema version " + std::to_string(kPgSchemaVersion));
  } else {
    const int version = intAt(v.res, 0, 0);
    if (version > kPgSchemaVersion) requireVersion(version);
    // Upgrades from older versions, one step per version (the tables a
    // version adds were made above).
    if (version < 4) {
      // The writer lock keys change: every board's lock under the old key is
      // taken first (a writer of the older programs at work is waited for,
      // at most a minute) and held until the new version is committed.
      Result wait(must("SELECT set_config('lock_timeout', '60s', true)"));
      Result old(must("SELECT count(pg_advisory_xact_lock(hashtextextended('palaver.board:' || name, 0))) "
                      "FROM (SELECT name FROM palaver_board ORDER BY name) AS boards"));
    }
    if (version < kPgSchemaVersion) {
      Result set(must("UPDATE palaver_schema SET version = $1::text::integer",
                      {{std::to_string(kPgSchemaVersion), kTextOid}}));
      report.push_back("upgraded schema version " + std::to_string(version) + " to " +
                       std::to_string(kPgSchemaVersion));
    }
  }
  Result done(must("COMMIT"));
  _schemaChecked = false;
}

const StoreBackend kPostgresStore = {
    "postgresql", pgCreate, pgOpen, pgTryOpen, pgClose, pgIsOpen, pgFetch, pgStore,
    pgDelete, pgWalk, pgReorganize, pgExists, pgDestroy, pgCatalogue,
    pgSiteRecords, pgSiteSave, pgSiteAdd, pgAccessAppend, pgAccessText, pgAccessRemove,
    pgIndexFetch, pgIndexStore, pgIndexRemove, pgIndexClear, pgPrefetch, pgOpenAhead,
    pgIndexPrefetch,
};
