// palaver restore: a board from a backup archive, checked whole first.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gdbm.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cgikit/error.h"
#include "palaver/tool.h"
#include "store/db.h"
#include "store/records.h"

const char kRestoreHelp[] =
    "Usage: palaver [--site DIR] restore FILE [--as NAME] [--force]\n"
    "\n"
    "Creates a board from an archive written by 'palaver backup'. The whole\n"
    "archive is checked first: every member against the MANIFEST's SHA-256\n"
    "and size, no member missing or extra, and the dump loaded into a\n"
    "scratch database. Only then are the board's database and upload\n"
    "directory created; a damaged or foreign archive writes nothing.\n"
    "On a PostgreSQL site the board enters the store's catalogue and its\n"
    "records are stored in one transaction under its writer lock: all of\n"
    "them or none, even when the tool is killed. An archive written on\n"
    "either store restores into either.\n"
    "\n"
    "  --as NAME   restore under another board name (default: the name in\n"
    "              the archive)\n"
    "  --force     replace an existing board: its records are replaced under\n"
    "              its writer lock, its upload directory by the archive's\n"
    "\n"
    "Exit status: 0 restored, 2 error (nothing written).\n";

namespace {

// Equals 67108864 bytes. The manifest is the one member collected in memory instead of being
// written to the stage, so it needs a bound.
constexpr std::uint64_t kMaxManifest = 64u << 20;

// What readArchive found out about one member while writing it out. Size and hash (lower-case hex)
// come from the data itself, not from the tar header, so verify can hold them against the
// MANIFEST.
struct Staged {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

// A member name the archive may hold, and where it is staged; false for
// anything else (absolute paths, "..", empty components, foreign members).
bool stagePath(const std::string& name, const std::string& stage, const std::string& privateStage,
               std::string& path) {
  if (name == kDumpMember) {
    path = privateStage + "/board.dump";
    return true;
  }
  std::string prefix = kUploadPrefix;
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  std::string rel = name.substr(prefix.size());
  // A NUL would end the path early once it is passed to open() as a C string, and the file created
  // would not be the one whose name was checked.
  if (rel.find('\0') != std::string::npos) return false;
  std::stringstream parts(rel);
  std::string part;
  size_t count = 0;
  // Checks each component alone, so the joined path stays below uploads: "a/b.png" passes with two
  // parts, "/a" fails on its empty first part and "a/../b" on the "..".
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
    ++count;
  }
  // getline gives no empty last part for a trailing slash: "a/" yields just "a" and would get
  // through the loop.
  if (count == 0 || rel.back() == '/') return false;
  path = stage + "/uploads/" + rel;
  return true;
}

// Reads every member into the stage, hashing it; the manifest into text.
void readArchive(const std::string& file, const std::string& stage,
                 const std::string& privateStage, std::map<std::string, Staged>& members,
                 std::string& manifest) {
  // The file's size becomes the total of the progress bar, which counts bytes of the archive file
  // as they are consumed.
  struct stat st;
  if (stat(file.c_str(), &st) != 0) hError("cannot read %s: %s", file.c_str(), std::strerror(errno));
  archive* a = archive_read_new();
  struct Closer {
    archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  // Enabling just gzip and tar makes libarchive refuse other formats. A tar without compression is
  // still read.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_gnutar(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, file.c_str(), 1 << 16) != ARCHIVE_OK)
    hError("%s is damaged or not a backup archive: %s", file.c_str(), archive_error_string(a));
  auto damaged = [&]() {
    hError("%s is damaged: %s", file.c_str(),
           archive_error_string(a) ? archive_error_string(a) : "read error");
  };

  Progress progress("check", static_cast<std::uint64_t>(st.st_size));
  bool sawManifest = false;
  std::uint64_t shown = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings from libarchive count as failures too. When not even the first header can be read,
    // the file may be no archive at all, so the message says so.
    if (r != ARCHIVE_OK) {
      if (members.empty() && !sawManifest)
        hError("%s is damaged or not a backup archive: %s", file.c_str(),
               archive_error_string(a) ? archive_error_string(a) : "read error");
      damaged();
    }
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    // The MANIFEST has to be the last member; not even a directory or a second MANIFEST may
    // follow. lineEncode keeps control bytes of a member name out of the message.
    if (sawManifest) hError("%s is not a backup archive: member %s after the MANIFEST", file.c_str(), lineEncode(name).c_str());
    // Directory members (an archive packed again by hand with tar) under
    // uploads/ say nothing the files' names do not.
    if (archive_entry_filetype(e) == AE_IFDIR && name.starts_with(kUploadPrefix)) {
      // tar ends directory names with a slash, which stagePath refuses, so it is cut off first.
      // The bare prefix is compared separately because stagePath refuses that as well. Nothing is
      // created for a skipped directory.
      std::string ignored, inner = name.substr(0, name.size() - (name.ends_with("/") ? 1 : 0));
      if (inner + "/" == kUploadPrefix || stagePath(inner, stage, privateStage, ignored)) continue;
    }
    if (archive_entry_filetype(e) != AE_IFREG)
      hError("%s is not a backup archive: %s is not a plain file", file.c_str(), lineEncode(name).c_str());
    bool isManifest = name == kManifestMember;
    std::string path;
    if (!isManifest && !stagePath(name, stage, privateStage, path))
      hError("%s is not a backup archive: unexpected member %s", file.c_str(), lineEncode(name).c_str());
    // Two members of one name would share one staged path and one map entry.
    if (!isManifest && members.count(name))
      hError("%s is not a backup archive: member %s twice", file.c_str(), lineEncode(name).c_str());

    int fd = -1;
    if (!isManifest) {
      // Directories are made only for files, so the staged uploads directory exists only if the
      // archive holds an upload. cmdRestore tests for that later.
      makeDirectories(path.substr(0, path.rfind('/')));
      // O_EXCL also stops two different names from ending up in one file, as could happen on a
      // file system that ignores case.
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) hError("cannot create %s: %s", path.c_str(), std::strerror(errno));
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::uint64_t size = 0;
    std::vector<char> buf(1 << 16);
    // Copies in blocks of at most 65536 bytes, so memory use does not grow with the size of an
    // upload or the dump.
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) {
        if (fd >= 0) close(fd);
        damaged();
      }
      if (n == 0) break;
      size += static_cast<std::uint64_t>(n);
      if (isManifest) {
        // Tested before the append, so the text in memory stays within the cap; exactly 67108864
        // bytes still pass.
        if (size > kMaxManifest) hError("%s is not a backup archive: MANIFEST too large", file.c_str());
        manifest.append(buf.data(), static_cast<size_t>(n));
      } else {
        crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char*>(buf.data()),
                                  static_cast<unsigned long long>(n));
        // write() may take less than it was given, so done moves forward until the whole block is
        // out.
        for (la_ssize_t done = 0; done < n;) {
          ssize_t w = write(fd, buf.data() + done, static_cast<size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            close(fd);
            hError("cannot write %s: %s", path.c_str(), std::strerror(errno));
          }
          done += w;
        }
      }
      // Filter -1 is the one nearest the file, so this counts compressed bytes, like the total. It
      // is a running sum while advance() takes an increase: going from 65536 to 131072 passes on
      // 65536.
      std::int64_t consumed = archive_filter_bytes(a, -1);
      if (consumed > 0 && static_cast<std::uint64_t>(consumed) > shown) {
        progress.advance(static_cast<std::uint64_t>(consumed) - shown);
        shown = static_cast<std::uint64_t>(consumed);
      }
    }
    if (isManifest) {
      sawManifest = true;
    } else {
      // close() can report a write error that write() did not, so the member is recorded only
      // after it succeeds.
      if (close(fd) != 0) hError("cannot write %s: %s", path.c_str(), std::strerror(errno));
      unsigned char digest[crypto_hash_sha256_BYTES];
      crypto_hash_sha256_final(&state, digest);
      char hex[crypto_hash_sha256_BYTES * 2 + 1];
      sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
      members[name] = Staged{path, size, hex};
    }
  }
  progress.done();
  if (!sawManifest) hError("%s is not a complete backup archive: no MANIFEST", file.c_str());
}

