// The HTTP header, the error page and the error log.
#pragma once

#include <ctime>
#include <string>

// Writes "Content-type: %s\n\n" once per process.
void hContentType(const char* type);
// Names the character set that later "text/html" headers declare
// ("text/html; charset=<name>"); nullptr (the start) declares none. When it
// names UTF-8, the error page shows its message as valid UTF-8 too.
void hHtmlCharset(const char* charset);
// True once the header has been sent.
bool hHeaderSent();
// Ends the request: header if not yet sent, one error-log line, the error
// page, exit status 1. Every %s argument is shown on the page with &, <, >
// and the double quote as character references; the log gets it unchanged
// (CR and LF written as blanks).
[[noreturn]] void hError(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// Ends the request like hError, with one text for the error-log line and
// another (shown escaped, never formatted) for the page: a refusal whose
// reason the administrator needs and the client must not learn.
[[noreturn]] void hRefuse(const std::string& logMessage, const std::string& pageMessage);
// Command-line programs: from now on hError writes "<prefix>: <message>\n"
// to standard error instead of the page (no header, no log) and ends with
// exit status `status` through hExit. nullptr restores the page.
void hErrorToStderr(const char* prefix, int status);
// True while hError writes to standard error (hErrorToStderr).
bool hErrorsToStderr();
// Sets (or, with nullptr, clears) the error-log path. The text is copied.
void hErrorLog(const char* path);
void hErrorContact(const char* text);
// Ends the process with that status through exit(), or, while a test hook is
// set, through the hook. Every exit of the programs goes through here.
[[noreturn]] void hExit(int status);
// Test hook for running whole requests in one process (fuzzing): the hook
// takes the place of exit() in hExit and must not return (it throws or
// jumps); nullptr restores exit(). Returns the hook set before.
using hExitHook = void (*)(int status);
hExitHook hSetExitHook(hExitHook hook);
// Local time with tm_year the full year and tm_mon 1..12. Shared record,
// valid until the next call.
struct tm* hGetTime();
