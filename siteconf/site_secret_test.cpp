/*
 * Exercises trySiteKey on real files in a throwaway directory. No test selects a store, so the
 * default gdbm one applies and the secret comes from the file, not from a site record.
 */
#include "siteconf/site_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Gives a test its own directory and removes it at the end of the scope, also after a failed
// ASSERT, which returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "palaver-secret-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(SiteSecret, CreatedOnceOwnerOnlyAndStable) {
  TempDir dir;
  std::string error;
  SiteKey a{}, b{}, c{}, d{};
  ASSERT_TRUE(trySiteKey(a, "pToken__", 1, dir.path, error)) << error;
  struct stat st {};
  ASSERT_EQ(stat((dir.path / kSiteSecretFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_TRUE(trySiteKey(b, "pToken__", 1, dir.path, error)) << error;
  EXPECT_EQ(a, b);  // the secret survives: same key on the next run
  ASSERT_TRUE(trySiteKey(c, "Session_", 1, dir.path, error));
  ASSERT_TRUE(trySiteKey(d, "pToken__", 2, dir.path, error));
  EXPECT_NE(a, c);  // one key per purpose
  EXPECT_NE(a, d);
  int files = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(dir.path)) ++files;
  EXPECT_EQ(files, 1);  // no temporary left behind
}

TEST(SiteSecret, DamagedFileIsAnErrorNotANewSecret) {
  TempDir dir;
  // Five bytes instead of 32: the file exists, so none is created, and the length check fails.
  std::ofstream(dir.path / kSiteSecretFile) << "short";
  SiteKey key{};
  std::string error;
  EXPECT_FALSE(trySiteKey(key, "pToken__", 1, dir.path, error));
  EXPECT_NE(error.find("damaged"), std::string::npos) << error;
}

}  // namespace
