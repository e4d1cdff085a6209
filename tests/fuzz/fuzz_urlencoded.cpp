// The url-encoded request decoder: query string and POST body.
// Input: QUERY_STRING line, CONTENT_LENGTH line ("" = the body's length,
// "-" = unset), REQUEST_METHOD line, then the body.
#include <cstdint>
#include <string>

#include "cgikit/request.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::installExitHook();
  fuzz::silenceStdout();
  unsetenv("CONTENT_TYPE");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string query = in.line();
  std::string length = in.line();
  std::string method = in.line();
  std::string body = in.rest();

  fuzz::setEnv("QUERY_STRING", query);
  // Any other text is passed on as it is, so the announced length may disagree with the body: "12"
  // over a 3-byte body promises 9 bytes that never come.
  if (length == "-")
    unsetenv("CONTENT_LENGTH");
  else
    fuzz::setEnv("CONTENT_LENGTH", length.empty() ? std::to_string(body.size()) : length);
  fuzz::setEnv("REQUEST_METHOD", method);
  // Every other content type is read as url-encoded too.
  if (!body.empty() && body[0] == 'T')
    setenv("CONTENT_TYPE", "text/plain", 1);
  else
    setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);

  // The stream reads straight from body's buffer, so body must stay alive and unchanged until
  // fclose.
  FILE* stream = fuzz::openBytes(body);
  try {
    int count = _hParseFrom(stream);
    const NameValueList& entries = hEntries();
    if (count < 0 || static_cast<std::size_t>(count) != entries.size()) fuzz::fail("entry count");
    for (const NameValue& entry : entries) {
      if (entry.name.find('\0') != std::string::npos || entry.value.find('\0') != std::string::npos)
        fuzz::fail("NUL byte in a decoded entry");
      const std::string* first = hValue(entry.name);
      if (!first) fuzz::fail("entry not found by its name");
    }
    // Checked even when the first decode gave 0 entries: a request without fields still counts as
    // decoded.
    if (_hParseFrom(stream) != -1) fuzz::fail("second decode");
  } catch (const fuzz::Exited&) {
  }
  std::fclose(stream);
  // Reached after an exit too. Without the reset, the next input's first decode would return -1
  // and fail the entry count check.
  hResetRequest();
  return 0;
}
