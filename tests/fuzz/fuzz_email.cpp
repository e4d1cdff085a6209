// hCheckEmail, with hCheckURL and hStr09AZaz over the same text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "cgikit/util.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::installExitHook();
  fuzz::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text = fuzz::cString(std::string(reinterpret_cast<const char*>(data), size));
  const char* s = text.c_str();

  if (hCheckEmail(s)) {
    // An accepted address: one "@", a dot, and only the bytes of a plain
    // address, so that it can stand in a mailto: link as it is.
    if (std::count(text.begin(), text.end(), '@') != 1) fuzz::fail("address without one '@'");
    if (text.find('.') == std::string::npos) fuzz::fail("address without a dot");
    if (text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._@-") !=
        std::string::npos)
      fuzz::fail("address with a byte outside the plain set");
    if (text.front() == '@') fuzz::fail("address starting with '@'");
  }
  if (hStr09AZaz(s) &&
      text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") !=
          std::string::npos)
    fuzz::fail("hStr09AZaz accepted a byte outside [0-9A-Za-z]");
  hCheckURL(s);
  return 0;
}
