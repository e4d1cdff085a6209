// Shared pieces of the command-line tool: the site, files, checksums and
// output helpers.
#include "palaver/tool.h"

#include <fcntl.h>
#include <gdbm.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "cgikit/error.h"
#include "store/db.h"

// The order matters: the local file is parsed first because it names the store, DBUseStore then
// selects that store, and the shared settings can be read from it after that. RealBasePath is
// checked and made absolute last, so both steps see the settings in their final form.
void loadSite(ToolSite& site, bool shared) {
  std::string conf = site.dir + "/Palaver.conf";
  // Tested before parsing so that errno still holds the reason for the message; hError does not
  // return.
  if (access(conf.c_str(), R_OK) != 0)
    hError("cannot read %s: %s", conf.c_str(), std::strerror(errno));
  site.list = getRealtimeConfig(site.config, conf, SiteProgram::Center);
  DBUseStore(site.config.Store, site.config.StoreConnection);
  // What the programs of this host read: the shared settings the Center
  // saved (a store that keeps them) over the local file.
  if (shared) applySharedSettings(site.config, site.list, conf, SiteProgram::Center);
  // Has to come before the prefixing below, which would turn an empty path into site.dir + "/" and
  // hide the missing setting.
  if (site.config.RealBasePath.empty()) hError("RealBasePath is empty in %s", conf.c_str());
  // The programs resolve a relative RealBasePath against their working
  // directory, which is the directory of Palaver.conf.
  if (site.config.RealBasePath[0] != '/')
    site.config.RealBasePath = site.dir + "/" + site.config.RealBasePath;
}

void requireBoardName(const std::string& name) {
  // all_of is true for an empty range, so the empty name needs its own test. The ranges are
  // spelled out so that the locale cannot let in other letters.
  bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
  if (!ok) hError("not a board name: '%s' (only 0-9, A-Z, a-z)", name.c_str());
}

bool wantsHelp(const Args& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

void badArgument(const std::string& command, const std::string& arg) {
  if (!arg.empty() && arg[0] == '-')
    hError("%s: unknown option '%s' (see palaver %s --help)", command.c_str(), arg.c_str(),
           command.c_str());
  hError("%s: unexpected argument '%s' (see palaver %s --help)", command.c_str(), arg.c_str(),
         command.c_str());
}

// ---- files ----

bool pathExists(const std::string& path) {
  // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
  // existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  // stat follows links, unlike pathExists: a link to a directory counts as one.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> listFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  if (!isDirectory(dir)) return files;
  // With the default options the iterator does not descend into linked directories, and a
  // directory it may not read is reported as an error instead of being skipped.
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) hError("cannot read directory %s: %s", dir.c_str(), ec.message().c_str());
  for (; it != end; it.increment(ec)) {
    if (ec) hError("cannot read directory %s: %s", dir.c_str(), ec.message().c_str());
    // The link test is needed because is_regular_file follows links and would accept a link to a
    // file.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    files.push_back(fs::relative(it->path(), dir, ec).string());
  }
  // Directory order is unspecified; sorting gives the same list for the same tree.
  std::sort(files.begin(), files.end());
  return files;
}

TempDir::TempDir(const std::string& parent, const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so it needs a writable string of our own. path_ takes
  // the name after success.
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (!mkdtemp(pattern.data()))
    hError("cannot create a temporary directory in %s: %s", parent.c_str(), std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps the destructor from throwing while an hError exception
  // unwinds; a directory that cannot be removed is left without a message.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string privateTempParent() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return dir && *dir ? dir : "/tmp";
}

bool copyFile(const std::string& from, const std::string& to) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  // O_EXCL makes an existing target a failure and leaves it untouched. It also means that the
  // unlink at the end removes a file this call created, not an older one.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in);
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { ok = false; break; }
    if (n == 0) break;
    // write may take fewer bytes than asked. If 65536 were read and it takes 4096, the next turn
    // starts at offset 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // This break leaves the inner loop alone; ok carries the failure to the test that ends the
      // outer one.
      if (w <= 0) { ok = false; break; }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  // Some file systems report a failed write as late as close, so its result decides success too.
  if (close(out) != 0) ok = false;
  if (!ok) unlink(to.c_str());
  return ok;
}

void makeDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !isDirectory(path))
    hError("cannot create directory %s: %s", path.c_str(),
           ec ? ec.message().c_str() : "not a directory");
}

void takeOwner(const std::string& path, const std::string& reference) {
  // Changing the owner takes root, so for other users this does nothing.
  if (geteuid() != 0) return;
  struct stat st;
  // Without a reference to read there is no owner to copy, and path keeps the one it has.
  if (stat(reference.c_str(), &st) != 0) return;
  // lchown changes a link itself and not the file it points to.
  if (lchown(path.c_str(), st.st_uid, st.st_gid) != 0)
    hError("cannot give %s the owner of %s: %s", path.c_str(), reference.c_str(),
           std::strerror(errno));
}

