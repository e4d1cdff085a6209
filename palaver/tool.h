// The site administrator's command-line tool: shared pieces of the commands.
// Every failure ends through hError (one "palaver: ..." line on standard
// error, exit status 2); main turns the exit into an exception so temporary
// files and directories are removed on the way out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "siteconf/site_config.h"

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitProblems = 1;
inline constexpr int kExitError = 2;

// The site the tool works on: the directory holding Palaver.conf.
struct ToolSite {
  std::string dir = ".";
  SiteConfig config;  // RealBasePath made absolute against dir when relative
  SettingsList list;  // every line of Palaver.conf (keys the Center does not read)
};

// The arguments of one command (after its name).
using Args = std::vector<std::string>;

// Reads DIR/Palaver.conf; a missing or incomplete file ends the tool. On a
// site whose store keeps the shared settings (Store = postgresql), those the
// Center saved are read over the local file, as the programs read them
// (Store and StoreConnection stay the file's); shared false reads the local
// file alone (a store without its schema yet).
void loadSite(ToolSite& site, bool shared = true);
// Ends the tool unless name is a board name (0-9, A-Z, a-z, not empty).
void requireBoardName(const std::string& name);
// True when args holds "--help" or "-h".
bool wantsHelp(const Args& args);
// Ends the tool with "unknown option" or "unexpected argument" for an
// argument no command reads.
[[noreturn]] void badArgument(const std::string& command, const std::string& arg);

// ---- files ----

bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
// Regular files under dir (recursively), as paths relative to dir, sorted.
// Symbolic links and other special files are skipped. Empty when dir does
// not exist.
std::vector<std::string> listFiles(const std::string& dir);
// Creates a fresh directory "<parent>/<prefix>XXXXXX" (mode 0700), removed
// with everything in it when the object goes away, unless released.
class TempDir {
 public:
  TempDir(const std::string& parent, const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
// The directory for private scratch files: $TMPDIR, else /tmp. Dumps (they
// hold password hashes) are staged there, never in the published data tree.
std::string privateTempParent();
// Copies a file byte for byte (the target is created, mode 0644 less umask).
// False on any failure (the partial target is removed).
bool copyFile(const std::string& from, const std::string& to);
// mkdir -p with mode 0755 (existing directories are fine).
void makeDirectories(const std::string& path);
// When running as root, gives path the owner and group of reference, so files
// the tool makes stay usable by the user the web server runs the programs as.
void takeOwner(const std::string& path, const std::string& reference);

// ---- checksums ----

// Lower-case hex SHA-256 of a whole file; false when it cannot be read.
bool sha256File(const std::string& path, std::string& hex, std::uint64_t& size);

// ---- output ----

// A progress bar on standard error, drawn only when that is a terminal.
class Progress {
 public:
  Progress(std::string label, std::uint64_t total);
  ~Progress();
  void advance(std::uint64_t by = 1);
  void done();

 private:
  void draw(bool force);
  std::string label_;
  std::uint64_t total_, current_ = 0;
  int lastPercent_ = -1;
  bool active_, finished_ = false;
};

// JSON string literal (quotes included). Bytes that are not UTF-8 are
// written as \u00XX.
std::string jsonString(std::string_view s);
// Bytes outside '!'..'~' (and '%') as %XX: a name on one line of text.
std::string lineEncode(std::string_view s);
// Reverse of lineEncode; false on a malformed escape.
bool lineDecode(std::string_view s, std::string& out);

// ---- the commands ----

int cmdBackup(ToolSite& site, const Args& args);
int cmdRestore(ToolSite& site, const Args& args);
int cmdCheck(ToolSite& site, const Args& args);
int cmdConvert(ToolSite& site, const Args& args);
int cmdList(ToolSite& site, const Args& args);
int cmdStore(ToolSite& site, const Args& args);
int cmdMigrate(ToolSite& site, const Args& args);

// Help texts of the commands (printed by "palaver COMMAND --help").
extern const char kBackupHelp[];
extern const char kRestoreHelp[];
extern const char kCheckHelp[];
extern const char kConvertHelp[];
extern const char kListHelp[];
extern const char kStoreHelp[];
extern const char kMigrateHelp[];

// ---- whole-database helpers (gdbm) ----

// Every key of the database (bytes as stored, NUL included), in gdbm's
// order. Ends the tool when gdbm cannot walk the file.
std::vector<std::string> allKeys(struct gdbm_file_info* dbf);
// The same, reporting a walk gdbm cannot finish: false with gdbm's error
// number in error and the keys found before it.
bool walkKeys(struct gdbm_file_info* dbf, std::vector<std::string>& keys, int& error);
// The value of a raw key as stored; false when missing or unreadable (then
// *error receives gdbm's error number unless it is "not found").
bool fetchRaw(struct gdbm_file_info* dbf, const std::string& key, std::string& value,
              int* error = nullptr);
// The longest key the programs read or write (store/db.cpp).
inline constexpr std::size_t kMaxKeyBytes = 1000;
// A key as the programs store it: its text (1 to kMaxKeyBytes bytes, no
// NUL) and one NUL.
bool storableKey(const std::string& key);
// The helpers above for the open board on either store (boardExists: the
// board at its database path, open or not): keys and values in the form
// gdbm stores them (text and NUL); on PostgreSQL, whose rows hold them
// without the NUL, it is added on reading and dropped on writing (a key that
// is not such a C string is not found and cannot be stored; a value is
// stored up to its first NUL, which is all the programs read of it). Writes
// on PostgreSQL belong to the board's writer transaction: they take effect
// together when the board is closed, or not at all.
bool boardExists(const std::string& db);
bool boardWalk(std::vector<std::string>& keys, int& error);
std::vector<std::string> boardKeys();
bool boardFetch(const std::string& key, std::string& value, int* error = nullptr);
bool boardStore(const std::string& key, const std::string& value);
bool boardDelete(const std::string& key);
// gdbm: writes the file out; PostgreSQL: nothing (the transaction commits
// at DBClose).
bool boardSync();
// "RealBasePath/DataDirectory".
std::string dataDir(const ToolSite& site);

// ---- the backup archive ----
// A gzip-compressed tar archive (GNU format, names as raw bytes) holding:
//   board.dump         the database in gdbm's portable ASCII dump format
//   uploads/<path>     every file of the board's upload directory
//   MANIFEST           last: "palaver-backup 1", "board <name>",
//                      "records <count>", then "<sha256> <size> <member>"
//                      for every other member (names through lineEncode)
inline constexpr const char* kManifestMember = "MANIFEST";
inline constexpr const char* kDumpMember = "board.dump";
inline constexpr const char* kUploadPrefix = "uploads/";
inline constexpr const char* kManifestMagic = "palaver-backup 1";