// The MANIFEST's claims, not yet compared with the data. Names are stored decoded, so they match
// the keys of the map readArchive fills.
struct Manifest {
  std::string board;
  std::uint64_t records = 0;
  std::map<std::string, std::pair<std::string, std::uint64_t>> members;  // name -> sha, size
};

// Expects the magic, the board and the record count on three lines, then one line per member with
// hash, size and encoded name. The board name is taken as it stands; cmdRestore checks it before
// building a path from it.
Manifest parseManifest(const std::string& file, const std::string& text) {
  Manifest m;
  std::stringstream lines(text);
  std::string line;
  auto bad = [&](const char* what) {
    hError("%s is not a backup archive: MANIFEST %s", file.c_str(), what);
  };
  if (!std::getline(lines, line) || line != kManifestMagic) bad("of an unknown kind");
  if (!std::getline(lines, line) || !line.starts_with("board ")) bad("names no board");
  m.board = line.substr(6);
  if (!std::getline(lines, line) || !line.starts_with("records ")) bad("gives no record count");
  m.records = std::strtoull(line.c_str() + 8, nullptr, 10);
  while (std::getline(lines, line)) {
    // Splitting at white space works because lineEncode writes a space in a name as %20, so a name
    // stays one field. A fourth field or a blank line is malformed.
    std::stringstream fields(line);
    std::string sha, size, encoded, name, extra;
    if (!(fields >> sha >> size >> encoded) || (fields >> extra)) bad("has a malformed line");
    // strtoull would accept a sign and stop quietly at a letter, so the size must be digits alone.
    // The hash is checked only for length here; verify needs an exact match anyway.
    if (sha.size() != 64 || size.find_first_not_of("0123456789") != std::string::npos ||
        !lineDecode(encoded, name))
      bad("has a malformed line");
    if (m.members.count(name)) bad("lists a member twice");
    m.members[name] = {sha, std::strtoull(size.c_str(), nullptr, 10)};
  }
  // getline accepts a last line without a newline, so a name cut from photo.jpg to photo.j would
  // still parse. The missing newline gives it away.
  if (!text.empty() && text.back() != '\n') bad("is cut short");
  return m;
}

