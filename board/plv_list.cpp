// The article list: display order, search, highlighting and the list page.
//
// The order is built in one pass over the article numbers (one <n>.Thread
// fetch each, plus the search records while a search is active) and then in
// linear time from children lists, so the page costs about as much as the
// fetches themselves. Records the search already fetched are kept for the
// rows of the page, so nothing is fetched twice.
#include "board/plv_list.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "board/lang.h"
#include "board/plv_atom.h"
#include "cgikit/error.h"
#include "cgikit/escape.h"
#include "cgikit/page_style.h"
#include "cgikit/output.h"
#include "cgikit/request.h"
#include "store/db.h"
#include "store/order_index.h"

namespace {

// ---- module state: the order of this request ----

std::vector<ParentEntry> dIndex;  // listed articles, newest first
// Filled by main_index together with dIndex. When the page comes from the order index, both stay
// empty and the entries are in shown alone.
std::vector<OrderEntry> tIndex;   // display order
// Counts the articles that exist, whether or not they match the search. The list page prints it
// beside the number of listed ones.
int totalArticle = 0;
// Set once main_index has finished. A second pass would count into totalArticle again and append
// to dIndex, so main_index returns early when this is true.
bool indexed = false;
// The part of the order the page shows: all of tIndex after the full pass,
// or what the order index gave.
OrderWindow shown;

// A record as fetched during the pass: not fetched, or fetched (maybe
// missing).
struct Fetched {
  // Separates "not read yet" from "read and missing". With value alone, a missing record would be
  // fetched again for the row.
  bool done = false;
  std::optional<std::string> value;
};
// Records the search fetched for listed articles, for the page rows.
struct FetchedRecords {
  // The fields that both the search and a page row use. The article text is left out because the
  // rows do not show it.
  Fetched name, filename, subject;
};
// Keyed by article number and filled by get_index for matching articles during a search;
// fetchField reads it. Without a search it stays empty.
std::unordered_map<int, FetchedRecords> searchCache;

// Decimal conversion like atoi, kept within int.
int toInt(const std::string& text) {
  // Text without leading digits gives 0. strtol stops at the limits of long, and the two tests
  // below narrow that to int, so "99999999999" becomes INT_MAX instead of wrapping to an arbitrary
  // number.
  long n = std::strtol(text.c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// fwrite takes the length from the view, which need not end in a null byte, and a % in the text
// has no special meaning.
void writeText(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// main_index depends on [[noreturn]]: its branch for an unknown ListOrder calls this and leaves
// kind without a value.
[[noreturn]] void fatalDatabase(const std::string& db) {
  hError("There is a fatal error in database(%s)<br>You should better call the administrator.",
         db.c_str());
}

// Fetches <num>.<field>, using what the search pass already fetched.
std::optional<std::string> fetchField(int num, const char* field, Fetched FetchedRecords::*slot) {
  // A slot that was read but found missing also counts as cached, so its empty optional is
  // returned without another fetch. The pointer to member picks the slot, which must belong to the
  // same field as the name passed in.
  auto cached = searchCache.find(num);
  if (cached != searchCache.end() && (cached->second.*slot).done) return (cached->second.*slot).value;
  return DBFetch("%d.%s", num, field);
}

// The search test over the open database, fetching lazily: records are read
// only until one matches. What was read is left in `seen`.
bool matchesInDb(int num, int ftype, const std::string& fval, FetchedRecords& seen) {
  // Marks the slot as done before looking at the result, so that a missing record is remembered
  // too.
  auto test = [&](Fetched& slot, const char* field) {
    slot.done = true;
    slot.value = DBFetch("%d.%s", num, field);
    return slot.value && strfind(*slot.value, fval);
  };
  // The || stops at the first hit: when Name matches, Filename is not read and its slot stays not
  // done, so fetchField reads it later if the row needs it. A name search covers the name of the
  // uploaded file as well.
  if ((ftype & SEARCH_NAME) && (test(seen.name, "Name") || test(seen.filename, "Filename")))
    return true;
  if ((ftype & SEARCH_SUBJECT) && test(seen.subject, "Subject")) return true;
  // Comes last, so an article that matched by name or subject never has its text loaded.
  if (ftype & SEARCH_TEXT) {
    std::optional<std::string> text = DBFetch("%d.Text", num);
    if (text && strfind(*text, fval)) return true;
  }
  return false;
}

// Fills dIndex and totalArticle: one pass from last down to 1. Returns the
// number of listed articles, or -1 when last is negative.
int get_index(int last, int ftype, const std::string& fval) {
  if (last < 0) return -1;
  const bool searching = !searchInactive(ftype, fval);
  // Without a search the thread numbers suffice, and each existing article is listed, so the total
  // equals the size of dIndex.
  if (!searching) {
    dIndex = scanArticles(last);
    totalArticle = static_cast<int>(dIndex.size());
    return totalArticle;
  }
  DBFullPass();
  // Counts downwards because dIndex has to be newest first. Numbers without a Thread record are
  // deleted or unused and are skipped before they count.
  for (int n = last; n >= 1; --n) {
    std::optional<std::string> thread = DBFetch("%d.Thread", n);
    if (!thread) continue;
    // Stands before the search test so that the total includes articles that do not match. With 40
    // articles and 3 matches, totalArticle is 40 and the return value 3.
    ++totalArticle;
    if (searching) {
      FetchedRecords seen;
      if (!matchesInDb(n, ftype, fval, seen)) continue;
      // Kept for matches alone, since rejected articles get no row.
      searchCache.emplace(n, std::move(seen));
    }
    dIndex.push_back({n, toInt(*thread)});
  }
  return static_cast<int>(dIndex.size());
}

}  // namespace

// ---- ordering ----

bool searchInactive(int ftype, std::string_view fval) { return fval.empty() || ftype == 0; }

// The same rules as matchesInDb, applied to a record already in memory. A change to which fields a
// search bit covers belongs in both functions.
bool recordMatches(const ArticleRecord& record, int ftype, std::string_view fval) {
  if (searchInactive(ftype, fval)) return true;
  auto found = [&](const std::optional<std::string>& text) { return text && strfind(*text, fval); };
  if ((ftype & SEARCH_NAME) && (found(record.name) || found(record.filename))) return true;
  if ((ftype & SEARCH_SUBJECT) && found(record.subject)) return true;
  if ((ftype & SEARCH_TEXT) && found(record.text)) return true;
  return false;
}

// ---- ordering over the database ----

int main_index(const BoardRequest& req, const BoardConfig& conf) {
  // The order is built once per request. Later callers get the same count until listStateReset
  // clears the state, even if they pass a different search.
  if (indexed) return static_cast<int>(dIndex.size());
  OrderKind kind;
  if (conf.ListOrder == "date")
    kind = OrderKind::Date;
  else if (conf.ListOrder == "thread")
    kind = OrderKind::Thread;
  else
    fatalDatabase(req.db);
  int count = 0;
  try {
    // A negative LastNum makes get_index return -1, which is treated as a damaged database. The
    // database must already be open here, as the pass fetches from it.
    count = get_index(conf.LastNum, req.ftype, req.fval);
    if (count < 0) fatalDatabase(req.db);
    tIndex = orderArticles(dIndex, kind);
  } catch (const std::bad_alloc&) {
    hError("Memory allocation fail.");
  }
  indexed = true;
  // The full order is one window starting at position 0, so print_index can use the same absolute
  // positions whether the entries came from here or from the order index.
  shown.first = 0;
  shown.size = tIndex.size();
  shown.entries = tIndex;
  return count;
}

// Returns the module to its state before the first request. Assigning new containers, unlike
// clear(), also gives back their memory. The indexed flag must be reset together with them, or
// main_index would report the emptied dIndex as a finished result.
void listStateReset() {
  dIndex = std::vector<ParentEntry>();
  tIndex = std::vector<OrderEntry>();
  totalArticle = 0;
  indexed = false;
  shown = OrderWindow();
  searchCache = std::unordered_map<int, FetchedRecords>();
}

// Empty until main_index has run, and also when the page was served from the order index.
const std::vector<OrderEntry>& orderIndex() { return tIndex; }

const std::vector<ParentEntry>& listedArticles() { return dIndex; }

int totalArticles() { return totalArticle; }

// Tests one article without running the full pass. The database must be open. What is read here is
// not put into searchCache, so a later row would fetch it again.
int findfval(int num, int ftype, const std::string& fval) {
  if (searchInactive(ftype, fval)) return 1;
  FetchedRecords seen;
  return matchesInDb(num, ftype, fval, seen) ? 1 : 0;
}

// Finds the articles displayed directly before (up) and after (down) req.num in the current order
// or search result. 0 stands for no neighbour, and its subject is then empty. Opens and closes the
// database itself, so it must not be called while the caller still depends on its own open handle.
void findUPDNnum(const std::string& path, const BoardRequest& req, const BoardConfig& conf,
                 int& up, std::string& upSubject, int& down, std::string& downSubject) {
  DBOpen(path, DB_READER);
  up = down = 0;
  // The order index knows nothing of searches, so a search goes straight to the full pass. The &&
  // also keeps indexNeighbours from being called in that case.
  const bool fromIndex = searchInactive(req.ftype, req.fval) &&
                         indexNeighbours(path, conf.ListOrder, conf.LastNum, req.num, up, down);
  if (!fromIndex) {
    main_index(req, conf);
    // If req.num is not in the order, for example because it does not match the search, both
    // neighbours stay 0. In the order 9, 7, 8 the article 7 gets up = 9 and down = 8.
    for (size_t i = 0; i < tIndex.size(); ++i) {
      if (tIndex[i].num != req.num) continue;
      if (i > 0) up = tIndex[i - 1].num;
      if (i + 1 < tIndex.size()) down = tIndex[i + 1].num;
      break;
    }
  }
  auto subjectOf = [](int num) {
    std::string subject;
    // Article numbers start at 1, so 0 means that there is nothing to fetch.
    if (num != 0) {
      std::optional<std::string> value = fetchField(num, "Subject", &FetchedRecords::subject);
      if (value) subject = std::move(*value);
      hRemoveSpace(subject);
    }
    return subject;
  };
  upSubject = subjectOf(up);
  downSubject = subjectOf(down);
  DBClose();
  // Written back after a pass without search alone: during a search dIndex holds just the matches,
  // and an index made from it would lose the other articles.
  if (!fromIndex && searchInactive(req.ftype, req.fval)) writeBackOrderIndex(path, conf.LastNum, dIndex);
}

// ---- search and highlighting ----

void strbig(std::string& s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
}

int strfind(std::string_view text, std::string_view needle) {
  // Saves the search when the needle cannot fit. An empty needle passes this test even for an
  // empty text.
  if (needle.size() > text.size()) return 0;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; };
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [&](char a, char b) { return upper(a) == upper(b); });
  // For an empty text and an empty needle std::search returns the end, which looks like a miss;
  // the second condition makes an empty needle match in that case too.
  return it != text.end() || needle.empty() ? 1 : 0;
}

int strfind(const char* text, const char* needle) {
  // Must come first, because building a string_view from a null pointer is undefined.
  if (!text || !needle) return 0;
  return strfind(std::string_view(text), std::string_view(needle));
}

// Prints text with each occurrence of search in red, ignoring ASCII case. The hits are located in
// upper-case copies but cut from the original, so the spelling stays: searching "HELLO" in "Hello
// hello" marks "Hello", prints the space through hPuts and marks "hello".
void highlightStr(int mode, const std::string& text, const std::string& search) {
  // Also keeps the loop below finite: an empty search string would be found at the same position
  // again and again.
  if (search.empty()) {
    hPuts(mode, text);
    return;
  }
  std::string upperText, upperSearch;
  try {
    upperText = text;
    upperSearch = search;
  } catch (const std::bad_alloc&) {
    hError("Memory allocation fail.");
  }
  strbig(upperText);
  strbig(upperSearch);
  size_t at = 0;
  for (;;) {
    size_t hit = upperText.find(upperSearch, at);
    if (hit == std::string::npos) break;
    if (hit > at) hPuts(mode, text.substr(at, hit - at));
    std::string piece = text.substr(hit, search.size());
    // The stretches between hits are left to hPuts, but a hit is written directly and has to be
    // escaped here. Mode 10 is the exception and writes the hit as it stands.
    if (mode != 10) {
      std::string escaped;
      for (char c : piece) {
        switch (c) {
          case '&': escaped += "&amp;"; break;
          case '<': escaped += "&lt;"; break;
          case '>': escaped += "&gt;"; break;
          case '"': escaped += "&quot;"; break;
          default: escaped += c;
        }
      }
      piece = std::move(escaped);
    }
    std::fputs("<font color=red>", stdout);
    writeText(piece);
    std::fputs("</font>", stdout);
    // Continues behind the hit, so occurrences do not overlap: in "aaa" a search for "aa" marks
    // the first two letters.
    at = hit + search.size();
  }
  // The rest after the last hit, or the whole text when nothing was found.
  if (at < text.size()) hPuts(mode, text.substr(at));
}

void shotSearch(const SiteConfig& site, const std::string& db, const std::string& language,
                int ftype, const std::string& fval, int fontSize) {
  // Any language other than "korean" and "japanese" gets the English labels.
  Lang lang = language == "korean" ? Lang::Korean : language == "japanese" ? Lang::Japanese : Lang::English;
  const std::string& nameLabel = label(lang, "<font face='Arial'>Name</font>",
                                       "<font face='돋움'>성명</font>", "氏名");
  const std::string& subjectLabel = label(lang, "<font face='Arial'>Subject</font>",
                                          "<font face='돋움'>제목</font>", "題目");
  const std::string& textLabel = label(lang, "<font face='Arial'>Text</font>",
                                       "<font face='돋움'>내용</font>", "本文");
  const std::string& button = label(lang, "Go!!", "검색", "検索");
  // Turns the search bits of the current request back into ticked boxes, so the form shows the
  // search that produced the page.
  auto checked = [&](int bit) { return (ftype & bit) ? "checked" : ""; };

  std::printf("<form method='post' action='%s'>\n", hAttr(site.selfUrl).c_str());
  std::printf("  <input type='hidden' name='db'   value='%s'>\n", hAttr(db).c_str());
  std::fputs("  <input type='hidden' name='mode' value='list'>\n", stdout);
  std::printf("<table border=0 cellpadding=0 cellspacing=0%s>\n", styleClass("plv-search").c_str());
  std::fputs("  <tr>\n", stdout);
  std::printf("    <td align=center><font size='%d'>\n", fontSize);
  std::printf("      %s <input %stype='checkbox' name='fname' value='checked' %s%s>\n",
              nameLabel.c_str(), blurOnFocus(), checked(SEARCH_NAME), fieldLabel(nameLabel).c_str());
  std::printf("      %s <input %stype='checkbox' name='fsubject' value='checked' %s%s>\n",
              subjectLabel.c_str(), blurOnFocus(), checked(SEARCH_SUBJECT), fieldLabel(subjectLabel).c_str());
  std::printf("      %s <input %stype='checkbox' name='ftext' value='checked' %s%s>\n",
              textLabel.c_str(), blurOnFocus(), checked(SEARCH_TEXT), fieldLabel(textLabel).c_str());
  std::fputs("    </font></td>\n", stdout);
  std::fputs("  </tr>\n", stdout);
  std::fputs("  <tr>\n", stdout);
  std::fputs("    <td align=center>\n", stdout);
  std::printf("      <font size=3><input style='background-color:white; border-width:1; border-color:black; border-style:solid; height:19px;' type='text' name='fval' value='%s' size=15 maxlength=20%s></font>&nbsp;\n",
              hAttr(fval).c_str(), fieldLabel(button).c_str());
  std::printf("      <font size=2><input %sstyle='cursor:hand; height:19px; border-width:1; border-style:ridge; border-color:#d0d0d0; background-color:#dfdfdf;' type='submit' value='%s'></font>\n", blurOnFocus(),
              button.c_str());
  std::fputs("    </td>\n", stdout);
  std::fputs("  </tr>\n", stdout);
  std::fputs("</table>\n", stdout);
  std::fputs("</form>\n", stdout);
}

// ---- list page helpers ----

int leapYear(int year) { return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 1 : 0; }

// Numbers the days so that 1970-01-01 is 1; 2024-03-01 gives 19723 days for the years, 60 for
// January and February, and 1, which makes 19784. The result is meant for differences, where the
// starting point cancels out.
long yearDays(int year, int month, int day) {
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  long total = 0;
  for (int y = 1970; y < year; ++y) total += leapYear(y) ? 366 : 365;
  // The month comes from a stored record and may be out of range. The limit of 12 keeps the table
  // index valid for a month such as 99, and a month of 0 adds nothing.
  int months = std::min(month - 1, 12);
  for (int m = 1; m <= months; ++m) total += (m == 2 && leapYear(year)) ? 29 : kMonthDays[m - 1];
  return total + day;
}

int daysAgo(int year, int month, int day) {
  struct tm* now = hGetTime();
  // The fields of hGetTime go in without adding 1900 or 1, so this relies on them holding the full
  // year and a month counted from 1, as the article's date does.
  long diff = yearDays(now->tm_year, now->tm_mon, now->tm_mday) - yearDays(year, month, day);
  // A date in the future counts as today, so such an article is shown as new.
  if (diff < 0) return 0;
  return diff > INT_MAX ? INT_MAX : static_cast<int>(diff);
}

std::string monthAbbrev(int month) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A month outside 1 to 12 is printed as a number instead of reading past the table: 0 becomes
  // "00" and 13 becomes "13".
  if (month >= 1 && month <= 12) return kMonths[month - 1];
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", month);
  return buf;
}

