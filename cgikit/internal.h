// Entry points of the toolkit that take their input explicitly, so that the
// decoders and the date format can be driven from tests. Not for the programs.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

// hParse, reading a POST body from `in` instead of standard input.
int _hParseFrom(FILE* in);
// The cookie date of the moment t ("Sat,  5-Jun-1999 21:49:08 GMT").
std::string _cookieDate(time_t t);
// Test hook: puts the toolkit back in the state of a fresh process (no
// request or cookie list, header not sent, no error log or contact text), so
// that one process can run many requests in turn (fuzzing).
void _hResetForTest();