// Compares in both directions, so on success both maps hold the same names and the dump is among
// them. The upload count cmdRestore prints depends on that.
void verify(const std::string& file, const Manifest& manifest,
            const std::map<std::string, Staged>& members) {
  if (!manifest.members.count(kDumpMember)) hError("%s is not a backup archive: no database dump", file.c_str());
  for (const auto& [name, entry] : manifest.members) {
    auto it = members.find(name);
    if (it == members.end())
      hError("%s is damaged: member %s is missing", file.c_str(), lineEncode(name).c_str());
    if (it->second.size != entry.second || it->second.sha256 != entry.first)
      hError("%s is damaged: member %s does not match its checksum", file.c_str(),
             lineEncode(name).c_str());
  }
  for (const auto& [name, staged] : members)
    if (!manifest.members.count(name))
      hError("%s is damaged: member %s is not in the MANIFEST", file.c_str(), lineEncode(name).c_str());
}

// Loads the dump into a new scratch database and checks the record count.
// Its block size is 4096: the records are the same as in a board the Center
// created (block size 1024), and loading a big board is about five times
// faster with the larger buckets.
void loadDump(const std::string& file, const std::string& dump, const std::string& dbFile,
              std::uint64_t records) {
  // GDBM_NEWDB starts empty, so the count below covers the dump alone. This same file later
  // becomes a new board's database through link(), and keeps its mode.
  GDBM_FILE dbf = gdbm_open(dbFile.c_str(), 4096, GDBM_NEWDB, 0600, nullptr);
  if (!dbf) hError("cannot create %s: %s", dbFile.c_str(), gdbm_strerror(gdbm_errno));
  unsigned long errorLine = 0;
  // GDBM_INSERT keeps a later record from overwriting an earlier one with the same key. The mask
  // flags ignore the mode and owner noted in the dump; takeOwner sets the owner later.
  int r = gdbm_load(&dbf, dump.c_str(), GDBM_INSERT, GDBM_META_MASK_MODE | GDBM_META_MASK_OWNER,
                    &errorLine);
  if (r != 0) {
    // Saved first because gdbm_close may change gdbm_errno.
    int err = gdbm_errno;
    gdbm_close(dbf);
    hError("%s is damaged: the database dump does not load (line %lu: %s)", file.c_str(),
           errorLine, gdbm_strerror(err));
  }
  gdbm_count_t count = 0;
  if (gdbm_count(dbf, &count) != 0 || count != records) {
    gdbm_close(dbf);
    hError("%s is damaged: the dump holds %" PRIu64 " records, the MANIFEST says %" PRIu64,
           file.c_str(), static_cast<std::uint64_t>(count), records);
  }
  if (gdbm_sync(dbf) != 0) {
    gdbm_close(dbf);
    hError("cannot write %s: %s", dbFile.c_str(), gdbm_strerror(gdbm_errno));
  }
  gdbm_close(dbf);
}

