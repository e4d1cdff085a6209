// The display order (the full pass) and the order index: layout, reading
// for pages, upkeep by writers, check and rebuild.
//
// Records of the index file (values are raw bytes in host order):
//   "h"    header: magic, format, state (clean or being changed), the
//          conf.LastNum and article total it was built for, the chunk span,
//          the database file's device and inode, then per chunk its two
//          counts and checksums; a checksum of all of it closes the record.
//   "p<k>" the existing articles numbered k*span+1 .. (k+1)*span, ascending:
//          (number, integer of <n>.Thread, number of its thread's start).
//   "t<k>" the threads whose start is numbered in that range, in display
//          order: (number, depth without the display cap).
// The thread order is "t<K-1>", ..., "t<0>" one after another (newer thread
// starts first); the date order is the "p" chunks from the top, each read
// backwards. So a page needs the header and one or two chunks, and a post
// changes two chunks and the header.
//
// On a store that keeps the index with the board's records (PostgreSQL,
// DBIndexInStore) the same records are rows of the board read and written in
// the board's own transaction: a writer's index change commits or vanishes
// with its records, and a reader reads both in one snapshot. There the
// database file's identity means nothing and stays zero; a board removed
// takes its index rows with it. There a page reads the header together with
// the records it will most likely read next (the newest chunk for a list,
// the article's "p" chunk for an article page), in one round trip.
#include "store/order_index.h"

#include <gdbm.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <type_traits>

#include "store/db.h"
#include "store/records.h"

// ---- the order ----

namespace {

// Position of each number in a newest-first list: a dense table when the
// numbers are compact (the usual board), a binary search otherwise.
class PositionOf {
 public:
  explicit PositionOf(const std::vector<ParentEntry>& listed) : listed_(listed) {
    if (listed.empty()) return;
    long maxNum = listed.front().num;
    if (maxNum > 0 && static_cast<size_t>(maxNum) <= listed.size() * 8 + 1024) {
      table_.assign(static_cast<size_t>(maxNum) + 1, -1);
      for (size_t i = 0; i < listed.size(); ++i)
        if (listed[i].num > 0) table_[static_cast<size_t>(listed[i].num)] = static_cast<int>(i);
    }
  }
  int operator()(int num) const {
    if (num <= 0) return -1;
    if (!table_.empty()) return static_cast<size_t>(num) < table_.size() ? table_[static_cast<size_t>(num)] : -1;
    auto it = std::lower_bound(listed_.begin(), listed_.end(), num,
                               [](const ParentEntry& e, int n) { return e.num > n; });
    return it != listed_.end() && it->num == num ? static_cast<int>(it - listed_.begin()) : -1;
  }

 private:
  const std::vector<ParentEntry>& listed_;
  std::vector<int> table_;
};

}  // namespace

std::vector<OrderEntry> orderArticles(const std::vector<ParentEntry>& listed, OrderKind kind,
                                      int maxDepth) {
  const size_t n = listed.size();
  std::vector<OrderEntry> order;
  order.reserve(n);
  if (kind == OrderKind::Date) {
    for (const ParentEntry& e : listed) order.push_back({e.num, 0});
    return order;
  }

  // The parent of each entry as a position; a parent that is not listed
  // among the older entries makes the entry a thread start.
  PositionOf positionOf(listed);
  std::vector<int> parentPos(n, -1);
  std::vector<int> childStart(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const ParentEntry& e = listed[i];
    if (e.parent == 0 || e.parent >= e.num) continue;
    int p = positionOf(e.parent);
    if (p > static_cast<int>(i)) {
      parentPos[i] = p;
      ++childStart[static_cast<size_t>(p) + 1];
    }
  }
  for (size_t i = 0; i < n; ++i) childStart[i + 1] += childStart[i];

  // Children lists, oldest reply first: the oldest entries sit at the end.
  std::vector<int> children(childStart[n]);
  std::vector<int> fill(childStart.begin(), childStart.end() - 1);
  for (size_t k = n; k-- > 0;)
    if (parentPos[k] >= 0) children[static_cast<size_t>(fill[static_cast<size_t>(parentPos[k])]++)] = static_cast<int>(k);

  // Depth-first walk of each thread, newest start first. The stack holds
  // the article being listed and the next of its replies to descend into.
  struct Frame {
    int pos;
    int next;
  };
  std::vector<Frame> stack;
  for (size_t start = 0; start < n; ++start) {
    if (parentPos[start] >= 0) continue;
    order.push_back({listed[start].num, 0});
    stack.push_back({static_cast<int>(start), childStart[start]});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == childStart[static_cast<size_t>(top.pos) + 1]) {
        stack.pop_back();
        continue;
      }
      int child = children[static_cast<size_t>(top.next++)];
      int depth = std::min(static_cast<int>(stack.size()), maxDepth);
      order.push_back({listed[static_cast<size_t>(child)].num, depth});
      stack.push_back({child, childStart[static_cast<size_t>(child)]});
    }
  }
  return order;
}

// ---- the full pass ----

std::vector<ParentEntry> scanArticles(int last) {
  // Where fetches are round trips, the numbers are read ahead a block at a time.
  constexpr int kBlock = 1024;
  const bool ahead = DBPrefetches();
  std::vector<int> block;
  std::vector<ParentEntry> listed;
  DBFullPass();
  for (int n = last; n >= 1; --n) {
    if (ahead && (last - n) % kBlock == 0) {
      block.clear();
      for (int k = n; k >= 1 && k > n - kBlock; --k) block.push_back(k);
      DBPrefetchArticles(block, {"Thread"});
    }
    std::optional<std::string> thread = DBFetch("%d.Thread", n);
    if (thread) listed.push_back({n, DBiValue(thread)});
  }
  return listed;
}

