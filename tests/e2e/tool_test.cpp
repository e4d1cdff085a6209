// The site administrator's tool, run as an operator runs it: build/bin/palaver
// with arguments, against real sites, gdbm files (or, with
// PALAVER_TEST_STORE=postgresql, the test cluster), upload directories and
// archives.
#include <gdbm.h>
#include <fcntl.h>
#include <iconv.h>
#include <libpq-fe.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// PALAVER_BIN_DIR is a macro the build has to define. Being a compile-time path, it lets the tests
// start the built program from whatever directory they run in.
const std::string kTool = std::string(PALAVER_BIN_DIR) + "/palaver";

// The status is the exit code of a normal exit, or 128 plus the signal number when a signal ended
// the tool. It stays at -1 until the process has been waited for.
struct ToolResult {
  int status = -1;
  std::string out, err;
};

// Starts palaver with args in directory cwd (stdin empty, standard output
// and error to outFd and errFd, its private scratch files in tmpDir when
// given); its pid.
pid_t startTool(const std::string& cwd, const std::vector<std::string>& args, int outFd, int errFd,
                const std::string& tmpDir = "") {
  pid_t pid = fork();
  if (pid == 0) {
    if (!tmpDir.empty()) setenv("TMPDIR", tmpDir.c_str(), 1);
    int nullFd = open("/dev/null", O_RDONLY);
    dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kTool.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Runs palaver with args in directory cwd (stdin empty, stderr not a terminal).
ToolResult runTool(const std::string& cwd, const std::vector<std::string>& args) {
  char outName[] = "/tmp/palaver-tool-out-XXXXXX";
  char errName[] = "/tmp/palaver-tool-err-XXXXXX";
  int outFd = mkstemp(outName), errFd = mkstemp(errName);
  unlink(outName);
  unlink(errName);
  pid_t pid = startTool(cwd, args, outFd, errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  ToolResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (auto [fd, text] : {std::pair{outFd, &r.out}, std::pair{errFd, &r.err}}) {
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
    close(fd);
  }
  return r;
}

// True when the test sites are on the PostgreSQL test cluster.
bool onPostgres() {
  const char* store = std::getenv("PALAVER_TEST_STORE");
  return store && std::string(store) == "postgresql";
}

// One statement on the site's own store (its StoreConnection), parameters
// as bytes; the first column of the first row, "" when none.
std::string storeValue(const Site& site, const std::string& sql, const std::vector<std::string>& params = {}) {
  PGconn* c = PQconnectdb(site.keys.at("StoreConnection").c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string message = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("cannot connect: " + message);
  }
  PGresult* r = pgExecBytes(c, sql, params, 0);
  ExecStatusType st = PQresultStatus(r);
  std::string out = st == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  std::string message = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + message);
  return out;
}

// Every record as stored (keys and values with their NUL bytes). A board in
// PostgreSQL holds them without the NUL: it is added, so both stores compare
// in one form.
std::map<std::string, std::string> gdbmRaw(const std::string& path);
std::map<std::string, std::string> rawDb(const std::string& path) {
  if (!onPostgres()) return gdbmRaw(path);
  std::map<std::string, std::string> records;
  for (const auto& [key, value] : readDb(path)) records[key + '\0'] = value + '\0';
  return records;
}

// The records of a gdbm file as stored.
std::map<std::string, std::string> gdbmRaw(const std::string& path) {
  std::map<std::string, std::string> records;
  GDBM_FILE dbf = gdbm_open(path.c_str(), 0, GDBM_READER, 0, nullptr);
  if (!dbf) throw std::runtime_error("cannot open " + path);
  datum key = gdbm_firstkey(dbf);
  while (key.dptr) {
    datum value = gdbm_fetch(dbf, key);
    records[std::string(key.dptr, key.dsize)] =
        value.dptr ? std::string(value.dptr, value.dsize) : std::string("\x01unreadable");
    free(value.dptr);
    datum next = gdbm_nextkey(dbf, key);
    free(key.dptr);
    key = next;
  }
  gdbm_close(dbf);
  return records;
}

// Every file under dir with its content, by relative path.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  // A missing directory gives the same empty map as an empty one, and empty subdirectories leave
  // no trace either. Tests that care about the directory itself use dataEntries.
  if (!fs::exists(dir)) return files;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = readFile(e.path());
  return files;
}

// Names in the data directory (database files, upload and scratch directories).
std::set<std::string> dataEntries(const Site& site) {
  // A set makes the comparison independent of the order in which the file system lists names. Only
  // direct children are listed, not what lies inside an upload directory.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(site.dir + "/data")) names.insert(e.path().filename());
  return names;
}

// What the data directory holds for these boards: each one's upload
// directory and, on gdbm, its database file.
std::set<std::string> boardEntries(const std::vector<std::string>& boards) {
  std::set<std::string> names;
  for (const std::string& b : boards) {
    names.insert(b);
    if (!onPostgres()) names.insert(b + ".db");
  }
  return names;
}

// True when the site has the board (its file, or its catalogue entry).
bool hasBoard(const Site& site, const std::string& board) {
  try {
    readDb(dbPath(site, board));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// A page without the processor time it ends with.
std::string stable(const std::string& page) {
  std::size_t at = page.find("\n<!-- CPU Time ");
  return at == std::string::npos ? page : page.substr(0, at);
}

// Holds when the first newline is also the last character and the text starts with the program's
// prefix. Empty text, a missing final newline or a second line makes it false.
bool oneLine(const std::string& err) {
  return !err.empty() && err.back() == '\n' && err.find('\n') == err.size() - 1 &&
         err.rfind("palaver: ", 0) == 0;
}

std::string iconvTo(const char* to, const char* from, const std::string& text, bool* ok = nullptr) {
  iconv_t cd = iconv_open(to, from);
  // Room for the worst case: a UTF-8 character takes at most four bytes and uses up at least one
  // input byte. The extra 16 keep the buffer from being empty when the text is.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  // iconv returns -1 on an invalid or incomplete sequence. The result then holds just the part
  // converted before it, so a caller that must know the whole text was converted has to pass ok.
  if (ok) *ok = r != static_cast<size_t>(-1) && inLeft == 0;
  // iconv lowers outLeft by what it writes, so the difference is the length of the result. With 3
  // input bytes the buffer has 28; if 22 are left, 6 bytes were written.
  out.resize(out.size() - outLeft);
  return out;
}

// Gives each test its own site, with a work directory inside it as the tool's current directory.
// Tests that loop over cases replace site and work themselves, and TearDown then removes the site
// that is current at the end.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = makeSite();
    work = site.dir + "/work";
    fs::create_directories(work);
  }
  void TearDown() override { removeSite(site); }
  ToolResult tool(std::vector<std::string> args) {
    // The site option goes in front of the command, as the usage text has it. The vector is taken
    // by value so it can be changed here; tests that need a different site directory call runTool
    // directly.
    args.insert(args.begin(), {"--site", site.dir});
    return runTool(work, args);
  }
  std::string upload(const std::string& board) { return site.dir + "/data/" + board; }
  Site site;
  std::string work;
};

// A board with threads, non-ASCII bytes, a binary upload and an EUC-KR file name.
void makeSampleBoard(const Site& site, const std::string& board) {
  // Article 2 answers article 1, and number 3 is left out so that the numbering has a gap. The
  // Filesize values agree with the files written below: 256 bytes for data.bin and 5 for "hello".
  makeBoard(site, board, {{"Title", "Sample \xc7\xd1\xb1\xdb"}, {"WriteMode", "anybody"}});
  addArticle(site, board, 1, 0, {{"Subject", "first \xc7\xd1"}});
  addArticle(site, board, 2, 1, {{"Filename", "data.bin"}, {"Filesize", "256"}});
  addArticle(site, board, 4, 0, {{"Filename", "\xc7\xd1.txt"}, {"Filesize", "5"}, {"Text", "a\nb\n"}});
  std::string binary;
  // Each byte value occurs once, so code that stops at a NUL, translates line ends or treats the
  // upload as text would alter the content and fail the comparison.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  writeFile(site.dir + "/data/" + board + "/data.bin", binary);
  writeFile(site.dir + "/data/" + board + "/\xc7\xd1.txt", "hello");
}

// ---- usage ----

TEST_F(ToolTest, HelpAndUsageErrors) {
  ToolResult help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"backup", "restore", "check", "convert", "list"}) {
    EXPECT_TRUE(contains(help.out, std::string("  ") + command)) << command;
    ToolResult one = tool({command, "--help"});
    EXPECT_EQ(one.status, 0) << command;
    EXPECT_TRUE(contains(one.out, std::string("Usage: palaver [--site DIR] ") + command)) << command;
    EXPECT_TRUE(contains(one.out, "Exit status")) << command;
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"backup"}, "which board?"},
      {{"backup", "no/such"}, "not a board name"},
      {{"backup", "nosuch"}, "no board named nosuch"},
      {{"backup", "x", "--bogus"}, "unknown option '--bogus'"},
      {{"restore"}, "which archive?"},
      {{"check", "nosuch"}, "no board named nosuch"},
      {{"convert", "nosuch"}, "--to utf-8"},
      {{"list", "extra"}, "unexpected argument 'extra'"},
  };
  for (const Case& c : cases) {
    ToolResult r = tool(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_TRUE(oneLine(r.err)) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
  ToolResult none = tool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(contains(none.err, "Usage:"));
  // A site directory without Palaver.conf.
  ToolResult noSite = runTool(work, {"--site", work, "list"});
  EXPECT_EQ(noSite.status, 2);
  EXPECT_TRUE(oneLine(noSite.err)) << noSite.err;
  EXPECT_TRUE(contains(noSite.err, "Palaver.conf"));
  // An incomplete Palaver.conf: one line, not an HTML page.
  writeFile(work + "/Palaver.conf", "RealBasePath = /tmp\n");
  ToolResult partial = runTool(work, {"--site", work, "list"});
  EXPECT_EQ(partial.status, 2);
  EXPECT_TRUE(oneLine(partial.err)) << partial.err;
  EXPECT_EQ(partial.out, "");
  if (onPostgres()) {
    // The store out of reach: one line naming the cause, for every command.
    Site dead = site;
    dead.keys["StoreConnection"] = "host=127.0.0.1 port=1 dbname=nowhere user=nobody";
    writeConf(dead);
    for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"check", "x"}, {"backup", "x"},
                                          {"restore", "x.tar.gz"}, {"convert", "x", "--to", "utf-8"}}) {
      ToolResult r = tool(args);
      EXPECT_EQ(r.status, 2) << args[0];
      EXPECT_TRUE(oneLine(r.err)) << r.err;
      EXPECT_TRUE(contains(r.err, "The database is not available at the moment")) << r.err;
    }
    writeConf(site);
  }
}

