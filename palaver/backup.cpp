// palaver backup: one consistent moment of a board in a .tar.gz archive.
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
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cgikit/error.h"
#include "palaver/tool.h"
#include "store/db.h"

const char kBackupHelp[] =
    "Usage: palaver [--site DIR] backup BOARD [-o FILE]\n"
    "\n"
    "Writes one gzip-compressed tar archive holding the board's database in\n"
    "gdbm's portable dump format, every file of its upload directory, and a\n"
    "MANIFEST with the SHA-256 and size of each member. The database is dumped\n"
    "and the upload files are taken under the board's reader lock, so posts\n"
    "wait meanwhile and the archive is one consistent moment of the board.\n"
    "On a PostgreSQL site the board's records are dumped in the same format\n"
    "from one snapshot of the store, which holds no post back, and the upload\n"
    "files are taken as the snapshot is made; an archive restores into either\n"
    "store.\n"
    "\n"
    "  -o FILE, --output FILE   the archive to write (it must not exist);\n"
    "                           default BOARD-YYYYMMDD-HHMMSS.tar.gz here\n"
    "\n"
    "Exit status: 0 written, 2 error (nothing is left behind).\n";

namespace {

// size stays 0 until the file is staged and measured; from then on it is the length the archive
// header promises.
struct Member {
  std::string name;  // in the archive
  std::string path;  // the staged file
  std::uint64_t size = 0;
};

// Writes members, hashing each on the way, and the manifest last.
class ArchiveWriter {
 public:
  // The descriptor is borrowed: the caller still syncs and closes it after the writer is gone.
  // Filter and format must be set before the archive is opened.
  explicit ArchiveWriter(int fd) : a_(archive_write_new()) {
    if (!a_ || archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
        archive_write_set_format_gnutar(a_) != ARCHIVE_OK ||
        archive_write_open_fd(a_, fd) != ARCHIVE_OK)
      fail("cannot start the archive");
  }
  ~ArchiveWriter() {
    if (a_) archive_write_free(a_);
  }

  // A tar header precedes its data, so the size must be known here and exactly that many bytes
  // must follow. Mode and time are set afresh, not taken from the staged file.
  void header(const std::string& name, std::uint64_t size) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e, std::time(nullptr), 0);
    int r = archive_write_header(a_, e);
    // Freed before the result is checked, so the failure path needs no cleanup of its own.
    archive_entry_free(e);
    if (r != ARCHIVE_OK) fail("cannot write the archive");
  }

  // A short write counts as failure too; an empty block is skipped.
  void data(const void* buf, size_t n) {
    if (n && archive_write_data(a_, buf, n) != static_cast<la_ssize_t>(n))
      fail("cannot write the archive");
  }

  // Copies a staged file into the archive; its hex SHA-256 goes to hex.
  void file(const Member& m, std::string& hex, Progress& progress) {
    int fd = open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) hError("cannot read %s: %s", m.path.c_str(), std::strerror(errno));
    header(m.name, m.size);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buf(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        hError("cannot read %s: %s", m.path.c_str(), std::strerror(errno));
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // The header has already fixed the length, so surplus bytes must not reach the archive. If a
      // 100-byte file has grown to 120, total becomes 120, the loop stops and the check below
      // reports it; a file shrunk to 80 ends with total 80 and is caught by the same check.
      if (total > m.size) break;
      crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
      data(buf.data(), static_cast<size_t>(n));
      progress.advance(static_cast<std::uint64_t>(n));
    }
    ::close(fd);
    if (total != m.size) hError("%s changed while it was being archived", m.path.c_str());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    // Two hex digits for each of the 32 digest bytes plus the closing NUL: 65 characters.
    char text[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    hex = text;
  }

  // Finishing writes out what is still buffered and can fail, so it is a separate, checked step;
  // the destructor has no way to report an error.
  void close() {
    if (archive_write_close(a_) != ARCHIVE_OK) fail("cannot finish the archive");
  }

 private:
  // Also serves the constructor when archive_write_new returned null, and libarchive may have no
  // message; both cases print an empty reason.
  [[noreturn]] void fail(const char* what) {
    hError("%s: %s", what, a_ && archive_error_string(a_) ? archive_error_string(a_) : "");
  }
  archive* a_;
};

std::string defaultName(const std::string& board) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  return board + "-" + stamp + ".tar.gz";
}

// A hard link keeps the file's content even if the board deletes it after
// the lock is released; a copy where linking is not possible.
void snapshotFile(const std::string& from, const std::string& to) {
  // Names in the upload listing may contain subdirectories, so the parent is created for each file
  // before linking.
  std::string parent = to.substr(0, to.rfind('/'));
  makeDirectories(parent);
  if (link(from.c_str(), to.c_str()) == 0) return;
  if (!copyFile(from, to)) hError("cannot copy %s: %s", from.c_str(), std::strerror(errno));
}

// The open board's records (a store other than gdbm files) copied into a
// new gdbm file at path, as gdbm holds them (keys and values with their
// NUL), so the dump is the one a gdbm board of these records gives.
GDBM_FILE copyToScratch(const std::string& path) {
  GDBM_FILE dbf = gdbm_open(path.c_str(), 4096, GDBM_NEWDB, 0600, nullptr);
  if (!dbf) hError("cannot create %s: %s", path.c_str(), gdbm_strerror(gdbm_errno));
  for (const std::string& key : boardKeys()) {
    std::string value;
    if (!boardFetch(key, value)) continue;  // not a record the programs can read
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    datum v{value.data(), static_cast<int>(value.size())};
    if (gdbm_store(dbf, k, v, GDBM_REPLACE) != 0) {
      int err = gdbm_errno;
      gdbm_close(dbf);
      hError("cannot write %s: %s", path.c_str(), gdbm_strerror(err));
    }
  }
  return dbf;
}

}  // namespace