namespace {

constexpr uint32_t kMagic = 0x58494c50;  // "PLIX"
constexpr uint32_t kFormat = 2;
constexpr uint32_t kStateClean = 0;
constexpr uint32_t kStateChanging = 1;
constexpr int kSpan = 1024;  // article numbers per chunk
// A thread chunk of more pairs than this (one long thread makes it as long
// as the thread) is stored in segments of this many pairs, so that the
// article page reads the one or two segments around its article instead of
// the whole thread.
constexpr size_t kSegment = 512;
// A board whose numbers are much sparser than this is not indexed (the
// header would describe mostly empty chunks): at most 64 chunks, plus 16 for
// every 1,024 articles.
constexpr long long kMaxChunksAlways = 64;
constexpr long long kMaxChunksPerFullChunk = 16;

struct ChunkInfo {
  uint32_t pCount = 0, tCount = 0;
  uint64_t pHash = 0, tHash = 0;
};

// Which database file an index was built for: device, inode and, where the
// file system keeps it, the birth time (an inode number can come back for a
// new file; a birth time does not).
struct FileId {
  uint64_t dev = 0, ino = 0, born = 0;
  bool operator==(const FileId&) const = default;
};

struct Header {
  uint32_t state = kStateClean;
  int32_t lastNum = 0;
  int32_t total = 0;
  FileId file;
  std::vector<ChunkInfo> chunks;
};


struct Triple {
  int32_t num, parent, start;
};
struct Pair {
  int32_t num, depth;
};

// ---- bytes ----

uint64_t checksum(const void* data, size_t size) {
  static const unsigned char kKey[crypto_shorthash_KEYBYTES] = {'p', 'a', 'l', 'a', 'v', 'e', 'r', '-',
                                                                'o', 'r', 'd', 'e', 'r', 'i', 'd', 'x'};
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, static_cast<const unsigned char*>(data), size, kKey);
  uint64_t value;
  std::memcpy(&value, out, sizeof value);
  return value;
}

template <typename T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
bool get(const std::string& in, size_t& at, T& value) {
  if (in.size() - at < sizeof value || at > in.size()) return false;
  std::memcpy(&value, in.data() + at, sizeof value);
  at += sizeof value;
  return true;
}

std::string encodeHeader(const Header& h) {
  std::string out;
  put(out, kMagic);
  put(out, kFormat);
  put(out, h.state);
  put(out, h.lastNum);
  put(out, h.total);
  put(out, static_cast<uint32_t>(kSpan));
  put(out, static_cast<uint32_t>(h.chunks.size()));
  put(out, h.file.dev);
  put(out, h.file.ino);
  put(out, h.file.born);
  for (const ChunkInfo& c : h.chunks) {
    put(out, c.pCount);
    put(out, c.tCount);
    put(out, c.pHash);
    put(out, c.tHash);
  }
  put(out, checksum(out.data(), out.size()));
  return out;
}

std::optional<Header> decodeHeader(const std::string& in) {
  if (in.size() < sizeof(uint64_t)) return std::nullopt;
  uint64_t sum;
  std::memcpy(&sum, in.data() + in.size() - sizeof sum, sizeof sum);
  if (sum != checksum(in.data(), in.size() - sizeof sum)) return std::nullopt;
  Header h;
  size_t at = 0;
  uint32_t magic, format, span, count;
  if (!get(in, at, magic) || !get(in, at, format) || magic != kMagic || format != kFormat)
    return std::nullopt;
  if (!get(in, at, h.state) || !get(in, at, h.lastNum) || !get(in, at, h.total) ||
      !get(in, at, span) || !get(in, at, count) || !get(in, at, h.file.dev) || !get(in, at, h.file.ino) ||
      !get(in, at, h.file.born))
    return std::nullopt;
  if (span != static_cast<uint32_t>(kSpan)) return std::nullopt;
  if (count != (in.size() - sizeof sum - at) / (2 * sizeof(uint32_t) + 2 * sizeof(uint64_t)))
    return std::nullopt;
  h.chunks.resize(count);
  for (ChunkInfo& c : h.chunks)
    if (!get(in, at, c.pCount) || !get(in, at, c.tCount) || !get(in, at, c.pHash) ||
        !get(in, at, c.tHash))
      return std::nullopt;
  return h;
}

std::string chunkKey(char kind, size_t k) { return std::string(1, kind) + std::to_string(k); }

size_t chunksFor(int lastNum) { return lastNum > 0 ? static_cast<size_t>((lastNum - 1) / kSpan) + 1 : 0; }

bool indexable(int lastNum, size_t articles) {
  if (lastNum < 0) return false;
  const long long chunks = static_cast<long long>(chunksFor(lastNum));
  const long long fullChunks = static_cast<long long>(articles) / kSpan + 1;
  return chunks <= kMaxChunksAlways + kMaxChunksPerFullChunk * fullChunks;
}

// ---- the index file ----

// The index records of one board: the gdbm file beside it, or the store's
// index records of the open board (DBIndexInStore).
class IndexFile {
 public:
  IndexFile() = default;
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;
  ~IndexFile() { close(); }

  // Opens for reading; false when missing or not a readable gdbm file. Like
  // the board file (store/db.cpp), read without a memory map.
  bool openReader(const std::string& path) {
    close();
    if (DBIndexInStore()) return inStore_ = true;
    dbf_ = gdbm_open(path.c_str(), 0, GDBM_READER | GDBM_NOLOCK | GDBM_NOMMAP, 0, nullptr);
    if (dbf_ && gdbm_needs_recovery(dbf_)) close();
    return dbf_ != nullptr;
  }
  // Opens for writing; a file gdbm cannot use is replaced by a new one, as is
  // every file when fresh is set. The mode bits are the database's.
  bool openWriter(const std::string& path, mode_t mode, bool fresh) {
    close();
    if (DBIndexInStore()) {
      if (fresh) DBIndexClear();
      return inStore_ = true;
    }
    if (!fresh) {
      dbf_ = gdbm_open(path.c_str(), 0, GDBM_WRCREAT | GDBM_NOLOCK | GDBM_NOMMAP, mode, nullptr);
      if (dbf_ && !gdbm_needs_recovery(dbf_)) return true;
      close();
    }
    unlink(path.c_str());
    dbf_ = gdbm_open(path.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK | GDBM_NOMMAP, mode, nullptr);
    if (dbf_) chmod(path.c_str(), mode);
    return dbf_ != nullptr;
  }
  void close() {
    if (dbf_) gdbm_close(dbf_);
    dbf_ = nullptr;
    inStore_ = false;
  }
  bool isOpen() const { return dbf_ != nullptr || inStore_; }

  // Reads the keys ahead in one go where the index lives in the store (on
  // gdbm a fetch is cheap).
  void prefetch(const std::vector<std::string>& keys) {
    if (inStore_) DBIndexPrefetch(keys);
  }