// listFiles returns files only, so the directories are taken from each path: for a/b/c.png the
// cuts give a, then a/b. Directories shared by several files are done again, with the same result.
void chownTree(const std::string& dir, const std::string& reference) {
  takeOwner(dir, reference);
  for (const std::string& rel : listFiles(dir)) {
    std::string path = dir + "/" + rel;
    for (size_t cut = rel.find('/'); cut != std::string::npos; cut = rel.find('/', cut + 1))
      takeOwner(dir + "/" + rel.substr(0, cut), reference);
    takeOwner(path, reference);
  }
}

// Replaces every record of the open board database with those of the
// scratch database. On failure the previous records come back from a dump
// taken first.
void replaceRecords(const std::string& db, const std::string& scratch,
                    const std::string& privateStage) {
  // Borrows the handle of the database that cmdRestore opened as writer, and leaves it open.
  GDBM_FILE target = DBHandle();
  std::string previous = privateStage + "/previous.dump";
  if (gdbm_dump(target, previous.c_str(), GDBM_DUMP_FMT_ASCII, GDBM_NEWDB, 0600) != 0)
    hError("cannot save the current records of %s: %s", db.c_str(), gdbm_strerror(gdbm_errno));
  GDBM_FILE source = gdbm_open(scratch.c_str(), 0, GDBM_READER, 0, nullptr);
  if (!source) hError("cannot open %s: %s", scratch.c_str(), gdbm_strerror(gdbm_errno));

  auto clear = [&]() {
    // The keys are collected before the first delete, because gdbm can move entries when one is
    // deleted and a walk mixed with deletes could skip some.
    for (const std::string& key : allKeys(target)) {
      datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
      if (gdbm_delete(target, k) != 0) return false;
    }
    return true;
  };
  // Storing alone would leave behind records whose keys the archive does not have.
  bool ok = clear();
  if (ok) {
    for (const std::string& key : allKeys(source)) {
      std::string value;
      if (!fetchRaw(source, key, value)) { ok = false; break; }
      datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
      datum v{value.data(), static_cast<int>(value.size())};
      if (gdbm_store(target, k, v, GDBM_REPLACE) != 0) { ok = false; break; }
    }
  }
  if (ok && gdbm_sync(target) != 0) ok = false;
  // Kept now, since closing source and loading the old dump may change gdbm_errno before the
  // message is built.
  int err = gdbm_errno;
  gdbm_close(source);
  if (ok) return;
  unsigned long line = 0;
  // Part of the new records may be stored already, so the database is cleared again before the old
  // dump goes in. If clearing fails, the load is skipped and back is false.
  bool back = clear() && gdbm_load(&target, previous.c_str(), GDBM_REPLACE,
                                   GDBM_META_MASK_MODE | GDBM_META_MASK_OWNER, &line) == 0;
  hError("cannot replace the records of %s (%s); %s", db.c_str(), gdbm_strerror(err),
         back ? "its previous records are back" : "its previous records are in a dump that could not be loaded back");
}

// True when dir holds exactly the archive's upload files, byte for byte:
// what a restore of this archive that was killed before its board was made
// leaves behind. Replacing it loses nothing.
bool holdsTheseUploads(const std::string& dir, const std::map<std::string, Staged>& members) {
  size_t files = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::file_status st = it->symlink_status(ec);
    if (ec) return false;
    if (std::filesystem::is_directory(st)) continue;
    // Anything but a plain file (a link, a socket) is no archive member.
    if (!std::filesystem::is_regular_file(st)) return false;
    auto member = members.find(kUploadPrefix + it->path().lexically_relative(dir).string());
    std::string sha;
    std::uint64_t size = 0;
    if (member == members.end() || !sha256File(it->path().string(), sha, size) ||
        size != member->second.size || sha != member->second.sha256)
      return false;
    ++files;
  }
  return !ec && files + 1 == members.size();  // every member but the dump
}

