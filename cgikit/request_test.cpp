/*
 * Checks the request decoder, from its small string helpers up to whole requests. A decoding test
 * fills the CGI environment variables and puts the body in a temporary file, lets the decoder
 * build the process-wide list, and compares that list as plain pairs. Because the list outlives a
 * test, parse empties it first, and tests that decode in this process free it at their end.
 * Requests that end in hError run in a child, whose exit status and captured output are checked
 * instead.
 */
#include "cgikit/request.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cgikit/internal.h"
#include "cgikit/test_support.h"

using cgikit_test::ChildResult;
using cgikit_test::EnvGuard;
using cgikit_test::runChild;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// NameValue has no equality operator, so the list is copied into pairs, which EXPECT_EQ can
// compare and print.
Entries entries() {
  Entries out;
  for (const NameValue& e : hEntries()) out.emplace_back(e.name, e.value);
  return out;
}

// An unset optional stands for an absent variable, which is not the same as an empty one. The
// announced length is kept apart from the body so that a case can make them disagree.
struct Request {
  std::optional<std::string> contentType;
  std::optional<std::string> query;
  std::optional<std::string> method;
  std::optional<std::string> contentLength;
  std::string body;
};

// Decodes one request with the body taken from a temporary file. Leaves the
// file open and positioned where the decoder stopped, in *rest when given.
int parse(EnvGuard& env, const Request& r, FILE** rest = nullptr) {
  // All four variables are set on each call, so a value from an earlier case or from the
  // surrounding environment cannot leak into this request.
  env.set("CONTENT_TYPE", r.contentType);
  env.set("QUERY_STRING", r.query);
  env.set("REQUEST_METHOD", r.method);
  env.set("CONTENT_LENGTH", r.contentLength);
  FILE* in = std::tmpfile();
  std::fwrite(r.body.data(), 1, r.body.size(), in);
  // Writing leaves the position at the end; without the rewind the decoder would meet end of file
  // at once.
  std::rewind(in);
  // A filled list makes the decoder return -1 and do nothing, so entries of the previous request
  // must go first.
  hFree();
  int count = _hParseFrom(in);
  // With rest given, the open file passes to the caller, who must close it.
  if (rest) {
    *rest = in;
  } else {
    std::fclose(in);
  }
  return count;
}

// Runs the decoder in a child; for requests that end in hError.
ChildResult parseInChild(const Request& r) {
  // The request is decoded wholly inside the child, because hError ends the process and would take
  // the test run with it.
  return runChild([&] {
    EnvGuard env;
    parse(env, r);
  });
}

// Letters are folded to upper case with & 0xDF and reduced by 55, other codes by 48; the result is
// 16 * high + low, cut to eight bits. For '3','d' that is 3 * 16 + 13 = 61 = 0x3d. Bytes from 0x80
// on follow the rule for non-letters: 0xff counts 255 - 48 = 207.
TEST(X2c, Arithmetic) {
  struct Case {
    char hi, lo;
    unsigned char want;
  } cases[] = {
      {'4', '1', 0x41}, {'3', 'd', 0x3d}, {'3', 'D', 0x3d}, {'f', 'F', 0xff}, {'0', '0', 0x00},
      {'a', '0', 0xa0}, {'g', '0', 0x00},  // 'g' counts (0x67 & 0xDF) - 55 = 16
      {'z', 'z', (16 * 35 + 35) & 0xFF},   // letters beyond F still use the letter rule
      {'G', 'H', (16 * 16 + 17) & 0xFF},   {'@', '0', (16 * 16) & 0xFF},  // '@' is 0x40: code - 48
      {'\x80', '0', (16 * (0x80 - 48)) & 0xFF}, {'\xff', '\xff', (16 * 207 + 207) & 0xFF},
      {'!', '!', static_cast<unsigned char>((16 * (33 - 48) + (33 - 48)) & 0xFF)},
  };
  for (const Case& c : cases) {
    // Plain char may be signed, and 0xff would then compare as -1, so the result is widened from
    // unsigned char.
    EXPECT_EQ(static_cast<unsigned char>(_x2c(c.hi, c.lo)), c.want) << c.hi << c.lo;
  }
}