  // The value, nullopt when missing; failed is set on any other failure.
  std::optional<std::string> fetch(const std::string& key, bool& failed) {
    failed = false;
    if (inStore_) return DBIndexFetch(key);
    if (!dbf_) {
      failed = true;
      return std::nullopt;
    }
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    datum v = gdbm_fetch(dbf_, k);
    if (!v.dptr) {
      if (gdbm_errno != GDBM_ITEM_NOT_FOUND) failed = true;
      return std::nullopt;
    }
    std::string value(v.dptr, static_cast<size_t>(v.dsize));
    free(v.dptr);
    return value;
  }
  bool store(const std::string& key, const std::string& value) {
    if (inStore_) {
      DBIndexStore(key, value);
      return true;
    }
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    datum v{const_cast<char*>(value.data()), static_cast<int>(value.size())};
    return dbf_ && gdbm_store(dbf_, k, v, GDBM_REPLACE) == 0;
  }
  void remove(const std::string& key) {
    if (inStore_) return DBIndexRemove(key);
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    if (dbf_) gdbm_delete(dbf_, k);
  }

 private:
  GDBM_FILE dbf_ = nullptr;
  bool inStore_ = false;
};

// Removes the board's index (its file, or with the board open as writer its
// records in the store).
void removeIndex(const std::string& dbPath) {
  if (!DBIndexInStore()) {
    unlink(orderIndexPath(dbPath).c_str());
  } else if (DBIsOpen()) {
    DBIndexClear();
  }
}

bool fileId(const std::string& path, FileId& id, mode_t* mode = nullptr) {
  if (DBIndexInStore()) {
    id = FileId();
    if (mode) *mode = 0600;
    return true;
  }
  struct statx st;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return false;
  id.dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  id.ino = st.stx_ino;
  id.born = (st.stx_mask & STATX_BTIME)
                ? static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec
                : 0;
  if (mode) *mode = st.stx_mode & 0666;
  return true;
}

// Entries of a record, checked against their count and checksum.
template <typename T>
bool decodeEntries(const std::optional<std::string>& bytes, size_t count, uint64_t hash, std::vector<T>& out) {
  out.clear();
  if (!bytes || bytes->size() != count * sizeof(T) || checksum(bytes->data(), bytes->size()) != hash)
    return false;
  out.resize(count);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return true;
}

// ---- thread chunks in segments ----
// A thread chunk of up to kSegment pairs is one record "t<c>" of its pairs.
// A longer one is a table record "t<c>" (one entry a segment: its count, its
// lowest and highest article number, its checksum; the header's checksum is
// the table's) and the pairs in records "t<c>.0", "t<c>.1", ..., kSegment
// pairs each but the last.

struct Segment {
  uint32_t count = 0;
  int32_t least = 0, most = 0;
  uint64_t hash = 0;
};

bool segmented(size_t count) { return count > kSegment; }
size_t segmentsFor(size_t count) { return segmented(count) ? (count + kSegment - 1) / kSegment : 0; }
std::string segmentKey(size_t c, size_t s) { return chunkKey('t', c) + "." + std::to_string(s); }

// The records of a thread chunk whose pairs are raw: the "t<c>" record and
// the segments (none when it is not segmented).
struct ThreadRecords {
  std::string head;
  std::vector<std::string> segments;
};

ThreadRecords threadRecords(const std::string& raw) {
  ThreadRecords out;
  const size_t count = raw.size() / sizeof(Pair);
  if (!segmented(count)) {
    out.head = raw;
    return out;
  }
  for (size_t first = 0; first < count; first += kSegment) {
    const size_t n = std::min(kSegment, count - first);
    std::string bytes = raw.substr(first * sizeof(Pair), n * sizeof(Pair));
    Segment seg;
    seg.count = static_cast<uint32_t>(n);
    seg.least = INT32_MAX;
    seg.most = INT32_MIN;
    for (size_t i = 0; i < n; ++i) {
      Pair pair;
      std::memcpy(&pair, bytes.data() + i * sizeof pair, sizeof pair);
      seg.least = std::min(seg.least, pair.num);
      seg.most = std::max(seg.most, pair.num);
    }
    seg.hash = checksum(bytes.data(), bytes.size());
    put(out.head, seg.count);
    put(out.head, seg.least);
    put(out.head, seg.most);
    put(out.head, seg.hash);
    out.segments.push_back(std::move(bytes));
  }
  return out;
}

// Stores a thread chunk's records and removes the segments it no longer has
// (oldCount: the pairs it had as stored). False on a failed store.
bool storeThreadChunk(IndexFile& file, size_t c, const std::string& raw, size_t oldCount) {
  const size_t count = raw.size() / sizeof(Pair);
  ThreadRecords records = threadRecords(raw);
  for (size_t i = 0; i < records.segments.size(); ++i)
    if (!file.store(segmentKey(c, i), records.segments[i])) return false;
  for (size_t i = records.segments.size(); i < segmentsFor(oldCount); ++i) file.remove(segmentKey(c, i));
  if (count == 0) {
    file.remove(chunkKey('t', c));
    return true;
  }
  return file.store(chunkKey('t', c), records.head);
}

uint64_t threadChunkHash(const std::string& raw) {
  const std::string head = threadRecords(raw).head;
  return checksum(head.data(), head.size());
}

// One thread chunk as stored, read segment by segment as asked; every record
// is checked against the table and the table against the header.
class ThreadChunk {
 public:
  // Reads the table (a chunk that is not segmented is its one segment).
  // False when it does not check out.
  bool open(IndexFile& file, size_t c, const ChunkInfo& info) {
    file_ = &file;
    c_ = c;
    table_.clear();
    first_.clear();
    loaded_.clear();
    size_ = info.tCount;
    if (size_ == 0) return true;
    if (!segmented(size_)) {
      table_.push_back({info.tCount, INT32_MIN, INT32_MAX, info.tHash});
      first_.push_back(0);
      return true;
    }
    bool failed = false;
    std::optional<std::string> head = file.fetch(chunkKey('t', c), failed);
    constexpr size_t kEntry = sizeof(uint32_t) + 2 * sizeof(int32_t) + sizeof(uint64_t);
    if (!head || head->size() != segmentsFor(size_) * kEntry || checksum(head->data(), head->size()) != info.tHash)
      return false;
    size_t at = 0, position = 0;
    while (at < head->size()) {
      Segment seg;
      if (!get(*head, at, seg.count) || !get(*head, at, seg.least) || !get(*head, at, seg.most) ||
          !get(*head, at, seg.hash))
        return false;
      first_.push_back(position);
      position += seg.count;
      table_.push_back(seg);
    }
    return position == size_;
  }
  size_t size() const { return size_; }

