// hURLencode and hURLdecode: decoding what was encoded gives the text back
// (up to its first NUL); encoded text holds only URL-safe bytes.
#include <cstdint>
#include <string>

#include "cgikit/request.h"
#include "cgikit/settings.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::installExitHook();
  fuzz::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::string encoded = hURLencode(text);
  if (encoded.find_first_not_of(
          "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz@.+%") != std::string::npos)
    fuzz::fail("encoded text holds an unsafe byte");
  std::string decoded = encoded;
  hURLdecode(decoded);
  if (decoded != fuzz::cString(text)) fuzz::fail("decode(encode(text)) differs from text");

  std::string raw = text;
  hURLdecode(raw);
  if (raw.size() > text.size()) fuzz::fail("decoding made the text longer");
  if (raw.find('\0') != std::string::npos) fuzz::fail("NUL byte in decoded text");
  if (size >= 2) _x2c(text[0], text[1]);
  return 0;
}