// Requests the records of the given rows together, ahead of the single fetches. It does nothing
// when the store does not prefetch, and the page is then built from the same fetches one by one.
// plv_list also hands it to indexWindow as a callback.
void prefetchListRows(const std::vector<OrderEntry>& entries) {
  if (!DBPrefetches()) return;
  std::vector<int> nums;
  nums.reserve(entries.size());
  for (const OrderEntry& e : entries) nums.push_back(e.num);
  // Has to cover the fields that getArticleInfo reads. A field added there but not here would
  // still work, but each row would fetch it separately.
  DBPrefetchArticles(nums, {"Thread", "Name", "Email", "Subject", "Date", "Filename", "Filesize",
                            "Lines", "Access"});
}

// Loads what one row shows. Name, Email, Subject and Date must exist, although they may be empty;
// if one is missing the result is 0 and print_index prints a placeholder row. Filename, Filesize,
// Lines and Access are optional.
int getArticleInfo(int num, ArticleSummary& info) {
  info = ArticleSummary();
  info.number = num;
  std::optional<std::string> name = fetchField(num, "Name", &FetchedRecords::name);
  if (!name) return 0;
  std::optional<std::string> email = DBFetch("%d.Email", num);
  if (!email) return 0;
  std::optional<std::string> subject = fetchField(num, "Subject", &FetchedRecords::subject);
  if (!subject) return 0;
  std::optional<std::string> date = DBFetch("%d.Date", num);
  if (!date) return 0;
  info.name = std::move(*name);
  info.email = std::move(*email);
  info.subject = std::move(*subject);
  info.date = std::move(*date);
  // Trims the copies in info, so searchCache keeps the values as they were stored.
  hRemoveSpace(info.name);
  hRemoveSpace(info.email);
  hRemoveSpace(info.subject);
  info.filename = fetchField(num, "Filename", &FetchedRecords::filename).value_or("");
  info.filesize = DBFetch("%d.Filesize", num).value_or("");
  // Takes the first eight digits: "20240315093000" gives 2024, 3 and 15. With a shorter date the
  // parts that cannot be read keep the values they have in a new ArticleSummary.
  std::sscanf(info.date.c_str(), "%4d%2d%2d", &info.year, &info.month, &info.day);
  info.daysAgo = daysAgo(info.year, info.month, info.day);
  info.lines = DBiFetch("%d.Lines", num);
  info.hits = DBiFetch("%d.Access", num);
  exchangeQuot(info.name);
  return 1;
}