// ---- backup and restore ----

TEST_F(ToolTest, BackupThenRestoreAsAnotherNameIsIdentical) {
  makeSampleBoard(site, "orig");
  writeFile(upload("orig") + "/sub/nested.txt", "nested file");
  ToolResult b = tool({"backup", "orig", "-o", "orig.tar.gz"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "");
  EXPECT_TRUE(contains(b.out, "orig: "));
  struct stat st;
  ASSERT_EQ(stat((work + "/orig.tar.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ToolResult r = tool({"restore", "orig.tar.gz", "--as", "copy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rawDb(dbPath(site, "copy")), rawDb(dbPath(site, "orig")));
  EXPECT_EQ(tree(upload("copy")), tree(upload("orig")));
  EXPECT_EQ(tree(upload("copy")).size(), 3u);
  // No scratch directories are left behind.
  EXPECT_EQ(dataEntries(site), boardEntries({"orig", "copy"}));
  // The board program serves the restored board.
  CgiResult list = get(site, "db=copy");
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(contains(list.out, "first \xc7\xd1"));
  // Without --as the archive's own name is used; an existing board is refused.
  ToolResult again = tool({"restore", "orig.tar.gz"});
  EXPECT_EQ(again.status, 2);
  EXPECT_TRUE(oneLine(again.err));
  EXPECT_TRUE(contains(again.err, "board orig exists")) << again.err;
}

TEST_F(ToolTest, BackupDefaultNameAndNoOverwrite) {
  makeSampleBoard(site, "demo");
  ToolResult b = tool({"backup", "demo"});
  ASSERT_EQ(b.status, 0) << b.err;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(work)) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  // The middle part depends on the time of the run, so only the prefix and the length are
  // compared. The sample name has 27 characters: 5 for "demo-", 15 for date, dash and time, and 7
  // for the extension.
  EXPECT_TRUE(names[0].rfind("demo-", 0) == 0 && names[0].size() == std::string("demo-20261214-101010.tar.gz").size())
      << names[0];
  ToolResult again = tool({"backup", "demo", "-o", names[0]});
  EXPECT_EQ(again.status, 2);
  EXPECT_TRUE(contains(again.err, "exists already"));
  EXPECT_EQ(fs::directory_iterator(work) != fs::directory_iterator(), true);
  // The directory must still hold just the first archive: the refused backup may not leave a
  // partial or temporary file beside it.
  size_t count = 0;
  for (auto& e : fs::directory_iterator(work)) (void)e, ++count;
  EXPECT_EQ(count, 1u);
}

TEST_F(ToolTest, ForceReplacesAnExistingBoard) {
  makeSampleBoard(site, "demo");
  ASSERT_EQ(tool({"backup", "demo", "-o", "demo.tar.gz"}).status, 0);
  auto saved = rawDb(dbPath(site, "demo"));
  auto savedFiles = tree(upload("demo"));
  // The board changes after the backup: a new article, a new file, one gone.
  addArticle(site, "demo", 5, 0, {{"Subject", "later"}});
  writeFile(upload("demo") + "/later.txt", "later");
  fs::remove(upload("demo") + "/data.bin");
  auto changed = rawDb(dbPath(site, "demo"));

  ToolResult refused = tool({"restore", "demo.tar.gz"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(rawDb(dbPath(site, "demo")), changed);

  ToolResult forced = tool({"restore", "demo.tar.gz", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(rawDb(dbPath(site, "demo")), saved);
  EXPECT_EQ(tree(upload("demo")), savedFiles);
  EXPECT_EQ(dataEntries(site), boardEntries({"demo"}));
}

// Rewrites an archive with the system's tar after edit() changed its
// extracted members (the MANIFEST is kept as it was unless edit changes it).
std::string repack(const std::string& work, const std::string& archive, const std::string& name,
                   const std::function<void(const std::string&)>& edit) {
  // Each case unpacks into a directory of its own, so files left by one edit cannot get into the
  // next archive.
  std::string dir = work + "/unpack-" + name;
  fs::create_directories(dir);
  std::string cmd = "tar -xzf '" + work + "/" + archive + "' -C '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tar failed");
  edit(dir);
  std::string out = name + ".tar.gz";
  std::string members;
  // Lists the members that may be packed, with MANIFEST last. Those that do not exist are skipped,
  // which lets an edit delete one; "extra" is there just for the case that adds a foreign member,
  // and another new top-level name would have to be added to this list.
  for (const char* m : {"board.dump", "uploads", "extra", "MANIFEST"})
    if (fs::exists(dir + "/" + m)) members += std::string(" ") + m;
  cmd = "cd '" + dir + "' && tar --format=gnu -czf '" + work + "/" + out + "'" + members;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tar failed");
  fs::remove_all(dir);
  return out;
}

TEST_F(ToolTest, DamagedOrForeignArchivesWriteNothing) {
  makeSampleBoard(site, "demo");
  ASSERT_EQ(tool({"backup", "demo", "-o", "good.tar.gz"}).status, 0);
  std::string good = readFile(work + "/good.tar.gz");

  struct Case {
    std::string name;
    std::string bytes;  // the archive's content
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated", good.substr(0, good.size() / 2), "damaged"});
  cases.push_back({"tail-cut", good.substr(0, good.size() - 12), "damaged"});
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x10;
  cases.push_back({"bit-flipped", flipped, "damaged"});
  cases.push_back({"empty", "", "not a backup archive"});
  cases.push_back({"text", "hello, this is not an archive\n", "not a backup archive"});

  auto addRepacked = [&](const std::string& name, const std::string& message,
                         const std::function<void(const std::string&)>& edit) {
    cases.push_back({name, readFile(work + "/" + repack(work, "good.tar.gz", name, edit)), message});
  };
  addRepacked("member-changed", "does not match its checksum", [](const std::string& dir) {
    std::string p = dir + "/uploads/data.bin";
    std::string s = readFile(p);
    s[10] ^= 1;
    writeFile(p, s);
  });
  addRepacked("dump-changed", "does not match its checksum", [](const std::string& dir) {
    std::string p = dir + "/board.dump";
    std::string s = readFile(p);
    s[s.size() / 2] = s[s.size() / 2] == 'A' ? 'B' : 'A';
    writeFile(p, s);
  });
  addRepacked("member-missing", "is missing", [](const std::string& dir) {
    fs::remove(dir + "/uploads/data.bin");
  });
  addRepacked("member-extra", "not in the MANIFEST", [](const std::string& dir) {
    writeFile(dir + "/uploads/intruder.txt", "x");
  });
  addRepacked("foreign-member", "unexpected member", [](const std::string& dir) {
    writeFile(dir + "/extra", "x");
  });
  addRepacked("no-manifest", "no MANIFEST", [](const std::string& dir) {
    writeFile(dir + "/MANIFEST", "");
    fs::remove(dir + "/MANIFEST");
    writeFile(dir + "/uploads/MANIFEST.keep", "");
  });
  addRepacked("bad-dump", "does not load", [](const std::string& dir) {
    // A dump that is not gdbm's, with a manifest that matches it.
    std::string dump = "this is not a dump\n";
    writeFile(dir + "/board.dump", dump);
    std::string manifest = readFile(dir + "/MANIFEST");
    std::string cmd = "cd '" + dir + "' && sha256sum board.dump | cut -d' ' -f1 > sum";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sha256sum failed");
    std::string sum = readFile(dir + "/sum").substr(0, 64);
    fs::remove(dir + "/sum");
    size_t at = manifest.find(" board.dump\n");
    size_t start = manifest.rfind('\n', manifest.rfind(' ', at - 1)) + 1;
    manifest.replace(start, at - start, sum + " " + std::to_string(dump.size()));
    writeFile(dir + "/MANIFEST", manifest);
  });

  // Hand-made hostile archives: a member climbing out of uploads/, an
  // absolute name and a symbolic link, each listed in a matching MANIFEST.
  for (auto [name, kind] : {std::pair{"climb", "uploads/../../evil.txt"},
                            std::pair{"absolute", "/tmp/evil.txt"},
                            std::pair{"symlink", "symlink"}}) {
    std::string out = work + "/" + name + ".tar.gz";
    std::string script =
        "import hashlib, io, sys, tarfile\n"
        "out, kind = sys.argv[1], sys.argv[2]\n"
        "t = tarfile.open(out, 'w:gz', format=tarfile.GNU_FORMAT)\n"
        "def add(n, data):\n"
        "    i = tarfile.TarInfo(n); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
        "    return '%s %d %s\\n' % (hashlib.sha256(data).hexdigest(), len(data), n)\n"
        "m = 'palaver-backup 1\\nboard demo\\nrecords 0\\n' + add('board.dump', b'')\n"
        "if kind == 'symlink':\n"
        "    i = tarfile.TarInfo('uploads/link'); i.type = tarfile.SYMTYPE; i.linkname = '/etc/passwd'; t.addfile(i)\n"
        "else:\n"
        "    m += add(kind, b'evil')\n"
        "add('MANIFEST', m.encode())\n"
        "t.close()\n";
    writeFile(work + "/make.py", script);
    ASSERT_EQ(std::system(("python3 '" + work + "/make.py' '" + out + "' '" + kind + "'").c_str()), 0);
    cases.push_back({name, readFile(out), kind == std::string("symlink") ? "is not a plain file" : "unexpected member"});
  }

  std::set<std::string> before = dataEntries(site);
  for (const Case& c : cases) {
    writeFile(work + "/case.tar.gz", c.bytes);
    ToolResult r = tool({"restore", "case.tar.gz", "--as", "victim"});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_TRUE(oneLine(r.err)) << c.name << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.name << ": " << r.err;
    EXPECT_EQ(dataEntries(site), before) << c.name;
    EXPECT_FALSE(hasBoard(site, "victim")) << c.name;
    EXPECT_FALSE(fs::exists(site.dir + "/evil.txt") || fs::exists("/tmp/evil.txt")) << c.name;
  }
  // The untouched archive restores.
  EXPECT_EQ(tool({"restore", "good.tar.gz", "--as", "victim"}).status, 0);
}

TEST_F(ToolTest, BackupWhileFourWritersPostKeepsEveryArticleWhole) {
  // Mail and uploads are switched off, so a post amounts to the database write that the backups
  // have to cope with.
  makeBoard(site, "busy", {{"WriteMode", "anybody"}, {"MailToAdmin", "false"},
                           {"MailToSender", "false"}, {"UploadEnable", "false"}});
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The writer number is captured by value because the loop variable changes, and is gone after
    // the loop, while the threads still run. The other captures are references to objects that
    // live until the threads are joined.
    writers.emplace_back([&, w] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // A writer ends after 60 posts, when told to stop, or after 20 seconds, so a slow machine
      // cannot hold up the test without limit.
      for (int i = 0; i < 60 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
        std::string body = "db=busy&mode=writesave&num=0&pName=w" + std::to_string(w) +
                           "&pEmail=&pSubject=s" + std::to_string(i) + "&pPassword=&pText=text+" +
                           std::to_string(w) + "+" + std::to_string(i);
        // Counts only the posts whose request succeeded. The counter is atomic because four
        // threads raise it.
        if (postForm(site, "", body).status == 0) ++posted;
      }
    });
  }
  int backups = 0;
  for (int i = 0; i < 6; ++i) {
    std::string name = "b" + std::to_string(i) + ".tar.gz";
    ToolResult b = tool({"backup", "busy", "-o", name});
    ASSERT_EQ(b.status, 0) << b.err;
    // Each archive is restored at once under its own name while the writers go on, so the records
    // examined are those of the backup and no longer change.
    ToolResult r = tool({"restore", name, "--as", "r" + std::to_string(i)});
    ASSERT_EQ(r.status, 0) << r.err;
    ++backups;
    auto records = readDb(dbPath(site, "r" + std::to_string(i)));
    int last = std::atoi(records["conf.LastNum"].c_str());
    // Each number up to conf.LastNum must have its full set of 13 records. A dump taken in the
    // middle of a post would show an article with some of them lacking, or a LastNum without its
    // article.
    for (int n = 1; n <= last; ++n)
      for (const char* field : {"Name", "Email", "Subject", "Text", "Filename", "Filesize", "Date",
                                "IP", "Domain", "Lines", "Access", "Thread", "Password"})
        EXPECT_TRUE(records.count(std::to_string(n) + "." + field)) << "backup " << i << " article " << n << " " << field;
    // No article beyond conf.LastNum: the dump is one moment.
    EXPECT_FALSE(records.count(std::to_string(last + 1) + ".Name")) << "backup " << i;
  }
  // The flag must be set before the joins, or the test would wait for the writers to run through
  // all their posts.
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(backups, 6);
  // Without a single successful post the backups would have met no writer at all, and the checks
  // above would prove nothing.
  EXPECT_GT(posted.load(), 0);
}

// ---- check ----

// Articles 1 (thread start), 2 (reply to 1, with a 5-byte upload) and 3.
void makeCheckBoard(const Site& site) {
  // This board is consistent: the Filesize of article 2 equals the length of the upload written
  // below. Each case of the check test starts from it and breaks one thing.
  makeBoard(site, "chk");
  addArticle(site, "chk", 1, 0);
  addArticle(site, "chk", 2, 1, {{"Filename", "a.txt"}, {"Filesize", "5"}});
  addArticle(site, "chk", 3, 0);
  writeFile(site.dir + "/data/chk/a.txt", "12345");
}

void setRecords(const Site& site, const std::map<std::string, std::string>& records) {
  // Only the given keys are written and the rest of the board stays, which the cases rely on to
  // bring in one inconsistency at a time.
  writeDb(dbPath(site, "chk"), records);
}

void deleteRecord(const Site& site, const std::string& key) {
  if (onPostgres()) {
    storeValue(site, "DELETE FROM palaver_record WHERE board = 'chk' AND key = $1", {key});
    return;
  }
  GDBM_FILE dbf = gdbm_open(dbPath(site, "chk").c_str(), 0, GDBM_WRITER, 0, nullptr);
  datum k{const_cast<char*>(key.c_str()), static_cast<int>(key.size() + 1)};
  gdbm_delete(dbf, k);
  gdbm_close(dbf);
}

// Lines of the report that name a problem (not the summary or warnings).
std::vector<std::string> problemLines(const std::string& out) {
  // Problems are recognised by the note at the end of the line. Two of the markers lack the
  // closing parenthesis because a reason or a description of the repair follows them.
  std::vector<std::string> lines;
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line))
    if (contains(line, " (repairable)") || contains(line, " (not fixable") || contains(line, " (fixed") ||
        contains(line, " (not fixed)"))
      lines.push_back(line);
  return lines;
}

TEST_F(ToolTest, CheckFindsEachFaultAndRepairsWhatLosesNothing) {
  struct Case {
    std::string name;
    std::function<void(const Site&)> breakIt;
    std::string line;  // expected in the report
    bool fixable;
    std::function<void(const Site&)> afterRepair;  // what the repair must have done
  };
  auto db = [](const Site& s) { return readDb(dbPath(s, "chk")); };
  std::vector<Case> cases = {
      {"missing record", [](const Site& s) { deleteRecord(s, "3.Email"); },
       "chk: article 3: missing records Email", false,
       [&](const Site& s) { EXPECT_EQ(db(s)["3.Text"], "text of article 3"); }},
      {"dangling parent", [](const Site& s) { setRecords(s, {{"3.Thread", "99"}}); },
       "chk: article 3: parent 99 does not exist", true,
       [&](const Site& s) { EXPECT_EQ(db(s)["3.Thread"], "0"); }},
      {"not a number", [](const Site& s) { setRecords(s, {{"3.Thread", "x1"}}); },
       "chk: article 3: Thread 'x1' is not an article number", true,
       [&](const Site& s) { EXPECT_EQ(db(s)["3.Thread"], "0"); }},
      {"loop", [](const Site& s) { setRecords(s, {{"1.Thread", "3"}, {"3.Thread", "2"}}); },
       "chk: article 1: parents form a loop (1 -> 3 -> 2 -> 1)", true,
       [&](const Site& s) {
         auto r = db(s);
         EXPECT_EQ(r["1.Thread"], "0");
         EXPECT_EQ(r["3.Thread"], "2");  // only the cut changes
       }},
      {"self loop", [](const Site& s) { setRecords(s, {{"3.Thread", "3"}}); },
       "chk: article 3: parents form a loop (3 -> 3)", true,
       [&](const Site& s) { EXPECT_EQ(db(s)["3.Thread"], "0"); }},
      {"LastNum low", [](const Site& s) { setRecords(s, {{"conf.LastNum", "1"}}); },
       "chk: conf.LastNum 1 is below the highest article number 3", true,
       [&](const Site& s) { EXPECT_EQ(db(s)["conf.LastNum"], "3"); }},
      {"Filesize wrong", [](const Site& s) { setRecords(s, {{"2.Filesize", "9"}}); },
       "chk: article 2: Filesize 9 but a.txt has 5 bytes", true,
       [&](const Site& s) { EXPECT_EQ(db(s)["2.Filesize"], "5"); }},
      {"Filesize without file", [](const Site& s) { setRecords(s, {{"3.Filesize", "7"}}); },
       "chk: article 3: Filesize 7 but no upload file", true,
       [&](const Site& s) { EXPECT_EQ(db(s)["3.Filesize"], ""); }},
      {"upload missing", [](const Site& s) { fs::remove(s.dir + "/data/chk/a.txt"); },
       "chk: article 2: upload file a.txt is missing", false,
       [&](const Site& s) { EXPECT_EQ(db(s)["2.Filename"], "a.txt"); }},
      {"orphan upload",
       [](const Site& s) {
         writeFile(s.dir + "/data/chk/stray.bin", "stray");
         auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
         fs::last_write_time(s.dir + "/data/chk/stray.bin", old);
       },
       "chk: upload file stray.bin: named by no article", true,
       [](const Site& s) {
         EXPECT_FALSE(fs::exists(s.dir + "/data/chk/stray.bin"));
         EXPECT_EQ(readFile(s.dir + "/logs/lost+found/chk/stray.bin"), "stray");
       }},
      {"unreadable record",
       [](const Site& s) {
         // Damage the key bytes of 3.Text inside the file: gdbm still walks
         // to the record but cannot find it by its (damaged) name.
         setRecords(s, {{"3.Text", "UNIQUE-TEXT-OF-THREE"}});
         std::string path = dbPath(s, "chk");
         std::string bytes = readFile(path);
         size_t at = bytes.find(std::string("3.Text\0UNIQUE", 13));
         ASSERT_NE(at, std::string::npos);
         bytes[at + 4] = 'Q';
         writeFile(path, bytes);
       },
       "chk: database: gdbm cannot walk every record (Malformed bucket hash entry)", true,
       [](const Site& s) {
         // Rebuilt from what gdbm can read; the damaged file is kept.
         EXPECT_TRUE(fs::exists(s.dir + "/logs/lost+found/chk/chk.db.damaged"));
         EXPECT_EQ(readDb(dbPath(s, "chk"))["2.Filename"], "a.txt");
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage inside a gdbm file: a board in PostgreSQL has no such file.
    if (onPostgres() && c.name == "unreadable record") continue;
    removeSite(site);
    site = makeSite();
    work = site.dir;
    makeCheckBoard(site);
    ToolResult clean = tool({"check", "chk"});
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_TRUE(contains(clean.out, "chk: 3 articles, no problems\n")) << clean.out;
    c.breakIt(site);
    auto broken = rawDb(dbPath(site, "chk"));

    ToolResult found = tool({"check", "chk"});
    EXPECT_EQ(found.status, 1) << found.out << found.err;
    EXPECT_TRUE(contains(found.out, c.line + (c.fixable ? " (repairable)" : " (not fixable"))) << found.out;
    EXPECT_TRUE(contains(found.out, "problems")) << found.out;
    EXPECT_EQ(rawDb(dbPath(site, "chk")), broken);  // a check alone changes nothing

    ToolResult repaired = tool({"check", "chk", "--repair"});
    EXPECT_EQ(repaired.status, 1);
    EXPECT_TRUE(contains(repaired.out, c.line + (c.fixable ? " (fixed: " : " (not fixable"))) << repaired.out;
    if (c.afterRepair) c.afterRepair(site);

    // A second check finds only what was reported as not fixable.
    std::vector<std::string> notFixable;
    for (const std::string& line : problemLines(found.out))
      if (contains(line, "(not fixable")) notFixable.push_back(line);
    ToolResult again = tool({"check", "chk"});
    EXPECT_EQ(again.status, notFixable.empty() ? 0 : 1) << again.out;
    EXPECT_EQ(problemLines(again.out), notFixable) << again.out;
  }
}

TEST_F(ToolTest, CheckWarnsAboutAWorldReadableDatabase) {
  if (onPostgres()) GTEST_SKIP() << "a board in PostgreSQL has no file mode";
  makeCheckBoard(site);
  fs::permissions(dbPath(site, "chk"), fs::perms(0644));
  ToolResult r = tool({"check", "chk"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "chk: warning: database file " + dbPath(site, "chk") +
                                  " is readable by every user (mode 0644)"))
      << r.out;
  fs::permissions(dbPath(site, "chk"), fs::perms(0600));
  EXPECT_FALSE(contains(tool({"check", "chk"}).out, "warning"));
}

TEST_F(ToolTest, RecentStrayUploadIsLeftForAPostOnItsWay) {
  makeCheckBoard(site);
  // The file has just been written, so its time of change is inside the one-minute limit. An
  // upload can reach the directory before its article is recorded, and moving it away then would
  // break that post.
  writeFile(site.dir + "/data/chk/incoming.bin", "in flight");
  ToolResult r = tool({"check", "chk", "--repair"});
  // The file is still reported and still counts as a problem, although --repair deliberately
  // leaves it where it is.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "upload file incoming.bin: named by no article; changed in the last minute")) << r.out;
  EXPECT_TRUE(fs::exists(site.dir + "/data/chk/incoming.bin"));
}

// ---- convert ----

// The records that must change and their values after conversion, computed
// with iconv itself from the stored bytes.
struct ConvertCase {
  std::string label;      // conf.CharSet of the board
  const char* decoder;    // what browsers use for that label
  // Records that replace or extend the defaults of makeBoard and addArticle, written as raw bytes
  // in the legacy character set.
  std::map<std::string, std::string> conf, article1;
  std::string fileName;   // upload of article 2, in the legacy set
};

TEST_F(ToolTest, ConvertGivesIconvsOwnUtf8ForEucKrAndShiftJisBoards) {
  std::vector<ConvertCase> cases = {
      {"euc-kr", "CP949",
       {{"Title", "\xc7\xd1\xb1\xdb \xb0\xd4\xbd\xc3\xc6\xc7"}, {"Message", "\xbe\xc8\xb3\xe7"},
        {"HtmlHead", "<b>\xc7\xd1</b>"}},
       // A windows-949 extension syllable (not in EUC-KR proper) and a backslash.
       {{"Name", "\xb1\xe8\xc3\xb6\xbc\xf6"}, {"Subject", "\xb6\x63 C:\\dir"},
        {"Text", "\xc3\xb9 \xc1\xd9\n\xb5\xce\xb9\xf8\xc2\xb0 \\n"}},
       "\xc7\xd1\xb1\xdb.txt"},
      {"x-sjis", "CP932",
       {{"Title", "\x93\xfa\x96\x7b\x8c\xea"}, {"AdminName", "\x8a\xc7\x97\x9d"}},
       // NEC row 13 (windows-31J only), a second byte 0x5C inside a kanji,
       // and a backslash that must stay one (not a yen sign).
       {{"Name", "\x8e\x52\x93\x63"}, {"Subject", "\x87\x40 \x95\x5c C:\\dir"},
        {"Text", "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\n~\\"}},
       "\x95\x5c.txt"},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.label);
    removeSite(site);
    site = makeSite();
    work = site.dir;
    std::map<std::string, std::string> conf = c.conf;
    conf["CharSet"] = c.label;
    makeBoard(site, "conv", conf);
    addArticle(site, "conv", 1, 0, c.article1);
    addArticle(site, "conv", 2, 1, {{"Filename", c.fileName}, {"Filesize", "4"}});
    writeFile(upload("conv") + "/" + c.fileName, "data");
    auto before = readDb(dbPath(site, "conv"));

    // The dry run comes first, on the unconverted board: it has to name the pending rename and yet
    // leave the records as they were.
    ToolResult dry = tool({"convert", "conv", "--to", "utf-8", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(contains(dry.out, "would rename")) << dry.out;
    EXPECT_EQ(readDb(dbPath(site, "conv")), before);

    ToolResult r = tool({"convert", "conv", "--to", "utf-8"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto after = readDb(dbPath(site, "conv"));
    // With equal counts, finding every old key among the new records also proves that none was
    // added.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [key, value] : before) {
      if (key == "conf.CharSet") continue;
      bool ok = false;
      std::string expected = iconvTo("UTF-8", c.decoder, value, &ok);
      // Guards the test's own data: if iconv stopped early, the expected value would be cut short
      // and the comparison would mean little. Plain ASCII records pass through here too and must
      // come out unchanged.
      ASSERT_TRUE(ok) << key;
      EXPECT_EQ(after[key], expected) << key;
    }
    EXPECT_EQ(after["conf.CharSet"], "utf-8");
    EXPECT_TRUE(contains(after["1.Subject"], "C:\\dir"));
    // In strict Shift_JIS the byte 0x5C stands for the yen sign, which is C2 A5 in UTF-8, while
    // CP932 reads it as a backslash. Finding those two bytes would mean the wrong decoder was
    // used.
    EXPECT_FALSE(contains(after["1.Subject"], "\xc2\xa5"));  // no yen sign
    // The upload moved with its record.
    std::string newName = iconvTo("UTF-8", c.decoder, c.fileName);
    EXPECT_EQ(after["2.Filename"], newName);
    // The whole tree is compared, so the file must exist under its new name with its old content,
    // and the legacy name must be gone.
    EXPECT_EQ(tree(upload("conv")), (std::map<std::string, std::string>{{newName, "data"}}));
    EXPECT_EQ(tool({"check", "conv"}).status, 0);
    // Converting again has nothing to do.
    ToolResult again = tool({"convert", "conv", "--to", "utf-8"});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(contains(again.out, "already utf-8"));
  }
}

TEST_F(ToolTest, ConvertRefusesABoardWithAnUnconvertibleRecordAndChangesNothing) {
  makeBoard(site, "conv", {{"CharSet", "euc-kr"}, {"Title", "\xc7\xd1"}});
  addArticle(site, "conv", 1, 0, {{"Subject", "\xc7\xd1\xb1\xdb"}});
  // The bad bytes start at offset 11: 3 bytes for "ok ", 2 for the Korean syllable and 6 for "
  // then ". That is the position the report has to give.
  addArticle(site, "conv", 2, 0, {{"Text", "ok \xc7\xd1 then \xff\xff"},
                                  {"Filename", "\xc7\xd1.txt"}, {"Filesize", "4"}});
  writeFile(upload("conv") + "/\xc7\xd1.txt", "data");
  auto before = rawDb(dbPath(site, "conv"));
  auto files = tree(upload("conv"));
  ToolResult r = tool({"convert", "conv", "--to", "utf-8"});
  EXPECT_EQ(r.status, 2);
  // The offending record is listed on standard output, while standard error carries the single
  // line that says the command was refused.
  EXPECT_TRUE(contains(r.out, "conv: 2.Text: not euc-kr at byte 11\n")) << r.out;
  EXPECT_TRUE(oneLine(r.err)) << r.err;
  EXPECT_TRUE(contains(r.err, "nothing changed"));
  // Article 1 and the upload's name could be converted by themselves, yet they have to stay as
  // they are: the conversion takes the whole board or nothing.
  EXPECT_EQ(rawDb(dbPath(site, "conv")), before);
  EXPECT_EQ(tree(upload("conv")), files);
}

TEST_F(ToolTest, ConvertTakesTheSiteDefaultOrFrom) {
  site.keys["DefaultCharSet"] = "euc-kr";
  // The new key is set only in memory until the configuration is written, and the tool reads the
  // file. The board made next has no CharSet of its own, so the site default decides.
  writeConf(site);
  makeBoard(site, "conv");
  addArticle(site, "conv", 1, 0, {{"Subject", "\xc7\xd1"}});
  ASSERT_EQ(tool({"convert", "conv", "--to", "utf-8"}).status, 0);
  // The EUC-KR bytes C7 D1 are the syllable U+D55C, which UTF-8 writes as ED 95 9C.
  EXPECT_EQ(readDb(dbPath(site, "conv"))["1.Subject"], "\xed\x95\x9c");

  makeBoard(site, "other", {{"CharSet", "iso-8859-1"}});
  addArticle(site, "other", 1, 0, {{"Subject", "\x8a\x80"}});  // Shift_JIS bytes on a mislabelled board
  // --from takes precedence over the board's own label. These bytes also decode as Western
  // characters, so following the label would give a wrong text without an error.
  ASSERT_EQ(tool({"convert", "other", "--to", "utf-8", "--from", "Shift_JIS"}).status, 0);
  EXPECT_EQ(readDb(dbPath(site, "other"))["1.Subject"], iconvTo("UTF-8", "CP932", "\x8a\x80"));

  // The target is checked even though this board is utf-8 by now; an unsupported target is an
  // error and not a conversion with nothing to do.
  ToolResult bad = tool({"convert", "conv", "--to", "latin1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(contains(bad.err, "only --to utf-8"));
}

// ---- list ----

TEST_F(ToolTest, ListShowsTheCataloguesFigures) {
  makeBoard(site, "alpha", {{"WriteMode", "admin"}});
  addArticle(site, "alpha", 1, 0, {{"Filename", "a.bin"}, {"Filesize", "2097152"}});
  addArticle(site, "alpha", 2, 0);
  writeDb(dbPath(site, "empty"), {});
  const std::vector<std::string> visits = {"2026/12/01(10:00) : 'list' from a",
                                           "2026/12/01(11:00) : 'list' from a",
                                           "2026/12/02(10:00) : 'list' from a"};
  if (onPostgres()) {
    // The access records every host counts, kept by the store.
    for (const std::string& line : visits)
      storeValue(site, "INSERT INTO palaver_access (board, line) VALUES ('alpha', $1)", {line});
  } else {
    writeFile(site.dir + "/logs/access_log.alpha", visits[0] + "\n" + visits[1] + "\n" + visits[2] + "\n");
  }
  ToolResult json = tool({"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n"
            "  {\"name\": \"alpha\", \"type\": \"admin\", \"articles\": 2, \"articlesToday\": 0, "
            "\"uploadBytes\": 2097152, \"accessTotal\": 3, \"accessPerDay\": 1, \"accessToday\": 0},\n"
            "  {\"name\": \"empty\", \"type\": \"empty\", \"articles\": 0, \"articlesToday\": 0, "
            "\"uploadBytes\": 0, \"accessTotal\": 0, \"accessPerDay\": 0, \"accessToday\": 0}\n"
            "]\n");
  ToolResult table = tool({"list"});
  ASSERT_EQ(table.status, 0);
  EXPECT_TRUE(contains(table.out, "alpha                admin          2      0         2.0M         3       1       0\n"))
      << table.out;
  EXPECT_TRUE(contains(table.out, "TOTAL")) << table.out;
}

// ---- progress ----

// What the tool writes to standard error when that is a terminal.
std::string terminalStderr(const std::string& cwd, const std::vector<std::string>& args, int& status) {
  int master = -1, slave = -1;
  // The slave end is a real terminal to the process that holds it, so the tool behaves as it would
  // in front of an operator; the parent reads from the master what would appear on the screen.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  pid_t pid = fork();
  if (pid == 0) {
    // One descriptor serves as both input and output, hence the read and write mode. Only standard
    // error is connected to the terminal.
    int nullFd = open("/dev/null", O_RDWR);
    dup2(nullFd, 0);
    dup2(nullFd, 1);
    dup2(slave, 2);
    close(master);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kTool.c_str(), argv.data());
    _exit(127);
  }
  // The parent has to give up its own copy of the slave end. While a copy is open the terminal
  // counts as in use, and the read loop below would never come to an end.
  close(slave);
  std::string text;
  char buf[4096];
  // Reading comes before waitpid because a terminal buffers only a little: a child with more to
  // write would block while the parent waited for it. On Linux the read fails once the last slave
  // descriptor closes, and the negative result ends the loop.
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return text;
}

TEST_F(ToolTest, ProgressBarOnlyOnATerminal) {
  makeSampleBoard(site, "demo");
  int status = -1;
  std::string shown = terminalStderr(work, {"--site", site.dir, "backup", "demo", "-o", "t.tar.gz"}, status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(contains(shown, "backup     [########################################] 100%")) << shown;
  shown = terminalStderr(work, {"--site", site.dir, "check", "demo"}, status);
  EXPECT_TRUE(contains(shown, "] 100%")) << shown;
  // Not a terminal: nothing on standard error (the earlier tests check the
  // same for every command that succeeds).
  EXPECT_EQ(tool({"backup", "demo", "-o", "f.tar.gz"}).err, "");
}

// ---- the board program's order index ----

TEST_F(ToolTest, CheckComparesTheOrderIndexAndRestoreNeverLeavesAStaleOne) {
  makeBoard(site, "idx", {{"WriteMode", "anybody"}, {"MailToAdmin", "false"}, {"MailToSender", "false"}});
  for (int i = 1; i <= 3; ++i) {
    std::string body = "db=idx&mode=writesave&num=" + std::string(i == 3 ? "1" : "0") +
                       "&pName=n&pEmail=&pSubject=s" + std::to_string(i) + "&pPassword=&pText=t";
    ASSERT_EQ(postForm(site, "", body).status, 0);
  }
  // The index: a file beside the board, or the board's rows in the store.
  std::string idx = dbPath(site, "idx") + ".idx";
  auto indexThere = [&] {
    if (onPostgres()) return storeValue(site, "SELECT count(*) FROM palaver_index WHERE board = 'idx'") != "0";
    return fs::exists(idx);
  };
  ASSERT_TRUE(indexThere());
  ASSERT_EQ(tool({"check", "idx"}).status, 0);
  ASSERT_EQ(tool({"backup", "idx", "-o", "idx.tar.gz"}).status, 0);

  // Article 3 re-parented behind the index (conf.LastNum unchanged).
  writeDb(dbPath(site, "idx"), {{"3.Thread", "2"}});
  ToolResult found = tool({"check", "idx"});
  EXPECT_EQ(found.status, 1);
  EXPECT_TRUE(contains(found.out, "idx: order index: article 3: replies to 1 in the index, to 2 in the records (repairable)"))
      << found.out;
  ToolResult repaired = tool({"check", "idx", "--repair"});
  EXPECT_TRUE(contains(repaired.out, "(fixed: index rebuilt from the records)")) << repaired.out;
  EXPECT_EQ(tool({"check", "idx"}).status, 0);

  // Replacing the records in the same file drops the index, which no longer
  // describes them; the next request builds it again.
  ASSERT_EQ(tool({"restore", "idx.tar.gz", "--force"}).status, 0);
  EXPECT_FALSE(indexThere());
  EXPECT_EQ(readDb(dbPath(site, "idx"))["3.Thread"], "1");
  EXPECT_EQ(get(site, "db=idx").status, 0);
  EXPECT_TRUE(indexThere());
  EXPECT_EQ(tool({"check", "idx"}).status, 0);
}

// ---- a PostgreSQL site ----

// A second site beside the test's own, on gdbm files, removed at the end;
// tool() runs the tool on it.
struct GdbmSite {
  explicit GdbmSite(const std::string& work) : site(makeSite()), work(work) {
    useGdbmStore(site);
    writeConf(site);
  }
  ~GdbmSite() { removeSite(site); }
  GdbmSite(const GdbmSite&) = delete;
  GdbmSite& operator=(const GdbmSite&) = delete;
  ToolResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--site", site.dir});
    return runTool(work, args);
  }
  Site site;
  std::string work;
};

// The settings the Center saved for every host are read over the local
// Palaver.conf, as the programs read them (here other data and log
// directories); Store and StoreConnection stay the local file's.
TEST_F(ToolTest, PostgresSiteReadsTheSharedSettingsOverTheLocalFile) {
  if (!onPostgres()) GTEST_SKIP() << "PostgreSQL store only (scripts/pg-test.sh)";
  makeBoard(site, "alpha");
  addArticle(site, "alpha", 1, 0, {{"Filename", "a.txt"}, {"Filesize", "5"}});
  const std::string shared = site.dir + "/shared-data";
  writeFile(shared + "/alpha/a.txt", "12345");
  writeFile(shared + "/alpha/stray.bin", "stray");
  fs::last_write_time(shared + "/alpha/stray.bin", fs::file_time_type::clock::now() - std::chrono::hours(1));
  ToolResult local = tool({"check", "alpha"});
  EXPECT_EQ(local.status, 1);
  EXPECT_TRUE(contains(local.out, "alpha: article 1: upload file a.txt is missing")) << local.out;

  // The whole text as the Center saves it, with other directories, and host
  // keys that must not count (a store on files, a server that is not there).
  std::string text;
  std::stringstream conf(readFile(site.dir + "/Palaver.conf"));
  for (std::string line; std::getline(conf, line);) {
    if (line.rfind("DataDirectory ", 0) == 0) line = "DataDirectory = shared-data";
    if (line.rfind("LogDirectory ", 0) == 0) line = "LogDirectory = shared-logs";
    if (line.rfind("Store", 0) == 0) continue;
    text += line + "\n";
  }
  text += "Store = gdbm\nStoreConnection = host=127.0.0.1 port=1 dbname=nowhere\n";
  storeValue(site, "INSERT INTO palaver_site (name, value) VALUES ('settings', $1) "
                "ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value", {text});

  ToolResult repaired = tool({"check", "alpha", "--repair"});
  EXPECT_EQ(repaired.status, 1) << repaired.out << repaired.err;
  EXPECT_FALSE(contains(repaired.out, "a.txt is missing")) << repaired.out;
  EXPECT_TRUE(contains(repaired.out, "alpha: upload file stray.bin: named by no article (fixed: moved to " +
                                         site.dir + "/shared-logs/lost+found/alpha/stray.bin)"))
      << repaired.out;
  EXPECT_EQ(tool({"check", "alpha"}).status, 0);
  // backup takes the uploads from the shared directory, restore puts them there.
  ASSERT_EQ(tool({"backup", "alpha", "-o", "alpha.tar.gz"}).status, 0);
  ToolResult r = tool({"restore", "alpha.tar.gz", "--as", "beta"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(shared + "/beta/a.txt"), "12345");
  EXPECT_FALSE(fs::exists(site.dir + "/data/beta"));
  EXPECT_EQ(readDb(dbPath(site, "beta")), readDb(dbPath(site, "alpha")));
}

// An archive moves one board between the stores: written on a gdbm site and
// restored into a PostgreSQL site, then changed there, written again and
// restored over the gdbm board; each time the records, the uploads and the
// pages are the same on both.
TEST_F(ToolTest, ArchivesMoveABoardBetweenGdbmAndPostgresql) {
  if (!onPostgres()) GTEST_SKIP() << "PostgreSQL store only (scripts/pg-test.sh)";
  GdbmSite other(work);
  Site& g = other.site;
  auto gTool = [&](std::vector<std::string> args) { return other.tool(std::move(args)); };
  auto post = [](const Site& s, int parent, const std::string& subject) {
    std::string body = "db=trip&mode=writesave&num=" + std::to_string(parent) +
                       "&pName=n&pEmail=&pSubject=" + queryValue(subject) + "&pPassword=pw&pText=t";
    return postForm(s, "", body).status;
  };
  auto samePages = [&](const char* when) {
    for (const char* q : {"db=trip", "db=trip&mode=read&num=2", "db=trip&mode=read&num=5"}) {
      CgiResult onGdbm = get(g, q), onPg = get(site, q);
      EXPECT_EQ(onGdbm.status, 0) << when << " " << q;
      EXPECT_EQ(stable(onPg.out), stable(onGdbm.out)) << when << " " << q;
    }
    // The reads counted the same hits on both.
    EXPECT_EQ(readDb(dbPath(site, "trip")), readDb(dbPath(g, "trip"))) << when;
    EXPECT_EQ(tree(upload("trip")), tree(g.dir + "/data/trip")) << when;
  };

  makeSampleBoard(g, "trip");
  ASSERT_EQ(post(g, 1, "a reply \xc7\xd1"), 0);
  ASSERT_EQ(gTool({"backup", "trip", "-o", "from-gdbm.tar.gz"}).status, 0);
  ToolResult in = tool({"restore", "from-gdbm.tar.gz"});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_TRUE(contains(in.out, "trip: ")) << in.out;
  EXPECT_FALSE(fs::exists(dbPath(site, "trip")));  // rows, no file
  EXPECT_EQ(readDb(dbPath(site, "trip")), readDb(dbPath(g, "trip")));
  EXPECT_TRUE(contains(tool({"list"}).out, "trip ")) << "in the catalogue";
  samePages("gdbm to PostgreSQL");
  ToolResult checked = tool({"check", "trip"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_TRUE(contains(checked.out, "trip: 4 articles, no problems\n")) << checked.out;

  // And back: a post and a new upload on PostgreSQL, over the gdbm board.
  ASSERT_EQ(post(site, 0, "written on PostgreSQL"), 0);
  writeFile(upload("trip") + "/late.txt", "late");
  ASSERT_EQ(tool({"backup", "trip", "-o", "from-pg.tar.gz"}).status, 0);
  EXPECT_EQ(gTool({"restore", "from-pg.tar.gz"}).status, 2);  // the board exists
  ToolResult back = gTool({"restore", "from-pg.tar.gz", "--force"});
  ASSERT_EQ(back.status, 0) << back.err;
  // Stored as the board program stores them: keys and values with their NUL.
  for (const auto& [key, value] : gdbmRaw(dbPath(g, "trip")))
    EXPECT_TRUE(key.back() == '\0' && value.back() == '\0' && key.find('\0') == key.size() - 1) << key;
  samePages("PostgreSQL to gdbm");
  EXPECT_TRUE(contains(get(g, "db=trip").out, "written on PostgreSQL"));
  // The file no article names came along as the board had it.
  ToolResult gChecked = gTool({"check", "trip"});
  EXPECT_EQ(gChecked.status, 1);
  EXPECT_TRUE(contains(gChecked.out, "trip: upload file late.txt: named by no article; changed in the last minute"))
      << gChecked.out;
  EXPECT_TRUE(contains(gChecked.out, "trip: 5 articles, 1 problems")) << gChecked.out;
}

// A restore into PostgreSQL is all or nothing: a record the server refuses
// half-way (here a trigger of the test's own) leaves no board in the
// catalogue, no upload directory, and an existing board (--force) as it was;
// records the programs never store (a key without its NUL, a key longer
// than the programs take) are refused before anything is written. gdbm
// takes such archives as they are.
TEST_F(ToolTest, RestoreIntoPostgresqlIsAllOrNothing) {
  if (!onPostgres()) GTEST_SKIP() << "PostgreSQL store only (scripts/pg-test.sh)";
  GdbmSite other(work);
  Site& g = other.site;
  auto gTool = [&](std::vector<std::string> args) { return other.tool(std::move(args)); };
  // Three archives of a sample board, each with one more record.
  makeSampleBoard(g, "poison");
  writeDb(dbPath(g, "poison"), {{"zz.poison", "the server refuses this one"}});
  makeSampleBoard(g, "long");
  writeDb(dbPath(g, "long"), {{std::string(1001, 'k'), "a key longer than the programs take"}});
  makeSampleBoard(g, "nonul");
  {
    GDBM_FILE dbf = gdbm_open(dbPath(g, "nonul").c_str(), 0, GDBM_WRITER, 0, nullptr);
    ASSERT_NE(dbf, nullptr);
    datum k{const_cast<char*>("nonul"), 5}, v{const_cast<char*>("x"), 2};
    ASSERT_EQ(gdbm_store(dbf, k, v, GDBM_REPLACE), 0);
    gdbm_close(dbf);
  }
  const std::vector<std::string> archives = {"poison", "long", "nonul"};
  for (const std::string& a : archives) ASSERT_EQ(gTool({"backup", a, "-o", a + ".tar.gz"}).status, 0) << a;
  storeValue(site,
          "CREATE FUNCTION refuse_poison() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "IF NEW.key = 'zz.poison'::bytea THEN RAISE EXCEPTION 'poisoned record'; END IF; "
          "RETURN NEW; END $$");
  storeValue(site, "CREATE TRIGGER refuse_poison BEFORE INSERT OR UPDATE ON palaver_record "
                "FOR EACH ROW EXECUTE FUNCTION refuse_poison()");

  const std::set<std::string> entries = dataEntries(site);
  for (const std::string& a : archives) {
    SCOPED_TRACE(a);
    ToolResult r = tool({"restore", a + ".tar.gz", "--as", "fresh"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(oneLine(r.err)) << r.err;
    EXPECT_TRUE(contains(r.err, a == "poison" ? "poisoned record" : "nothing was written")) << r.err;
    EXPECT_FALSE(hasBoard(site, "fresh"));
    EXPECT_EQ(dataEntries(site), entries);
  }
  makeSampleBoard(site, "kept");
  const auto records = readDb(dbPath(site, "kept"));
  const auto files = tree(upload("kept"));
  for (const std::string& a : archives) {
    SCOPED_TRACE(a);
    EXPECT_EQ(tool({"restore", a + ".tar.gz", "--as", "kept", "--force"}).status, 2);
    EXPECT_EQ(readDb(dbPath(site, "kept")), records);
    EXPECT_EQ(tree(upload("kept")), files);
  }
  EXPECT_EQ(dataEntries(site), boardEntries({"kept"}));
  // Without the trigger the same archive restores whole.
  storeValue(site, "DROP TRIGGER refuse_poison ON palaver_record");
  ASSERT_EQ(tool({"restore", "poison.tar.gz", "--as", "fresh"}).status, 0);
  EXPECT_EQ(readDb(dbPath(site, "fresh")), readDb(dbPath(g, "poison")));
  // gdbm files take every archive, records as they were.
  for (const std::string& a : archives) {
    ASSERT_EQ(gTool({"restore", a + ".tar.gz", "--as", a + "copy"}).status, 0) << a;
    EXPECT_EQ(gdbmRaw(dbPath(g, a + "copy")), gdbmRaw(dbPath(g, a))) << a;
  }
}


// A restore killed outright (SIGKILL) leaves the whole board or no trace of
// it: no catalogue entry, no record, and at most the archive's own upload
// files, which a plain restore (no --force) then replaces. On PostgreSQL
// the kill comes at chosen points: the restore waiting for the board's
// writer lock (held by the test), and storing its first, a middle and its
// last record (a trigger waits there for a lock the test holds). On both
// stores it also comes after delays spread over an unkilled restore's run.
TEST_F(ToolTest, RestoreKilledAnywhereLeavesTheWholeBoardOrNoTrace) {
  makeSampleBoard(site, "orig");
  ASSERT_EQ(tool({"backup", "orig", "-o", "orig.tar.gz"}).status, 0);
  const auto records = rawDb(dbPath(site, "orig"));
  const auto files = tree(upload("orig"));
  ASSERT_GE(records.size(), 6u);
  ASSERT_FALSE(files.empty());
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closeDevNull{devNull};
  const std::string tarball = work + "/orig.tar.gz";
  // A killed run leaves its private scratch directory: here, not in /tmp.
  const std::string scratch = site.dir + "/scratch";
  fs::create_directories(scratch);
  auto startRestore = [&](const std::string& board) {
    return startTool(work, {"--site", site.dir, "restore", tarball, "--as", board}, devNull, devNull,
                     scratch);
  };
  auto killed = [](pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  };
  // The board is whole, or there is no trace of it; then a plain restore of
  // the archive succeeds (or, over the whole board, is refused).
  auto wholeOrNothing = [&](const std::string& board, bool mustBeNothing) {
    SCOPED_TRACE(board);
    if (hasBoard(site, board)) {
      if (mustBeNothing) {
        ADD_FAILURE() << "the killed restore left the board, " << rawDb(dbPath(site, board)).size()
                      << " records";
        return;
      }
      EXPECT_EQ(rawDb(dbPath(site, board)), records);
      EXPECT_EQ(tree(upload(board)), files);
      ToolResult again = tool({"restore", "orig.tar.gz", "--as", board});
      EXPECT_EQ(again.status, 2);
      EXPECT_TRUE(contains(again.err, "board " + board + " exists")) << again.err;
      return;
    }
    if (onPostgres()) {
      EXPECT_EQ(storeValue(site, "SELECT count(*) FROM palaver_board WHERE name = $1", {board}), "0");
      EXPECT_EQ(storeValue(site, "SELECT count(*) FROM palaver_record WHERE board = $1", {board}), "0");
      EXPECT_EQ(storeValue(site, "SELECT count(*) FROM palaver_index WHERE board = $1", {board}), "0");
    }
    const auto left = tree(upload(board));
    EXPECT_TRUE(left.empty() || left == files) << left.size() << " files";
    ToolResult plain = tool({"restore", "orig.tar.gz", "--as", board});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(rawDb(dbPath(site, board)), records);
    EXPECT_EQ(tree(upload(board)), files);
  };
  std::vector<std::string> boards = {"orig"};

  if (onPostgres()) {
    // The session that holds the locks the restore waits for.
    PGconn* holder = PQconnectdb(site.keys.at("StoreConnection").c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    struct Finish {
      PGconn* c;
      ~Finish() { PQfinish(c); }
    } finish{holder};
    auto holderRun = [&](const std::string& sql, const std::vector<std::string>& params) {
      std::vector<const char*> values;
      for (const std::string& p : params) values.push_back(p.c_str());
      PGresult* r = PQexecParams(holder, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
      bool ok = PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK;
      std::string message = PQresultErrorMessage(r);
      PQclear(r);
      if (!ok) throw std::runtime_error(sql + ": " + message);
    };
    storeValue(site, "CREATE TABLE restore_kill (at integer NOT NULL)");
    storeValue(site, "INSERT INTO restore_kill VALUES (2147483647)");
    storeValue(site,
               "CREATE FUNCTION restore_kill_wait() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "IF (SELECT count(*) FROM palaver_record WHERE board = NEW.board) >= (SELECT at FROM restore_kill) "
               "THEN PERFORM pg_advisory_xact_lock(hashtextextended('restore-kill:' || current_schema(), 0)); "
               "END IF; RETURN NEW; END $$");
    storeValue(site, "CREATE TRIGGER restore_kill_wait BEFORE INSERT ON palaver_record "
                     "FOR EACH ROW EXECUTE FUNCTION restore_kill_wait()");
    const int n = static_cast<int>(records.size());
    struct Point {
      const char* what;
      int at;  // records stored before the wait; -1: the board's writer lock
    } points[] = {{"waiting for the board's writer lock", -1},
                  {"storing the first record", 0},
                  {"storing a middle record", n / 2},
                  {"storing the last record", n - 1}};
    int i = 0;
    for (const Point& p : points) {
      SCOPED_TRACE(p.what);
      const std::string board = "killed" + std::to_string(i++);
      boards.push_back(board);
      // The key the restore waits for, as the store and the trigger name it.
      const std::string key = p.at < 0 ? "hashtextextended('palaver.board:' || octet_length(current_schema()) || ':' || "
                                         "current_schema() || ':' || $1, 0)"
                                       : "hashtextextended('restore-kill:' || current_schema() || $1, 0)";
      const std::string param = p.at < 0 ? board : "";
      storeValue(site, "UPDATE restore_kill SET at = $1::text::integer",
                 {std::to_string(p.at < 0 ? 2147483647 : p.at)});
      holderRun("SELECT pg_advisory_lock(" + key + ")", {param});
      pid_t pid = startRestore(board);
      // The restore's server process, once it waits for the lock (ten
      // seconds at most).
      std::string waiter;
      for (int tries = 0; tries < 1000 && waiter.empty(); ++tries) {
        waiter = storeValue(site,
                            "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
                            "classid::bigint = ((" + key + ") >> 32) & 4294967295 AND "
                            "objid::bigint = (" + key + ") & 4294967295",
                            {param});
        if (waiter.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_FALSE(waiter.empty()) << "the restore never reached the point";
      EXPECT_TRUE(killed(pid));
      holderRun("SELECT pg_advisory_unlock_all()", {});
      // The server has dropped the killed restore's transaction.
      for (int tries = 0; tries < 1000 && !waiter.empty(); ++tries) {
        if (storeValue(site, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::text::integer", {waiter}) == "0")
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      wholeOrNothing(board, true);
    }
    storeValue(site, "DROP TRIGGER restore_kill_wait ON palaver_record");
  }

  // Kills after delays spread over an unkilled restore's run (fewer on
  // PostgreSQL, whose chosen points came first).
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(tool({"restore", "orig.tar.gz", "--as", "timed"}).status, 0);
  const auto run = std::chrono::steady_clock::now() - started;
  boards.push_back("timed");
  const int rounds = onPostgres() ? 2 : 4;
  for (int i = 0; i < rounds; ++i) {
    const std::string board = "timed" + std::to_string(i);
    boards.push_back(board);
    pid_t pid = startRestore(board);
    std::this_thread::sleep_for(run * (i + 1) / (rounds + 1));
    killed(pid);
    wholeOrNothing(board, false);
  }

  // An upload directory of no board: the archive's own files (left by a run
  // killed between placing them and making the board) are replaced as they
  // are, any others only with --force.
  for (const auto& [name, content] : files) writeFile(upload("left") + "/" + name, content);
  ToolResult overLeft = tool({"restore", "orig.tar.gz", "--as", "left"});
  EXPECT_EQ(overLeft.status, 0) << overLeft.err;
  EXPECT_EQ(rawDb(dbPath(site, "left")), records);
  EXPECT_EQ(tree(upload("left")), files);
  boards.push_back("left");
  // (Here: other bytes in an archive file's name, and the archive's files
  // beside a link.)
  writeFile(upload("stray") + "/data.bin", "not the archive's");
  for (const auto& [name, content] : files) writeFile(upload("linked") + "/" + name, content);
  fs::create_symlink("data.bin", upload("linked") + "/link.bin");
  for (const char* board : {"stray", "linked"}) {
    SCOPED_TRACE(board);
    ToolResult refused = tool({"restore", "orig.tar.gz", "--as", board});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(contains(refused.err, "exists without a board; use --force")) << refused.err;
    EXPECT_FALSE(hasBoard(site, board));
  }
  EXPECT_TRUE(fs::is_symlink(upload("linked") + "/link.bin"));
  ASSERT_EQ(tool({"restore", "orig.tar.gz", "--as", "stray", "--force"}).status, 0);
  EXPECT_EQ(tree(upload("stray")), files);
  boards.push_back("stray");

  // Nothing else in the data directory but the killed runs' scratch
  // directories.
  std::set<std::string> entries;
  for (const std::string& name : dataEntries(site))
    if (!name.starts_with(".palaver-restore-")) entries.insert(name);
  std::set<std::string> expected = boardEntries(boards);
  expected.insert("linked");
  EXPECT_EQ(entries, expected);
}

}  // namespace
