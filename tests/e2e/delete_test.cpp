// Article deletion and database compaction through the real board program.
#include <gdbm.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// An error counts only with exit status 1 and the message inside this exact font markup, so the
// same words elsewhere on a page don't pass.
bool showsError(const CgiResult& r, const std::string& message) {
  return r.status == 1 && contains(r.body(), "<font size=2><b>" + message + "</b></font>");
}

// The password page also exits with 0, so it is the refresh tag that tells a finished request from
// a refused one.
bool isRedirect(const CgiResult& r) {
  return r.status == 0 && contains(r.body(), "<meta http-equiv=\"refresh\" content=\"0; url=");
}

// SetUp gives each test a site of its own, so no records carry over between tests. db() reads the
// store again at each call: a map taken before a request is a snapshot and doesn't show what the
// request changed.
class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = makeSite();
    makeBoard(site, "test", {{"WriteMode", "anybody"}, {"MailToAdmin", "false"}});
  }
  void TearDown() override { removeSite(site); }
  std::map<std::string, std::string> db() { return readDb(dbPath(site, "test")); }
  // The password goes into the query as it is, so it must need no URL encoding. The fixed page
  // number lets a test check that the redirect leads back to page 2.
  CgiResult remove(int num, const std::string& password) {
    return get(site, "db=test&mode=delete&num=" + std::to_string(num) + "&password=" + password + "&page=2");
  }
  // The dot belongs to the prefix: without it, article 1 would also match the records of article
  // 10.
  bool hasAnyRecordOf(int num) {
    std::string prefix = std::to_string(num) + ".";
    for (auto& [k, v] : db())
      if (k.rfind(prefix, 0) == 0) return true;
    return false;
  }
  Site site;
};

TEST_F(DeleteTest, RepliesMoveUpOneLevel) {
  // 5 answers 2 and has replies 6 and 9; 10 answers 9.
  int parents[] = {0, 0, 0, 1, 2, 5, 0, 3, 5, 9};
  // parents[n - 1] is the article n answers, 0 for a thread start. Articles 6 and 9 answer 5, so
  // they must take over its parent 2, while 10 keeps 9.
  for (int n = 1; n <= 10; ++n) addArticle(site, "test", n, parents[n - 1]);
  CgiResult r = remove(5, "admin");
  ASSERT_TRUE(isRedirect(r)) << r.out;
  EXPECT_TRUE(contains(r.body(), "?db=test&mode=list&page=2&ftype=6&fval="));
  auto rec = db();
  EXPECT_FALSE(hasAnyRecordOf(5));
  EXPECT_EQ(rec["6.Thread"], "2");
  EXPECT_EQ(rec["9.Thread"], "2");
  EXPECT_EQ(rec["10.Thread"], "9");
  EXPECT_EQ(rec["8.Thread"], "3");
  EXPECT_EQ(rec["4.Thread"], "1");
  EXPECT_EQ(rec["conf.LastNum"], "10");
  // addArticle stores 13 fields for each article, so the nine that remain give 117 records; a
  // leftover or wrongly deleted one changes the sum.
  std::size_t articleRecords = 0;
  for (auto& [k, v] : rec) articleRecords += k.rfind("conf.", 0) != 0;
  EXPECT_EQ(articleRecords, 9u * 13u);
}

// The deleted article has parent 0, so its direct replies 2 and 3 inherit 0 and become thread
// starts. Article 4 still answers 2.
TEST_F(DeleteTest, TopArticleRepliesStartThreads) {
  addArticle(site, "test", 1, 0);
  addArticle(site, "test", 2, 1);
  addArticle(site, "test", 3, 1);
  addArticle(site, "test", 4, 2);
  ASSERT_TRUE(isRedirect(remove(1, "admin")));
  auto rec = db();
  EXPECT_EQ(rec["2.Thread"], "0");
  EXPECT_EQ(rec["3.Thread"], "0");
  EXPECT_EQ(rec["4.Thread"], "2");
}

TEST_F(DeleteTest, HighestNumberIsNeverReused) {
  addArticle(site, "test", 1, 0);
  addArticle(site, "test", 2, 0);
  ASSERT_TRUE(isRedirect(remove(2, "admin")));
  // LastNum stays at 2 although article 2 is gone, so the post below must become 3 and not fill
  // the gap.
  EXPECT_EQ(db()["conf.LastNum"], "2");
  Multipart m;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"db", "test"}, {"mode", "writesave"}, {"num", "0"}, {"pName", "n"}, {"pEmail", ""},
           {"pSubject", "s"}, {"pPassword", ""}, {"pText", "t"}})
    m.field(k, v);
  ASSERT_TRUE(isRedirect(postMultipart(site, "", m)));
  EXPECT_EQ(db()["conf.LastNum"], "3");
  EXPECT_EQ(db()["3.Name"], "n");
  // count() is needed here, because operator[] would give an empty string for a missing record as
  // well as for an empty one.
  EXPECT_FALSE(db().count("2.Name"));
}