// Chooses the icon for an upload by its extension. Returns 0 without an upload, 1 to 5 for the
// settings family that knows the extension, and 1 with the unknown icon when none does.
// printTypeCell uses the distinction between 0 and the rest to decide on a download link.
int findExtIcon(const SettingsList& list, const SiteConfig& site, const std::string& filename,
                std::string& out) {
  if (filename.empty()) {
    out = site.HtmlBasePath + "/" + sharpImage(site.IconTypeDefault);
    return 0;
  }
  size_t dot = filename.rfind('.');
  // Without a dot the whole name serves as the extension, so "README" looks for "IconType-README".
  // Of several dots the last one counts.
  std::string ext = dot == std::string::npos ? filename : filename.substr(dot + 1);
  hRemoveSpace(ext);
  strbig(ext);
  static const char* const kFamilies[] = {"IconType-", "IconTypeText-", "IconTypeImage-",
                                          "IconTypeSound-", "IconTypeMovie-"};
  // The first family with an entry wins. For "photo.gif" the keys tried are IconType-GIF,
  // IconTypeText-GIF and IconTypeImage-GIF; a hit on the third returns 3.
  for (int i = 0; i < 5; ++i) {
    if (const std::string* icon = hfValue(list, std::string(kFamilies[i]) + ext)) {
      out = site.HtmlBasePath + "/" + sharpImage(*icon);
      return i + 1;
    }
  }
  out = site.HtmlBasePath + "/" + sharpImage(site.IconTypeUnknown);
  return 1;
}