// ---- checksums ----

bool sha256File(const std::string& path, std::string& hex, std::uint64_t& size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buf(1 << 16);
  // Counts the bytes actually hashed, so size and digest describe the same read. When the open
  // fails size is left as it was, and hex is set on success alone.
  size = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
    size += static_cast<std::uint64_t>(n);
  }
  close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // Two hex digits for each byte and the closing NUL: 32 * 2 + 1 = 65.
  char text[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  hex = text;
  return true;
}

// ---- output ----

Progress::Progress(std::string label, std::uint64_t total)
    : label_(std::move(label)), total_(total), active_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
  // Ended early (an error): leave the line so the message starts on its own.
  if (active_ && !finished_ && lastPercent_ >= 0) std::fputs("\n", stderr);
}

void Progress::advance(std::uint64_t by) {
  current_ += by;
  draw(false);
}

void Progress::done() {
  // A second call must not print another newline.
  if (finished_) return;
  // Jumps to the total, so the bar ends at 100% even when fewer steps were reported.
  current_ = total_;
  if (active_) {
    draw(true);
    std::fputs("\n", stderr);
  }
  finished_ = true;
}

void Progress::draw(bool force) {
  if (!active_) return;
  // A total of 0 counts as complete, which also avoids a division by zero.
  int percent = total_ ? static_cast<int>(current_ * 100 / total_) : 100;
  if (percent > 100) percent = 100;
  // Redraws when the whole percent changes: with a total of 1000, about one in ten single steps
  // reaches the terminal.
  if (!force && percent == lastPercent_) return;
  lastPercent_ = percent;
  constexpr int kWidth = 40;
  // At 37% this gives 37 * 40 / 100 = 14 '#', and the resize adds 26 dots.
  std::string bar(static_cast<size_t>(percent * kWidth / 100), '#');
  bar.resize(kWidth, '.');
  // The carriage return draws over the previous bar; no newline follows until the bar ends.
  std::fprintf(stderr, "\r%-10s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
}

namespace {

// Length of the UTF-8 sequence at s[i], 0 when it is not a valid one.
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
  // so 3. A continuation byte (0x80 to 0xBF) cannot start a sequence and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // Must precede the lookups below, which read up to n - 1 bytes past i.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;                       // overlong
  if (n == 3 && c == 0xE0 && byte(i + 1) < 0xA0) return 0;
  if (n == 3 && c == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogates
  // Refuses four-byte forms above U+10FFFF and overlong ones.
  if (n == 4 && (c > 0xF4 || (c == 0xF0 && byte(i + 1) < 0x90) ||
                 (c == 0xF4 && byte(i + 1) >= 0x90)))
    return 0;
  return n;
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = utf8Length(s, i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f || n == 0) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      n = 1;
    } else {
      // A valid sequence is copied whole, and i moves past all its bytes so that none is examined
      // alone.
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    i += 1;
  }
  out += '"';
  return out;
}

std::string lineEncode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Space is encoded too, so names stay single fields on a line; '%' becomes %25, which keeps
    // the encoding reversible.
    if (c > ' ' && c < 0x7f && c != '%') {
      out += ch;
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      out += esc;
    }
  }
  return out;
}

