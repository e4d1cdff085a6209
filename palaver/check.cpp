// palaver check: reads a whole board and reports damage, one line each;
// --repair fixes what can be fixed without losing anything.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gdbm.h>

#include "cgikit/error.h"
#include "palaver/tool.h"
#include "store/db.h"
#include "store/order_index.h"
#include "store/records.h"

const char kCheckHelp[] =
    "Usage: palaver [--site DIR] check BOARD [--repair]\n"
    "\n"
    "Reads the whole board under its reader lock and reports, one line each\n"
    "with the article number or file name:\n"
    "  - an article missing some of its thirteen records\n"
    "  - a Thread record naming an article that does not exist, or parents\n"
    "    that form a loop\n"
    "  - conf.LastNum below the highest article number\n"
    "  - a Filesize record that disagrees with its upload file\n"
    "  - an article naming an upload file that is missing\n"
    "  - upload files no article names\n"
    "  - records gdbm cannot read\n"
    "and warns about a database file every user of the machine may read.\n"
    "A summary line ends the report.\n"
    "\n"
    "On a PostgreSQL site the records are read from one snapshot, which holds\n"
    "no post back (an upload added or removed while the check runs may be\n"
    "reported: check again); --repair holds the board's writer lock and its\n"
    "fixes take effect together, in one transaction. There is no database\n"
    "file, so no file mode to warn about, no gdbm recovery, and no order\n"
    "index file to compare.\n"
    "\n"
    "  --repair   under the writer lock, fix what loses nothing: conf.LastNum\n"
    "             raised, a missing or looping parent made a top-level\n"
    "             article, Filesize set from the file, upload files no article\n"
    "             names moved to LOGDIR/lost+found/BOARD/ (files changed in\n"
    "             the last minute are left: a post may be on its way), and a\n"
    "             database gdbm cannot walk rebuilt by gdbm's recovery from\n"
    "             every record it can read (the damaged file is kept in\n"
    "             lost+found). It never deletes an article or its text; what\n"
    "             it cannot fix it says.\n"
    "\n"
    "Exit status: 0 no problems, 1 problems found (fixed or not), 2 error.\n";

