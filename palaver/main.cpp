// palaver [--site DIR] COMMAND ...: the site administrator's tool. One table
// of commands; each command lives in its own file.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <cstring>
#include <string>
#include <string_view>

#include "cgikit/error.h"
#include "store/db.h"
#include "palaver/tool.h"

namespace {

struct Command {
  const char* name;
  int (*handler)(ToolSite&, const Args&);
  const char* help;     // one line for "palaver --help"
  const char* details;  // "palaver COMMAND --help"
};

constexpr Command kCommands[] = {
    {"backup", cmdBackup, "write a board, its uploads and checksums to a .tar.gz", kBackupHelp},
    {"restore", cmdRestore, "create a board from a backup archive after checking all of it",
     kRestoreHelp},
    {"check", cmdCheck, "report (and with --repair fix) damage in a board", kCheckHelp},
    {"convert", cmdConvert, "convert a board's texts to UTF-8", kConvertHelp},
    {"list", cmdList, "the boards of the site with their figures", kListHelp},
    {"store", cmdStore, "prepare the site's PostgreSQL store (store init)", kStoreHelp},
    {"migrate", cmdMigrate, "move a site between gdbm files and its PostgreSQL store and switch it", kMigrateHelp},
};

void usage(FILE* out) {
  std::fputs("Usage: palaver [--site DIR] COMMAND [ARGUMENTS]\n"
             "\n"
             "The site administrator's tool for Palaver boards. DIR is the directory\n"
             "holding Palaver.conf (default: the current directory). Every command takes\n"
             "each board's locks as the board program does, so it is safe on a live site.\n"
             "\n"
             "Commands:\n",
             out);
  for (const Command& c : kCommands) std::fprintf(out, "  %-9s %s\n", c.name, c.help);
  std::fputs("\n"
             "'palaver COMMAND --help' describes a command.\n"
             "Exit status: 0 success, 1 a check found problems, 2 a usage or operating\n"
             "error (with a one-line message on standard error).\n",
             out);
}

// hError ends the tool through hExit; the hook turns that into an exception,
// so destructors remove temporary files before the process ends.
struct ToolExit {
  int status;
};
[[noreturn]] void throwExit(int status) { throw ToolExit{status}; }

int run(int argc, char** argv) {
  ToolSite site;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return kExitOk;
    }
    if (arg == "--site") {
      if (i + 1 >= argc) hError("--site needs a directory");
      site.dir = argv[++i];
    } else if (arg.starts_with("--site=")) {
      site.dir = std::string(arg.substr(7));
    } else if (arg.starts_with("-")) {
      hError("unknown option '%s' (see palaver --help)", argv[i]);
    } else {
      break;
    }
  }
  if (i >= argc) {
    usage(stderr);
    return kExitError;
  }
  std::string name = argv[i];
  Args args(argv + i + 1, argv + argc);
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    if (wantsHelp(args)) {
      std::fputs(c.details, stdout);
      return kExitOk;
    }
    return c.handler(site, args);
  }
  hError("unknown command '%s' (see palaver --help)", name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  hErrorToStderr("palaver", kExitError);
  hSetExitHook(throwExit);
  int status;
  try {
    status = run(argc, argv);
  } catch (const ToolExit& e) {
    status = e.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "palaver: %s\n", e.what());
    status = kExitError;
  }
  // A database left open by a failure is closed, so gdbm writes out what it
  // holds and the file stays consistent (PostgreSQL drops the writer's work).
  DBAbort();
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "palaver: cannot write the output: %s\n", std::strerror(errno));
    status = kExitError;
  }
  return status;
}