  // The pairs at positions [from, to) of the chunk.
  bool range(size_t from, size_t to, std::vector<Pair>& out) {
    out.clear();
    to = std::min(to, size_);
    for (size_t s = 0; s < table_.size() && from < to; ++s) {
      const size_t end = first_[s] + table_[s].count;
      if (end <= from) continue;
      const std::vector<Pair>* pairs = nullptr;
      if (!segment(s, pairs)) return false;
      for (size_t pos = from; pos < std::min(to, end); ++pos) out.push_back((*pairs)[pos - first_[s]]);
      from = std::min(to, end);
    }
    return true;
  }
  // Where num stands in the chunk; found is false when it is not there.
  bool find(int num, size_t& pos, bool& found) {
    found = false;
    for (size_t s = 0; s < table_.size(); ++s) {
      if (num < table_[s].least || num > table_[s].most) continue;
      const std::vector<Pair>* pairs = nullptr;
      if (!segment(s, pairs)) return false;
      for (size_t i = 0; i < pairs->size(); ++i)
        if ((*pairs)[i].num == num) {
          pos = first_[s] + i;
          found = true;
          return true;
        }
    }
    return true;
  }

 private:
  bool segment(size_t s, const std::vector<Pair>*& out) {
    auto it = loaded_.find(s);
    if (it == loaded_.end()) {
      bool failed = false;
      const std::string key = segmented(size_) ? segmentKey(c_, s) : chunkKey('t', c_);
      std::vector<Pair> pairs;
      if (!decodeEntries(file_->fetch(key, failed), table_[s].count, table_[s].hash, pairs)) return false;
      if (segmented(size_))
        for (const Pair& pair : pairs)
          if (pair.num < table_[s].least || pair.num > table_[s].most) return false;
      it = loaded_.emplace(s, std::move(pairs)).first;
    }
    out = &it->second;
    return true;
  }

  IndexFile* file_ = nullptr;
  size_t c_ = 0, size_ = 0;
  std::vector<Segment> table_;
  std::vector<size_t> first_;  // position of each segment's first pair
  std::map<size_t, std::vector<Pair>> loaded_;
};

// A chunk as stored, checked against its header entry.
template <typename T>
bool readChunk(IndexFile& file, char kind, size_t c, const ChunkInfo& info, std::vector<T>& out) {
  if constexpr (std::is_same_v<T, Pair>) {
    (void)kind;
    ThreadChunk chunk;
    return chunk.open(file, c, info) && chunk.range(0, chunk.size(), out);
  } else {
    out.clear();
    if (info.pCount == 0) return true;
    bool failed = false;
    return decodeEntries(file.fetch(chunkKey('p', c), failed), info.pCount, info.pHash, out);
  }
}

// ---- building ----

struct Built {
  Header header;
  std::vector<std::string> p, t;  // encoded chunks
};

// True when every listed number lies in 1..lastNum, the range the chunks
// cover; build() needs it (a board whose counter lags behind its articles is
// served by the full pass and left to the check).
bool numbersFit(const std::vector<ParentEntry>& listed, int lastNum) {
  for (const ParentEntry& e : listed)
    if (e.num < 1 || e.num > lastNum) return false;
  return true;
}

// The chunks of the order of listed (newest first, as scanArticles gives it).
Built build(const std::vector<ParentEntry>& listed, int lastNum) {
  const size_t k = chunksFor(lastNum);
  Built b;
  b.header.lastNum = lastNum;
  b.header.total = static_cast<int32_t>(listed.size());
  b.header.chunks.resize(k);
  b.p.resize(k);
  b.t.resize(k);
  std::vector<OrderEntry> order = orderArticles(listed, OrderKind::Thread, INT_MAX);
  // Numbers are at most lastNum, which indexable() keeps near the count.
  std::vector<int32_t> startOf(static_cast<size_t>(lastNum) + 1, 0);
  int start = 0;
  for (const OrderEntry& e : order) {
    if (e.depth == 0) start = e.num;
    startOf[static_cast<size_t>(e.num)] = start;
    size_t c = static_cast<size_t>((start - 1) / kSpan);
    Pair pair{e.num, e.depth};
    b.t[c].append(reinterpret_cast<const char*>(&pair), sizeof pair);
    ++b.header.chunks[c].tCount;
  }
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    size_t c = static_cast<size_t>((it->num - 1) / kSpan);
    Triple triple{it->num, it->parent, startOf[static_cast<size_t>(it->num)]};
    b.p[c].append(reinterpret_cast<const char*>(&triple), sizeof triple);
    ++b.header.chunks[c].pCount;
  }
  for (size_t c = 0; c < k; ++c) {
    b.header.chunks[c].pHash = checksum(b.p[c].data(), b.p[c].size());
    b.header.chunks[c].tHash = threadChunkHash(b.t[c]);
  }
  return b;
}

// Writes what differs from old (every chunk when old is empty) and then the
// clean header. False on a failed store.
bool writeBuilt(IndexFile& file, Built& b, const std::optional<Header>& old, const FileId& id) {
  const size_t oldCount = old ? old->chunks.size() : 0;
  for (size_t c = 0; c < b.p.size(); ++c) {
    const ChunkInfo& now = b.header.chunks[c];
    const ChunkInfo* before = c < oldCount ? &old->chunks[c] : nullptr;
    if (!before || before->pCount != now.pCount || before->pHash != now.pHash) {
      if (now.pCount == 0) file.remove(chunkKey('p', c));
      else if (!file.store(chunkKey('p', c), b.p[c])) return false;
    }
    if ((!before || before->tCount != now.tCount || before->tHash != now.tHash) &&
        !storeThreadChunk(file, c, b.t[c], before ? before->tCount : 0))
      return false;
  }
  for (size_t c = b.p.size(); c < oldCount; ++c) {
    file.remove(chunkKey('p', c));
    storeThreadChunk(file, c, "", old->chunks[c].tCount);
  }
  b.header.state = kStateClean;
  b.header.file = id;
  return file.store("h", encodeHeader(b.header));
}