int cmdBackup(ToolSite& site, const Args& args) {
  std::string board, output;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-o" || arg == "--output") {
      if (i + 1 >= args.size()) hError("backup: %s needs a file name", arg.c_str());
      output = args[++i];
    } else if (arg.starts_with("--output=")) {
      output = arg.substr(9);
    } else if (board.empty() && !arg.starts_with("-")) {
      board = arg;
    } else {
      badArgument("backup", arg);
    }
  }
  if (board.empty()) hError("backup: which board? (palaver backup BOARD [-o FILE])");
  requireBoardName(board);
  loadSite(site);
  std::string db = boardDbPath(site.config, board);
  if (!boardExists(db)) hError("no board named %s (%s)", board.c_str(), db.c_str());
  if (output.empty()) output = defaultName(board);
  if (pathExists(output)) hError("%s exists already; remove it or name another file", output.c_str());

  // The archive is written beside its final name and renamed at the end, so
  // a failure never leaves a file that looks like a backup.
  std::string partial = output + ".partial-XXXXXX";
  int fd = mkstemp(partial.data());
  if (fd < 0) hError("cannot create %s: %s", partial.c_str(), std::strerror(errno));
  struct PartialFile {
    std::string path;
    bool keep = false;
    ~PartialFile() {
      if (!keep) unlink(path.c_str());
    }
  } partialGuard{partial};
  fchmod(fd, 0600);  // the archive holds password hashes

  // Under the reader lock: the dump and a snapshot of the upload directory.
  // Upload files are linked beside the originals (one file system); the
  // dump goes to a private directory outside the published tree.
  TempDir stage(dataDir(site), ".palaver-backup-");
  TempDir privateStage(privateTempParent(), "palaver-backup-");
  std::vector<Member> members;
  gdbm_count_t records = 0;
  {
    Member dump{kDumpMember, privateStage.path() + "/board.dump"};
    // On PostgreSQL a reader takes no lock and never holds posts back: its
    // snapshot of the records is fixed as the board opens, and the upload
    // files are linked right after it, before the slower walk of the
    // records.
    DBOpen(db, DB_READER);
    std::vector<Member> uploadFiles;
    std::string uploads = boardUploadDir(site.config, board);
    for (const std::string& rel : listFiles(uploads)) {
      Member m{kUploadPrefix + rel, stage.path() + "/uploads/" + rel};
      snapshotFile(uploads + "/" + rel, m.path);
      uploadFiles.push_back(m);
    }
    GDBM_FILE dbf = DBOnFiles() ? DBHandle() : copyToScratch(privateStage.path() + "/" + board + ".db");
    FILE* fp = std::fopen(dump.path.c_str(), "w");
    if (!fp) hError("cannot create %s: %s", dump.path.c_str(), std::strerror(errno));
    if (gdbm_dump_to_file(dbf, fp, GDBM_DUMP_FMT_ASCII) != 0) {
      std::fclose(fp);
      hError("cannot dump %s: %s (see palaver check)", db.c_str(), gdbm_strerror(gdbm_errno));
    }
    if (std::fclose(fp) != 0) hError("cannot write %s: %s", dump.path.c_str(), std::strerror(errno));
    if (gdbm_count(dbf, &records) != 0)
      hError("cannot count the records of %s: %s", db.c_str(), gdbm_strerror(gdbm_errno));
    if (dbf != DBHandle()) gdbm_close(dbf);
    members.push_back(dump);
    members.insert(members.end(), uploadFiles.begin(), uploadFiles.end());
    DBClose();
  }

  std::uint64_t totalBytes = 0;
  for (Member& m : members) {
    struct stat st;
    if (stat(m.path.c_str(), &st) != 0) hError("cannot read %s: %s", m.path.c_str(), std::strerror(errno));
    m.size = static_cast<std::uint64_t>(st.st_size);
    totalBytes += m.size;
  }

  std::string manifest = std::string(kManifestMagic) + "\nboard " + board + "\nrecords " +
                         std::to_string(records) + "\n";
  {
    Progress progress("backup", totalBytes);
    ArchiveWriter writer(fd);
    for (const Member& m : members) {
      std::string hex;
      writer.file(m, hex, progress);
      manifest += hex + " " + std::to_string(m.size) + " " + lineEncode(m.name) + "\n";
    }
    writer.header(kManifestMember, manifest.size());
    writer.data(manifest.data(), manifest.size());
    writer.close();
    progress.done();
  }
  if (fsync(fd) != 0 || ::close(fd) != 0)
    hError("cannot write %s: %s", partial.c_str(), std::strerror(errno));
  // link() never replaces a file that appeared meanwhile.
  if (link(partial.c_str(), output.c_str()) != 0)
    hError("cannot create %s: %s", output.c_str(), std::strerror(errno));
  std::printf("%s: %" PRIu64 " records, %zu upload files, %" PRIu64 " bytes -> %s\n",
              board.c_str(), static_cast<std::uint64_t>(records), members.size() - 1, totalBytes,
              output.c_str());
  return kExitOk;
}
