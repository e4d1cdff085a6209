// The display order of synthetic boards: thread and date order of 1k to 1M
// listed articles, without any database work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "board/plv_list.h"

namespace {

// A board newest first: about a third thread starts, replies mostly to
// recent articles, some long reply chains, one article in ten deleted (its
// replies then point at a number that is not listed).
std::vector<ParentEntry> syntheticBoard(int last) {
  std::mt19937 rng(1234567);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<ParentEntry> listed;
  listed.reserve(static_cast<size_t>(last));
  int chainTip = 0;
  for (int n = 1; n <= last; ++n) {
    int kind = percent(rng);
    int parent;
    if (kind < 33 || n == 1) parent = 0;
    else if (kind < 43) parent = chainTip;  // continues a deep chain
    else if (kind < 93) parent = n - 1 - static_cast<int>(rng() % static_cast<unsigned>(std::min(n - 1, 200)));
    else parent = 1 + static_cast<int>(rng() % static_cast<unsigned>(n - 1));  // an old thread
    if (kind >= 33 && kind < 43) chainTip = n;
    if (percent(rng) < 10) continue;  // deleted
    listed.push_back({n, parent});
  }
  std::vector<ParentEntry> newestFirst(listed.rbegin(), listed.rend());
  return newestFirst;
}

void BM_ThreadOrder(benchmark::State& state) {
  std::vector<ParentEntry> board = syntheticBoard(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<OrderEntry> order = orderArticles(board, OrderKind::Thread);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(board.size()));
}

void BM_DateOrder(benchmark::State& state) {
  std::vector<ParentEntry> board = syntheticBoard(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<OrderEntry> order = orderArticles(board, OrderKind::Date);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(board.size()));
}

// One long chain: every article answers the one before it.
void BM_ThreadOrderSingleChain(benchmark::State& state) {
  std::vector<ParentEntry> board;
  for (int n = static_cast<int>(state.range(0)); n >= 1; --n) board.push_back({n, n - 1});
  for (auto _ : state) {
    std::vector<OrderEntry> order = orderArticles(board, OrderKind::Thread);
    benchmark::DoNotOptimize(order.data());
  }
}

// The search test over plain records (what each existing article costs
// while a search is active, besides its fetches).
void BM_SearchMatch(benchmark::State& state) {
  std::vector<ArticleRecord> records(static_cast<size_t>(state.range(0)));
  int n = 0;
  for (ArticleRecord& r : records) {
    r.num = ++n;
    r.subject = "Subject of article number " + std::to_string(n);
    r.text = std::string(400, 'x') + " some body text " + std::to_string(n);
  }
  for (auto _ : state) {
    int matched = 0;
    for (const ArticleRecord& r : records) matched += recordMatches(r, 6, "body TEXT 77");
    benchmark::DoNotOptimize(matched);
  }
}

}  // namespace

BENCHMARK(BM_ThreadOrder)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DateOrder)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadOrderSingleChain)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchMatch)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
