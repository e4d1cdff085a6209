#include "cgikit/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "cgikit/test_support.h"

using cgikit_test::TempDir;

namespace {

// Rewrites the file in place (same inode), keeping its size when the text
// has the old length.
void rewriteInPlace(const std::string& path, const std::string& text) {
  FILE* fp = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(fp, nullptr);
  std::fwrite(text.data(), 1, text.size(), fp);
  std::fclose(fp);
}

// Each step changes the file (or not) and says what the next ask gives:
// the text (nullopt: unreadable, with want_errno) and whether the file was
// read from disk for it.
struct Step {
  const char* what;
  std::function<void(const TempDir&, const std::string&)> change;
  std::optional<std::string> want;
  bool readAgain;
  int wantErrno = 0;
};

void runSteps(FileCache& cache, const std::vector<Step>& steps, bool noFollow = false) {
  TempDir dir;
  const std::string path = dir.file("Site.conf");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(dir, path);
    long before = cache.reads;
    errno = 0;
    std::optional<std::string> got = hCachedFile(cache, path, noFollow);
    EXPECT_EQ(got, step.want);
    if (step.want) {
      EXPECT_EQ(cache.reads - before, step.readAgain ? 1 : 0);
    } else {
      EXPECT_EQ(errno, step.wantErrno);
    }
  }
}

const auto kNoChange = [](const TempDir&, const std::string&) {};
// Longer than one tick of the filesystem's clock.
void pastOneTick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// A copy trusted at once (no settling time): every change must show in the
// file's stamp.
TEST(FileCache, ChangesShowInTheStamp) {
  FileCache cache;
  cache.racySeconds = 0;
  runSteps(cache, {
      {"first ask reads", [](const TempDir& d, const std::string&) { d.write("Site.conf", "Key = one\n"); },
       "Key = one\n", true},
      {"unchanged: the copy", kNoChange, "Key = one\n", false},
      {"edited in place, same size, same second",
       [](const TempDir&, const std::string& p) { pastOneTick(); rewriteInPlace(p, "Key = two\n"); },
       "Key = two\n", true},
      {"unchanged again", kNoChange, "Key = two\n", false},
      {"replaced by a rename, same size",
       [](const TempDir& d, const std::string& p) {
         std::string tmp = d.write("Site.conf.new", "Key = six\n");
         ASSERT_EQ(std::rename(tmp.c_str(), p.c_str()), 0);
       },
       "Key = six\n", true},
      {"mode changed (ctime)",
       [](const TempDir&, const std::string& p) { pastOneTick(); chmod(p.c_str(), 0600); },
       "Key = six\n", true},
      {"deleted", [](const TempDir&, const std::string& p) { unlink(p.c_str()); }, std::nullopt,
       false, ENOENT},
      {"written anew", [](const TempDir& d, const std::string&) { d.write("Site.conf", "Key = ten\n"); },
       "Key = ten\n", true},
      {"emptied", [](const TempDir& d, const std::string&) { d.write("Site.conf", ""); }, "", true},
  });
}

// The usual settling time: a change right after the read cannot hide
// behind equal time stamps, because such a copy is not trusted.
TEST(FileCache, FreshCopiesAreReadAgain) {
  FileCache cache;
  runSteps(cache, {
      {"first ask reads", [](const TempDir& d, const std::string&) { d.write("Site.conf", "Key = one\n"); },
       "Key = one\n", true},
      {"just written: read again", kNoChange, "Key = one\n", true},
      {"edited at once, same size", [](const TempDir&, const std::string& p) { rewriteInPlace(p, "Key = two\n"); },
       "Key = two\n", true},
  });
}

TEST(FileCache, SymbolicLinks) {
  TempDir dir;
  std::string target = dir.write("target", "secret");
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  FileCache cache;
  EXPECT_EQ(hCachedFile(cache, link), "secret");
  errno = 0;
  EXPECT_EQ(hCachedFile(cache, link, true), std::nullopt);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(hCachedFile(cache, link), "secret");
}