// Writes a whole new index file from listed. Needs the writer lock.
bool writeFresh(const std::string& dbPath, int lastNum, const std::vector<ParentEntry>& listed) {
  FileId id;
  mode_t mode;
  if (!fileId(dbPath, id, &mode)) return false;
  const std::string path = orderIndexPath(dbPath);
  if (!indexable(lastNum, listed.size()) || !numbersFit(listed, lastNum)) {
    removeIndex(dbPath);
    return false;
  }
  IndexFile file;
  if (!file.openWriter(path, mode, true)) return false;
  Built b = build(listed, lastNum);
  if (!writeBuilt(file, b, std::nullopt, id)) {
    file.close();
    removeIndex(dbPath);
    return false;
  }
  return true;
}

// ---- reading for pages ----

struct ReaderState {
  bool tried = false;
  bool current = false;
  // What the request saw of the header (nullopt: no readable header), for the
  // write-back's check that nothing changed meanwhile.
  std::optional<std::string> headerSeen;
  bool unusable = false;  // the index was found unusable in this request
  Header header;
  IndexFile file;
};
ReaderState reader;

bool validKind(const std::string& listOrder) { return listOrder == "thread" || listOrder == "date"; }

// along: the records the page will most likely read next, read with the
// header where that saves round trips (the index in the store).
bool loadForPage(const std::string& dbPath, const std::string& listOrder, int lastNum,
                 std::vector<std::string> along = {}) {
  if (reader.tried) return reader.current;
  reader.tried = true;
  reader.unusable = true;
  if (!validKind(listOrder) || lastNum < 0) return false;
  if (!reader.file.openReader(orderIndexPath(dbPath))) return false;
  if (!along.empty()) {
    along.insert(along.begin(), "h");
    reader.file.prefetch(along);
  }
  bool failed = false;
  reader.headerSeen = reader.file.fetch("h", failed);
  if (!reader.headerSeen) return false;
  std::optional<Header> h = decodeHeader(*reader.headerSeen);
  FileId id;
  if (!h || h->state != kStateClean || h->lastNum != lastNum ||
      h->chunks.size() != chunksFor(lastNum) || !fileId(dbPath, id) || !(h->file == id))
    return false;
  reader.header = std::move(*h);
  reader.current = true;
  reader.unusable = false;
  return true;
}

void giveUp() {
  reader.current = false;
  reader.unusable = true;
  reader.file.close();
}

bool threadExists(int num) { return num > 0 && DBFetch("%d.Thread", num).has_value(); }

// The nearest chunk above (step +1) or below (step -1) c with entries of the
// kind; -1 when none.
long nearestChunk(size_t c, int step, char kind) {
  const std::vector<ChunkInfo>& chunks = reader.header.chunks;
  for (long k = static_cast<long>(c) + step; k >= 0 && k < static_cast<long>(chunks.size()); k += step)
    if ((kind == 'p' ? chunks[static_cast<size_t>(k)].pCount : chunks[static_cast<size_t>(k)].tCount) > 0)
      return k;
  return -1;
}

// ---- writers ----

struct WriterState {
  bool active = false;
  // The index was current when the change began and has followed it so far.
  bool current = false;
  // How the change is followed: chunk by chunk (a new article) or by
  // rebuilding the order from the whole parent list (a deletion).
  enum class Mode { None, Chunks, List } mode = Mode::None;
  std::string dbPath;
  FileId id;
  std::optional<Header> old;
  Header next;                                  // Chunks: the header to write
  std::map<std::string, std::string> changed;   // Chunks: chunk key -> bytes
  std::vector<ParentEntry> listed;              // List: newest first
  IndexFile file;
};
WriterState writer;

}  // namespace

bool indexCount(const std::string& dbPath, const std::string& listOrder, int lastNum, int& total) {
  // A list mostly shows its first page: the newest chunk, from its start.
  std::vector<std::string> along;
  if (DBIndexInStore() && lastNum > 0) {
    const size_t newest = chunksFor(lastNum) - 1;
    if (listOrder == "date")
      along = {chunkKey('p', newest)};
    else
      along = {chunkKey('t', newest), segmentKey(newest, 0)};
  }
  if (!loadForPage(dbPath, listOrder, lastNum, std::move(along))) return false;
  total = reader.header.total;
  return true;
}

bool indexWindow(const std::string& dbPath, const std::string& listOrder, int lastNum, long long from,
                 long long to, OrderWindow& window,
                 void (*readAhead)(const std::vector<OrderEntry>& entries)) {
  if (!loadForPage(dbPath, listOrder, lastNum)) return false;
  const bool thread = listOrder == "thread";
  const std::vector<ChunkInfo>& chunks = reader.header.chunks;
  window = OrderWindow();
  window.size = static_cast<size_t>(reader.header.total);
  if (from < 0) from = 0;
  window.first = static_cast<size_t>(from);
  long long pos = 0;
  std::vector<Pair> pairs;
  std::vector<Triple> triples;
  for (size_t c = chunks.size(); c-- > 0 && pos <= to;) {
    const long long count = thread ? chunks[c].tCount : chunks[c].pCount;
    if (count == 0 || pos + count <= from) {
      pos += count;
      continue;
    }
    if (thread) {
      // Only the segments the window covers.
      ThreadChunk chunk;
      const auto first = static_cast<size_t>(std::max(0LL, from - pos));
      const auto end = static_cast<size_t>(std::min(count, to - pos + 1));
      if (!chunk.open(reader.file, c, chunks[c]) || !chunk.range(first, end, pairs)) return giveUp(), false;
      for (const Pair& pair : pairs) window.entries.push_back({pair.num, std::min(pair.depth, kMaxThreadDepth)});
    } else {
      if (!readChunk(reader.file, 'p', c, chunks[c], triples)) return giveUp(), false;
      for (long long i = std::max(0LL, from - pos); i < count && pos + i <= to; ++i)
        window.entries.push_back({triples[static_cast<size_t>(count - 1 - i)].num, 0});
    }
    pos += count;
  }
  reader.file.close();
  readAhead(window.entries);
  for (const OrderEntry& e : window.entries)
    if (!threadExists(e.num)) return giveUp(), false;
  return true;
}

