#include "board/plv_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

TEST(PlvWrite, JoinText) {
  struct { const char* body; const char* attached; const char* joined; } cases[] = {
      {"", "attached", "attached"},
      {"body", "attached", "body\nattached"},
      {"body\n", "attached", "body\n\nattached"},
      {"body", "", "body\n"},
  };
  for (auto& c : cases) EXPECT_EQ(joinText(c.body, c.attached), c.joined) << c.body;
}

TEST(PlvWrite, Getlines) {
  struct { const char* text; int lines; } cases[] = {
      {"", 0}, {"a", 1}, {"a\n", 2}, {"a\nb", 2}, {"\n\n", 3}, {"a\r\nb\r\n", 3},
  };
  for (auto& c : cases) EXPECT_EQ(getlines(c.text), c.lines) << c.text;
}

TEST(PlvWrite, ReplySubject) {
  struct { const char* re; const char* subject; const char* reply; } cases[] = {
      {"Re:", "Hello", "Re: Hello"},
      {"Re:", "Re: Hello", "Re: Hello"},
      {"Re:", "re: Hello", "Re: re: Hello"},
      {"Re:", "Re:Hello", "Re:Hello"},
      {"Re:", "Re", "Re: Re"},
      {"Re:", "", "Re: "},
      {"", "Hello", "Hello"},
  };
  for (auto& c : cases) EXPECT_EQ(replySubject(c.re, c.subject), c.reply) << c.subject;
}

TEST(PlvWrite, QuoteText) {
  EXPECT_EQ(quoteText("Kim", "a\nb", "wrote:", ">"), "Kim wrote:\n> a\n> b\n");
  EXPECT_EQ(quoteText("Kim", "a\nb\n", "wrote:", ">"), "Kim wrote:\n> a\n> b\n\n");
  EXPECT_EQ(quoteText("Kim", "", "wrote:", ">"), "Kim wrote:\n\n");
  // A line over 1000 bytes becomes several pieces, each behind the prefix.
  std::string longLine(2500, 'x');
  EXPECT_EQ(quoteText("Kim", longLine + "\nz", "wrote:", ">"),
            "Kim wrote:\n> " + std::string(1000, 'x') + "> " + std::string(1000, 'x') + "> " +
                std::string(500, 'x') + "\n> z\n");
  // Exactly 1000 bytes and its line feed: the line feed is a piece of its own.
  EXPECT_EQ(quoteText("K", std::string(1000, 'y') + "\n", "w", ">"),
            "K w\n> " + std::string(1000, 'y') + "> \n\n");
}

// On UTF-8 boards a piece cut at 1000 bytes ends between two characters.
TEST(PlvWrite, QuoteTextCutsBetweenCharactersOnUtf8Boards) {
  std::string line = "ab";
  for (int i = 0; i < 400; ++i) line += "한";  // 1202 bytes; byte 1000 is inside a character
  EXPECT_EQ(quoteText("K", line, "w", ">", true),
            "K w\n> " + line.substr(0, 998) + "> " + line.substr(998) + "\n");
  EXPECT_EQ(quoteText("K", line, "w", ">"),
            "K w\n> " + line.substr(0, 1000) + "> " + line.substr(1000) + "\n");
  const std::string ascii(1500, 'x');
  EXPECT_EQ(quoteText("K", ascii, "w", ">", true), quoteText("K", ascii, "w", ">"));
}

TEST(PlvWrite, UploadName) {
  struct { std::string sent; std::string stored; } cases[] = {
      {"my photo.jpg", "my_photo.jpg"},
      {"../../x.cgi", "x.cgi"},
      {"..\\..\\x.cgi", "x.cgi"},
      {"dir/sub\\a b.txt", "a_b.txt"},
      {"a\\b/c.txt", "c.txt"},
      {"dir/", ""},
      {".", ""},
      {"..", ""},
      {"x/..", ""},
      {"...", "..."},
      {std::string("ok.txt\0/../evil", 15), "ok.txt"},
  };
  for (auto& c : cases) EXPECT_EQ(uploadName(c.sent), c.stored) << c.sent;
}

TEST(PlvWrite, HeaderValue) {
  EXPECT_EQ(headerValue("a\r\nBcc: x@y.z"), "a  Bcc: x@y.z");
  EXPECT_EQ(headerValue("plain"), "plain");
}

// Many first uploads to one board at the same moment: each process makes
// the upload directory and every one must take the directory as made.
TEST(PlvWrite, ConcurrentFirstUploadsShareTheNewDirectory) {
  char tmpl[] = "/tmp/plv_upload_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  for (int round = 0; round < 20; ++round) {
    const std::string dir = base + "/board" + std::to_string(round);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);  // released together when the gate closes
        _exit(ensureUploadDir(dir) ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir;
    }
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  }
  // A dangling link or a missing parent: nothing can be made.
  const std::string link = base + "/dangling";
  ASSERT_EQ(symlink((base + "/nowhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(ensureUploadDir(link));
  EXPECT_FALSE(ensureUploadDir(base + "/missing/parent"));
  std::filesystem::remove_all(base);
}
