// The settings-file parser (hfParse) and, over the same file, the site
// configuration reader of both programs.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "siteconf/site_config.h"
#include "cgikit/settings.h"
#include "fuzz_common.h"

namespace {

std::string _path;  // the scratch settings file

void removeScratch() { unlink(_path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::installExitHook();
  fuzz::silenceStdout();
  // A memory file system, when there is one: the file is rewritten per input.
  char name[] = "/dev/shm/palaver-fuzz-settings-XXXXXX";
  char fallback[] = "/tmp/palaver-fuzz-settings-XXXXXX";
  // mkstemp replaces the X's in place, so the array ends up holding the real path.
  int fd = mkstemp(name);
  if (fd < 0) {
    fd = mkstemp(fallback);
    // Fits because the fallback path is the shorter one; the descriptor check below covers both
    // attempts.
    std::strcpy(name, fallback);
  }
  if (fd < 0) std::abort();
  close(fd);
  _path = name;
  std::atexit(removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Mode "wb" truncates, so nothing of the previous input remains. An empty input passes the size
  // check, 0 == 0.
  FILE* fp = std::fopen(_path.c_str(), "wb");
  if (!fp || std::fwrite(data, 1, size, fp) != size) std::abort();
  // Closing flushes the bytes before hfParse opens the file by its path.
  std::fclose(fp);

  // Outside the try below: an Exited thrown here would go uncaught and end the run.
  SettingsList list = hfParse(_path);
  for (const NameValue& entry : list) {
    for (const std::string* text : {&entry.name, &entry.value}) {
      // The explicit length 2 keeps the NUL in the search set; a plain literal would stop before
      // it.
      if (text->find_first_of(std::string("\n\0", 2)) != std::string::npos)
        fuzz::fail("line break or NUL in a settings entry");
      if (!text->empty() && (text->front() == ' ' || text->front() == '\t' ||
                             text->back() == ' ' || text->back() == '\t' || text->back() == '\r'))
        fuzz::fail("settings entry not trimmed");
    }
    if (!entry.name.empty() && entry.name[0] == '#') fuzz::fail("comment line taken");
    // Only presence is checked, so duplicate names pass whichever entry is found.
    if (hfValue(list, entry.name) == nullptr) fuzz::fail("entry not found by its name");
  }
  hfFree(list);

  for (SiteProgram program : {SiteProgram::Board, SiteProgram::Center}) {
    // Caught per program, so an exit under Board still lets Center run.
    try {
      SiteConfig site;
      SettingsList conf = getRealtimeConfig(site, _path, program);
      boardDbPath(site, "board");
      logDir(site);
    } catch (const fuzz::Exited&) {
    }
    hResetRequest();
  }
  return 0;
}
