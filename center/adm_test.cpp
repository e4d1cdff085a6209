/*
 * Checks the small helpers behind the Center's forms and board list: trimming a stored password,
 * dropping carriage returns, accepting names, finding the program's own address and telling board
 * files from others. The tests call plain functions and need no database, request or files, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include "center/adm.h"

TEST(TrimStoredPassword, StripsBlanksAndLineEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plxtVzJ0PcP8M", "plxtVzJ0PcP8M"},
      {" \tplxtVzJ0PcP8M \t\r\n", "plxtVzJ0PcP8M"},
      {"ab cd\n", "ab cd"},
      {"\r\n", ""},
      {" \t ", ""},
      {"", ""},
      // A CR or LF at the front is part of the value (only blanks and tabs go).
      {"\nab", "\nab"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimStoredPassword(c.in), c.out) << c.in;
}

TEST(DropCR, RemovesEveryCarriageReturn) {
  EXPECT_EQ(dropCR("a\r\nb\r\n"), "a\nb\n");
  EXPECT_EQ(dropCR("\r\r\r"), "");
  EXPECT_EQ(dropCR("no line end"), "no line end");
  // The lengths are given because a plain literal would end at the zero byte.
  EXPECT_EQ(dropCR(std::string("a\0\rb", 4)), std::string("a\0b", 3));
}

TEST(OnlyAlnum, AcceptsPlainNamesOnly) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"board01", true}, {"ABCxyz", true}, {"", true},      {"my-board", false},
      {"a.b", false},    {"a/b", false},   {"a b", false},  {"..", false},
      {std::string("ab\0c", 4), false},    {"\xb0\xa1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(onlyAlnum(c.in), c.ok) << c.in;
}

TEST(ProgramSelfUrl, KeepsTheLastPathComponent) {
  EXPECT_EQ(programSelfUrl("/srv/cgi-bin/PalaverAdmin.cgi"), "PalaverAdmin.cgi");
  EXPECT_EQ(programSelfUrl("PalaverAdmin.cgi"), "PalaverAdmin.cgi");
  EXPECT_EQ(programSelfUrl("./x/y.cgi"), "y.cgi");
  EXPECT_EQ(programSelfUrl(nullptr), "");
}

TEST(IsBoardFile, NeedsTheEndingAtTheEndAndANameBeforeIt) {
  EXPECT_TRUE(isBoardFile("alpha.db", ".db"));
  EXPECT_TRUE(isBoardFile("a.db", ".db"));
  EXPECT_FALSE(isBoardFile(".db", ".db"));
  EXPECT_FALSE(isBoardFile("alpha.db.bak", ".db"));
  EXPECT_FALSE(isBoardFile("alphadb", ".db"));
  EXPECT_FALSE(isBoardFile("alpha.dbx", ".db"));
}