// The parse of a kept copy is the parse of the file.
TEST(FileCache, SettingsAsParsedFromTheFile) {
  const std::string texts[] = {
      "A = 1\nB = 2\n",
      "A = 1\nB = 2",                     // no newline at the end
      "# comment\n\n  A\t=\tx y \r\n",    // blanks, CR LF
      std::string("A = 1\0junk\nB = 2\n", 17),  // a NUL ends its line
      "",
  };
  TempDir dir;
  FileCache cache;
  cache.racySeconds = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string path = dir.write("Site.conf", text);
    SettingsList want = hfParse(path);
    SettingsList got = hCachedSettings(cache, path);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].value, want[i].value);
    }
    EXPECT_EQ(hCachedSettings(cache, path).size(), want.size());  // from the copy
    unlink(path.c_str());
  }
  EXPECT_TRUE(hCachedSettings(cache, dir.file("Site.conf")).empty());
}

TEST(FileCache, LimitsEmptyTheCache) {
  TempDir dir;
  FileCache cache;
  cache.maxFiles = 2;
  cache.maxBytes = 10;
  EXPECT_EQ(hCachedFile(cache, dir.write("a", "aaaa")), "aaaa");
  EXPECT_EQ(hCachedFile(cache, dir.write("b", "bbbb")), "bbbb");
  EXPECT_EQ(hCachedFile(cache, dir.write("c", "cccc")), "cccc");
  EXPECT_LE(cache.files.size(), 2u);
  EXPECT_EQ(hCachedFile(cache, dir.write("big", std::string(50, 'x'))), std::string(50, 'x'));
  EXPECT_TRUE(cache.files.empty());
  EXPECT_EQ(hCachedFile(cache, dir.file("a")), "aaaa");
}

}  // namespace

// The wait after a file's last change before a copy is trusted: short on a
// local filesystem that stamps changes finer than a millisecond, the site
// files' two seconds otherwise.
TEST(FileCache, SettleTimeFollowsTheFilesystemsStamps) {
  constexpr long long kMs = 1000000;
  struct stat shm;
  if (stat("/dev/shm", &shm) != 0) GTEST_SKIP() << "no /dev/shm (tmpfs) here";
  const std::string local = "/dev/shm/palaver-settle-" + std::to_string(getpid());
  FILE* fp = std::fopen(local.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fclose(fp);
  struct stat st;
  ASSERT_EQ(stat(local.c_str(), &st), 0);
  FileStamp fine = hFileStampOf(st);
  fine.modified.tv_nsec = fine.changed.tv_nsec = 123456789;
  FileStamp coarse = fine;
  coarse.modified.tv_nsec = coarse.changed.tv_nsec = 0;
  struct {
    const char* what;
    std::string path;
    FileStamp stamp;
    long racySeconds;
    long long want;
  } cases[] = {
      {"tmpfs, fine stamps", local, fine, 2, 50 * kMs},
      {"tmpfs, whole seconds (a coarse filesystem's)", local, coarse, 2, 2000 * kMs},
      {"procfs: not a local disk's", "/proc/self/stat", fine, 2, 2000 * kMs},
      {"missing", local + ".gone", fine, 2, 2000 * kMs},
      {"no wait asked", local, fine, 0, 0},
  };
  for (auto& c : cases) EXPECT_EQ(hFileSettleNs(c.path, c.stamp, c.racySeconds), c.want) << c.what;
  unlink(local.c_str());

  // A copy read 40 ms after the change is not trusted with a 50 ms wait, one
  // read 60 ms after is, and only while the stamp is the same.
  struct timespec early = fine.modified, late = fine.modified;
  early.tv_nsec += 40 * kMs;
  late.tv_nsec += 60 * kMs;
  for (struct timespec* t : {&early, &late})
    if (t->tv_nsec >= 1000 * kMs) {
      t->tv_nsec -= 1000 * kMs;
      ++t->tv_sec;
    }
  EXPECT_FALSE(hFileStampHoldsNs(fine, early, fine, 50 * kMs));
  EXPECT_TRUE(hFileStampHoldsNs(fine, late, fine, 50 * kMs));
  FileStamp other = fine;
  other.size += 1;
  EXPECT_FALSE(hFileStampHoldsNs(fine, late, other, 50 * kMs));
  EXPECT_FALSE(hFileStampHolds(fine, late, fine, 2));
}
