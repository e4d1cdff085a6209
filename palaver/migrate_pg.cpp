// Whole boards at once for `palaver migrate` (see migrate_pg.h).
#include "palaver/migrate_pg.h"

#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cgikit/error.h"
#include "store/pq_api.h"

namespace {


PqApi _pq;
bool _loaded = false;
PGconn* _conn = nullptr;
std::string _password;  // kept out of every message

constexpr Oid kTextOid = kPqTextOid;
constexpr Oid kByteaOid = kPqByteaOid;
constexpr Oid kByteaArrayOid = kPqByteaArrayOid;
// Rows per statement: a few megabytes of parameters at most.
constexpr std::size_t kRowsPerStatement = 10000;

void load() {
  if (_loaded) return;
  std::string error;
  const PqApi* api = pqApi(error);
  if (!api) hError("%s", error.c_str());
  _pq = *api;
  _loaded = true;
}

// A libpq message as one line, with the connection's password blanked out.
std::string clean(const char* text) { return pqCleanMessage(text, _password); }

// One parameter: text, raw bytes (bytea) or an array of them (bytea[]).
using Param = PqParam;

// A result that needs PQclear, released at the end of the scope.
struct Result {
  PGresult* res;
  explicit Result(PGresult* r) : res(r) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() {
    if (res) _pq.clear(res);
  }
};

// Runs one statement with binary results; a failure ends the tool (the
// server rolls back the open transaction when the connection goes).
PGresult* must(const char* sql, const std::vector<Param>& params = {}) {
  PGresult* res = pqExec(_pq, _conn, sql, params);
  ExecStatusType s = _pq.resultStatus(res);
  if (res && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK)) return res;
  std::string message = clean(res ? _pq.resultErrorMessage(res) : _pq.errorMessage(_conn));
  if (res) _pq.clear(res);
  hError("the PostgreSQL store failed: %s", message.c_str());
}

void putInt32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

// A one-dimensional bytea[] in the server's binary array format.
struct ByteaArray {
  std::string data;
  std::size_t count = 0;
  void add(const std::string& element) {
    putInt32(data, static_cast<std::uint32_t>(element.size()));
    data += element;
    ++count;
  }
  Param param() const {
    std::string out;
    putInt32(out, 1);  // dimensions
    putInt32(out, 0);  // no NULL element
    putInt32(out, kByteaOid);
    putInt32(out, static_cast<std::uint32_t>(count));
    putInt32(out, 1);  // lower bound
    return {out + data, kByteaArrayOid};
  }
};

}  // namespace

void bulkConnect(const std::string& connection) {
  load();
  char* parseError = nullptr;
  if (PQconninfoOption* options = _pq.conninfoParse(connection.c_str(), &parseError)) {
    for (PQconninfoOption* o = options; o->keyword; ++o)
      if (std::strcmp(o->keyword, "password") == 0 && o->val) _password = o->val;
    _pq.conninfoFree(options);
  }
  if (parseError) free(parseError);  // PQfreemem is free() on this platform
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"5", "palaver migrate", connection.c_str(), nullptr};
  _conn = _pq.connectdbParams(keys, values, 1);
  if (!_conn || _pq.status(_conn) != CONNECTION_OK) {
    std::string message = _conn ? clean(_pq.errorMessage(_conn)) : "out of memory";
    hError("cannot reach the PostgreSQL store: %s", message.c_str());
  }
}

void bulkBegin(const char* isolation) {
  Result r(must(("BEGIN ISOLATION LEVEL " + std::string(isolation)).c_str()));
}

void bulkCommit() { Result r(must("COMMIT")); }

std::map<std::string, std::string> bulkReadBoard(const std::string& board) {
  Result r(must("SELECT key, value FROM palaver_record WHERE board = $1", {{board, kTextOid}}));
  std::map<std::string, std::string> records;
  for (int i = 0, n = _pq.ntuples(r.res); i < n; ++i) {
    const char* v = _pq.getvalue(r.res, i, 1);
    const std::size_t length = static_cast<std::size_t>(_pq.getlength(r.res, i, 1));
    records.emplace(std::string(_pq.getvalue(r.res, i, 0), static_cast<std::size_t>(_pq.getlength(r.res, i, 0))),
                    std::string(v, strnlen(v, length)));
  }
  return records;
}

void bulkWriteBoard(const std::string& board, const std::map<std::string, std::string>& records) {
  Result made(must("INSERT INTO palaver_board (name) VALUES ($1)", {{board, kTextOid}}));
  auto it = records.begin();
  while (it != records.end()) {
    ByteaArray keys, values;
    for (; it != records.end() && keys.count < kRowsPerStatement; ++it) {
      keys.add(it->first);
      values.add(it->second);
    }
    Result r(must("INSERT INTO palaver_record (board, key, value) SELECT $1, k, v FROM unnest($2::bytea[], $3::bytea[]) AS t(k, v)",
                  {{board, kTextOid}, keys.param(), values.param()}));
  }
}

void bulkAccessAppend(const std::string& board, const std::vector<std::string>& lines) {
  for (std::size_t at = 0; at < lines.size(); at += kRowsPerStatement) {
    ByteaArray batch;
    for (std::size_t i = at; i < lines.size() && i < at + kRowsPerStatement; ++i) batch.add(lines[i]);
    // The ids follow the order of the lines.
    Result r(must("INSERT INTO palaver_access (board, line) SELECT $1, l FROM unnest($2::bytea[]) "
                  "WITH ORDINALITY AS t(l, n) ORDER BY n",
                  {{board, kTextOid}, batch.param()}));
  }
}

void bulkDisconnect() {
  if (_conn) _pq.finish(_conn);
  _conn = nullptr;
}
