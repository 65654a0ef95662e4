// Taking in discovery replies: the cost of each append to the list as it
// grows to its bound, over synthetic replies, against appending at the
// list's first NUL as a plain string append would (which rescans the list
// each time and grows with its length).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "discovery/reply_text.h"

namespace orvan::bench {

namespace {

using discovery::DiscoveryList;

// Replies with addresses of the longest form, 15 characters each.
const std::vector<sim::Bytes>& Replies() {
  static const std::vector<sim::Bytes> replies = [] {
    std::vector<sim::Bytes> r;
    for (int i = 0; i < discovery::kMaxEntries; ++i)
      r.push_back(sim::MakeInfoReply("127.200.200." + std::to_string(100 + i), "Orvan Systems", "ORV-80 Receipt"));
    return r;
  }();
  return replies;
}

void ListAdd(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  const auto& replies = Replies();
  char list[discovery::kListSize];
  for (auto _ : state) {
    DiscoveryList l(list);
    for (std::size_t i = 0; i < entries; ++i) l.Add(replies[i].data(), replies[i].size());
    benchmark::DoNotOptimize(list);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}

// The reference: find the end by its NUL before each of the two appends.
void ScanAppend(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  const auto& replies = Replies();
  char list[discovery::kListSize];
  for (auto _ : state) {
    list[0] = '\0';
    for (std::size_t i = 0; i < entries; ++i) {
      const discovery::Text t = discovery::ReplyText(replies[i].data(), replies[i].size(), discovery::kAddressOffset);
      char* end = list + std::strlen(list);
      std::memcpy(end, t.data, t.size);
      end[t.size] = '\0';
      std::strcat(list, "@");
    }
    benchmark::DoNotOptimize(list);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}

}  // namespace

void RegisterDiscovery(const Plan& plan) {
  for (int n : {1, 16, discovery::kMaxEntries}) {
    for (auto* b : {benchmark::RegisterBenchmark("discovery/add", ListAdd),
                    benchmark::RegisterBenchmark("discovery/scan", ScanAppend)})
      b->Arg(n)->MinTime(plan.MinTime(0.05))->Repetitions(plan.Repeat(9));
  }
}

}  // namespace orvan::bench
