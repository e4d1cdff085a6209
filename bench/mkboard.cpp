// Tools for the whole-process benchmark (scripts/bench.sh):
//   mkboard create <db file> <articles>  builds a configured board through the
//                                        store (block size 1024), with threads
//   mkboard pass <db file>               the bare pass: every <n>.Thread from
//                                        conf.LastNum down to 1, nothing else
//   mkboard floor                        a CGI program that prints a header only
//   mkboard time <runs> <dir> <program> <query>
//                                        runs program as a web server would
//                                        (GET, working directory dir) and
//                                        prints the median wall time in ms;
//                                        with MKBOARD_REMOVE set, that file is
//                                        removed before each run; with
//                                        MKBOARD_CLOCK=cpu, the median
//                                        processor time (user + system)
//   mkboard mem <dir> <program> <query>  runs it once and prints the most
//                                        anonymous memory (RssAnon, kB) seen
//                                        while it ran
#include <crypt.h>
#include <gdbm.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/records.h"

namespace {

int create(const std::string& path, int articles) {
  unlink(path.c_str());
  if (!DBCreate(path, 0644)) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    return 1;
  }
  // Written through read and write calls: a growing file mapped into
  // memory is mapped anew at every step of its growth, which made a board of
  // 100,000 articles take many minutes to build.
  DBOpen(path, DB_WRITER | GDBM_NOMMAP);
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  DBStore(confKey("Password"), crypt_r("admin", "pl", &data));
  DBStore(confKey("Language"), "english");
  DBStore(confKey("AdminName"), "Admin");
  DBStore(confKey("AdminEmail"), "admin@example.com");
  std::mt19937 rng(42);
  int chainTip = 0;
  for (int n = 1; n <= articles; ++n) {
    int kind = static_cast<int>(rng() % 100);
    int parent = 0;
    if (n > 1 && kind >= 33) {
      if (kind < 43) parent = chainTip;
      else parent = n - 1 - static_cast<int>(rng() % static_cast<unsigned>(std::min(n - 1, 200)));
    }
    if (kind >= 33 && kind < 43) chainTip = n;
    std::string num = std::to_string(n);
    DBStore(articleKey(n, "Name"), "poster " + num);
    DBStore(articleKey(n, "Email"), n % 3 ? "" : "poster" + num + "@example.com");
    DBStore(articleKey(n, "Subject"), "Subject of article " + num);
    DBStore(articleKey(n, "Text"), "The text of article " + num + "\nwith a second line.\n");
    DBStore(articleKey(n, "Filename"), n % 50 ? "" : "file" + num + ".txt");
    DBStore(articleKey(n, "Filesize"), n % 50 ? "" : "2048");
    DBStore(articleKey(n, "Date"), "20010105120000");
    DBStore(articleKey(n, "IP"), "127.0.0.1");
    DBStore(articleKey(n, "Domain"), "localhost");
    DBStore(articleKey(n, "Lines"), "2");
    DBStore(articleKey(n, "Access"), "0");
    DBStore(articleKey(n, "Thread"), std::to_string(parent));
    DBStore(articleKey(n, "Password"), "");
  }
  DBiStore(confKey("LastNum"), articles);
  DBClose();
  return 0;
}

int pass(const std::string& path) {
  DBOpen(path, DB_READER);
  int last = DBiFetch("conf.LastNum");
  long existing = 0;
  for (int n = last; n >= 1; --n)
    if (DBFetch("%d.Thread", n)) ++existing;
  DBClose();
  std::printf("Content-type: text/plain\n\n%ld\n", existing);
  return 0;
}

double nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Starts program as a web server would; returns the child's pid.
pid_t startCgi(const std::string& dir, const std::string& program, const std::string& query) {
  static std::vector<std::string> env;
  env = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "QUERY_STRING=" + query,
         "SERVER_NAME=127.0.0.1", "SERVER_PORT=8080", "REMOTE_ADDR=127.0.0.1", "TZ=UTC"};
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  {
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      if (chdir(dir.c_str()) != 0) _exit(126);
      const std::string mode = program.substr(program.rfind('/') + 1);
      char* argv[4] = {const_cast<char*>(program.c_str()), nullptr, nullptr, nullptr};
      // mkboard itself stands for the floor and the bare pass.
      if (mode == "mkboard") {
        static std::string sub, arg;
        sub = query.substr(0, query.find(' '));
        arg = query.find(' ') == std::string::npos ? "" : query.substr(query.find(' ') + 1);
        argv[1] = sub.data();
        argv[2] = arg.empty() ? nullptr : arg.data();
      }
      execve(program.c_str(), argv, envp.data());
      _exit(127);
    }
    return pid;
  }
}

int timeRuns(int runs, const std::string& dir, const std::string& program, const std::string& query) {
  std::vector<double> times;
  const char* remove = std::getenv("MKBOARD_REMOVE");
  const char* clock = std::getenv("MKBOARD_CLOCK");
  const bool cpuClock = clock && std::string(clock) == "cpu";
  for (int i = 0; i < runs; ++i) {
    if (remove) unlink(remove);
    double start = nowMs();
    pid_t pid = startCgi(dir, program, query);
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s %s failed (status %d)\n", program.c_str(), query.c_str(), status);
      return 1;
    }
    if (cpuClock)
      times.push_back((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    else
      times.push_back(nowMs() - start);
  }
  std::sort(times.begin(), times.end());
  std::printf("%.3f\n", times[times.size() / 2]);
  return 0;
}

long rssAnonKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

int memRun(const std::string& dir, const std::string& program, const std::string& query) {
  pid_t pid = startCgi(dir, program, query);
  long most = 0;
  int status = 0;
  // Sampled until it is gone (a zombie reports nothing).
  while (waitpid(pid, &status, WNOHANG) == 0) {
    most = std::max(most, rssAnonKb(pid));
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  std::printf("%ld\n", most);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "create" && argc == 4) return create(argv[2], std::atoi(argv[3]));
  if (cmd == "pass" && argc == 3) return pass(argv[2]);
  if (cmd == "floor") {
    std::fputs("Content-type: text/html\n\n", stdout);
    return 0;
  }
  if (cmd == "time" && argc == 6) return timeRuns(std::max(1, std::atoi(argv[2])), argv[3], argv[4], argv[5]);
  if (cmd == "mem" && argc == 5) return memRun(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: mkboard create <db> <articles> | pass <db> | floor |\n"
               "       time <runs> <dir> <program> <query> | mem <dir> <program> <query>\n");
  return 2;
}
