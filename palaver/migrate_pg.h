// Whole boards at once for `palaver migrate`: a connection of the
// migration's own to the PostgreSQL store (libpq loaded with dlopen, as the
// store does), which reads a board with one statement and writes its records
// in a few multi-row statements, inside one transaction. The board program's
// store (store/pg.cpp) moves one record per statement, which is right for a
// page and far too slow for a site of 100,000 records.
#pragma once

#include <map>
#include <string>
#include <vector>

// Connects to the server connection names (application_name
// "palaver migrate"). Failures end the tool naming the cause, never the
// password.
void bulkConnect(const std::string& connection);
// BEGIN with the given isolation words ("READ COMMITTED",
// "REPEATABLE READ READ ONLY"), COMMIT, ROLLBACK.
void bulkBegin(const char* isolation);
void bulkCommit();
// Every record of the board, keys and values as the store holds them (a
// value up to an inner NUL, as the store reads it).
std::map<std::string, std::string> bulkReadBoard(const std::string& board);
// Adds the board to the catalogue and stores its records; fails when the
// board exists. Inside the transaction of bulkBegin.
void bulkWriteBoard(const std::string& board, const std::map<std::string, std::string>& records);
// Appends the lines (without line ends) to the board's access records, in order.
void bulkAccessAppend(const std::string& board, const std::vector<std::string>& lines);
void bulkDisconnect();