// An upload directory where a new board is to be made: left over from a
// removed board, it is replaced only with --force; empty, or the archive's
// own files, it is replaced as it is.
void allowUploadsOfNoBoard(const std::string& uploads, const std::map<std::string, Staged>& members,
                           bool force) {
  if (force || !pathExists(uploads) || std::filesystem::is_empty(uploads) ||
      holdsTheseUploads(uploads, members))
    return;
  hError("upload directory %s exists without a board; use --force to replace it", uploads.c_str());
}

// The records of the scratch database into the board of a store other than
// gdbm files (PostgreSQL), in one writer transaction: a new board enters the
// catalogue in that transaction (DB_WRCREAT), so it appears with all its
// records or not at all, even when the tool is killed outright; an existing
// one (--force) has every record replaced. The upload directory is swapped
// while the writer lock is held and put back when the records do not
// commit.
void restoreIntoStore(const std::string& board, const std::string& db, const std::string& scratch,
                      const std::string& uploads, const std::string& stage, bool hasUploads,
                      const std::map<std::string, Staged>& members, bool force) {
  // Everything is read and checked before the store is touched.
  std::vector<std::pair<std::string, std::string>> records;
  {
    GDBM_FILE source = gdbm_open(scratch.c_str(), 0, GDBM_READER, 0, nullptr);
    if (!source) hError("cannot open %s: %s", scratch.c_str(), gdbm_strerror(gdbm_errno));
    struct Closer {
      GDBM_FILE dbf;
      ~Closer() { gdbm_close(dbf); }
    } closer{source};
    for (const std::string& key : allKeys(source)) {
      std::string value;
      if (!fetchRaw(source, key, value)) hError("cannot read %s: %s", scratch.c_str(), gdbm_strerror(gdbm_errno));
      if (!storableKey(key))
        hError("record %s of the archive is not one the programs store (a key of 1 to %zu bytes of "
               "text and one NUL); PostgreSQL cannot hold it as it is, so nothing was written",
               lineEncode(key.substr(0, 40)).c_str(), kMaxKeyBytes);
      records.emplace_back(key, value);
    }
  }

  const bool existed = DBExists(db);
  if (existed && !force) hError("board %s exists in the store; use --force to replace it", board.c_str());
  if (!existed) allowUploadsOfNoBoard(uploads, members, force);

  // A failure from here on ends the tool, which drops the transaction
  // (main's DBAbort): nothing of it stays.
  DBOpen(db, existed ? DB_WRITER : DB_WRCREAT);
  // A board another writer made meanwhile, with records, is one to replace.
  const bool replacing = existed || !DBKeys().empty();
  if (replacing && !force) hError("board %s exists in the store; use --force to replace it", board.c_str());
  if (replacing)
    for (const std::string& key : boardKeys())
      if (!boardDelete(key)) hError("cannot remove the record %s of %s", lineEncode(key).c_str(), board.c_str());
  for (const auto& [key, value] : records)
    if (!boardStore(key, value)) hError("cannot store the record %s of %s", lineEncode(key).c_str(), board.c_str());
  // The board's order index described the records replaced: it goes in the
  // same transaction (the board program builds a fresh one).
  if (replacing) DBIndexClear();

  // The upload directory, swapped under the lock; swapped back on failure.
  const std::string previous = stage + "/previous-uploads", staged = stage + "/uploads";
  bool movedAside = false, movedIn = false;
  auto putBack = [&]() {
    if (movedIn) rename(uploads.c_str(), staged.c_str());
    if (movedAside) rename(previous.c_str(), uploads.c_str());
  };
  if (pathExists(uploads)) {
    if (rename(uploads.c_str(), previous.c_str()) != 0)
      hError("cannot move %s aside: %s", uploads.c_str(), std::strerror(errno));
    movedAside = true;
  }
  if (hasUploads) {
    if (rename(staged.c_str(), uploads.c_str()) != 0) {
      int err = errno;
      putBack();
      hError("cannot create %s: %s", uploads.c_str(), std::strerror(err));
    }
    movedIn = true;
  }
  try {
    DBClose();
  } catch (...) {
    putBack();
    throw;
  }
}

}  // namespace

