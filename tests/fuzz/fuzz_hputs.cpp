// hPuts in every mode (and hPrintf). Input: one byte choosing the mode, then
// the text. The escaping and tag-removing modes are checked: their output
// holds no markup but the links and line breaks they generate.
#include <cstdint>
#include <cstring>
#include <string>

#include "cgikit/output.h"
#include "fuzz_common.h"

namespace {

// Every valid mode, and a few invalid ones that must end the request.
const int kModes[] = {0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 14, 15, 16, -1, 7, 9, 17};

bool startsWith(const std::string& s, std::size_t at, const char* prefix) {
  return s.compare(at, std::strlen(prefix), prefix) == 0;
}

// The end of a generated link opener "<a href='...' target='...'>" at `at`,
// or npos when the text there is no such opener.
std::size_t linkOpenerEnd(const std::string& s, std::size_t at) {
  if (!startsWith(s, at, "<a href='")) return std::string::npos;
  std::size_t quote = s.find('\'', at + 9);
  if (quote == std::string::npos || !startsWith(s, quote, "' target='")) return std::string::npos;
  std::size_t close = s.find('\'', quote + 10);
  if (close == std::string::npos || !startsWith(s, close, "'>")) return std::string::npos;
  if (s.find_first_of("<>\"", at + 9) < close) return std::string::npos;
  return close + 1;
}

void checkNoMarkup(const std::string& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c == '<') {
      if (startsWith(out, i, "<br>\n")) {
        i += 3;
      } else if (startsWith(out, i, "</a>")) {
        i += 3;
      } else {
        std::size_t end = linkOpenerEnd(out, i);
        if (end == std::string::npos) fuzz::fail("'<' left in escaped output");
        i = end;
      }
    } else if (c == '>') {
      fuzz::fail("'>' left in escaped output");
    } else if (c == '"') {
      fuzz::fail("'\"' left in escaped output");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::installExitHook();
  fuzz::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  int mode = kModes[in.byte() % std::size(kModes)];
  std::string text = fuzz::cString(in.rest());
  bool valid = (mode >= 0 && mode <= 6) || (mode >= 10 && mode <= 16);

  fuzz::StdoutCapture capture;
  capture.start();
  bool exited = false;
  try {
    hPuts(mode, text);
  } catch (const fuzz::Exited&) {
    exited = true;
  }
  std::string out = capture.stop();
  if (exited != !valid) fuzz::fail("invalid mode accepted or valid mode refused");
  if (valid && mode != 0 && mode != 10) checkNoMarkup(out);
  if (mode == 0 && out != text) fuzz::fail("raw mode changed the text");

  // hPrintf formats first, then writes through hPuts.
  capture.start();
  try {
    int n = hPrintf(mode, "%s", text.c_str());
    if (valid && n != static_cast<int>(text.size())) fuzz::fail("hPrintf count");
  } catch (const fuzz::Exited&) {
  }
  std::string printed = capture.stop();
  if (valid && text.size() <= 1000 && printed != out) fuzz::fail("hPrintf differs from hPuts");
  hResetRequest();
  return 0;
}
