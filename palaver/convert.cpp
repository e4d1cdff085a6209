// palaver convert: a board's stored texts from its legacy character set to
// UTF-8, all or nothing.
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gdbm.h>

#include "cgikit/error.h"
#include "palaver/tool.h"
#include "store/db.h"
#include "store/records.h"

// Converts one board's stored texts to UTF-8 in two phases under a single database open. A scan
// first tries each text record and collects changes, upload renames and failures in memory, and a
// single failure ends the run before anything is written. The write phase then renames files,
// stores records and sets conf.CharSet, keeping counters of what is done so that a later failure
// can undo exactly that much. Errors leave through hError rather than a return value, so cleanup
// rests on destructors.
const char kConvertHelp[] =
    "Usage: palaver [--site DIR] convert BOARD --to utf-8 [--from CHARSET] [--dry-run]\n"
    "\n"
    "Converts every stored text of the board (the thirteen records of each\n"
    "article and every conf. setting) from the board's character set to\n"
    "UTF-8 and sets conf.CharSet to \"utf-8\", under the board's writer lock.\n"
    "The board's character set is conf.CharSet, else the site's\n"
    "DefaultCharSet, unless --from names it. Labels are decoded as browsers\n"
    "encode them (WHATWG Encoding Standard): euc-kr and its aliases as\n"
    "windows-949, shift_jis, x-sjis and their aliases as windows-31J, latin1\n"
    "and ascii as windows-1252; so every character a browser could have sent\n"
    "converts and a backslash stays a backslash. An upload whose stored file\n"
    "name changes is renamed with it. If any record does not convert cleanly\n"
    "the records are named and nothing changes. Other records (not article\n"
    "fields, not settings) are left as they are. On a PostgreSQL site the\n"
    "records change in one transaction under the board's writer lock.\n"
    "\n"
    "  --to utf-8        the only target\n"
    "  --from CHARSET    the board's character set, when its settings are wrong\n"
    "  --dry-run         report what would change, change nothing\n"
    "\n"
    "Exit status: 0 converted (or nothing to do), 2 error (nothing changed).\n";

