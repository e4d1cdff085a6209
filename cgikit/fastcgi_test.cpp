// The request runner of the FastCGI loop: parameters, body, page, status,
// reset and TZ of one request; and how a FastCGI start is recognised.
#include "cgikit/fastcgi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cgikit/error.h"
#include "cgikit/internal.h"
#include "cgikit/request.h"
#include "cgikit/settings.h"

namespace {

// Counts resets across the whole test process, so a test compares it with a value taken beforehand
// and not with a fixed number.
int _resets = 0;
// Stands in for a program's reset function. It has to pass on to hResetRequest, or the header
// state and parsed values of one run would still be there in the next.
void countReset() {
  ++_resets;
  hResetRequest();
}

char* _argv[] = {const_cast<char*>("/cgi-bin/Toy.cgi"), nullptr};

struct Outcome {
  int status;
  std::string page;
};

// The runner fills page through its last argument while the status is its return value, so the
// call has to finish before the Outcome is built.
Outcome run(int (*fn)(int, char**), const std::vector<std::string>& params,
            const std::string& body = "") {
  std::string page;
  int status = _hRunRequest(fn, countReset, 1, _argv, params, body, page);
  return {status, page};
}

// Writes what the request saw: a parameter, a form value, a cookie.
int echo(int, char**) {
  // A missing value prints as "(none)", which keeps it apart from one that is present but empty.
  hContentType("text/plain");
  const char* query = hEnv("QUERY_STRING");
  const std::string* name = hValue("name");
  const std::string* cookie = hcValue("C");
  std::printf("q=%s name=%s cookie=%s", query ? query : "(none)", name ? name->c_str() : "(none)",
              cookie ? cookie->c_str() : "(none)");
  return 0;
}

// Needs no return statement: hError ends the request from inside the call, after part of the page
// has been written.
int fails(int, char**) {
  hContentType("text/plain");
  std::printf("half a page");
  hError("stop %s", "here");
}

// Hour 0 of the epoch in local time shows which zone is in force. No header is sent, so the page
// is the bare number.
int zone(int, char**) {
  std::time_t t = 0;
  std::printf("%d", std::localtime(&t)->tm_hour);
  return 0;
}

// The environment variable is a decoy: the second case passes no parameters and must print
// q=(none), not fall back to it. The cases share one process and their order matters, since the
// last one would show a name or cookie left over from those before. CONTENT_LENGTH=6 is the length
// of "name=b".
TEST(FastCgiRunner, EachRequestSeesItsOwnValuesOnly) {
  setenv("QUERY_STRING", "from-the-environment", 1);
  struct Case {
    std::vector<std::string> params;
    std::string body;
    std::string page;
  } cases[] = {
      {{"QUERY_STRING=name=a", "HTTP_COOKIE=C=1"}, "", "Content-type: text/plain\n\nq=name=a name=a cookie=1"},
      {{}, "", "Content-type: text/plain\n\nq=(none) name=(none) cookie=(none)"},
      {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=6", "CONTENT_TYPE=application/x-www-form-urlencoded"},
       "name=b", "Content-type: text/plain\n\nq=(none) name=b cookie=(none)"},
      {{"QUERY_STRING=x=1"}, "", "Content-type: text/plain\n\nq=x=1 name=(none) cookie=(none)"},
  };
  for (const Case& c : cases) {
    Outcome o = run(echo, c.params, c.body);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.page, c.page);
  }
  unsetenv("QUERY_STRING");
}

TEST(FastCgiRunner, AnErrorEndsTheRequestNotTheProcess) {
  int before = _resets;
  Outcome o = run(fails, {});
  EXPECT_EQ(o.status, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test: the output
  // written before the error is kept, and the message comes somewhere after it.
  EXPECT_EQ(o.page.rfind("Content-type: text/plain\n\nhalf a page", 0), 0u);
  EXPECT_NE(o.page.find("stop here"), std::string::npos);
  EXPECT_EQ(_resets, before + 1);
  // The next request starts with no header sent.
  Outcome next = run(echo, {"QUERY_STRING=name=c"});
  EXPECT_EQ(next.status, 0);
  // A header state left over from the failed request would make this page start without its
  // header.
  EXPECT_EQ(next.page.rfind("Content-type: text/plain\n\n", 0), 0u);
}

TEST(FastCgiRunner, TimeZoneForTheRequestAlone) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Seoul is nine hours ahead of UTC, so the epoch falls at 9 there. The next run, without a TZ
  // parameter, must be back at hour 0.
  EXPECT_EQ(run(zone, {"TZ=Asia/Seoul"}).page, "9");
  EXPECT_EQ(run(zone, {}).page, "0");
  EXPECT_STREQ(std::getenv("TZ"), "UTC");
  unsetenv("TZ");
  tzset();
}

TEST(FastCgiStart, OnlyAListeningSocketOnDescriptorZeroIsFastCgi) {
  // Descriptor 0 is replaced three times below, so a duplicate keeps the original for the end of
  // the test.
  int saved = dup(0);
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  // A pipe is no socket at all, so getpeername fails with an error other than ENOTCONN.
  dup2(pipes[0], 0);
  EXPECT_FALSE(hIsFastCgi());

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  dup2(pair[0], 0);
  EXPECT_FALSE(hIsFastCgi());  // a connected socket (a CGI server may pass one)

  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/palaver-fcgi-test-%d.sock", getpid());
  // bind fails when the path already exists, for instance after an interrupted run with the same
  // process number.
  unlink(addr.sun_path);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  dup2(listener, 0);
  EXPECT_TRUE(hIsFastCgi());
  // Removes only the name; the socket itself stays open.
  unlink(addr.sun_path);

  // The original input goes back before its duplicate is closed in the loop below.
  dup2(saved, 0);
  for (int fd : {saved, pipes[0], pipes[1], pair[0], pair[1], listener}) close(fd);
}

}  // namespace
