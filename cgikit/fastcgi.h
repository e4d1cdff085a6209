// One program, two ways to be run: as a CGI program (one request per
// process) or as a FastCGI application (many requests, one at a time, in a
// long-lived process). Which one is found out from file descriptor 0: a
// FastCGI process manager hands over a listening socket there.
#pragma once

#include <ctime>

// The program's request: what main() ran before, for one request. Returns
// the exit status; an early end goes through hExit instead.
using hRequestFn = int (*)(int argc, char** argv);
// Puts every piece of per-request state of the program (and of the toolkit,
// through hResetRequest) back as a fresh process has it: closes the open
// database, forgets the parsed request, cookies, header state and caches of
// the last request.
using hResetFn = void (*)();

// The toolkit's part of every reset: no request or cookie list, header not
// sent, no character set declared, no error log or contact text, the error
// page (not standard error) as the way to fail.
void hResetRequest();

// True when file descriptor 0 is a listening socket (getpeername fails with
// ENOTCONN): the process was started as a FastCGI application.
bool hIsFastCgi();

// The program's main(). Under CGI it runs `request` once, exactly as
// before, and returns its status. Under FastCGI it answers requests one at a
// time: each one sees its own parameters (hEnv), its body on standard input
// and its page on standard output (fully buffered, sent at the end of the
// request); hExit ends the request (its status becomes the FastCGI
// application status) and `reset` runs after every request. The process
// ends with status 0 after PALAVER_MAX_REQUESTS requests (default 10000),
// or on SIGTERM/SIGUSR1: after the request in hand, at once when idle. An
// ending process first answers the connections the web server has already
// made to its socket (they would be lost with it), so it may serve a few
// more than PALAVER_MAX_REQUESTS when requests were queued for it.
int hServe(hRequestFn request, hResetFn reset, int argc, char** argv);

// A CGI variable of the request in hand (QUERY_STRING, HTTP_COOKIE,
// REMOTE_ADDR, ...): the FastCGI parameter under FastCGI, the environment
// under CGI. nullptr when unset. Valid until the end of the request.
const char* hEnv(const char* name);

// Processor time this request has used so far, in clock ticks (under CGI
// the whole process's, as clock() gives it).
clock_t hRequestClock();