// A "%" needs two characters after it, whatever they are; with fewer it stays as text. In "%%41"
// the first "%" takes "%4": 16 * (37 - 48) + 4 = -172, which is 84 in eight bits, or 'T', and the
// "1" is left over.
TEST(URLdecode, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a+b%41%3d", "a bA="},
      {"", ""},
      {"plain", "plain"},
      {"%e4%b8%ad", "\xe4\xb8\xad"},
      {"%zz", std::string(1, _x2c('z', 'z'))},  // no validation
      {"100%", "100%"},                          // "%" at the end stops there
      {"a%4", "a%4"},
      {"%%41", std::string(1, _x2c('%', '4')) + "1"},
      {"a%00b", "a"},  // a decoded NUL ends the text
      {"++", "  "},
  };
  for (const Case& c : cases) {
    // Decoding overwrites its argument, so it gets a copy and the failure message can still show
    // the input.
    std::string s = c.in;
    hURLdecode(s);
    EXPECT_EQ(s, c.want) << c.in;
  }
}

// Without a stop character the whole line is the word and the line becomes empty, so a loop that
// cuts until nothing is left comes to an end. "x&" leaves an empty rest too, which is why a
// trailing separator yields no extra piece in such a loop.
TEST(Makeword, CutsFrontOfLine) {
  struct Case {
    std::string line;
    char stop;
    std::string word, rest;
  } cases[] = {
      {"a=1&b=2", '&', "a=1", "b=2"},
      {"abc", '&', "abc", ""},
      {"&x", '&', "", "x"},
      {"x&", '&', "x", ""},
      {"", ';', "", ""},
      {"k=a=b", '=', "k", "a=b"},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    EXPECT_EQ(_makeword(line, c.stop), c.word) << c.line;
    EXPECT_EQ(line, c.rest) << c.line;
  }
}

