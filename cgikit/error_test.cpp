/*
 * Runs requests through runChild and compares the exit status, the bytes on standard output and
 * the log file with exact expected text. hError ends the process and the header goes out once per
 * process, so a request that needs a fresh start gets its own runChild call and sets charset,
 * contact text and log path inside the lambda. Expected pages come from one helper, and optional
 * parts are inserted into its result at a marker found by search. The exit hook tests instead
 * answer several requests in one process, with a reset between them.
 */
#include "cgikit/error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

#include "cgikit/internal.h"
#include "cgikit/request.h"
#include "cgikit/test_support.h"

using cgikit_test::ChildResult;
using cgikit_test::EnvGuard;
using cgikit_test::readFile;
using cgikit_test::runChild;
using cgikit_test::TempDir;

namespace {

// Kept apart from the page text because the contact line test searches for it to find where its
// own line belongs.
const std::string kButton =
    "    <input onfocus='this.blur()' style='cursor:hand; height:25px; border-width:1; border-style:ridge; "
    "border-color:#d0d0d0; background-color:#dfdfdf;' type='button' name='button' value='Go Back' "
    "onclick='javascript:history.back()'>\n";

// Builds the whole expected error page without the header. The message goes in as given, so
// callers pass it already escaped; extra lands between the button and the closing tags, where the
// notice of a failed log write appears.
std::string page(const std::string& message, const std::string& extra = "") {
  return "<html>\n<body bgcolor=white>\n\n"
         "<p>&nbsp;</p>\n<p>&nbsp;</p>\n<p>&nbsp;</p>\n<p>&nbsp;</p>\n"
         "  <center><font color=red size=3>Confirm Error Message bellow.</font><br><br>\n\n"
         "  <font size=2><b>" +
         message + "</b></font><br><br>\n\n" + "  <font size=2><b>\n" + kButton + extra +
         "  </b></font></center>\n\n</body>\n</html>\n";
}

TEST(ContentType, WrittenOnce) {
  ChildResult r = runChild([] {
    // The flag is printed before and after the header, so the expected output starts with 0 and
    // ends with 1. The second hContentType call names another type and must leave no trace.
    std::printf("%d", hHeaderSent());
    hContentType("text/html");
    hContentType("text/plain");
    std::printf("%d", hHeaderSent());
  });
  EXPECT_EQ(r.out, "0Content-type: text/html\n\n1");
}

TEST(ContentType, HtmlNamesTheCharsetWhenSet) {
  ChildResult r = runChild([] {
    hHtmlCharset("utf-8");
    hContentType("text/html");
  });
  EXPECT_EQ(r.out, "Content-type: text/html; charset=utf-8\n\n");
  // The charset belongs to text/html alone: a plain text header stays bare although a charset is
  // set.
  r = runChild([] {
    hHtmlCharset("utf-8");
    hContentType("text/plain");
  });
  EXPECT_EQ(r.out, "Content-type: text/plain\n\n");
  r = runChild([] {
    hHtmlCharset("utf-8");
    hHtmlCharset(nullptr);
    hContentType("text/html");
  });
  EXPECT_EQ(r.out, "Content-type: text/html\n\n");
}

// A UTF-8 error page shows invalid request bytes as U+FFFD; others as sent.
TEST(Error, Utf8PageShowsValidText) {
  // The byte FF cannot occur in UTF-8, so the page shows EF BF BD, the encoding of U+FFFD, in its
  // place. The x after it is no hex digit and therefore ends the escape in the literal.
  ChildResult r = runChild([] {
    hHtmlCharset("utf-8");
    hError("Bad mode '%s'", "\xFFx");
  });
  EXPECT_EQ(r.out, "Content-type: text/html; charset=utf-8\n\n" + page("Bad mode '\xEF\xBF\xBDx'"));
  r = runChild([] { hError("Bad mode '%s'", "\xFFx"); });
  EXPECT_EQ(r.out, "Content-type: text/html\n\n" + page("Bad mode '\xFFx'"));
}

TEST(Error, PageBeforeAnyOutput) {
  ChildResult r = runChild([] { hError("Article not found."); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Content-type: text/html\n\n" + page("Article not found."));
}

// With the header already out, hError must not send a second one: its page follows directly after
// the half-written body, and the exit status is still 1.
TEST(Error, PageAppendedAfterPartOfAPage) {
  ChildResult r = runChild([] {
    hContentType("text/html");
    std::fputs("<html><body>half", stdout);
    hError("Board %s is closed.", "b1");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Content-type: text/html\n\n<html><body>half" + page("Board b1 is closed."));
}

TEST(Error, CookieAdviceOnlyForTheBrowserMessage) {
  const std::string advice =
      "    <font size=3 color=red><b><i>\n"
      "    There is a little PROBLEM in your COOKIE information of 'Netscape' browser.<br>\n"
      "    You can fix that problem by following below procedure.<p>\n"
      "    <font size=2 color=darkred>\n"
      "    1. COMPLETELY turn your 'Netscape' browser OFF.<br>\n"
      "    2. DELETE 'cookies.txt' file in your 'Netscape' directory.<br>\n"
      "    3. Turn it ON & TRY AGAIN.<br>\n"
      "    </font>\n"
      "    </i></b></font><br>\n\n";
  const std::string message = "_get_query() : Your browser sent a non-HTTP compliant message.";
  ChildResult r = runChild([&] { hError("_get_query() : Your browser sent a non-HTTP compliant message."); });
  std::string want = "Content-type: text/html\n\n" + page(message);
  // The line end in the search text matters: the message is preceded by the same tags but without
  // a line end, so the search skips it and finds the block around the button.
  want.insert(want.find("  <font size=2><b>\n"), advice);
  EXPECT_EQ(r.out, want);

  // The wording after the function name is the same as above, so this shows that the name at the
  // front decides whether the cookie advice appears.
  r = runChild([] { hError("_parse_multipart_data() : Your browser sent a non-HTTP compliant message."); });
  EXPECT_EQ(r.out.find("COOKIE"), std::string::npos);
}

TEST(Error, ContactLine) {
  ChildResult r = runChild([] {
    hErrorContact("Mail the <b>admin</b>");
    hError("x");
  });
  std::string want = "Content-type: text/html\n\n" + page("x");
  // The contact text keeps its markup, unlike %s arguments, and stands right before the button.
  want.insert(want.find(kButton), "    Mail the <b>admin</b><p>\n");
  EXPECT_EQ(r.out, want);
}

TEST(Error, LoggingFailureIsShown) {
  TempDir dir;
  // The directory is not created, so the log file cannot be opened. The request must still deliver
  // its page and status 1, with one more line after the button.
  std::string path = dir.file("missing/error_log");
  ChildResult r = runChild([&] {
    hErrorLog(path.c_str());
    hError("x");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Content-type: text/html\n\n" + page("x", "    Error logging fail.\n"));
}

TEST(Error, NoLogPathTouchesNoFile) {
  TempDir dir;
  // This gives a name without creating the file, which the final existence check relies on.
  std::string path = dir.file("error_log");
  ChildResult r = runChild([&] {
    hErrorLog(path.c_str());
    hErrorLog(nullptr);
    hError("x");
  });
  EXPECT_EQ(r.out, "Content-type: text/html\n\n" + page("x"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// One log line under given client variables; an empty optional leaves the variable unset, which
// the log shows as null.
struct LogCase {
  const char* what;
  std::optional<std::string> host, agent;
  std::string tail;  // the log line after the date
};

TEST(Error, LogLine) {
  // In the last row CR and LF each become one blank, so the host "h\r\nx" is logged with two
  // blanks between h and x. A client value therefore cannot start a new log line.
  LogCase cases[] = {
      {"host and agent", "h", "a", " : 'Article not found.' from h (a)\n"},
      {"unset", std::nullopt, std::nullopt, " : 'Article not found.' from null (null)\n"},
      {"CR and LF as blanks", "h\r\nx", "a\nb", " : 'Article not found.' from h  x (a b)\n"},
  };
  for (const LogCase& c : cases) {
    TempDir dir;
    std::string path = dir.file("error_log");
    std::string before(path);  // the path is copied by hErrorLog
    ChildResult r = runChild([&] {
      EnvGuard env;
      env.set("REMOTE_HOST", c.host);
      env.set("HTTP_USER_AGENT", c.agent);
      std::string transient = path;
      hErrorLog(transient.c_str());
      // Overwrites the caller's buffer before the error occurs: had hErrorLog kept the pointer,
      // the line would go to a file named with x's and the log read below would be empty.
      transient.assign(transient.size(), 'x');
      hError("Article not found.");
    });
    EXPECT_EQ(r.status, 1);
    std::string log = readFile(path);
    std::smatch m;
    // The match must cover the whole file. The last group uses [^]* because a dot would stop at
    // the line end, so comparing it with the tail also proves that exactly one line was written.
    ASSERT_TRUE(std::regex_match(log, m, std::regex(R"((\d{4})/(\d\d)/(\d\d)\((\d\d):(\d\d)\)([^]*))")))
        << c.what << ": " << log;
    EXPECT_EQ(m[6].str(), c.tail) << c.what;
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(std::stoi(m[1].str()), local.tm_year + 1900);
    EXPECT_EQ(std::stoi(m[2].str()), local.tm_mon + 1);
  }
}

TEST(Error, LogAppendsLines) {
  TempDir dir;
  std::string path = dir.write("error_log", "old line\n");
  for (int i = 0; i < 2; ++i) {
    // Each round is a process of its own, so the lines can only add up if the file is opened for
    // appending.
    runChild([&] {
      hErrorLog(path.c_str());
      hError("n=%d", i);
    });
  }
  std::string log = readFile(path);
  // Searching backwards from position 0 can match at the very start only, so this checks that the
  // old content is still first.
  EXPECT_EQ(log.rfind("old line\n", 0), 0u);
  EXPECT_NE(log.find(" : 'n=0' from "), std::string::npos);
  EXPECT_NE(log.find(" : 'n=1' from "), std::string::npos);
}

TEST(Error, ArgumentsEscapedOnThePageButNotInTheLog) {
  TempDir dir;
  std::string path = dir.file("error_log");
  ChildResult r = runChild([&] {
    EnvGuard env;
    env.set("REMOTE_HOST", std::nullopt);
    env.set("HTTP_USER_AGENT", std::nullopt);
    hErrorLog(path.c_str());
    // The <br> in the format stays markup while the <, passed through %c, is escaped. The width in
    // %-6s counts raw characters: CR, LF and & make three, so three blanks follow, however long
    // the & becomes on the page.
    hError("'Unknown mode '%s'<br>%c%-6s|", "<b>x</b> & \"q\" 'a'", '<', "\r\n&");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("<b>'Unknown mode '&lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot; 'a''<br>&lt;\r\n&amp;   |</b>"),
            std::string::npos)
      << r.out;
  std::string log = readFile(path);
  EXPECT_NE(log.find(" : ''Unknown mode '<b>x</b> & \"q\" 'a''<br><  &   |' from null (null)\n"), std::string::npos)
      << log;
}

// The message is formatted by the toolkit's own walk over the format: its
// result must match printf for every kind of conversion.
#define EXPECT_FORMATS_LIKE_PRINTF(...)                                                  \
  do {                                                                                   \
    char want[1100];                                                                     \
    std::snprintf(want, sizeof want, __VA_ARGS__);                                       \
    TempDir dir;                                                                         \
    std::string path = dir.file("log");                                                  \
    runChild([&] {                                                                       \
      hErrorLog(path.c_str());                                                           \
      hError(__VA_ARGS__);                                                               \
    });                                                                                  \
    std::string log = readFile(path);                                                    \
    std::string got = log.substr(log.find(" : '") + 4);                                  \
    got = got.substr(0, got.rfind("' from "));                                           \
    EXPECT_EQ(got, want);                                                                \
  } while (0)

// The macro reads the result from the log, where the message stands unescaped, and cuts it out
// between the first opening mark and the last "' from ", so quotes inside the message do no harm.
TEST(Error, FormatConversions) {
  EXPECT_FORMATS_LIKE_PRINTF("plain %% text");
  EXPECT_FORMATS_LIKE_PRINTF("%d|%5d|%-5d|%05d|%+d|% d|%i", 42, -42, 42, 42, 42, 42, -1);
  // %hd and %hhu get ints on purpose: the conversion narrows them, as printf's does.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat"
#endif
  // Narrowing turns 70000 into 4464 for %hd (less 65536) and 300 into 44 for %hhu (less 256).
  EXPECT_FORMATS_LIKE_PRINTF("%ld|%lld|%lu|%llu|%zu|%hd|%hhu", -5L, -6LL, 7UL, 8ULL, sizeof(int), 70000, 300);
#ifdef __clang__
#pragma clang diagnostic pop
#endif
  EXPECT_FORMATS_LIKE_PRINTF("%x|%X|%#x|%o|%8.3x|%u", 255u, 255u, 255u, 8u, 10u, 4000000000u);
  EXPECT_FORMATS_LIKE_PRINTF("%f|%.2f|%10.3e|%g|%G|%a|%Lf", 3.14159, 2.5, 12345.678, 0.0001, 1e20, 1.0, 2.5L);
  // Each star takes an int from the arguments before the value itself. The last conversion reads
  // 5, 2 and "xyz" and gives "xy" after three blanks; taking them in another order would shift
  // everything behind.
  EXPECT_FORMATS_LIKE_PRINTF("%*d|%-*d|%.*s|%*.*s|", 6, 1, 4, 2, 3, "abcdef", 5, 2, "xyz");
  EXPECT_FORMATS_LIKE_PRINTF("%.3s|%10s|%-10s|%c|%%|%5c", "abcdef", "r", "l", 'z', 'q');
  EXPECT_FORMATS_LIKE_PRINTF("%s %s", "Board", "b01");
}

// The limit is inclusive: 1000 characters still give the normal page, 1001 give a fixed short text
// without page markup, though still after the header and with status 1.
TEST(Error, ThousandCharacterRule) {
  TempDir dir;
  std::string path = dir.file("error_log");
  std::string exact(1000, 'm');
  ChildResult r = runChild([&] { hError("%s", exact.c_str()); });
  EXPECT_EQ(r.out, "Content-type: text/html\n\n" + page(exact));

  std::string over(1001, 'm');
  r = runChild([&] {
    hErrorLog(path.c_str());
    hError("%s", over.c_str());
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Content-type: text/html\n\nhError() : Message is too long or not valid");
  EXPECT_FALSE(std::filesystem::exists(path));  // no log line either

  // The limit holds for the raw message: escaping may make the page longer.
  std::string amps(1000, '&');
  // 1000 ampersands pass the limit although they grow to 5000 bytes on the page.
  r = runChild([&] { hError("%s", amps.c_str()); });
  EXPECT_NE(r.out.find("&amp;&amp;"), std::string::npos);

  // Wide fields and long numbers are caught without formatting them out.
  r = runChild([] { hError("%2000d", 1); });
  EXPECT_EQ(r.out, "Content-type: text/html\n\nhError() : Message is too long or not valid");
  r = runChild([] { hError("%.5000d", 1); });
  EXPECT_EQ(r.out, "Content-type: text/html\n\nhError() : Message is too long or not valid");
  r = runChild([] { hError("%*s", 100000, "x"); });
  EXPECT_EQ(r.out, "Content-type: text/html\n\nhError() : Message is too long or not valid");
}

TEST(GetTime, FullYearAndMonthFromOne) {
  time_t now = std::time(nullptr);
  struct tm local;
  // Uses a record of its own, so the shared one that hGetTime returns cannot overwrite the values
  // compared.
  localtime_r(&now, &local);
  struct tm* t = hGetTime();
  EXPECT_EQ(t->tm_year, local.tm_year + 1900);
  EXPECT_EQ(t->tm_mon, local.tm_mon + 1);
  EXPECT_EQ(t->tm_mday, local.tm_mday);
}

// The exit hook lets one process run many requests (fuzzing): hError still
// writes its whole page, then the hook takes the place of exit().
struct HookExit {
  int status;
};
// Throwing meets the rule that a hook must not return, and carries the status to the catch block.
[[noreturn]] void throwingHook(int status) { throw HookExit{status}; }

TEST(ExitHook, ReplacesExitAndResetRestoresAFreshProcess) {
  ChildResult r = runChild([] {
    hSetExitHook(throwingHook);
    // Round 1 ends inside hError, so the hExit below it is reached in round 0 alone. That round
    // writes no page, which is why its header flag is still 0 when caught.
    for (int status : {1, 0}) {
      try {
        if (status == 1) hError("first %s", "<run>");
        hExit(status);
      } catch (const HookExit& e) {
        std::printf("[caught %d, header %d]", e.status, hHeaderSent());
      }
      // Clears the header flag, as the 0 printed next shows; otherwise a following request would
      // send its page without a header.
      hResetRequest();
      std::printf("[header %d]", hHeaderSent());
    }
    hSetExitHook(nullptr);
    hExit(7);
  });
  EXPECT_EQ(r.status, 7);  // without a hook, exit() again
  EXPECT_EQ(r.out, "Content-type: text/html\n\n" + page("first &lt;run&gt;") +
                       "[caught 1, header 1][header 0][caught 0, header 0][header 0]");
}

TEST(ExitHook, ResetForgetsTheRequest) {
  EnvGuard env;
  env.set("CONTENT_TYPE", std::nullopt);
  env.set("REQUEST_METHOD", "GET");
  env.set("QUERY_STRING", "a=1");
  ChildResult r = runChild([&] {
    std::printf("%s", hValue("a")->c_str());
    // The variable changes after the first lookup has read the old query, so the 2 in the output
    // shows that the reset makes hValue read the query string anew.
    setenv("QUERY_STRING", "a=2", 1);
    hResetRequest();
    std::printf("%s", hValue("a")->c_str());
  });
  EXPECT_EQ(r.out, "12");
}

}  // namespace