bool indexNeighbours(const std::string& dbPath, const std::string& listOrder, int lastNum, int num,
                     int& up, int& down) {
  up = down = 0;
  // The article's own "p" chunk is read first.
  std::vector<std::string> along;
  if (DBIndexInStore() && num >= 1 && num <= lastNum)
    along = {chunkKey('p', static_cast<size_t>((num - 1) / kSpan))};
  if (!loadForPage(dbPath, listOrder, lastNum, std::move(along))) return false;
  const std::vector<ChunkInfo>& chunks = reader.header.chunks;
  const bool exists = threadExists(num);
  if (num < 1 || num > reader.header.lastNum) {
    reader.file.close();
    if (exists) return giveUp(), false;
    return true;
  }
  const size_t pc = static_cast<size_t>((num - 1) / kSpan);
  std::vector<Triple> triples;
  if (!readChunk(reader.file, 'p', pc, chunks[pc], triples)) return giveUp(), false;
  auto at = std::lower_bound(triples.begin(), triples.end(), num,
                             [](const Triple& t, int n) { return t.num < n; });
  const bool listed = at != triples.end() && at->num == num;
  if (listed != exists) return giveUp(), false;
  if (!listed) {
    reader.file.close();
    return true;
  }
  if (listOrder == "date") {
    // Display order is descending: "up" is the next higher number.
    if (at + 1 != triples.end()) {
      up = (at + 1)->num;
    } else if (long k = nearestChunk(pc, +1, 'p'); k >= 0) {
      std::vector<Triple> other;
      if (!readChunk(reader.file, 'p', static_cast<size_t>(k), chunks[static_cast<size_t>(k)], other))
        return giveUp(), false;
      up = other.front().num;
    }
    if (at != triples.begin()) {
      down = (at - 1)->num;
    } else if (long k = nearestChunk(pc, -1, 'p'); k >= 0) {
      std::vector<Triple> other;
      if (!readChunk(reader.file, 'p', static_cast<size_t>(k), chunks[static_cast<size_t>(k)], other))
        return giveUp(), false;
      down = other.back().num;
    }
  } else {
    if (at->start < 1 || at->start > num) return giveUp(), false;
    const size_t tc = static_cast<size_t>((at->start - 1) / kSpan);
    // The segments around the article (of a long thread, not all of it).
    ThreadChunk chunk;
    size_t i = 0;
    bool found = false;
    if (!chunk.open(reader.file, tc, chunks[tc]) || !chunk.find(num, i, found) || !found)
      return giveUp(), false;
    // The article at a position of a chunk, and the first or last article of
    // a neighbouring chunk k.
    auto pairAt = [&](ThreadChunk& in, size_t at, int& out) {
      std::vector<Pair> one;
      if (!in.range(at, at + 1, one) || one.size() != 1) return false;
      out = one[0].num;
      return true;
    };
    auto otherChunk = [&](long k, bool last, int& out) {
      ThreadChunk other;
      const auto c = static_cast<size_t>(k);
      return other.open(reader.file, c, chunks[c]) && other.size() > 0 &&
             pairAt(other, last ? other.size() - 1 : 0, out);
    };
    // Thread order runs from the highest chunk down.
    if (i > 0) {
      if (!pairAt(chunk, i - 1, up)) return giveUp(), false;
    } else if (long k = nearestChunk(tc, +1, 't'); k >= 0) {
      if (!otherChunk(k, true, up)) return giveUp(), false;
    }
    if (i + 1 < chunk.size()) {
      if (!pairAt(chunk, i + 1, down)) return giveUp(), false;
    } else if (long k = nearestChunk(tc, -1, 't'); k >= 0) {
      if (!otherChunk(k, false, down)) return giveUp(), false;
    }
  }
  reader.file.close();
  // The page shows the neighbours' subjects next.
  std::vector<int> shownNums;
  for (int n : {up, down})
    if (n) shownNums.push_back(n);
  DBPrefetchArticles(shownNums, {"Thread", "Subject"});
  if ((up && !threadExists(up)) || (down && !threadExists(down))) {
    up = down = 0;
    return giveUp(), false;
  }
  return true;
}

void writeBackOrderIndex(const std::string& dbPath, int lastNum, const std::vector<ParentEntry>& listed) {
  if (!reader.unusable || DBIsOpen()) return;
  reader.unusable = false;
  reader.file.close();
  if (!DBTryOpen(dbPath, DB_WRITER)) return;
  bool same = DBiFetch("conf.LastNum") == lastNum;
  if (same) {
    IndexFile file;
    std::optional<std::string> now;
    if (file.openReader(orderIndexPath(dbPath))) {
      bool failed = false;
      now = file.fetch("h", failed);
    }
    same = now == reader.headerSeen;
  }
  if (same) writeFresh(dbPath, lastNum, listed);
  DBClose();
}

// ---- writers ----

void beginOrderIndexChange(const std::string& dbPath) {
  writer.active = true;
  writer.current = false;
  writer.mode = WriterState::Mode::None;
  writer.dbPath = dbPath;
  writer.old.reset();
  writer.listed.clear();
  writer.changed.clear();
  FileId id;
  mode_t mode = 0600;
  if (!fileId(dbPath, id, &mode)) return;
  writer.id = id;
  if (!writer.file.openWriter(orderIndexPath(dbPath), mode, false)) return;
  bool failed = false;
  std::optional<std::string> bytes = writer.file.fetch("h", failed);
  std::optional<Header> h = bytes ? decodeHeader(*bytes) : std::nullopt;
  const int lastNum = DBiFetch("conf.LastNum");
  writer.current = h && h->state == kStateClean && h->lastNum == lastNum && h->file == id &&
                   h->chunks.size() == chunksFor(lastNum);
  if (writer.current) writer.old = h;
  // The mark goes in before the articles change: a writer stopped from here
  // on leaves the index marked, and no page trusts it.
  Header changing = h ? *h : Header();
  changing.state = kStateChanging;
  if (!writer.file.store("h", encodeHeader(changing))) {
    writer.file.close();
    removeIndex(dbPath);
    writer.current = false;
  }
}