TEST(Strtok2, TokensAndDelimiters) {
  // The text must be a writable array, since tokens are terminated inside the buffer itself.
  char text[] = "a b,,c";
  char found = 'x';
  std::vector<std::pair<std::string, char>> got;
  // The first call passes the text, later ones nullptr to go on from the saved position. That
  // position is shared by the whole process, so two scans cannot be interleaved. Adjacent
  // delimiters are not merged: the two commas give an empty token between "b" and "c".
  for (char* t = _strtok2(text, " ,", &found); t; t = _strtok2(nullptr, " ,", &found)) {
    got.emplace_back(t, found);
  }
  std::vector<std::pair<std::string, char>> want = {{"a", ' '}, {"b", ','}, {"", ','}, {"c", '\0'}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(found, '\0');

  char trailing[] = "x,";
  EXPECT_STREQ(_strtok2(trailing, ",", &found), "x");
  EXPECT_EQ(found, ',');
  EXPECT_EQ(_strtok2(nullptr, ",", &found), nullptr);  // the empty last token is not produced
  EXPECT_EQ(found, '\0');

  char empty[] = "";
  EXPECT_EQ(_strtok2(empty, ",", &found), nullptr);
}

// CR and LF are trimmed at the end but not at the front. In "\r abc" the leading scan stops at the
// CR, so the blank behind it stays as well.
TEST(RemoveSpace, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  \tabc \r\n", "abc"}, {"     ", ""},          {"", ""},
      {"\r abc", "\r abc"},     {"a b", "a b"},         {"\t\r\n", ""},
      {"x\t", "x"},             {"\n x", "\n x"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    // The result refers to the string passed in, so the return value and s must both show the
    // trimmed text.
    EXPECT_EQ(hRemoveSpace(s), c.want);
    EXPECT_EQ(s, c.want);
  }
}

// Size 4 allows three bytes per call. "cdefgh\n" therefore comes out as "cde", "fgh" and a lone
// "\n", which looks just like the empty line after it: a caller cannot take each piece for a whole
// line.
TEST(Fgetstring, LinesAndPieces) {
  FILE* in = std::tmpfile();
  std::string text = "ab\ncdefgh\n\nlast";
  std::fwrite(text.data(), 1, text.size(), in);
  std::rewind(in);
  std::string line;
  std::vector<std::string> got;
  while (_fgetstring(line, 4, in)) got.push_back(line);
  std::vector<std::string> want = {"ab\n", "cde", "fgh", "\n", "\n", "las", "t"};
  EXPECT_EQ(got, want);
  std::fclose(in);
}

// Pieces are cut at "&" until the text is used up, so "&&" gives two empty entries but "a=1&" only
// one. Query entries come before those of the body, so a lookup of db in the second case would
// find "x". The body is limited by both the announced length and the bytes present: length 3 takes
// just "a=1" from "a=1&b=2", and length 100 takes all seven bytes.
TEST(UrlEncoded, Table) {
  struct Case {
    const char* what;
    Request request;
    int count;
    Entries want;
  } cases[] = {
      {"repeated names", {std::nullopt, "a=1&b=2&a=3", "GET"}, 3, {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"query before body",
       {"application/x-www-form-urlencoded", "db=x", "POST", "4", "db=y"},
       2,
       {{"db", "x"}, {"db", "y"}}},
      {"no equals sign", {std::nullopt, "name", "GET"}, 1, {{"name", ""}}},
      {"empty pieces", {std::nullopt, "&&", "GET"}, 2, {{"", ""}, {"", ""}}},
      {"trailing ampersand", {std::nullopt, "a=1&", "GET"}, 1, {{"a", "1"}}},
      {"decoding", {std::nullopt, "x=a+b%41%3d&%6b=v", "GET"}, 2, {{"x", "a bA="}, {"k", "v"}}},
      {"value keeps further equals", {std::nullopt, "k=a=b", "GET"}, 1, {{"k", "a=b"}}},
      {"unset content type, POST body", {std::nullopt, std::nullopt, "POST", "7", "a=1&b=2"}, 2,
       {{"a", "1"}, {"b", "2"}}},
      {"other content type is url-encoded", {"text/plain", std::nullopt, "POST", "3", "t=1"}, 1, {{"t", "1"}}},
      {"body ignored on GET", {std::nullopt, "q=1", "GET", "3", "b=2"}, 1, {{"q", "1"}}},
      {"method compared exactly", {std::nullopt, std::nullopt, "post", "3", "b=2"}, 0, {}},
      {"body shorter than announced is truncated", {std::nullopt, std::nullopt, "POST", "100", "a=1&b=2"}, 2,
       {{"a", "1"}, {"b", "2"}}},
      {"only the announced length is read", {std::nullopt, std::nullopt, "POST", "3", "a=1&b=2"}, 1, {{"a", "1"}}},
      {"zero length", {std::nullopt, std::nullopt, "POST", "0", "a=1"}, 0, {}},
      {"negative length", {std::nullopt, std::nullopt, "POST", "-5", "a=1"}, 0, {}},
      {"raw NUL ends the body", {std::nullopt, std::nullopt, "POST", "9", std::string("a=1\0&b=2", 8)}, 1,
       {{"a", "1"}}},
      {"nothing at all", {}, 0, {}},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    EXPECT_EQ(parse(env, c.request), c.count) << c.what;
    EXPECT_EQ(entries(), c.want) << c.what;
  }
  hFree();
}

TEST(UrlEncoded, LookupsAndSecondParse) {
  EnvGuard env;
  parse(env, {std::nullopt, "a=1&b=2&a=3&n=12abc&s=abc&m=-7", "GET"});
  ASSERT_NE(hValue("a"), nullptr);
  EXPECT_EQ(*hValue("a"), "1");
  EXPECT_EQ(hValue("A"), nullptr);
  EXPECT_EQ(hValue("missing"), nullptr);
  // atoi stops at the first character that is no digit, so "12abc" gives 12. "abc" gives 0, the
  // same as a missing name; hValue is needed to tell the two apart.
  EXPECT_EQ(hiValue("n"), 12);
  EXPECT_EQ(hiValue("s"), 0);
  EXPECT_EQ(hiValue("m"), -7);
  EXPECT_EQ(hiValue("missing"), 0);
  EXPECT_EQ(_hParseFrom(stdin), -1);  // already decoded: nothing done
  // The second "a" is counted although a lookup by name stops at the first one.
  EXPECT_EQ(entries().size(), 6u);
  hFree();
  EXPECT_TRUE(hEntries().empty());
}

// hValue is called without a parse before it and must decode the request by itself. Under GET the
// body is ignored, so the standard input of the test run plays no part.
TEST(UrlEncoded, ValueDecodesOnFirstLookup) {
  EnvGuard env;
  env.set("CONTENT_TYPE", std::nullopt);
  env.set("REQUEST_METHOD", "GET");
  env.set("QUERY_STRING", "db=first");
  // Left-over entries would make hValue search the old list and never look at the new query.
  hFree();
  ASSERT_NE(hValue("db"), nullptr);
  EXPECT_EQ(*hValue("db"), "first");
  hFree();
}

// A POST without any CONTENT_LENGTH is an error, whereas a length of zero or below merely means
// that there is no body.
TEST(UrlEncoded, PostWithoutContentLengthShowsCookieAdvice) {
  ChildResult r = parseInChild({std::nullopt, std::nullopt, "POST", std::nullopt, "a=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("<b>_get_query() : Your browser sent a non-HTTP compliant message.</b>"),
            std::string::npos);
  EXPECT_NE(r.out.find("There is a little PROBLEM in your COOKIE information"), std::string::npos);
}

// --- multipart -------------------------------------------------------------

const char kType[] = "multipart/form-data; boundary=XyZ";

// The CR LF after the content belongs to the separator and not to the value, so empty content
// still has one and decodes to "".
std::string field(const std::string& name, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + content + "\r\n";
}

// The file name is what can bring in the ".length" and ".filename" entries. The Content-Type line
// adds a second header line that the decoder has to pass before the blank line.
std::string fileField(const std::string& name, const std::string& filename, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// The two dashes after the boundary end the request. A body that stops without a delimiter after
// its last part is an error.
const std::string kEnd = "--XyZ--\r\n";

std::string binary() {
  // An explicit length is needed because the content holds NUL bytes. The literal has 13 bytes
  // before its terminating NUL and the length of 14 takes that one in too, so the content ends in
  // a NUL. "\r\n--X" begins like the separator and must be given back as content.
  std::string s("a\0b\0\xff\r\n--X\r\n-", 14);
  return s;
}

// Builds at least 25000 bytes full of near misses: "\r\n--XyZ-" lacks the second dash and
// "\r\n--XyZZ" goes on with a wrong byte. The growing numbers vary the line length, so the near
// misses fall at changing offsets. The bytes are the same on each call, which the table relies on
// when it calls this for the body, the value and the length.
std::string large() {
  const char* const pieces[] = {" -- ", "\r\n--XyZ-\r\n", "\r\n--XyZZ\r\n"};
  std::string s;
  for (int i = 0; s.size() < 25000; ++i) {
    s += "line " + std::to_string(i) + pieces[i % 3];
    s.push_back('\0');
  }
  // The true separator follows directly, so the search must recover from this false start without
  // losing a byte.
  s += std::string(1, '\0') + "\r\n--XyZ ";  // almost a separator
  return s;
}

TEST(Multipart, Table) {
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    int count;
    Entries want;
  } cases[] = {
      {"fields and a file with a Windows path",
       kType,
       field("db", "board") + fileField("pAttachFile", "C:\\tmp\\a b.txt", "abc") + kEnd,
       2,
       {{"db", "board"}, {"pAttachFile", "abc"}, {"pAttachFile.length", "3"}, {"pAttachFile.filename", "a b.txt"}}},
      {"file input left empty", kType, fileField("pAttachFile", "", "") + kEnd, 1, {{"pAttachFile", ""}}},
      {"empty content before CR LF and the next delimiter",
       kType,
       field("a", "") + field("b", "2") + kEnd,
       2,
       {{"a", ""}, {"b", "2"}}},
      {"delimiter right after the header block",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n" + kEnd,
       2,
       {{"a", ""}, {"b", "2"}}},
      {"final delimiter right after the header block",
       kType,
       field("a", "1") + "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n--XyZ--",
       2,
       {{"a", "1"}, {"b", ""}}},
      {"empty file content with a file name",
       kType,
       fileField("f", "e.txt", "") + kEnd,
       1,
       {{"f", ""}, {"f.length", "0"}, {"f.filename", "e.txt"}}},
      {"leading empty line", kType, "\r\n" + field("a", "1") + kEnd, 1, {{"a", "1"}}},
      {"text keeps CR LF and dashes",
       kType,
       field("t", "l1\r\n--XyZx\r\n-- \r\n--XyZ-\r\nend") + kEnd,
       1,
       {{"t", "l1\r\n--XyZx\r\n-- \r\n--XyZ-\r\nend"}}},
      {"binary content with NUL bytes",
       kType,
       fileField("f", "b.bin", binary()) + kEnd,
       1,
       {{"f", binary()}, {"f.length", "14"}, {"f.filename", "b.bin"}}},
      {"content over 10000 bytes",
       kType,
       fileField("f", "big", large()) + kEnd,
       1,
       {{"f", large()}, {"f.length", std::to_string(large().size())}, {"f.filename", "big"}}},
      {"forward slash is no separator",
       kType,
       fileField("f", "/home/u/x.txt", "1") + kEnd,
       1,
       {{"f", "1"}, {"f.length", "1"}, {"f.filename", "/home/u/x.txt"}}},
      {"file name trimmed",
       kType,
       fileField("f", "  x.txt ", "1") + fileField("g", "c:\\d\\ \ty.txt", "2") + kEnd,
       2,
       {{"f", "1"}, {"f.length", "1"}, {"f.filename", "x.txt"}, {"g", "2"}, {"g.length", "1"}, {"g.filename", "y.txt"}}},
      {"file name ending in a back slash is empty", kType, fileField("f", "C:\\dir\\", "1") + kEnd, 1, {{"f", "1"}}},
      {"name without closing quote runs to the end of the line",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"abc\r\n\r\n1\r\n" + kEnd,
       1,
       {{"abc\r\n", "1"}}},
      {"boundary parameter trimmed", "multipart/form-data; boundary=XyZ  ", field("a", "1") + kEnd, 1, {{"a", "1"}}},
      {"closing without final line break", kType, field("a", "1") + "--XyZ--", 1, {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    EXPECT_EQ(parse(env, {c.type, "db=fromquery", "POST", std::to_string(c.body.size()), c.body}), c.count)
        << c.what;
    EXPECT_EQ(entries(), c.want) << c.what;
    // Each request carries db=fromquery, so a query that was read by mistake would show here. Only
    // the first case has a db field of its own. want[0] exists because each case expects an entry.
    EXPECT_EQ(hValue("db") ? *hValue("db") : std::string("none"), c.want[0].first == "db" ? "board" : "none")
        << c.what << ": the query string is not read";
  }
  hFree();
}

// The announced length of 0 does not stop the decoder, since a multipart body is bounded by its
// delimiters. It must read no byte beyond the last dash, leaving the final CR LF and the garbage
// in the stream.
TEST(Multipart, StopsReadingAfterTheClosingSequence) {
  EnvGuard env;
  std::string body = field("a", "1") + kEnd + "trailing garbage";
  FILE* rest = nullptr;
  EXPECT_EQ(parse(env, {kType, std::nullopt, "POST", "0", body}, &rest), 1);
  EXPECT_EQ(std::ftell(rest), static_cast<long>(field("a", "1").size() + 7));  // "--XyZ--"
  std::fclose(rest);
  hFree();
}

TEST(Multipart, LongHeaderLineIsReadInPieces) {
  // A Content-Disposition line of more than 999 bytes: the rest is read as a
  // further header line and ignored.
  EnvGuard env;
  std::string longName(1200, 'n');
  std::string body = fileField("f", longName, "x") + kEnd;
  EXPECT_EQ(parse(env, {kType, std::nullopt, "POST", "0", body}), 1);
  Entries got = entries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].first, "f.filename");
  // The text before the file name takes 52 of the 999 bytes, so 947 of the 1200 letters remain.
  // The closing quote lies in the next piece, so the name runs to the end of this one.
  EXPECT_EQ(got[2].second, longName.substr(0, 999 - std::strlen("Content-Disposition: form-data; name=\"f\"; filename=\"")));
  hFree();
}

TEST(Multipart, BoundaryLengthLimit) {
  EnvGuard env;
  std::string b249(249, 'b');
  std::string body = "--" + b249 + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b249 + "--\r\n";
  EXPECT_EQ(parse(env, {"multipart/form-data; boundary=" + b249, std::nullopt, "POST", "0", body}), 1);
  hFree();

  // The body still uses the boundary of 249 characters. Getting the length message shows that the
  // limit is enforced and not merely a mismatch reported.
  ChildResult r = parseInChild({"multipart/form-data; boundary=" + b249 + "b", std::nullopt, "POST", "0", body});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("_parse_multipart_data() : The boundary is longer than 249 characters."), std::string::npos);
}

// An input without a single byte is told apart from one whose first line is not the delimiter;
// "\r\n" alone uses up the permitted empty line and then finds none. Input that ends inside a part
// names that part, with "<a>" escaped for the HTML page.
TEST(Multipart, Errors) {
  struct Case {
    std::string type, body, message;
  } cases[] = {
      {kType, "", "_parse_multipart_data() : Your browser sent a non-HTTP compliant message."},
      {kType, "--Other\r\n", "_parse_multipart_data() : String format invalid."},
      {kType, "\r\n", "_parse_multipart_data() : String format invalid."},
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"<a>\"\r\n\r\nno end",
       "_parse_multipart_data() : Internal bug at '&lt;a&gt;'."},
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nno blank line",
       "_parse_multipart_data() : Internal bug at 'a'."},
      {"multipart/form-data", field("a", "1") + kEnd, "_parse_multipart_data() : The content type has no boundary."},
      {kType, "--XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n" + kEnd,
       "_parse_multipart_data() : A part does not begin with its Content-Disposition header."},
      {kType, "--XyZ\r\n", "_parse_multipart_data() : A part does not begin with its Content-Disposition header."},
  };
  for (const Case& c : cases) {
    ChildResult r = parseInChild({c.type, std::nullopt, "POST", "0", c.body});
    EXPECT_EQ(r.status, 1) << c.message;
    // The tags on both sides pin the whole message, so a longer one with the same beginning does
    // not pass.
    EXPECT_NE(r.out.find("<b>" + c.message + "</b>"), std::string::npos) << c.message << "\n" << r.out;
  }
}

TEST(Print, ListsEntries) {
  ChildResult r = runChild([] {
    EnvGuard env;
    parse(env, {std::nullopt, "a=1&b=%3Cx%3E", "GET"});
    // The returned pointer is the last entry, shown as "[b]" behind the printed lines; it would be
    // nullptr for an empty list.
    const NameValue* last = hPrint();
    std::printf("[%s]", last ? last->name.c_str() : "none");
  });
  EXPECT_EQ(r.out, "Content-type: text/html\n\n'a' = '1'<br>\n'b' = '<x>'<br>\n[b]");
}

}  // namespace
