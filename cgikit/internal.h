// Internals of the toolkit shared between its modules, and entry points that
// take their input explicitly so that tests can drive the decoders and the
// date format. Not for the programs.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "cgikit/fastcgi.h"
#include "cgikit/request.h"

// hParse, reading a POST body from `in` instead of standard input.
int _hParseFrom(FILE* in);
// One request run exactly as the FastCGI loop runs it (parameters as
// "NAME=value" for hEnv, the body as standard input, the page captured,
// hExit ending the request, reset afterwards), without a socket: for tests
// and fuzzing of many requests in one process. Returns the exit status.
int _hRunRequest(hRequestFn request, hResetFn reset, int argc, char** argv,
                 const std::vector<std::string>& params, const std::string& body,
                 std::string& page);
// The cookie date of the moment t ("Sat,  5-Jun-1999 21:49:08 GMT").
std::string _cookieDate(time_t t);
// &, <, > as character references, and the double quote and the apostrophe
// when asked (hText, hAttr, and the arguments on the error page).
std::string _hEntities(std::string_view s, bool quot, bool apos);
// Splits "name=value" at the first "="; without one, the value is empty.
NameValue _splitEntry(const std::string& piece);