namespace {

// The whole parent list from the "p" chunks, for changes that move threads.
bool loadListed() {
  const Header& h = *writer.old;
  std::vector<Triple> triples;
  writer.listed.clear();
  writer.listed.reserve(static_cast<size_t>(std::max(0, h.total)));
  for (size_t c = h.chunks.size(); c-- > 0;) {
    if (!readChunk(writer.file, 'p', c, h.chunks[c], triples)) return false;
    for (auto it = triples.rbegin(); it != triples.rend(); ++it)
      writer.listed.push_back({it->num, it->parent});
  }
  return writer.listed.size() == static_cast<size_t>(h.total);
}

// A chunk as it stands in this change: changed already, or as stored.
template <typename T>
bool chunkNow(char kind, size_t c, std::vector<T>& out) {
  auto it = writer.changed.find(chunkKey(kind, c));
  if (it != writer.changed.end()) {
    out.resize(it->second.size() / sizeof(T));
    std::memcpy(out.data(), it->second.data(), it->second.size());
    return true;
  }
  if (c >= writer.next.chunks.size()) {
    out.clear();
    return true;
  }
  return readChunk(writer.file, kind, c, writer.next.chunks[c], out);
}

// The chunk as it is after this change; chunks are written at the commit.
template <typename T>
void setChunk(char kind, size_t c, const std::vector<T>& entries) {
  std::string bytes(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(T));
  ChunkInfo& info = writer.next.chunks[c];
  (kind == 'p' ? info.pCount : info.tCount) = static_cast<uint32_t>(entries.size());
  (kind == 'p' ? info.pHash : info.tHash) = kind == 'p' ? checksum(bytes.data(), bytes.size()) : threadChunkHash(bytes);
  writer.changed[chunkKey(kind, c)] = std::move(bytes);
}

}  // namespace

void orderIndexAdd(int num, int parent) {
  if (!writer.current || writer.mode != WriterState::Mode::None || num < 1) {
    writer.current = false;
    return;
  }
  // A new article has the highest number: it ends its "p" chunk and, as a
  // thread start, opens its "t" chunk; as a reply it is the last reply of
  // its parent, after the parent's whole sub-thread, one level deeper.
  writer.mode = WriterState::Mode::Chunks;
  writer.next = *writer.old;
  if (num <= writer.next.lastNum) {
    writer.current = false;
    return;
  }
  writer.next.chunks.resize(chunksFor(num));
  int start = num;
  if (parent > 0 && parent < num) {
    std::vector<Triple> triples;
    const size_t pc = static_cast<size_t>((parent - 1) / kSpan);
    if (!chunkNow('p', pc, triples)) {
      writer.current = false;
      return;
    }
    auto at = std::lower_bound(triples.begin(), triples.end(), parent,
                               [](const Triple& t, int n) { return t.num < n; });
    if (at != triples.end() && at->num == parent) start = at->start;
  }
  if (start < 1 || start > num) {
    writer.current = false;
    return;
  }
  const size_t tc = static_cast<size_t>((start - 1) / kSpan);
  std::vector<Pair> pairs;
  if (!chunkNow('t', tc, pairs)) {
    writer.current = false;
    return;
  }
  if (start == num) {
    pairs.insert(pairs.begin(), Pair{num, 0});
  } else {
    size_t i = 0;
    while (i < pairs.size() && pairs[i].num != parent) ++i;
    if (i == pairs.size()) {
      writer.current = false;
      return;
    }
    const int32_t depth = pairs[i].depth;
    size_t end = i + 1;
    while (end < pairs.size() && pairs[end].depth > depth) ++end;
    pairs.insert(pairs.begin() + static_cast<std::ptrdiff_t>(end), Pair{num, depth + 1});
  }
  setChunk('t', tc, pairs);
  const size_t pc = static_cast<size_t>((num - 1) / kSpan);
  std::vector<Triple> own;
  if (!chunkNow('p', pc, own)) {
    writer.current = false;
    return;
  }
  own.push_back({num, parent, start});
  setChunk('p', pc, own);
  writer.next.lastNum = num;
  writer.next.total += 1;
}

void orderIndexRemove(int num) {
  if (!writer.current || writer.mode != WriterState::Mode::None || !loadListed()) {
    writer.current = false;
    return;
  }
  writer.mode = WriterState::Mode::List;
  auto it = std::find_if(writer.listed.begin(), writer.listed.end(),
                         [num](const ParentEntry& e) { return e.num == num; });
  if (it == writer.listed.end()) {
    writer.current = false;
    return;
  }
  const int parent = it->parent;
  // Replies are newer: they stand before it.
  for (auto r = writer.listed.begin(); r != it; ++r)
    if (r->parent == num) r->parent = parent;
  writer.listed.erase(it);
}

void commitOrderIndexChange() {
  if (!writer.active) return;
  writer.active = false;
  const int lastNum = DBiFetch("conf.LastNum");
  bool written = false;
  if (writer.current && writer.file.isOpen()) {
    if (writer.mode == WriterState::Mode::Chunks && writer.next.lastNum == lastNum) {
      written = true;
      for (auto& [key, bytes] : writer.changed) {
        if (key[0] == 't') {
          const size_t c = std::stoul(key.substr(1));
          const size_t before = c < writer.old->chunks.size() ? writer.old->chunks[c].tCount : 0;
          written = written && storeThreadChunk(writer.file, c, bytes, before);
        } else if (bytes.empty()) {
          writer.file.remove(key);
        } else {
          written = written && writer.file.store(key, bytes);
        }
      }
      writer.next.state = kStateClean;
      writer.next.file = writer.id;
      written = written && writer.file.store("h", encodeHeader(writer.next));
    } else if (writer.mode == WriterState::Mode::List && indexable(lastNum, writer.listed.size()) &&
               numbersFit(writer.listed, lastNum)) {
      Built b = build(writer.listed, lastNum);
      written = writeBuilt(writer.file, b, writer.old, writer.id);
    } else if (writer.mode == WriterState::Mode::None && writer.old->lastNum == lastNum) {
      // Nothing changed the order: the mark comes off.
      written = writer.file.store("h", encodeHeader(*writer.old));
    }
  }
  writer.file.close();
  if (!written) {
    // Not followed (or not current to begin with): rebuilt by the full pass.
    if (!writeFresh(writer.dbPath, lastNum, scanArticles(lastNum))) removeIndex(writer.dbPath);
  }
}

OrderIndexFileId orderIndexFileId(const std::string& dbPath) {
  FileId id;
  if (!fileId(dbPath, id)) return {};
  return {id.dev, id.ino, id.born};
}

