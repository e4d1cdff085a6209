// libpq resolved at run time (see pq_api.h).
#include "store/pq_api.h"

#include <dlfcn.h>

#include <cstdlib>

std::string pqCleanMessage(const char* text, const std::string& password) {
  std::string message = text ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  for (char& c : message)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (!password.empty())
    for (std::size_t at; (at = message.find(password)) != std::string::npos;)
      message.replace(at, password.size(), "********");
  return message.empty() ? "unknown failure" : message;
}

namespace {
// A statement's parameters as libpq takes them: the values stay in params.
struct Packed {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<Oid> types;
  explicit Packed(const std::vector<PqParam>& params) {
    for (const PqParam& p : params) {
      // A text parameter needs its NUL: std::string data() has one.
      values.push_back(p.value.data());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.type == kPqTextOid ? 0 : 1);
      types.push_back(p.type);
    }
  }
};
}  // namespace

PGresult* pqExec(const PqApi& pq, PGconn* conn, const char* sql, const std::vector<PqParam>& params) {
  Packed p(params);
  return pq.execParams(conn, sql, static_cast<int>(params.size()), p.types.data(), p.values.data(),
                       p.lengths.data(), p.formats.data(), 1);
}

int pqSend(const PqApi& pq, PGconn* conn, const char* sql, const std::vector<PqParam>& params) {
  Packed p(params);
  return pq.sendQueryParams(conn, sql, static_cast<int>(params.size()), p.types.data(), p.values.data(),
                            p.lengths.data(), p.formats.data(), 1);
}

const PqApi* pqApi(std::string& error) {
  static PqApi api;
  static bool loaded = false;
  if (loaded) return &api;
  // libpq brings in GnuTLS (through libldap) but never uses it, and libldap
  // initializes it itself before a TLS connection: the library constructor's
  // global initialization, about a millisecond of every CGI request on this
  // store, is skipped. The environment is as it was once the library is in,
  // so the programs this one runs (the mail transport) never see the switch.
  constexpr const char* kNoImplicitInit = "GNUTLS_NO_IMPLICIT_INIT";
  const bool operatorSet = std::getenv(kNoImplicitInit) != nullptr;
  if (!operatorSet) setenv(kNoImplicitInit, "1", 1);
  void* lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (!operatorSet) unsetenv(kNoImplicitInit);
  if (!lib) {
    error = std::string("cannot load libpq.so.5: ") + dlerror();
    return nullptr;
  }
  struct Symbol {
    const char* name;
    void** slot;
  } symbols[] = {
      {"PQconnectdbParams", reinterpret_cast<void**>(&api.connectdbParams)},
      {"PQstatus", reinterpret_cast<void**>(&api.status)},
      {"PQerrorMessage", reinterpret_cast<void**>(&api.errorMessage)},
      {"PQfinish", reinterpret_cast<void**>(&api.finish)},
      {"PQexec", reinterpret_cast<void**>(&api.exec)},
      {"PQexecParams", reinterpret_cast<void**>(&api.execParams)},
      {"PQresultStatus", reinterpret_cast<void**>(&api.resultStatus)},
      {"PQresultErrorField", reinterpret_cast<void**>(&api.resultErrorField)},
      {"PQresultErrorMessage", reinterpret_cast<void**>(&api.resultErrorMessage)},
      {"PQclear", reinterpret_cast<void**>(&api.clear)},
      {"PQntuples", reinterpret_cast<void**>(&api.ntuples)},
      {"PQgetvalue", reinterpret_cast<void**>(&api.getvalue)},
      {"PQgetlength", reinterpret_cast<void**>(&api.getlength)},
      {"PQcmdTuples", reinterpret_cast<void**>(&api.cmdTuples)},
      {"PQtransactionStatus", reinterpret_cast<void**>(&api.transactionStatus)},
      {"PQconninfoParse", reinterpret_cast<void**>(&api.conninfoParse)},
      {"PQconninfoFree", reinterpret_cast<void**>(&api.conninfoFree)},
      {"PQsendQueryParams", reinterpret_cast<void**>(&api.sendQueryParams)},
      {"PQgetResult", reinterpret_cast<void**>(&api.getResult)},
      {"PQenterPipelineMode", reinterpret_cast<void**>(&api.enterPipelineMode)},
      {"PQexitPipelineMode", reinterpret_cast<void**>(&api.exitPipelineMode)},
      {"PQpipelineSync", reinterpret_cast<void**>(&api.pipelineSync)},
  };
  for (Symbol& s : symbols) {
    *s.slot = dlsym(lib, s.name);
    if (!*s.slot) {
      error = std::string("libpq.so.5 lacks ") + s.name;
      return nullptr;
    }
  }
  loaded = true;
  return &api;
}