namespace {

// Files this young may belong to a post that has written its upload and
// waits for the writer lock; they are not moved away.
constexpr std::time_t kUploadGraceSeconds = 60;

// What readRecords keeps of one article: which records it could read and the three values later
// checks compare. An empty string may mean an empty record or none at all; only the bits in fields
// tell them apart.
struct Article {
  unsigned fields = 0;  // bit i: kArticleFields[i] is present
  std::string thread, filename, filesize;
};

// State shared by the checks. articles is ordered by number, so reports come in ascending order
// and its last key is the highest article. Fixes write to the database but leave articles as first
// read.
struct CheckRun {
  std::string board, db, uploads;
  bool repair = false;
  const ToolSite* site = nullptr;
  std::map<long long, Article> articles;
  std::string lastNum;
  bool hasLastNum = false;
  // With --repair each problem ends up in fixed or unfixable; without it fixed stays 0 and
  // problems - unfixable is the number that could be repaired. Warnings do not change the exit
  // status.
  int problems = 0, fixed = 0, unfixable = 0, warnings = 0;
};

// One problem line. fix is called only with --repair and returns what it
// did ("" when it could not); an empty fix: nothing can fix the problem.
void report(CheckRun& run, const std::string& what, const std::function<std::string()>& fix) {
  ++run.problems;
  std::string outcome;
  // problemNoFix passes nullptr, which makes an empty function that tests false here. This comes
  // before the look at run.repair, so such a problem reads "not fixable" in both modes.
  if (!fix) {
    ++run.unfixable;
    outcome = "not fixable";
  } else if (!run.repair) {
    outcome = "repairable";
  } else {
    std::string done = fix();
    if (!done.empty()) {
      ++run.fixed;
      outcome = "fixed: " + done;
    } else {
      ++run.unfixable;
      outcome = "not fixed";
    }
  }
  std::printf("%s: %s (%s)\n", run.board.c_str(), what.c_str(), outcome.c_str());
}

void problemNoFix(CheckRun& run, const std::string& what) { report(run, what, nullptr); }
void problemFix(CheckRun& run, const std::string& what, const std::function<std::string()>& fix) {
  report(run, what, fix);
}

// Stored keys and values count their closing NUL in the length. One trailing NUL is dropped, so
// the ten stored bytes of "12.Thread" become nine that compare equal to plain text.
std::string stripNul(const std::string& raw) {
  return !raw.empty() && raw.back() == '\0' ? raw.substr(0, raw.size() - 1) : raw;
}

// "<n>.<Field>": article number and field index, or false.
bool parseArticleKey(const std::string& key, long long& num, int& field) {
  // At most 18 digits fit a long long, so atoll cannot overflow. "12.Thread" gives 12, while
  // "0.Thread" and "012.Thread" are refused, so no two keys stand for the same record.
  size_t dot = key.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 18 || key[0] == '0') return false;
  for (size_t i = 0; i < dot; ++i)
    if (key[i] < '0' || key[i] > '9') return false;
  std::string_view name(key.data() + dot + 1, key.size() - dot - 1);
  for (size_t i = 0; i < kArticleFields.size(); ++i) {
    if (kArticleFields[i] == name) {
      num = std::atoll(key.substr(0, dot).c_str());
      field = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// A sign, a blank, an empty string or more than 18 digits fails and leaves value untouched.
bool decimal(const std::string& s, long long& value) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::atoll(s.c_str());
  return true;
}

void storeText(const std::string& key, const std::string& value) { DBStore(key, value); }

// Every key gdbm can walk to. When the walk breaks off (a damaged bucket),
// the records the programs read are looked up by name instead: the thirteen
// fields of every number up to the highest seen or conf.LastNum, and the
// settings. With --repair the file is rebuilt by gdbm's recovery from every
// record it can still read; the damaged file is kept in lost+found.
std::vector<std::string> recordKeys(CheckRun& run, bool& byName) {
  byName = false;
  std::vector<std::string> keys;
  int error = 0;
  if (boardWalk(keys, error)) return keys;
  bool rebuilt = false;
  problemFix(run, std::string("database: gdbm cannot walk every record (") + gdbm_strerror(error) + ")",
             [&run, &rebuilt]() -> std::string {
               std::string logs = logDir(run.site->config);
               if (logs.empty()) return "";
               gdbm_recovery rcvr{};
               if (gdbm_recover(DBHandle(), &rcvr, GDBM_RCVR_BACKUP | GDBM_RCVR_FORCE) != 0)
                 return "";
               rebuilt = true;
               std::string kept = logs + "/lost+found/" + run.board + "/" +
                                  run.db.substr(run.db.rfind('/') + 1) + ".damaged";
               makeDirectories(kept.substr(0, kept.rfind('/')));
               for (int k = 1; pathExists(kept); ++k)
                 kept = kept.substr(0, kept.rfind(".damaged")) + ".damaged" + std::to_string(k);
               std::string backup = rcvr.backup_name ? rcvr.backup_name : "";
               free(rcvr.backup_name);
               if (!backup.empty() && rename(backup.c_str(), kept.c_str()) != 0 &&
                   (!copyFile(backup, kept) || unlink(backup.c_str()) != 0))
                 hError("cannot move %s to %s: %s", backup.c_str(), kept.c_str(), std::strerror(errno));
               return "rebuilt from " + std::to_string(rcvr.recovered_keys) + " readable records, " +
                      std::to_string(rcvr.failed_keys + rcvr.failed_buckets) +
                      " unreadable; the damaged file is " + kept;
             });
  if (rebuilt && walkKeys(DBHandle(), keys, error)) return keys;
  // gdbm refuses every call on a handle that met damage; a fresh handle can
  // still look records up by name.
  if (!rebuilt) DBOpen(run.db, run.repair ? DB_WRITER : DB_READER);

  long long highest = 0;
  for (const std::string& raw : keys) {
    long long num;
    int field;
    if (parseArticleKey(stripNul(raw), num, field)) highest = std::max(highest, num);
  }
  // conf.LastNum may name more articles than the walk reached (bounded, in
  // case the record itself is damaged).
  std::string last;
  if (fetchRaw(DBHandle(), confKey("LastNum") + '\0', last))
    highest = std::max(highest, std::min(std::atoll(stripNul(last).c_str()), highest + 1000000));
  byName = true;
  keys.clear();
  for (std::string_view name : kConfNames) keys.push_back(confKey(name) + '\0');
  for (long long n = 1; n <= highest; ++n)
    for (std::string_view field : kArticleFields)
      keys.push_back(articleKey(static_cast<int>(n), field) + '\0');
  return keys;
}

// Reads every record once: articles, conf.LastNum, unreadable records.
void readRecords(CheckRun& run) {
  bool byName = false;
  std::vector<std::string> keys = recordKeys(run, byName);
  Progress progress("check", keys.size());
  for (const std::string& raw : keys) {
    progress.advance();
    std::string key = stripNul(raw), value;
    int error = 0;
    if (!boardFetch(raw, value, &error)) {
      if (error == 0 && byName) continue;  // looked up by name and not there
      problemNoFix(run, "record " + lineEncode(key) + ": gdbm cannot read it (" +
                            (error ? gdbm_strerror(error) : "not found by its own key") + ")");
      continue;
    }
    value = stripNul(value);
    // A value is a C string: what the programs read ends at its first NUL.
    value = value.substr(0, value.find('\0'));
    long long num;
    int field;
    if (parseArticleKey(key, num, field)) {
      Article& a = run.articles[num];
      a.fields |= 1u << field;
      if (kArticleFields[field] == "Thread") a.thread = value;
      if (kArticleFields[field] == "Filename") a.filename = value;
      if (kArticleFields[field] == "Filesize") a.filesize = value;
    } else if (key == "conf.LastNum") {
      run.hasLastNum = true;
      run.lastNum = value;
    }
  }
  progress.done();
}

void checkMissingRecords(CheckRun& run) {
  // One bit per field: with thirteen fields, 1 << 13 is 8192, and one less is 8191, thirteen set
  // bits.
  const unsigned all = (1u << kArticleFields.size()) - 1;
  for (const auto& [num, a] : run.articles) {
    if (a.fields == all) continue;
    std::string missing;
    for (size_t i = 0; i < kArticleFields.size(); ++i)
      if (!(a.fields & (1u << i))) missing += (missing.empty() ? "" : ", ") + std::string(kArticleFields[i]);
    problemNoFix(run, "article " + std::to_string(num) + ": missing records " + missing);
  }
}

// A parent counts as existing only if its Thread record was read; other records alone are not
// enough. The literal 11 must stay the index of Thread in kArticleFields, as readRecords sets the
// bits by that index.
bool hasThread(const CheckRun& run, long long num) {
  auto it = run.articles.find(num);
  return it != run.articles.end() && (it->second.fields & (1u << 11));
}

// checkThreads reads a Thread of 0 as "no parent". Only this record is overwritten, so replies to
// the article stay attached to it.
std::string makeTopLevel(long long num) {
  storeText(articleKey(static_cast<int>(num), "Thread"), "0");
  return "now a top-level article";
}

void checkThreads(CheckRun& run) {
  // Dangling parents first: a loop is looked for only among real parents.
  std::map<long long, long long> parent;
  for (const auto& [num, a] : run.articles) {
    if (!(a.fields & (1u << 11))) continue;
    long long p;
    if (!decimal(a.thread, p)) {
      long long n = num;
      problemFix(run, "article " + std::to_string(num) + ": Thread '" + lineEncode(a.thread) + "' is not an article number",
                 [n] { return makeTopLevel(n); });
      continue;
    }
    if (p != 0 && !hasThread(run, p)) {
      long long n = num;
      problemFix(run, "article " + std::to_string(num) + ": parent " + std::to_string(p) + " does not exist",
                 [n] { return makeTopLevel(n); });
      continue;
    }
    // Articles reported above never enter the map, so a chain that reaches one ends there, as it
    // would after the repair.
    if (p != 0) parent[num] = p;
  }
  // Loops: follow each chain once; a chain that meets itself is a loop, cut
  // at its smallest article number (the one whose parent is newer than it).
  std::map<long long, int> state;  // 1 on the current path, 2 finished
  for (const auto& [start, unused] : parent) {
    (void)unused;
    std::vector<long long> path;
    long long n = start;
    // Climbs until it meets a top-level article, a finished one or one on the current path.
    // state[n] creates missing entries as 0, unvisited. Finished articles stop the walk, so shared
    // ancestors are followed once and a loop is reported once.
    while (n != 0 && state[n] == 0) {
      state[n] = 1;
      path.push_back(n);
      auto it = parent.find(n);
      n = it == parent.end() ? 0 : it->second;
    }
    if (n != 0 && state[n] == 1) {
      // Only the path from the meeting point on is the loop. With parents 3 -> 5, 5 -> 7, 7 -> 9
      // and 9 -> 5, the walk from 3 collects 3, 5, 7, 9 and returns to 5. The loop is 5, 7, 9, the
      // cut falls on 5, and article 3 keeps its parent.
      auto from = std::find(path.begin(), path.end(), n);
      std::vector<long long> loop(from, path.end());
      long long cut = *std::min_element(loop.begin(), loop.end());
      std::string chain;
      for (long long k : loop) chain += std::to_string(k) + " -> ";
      chain += std::to_string(n);
      problemFix(run, "article " + std::to_string(cut) + ": parents form a loop (" + chain + ")",
                 [cut] { return makeTopLevel(cut); });
    }
    for (long long k : path) state[k] = 2;
  }
}

void checkLastNum(CheckRun& run) {
  if (run.articles.empty()) return;
  long long highest = run.articles.rbegin()->first;
  long long last = 0;
  // A missing record counts as 0. Text that decimal refuses still yields its leading digits, so
  // "12x" is compared as 12. A LastNum above the highest article is accepted.
  if (run.hasLastNum && !decimal(run.lastNum, last)) last = std::atoll(run.lastNum.c_str());
  if (last >= highest) return;
  problemFix(run, "conf.LastNum " + std::to_string(last) + " is below the highest article number " +
                      std::to_string(highest),
             [highest] {
               storeText(confKey("LastNum"), std::to_string(highest));
               return "conf.LastNum is now " + std::to_string(highest);
             });
}

// Accepts a name only if joining it to the upload directory gives an entry directly inside it; a
// slash could lead elsewhere.
bool plainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void checkUploads(CheckRun& run) {
  for (const auto& [num, a] : run.articles) {
    std::string where = "article " + std::to_string(num) + ": ";
    // Bit 5 is the index of Filesize in kArticleFields. An absent record is left to
    // checkMissingRecords.
    bool hasSize = a.fields & (1u << 5);
    if (a.filename.empty()) {
      if (hasSize && !a.filesize.empty()) {
        long long n = num;
        problemFix(run, where + "Filesize " + lineEncode(a.filesize) + " but no upload file",
                   [n] {
                     storeText(articleKey(static_cast<int>(n), "Filesize"), "");
                     return std::string("Filesize emptied");
                   });
      }
      continue;
    }
    if (!plainFileName(a.filename)) {
      problemNoFix(run, where + "upload file name '" + lineEncode(a.filename) + "' is outside the upload directory");
      continue;
    }
    struct stat st;
    std::string path = run.uploads + "/" + a.filename;
    // lstat does not follow links, so a symbolic link counts as missing, just like a directory.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      problemNoFix(run, where + "upload file " + lineEncode(a.filename) + " is missing");
      continue;
    }
    // Sizes are compared as text, the way they are stored: for a file of 120 bytes, "0120" or an
    // empty Filesize is a mismatch.
    std::string size = std::to_string(st.st_size);
    if (hasSize && a.filesize != size) {
      long long n = num;
      problemFix(run, where + "Filesize " + lineEncode(a.filesize) + " but " + lineEncode(a.filename) +
                          " has " + size + " bytes",
                 [n, size] {
                   storeText(articleKey(static_cast<int>(n), "Filesize"), size);
                   return "Filesize is now " + size;
                 });
    }
  }

  // Each non-empty Filename keeps its file from being moved, even a name with a slash that was
  // reported above.
  std::set<std::string> named;
  for (const auto& [num, a] : run.articles)
    if (!a.filename.empty()) named.insert(a.filename);
  std::string logs = logDir(run.site->config);
  for (const std::string& rel : listFiles(run.uploads)) {
    if (named.count(rel)) continue;
    std::string what = "upload file " + lineEncode(rel) + ": named by no article";
    if (logs.empty()) {
      problemNoFix(run, what + " (LogDirectory is off: no lost+found)");
      continue;
    }
    std::string from = run.uploads + "/" + rel;
    struct stat st;
    // At time 1000 the limit is 940: a file changed at 970 is left, one changed at 930 may be
    // moved. The file left behind still counts as a problem.
    if (lstat(from.c_str(), &st) == 0 && st.st_mtime > std::time(nullptr) - kUploadGraceSeconds) {
      problemNoFix(run, what + "; changed in the last minute, so a post may be on its way");
      continue;
    }
    std::string lost = logs + "/lost+found/" + run.board;
    problemFix(run, what, [from, rel, lost, &run] {
      std::string to = lost + "/" + rel;
      // A taken name gets a suffix built anew from rel: a.png, a.png.1, a.png.2. Directories are
      // then made from the final path, as rel may contain some itself.
      for (int k = 1; pathExists(to); ++k) to = lost + "/" + rel + "." + std::to_string(k);
      makeDirectories(to.substr(0, to.rfind('/')));
      takeOwner(lost, run.uploads);
      // rename cannot cross file systems and fails with EXDEV. Only then is the file copied, and
      // the source is unlinked after the copy succeeded, so a failed copy leaves the upload in
      // place.
      if (rename(from.c_str(), to.c_str()) != 0) {
        if (errno != EXDEV || !copyFile(from, to) || unlink(from.c_str()) != 0)
          hError("cannot move %s to %s: %s", from.c_str(), to.c_str(), std::strerror(errno));
      }
      return "moved to " + lineEncode(to);
    });
  }
}

void checkFileMode(CheckRun& run) {
  if (!DBOnFiles()) return;  // the store's own access rules guard the records
  struct stat st;
  if (stat(run.db.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
    ++run.warnings;
    std::printf("%s: warning: database file %s is readable by every user (mode %04o)\n",
                run.board.c_str(), run.db.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  }
}

// Derived data kept beside the records: the board program's order index
// (<board>.db.idx, or its rows in the store). It is compared with a full pass over the records and,
// with --repair, rebuilt from them. A board without an index has nothing to
// compare: the next request builds one. Runs with the database closed, as
// both functions take the board's lock themselves.
void checkDerivedData(CheckRun& run) {
  if (!hasOrderIndex(run.db)) return;
  std::vector<std::string> differences;
  if (verifyOrderIndex(run.db, differences)) return;
  bool rebuilt = false;
  for (const std::string& line : differences) {
    problemFix(run, "order index: " + line, [&run, &rebuilt]() -> std::string {
      if (!rebuilt) rebuildOrderIndex(run.db);
      rebuilt = true;
      return "index rebuilt from the records";
    });
  }
}

}  // namespace

int cmdCheck(ToolSite& site, const Args& args) {
  CheckRun run;
  for (const std::string& arg : args) {
    if (arg == "--repair") run.repair = true;
    else if (run.board.empty() && !arg.starts_with("-")) run.board = arg;
    else badArgument("check", arg);
  }
  if (run.board.empty()) hError("check: which board? (palaver check BOARD [--repair])");
  requireBoardName(run.board);
  loadSite(site);
  run.site = &site;
  run.db = boardDbPath(site.config, run.board);
  run.uploads = boardUploadDir(site.config, run.board);
  if (!boardExists(run.db)) hError("no board named %s (%s)", run.board.c_str(), run.db.c_str());

  DBOpen(run.db, run.repair ? DB_WRITER : DB_READER);
  readRecords(run);
  checkMissingRecords(run);
  checkThreads(run);
  checkLastNum(run);
  checkUploads(run);
  DBClose();
  checkDerivedData(run);
  checkFileMode(run);

  std::string figures = std::to_string(run.articles.size()) + " articles, ";
  if (run.problems == 0) {
    std::printf("%s: %sno problems\n", run.board.c_str(), figures.c_str());
  } else if (run.repair) {
    std::printf("%s: %s%d problems: %d fixed, %d not fixable\n", run.board.c_str(),
                figures.c_str(), run.problems, run.fixed, run.unfixable);
  } else {
    std::printf("%s: %s%d problems (%d repairable with --repair)\n", run.board.c_str(),
                figures.c_str(), run.problems, run.problems - run.unfixable);
  }
  return run.problems ? kExitProblems : kExitOk;
}
