// The libpq functions the PostgreSQL store (and the tool's whole-board
// moves) use, resolved from libpq.so.5 when first needed, so that a site on
// gdbm files never loads the client library.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

struct PqApi {
  decltype(&PQconnectdbParams) connectdbParams;
  decltype(&PQstatus) status;
  decltype(&PQerrorMessage) errorMessage;
  decltype(&PQfinish) finish;
  decltype(&PQexec) exec;
  decltype(&PQexecParams) execParams;
  decltype(&PQresultStatus) resultStatus;
  decltype(&PQresultErrorField) resultErrorField;
  decltype(&PQresultErrorMessage) resultErrorMessage;
  decltype(&PQclear) clear;
  decltype(&PQntuples) ntuples;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQgetlength) getlength;
  decltype(&PQcmdTuples) cmdTuples;
  decltype(&PQtransactionStatus) transactionStatus;
  decltype(&PQconninfoParse) conninfoParse;
  decltype(&PQconninfoFree) conninfoFree;
  // Pipeline mode (libpq 14 and later): several statements in one round trip.
  decltype(&PQsendQueryParams) sendQueryParams;
  decltype(&PQgetResult) getResult;
  decltype(&PQenterPipelineMode) enterPipelineMode;
  decltype(&PQexitPipelineMode) exitPipelineMode;
  decltype(&PQpipelineSync) pipelineSync;
};

// The table, loading the library on the first call; nullptr with the reason
// in error when it cannot be loaded or lacks a function.
const PqApi* pqApi(std::string& error);

// A libpq message as one line, with the connection's password (when it has
// one) blanked out.
std::string pqCleanMessage(const char* text, const std::string& password);

// The types of the statement parameters the programs send.
constexpr Oid kPqTextOid = 25;          // sent as text
constexpr Oid kPqByteaOid = 17;         // raw bytes
constexpr Oid kPqByteaArrayOid = 1001;  // the server's binary array format

// One statement parameter: a text is sent as text, any other type as bytes.
struct PqParam {
  std::string value;
  Oid type;
};

// Runs one statement with its parameters, results in binary format.
PGresult* pqExec(const PqApi& pq, PGconn* conn, const char* sql, const std::vector<PqParam>& params);
// Sends one statement as pqExec runs it, without waiting for its result (in
// pipeline mode); 0 when it cannot be sent.
int pqSend(const PqApi& pq, PGconn* conn, const char* sql, const std::vector<PqParam>& params);
