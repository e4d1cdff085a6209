// The UTF-8 helpers of UTF-8 boards and their mail: repair, cutting between
// characters, pieces read in parts, and RFC 2047 encoded words.
#include <sodium.h>

#include <cstdint>
#include <string>

#include "board/mail_mime.h"
#include "cgikit/utf8.h"
#include "fuzz_common.h"

// Feeds arbitrary bytes to the UTF-8 helpers and reports through fuzz::fail when a property does
// not hold. The input is repaired first, and the prefix and encoded-word checks then run on the
// repaired text, so they may assume valid UTF-8. Setup runs once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::installExitHook();
  fuzz::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = hUtf8Sanitize(raw);
  if (!hUtf8Valid(text)) fuzz::fail("repaired text is not valid UTF-8");
  // Both sides must agree: repair leaves the bytes alone exactly when they were already valid.
  if (hUtf8Valid(raw) != (text == raw)) fuzz::fail("valid text changed, or invalid text kept");
  if (hUtf8Complete(raw) > raw.size()) fuzz::fail("complete part longer than the text");

  // Steps widen with the limit (0, 1, 2, 3, 5, 7, 10, 14), which keeps long inputs cheap.
  for (std::size_t limit = 0; limit <= text.size(); limit += 1 + limit / 3) {
    std::size_t cut = hUtf8Prefix(text, limit);
    // Adding 3 to cut avoids the unsigned wrap that limit - 3 would give for small limits.
    if (cut > limit || cut + 3 < limit) fuzz::fail("prefix not within three bytes of the limit");
    if (!hUtf8Valid(text.substr(0, cut))) fuzz::fail("prefix of valid text splits a character");
    // A piece of valid text read up to the limit: its complete part ends at
    // the same boundary.
    if (hUtf8Complete(text.substr(0, limit)) != cut) fuzz::fail("complete part and prefix disagree");
  }

  std::string joined;
  const std::string words = mimeEncodedWords(text);
  std::size_t pos = 0;
  while (pos < words.size()) {
    std::size_t end = words.find("\n ", pos);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(pos, end - pos);
    if (word.size() > 75 || word.rfind("=?UTF-8?B?", 0) != 0 || word.substr(word.size() - 2) != "?=")
      fuzz::fail("malformed encoded word");
    // Drops the 10-character prefix and the 2-character suffix; a 75-character word leaves 63 for
    // base64.
    const std::string b64 = word.substr(10, word.size() - 12);
    std::string bytes(b64.size(), '\0');
    size_t length = 0;
    // With no end pointer passed, libsodium also fails on trailing characters it could not decode.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(),
                          b64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
      fuzz::fail("encoded word is not base64");
    bytes.resize(length);
    // Each word must decode to whole characters by itself, not just once joined.
    if (!hUtf8Valid(bytes)) fuzz::fail("encoded word splits a character");
    joined += bytes;
    pos = end == words.size() ? end : end + 2;
  }
  if (joined != text) fuzz::fail("encoded words do not give the text back");
  return 0;
}
