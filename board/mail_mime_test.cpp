/*
 * Checks the encoders by decoding their output again with libsodium and comparing it with the
 * input, besides a few exact strings. decodeWords undoes mimeEncodedWords and checks the form of
 * each word on the way. The body test joins the base64 lines and decodes them in one go.
 */
#include "board/mail_mime.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "cgikit/utf8.h"

namespace {

// Decodes what mimeEncodedWords wrote: the words' bytes one by one.
std::vector<std::string> decodeWords(const std::string& encoded) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < encoded.size()) {
    std::size_t end = encoded.find("\n ", pos);
    if (end == std::string::npos) end = encoded.size();
    std::string word = encoded.substr(pos, end - pos);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    EXPECT_EQ(word.substr(word.size() - 2), "?=") << word;
    // Takes off the 10 characters of the opening mark and the 2 of the closing one, 12 in all.
    std::string b64 = word.substr(10, word.size() - 12);
    std::string bytes(b64.size(), '\0');
    size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                b64.data(), b64.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    words.push_back(bytes);
    // Steps over the line feed and the blank that join two words.
    pos = end == encoded.size() ? end : end + 2;
  }
  return words;
}

TEST(MailMime, EncodedWordsHoldWholeCharacters) {
  std::string korean, japanese, mixed;
  // 40 syllables of three bytes make 120 bytes, which need at least three words of 45.
  for (int i = 0; i < 40; ++i) korean += "한";
  for (int i = 0; i < 25; ++i) japanese += "日本";
  for (int i = 0; i < 30; ++i) mixed += "a\xF0\x9F\x98\x80";
  for (const std::string& text : {korean, japanese, mixed, std::string("short"), std::string("é")}) {
    std::vector<std::string> words = decodeWords(mimeEncodedWords(text));
    std::string joined;
    for (const std::string& w : words) {
      // Each word is checked alone, because a character split over two words would be whole again
      // in the joined text.
      EXPECT_TRUE(hUtf8Valid(w)) << "a word splits a character";
      joined += w;
    }
    EXPECT_EQ(joined, text);
  }
  EXPECT_EQ(mimeEncodedWords(""), "");
  // Six bytes give exactly eight base64 characters, hence no padding.
  EXPECT_EQ(mimeEncodedWords("한글"), "=?UTF-8?B?7ZWc6riA?=");
}

TEST(MailMime, HeaderValues) {
  const struct {
    std::string in, text;
  } texts[] = {
      {"Plain subject", "Plain subject"},
      {"", ""},
      {"한글", "=?UTF-8?B?7ZWc6riA?="},
      {"looks =?like?= a word", "=?UTF-8?B?bG9va3MgPT9saWtlPz0gYSB3b3Jk?="},
  };
  for (const auto& c : texts) EXPECT_EQ(mimeText(c.in), c.text) << c.in;
  // The first word holds 45 of the 100 bytes as 60 base64 characters; with its 12 characters of
  // marks the fold comes at index 72.
  EXPECT_EQ(mimeText(std::string(100, 'x')).find("\n "), 60u + 12u) << "long values are folded";

  EXPECT_EQ(mimeMailbox("", "a@b.c"), "<a@b.c>");
  EXPECT_EQ(mimeMailbox("Kim", "a@b.c"), "\"Kim\" <a@b.c>");
  EXPECT_EQ(mimeMailbox("O'Neil \"Jr\" \\", "a@b.c"), "\"O'Neil \\\"Jr\\\" \\\\\" <a@b.c>");
  EXPECT_EQ(mimeMailbox("한글", "a@b.c"), "=?UTF-8?B?7ZWc6riA?= <a@b.c>");
}

TEST(MailMime, BodyEncoding) {
  // Both lines are exactly at the limit, and the second has no line feed, so the end of the body
  // must count as a line end.
  const std::string ok = std::string(998, 'x') + "\n" + std::string(998, 'y');
  EXPECT_STREQ(mimeBodyEncoding(ok), "8bit");
  EXPECT_EQ(mimeBody(ok), ok);
  // One byte over the limit in the second line sends the whole body, short first line included, to
  // base64.
  const std::string longLine = "a\n" + std::string(999, 'z') + "\n";
  EXPECT_STREQ(mimeBodyEncoding(longLine), "base64");
  std::string encoded = mimeBody(longLine);
  std::string joined;
  std::size_t pos = 0;
  while (pos < encoded.size()) {
    std::size_t end = encoded.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    // The 1002 bytes make 17 full lines of 57 bytes and a last one of 33, which is 44 characters.
    EXPECT_LE(end - pos, 76u);
    joined += encoded.substr(pos, end - pos);
    pos = end + 1;
  }
  // Decoded data is shorter than its base64 text, so this size is enough; length then gives the
  // real end.
  std::string bytes(joined.size(), '\0');
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), joined.data(),
                              joined.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  bytes.resize(length);
  EXPECT_EQ(bytes, longLine);
}

}  // namespace
