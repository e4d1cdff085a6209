// The cookie parser (hcParse) and the Set-Cookie header writer over what it
// decoded. Input: the HTTP_COOKIE value.
#include <cstdint>
#include <string>

#include "cgikit/settings.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::installExitHook();
  fuzz::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string header(reinterpret_cast<const char*>(data), size);
  fuzz::setEnv("HTTP_COOKIE", header);
  try {
    int count = hcParse();
    if (count < 0) fuzz::fail("fresh cookie list reported as filled");
    if (count > 0 && hcParse() != -1) fuzz::fail("second decode");
    const NameValue* printed = hcPrint();
    NameValue last = printed ? *printed : NameValue{};
    // Each cookie sent back as a header, as the board program does.
    fuzz::StdoutCapture capture;
    capture.start();
    int days = -1;
    for (const char* name : {"NAME", "EMAIL", "PASSWORD", ""}) {
      if (const std::string* value = hcValue(name))
        hSetCookie(name, *value, days++, nullptr, "/", false, "HttpOnly");
    }
    if (printed) hSetCookie(last.name, last.value, 0, nullptr, nullptr, true);
    std::string out = capture.stop();
    // The Set-Cookie lines: only the last byte of each may be a line break.
    std::size_t pos = out.find("Set-Cookie: ");
    while (pos != std::string::npos) {
      std::size_t eol = out.find('\n', pos);
      if (eol == std::string::npos) fuzz::fail("unterminated Set-Cookie line");
      std::string line = out.substr(pos, eol - pos);
      if (line.find('\r') != std::string::npos) fuzz::fail("CR in a Set-Cookie line");
      if (eol + 1 < out.size() && out.compare(eol + 1, 12, "Set-Cookie: ") != 0)
        fuzz::fail("text after a Set-Cookie line");
      pos = eol + 1 < out.size() ? eol + 1 : std::string::npos;
    }
  } catch (const fuzz::Exited&) {
  }
  hResetRequest();
  return 0;
}
