// The display order of a board's articles and the order index (module
// order_index): the order as the full pass builds it from the <n>.Thread
// records, and a derived copy of it, kept in a gdbm file beside the board
// database (orderIndexPath), so that the list page reads only the rows of the
// page it shows and the article page only the article's neighbours.
//
// It is never the truth. Everything in it is built from the <n>.Thread
// records by the full pass (scanArticles, orderArticles), and a page built
// from it is the page the full pass builds. A page uses it only when it can
// prove it current: the file opens and its header is intact and of this
// format, no writer was stopped while changing the board (a writer marks the
// header before it changes articles and clears the mark after the index
// follows the change, in the same opening of the database), the header was
// built for the board's conf.LastNum and for this very database file (device
// and inode: a restored copy, a compaction or a gdbm recovery replace the
// file), each chunk read matches its checksum and count, and every article
// the page shows (and every neighbour) still has its <n>.Thread record.
// Otherwise the page comes from the full pass, and the index is written back
// by the reader when it gets the writer lock at once, or by the next writer.
//
// What cannot be seen cheaply, such as an article re-parented or deleted by a
// program that does not keep the index while conf.LastNum stays the same,
// is found by verifyOrderIndex and repaired by rebuildOrderIndex.
//
// Locking: the index file is opened without a lock of its own; it is read
// only under the board database's reader or writer lock and written only
// under its writer lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// ---- the order: pure functions over plain records ----

// One listed article: its number and the number it replies to (0: it starts
// a thread).
struct ParentEntry {
  int num;
  int parent;
};

// One line of the display order: article number and indentation depth
// (0 for a thread start).
struct OrderEntry {
  int num;
  int depth;
};

// The deepest indentation of the thread order. Replies nested deeper are
// listed in their place at this depth.
inline constexpr int kMaxThreadDepth = 101;

enum class OrderKind { Thread, Date };

// The display order of the listed articles. `listed` must be newest (highest
// number) first, as the board is scanned. A parent that is not listed among
// the older entries counts as 0. Thread order: newest thread start first,
// each article followed by its replies, oldest first, depth-first, depth
// capped at kMaxThreadDepth. Date order: the listed order, all depth 0.
// Runs in linear time plus a hash of the listed numbers. No end entry.
// maxDepth caps the depth (the order index keeps the true depth).
std::vector<OrderEntry> orderArticles(const std::vector<ParentEntry>& listed, OrderKind kind,
                                      int maxDepth = kMaxThreadDepth);

// A part of a display order: entries[i] is the entry at position first + i of
// an order of `size` entries.
struct OrderWindow {
  size_t first = 0;
  size_t size = 0;
  std::vector<OrderEntry> entries;
  bool contains(size_t pos) const { return pos >= first && pos - first < entries.size(); }
  const OrderEntry& operator[](size_t pos) const { return entries[pos - first]; }
};

// The full pass without a search (database open): every article from last
// down to 1 whose <n>.Thread exists, with the integer of that record, newest
// first. The order index is built from it.
std::vector<ParentEntry> scanArticles(int last);

// ---- pages (board database open as reader) ----

// The board's settings below: listOrder is conf.ListOrder ("thread" or
// "date"; any other is never indexed), lastNum conf.LastNum.

// True when the index is current for the board (see above); total is then
// the number of existing articles. Ends no request: any doubt is false.
bool indexCount(const std::string& dbPath, const std::string& listOrder, int lastNum, int& total);
// After indexCount: the entries at positions [from, to] of the board's order
// (listOrder), clipped to the order, into window. readAhead is called with
// the entries before their <n>.Thread records are checked, to read ahead
// what the page reads of its rows with them. False when a chunk or a row
// does not check out.
bool indexWindow(const std::string& dbPath, const std::string& listOrder, int lastNum, long long from,
                 long long to, OrderWindow& window,
                 void (*readAhead)(const std::vector<OrderEntry>& entries));
// The neighbours of article num in the board's order without a search, as
// the article page reports them (0 where there is none). False when the
// index cannot be used.
bool indexNeighbours(const std::string& dbPath, const std::string& listOrder, int lastNum, int num,
                     int& up, int& down);
// After a page of this request found the index unusable and built its order
// by the full pass without a search (listed, for conf.LastNum lastNum): takes
// the writer lock if it is free at once and, when nothing changed meanwhile,
// writes the index from listed. The database must be closed; it is closed
// again afterwards. Does nothing otherwise.
void writeBackOrderIndex(const std::string& dbPath, int lastNum,
                         const std::vector<ParentEntry>& listed);

// ---- writers (board database open as writer) ----

// Before a change of articles: marks the index as being changed and loads the
// parent list when the index is current.
void beginOrderIndexChange(const std::string& dbPath);
// The change, as it was made to the records: a new article num replying to
// parent (0: a thread start); the deletion of num, whose direct replies take
// its parent.
void orderIndexAdd(int num, int parent);
void orderIndexRemove(int num);
// After the change, in the same opening: writes the changed chunks and a
// clean header for the board's present conf.LastNum. When the index was not
// current at the beginning it is rebuilt by the full pass.
void commitOrderIndexChange();
// The identity of the database file (zero when it cannot be read).
struct OrderIndexFileId {
  unsigned long long dev = 0, ino = 0, born = 0;
};
OrderIndexFileId orderIndexFileId(const std::string& dbPath);
// After the database file was compacted (gdbm writes a new file): an index
// that was current for the old file is marked current for the new one.
void orderIndexAfterCompaction(const std::string& dbPath, const OrderIndexFileId& old);

// ---- checking and repair (for the command-line tool) ----

// Compares the index with a full pass over the records under the reader
// lock. Appends one line per difference to problems (at most about 100, then
// a count), each naming the article number or the index file. True when the
// index is current and equal to the full pass.
bool verifyOrderIndex(const std::string& dbPath, std::vector<std::string>& problems);
// True when the board has an index to check: its file exists (gdbm), or its
// header record (a store that keeps the index, read under the reader lock;
// the database must be closed).
bool hasOrderIndex(const std::string& dbPath);
// Rebuilds the index from the records under the writer lock (waiting for it
// as every writer does). Ends the request through hError when the database
// cannot be opened.
void rebuildOrderIndex(const std::string& dbPath);

// Forgets what this request read of an index and closes its files (part of
// the board program's reset between requests): the next request reads it
// anew.
void orderIndexReset();
