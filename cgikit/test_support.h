// Helpers for the toolkit's unit tests: run code in a child process with its
// standard output captured (hError exits), temporary files, environment.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace cgikit_test {

struct ChildResult {
  int status = -1;  // exit status, -1 when the child did not exit normally
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out;  // everything it wrote to standard output
  double seconds = 0;  // how long it ran
};

// Runs fn in a forked child whose standard output goes to a file; the child
// exits with 0 when fn returns.
inline ChildResult runChild(const std::function<void()>& fn) {
  char path[] = "/tmp/cgikit_test_outXXXXXX";
  int fd = mkstemp(path);
  std::fflush(stdout);
  std::fflush(stderr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    close(fd);
    fn();
    std::fflush(stdout);
    _exit(0);
  }
  close(fd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ChildResult result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  result.out = text.str();
  unlink(path);
  return result;
}

// A directory removed with its content at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char name[] = "/tmp/cgikit_test_dirXXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
    return file(name);
  }
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets (value) or unsets (nullopt) environment variables for one scope.
struct EnvGuard {
  std::map<std::string, std::optional<std::string>> saved;
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved.count(name)) {
      const char* old = getenv(name.c_str());
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
};

}  // namespace cgikit_test
