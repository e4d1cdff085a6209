// Site files kept between requests while their stamp stays the same.
#include "cgikit/file_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Keeps whole files in memory and hands out copies of their text or parsed settings, asking the
// filesystem for the current stamp each time. Both cached getters go through lookup, which returns
// a kept entry if its stamp still holds and otherwise reads the file again. A stamp holds when it
// is unchanged and the copy was read long enough after the file's last change. The stamp functions
// take no cache, so other callers can apply the same rule to data they keep themselves.
FileStamp hFileStampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return stamp;
}

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The inode catches a file replaced by a rename. The change time catches an edit whose
// modification time was set back afterwards, since setting it updates the change time.
bool sameStamp(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         sameTime(a.modified, b.modified) && sameTime(a.changed, b.changed);
}

// True when the copy was read at least settleNs after the file's last
// change: a later change then carries later time stamps.
bool settled(const FileStamp& stamp, const struct timespec& readAt, long long settleNs) {
  const struct timespec& last =
      (stamp.changed.tv_sec > stamp.modified.tv_sec ||
       (stamp.changed.tv_sec == stamp.modified.tv_sec && stamp.changed.tv_nsec > stamp.modified.tv_nsec))
          ? stamp.changed
          : stamp.modified;
  // The nanosecond difference may be negative and still sums correctly: changed at 10.9 s and read
  // at 11.1 s gives 1000000000 - 800000000 = 200000000 ns.
  long long sinceNs = (static_cast<long long>(readAt.tv_sec) - last.tv_sec) * 1000000000LL +
                      (readAt.tv_nsec - last.tv_nsec);
  return sinceNs >= settleNs;
}

long long secondsNs(long seconds) { return static_cast<long long>(seconds) * 1000000000LL; }

// Reads the whole file at path into out with the stamp of what was read
// (fstat of the opened file, taken before the read: a change during the
// read gives the file another stamp). False with errno set on failure.
bool readFile(const std::string& path, bool noFollow, FileStamp& stamp, std::string& out) {
  // O_NOFOLLOW repeats lookup's link check, because the path may become a link between the stat
  // and this open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // close may overwrite errno, which the caller needs from the failed call.
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  stamp = hFileStampOf(st);
  out.clear();
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    // Reading stops at end of file, not at the stamped size, so a file that grows meanwhile is
    // taken as found.
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

void forget(FileCache& cache, std::vector<CachedFile>::iterator at) {
  // The copy may be a secret: its bytes do not stay behind in freed memory.
  std::fill(at->text.begin(), at->text.end(), '\0');
  cache.files.erase(at);
}

std::size_t cachedBytes(const FileCache& cache) {
  std::size_t total = 0;
  for (const CachedFile& file : cache.files) total += file.text.size();
  return total;
}

// The entry of the file, current after this call, or nullptr (errno set).
CachedFile* lookup(FileCache& cache, const std::string& path, bool noFollow) {
  // The link mode is part of the key: one path asked for both ways has two entries.
  auto at = std::find_if(cache.files.begin(), cache.files.end(), [&](const CachedFile& f) {
    return f.path == path && f.noFollow == noFollow;
  });
  struct stat st;
  int statFlags = noFollow ? AT_SYMLINK_NOFOLLOW : 0;
  bool found = fstatat(AT_FDCWD, path.c_str(), &st, statFlags) == 0;
  if (!found || (noFollow && S_ISLNK(st.st_mode))) {
    // When the stat succeeded on the link itself, errno holds no error, so ELOOP is supplied here.
    int saved = found ? ELOOP : errno;
    if (at != cache.files.end()) forget(cache, at);
    errno = saved;
    return nullptr;
  }
  if (at != cache.files.end() && hFileStampHolds(at->stamp, at->readAt, hFileStampOf(st), cache.racySeconds))
    return &*at;

  struct timespec now;
  // The clock is taken before the read: a change made during the read is then later than readAt,
  // and the copy does not count as settled.
  clock_gettime(CLOCK_REALTIME, &now);
  FileStamp stamp;
  std::string text;
  ++cache.reads;
  if (!readFile(path, noFollow, stamp, text)) {
    int saved = errno;
    if (at != cache.files.end()) forget(cache, at);
    errno = saved;
    return nullptr;
  }
  if (at == cache.files.end()) {
    // With maxBytes 10 and two copies of 4 bytes, a third makes 12 and empties the cache first.
    // The clear invalidates iterators, so at is set anew after push_back.
    if (cache.files.size() >= cache.maxFiles ||
        cachedBytes(cache) + text.size() > cache.maxBytes)
      hFileCacheClear(cache);
    cache.files.push_back(CachedFile{});
    at = cache.files.end() - 1;
    at->path = path;
    at->noFollow = noFollow;
  } else {
    std::fill(at->text.begin(), at->text.end(), '\0');
  }
  at->stamp = stamp;
  at->readAt = now;
  at->text = std::move(text);
  // The old parse belongs to the old text; hCachedSettings parses again when next asked.
  at->parsed = false;
  at->settings.clear();
  return &*at;
}

}  // namespace

FileCache& hFileCache() {
  static FileCache cache;
  return cache;
}

std::optional<std::string> hCachedFile(FileCache& cache, const std::string& path,
                                       bool noFollow) {
  CachedFile* file = lookup(cache, path, noFollow);
  if (!file) return std::nullopt;
  // Copied before the clear below, which overwrites and destroys the entry that file points to.
  std::optional<std::string> text = file->text;
  // A file over the limits is not kept.
  if (file->text.size() > cache.maxBytes) hFileCacheClear(cache);
  return text;
}

SettingsList hCachedSettings(FileCache& cache, const std::string& path) {
  CachedFile* file = lookup(cache, path, false);
  if (!file) return SettingsList();
  if (!file->parsed) {
    file->settings = hfParseText(file->text);
    file->parsed = true;
  }
  SettingsList list = file->settings;
  if (file->text.size() > cache.maxBytes) hFileCacheClear(cache);
  return list;
}

bool hFileStampHolds(const FileStamp& kept, const struct timespec& readAt, const FileStamp& now,
                     long racySeconds) {
  return hFileStampHoldsNs(kept, readAt, now, secondsNs(racySeconds));
}

bool hFileStampHoldsNs(const FileStamp& kept, const struct timespec& readAt, const FileStamp& now,
                       long long settleNs) {
  return sameStamp(kept, now) && settled(kept, readAt, settleNs);
}

long long hFileSettleNs(const std::string& path, const FileStamp& stamp, long racySeconds) {
  constexpr long long kLocalFineNs = 50 * 1000000LL;
  // One stamp with digits below a millisecond is enough; whole-millisecond stamps get the full
  // wait without a statfs.
  const bool fine = stamp.modified.tv_nsec % 1000000 != 0 || stamp.changed.tv_nsec % 1000000 != 0;
  struct statfs fs;
  if (!fine || statfs(path.c_str(), &fs) != 0) return secondsNs(racySeconds);
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      // The smaller value wins, so racySeconds 0 still means no wait.
      return std::min(kLocalFineNs, secondsNs(racySeconds));
    default:
      return secondsNs(racySeconds);
  }
}

void hFileCacheClear(FileCache& cache) {
  for (CachedFile& file : cache.files) std::fill(file.text.begin(), file.text.end(), '\0');
  cache.files.clear();
}
