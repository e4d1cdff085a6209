// The request loop of a FastCGI application, and the CGI variables of the
// request in hand.
#include "cgikit/fastcgi.h"

#include <fcgiapp.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cgikit/error.h"
#include "cgikit/internal.h"

namespace {

// What hExit throws under FastCGI: it unwinds the request (destructors run)
// up to the loop, which sends the page and the status.
struct RequestEnd {
  int status;
};

[[noreturn]] void endRequest(int status) { throw RequestEnd{status}; }

constexpr long kDefaultMaxRequests = 10000;
// Connections already waiting on the socket that an ending process still
// answers, at most.
constexpr long kMaxDrained = 1000;

// The request in hand, nullptr between requests and under CGI.
FCGX_Request* _current = nullptr;
// Its parameters ("NAME=value"), nullptr between requests and under CGI.
char** _params = nullptr;
// Processor time at the start of the request in hand (0 under CGI).
clock_t _request_clock = 0;
// Body bytes the request may still read; -1 when it announced no length.
long long _body_left = -1;
// Set by SIGTERM or SIGUSR1.
volatile sig_atomic_t _stop = 0;

void onStop(int) { _stop = 1; }

// Standard output of a request: into the FastCGI output stream. A web
// server that went away makes the writes fail; the page goes on as under
// CGI, its bytes are dropped.
ssize_t writePage(void*, const char* buf, size_t size) {
  if (_current && size > 0) {
    for (size_t done = 0; done < size;) {
      int piece = static_cast<int>(std::min<size_t>(size - done, INT_MAX));
      if (FCGX_PutStr(buf + done, piece, _current->out) < 0) break;
      done += static_cast<size_t>(piece);
    }
  }
  return static_cast<ssize_t>(size);
}

// Standard input of a request: the body, at most CONTENT_LENGTH bytes.
ssize_t readBody(void*, char* buf, size_t size) {
  if (!_current) return 0;
  size_t want = std::min<size_t>(size, INT_MAX);
  if (_body_left >= 0) want = std::min<size_t>(want, static_cast<size_t>(_body_left));
  if (want == 0) return 0;
  int n = FCGX_GetStr(buf, static_cast<int>(want), _current->in);
  if (n <= 0) return 0;
  if (_body_left >= 0) _body_left -= n;
  return n;
}

// A decimal CONTENT_LENGTH, or -1 (none, or not a number).
long long contentLength(const char* text) {
  if (!text || !*text) return -1;
  long long n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    if (n > (LLONG_MAX - 9) / 10) return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

long maxRequests() {
  const char* text = std::getenv("PALAVER_MAX_REQUESTS");
  if (!text || !*text) return kDefaultMaxRequests;
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  return (*end == '\0' && n > 0) ? n : kDefaultMaxRequests;
}

// TZ of a request: a TZ parameter has for that request the effect the
// variable has under CGI; the process's own TZ is put back afterwards.
struct ZoneSwitch {
  bool switched = false;
  std::optional<std::string> saved;

  void use(const char* zone) {
    if (!zone) return;
    const char* own = std::getenv("TZ");
    saved = own ? std::optional<std::string>(own) : std::nullopt;
    setenv("TZ", zone, 1);
    tzset();
    switched = true;
  }
  void restore() {
    if (!switched) return;
    if (saved)
      setenv("TZ", saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    switched = false;
  }
};

// Waits, with SIGTERM and SIGUSR1 let through only while waiting, for the
// next connection on the listening socket (non-blocking, so a process that
// lost the race to another one goes back to waiting). -1 when asked to stop
// or when the socket fails.
int nextConnection(const sigset_t& waiting) {
  for (;;) {
    if (_stop) return -1;
    struct pollfd listener = {0, POLLIN, 0};
    if (ppoll(&listener, 1, nullptr, &waiting) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    int fd = accept4(0, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
        errno != EPROTO)
      return -1;
  }
}

// One request as the loop runs it: its parameters for hEnv (TZ applied),
// `body` as standard input, `page` as standard output, hExit ending the
// request, and the program's reset afterwards. Returns the exit status.
int runRequest(hRequestFn request, hResetFn reset, int argc, char** argv, char** params,
               FILE* body, FILE* page) {
  _params = params;
  _request_clock = std::clock();
  ZoneSwitch zone;
  zone.use(FCGX_GetParam("TZ", params));
  hExitHook ownHook = hSetExitHook(endRequest);
  FILE* ownOut = stdout;
  FILE* ownIn = stdin;
  stdout = page;
  stdin = body;

  int status = 0;
  try {
    status = request(argc, argv);
  } catch (const RequestEnd& end) {
    status = end.status;
  }
  std::fflush(stdout);
  try {
    reset();
  } catch (const RequestEnd&) {
    // Nothing of the request is left to report it to.
  }

  stdout = ownOut;
  stdin = ownIn;
  hSetExitHook(ownHook);
  zone.restore();
  _params = nullptr;
  _request_clock = 0;
  return status;
}

// One FastCGI request, from its parameters to the end record. The page code
// writes to stdout and reads stdin as under CGI: both are pointed at the
// request's streams for its duration.
void answer(FCGX_Request& req, hRequestFn request, hResetFn reset, int argc, char** argv) {
  static char pageBuffer[1 << 16];
  _current = &req;
  _body_left = contentLength(FCGX_GetParam("CONTENT_LENGTH", req.envp));
  FILE* page = fopencookie(nullptr, "w", {nullptr, writePage, nullptr, nullptr});
  FILE* body = fopencookie(nullptr, "r", {readBody, nullptr, nullptr, nullptr});
  if (!page || !body) std::abort();
  setvbuf(page, pageBuffer, _IOFBF, sizeof pageBuffer);
  int status = runRequest(request, reset, argc, argv, req.envp, body, page);
  std::fclose(page);
  std::fclose(body);
  FCGX_SetExitStatus(status, req.out);
  // One request per connection: the web server opens a new one.
  req.keepConnection = 0;
  FCGX_Finish_r(&req);
  _current = nullptr;
  _body_left = -1;
}

int serveFastCgi(hRequestFn request, hResetFn reset, int argc, char** argv) {
  const long limit = maxRequests();
  if (FCGX_Init() != 0) return 1;

  // SIGTERM and SIGUSR1 stay blocked except while waiting for a connection:
  // a request that has been accepted is always finished.
  struct sigaction stop = {};
  stop.sa_handler = onStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGUSR1, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals, waiting;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  sigprocmask(SIG_BLOCK, &stopSignals, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGUSR1);

  int flags = fcntl(0, F_GETFL);
  if (flags < 0 || fcntl(0, F_SETFL, flags | O_NONBLOCK) != 0) return 1;

  int status = 0;
  long served = 0;
  long drained = 0;
  for (;;) {
    int fd;
    if (served < limit && !_stop) {
      fd = nextConnection(waiting);
      if (fd < 0) {
        if (_stop) continue;
        status = 1;
        break;
      }
    } else {
      // Ending: a connection the web server has already made to the socket
      // is answered first. With a socket of its own (as lighttpd gives each
      // process) nobody else would take it, and the request would be lost.
      if (drained >= kMaxDrained) break;
      fd = accept4(0, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      ++drained;
    }
    // The connection is accepted here, not by the library, so that a stop
    // signal can never cut one short between accept and the request. The
    // library reads the request from a connection it already holds (it does
    // so for kept connections); the listening socket it is given is none,
    // so it never accepts on its own.
    FCGX_Request req;
    FCGX_InitRequest(&req, -1, 0);
    req.ipcFd = fd;
    req.keepConnection = 1;
    if (FCGX_Accept_r(&req) < 0) {
      // A connection that carried no request: the library closed it.
      FCGX_Free(&req, 1);
      continue;
    }
    ++served;
    answer(req, request, reset, argc, argv);
  }
  return status;
}

}  // namespace

bool hIsFastCgi() {
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  return getpeername(0, reinterpret_cast<struct sockaddr*>(&peer), &length) != 0 &&
         errno == ENOTCONN;
}

int hServe(hRequestFn request, hResetFn reset, int argc, char** argv) {
  // Large blocks from the heap, and kept there when freed: a request opens
  // a big board twice (the settings' reader, then the writer of a hit count
  // or a post), and gdbm reads the board's bucket directory (512 kB on a
  // board of 100,000 articles) into a fresh block each time. From the heap
  // the second opening reuses the pages the first one touched instead of
  // faulting in new ones, which on a virtual machine costs more than the
  // copy itself. Blocks of 4 MB and more (large uploads) are still mapped
  // and returned at once, so a persistent process keeps at most 8 MB of
  // freed heap beyond its high-water mark of smaller blocks.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  if (!hIsFastCgi()) return request(argc, argv);
  return serveFastCgi(request, reset, argc, argv);
}

const char* hEnv(const char* name) {
  if (_params) return FCGX_GetParam(name, _params);
  return std::getenv(name);
}

int _hRunRequest(hRequestFn request, hResetFn reset, int argc, char** argv,
                 const std::vector<std::string>& params, const std::string& body,
                 std::string& page) {
  std::vector<char*> envp;
  for (const std::string& p : params) envp.push_back(const_cast<char*>(p.c_str()));
  envp.push_back(nullptr);
  FILE* in = body.empty() ? std::fopen("/dev/null", "r")
                          : fmemopen(const_cast<char*>(body.data()), body.size(), "r");
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  if (!in || !out) std::abort();
  int status = runRequest(request, reset, argc, argv, envp.data(), in, out);
  std::fclose(in);
  std::fclose(out);
  page.assign(text, length);
  std::free(text);
  return status;
}

clock_t hRequestClock() { return std::clock() - _request_clock; }