bool lineDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside s: in "ab%4" i is 2 and i + 2 equals the size 4, so it is
    // refused. On false, out holds what was decoded before the bad escape.
    if (i + 2 >= s.size()) return false;
    auto hex = [](char c) {
      // Takes upper-case digits only, the form lineEncode writes.
      return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For %2F this is 2 * 16 + 15 = 47, a '/'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// ---- whole-database helpers (gdbm) ----

bool walkKeys(struct gdbm_file_info* dbf, std::vector<std::string>& keys, int& error) {
  keys.clear();
  datum key = gdbm_firstkey(dbf);
  while (key.dptr) {
    keys.emplace_back(key.dptr, static_cast<size_t>(key.dsize));
    // gdbm needs the current key to find the next one, so it is freed after this call. gdbm
    // allocates each key and the caller frees it.
    datum next = gdbm_nextkey(dbf, key);
    free(key.dptr);
    key = next;
  }
  // A null key ends the loop both at the end of the database and on a failure; gdbm_errno tells
  // them apart.
  error = gdbm_errno;
  if (error == GDBM_ITEM_NOT_FOUND || error == GDBM_NO_ERROR) {
    error = 0;
    return true;
  }
  return false;
}

std::vector<std::string> allKeys(struct gdbm_file_info* dbf) {
  std::vector<std::string> keys;
  int error = 0;
  if (!walkKeys(dbf, keys, error)) hError("cannot walk the database: %s", gdbm_strerror(error));
  return keys;
}

bool fetchRaw(struct gdbm_file_info* dbf, const std::string& key, std::string& value,
              int* error) {
  datum k;
  k.dptr = const_cast<char*>(key.data());
  k.dsize = static_cast<int>(key.size());
  datum v = gdbm_fetch(dbf, k);
  if (!v.dptr) {
    // A missing key reports 0, so a caller can tell it from a failed read.
    if (error) *error = gdbm_errno == GDBM_ITEM_NOT_FOUND ? 0 : gdbm_errno;
    return false;
  }
  // Copied by length, so the stored NUL stays part of the value.
  value.assign(v.dptr, static_cast<size_t>(v.dsize));
  free(v.dptr);
  if (error) *error = 0;
  return true;
}

std::string dataDir(const ToolSite& site) {
  return site.config.RealBasePath + "/" + site.config.DataDirectory;
}

// ---- the open board's records (either store) ----

bool storableKey(const std::string& key) {
  // The size limits count the NUL, so text of 1 to 1000 bytes gives 2 to 1001. Requiring the first
  // NUL to be the last byte rules out one inside the text.
  return key.size() >= 2 && key.size() <= kMaxKeyBytes + 1 && key.back() == '\0' &&
         key.find('\0') == key.size() - 1;
}

bool boardExists(const std::string& db) { return DBOnFiles() ? pathExists(db) : DBExists(db); }

namespace {
// The keys of the last walk on a store that reads ahead, and how far the
// fetches that follow have gone through them in order: such a pass reads
// kReadAhead records a statement instead of one.
constexpr size_t kReadAhead = 1024;
std::vector<std::string> _walked;
size_t _walkedNext = 0;

void readAheadFor(const std::string& key) {
  // Only the next key in walk order moves the position. Any other key is left to its own fetch,
  // and the pass can resume where it was.
  if (_walkedNext >= _walked.size() || _walked[_walkedNext] != key) return;
  // Position 0 and each multiple of 1024 start a batch: 2500 keys are asked for as 0-1023,
  // 1024-2047 and 2048-2499.
  if (_walkedNext % kReadAhead == 0) {
    size_t end = std::min(_walked.size(), _walkedNext + kReadAhead);
    DBPrefetch(std::vector<std::string>(_walked.begin() + static_cast<std::ptrdiff_t>(_walkedNext),
                                        _walked.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  ++_walkedNext;
}
}  // namespace

bool boardWalk(std::vector<std::string>& keys, int& error) {
  if (DBOnFiles()) return walkKeys(DBHandle(), keys, error);
  error = 0;
  keys = DBKeys();
  if (DBPrefetches()) {
    // Saved before the NULs are added below, because readAheadFor compares the text without them.
    _walked = keys;
    _walkedNext = 0;
  }
  for (std::string& key : keys) key += '\0';
  return true;
}

std::vector<std::string> boardKeys() {
  std::vector<std::string> keys;
  int error = 0;
  if (!boardWalk(keys, error)) hError("cannot walk the database: %s", gdbm_strerror(error));
  return keys;
}

bool boardFetch(const std::string& key, std::string& value, int* error) {
  if (DBOnFiles()) return fetchRaw(DBHandle(), key, value, error);
  if (error) *error = 0;
  // An overlong key ends the tool, while other keys that cannot be stored count as not found; this
  // test must therefore precede storableKey, which would refuse both alike.
  if (key.size() > kMaxKeyBytes + 1)
    hError("record %s...: a key longer than %zu bytes, which the programs never read",
           lineEncode(key.substr(0, 40)).c_str(), kMaxKeyBytes);
  if (!storableKey(key)) return false;
  readAheadFor(key.substr(0, key.size() - 1));
  // The key goes in as an argument, so a '%' in it is not taken for a format.
  std::optional<std::string> stored = DBFetch("%s", key.c_str());
  if (!stored) return false;
  value = *stored + '\0';
  return true;
}

bool boardStore(const std::string& key, const std::string& value) {
  if (DBOnFiles()) {
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    datum v{const_cast<char*>(value.data()), static_cast<int>(value.size())};
    return gdbm_store(DBHandle(), k, v, GDBM_REPLACE) == 0;
  }
  if (!storableKey(key)) return false;
  // A value is read up to its first NUL: that is what is kept.
  DBStore(key.c_str(), value.c_str(), DB_REPLACE);
  return true;
}

bool boardDelete(const std::string& key) {
  if (DBOnFiles()) {
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    return gdbm_delete(DBHandle(), k) == 0;
  }
  // The key is checked first, so one that cannot be stored never reaches DBDelete cut at an inner
  // NUL, where it could name another record.
  return storableKey(key) && DBDelete("%s", key.c_str()) == 0;
}

bool boardSync() { return !DBOnFiles() || gdbm_sync(DBHandle()) == 0; }
