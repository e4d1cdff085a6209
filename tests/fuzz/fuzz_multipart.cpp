// The multipart/form-data decoder. Input: the CONTENT_TYPE line, then the
// body (CONTENT_LENGTH is its length).
#include <cstdint>
#include <string>

#include "cgikit/request.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::installExitHook();
  fuzz::silenceStdout();
  setenv("REQUEST_METHOD", "POST", 1);
  unsetenv("QUERY_STRING");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string type = in.line();
  std::string body = in.rest();
  fuzz::setEnv("CONTENT_TYPE", type);
  fuzz::setEnv("CONTENT_LENGTH", std::to_string(body.size()));

  FILE* stream = fuzz::openBytes(body);
  try {
    int count = _hParseFrom(stream);
    const NameValueList& entries = hEntries();
    // Each part is one entry; a file part adds its length and file name.
    if (count < 0 || static_cast<std::size_t>(count) > entries.size() ||
        (entries.size() - static_cast<std::size_t>(count)) % 2 != 0)
      fuzz::fail("part count");
  } catch (const fuzz::Exited&) {
  }
  std::fclose(stream);
  hResetRequest();
  return 0;
}
