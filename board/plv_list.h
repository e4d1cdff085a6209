// The article list (module plv_list): the display order of a board by thread
// or by date, the search and its highlighting, the list page and the small
// helpers the article page shares with it (file-type icons, day counts).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/plv.h"
#include "siteconf/site_config.h"
#include "cgikit/settings.h"
#include "store/order_index.h"

// ---- ordering: pure functions over plain records ----
// (the order itself, orderArticles and its records, is store/order_index.h)

// Search fields, as bits of ftype.
enum { SEARCH_NAME = 1, SEARCH_SUBJECT = 2, SEARCH_TEXT = 4 };

// One existing article as the search sees it. The text fields hold the
// records the search reads (none when missing or not read).
struct ArticleRecord {
  int num = 0;
  int thread = 0;  // integer of <n>.Thread
  std::optional<std::string> name, filename, subject, text;
};

// True when no search is active (empty search text or no field bit).
bool searchInactive(int ftype, std::string_view fval);
// The search test of one article over its records: a search text found,
// ASCII letter case ignored, in one of the records the bits of ftype name
// (1: name and file name, 2: subject, 4: text). Matches when no search is
// active.
bool recordMatches(const ArticleRecord& record, int ftype, std::string_view fval);

// Rows per list page: conf.ArticlesPerPage, 10 when it is not positive.
long long listArticlesPerPage(const BoardConfig& conf);
// The positions [first, last] of the order the list page shows for the
// requested page (first > last when it shows none): the page arithmetic of
// print_index.
void listPageRange(const BoardConfig& conf, long long requestedPage, int count, long long& first,
                   long long& last);

// ---- ordering over the open board database (module statics) ----

// Computes the order of the board once per process (the database must be
// open): the listed articles in tIndex, the board total. Returns the number
// of listed articles. Ends the request with the fatal-error message on a
// negative conf.LastNum or an unknown conf.ListOrder.
int main_index(const BoardRequest& req, const BoardConfig& conf);
// Forgets the order, the search results and the listed articles of the
// request (part of plvResetRequest).
void listStateReset();
// The display order computed by main_index, without an end entry.
const std::vector<OrderEntry>& orderIndex();
// The listed articles of main_index, newest first (all existing articles
// when no search was active).
const std::vector<ParentEntry>& listedArticles();
// The number of existing articles, matched or not.
int totalArticles();
// Opens the database at path as reader, computes the order and reports the
// neighbours of article req.num: numbers 0 and subjects "" where there is
// none (also both sides when the article is not in the order). Closes the
// database.
void findUPDNnum(const std::string& path, const BoardRequest& req, const BoardConfig& conf,
                 int& up, std::string& upSubject, int& down, std::string& downSubject);
// 1 when the article (database open) matches the search, else 0.
int findfval(int num, int ftype, const std::string& fval);

// ---- search and highlighting ----

// Upper-cases the ASCII letters a-z in place; other bytes are kept.
void strbig(std::string& s);
// 1 when needle occurs in text, ASCII letter case ignored; 0 when not or
// when either is absent. An empty needle is found in any text.
int strfind(const char* text, const char* needle);
int strfind(std::string_view text, std::string_view needle);
// Prints text through hPuts(mode) with every occurrence of search wrapped in
// "<font color=red>...</font>" (the occurrence in the text's own bytes,
// escaped as the mode escapes text except in mode 10).
void highlightStr(int mode, const std::string& text, const std::string& search);
// Prints the search form of the list page.
void shotSearch(const SiteConfig& site, const std::string& db, const std::string& language,
                int ftype, const std::string& fval, int fontSize);

// ---- list page helpers ----

// One row of the list page.
struct ArticleSummary {
  int number = 0;
  int year = 0, month = 0, day = 0;
  int daysAgo = 0;
  std::string name;  // trimmed, quotes as backquotes
  std::string email;
  std::string subject;
  std::string filename;
  std::string filesize;
  std::string date;
  int lines = 0;
  int hits = 0;
};

// Fills the row of article num (database open): 1 when its Name, Email,
// Subject and Date records all exist, else 0 (a broken article).
int getArticleInfo(int num, ArticleSummary& info);
// Reads ahead (DBPrefetch) the records getArticleInfo and the order's checks
// read for these articles: one round trip for a page of rows.
void prefetchListRows(const std::vector<OrderEntry>& entries);
// Icon URL of a file name into out; returns its class: 0 no file, 1 general
// or unknown type, 2 text, 3 image, 4 sound, 5 movie.
int findExtIcon(const SettingsList& list, const SiteConfig& site, const std::string& filename,
                std::string& out);
// Days from the date to today's local date, never negative.
int daysAgo(int year, int month, int day);
// Day number from 1 January 1970 (day 1); months outside 1-12 are clamped
// into the table.
long yearDays(int year, int month, int day);
int leapYear(int year);
// "Jan".."Dec" for months 1-12; the month as two digits otherwise.
std::string monthAbbrev(int month);

// Prints the list page from the order (count = listed articles); sets
// req.page to the page shown.
void print_index(const SettingsList& list, const SiteConfig& site, BoardRequest& req,
                 const BoardConfig& conf, int count);

// The horizontal rule between the sections of the list and article pages.
void printRule(const BoardConfig& conf);
