// Shared pieces of the fuzz targets: the exit hook that turns the toolkit's
// exits into an exception, input splitting, and a capture of standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "cgikit/error.h"
#include "cgikit/internal.h"

namespace fuzz {

// Thrown by the exit hook in place of exit(): the request ended (hError,
// redirect page, password page...). Caught by the target.
struct Exited {
  int status;
};

[[noreturn]] inline void throwExit(int status) { throw Exited{status}; }

// Installs the exit hook once; call from every target.
inline void installExitHook() { hSetExitHook(throwExit); }

// Sends standard output to /dev/null for targets that only need to run.
inline void silenceStdout() {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

// Fails loudly so that libFuzzer records the input: a broken invariant.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Reads the input as lines first, the rest as a block.
struct Input {
  const char* p;
  const char* end;
  Input(const uint8_t* data, std::size_t size)
      : p(reinterpret_cast<const char*>(data)), end(reinterpret_cast<const char*>(data) + size) {}
  // The text up to the next LF (not included), or the rest when none.
  std::string line() {
    const char* start = p;
    while (p < end && *p != '\n') ++p;
    std::string text(start, p);
    if (p < end) ++p;
    return text;
  }
  std::string rest() {
    std::string text(p, end);
    p = end;
    return text;
  }
  int byte() { return p < end ? static_cast<unsigned char>(*p++) : 0; }
};

// An environment value is a C string: it ends at the first NUL.
inline std::string cString(const std::string& s) { return s.substr(0, s.find('\0')); }

// Sets an environment variable from fuzzed text. setenv keeps every value
// it was ever given (millions over a run); putenv over buffers kept here
// holds one per name. The old buffer is freed only once the environment
// points to the new one.
inline void setEnv(const char* name, const std::string& value) {
  static std::map<std::string, std::unique_ptr<char[]>> storage;
  std::string text = std::string(name) + "=" + cString(value);
  auto buffer = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
  putenv(buffer.get());
  storage[name] = std::move(buffer);
}

// A stream over the bytes (the request body). An empty body reads as end of
// file at once.
inline FILE* openBytes(const std::string& bytes) {
  if (bytes.empty()) return std::fopen("/dev/null", "rb");
  return fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
}

// Captures what is written to stdout between start() and stop().
struct StdoutCapture {
  FILE* saved = nullptr;
  char* buf = nullptr;
  std::size_t len = 0;
  void start() {
    std::fflush(stdout);
    saved = stdout;
    stdout = open_memstream(&buf, &len);
    if (!stdout) std::abort();
  }
  std::string stop() {
    std::fclose(stdout);
    stdout = saved;
    std::string text(buf, len);
    std::free(buf);
    buf = nullptr;
    len = 0;
    return text;
  }
};

}  // namespace fuzz
