// The board program's exits go through hExit, so that a test hook can keep
// one process running many requests; plvResetRequest restores the
// per-process state.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "board/plv.h"
#include "cgikit/error.h"
#include "cgikit/internal.h"
#include "cgikit/test_support.h"
#include "store/db.h"

namespace {

using cgikit_test::ChildResult;
using cgikit_test::runChild;
using cgikit_test::TempDir;

struct Exited {
  int status;
};
[[noreturn]] void throwingHook(int status) { throw Exited{status}; }

// Runs fn with the hook set and prints the status it ended with.
void ending(const char* what, void (*fn)()) {
  try {
    fn();
    std::printf("[%s returned]", what);
  } catch (const Exited& e) {
    std::printf("[%s exit %d]", what, e.status);
  }
  plvResetRequest();
}

TEST(PlvTestHook, ExitsOfTheBoardProgramReachTheHook) {
  ChildResult r = runChild([] {
    hSetExitHook(throwingHook);
    ending("relocate", [] {
      SiteConfig site;
      BoardRequest req;
      relocateList(site, req);
    });
    ending("first", [] { firstMeeting("Palaver.cgi", "board"); });
    ending("error", [] { hError("stop"); });
  });
  EXPECT_EQ(r.status, 0);  // the child went on after every exit
  for (const char* marker : {"[relocate exit 0]", "[first exit 0]", "[error exit 1]"})
    EXPECT_NE(r.out.find(marker), std::string::npos) << marker;
}

TEST(PlvTestHook, ResetWritesTheBannerAgainAndClosesTheDatabase) {
  TempDir dir;
  std::string path = dir.file("board.db");
  ASSERT_EQ(DBCreate(path, 0644), 1);
  ChildResult r = runChild([&] {
    programInfo();
    std::size_t once = std::ftell(stdout);
    programInfo();
    std::printf("[%d]", std::ftell(stdout) == static_cast<long>(once));
    DBOpen(path, DB_READER);
    plvResetRequest();
    std::printf("[open %d]", DBIsOpen());
    long before = std::ftell(stdout);
    programInfo();
    std::printf("[again %d]", std::ftell(stdout) > before + 10);
  });
  EXPECT_NE(r.out.find("[1]"), std::string::npos);
  EXPECT_NE(r.out.find("[open 0]"), std::string::npos);
  EXPECT_NE(r.out.find("[again 1]"), std::string::npos);
}

}  // namespace
