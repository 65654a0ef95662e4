// Device information from many printers at once: N threads, each asking its
// own simulated printer, which answers after a fixed delay. If the queries
// overlap, the whole fan-out takes about one query's time whatever N is.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OrvanNetPrn.h"
#include "bench_support.h"

namespace orvan::bench {

namespace {

constexpr int kMaxPrinters = 128;
constexpr int kReplyDelayMs = 100;

struct FanOutRig {
  std::vector<std::string> addresses;
  std::string error;
};

// The raw side: a connected datagram socket, the request, a wait, one
// receive, and the two texts copied out as the library does.
bool RawInfo(const std::string& address, char* first, char* second) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in peer = Peer(address, 3000);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  ok = ok && ::send(fd, "BG", 2, MSG_NOSIGNAL) == 2;
  pollfd p = {fd, POLLIN, 0};
  ok = ok && ::poll(&p, 1, 5000) == 1;
  char reply[1025] = {};
  const ssize_t n = ok ? ::recv(fd, reply, 1024, 0) : -1;
  ::close(fd);
  if (n < 0) return false;
  const std::size_t size = static_cast<std::size_t>(n);
  auto copy = [&](std::size_t at, char* out) {
    const std::size_t len = size > at ? strnlen(reply + at, size - at) : 0;
    std::memcpy(out, reply + (size > at ? at : 0), len);
    out[len] = '\0';
  };
  copy(214, first);
  copy(246, second);
  return true;
}

FanOutRig& Rig() {
  static FanOutRig rig = [] {
    FanOutRig r;
    for (int i = 0; i < kMaxPrinters; ++i) {
      sim::Config c;
      c.serve_print = false;
      c.serve_status = false;
      c.info_delay_ms = kReplyDelayMs;
      sim::PrinterSim* s = StartSimulator(c, &r.error);
      if (s == nullptr) {
        r.addresses.clear();
        break;
      }
      r.addresses.push_back(s->address());
    }
    // One untimed round first: a simulator's first answer costs more than
    // its later ones, and that should not fall on whichever client happens
    // to ask first.
    std::vector<std::thread> warm;
    for (const std::string& a : r.addresses)
      warm.emplace_back([&a] {
        char first[811], second[779];
        RawInfo(a, first, second);
      });
    for (auto& t : warm) t.join();
    return r;
  }();
  return rig;
}

void FanOut(benchmark::State& state, bool library) {
  FanOutRig& rig = Rig();
  if (rig.addresses.empty()) return state.SkipWithError(("simulators: " + rig.error).c_str());
  const int n = static_cast<int>(state.range(0));
  std::int64_t failures = 0;
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        const std::string& address = rig.addresses[static_cast<std::size_t>(i)];
        char first[811];
        char second[779];
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        const bool ok = library ? GetManufacturerInfo(address.c_str(), first, second, 1) == 1
                                : RawInfo(address, first, second);
        if (!ok) failed.fetch_add(1);
      });
    }
    // The clock starts when every thread stands at the line, so thread
    // creation is not part of the figure.
    while (ready.load() < n) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    state.SetIterationTime(Seconds(Clock::now() - start));
    failures += failed.load();
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["printers"] = n;
}

void FanOutLibrary(benchmark::State& state) { FanOut(state, true); }
void FanOutRaw(benchmark::State& state) { FanOut(state, false); }

}  // namespace

void RegisterFanOut(const Plan& plan) {
  for (int n : {1, 16, kMaxPrinters}) {
    for (auto* b : {benchmark::RegisterBenchmark("fanout/lib", FanOutLibrary),
                    benchmark::RegisterBenchmark("fanout/raw", FanOutRaw)})
      b->Arg(n)->Iterations(plan.Count(4, 1))->Repetitions(plan.Repeat(5))->UseManualTime()->Unit(
          benchmark::kMillisecond);
  }
}

}  // namespace orvan::bench