// ---- the list page ----

namespace {

// The row colour under the pointer (overColor escaped for a JavaScript
// string in an attribute). The style sheet does it on modern pages.
std::string rowHover(const std::string& overColor) {
  if (modernPages()) return "";
  std::string attrs = " onMouseOver=\"this.style.backgroundColor='";
  attrs += overColor;
  attrs += "'; return true;\" onMouseOut=\"this.style.backgroundColor=''; return true;\"";
  return attrs;
}

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // A first run without a buffer measures the length. It uses up its argument list, which is why
  // it works on a copy and the second run on the original.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminating null, which lands on the one std::string already keeps
  // behind its last character. If measuring failed, the result is an empty string.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

// Holds pointers to the strings label() returns by reference, so those strings have to outlive
// this struct.
struct ListLabels {
  const std::string *number, *type, *subject, *name, *date, *hits, *total, *pages;
};

ListLabels listLabels(Lang lang) {
  return {
      &label(lang, "<font face='Arial'>No</font>", "<font face='Arial'>No</font>", "番号"),
      &label(lang, "<font face='Arial'>&copy;</font>", "<font face='Arial'>&copy;</font>", "(C)"),
      &label(lang, "<font face='Arial'>S u b j e c t</font>", "<font face='돋움'>제 목</font>", "題　目"),
      &label(lang, "<font face='Arial'>Name</font>", "<font face='돋움'>성 명</font>", "氏　名"),
      &label(lang, "<font face='Arial'>Date</font>", "<font face='돋움'>작성일</font>", "作成日"),
      &label(lang, "<font face='Arial'>Hits</font>", "<font face='돋움'>조회</font>", "アクセス"),
      &label(lang, "<font face='Arial'>Total Articles</font>", "<font face='Arial'>Total Articles</font>", "全掲示物"),
      &label(lang, "<font face='Arial'>Pages</font>", "<font face='Arial'>Pages</font>", "ページ"),
  };
}

void printNameCell(const BoardRequest& req, const BoardConfig& conf, const ArticleSummary& info) {
  std::printf("    <td align=center%s><font size='%s' color='%s'><nobr>", styleClass("plv-name").c_str(),
              hAttr(conf.FontSize).c_str(), hAttr(conf.ListArticleFontColor).c_str());
  // Without an e-mail address the name is plain text, since there is nothing to link to.
  if (!info.email.empty()) {
    std::string mail = "Send mail to " + info.name + " (" + info.email + ")";
    std::printf("<a href='mailto:%s <%s>' %s%s>",
                hAttr(info.name).c_str(), hAttr(info.email).c_str(), blurOnFocus(), statusOnHover(mail).c_str());
    highlightStr(1, info.name, req.fval);
    std::fputs("</a>", stdout);
  } else {
    highlightStr(1, info.name, req.fval);
  }
  std::fputs("</nobr></font></td>\n", stdout);
}

void printTypeCell(const SettingsList& list, const SiteConfig& site, const BoardRequest& req,
                   const ArticleSummary& info) {
  std::string icon;
  int kind = findExtIcon(list, site, info.filename, icon);
  std::printf("    <td align=center%s>", styleClass("plv-type").c_str());
  if (kind == 0) {
    std::printf("<img src='%s' width=%s height=%s alt='' border=0>", hAttr(icon).c_str(),
                site.IconWidth.c_str(), site.IconHeight.c_str());
  } else {
    // Whole kilobytes, rounded down: 2500 bytes show as 2 and anything below 1024 as 0.
    int kbytes = toInt(info.filesize) / 1024;
    std::string text = format("Download : %s (%d Kbytes)", info.filename.c_str(), kbytes);
    std::printf("<a href='%s/%s/%s/%s' %s%s><img src='%s' width=%s height=%s border=0 alt='%s'></a>",
                site.HtmlBasePath.c_str(), site.DataDirectory.c_str(), req.db.c_str(),
                hAttr(info.filename).c_str(), blurOnFocus(), statusOnHover(text).c_str(), hAttr(icon).c_str(),
                site.IconWidth.c_str(), site.IconHeight.c_str(), hAttr(text).c_str());
  }
  std::fputs("</td>\n", stdout);
}

void printFolderIcon(const SiteConfig& site, const BoardConfig& conf, const ArticleSummary& info,
                     size_t pos) {
  const OrderWindow& order = shown;
  // A folder is open when the next entry is deeper, meaning a reply follows directly below. The
  // last row of a page therefore looks one entry past the page; if the window has no such entry,
  // contains() is false and the folder counts as closed.
  bool open = order.contains(pos + 1) && order[pos + 1].depth > order[pos].depth;
  // The limit is inclusive: with a setting of 3, an article three days old still gets the "new"
  // icon.
  bool fresh = info.daysAgo <= toInt(conf.HighLightArticle);
  const std::string& icon = open ? (fresh ? site.IconOpenNew : site.IconOpen)
                                 : (fresh ? site.IconCloseNew : site.IconClose);
  const char* alt = open ? (fresh ? "+*" : "+") : (fresh ? "-*" : "-");
  std::printf("<img src='%s/%s' width=%s height=%s alt='%s' border=0>", site.HtmlBasePath.c_str(),
              sharpImage(icon).c_str(), site.IconWidth.c_str(), site.IconHeight.c_str(), alt);
}

// A page link of the page-link line.
void pageLink(const SiteConfig& site, const BoardRequest& req, const char* mode, long long page,
              const std::string& text, const std::string& body) {
  // Opens the link but does not close it, so body has to bring its own </a>. The mode argument is
  // a piece of the query string such as "&mode=list", or empty.
  std::printf("<a href='%s?db=%s%s&page=%lld&ftype=%d&fval=%s' %s%s>%s",
              hAttr(site.selfUrl).c_str(), req.db.c_str(), mode, page, req.ftype,
              req.fvalEncoded.c_str(), blurOnFocus(), statusOnHover(text).c_str(), body.c_str());
}

}  // namespace