TEST_F(DeleteTest, UploadIsRemoved) {
  std::string dir = site.dir + "/data/test";
  writeFile(dir + "/photo.jpg", "img");
  writeFile(dir + "/other.jpg", "img");
  addArticle(site, "test", 1, 0, {{"Filename", "photo.jpg"}, {"Filesize", "3"}});
  addArticle(site, "test", 2, 0);
  ASSERT_TRUE(isRedirect(remove(1, "admin")));
  EXPECT_FALSE(fs::exists(dir + "/photo.jpg"));
  EXPECT_TRUE(fs::exists(dir + "/other.jpg"));
  // Article 2 has an empty Filename, so its deletion must touch no file in the upload directory.
  ASSERT_TRUE(isRedirect(remove(2, "admin")));
  EXPECT_TRUE(fs::exists(dir + "/other.jpg"));
  // A missing file is no failure.
  addArticle(site, "test", 3, 0, {{"Filename", "gone.jpg"}});
  EXPECT_TRUE(isRedirect(remove(3, "admin")));
}

TEST_F(DeleteTest, StoredNameOutsideTheDirectoryIsNotRemoved) {
  writeFile(site.dir + "/data/keep.txt", "keep");
  // Seen from data/test, this name leads to data/keep.txt. The article's records must go while the
  // file stays.
  addArticle(site, "test", 1, 0, {{"Filename", "../keep.txt"}});
  ASSERT_TRUE(isRedirect(remove(1, "admin")));
  EXPECT_FALSE(hasAnyRecordOf(1));
  EXPECT_TRUE(fs::exists(site.dir + "/data/keep.txt"));
}

TEST_F(DeleteTest, PasswordsAndErrors) {
  addArticle(site, "test", 1, 0, {{"Password", cryptHash("mine")}});
  addArticle(site, "test", 2, 0, {{"Password", cryptHash("other")}});
  addArticle(site, "test", 3, 0, {{"Password", ""}});

  // A number of 0 and a missing number must end in the same error.
  EXPECT_TRUE(showsError(remove(0, "admin"), "Handling number must be specified."));
  EXPECT_TRUE(showsError(get(site, "db=test&mode=delete&password=admin"), "Handling number must be specified."));

  // Another poster's password, and an article without password: the
  // password page, nothing deleted.
  for (int num : {2, 3}) {
    CgiResult r = remove(num, "mine");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(isRedirect(r));
    EXPECT_TRUE(db().count(std::to_string(num) + ".Thread"));
  }
  ASSERT_TRUE(isRedirect(remove(1, "mine")));
  EXPECT_FALSE(hasAnyRecordOf(1));
  ASSERT_TRUE(isRedirect(remove(3, "admin")));
  EXPECT_FALSE(hasAnyRecordOf(3));
  // A number deleted before and one that never existed give the same answer.
  EXPECT_TRUE(showsError(remove(3, "admin"), "Article not found."));
  EXPECT_TRUE(showsError(remove(77, "admin"), "Article not found."));
}

TEST_F(DeleteTest, SyncCompactsForTheAdministrator) {
  // gdbm keeps the space of deleted records inside the file, so 40 articles of 2000 bytes leave at
  // least 80,000 bytes for the compaction to give back.
  for (int n = 1; n <= 40; ++n) addArticle(site, "test", n, 0, {{"Text", std::string(2000, 't')}});
  for (int n = 1; n <= 40; ++n) ASSERT_TRUE(isRedirect(remove(n, "admin")));
  auto before = db();
  // Measured after the deletions, so the comparison shows the effect of the sync request alone.
  auto sizeBefore = fs::file_size(dbPath(site, "test"));

  CgiResult r = get(site, "db=test&mode=sync&password=admin");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.body(),
                       "\n<!-- Script Start-->\n"
                       "<p>\n"
                       "<center><font size=3 face='Arial'>\n"
                       "  Successfully Reorganized.<p>  <input onfocus='this.blur()' style='cursor:hand; height:25px; border-width:1; border-style:ridge; border-color:#d0d0d0; background-color:#dfdfdf;' type='button' name='button' value='Close Window' onclick='javascript:self.close()'><p>\n"
                       "</font></center>\n"
                       "\n<!-- Script End-->\n"))
      << r.body();
  EXPECT_EQ(db(), before);
  EXPECT_LT(fs::file_size(dbPath(site, "test")), sizeBefore);
}

TEST_F(DeleteTest, SyncRefusals) {
  // The request below names this article and gives its valid password, which is enough to delete
  // it but must not be enough to compact the database.
  addArticle(site, "test", 1, 0, {{"Password", cryptHash("mine")}});
  // A poster's password is no administrator's: the password page.
  CgiResult r = get(site, "db=test&mode=sync&num=1&password=mine");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(contains(r.body(), "Successfully Reorganized."));

  // Another request holds the lock: no waiting.
  GDBM_FILE held = gdbm_open(dbPath(site, "test").c_str(), 0, GDBM_READER, 0, nullptr);
  ASSERT_NE(held, nullptr);
  // The open reader handle keeps a shared lock, so the program, a process of its own, can't get
  // the exclusive one a writer needs.
  r = get(site, "db=test&mode=sync&password=admin");
  gdbm_close(held);
  EXPECT_TRUE(showsError(r, "Reorganization fail.")) << r.body();
}

}  // namespace