int cmdRestore(ToolSite& site, const Args& args) {
  std::string file, as;
  bool force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--as") {
      if (i + 1 >= args.size()) hError("restore: --as needs a board name");
      as = args[++i];
    } else if (arg.starts_with("--as=")) {
      as = arg.substr(5);
    } else if (arg == "--force") {
      force = true;
    } else if (file.empty() && !arg.starts_with("-")) {
      file = arg;
    } else {
      badArgument("restore", arg);
    }
  }
  if (file.empty()) hError("restore: which archive? (palaver restore FILE [--as NAME] [--force])");
  if (!as.empty()) requireBoardName(as);
  loadSite(site);
  std::string data = dataDir(site);
  if (!isDirectory(data)) hError("data directory %s not found", data.c_str());

  // Everything is checked in a scratch directory inside the data directory,
  // so the final moves are renames on one file system.
  // The dump, which holds password hashes, is staged outside the published
  // tree; the scratch database ends in .db like the boards' own files.
  TempDir stage(data, ".palaver-restore-");
  TempDir privateStage(privateTempParent(), "palaver-restore-");
  std::map<std::string, Staged> members;
  std::string manifestText;
  readArchive(file, stage.path(), privateStage.path(), members, manifestText);
  Manifest manifest = parseManifest(file, manifestText);
  verify(file, manifest, members);
  std::string board = as.empty() ? manifest.board : as;
  requireBoardName(board);
  std::string scratch = stage.path() + "/board." + site.config.DataExtension;
  loadDump(file, privateStage.path() + "/board.dump", scratch, manifest.records);

  std::string db = boardDbPath(site.config, board);
  std::string uploads = boardUploadDir(site.config, board);
  std::string stagedUploads = stage.path() + "/uploads";
  bool hasUploads = isDirectory(stagedUploads);
  if (hasUploads) chownTree(stagedUploads, data);

  if (!DBOnFiles()) {
    restoreIntoStore(board, db, scratch, uploads, stage.path(), hasUploads, members, force);
  } else if (!pathExists(db)) {
    // A new board. An upload directory without a database is left over from
    // a removed board (only --force may replace it) or from this archive's
    // restore killed before the database was linked.
    allowUploadsOfNoBoard(uploads, members, force);
    std::error_code ec;
    if (pathExists(uploads)) {
      std::filesystem::rename(uploads, stage.path() + "/previous-uploads", ec);
      if (ec) hError("cannot move %s aside: %s", uploads.c_str(), ec.message().c_str());
    }
    if (hasUploads && rename(stagedUploads.c_str(), uploads.c_str()) != 0)
      hError("cannot create %s: %s", uploads.c_str(), std::strerror(errno));
    takeOwner(scratch, data);
    // An order index left by a removed board of that name describes other
    // records; the board program builds a fresh one.
    unlink(orderIndexPath(db).c_str());
    // link() creates the board only if no board of that name appeared meanwhile.
    if (link(scratch.c_str(), db.c_str()) != 0) {
      int err = errno;
      if (hasUploads) rename(uploads.c_str(), stagedUploads.c_str());
      hError("cannot create %s: %s", db.c_str(), std::strerror(err));
    }
  } else {
    if (!force) hError("board %s exists (%s); use --force to replace it", board.c_str(), db.c_str());
    DBOpen(db, DB_WRITER);
    replaceRecords(db, scratch, privateStage.path());
    // The records changed in the same file: its order index no longer
    // describes them (it is read only under this lock, so removing it here
    // is safe; the board program builds a fresh one).
    if (unlink(orderIndexPath(db).c_str()) != 0 && errno != ENOENT)
      hError("cannot remove %s: %s", orderIndexPath(db).c_str(), std::strerror(errno));
    if (pathExists(uploads) &&
        rename(uploads.c_str(), (stage.path() + "/previous-uploads").c_str()) != 0)
      hError("cannot move %s aside: %s", uploads.c_str(), std::strerror(errno));
    if (hasUploads && rename(stagedUploads.c_str(), uploads.c_str()) != 0)
      hError("cannot create %s: %s", uploads.c_str(), std::strerror(errno));
    DBClose();
  }
  std::printf("%s: %" PRIu64 " records, %zu upload files restored from %s\n", board.c_str(),
              manifest.records, members.size() - 1, file.c_str());
  return kExitOk;
}