// Prints the complete list page from shown, which plv_list or main_index must have filled before.
// count is the number of listed articles and sets the page arithmetic. The database has to stay
// open, because each row fetches its records while it is printed.
void print_index(const SettingsList& list, const SiteConfig& site, BoardRequest& req,
                 const BoardConfig& conf, int count) {
  const Lang lang = boardLang(conf);
  const ListLabels labels = listLabels(lang);
  const OrderWindow& order = shown;

  // Page arithmetic. The link window is computed from the requested page.
  const long long app = listArticlesPerPage(conf);
  long long pln = std::atoi(site.PageLinkNum.c_str());
  if (pln < 1) pln = 1;
  long long page = req.page < 1 ? 1 : req.page;
  // Rounds up: 25 articles at 10 per page make 3 pages. An empty list has 0 pages.
  const long long pages = count == 0 ? 0 : (count + app - 1) / app;
  long long firstLink = 0, lastLink = 0;
  if (pages != 0) {
    // The links come in fixed blocks of pln pages. With pln = 10, page 23 gives 10 * (2 + 1) = 30
    // and a first link of 21; page 20 has no remainder and gives 20 and 11.
    lastLink = pln * (page / pln + (page % pln ? 1 : 0));
    firstLink = lastLink - pln + 1;
  }
  if (page > pages) page = pages;
  // The corrected page goes back to the caller's request, so it no longer holds a page behind the
  // end.
  req.page = static_cast<int>(page);
  long long first = 0, last = 0;
  listPageRange(conf, page, count, first, last);
  // Counts down over the listed articles, so the first entry has the highest number. With 25
  // articles at 10 per page, page 3 starts at 25 - 20 = 5 and ends at 1.
  long long virtualNum = count - (page - 1) * app;

  const std::string fontSize = hAttr(conf.FontSize);
  const int fontSizeNum = std::atoi(conf.FontSize.c_str());
  const std::string width = hBare(conf.TableWidth);
  const std::string self = hAttr(site.selfUrl);
  const std::string articleColor = hAttr(conf.ListArticleFontColor);

  headHtml(site, conf, feedLinkTag(site, req, conf));
  printRule(conf);

  // Information line.
  std::fputs("\n<!-- DB Information -->\n", stdout);
  std::printf("<table border=0 width=%s><tr>\n", width.c_str());
  std::fputs("  <td align=left>\n", stdout);
  std::printf("  <a href='PalaverAdmin.cgi' %s%s><img src='%s/%s' border=0 alt='Board DataBase Center'></a>\n", blurOnFocus(),
              statusOnHover("Configure the Board DataBase Center, only administrator can access").c_str(),
              site.HtmlBasePath.c_str(), sharpImage("icon/dbcenter.gif").c_str());
  if (site.HiddenAdminLink != "true")
    std::printf("  <a href='%s?db=%s&mode=admin&backdepth=1' %s%s><img src='%s/%s' border=0 alt='Administration'></a>\n",
                self.c_str(), req.db.c_str(), blurOnFocus(), statusOnHover("Change database configurations, only administrator can access").c_str(),
                site.HtmlBasePath.c_str(), sharpImage(site.IconAdmin).c_str());
  if (site.HiddenStatLink != "true")
    std::printf("  <a href='%s?db=%s&mode=stat&backdepth=1' %s%s><img src='%s/%s' border=0 alt='Statistics'></a>\n",
                self.c_str(), req.db.c_str(), blurOnFocus(), statusOnHover("Analysis statistics").c_str(), site.HtmlBasePath.c_str(),
                sharpImage(site.IconStat).c_str());
  std::fputs("  </td>\n", stdout);
  std::printf("  <td align=right><font size='%d'>%s : <font color=red>%d</font> / <font color=darkblue>%d</font> , %s : <font color=red>%lld</font> / <font color=darkblue>%lld</font></font></td>\n",
              fontSizeNum, labels.total->c_str(), count, totalArticle, labels.pages->c_str(), page, pages);
  std::fputs("</tr></table>\n", stdout);

  // List table and its heading.
  const bool nameFirst = conf.NameFirst == "true";
  // Tested separately from nameFirst: with a value that is neither "true" nor "false" the name
  // column is left out. Heading, normal rows and placeholder rows use the same flags and must keep
  // the same column order.
  const bool nameLast = conf.NameFirst == "false";
  const bool numbers = conf.ArticleNumber == "true";
  const bool typeIcon = conf.TypeIcon == "true";
  std::fputs("\n<!-- List Body -->\n", stdout);
  std::printf("<table border='%s' width=%s cellpadding=2 cellspacing=0 bordercolordark=white bordercolorlight=black%s>\n",
              hAttr(conf.ListBorderSize).c_str(), width.c_str(), styleClass("plv-list").c_str());
  tableCaption(modernFrame().title);
  std::printf("  <tr bgcolor='%s'>\n", hAttr(conf.ListTitleBgColor).c_str());
  const std::string titleColor = hAttr(conf.ListTitleFontColor);
  auto heading = [&](const std::string* text, const char* column) {
    std::printf("    <%s align=center%s><font size='%s' color='%s'><nobr>%s</nobr></font></%s>\n",
                headerCell(), styleClass(column).c_str(), fontSize.c_str(), titleColor.c_str(),
                text->c_str(), headerCellEnd());
  };
  if (numbers) heading(labels.number, "plv-num");
  if (nameFirst) heading(labels.name, "plv-name");
  if (typeIcon) heading(labels.type, "plv-type");
  heading(labels.subject, "plv-subject");
  if (nameLast) heading(labels.name, "plv-name");
  heading(labels.date, "plv-date");
  heading(labels.hits, "plv-hits");
  std::fputs("  </tr>\n\n", stdout);

  // Rows.
  const std::string rowColor = hAttr(conf.ListArticleBgColor);
  // Written inside a JavaScript string in the attribute.
  const std::string overColor = hJsAttr(conf.onMouseOverBgColor);
  if (DBPrefetches() && first <= last) {
    std::vector<OrderEntry> rows;
    for (long long pos = first; pos <= last && order.contains(static_cast<size_t>(pos)); ++pos)
      rows.push_back(order[static_cast<size_t>(pos)]);
    prefetchListRows(rows);
  }
  // last is the end of a full page and can lie behind the final entry, so contains() is what stops
  // a short page, and an empty list as well. virtualNum changes in the loop header so that the
  // continue of a placeholder row counts down too.
  for (long long pos = first; pos <= last && order.contains(static_cast<size_t>(pos)); ++pos, --virtualNum) {
    const int n = order[static_cast<size_t>(pos)].num;
    const int depth = order[static_cast<size_t>(pos)].depth;
    ArticleSummary info;
    const bool complete = getArticleInfo(n, info) == 1;
    std::printf("  <tr bgcolor='%s'%s><!-- Article %d -->\n", rowColor.c_str(), rowHover(overColor).c_str(), n);
    if (numbers)
      std::printf("    <td align=center%s><font size='%s' color='%s' face='Arial'>%lld</font></td>\n",
                  styleClass("plv-num").c_str(), fontSize.c_str(), articleColor.c_str(),
                  conf.VirtualNumber == "true" ? virtualNum : static_cast<long long>(n));
    // Writes one cell for each column that is switched on, so that the table keeps its shape. The
    // number cell is already out at this point.
    if (!complete) {
      if (nameFirst) std::fputs("    <td>&nbsp;</td>\n", stdout);
      if (typeIcon) std::fputs("    <td>&nbsp;</td>\n", stdout);
      std::printf("    <td><font size='%s' color='red'>Brocken Article : %d</font></td>\n",
                  fontSize.c_str(), n);
      if (nameLast) std::fputs("    <td>&nbsp;</td>\n", stdout);
      std::fputs("    <td>&nbsp;</td>\n", stdout);
      std::fputs("    <td>&nbsp;</td>\n", stdout);
      std::fputs("  </tr>\n", stdout);
      continue;
    }
    if (nameFirst) printNameCell(req, conf, info);
    if (typeIcon) printTypeCell(list, site, req, info);

    // Subject with indentation, folder icon and the read link.
    std::printf("    <td align=left%s><font size='%s' color='%s'>", styleClass("plv-subject").c_str(),
                fontSize.c_str(), articleColor.c_str());
    if (conf.Nobr == "true") std::fputs("<nobr>", stdout);
    // The indentation is a blank image 7 pixels wide per level, plus 1 so that the width is never
    // 0: depth 0 gives 1 and depth 3 gives 22.
    std::printf("<img src='%s/%s' width=%lld height=1 alt='' border=0>", site.HtmlBasePath.c_str(),
                sharpImage(site.IconBlank).c_str(), 7LL * depth + 1);
    if (conf.FolderIcon == "true") {
      printFolderIcon(site, conf, info, static_cast<size_t>(pos));
      std::printf("<img src='%s/%s' width=1 height=1 alt='' border=0>", site.HtmlBasePath.c_str(),
                  sharpImage(site.IconBlank).c_str());
    }
    std::string text = format("Physical number %d , Virtual number %lld, Included %d lines", n,
                              virtualNum, info.lines);
    // Page and search travel along in the link, so the read page knows which list the visitor came
    // from.
    std::printf("<a href='%s?db=%s&mode=read&num=%d&page=%lld&ftype=%d&fval=%s&backdepth=1' %s%s>",
                self.c_str(), req.db.c_str(), n, page, req.ftype, req.fvalEncoded.c_str(), blurOnFocus(),
                statusOnHover(text).c_str());
    highlightStr(11, info.subject, req.fval);
    std::fputs("</a>", stdout);
    if (conf.Nobr == "true") std::fputs("</nobr>", stdout);
    std::fputs("</font></td>\n", stdout);

    if (nameLast) printNameCell(req, conf, info);

    std::printf("    <td align=center%s><font size='%s' color='%s' face='Arial'><nobr>",
                styleClass("plv-date").c_str(), fontSize.c_str(), articleColor.c_str());
    // The same date appears as "Mar 05, 2024" on an English board and as "2024/03/05" on the
    // others.
    if (conf.Language == "english")
      std::printf("%s %02d, %04d", monthAbbrev(info.month).c_str(), info.day, info.year);
    else
      std::printf("%04d/%02d/%02d", info.year, info.month, info.day);
    std::fputs("</nobr></font></td>\n", stdout);
    std::printf("    <td align=center%s><font size='%s' color='%s' face='Arial'>%d</font></td>\n",
                styleClass("plv-hits").c_str(), fontSize.c_str(), articleColor.c_str(), info.hits);
    std::fputs("  </tr>\n", stdout);
  }
  std::fputs("</table>\n", stdout);

  // Page links.
  std::fputs("\n<!-- Page Link -->\n", stdout);
  std::printf("<table border=0 width=%s%s>\n", width.c_str(), styleClass("plv-pager").c_str());
  std::printf("  <tr><td align=center><font size='%d' face='%s'>\n", fontSizeNum + 1,
              korean("돋움").c_str());
  // Links to earlier blocks exist from the second block on. With links 21 to 30 on show, [Prev]
  // leads to page 20, the last page of the block before.
  if (firstLink > 1) {
    std::fputs("    ", stdout);
    pageLink(site, req, "&mode=list", 1, "Jump to first page", "[1]</a>\n");
    std::fputs("    ", stdout);
    pageLink(site, req, "&mode=list", firstLink - 1, "Jump to previous page", "[Prev]</a> -\n");
  }
  // The block may reach past the end, so it is cut at pages: with 23 pages, the block from 21 to
  // 30 shows 21, 22 and 23. For an empty list lastLink is 0 and nothing is printed.
  for (long long p = std::max(firstLink, 1LL); p <= lastLink && p <= pages; ++p) {
    if (p == page) {
      std::printf("    [<font color=red%s>%lld</font>]\n", currentPage(), p);
    } else {
      std::fputs("    ", stdout);
      pageLink(site, req, "&mode=list", p, format("Jump to page %lld", p), format("[%lld]</a>\n", p));
    }
  }
  if (lastLink < pages) {
    std::fputs("  - ", stdout);
    pageLink(site, req, "", lastLink + 1, "Jump to next page", "[Next]</a>\n");
    // Left out when the next block starts with the last page, as [Next] already leads there.
    if (lastLink + 1 < pages) {
      std::fputs("    ", stdout);
      pageLink(site, req, "", pages, "Jump to last page", format("[%lld]</a>\n", pages));
    }
  }
  std::fputs("  </font></td></tr>\n", stdout);
  std::fputs("</table>\n", stdout);

  // Icons, search and navigation.
  printRule(conf);
  std::fputs("\n<!-- ICON Link -->\n", stdout);
  std::printf("<table border=0 width=%s><tr>\n", width.c_str());
  std::fputs("  <td align=left>\n", stdout);
  if (!conf.HomeUrl.empty())
    std::printf("    <a href='%s' %starget='%s'><img src='%s/%s' border=0 alt='Home'></a>\n",
                hAttr(settingLink(conf.HomeUrl)).c_str(), blurOnFocus(), hAttr(conf.HomeTarget).c_str(),
                site.HtmlBasePath.c_str(), sharpImage(site.IconHome).c_str());
  if (!conf.BackUrl.empty())
    std::printf("    <a href='%s' %starget='%s'><img src='%s/%s' border=0 alt='Back'></a>\n",
                hAttr(settingLink(conf.BackUrl)).c_str(), blurOnFocus(), hAttr(conf.BackTarget).c_str(),
                site.HtmlBasePath.c_str(), sharpImage(site.IconBack).c_str());
  if (site.HiddenHelpLink != "true")
    std::printf("    <a href='%s/%s' %s%s><img src='%s/%s' border=0 alt='Help'></a>\n",
                site.HtmlBasePath.c_str(), site.Help.c_str(), blurOnFocus(), statusOnHover("Help message about this wwwboard").c_str(),
                site.HtmlBasePath.c_str(), sharpImage(site.IconHelp).c_str());
  std::fputs("  </td>\n", stdout);

  std::fputs("\n<!-- Search -->\n", stdout);
  std::fputs("  <td align=center>\n", stdout);
  // The cell is written in either case, so the icons on the right keep their place when the search
  // form is hidden.
  if (conf.HideSearch != "true")
    shotSearch(site, req.db, conf.Language, req.ftype, req.fval, fontSizeNum);
  else
    std::fputs("<br>", stdout);
  std::fputs("  </td>\n", stdout);

  std::fputs("\n<!-- ICON Link -->\n", stdout);
  std::fputs("  <td align=right>\n", stdout);
  // An empty list has page 0 of 0, so neither this arrow nor the next one appears.
  if (page > 1)
    std::printf("    <a href='%s?db=%s&mode=list&page=%lld&ftype=%d&fval=%s' %s%s><img src='%s/%s' border=0 alt='Backward'></a>\n",
                self.c_str(), req.db.c_str(), page - 1, req.ftype, req.fvalEncoded.c_str(), blurOnFocus(),
                statusOnHover("Previous page").c_str(), site.HtmlBasePath.c_str(), sharpImage(site.IconUp).c_str());
  if (page < pages)
    std::printf("    <a href='%s?db=%s&mode=list&page=%lld&ftype=%d&fval=%s' %s%s><img src='%s/%s' border=0 alt='Forward'></a>\n",
                self.c_str(), req.db.c_str(), page + 1, req.ftype, req.fvalEncoded.c_str(), blurOnFocus(),
                statusOnHover("Next page").c_str(), site.HtmlBasePath.c_str(), sharpImage(site.IconDown).c_str());
  std::printf("    <a href='%s?db=%s&mode=write&backdepth=1' %s%s><img src='%s/%s' border=0 alt='Post'></a>\n",
              self.c_str(), req.db.c_str(), blurOnFocus(), statusOnHover("Write a new message").c_str(), site.HtmlBasePath.c_str(),
              sharpImage(site.IconWrite).c_str());
  std::printf("    <a href='%s?db=%s' %s%s><img src='%s/%s' border=0 alt='Reload'></a>\n",
              self.c_str(), req.db.c_str(), blurOnFocus(), statusOnHover("Reload list").c_str(), site.HtmlBasePath.c_str(),
              sharpImage(site.IconReload).c_str());
  std::fputs("  </td>\n", stdout);
  std::fputs("</tr></table>\n", stdout);

  tailHtml(site, conf);
}