void orderIndexAfterCompaction(const std::string& dbPath, const OrderIndexFileId& old) {
  // A store's compaction keeps the board and its index as they are.
  if (DBIndexInStore()) return;
  DBOpen(dbPath, DB_WRITER);
  FileId id;
  mode_t mode;
  IndexFile file;
  const FileId before{old.dev, old.ino, old.born};
  if (fileId(dbPath, id, &mode) && file.openWriter(orderIndexPath(dbPath), mode, false)) {
    bool failed = false;
    std::optional<std::string> bytes = file.fetch("h", failed);
    std::optional<Header> h = bytes ? decodeHeader(*bytes) : std::nullopt;
    if (h && h->state == kStateClean && h->file == before && h->lastNum == DBiFetch("conf.LastNum")) {
      h->file = id;
      file.store("h", encodeHeader(*h));
    }
  }
  file.close();
  DBClose();
}

// ---- checking and repair ----

bool verifyOrderIndex(const std::string& dbPath, std::vector<std::string>& problems) {
  constexpr size_t kMaxLines = 100;
  size_t found = 0;
  auto report = [&](const std::string& line) {
    if (++found <= kMaxLines) problems.push_back(line);
  };
  auto finish = [&]() {
    if (found > kMaxLines) problems.push_back("... and " + std::to_string(found - kMaxLines) + " more differences");
    return found == 0;
  };
  const bool inStore = DBIndexInStore();
  const std::string path = inStore ? "order index of " + dbPath : orderIndexPath(dbPath);
  DBOpen(dbPath, DB_READER);
  const int lastNum = DBiFetch("conf.LastNum");
  std::vector<ParentEntry> listed = scanArticles(lastNum);
  IndexFile file;
  bool failed = false;
  std::optional<std::string> bytes;
  if (file.openReader(path)) bytes = file.fetch("h", failed);
  std::optional<Header> h = bytes ? decodeHeader(*bytes) : std::nullopt;
  FileId id;
  fileId(dbPath, id);
  if (!file.isOpen() || (inStore && !bytes)) {
    report(path + ": missing or not readable");
  } else if (!h) {
    report(path + ": header missing, damaged or of another format");
  } else {
    if (h->state != kStateClean) report(path + ": marked as being changed (a writer was stopped)");
    if (h->lastNum != lastNum)
      report(path + ": built for conf.LastNum " + std::to_string(h->lastNum) + ", the board has " +
             std::to_string(lastNum));
    if (!(h->file == id)) report(path + ": built for another database file");
    if (h->total != static_cast<int32_t>(listed.size()))
      report(path + ": counts " + std::to_string(h->total) + " articles, the records " +
             std::to_string(listed.size()));
  }
  if (!numbersFit(listed, lastNum)) report(path + ": articles numbered above conf.LastNum cannot be indexed");
  if (h && h->lastNum == lastNum && h->chunks.size() == chunksFor(lastNum) && numbersFit(listed, lastNum)) {
    // Article by article, then the two orders position by position.
    Built want = build(listed, lastNum);
    std::vector<Triple> have, should;
    std::vector<Pair> haveT, shouldT;
    for (size_t c = 0; c < want.p.size(); ++c) {
      const std::string range = std::to_string(c * kSpan + 1) + "-" + std::to_string((c + 1) * kSpan);
      if (!readChunk(file, 'p', c, h->chunks[c], have)) {
        report(path + ": article chunk " + range + " missing or damaged");
        continue;
      }
      should.resize(want.header.chunks[c].pCount);
      std::memcpy(should.data(), want.p[c].data(), want.p[c].size());
      size_t i = 0, j = 0;
      while (i < have.size() || j < should.size()) {
        if (j == should.size() || (i < have.size() && have[i].num < should[j].num)) {
          report("article " + std::to_string(have[i].num) + ": in the index, not in the records");
          ++i;
        } else if (i == have.size() || should[j].num < have[i].num) {
          report("article " + std::to_string(should[j].num) + ": in the records, not in the index");
          ++j;
        } else {
          if (have[i].parent != should[j].parent)
            report("article " + std::to_string(have[i].num) + ": replies to " +
                   std::to_string(have[i].parent) + " in the index, to " +
                   std::to_string(should[j].parent) + " in the records");
          else if (have[i].start != should[j].start)
            report("article " + std::to_string(have[i].num) + ": in the thread of " +
                   std::to_string(have[i].start) + " in the index, of " +
                   std::to_string(should[j].start) + " in the records");
          ++i;
          ++j;
        }
      }
      if (!readChunk(file, 't', c, h->chunks[c], haveT)) {
        report(path + ": thread chunk " + range + " missing or damaged");
        continue;
      }
      shouldT.resize(want.header.chunks[c].tCount);
      std::memcpy(shouldT.data(), want.t[c].data(), want.t[c].size());
      for (size_t k = 0; k < std::max(haveT.size(), shouldT.size()); ++k) {
        if (k < haveT.size() && k < shouldT.size() && haveT[k].num == shouldT[k].num &&
            haveT[k].depth == shouldT[k].depth)
          continue;
        const int num = k < shouldT.size() ? shouldT[k].num : haveT[k].num;
        report("article " + std::to_string(num) + ": thread order of threads " + range +
               " differs from the records from here on");
        break;
      }
    }
  }
  file.close();
  DBClose();
  return finish();
}

bool hasOrderIndex(const std::string& dbPath) {
  if (!DBIndexInStore()) return access(orderIndexPath(dbPath).c_str(), F_OK) == 0;
  DBOpen(dbPath, DB_READER);
  const bool present = DBIndexFetch("h").has_value();
  DBClose();
  return present;
}

void rebuildOrderIndex(const std::string& dbPath) {
  DBOpen(dbPath, DB_WRITER);
  const int lastNum = DBiFetch("conf.LastNum");
  if (!writeFresh(dbPath, lastNum, scanArticles(lastNum)))
    removeIndex(dbPath);
  DBClose();
}

void orderIndexReset() {
  reader.file.close();
  reader.tried = reader.current = reader.unusable = false;
  reader.headerSeen.reset();
  reader.header = Header();
  writer.file.close();
  writer.active = writer.current = false;
  writer.mode = WriterState::Mode::None;
  writer.dbPath.clear();
  writer.old.reset();
  writer.next = Header();
  writer.changed = std::map<std::string, std::string>();
  writer.listed = std::vector<ParentEntry>();
}
