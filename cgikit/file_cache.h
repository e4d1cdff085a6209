// Site files that every request reads (the site configuration, the site
// secret, the root password, the ban list, the page head and tail), kept
// between the requests of a long-lived process.
//
// Each request still asks for the file, and each ask costs one stat: the
// copy kept is used only while the file's stamp (device, inode, size,
// modification and change time to the nanosecond) is the one it was read
// with, so an edit in place, a file replaced by a rename or a deleted file
// is seen at once, by every process. A file changed so shortly before it
// was read that a second change could share its time stamps (filesystem
// clocks tick coarsely) is read again on every ask until that is no longer
// possible. Nothing but file contents is kept: no request state.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cgikit/settings.h"

// What identifies one version of a file.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};
  struct timespec changed = {};
};

struct CachedFile {
  std::string path;
  bool noFollow = false;
  FileStamp stamp;
  struct timespec readAt = {};  // wall-clock time of the stat before the read
  std::string text;
  bool parsed = false;  // settings holds the parsed text
  SettingsList settings;
};

struct FileCache {
  std::vector<CachedFile> files;
  // A copy is trusted only when it was read this long after the file's
  // last change: at least the coarsest time stamp a filesystem keeps.
  long racySeconds = 2;
  // Limits: beyond them the cache is emptied and starts again.
  std::size_t maxFiles = 64;
  std::size_t maxBytes = 8u << 20;
  long reads = 0;  // files read from disk (for the tests)
};

// The process's cache (one per process; both programs use it).
FileCache& hFileCache();

// The bytes of the file at path as reading it now would give them, or
// nullopt (errno set) when it cannot be opened or read; a missing file
// forgets its copy. noFollow: a symbolic link is refused (ELOOP), as
// open(O_NOFOLLOW) refuses it.
std::optional<std::string> hCachedFile(FileCache& cache, const std::string& path,
                                       bool noFollow = false);

// The file parsed as a settings file (hfParseText), the parse kept with the
// text: an empty list when it cannot be read or holds no entry.
SettingsList hCachedSettings(FileCache& cache, const std::string& path);

void hFileCacheClear(FileCache& cache);

// The same rule for callers that keep something read from a file of their
// own (a board's settings): the stamp of st, and whether a copy read at
// readAt (wall clock, while the file could not change) with stamp kept is
// still the file's content now that it has stamp now.
FileStamp hFileStampOf(const struct stat& st);
bool hFileStampHolds(const FileStamp& kept, const struct timespec& readAt, const FileStamp& now,
                     long racySeconds);
// The same with the wait after the file's last change in nanoseconds.
bool hFileStampHoldsNs(const FileStamp& kept, const struct timespec& readAt, const FileStamp& now,
                       long long settleNs);
// How long after its last change a copy of the file at path (with stamp) is
// trusted: racySeconds in general, but 50 ms for a file on a local
// filesystem (ext2/3/4, xfs, btrfs, tmpfs, f2fs, overlayfs) whose stamp shows
// a time finer than a millisecond. Such a filesystem stamps each change with
// this kernel's clock, whose tick is at most 10 ms, so a change made after
// the copy was read carries a later stamp. A board written a few times a
// second (every article page counts its hit) is then still read from memory.
long long hFileSettleNs(const std::string& path, const FileStamp& stamp, long racySeconds);