// Shows one page of the list, from the order index if possible and otherwise by the full pass.
// Either way shown and totalArticle are set before print_index reads them.
void plv_list(const SettingsList& list, const SiteConfig& site, BoardRequest& req, BoardConfig& conf) {
  const std::string path = boardDbPath(site, req.db);
  DBOpen(path, DB_READER);
  // Without a search the page is taken from the order index when it is
  // current; otherwise (and always with a search) from the full pass.
  const bool searching = !searchInactive(req.ftype, req.fval);
  int count = 0;
  bool fromIndex = false;
  if (!searching) {
    long long first = 0, last = 0;
    int total = 0;
    // The total is needed first, because the requested page can be limited to existing pages only
    // when the number of articles is known.
    if (indexCount(path, conf.ListOrder, conf.LastNum, total)) {
      listPageRange(conf, req.page, total, first, last);
      fromIndex = indexWindow(path, conf.ListOrder, conf.LastNum, first, last + 1, shown, prefetchListRows);
      // main_index does not run on this path, so the total for the information line is set here.
      // Without a search the listed and existing articles are the same.
      if (fromIndex) count = totalArticle = total;
    }
  }
  // Also taken when the count was available but the window was not; main_index then replaces shown
  // and sets the totals itself.
  if (!fromIndex) count = main_index(req, conf);
  print_index(list, site, req, conf, count);
  DBClose();
  // Runs after the page is printed and the database closed, so the next request can use the index.
  // A search is excluded because dIndex then holds its matches alone.
  if (!fromIndex && !searching) writeBackOrderIndex(path, conf.LastNum, dIndex);
}