namespace {

struct Label {
  const char* iconvName;
  // Must be written in lower case, because decoderFor lowercases its key before comparing; a label
  // with a capital here would not match.
  std::vector<const char*> labels;
};

// Legacy labels a board may carry and the decoder browsers use for them.
const std::vector<Label>& labelTable() {
  // The UTF-8 row maps every alias to the exact spelling "UTF-8", which cmdConvert compares
  // against to detect a board already converted.
  static const std::vector<Label> table = {
      {"CP949", {"euc-kr", "cseuckr", "csksc56011987", "iso-ir-149", "korean", "ks_c_5601-1987",
                 "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949", "cp949", "uhc"}},
      {"CP932", {"shift_jis", "shift-jis", "x-sjis", "sjis", "csshiftjis", "ms932", "ms_kanji",
                 "windows-31j", "cp932"}},
      {"EUC-JP", {"euc-jp", "cseucpkdfmtjapanese", "x-euc-jp"}},
      {"ISO-2022-JP", {"iso-2022-jp", "csiso2022jp"}},
      {"CP1252", {"windows-1252", "iso-8859-1", "iso8859-1", "iso88591", "iso_8859-1",
                  "iso_8859-1:1987", "latin1", "l1", "ascii", "us-ascii", "ansi_x3.4-1968",
                  "cp1252", "cp819", "ibm819", "csisolatin1", "iso-ir-100", "x-cp1252"}},
      {"GB18030", {"gbk", "gb2312", "gb_2312", "gb_2312-80", "chinese", "csgb2312",
                   "csiso58gb231280", "iso-ir-58", "x-gbk", "gb18030"}},
      {"BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"UTF-8", {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                 "x-unicode20utf8"}},
  };
  return table;
}

// Folds only A to Z, independent of the locale: "  EUC-KR\n" becomes "euc-kr". A string of nothing
// but blanks becomes empty, which cmdConvert uses to treat a blank setting as missing.
std::string trimLower(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The iconv name for a label: the table's, else the label itself when iconv
// knows it.
std::string decoderFor(const std::string& label) {
  std::string key = trimLower(label);
  for (const Label& l : labelTable())
    for (const char* name : l.labels)
      if (key == name) return l.iconvName;
  // A trial open, closed again at once: it only proves that iconv knows the name. iconv_open
  // reports failure as (iconv_t)-1, not as null.
  iconv_t cd = iconv_open("UTF-8", label.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) hError("unknown character set '%s'", label.c_str());
  iconv_close(cd);
  return label;
}

bool isAscii(const std::string& s) {
  // The cast matters where char is signed: byte 0xB0 would be negative there and pass as below
  // 0x80. An empty string counts as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The whole text converted, or false with the offset of the first byte that
// does not convert.
bool convertText(iconv_t cd, const std::string& text, std::string& out, size_t& badAt) {
  // Puts the descriptor back into its initial state. It is shared by all records, so a text that
  // stopped half-way must not influence the next one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Room for four output bytes per input byte and a little over; the surplus is cut off at the
  // end. After a failure out holds leftovers and is not to be used.
  out.assign(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  // Flushes what the decoder still holds back after the last input byte; without it the end of a
  // text could be lost.
  if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
  if (r == static_cast<size_t>(-1) || inLeft != 0) {
    // iconv leaves the input pointer at the sequence it could not convert, so 10 bytes with 4 left
    // give offset 6, counted from zero.
    badAt = text.size() - inLeft;
    return false;
  }
  out.resize(out.size() - outLeft);
  return true;
}

// Accepts any key starting with "conf.", or a number, a dot and a known article field.
// "12.Filename" passes with num 12 and isFilename set, if the field table lists it; "012.Filename"
// and ".Filename" are refused. num is written only for article keys, so the caller sets it
// beforehand.
bool textKey(const std::string& key, bool& isFilename, long long& num) {
  isFilename = false;
  if (key.starts_with("conf.")) return true;
  size_t dot = key.find('.');
  // At most 18 digits, which fit a long long, so the number taken below cannot overflow.
  if (dot == std::string::npos || dot == 0 || dot > 18 || key[0] == '0') return false;
  for (size_t i = 0; i < dot; ++i)
    if (key[i] < '0' || key[i] > '9') return false;
  std::string_view field(key.data() + dot + 1, key.size() - dot - 1);
  if (std::find(kArticleFields.begin(), kArticleFields.end(), field) == kArticleFields.end())
    return false;
  isFilename = field == "Filename";
  num = std::atoll(key.substr(0, dot).c_str());
  return true;
}

struct Change {
  // oldValue is what the rollback writes back if a later store fails.
  std::string rawKey, oldValue, newValue;  // as stored, NUL included
};
struct Rename {
  // Full paths: from carries the name in the old bytes, to the same name in UTF-8.
  std::string from, to;
};

}  // namespace

int cmdConvert(ToolSite& site, const Args& args) {
  std::string board, to, from;
  bool dryRun = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--to" || arg == "--from") {
      // The value is taken from the next argument, whatever it looks like; if an option is
      // repeated, the last one wins.
      if (i + 1 >= args.size()) hError("convert: %s needs a character set", arg.c_str());
      (arg == "--to" ? to : from) = args[++i];
    } else if (arg.starts_with("--to=")) {
      to = arg.substr(5);
    } else if (arg.starts_with("--from=")) {
      from = arg.substr(7);
    } else if (arg == "--dry-run") {
      dryRun = true;
    } else if (board.empty() && !arg.starts_with("-")) {
      board = arg;
    } else {
      badArgument("convert", arg);
    }
  }
  if (board.empty() || to.empty())
    hError("convert: palaver convert BOARD --to utf-8 [--from CHARSET] [--dry-run]");
  if (trimLower(to) != "utf-8" && trimLower(to) != "utf8")
    hError("convert: only --to utf-8 is supported, not '%s'", to.c_str());
  requireBoardName(board);
  loadSite(site);
  std::string db = boardDbPath(site.config, board);
  std::string uploads = boardUploadDir(site.config, board);
  if (!boardExists(db)) hError("no board named %s (%s)", board.c_str(), db.c_str());

  // The lock is held from this open to DBClose, so the texts scanned are the ones later
  // overwritten. A dry run writes nothing and takes only the reader lock.
  DBOpen(db, dryRun ? DB_READER : DB_WRITER);
  std::string boardCharSet = DBFetch("conf.CharSet").value_or("");
  std::string label = from;
  if (label.empty()) label = boardCharSet;
  if (trimLower(label).empty()) {
    const std::string* def = hfValue(site.list, "DefaultCharSet");
    label = def ? *def : "";
  }
  if (trimLower(label).empty())
    hError("board %s names no character set; say which with --from", board.c_str());
  std::string decoder = decoderFor(label);
  // Both conditions are needed. A board without its own CharSet on a utf-8 site goes on: its texts
  // are checked as UTF-8, come out unchanged, and conf.CharSet is then stored.
  if (decoder == "UTF-8" && trimLower(boardCharSet) == "utf-8") {
    std::printf("%s: already utf-8, nothing to do\n", board.c_str());
    DBClose();
    return kExitOk;
  }

  iconv_t cd = iconv_open("UTF-8", decoder.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) hError("iconv cannot decode %s", decoder.c_str());
  // Closes the descriptor on every way out, including the exception that hError turns into through
  // the exit hook.
  struct CdCloser {
    iconv_t cd;
    ~CdCloser() { iconv_close(cd); }
  } closer{cd};

  std::vector<Change> changes;
  std::vector<Rename> renames;
  std::vector<std::string> failures;
  // New upload paths already claimed in this run. Two old names that convert to the same new one
  // would not be caught by looking at the disk alone.
  std::set<std::string> targets;
  std::vector<std::string> keys = boardKeys();
  {
    Progress progress("convert", keys.size());
    for (const std::string& raw : keys) {
      progress.advance();
      // raw, with its trailing NUL if it has one, is what fetches and stores the record; key,
      // without it, serves for matching and messages.
      std::string key = !raw.empty() && raw.back() == '\0' ? raw.substr(0, raw.size() - 1) : raw;
      bool isFilename;
      long long num = 0;
      // conf.CharSet is not converted as text; it gets a fixed value once the other records are
      // stored.
      if (!textKey(key, isFilename, num) || key == "conf.CharSet") continue;
      std::string stored;
      int error = 0;
      if (!boardFetch(raw, stored, &error)) {
        // Collected instead of ending the run, so one run names every record that stands in the
        // way.
        failures.push_back(key + ": gdbm cannot read it (" + gdbm_strerror(error) + ")");
        continue;
      }
      // The trailing NUL is set aside for the conversion and put back in the new value, so a
      // record keeps the form it was stored in.
      bool nul = !stored.empty() && stored.back() == '\0';
      std::string text = nul ? stored.substr(0, stored.size() - 1) : stored;
      if (isAscii(text)) continue;
      std::string converted;
      size_t badAt = 0;
      if (!convertText(cd, text, converted, badAt)) {
        failures.push_back(lineEncode(key) + ": not " + label + " at byte " + std::to_string(badAt));
        continue;
      }
      if (converted == text) continue;
      // Queued before the file name is looked at, so the skips below drop only the rename and not
      // the record's change.
      changes.push_back({raw, stored, converted + (nul ? std::string(1, '\0') : "")});
      if (isFilename) {
        std::string oldName = text.substr(0, text.find('\0'));
        std::string newName = converted.substr(0, converted.find('\0'));
        if (oldName.empty() || oldName == "." || oldName == ".." || oldName.find('/') != std::string::npos)
          continue;  // not a file of the upload directory: only the record changes
        std::string oldPath = uploads + "/" + oldName, newPath = uploads + "/" + newName;
        // No such upload on disk: the record is still converted, and there is nothing to rename.
        if (!pathExists(oldPath)) continue;
        if (pathExists(newPath) || targets.count(newPath)) {
          failures.push_back(lineEncode(key) + ": upload file " + lineEncode(newName) + " exists already");
          continue;
        }
        targets.insert(newPath);
        renames.push_back({oldPath, newPath});
      }
    }
    progress.done();
  }

  // The last point before any write. A clash of upload names counts here just like a text that
  // does not convert.
  if (!failures.empty()) {
    for (const std::string& f : failures) std::printf("%s: %s\n", board.c_str(), f.c_str());
    hError("convert: %zu records of %s do not convert cleanly from %s; nothing changed",
           failures.size(), board.c_str(), label.c_str());
  }

  // Placed after the failure check, so a dry run refuses the same boards a real run would at this
  // point.
  if (dryRun) {
    for (const Change& c : changes)
      std::printf("%s: would convert %s\n", board.c_str(), lineEncode(c.rawKey.substr(0, c.rawKey.find('\0'))).c_str());
    for (const Rename& r : renames)
      std::printf("%s: would rename %s -> %s\n", board.c_str(), lineEncode(r.from).c_str(), r.to.c_str());
    std::printf("%s: would convert %zu records from %s (%s) to UTF-8 and rename %zu upload files\n",
                board.c_str(), changes.size(), label.c_str(), decoder.c_str(), renames.size());
    DBClose();
    return kExitOk;
  }

  // Files first, then records; any failure puts back what was done.
  size_t renamed = 0, stored = 0;
  bool ok = true;
  std::string failure;
  // Reads renamed when called, not when defined: with renamed at 2 it puts back entries 0 and 1.
  // link() again keeps it from replacing a file that has taken the old name.
  auto undoRenames = [&]() {
    for (size_t i = 0; i < renamed; ++i)
      if (link(renames[i].to.c_str(), renames[i].from.c_str()) == 0) unlink(renames[i].to.c_str());
  };
  for (; renamed < renames.size(); ++renamed) {
    const Rename& r = renames[renamed];
    // link() refuses a name that appeared meanwhile; rename() would replace it.
    if (link(r.from.c_str(), r.to.c_str()) != 0 || unlink(r.from.c_str()) != 0) {
      failure = "cannot rename " + lineEncode(r.from) + ": " + std::strerror(errno);
      ok = false;
      break;
    }
  }
  std::string charSetKey = confKey("CharSet");
  charSetKey += '\0';
  std::string oldCharSet;
  // Remembers whether the setting existed at all, because undoing a new one means deleting it, not
  // storing an empty value.
  bool hadCharSet = boardFetch(charSetKey, oldCharSet);
  // Whatever ends the tool from here on (a failed store: PostgreSQL then
  // drops the writer's records) puts the files back.
  struct FilesBack {
    std::function<void()> undo;
    bool active = true;
    ~FilesBack() {
      if (active) undo();
    }
  } filesBack{undoRenames};
  if (ok) {
    // stored counts completed stores only: if the third fails it is 2, and the rollback restores
    // entries 0 and 1.
    for (; stored < changes.size(); ++stored) {
      if (!boardStore(changes[stored].rawKey, changes[stored].newValue)) {
        failure = std::string("cannot store a record: ") + gdbm_strerror(gdbm_errno);
        ok = false;
        break;
      }
    }
  }
  // Length 6 takes in the literal's terminating NUL after the five characters, matching the NUL
  // added to the key.
  if (ok && !boardStore(charSetKey, std::string("utf-8", 6))) {
    failure = std::string("cannot store conf.CharSet: ") + gdbm_strerror(gdbm_errno);
    ok = false;
  }
  if (ok && !boardSync()) {
    failure = std::string("cannot write the database: ") + gdbm_strerror(gdbm_errno);
    ok = false;
  }
  if (!ok) {
    for (size_t i = 0; i < stored; ++i) boardStore(changes[i].rawKey, changes[i].oldValue);
    if (hadCharSet) {
      boardStore(charSetKey, oldCharSet);
    } else {
      boardDelete(charSetKey);
    }
    // Ends the tool by an exception; filesBack, still active, then moves the uploads back.
    hError("convert: %s; nothing changed", failure.c_str());
  }
  // PostgreSQL: the records take effect here, all together, or the files
  // go back.
  DBClose();
  // Disarmed only after DBClose has returned; any earlier, an error while closing would leave
  // renamed files beside unconverted records.
  filesBack.active = false;
  std::printf("%s: converted %zu records from %s (%s) to UTF-8, renamed %zu upload files; "
              "conf.CharSet is utf-8\n",
              board.c_str(), changes.size(), label.c_str(), decoder.c_str(), renames.size());
  return kExitOk;
}