// A setting of 0 or less falls back to 10, which also protects the divisions by this value from a
// zero.
long long listArticlesPerPage(const BoardConfig& conf) {
  return conf.ArticlesPerPage > 0 ? conf.ArticlesPerPage : 10;
}

// Gives the positions of a page, counted from 0 over the whole order, with last included. For 25
// articles at 10 per page, page 3 is 20 to 29, and page 9 is taken as page 3. last is not cut at
// the end of the list, and an empty list yields 0 and 0, so callers must check that a position
// exists.
void listPageRange(const BoardConfig& conf, long long requestedPage, int count, long long& first,
                   long long& last) {
  const long long app = listArticlesPerPage(conf);
  // plv_list and print_index both come through here, so the window loaded and the rows printed
  // follow the same limits for a page below 1 or behind the end.
  long long page = requestedPage < 1 ? 1 : requestedPage;
  const long long pages = count == 0 ? 0 : (count + app - 1) / app;
  if (page > pages) page = pages;
  first = 0;
  last = 0;
  if (page != 0) {
    first = (page - 1) * app;
    last = first + app - 1;
  }
}

void printRule(const BoardConfig& conf) {
  std::fputs("\n<!-- HR Line -->\n", stdout);
  std::printf("<table border=0 width=%s>\n", hBare(conf.TableWidth).c_str());
  std::fputs("  <tr><td><hr size=1 noshade></td></tr>\n", stdout);
  std::fputs("</table>\n", stdout);
}
