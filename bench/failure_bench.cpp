// How long failures take. A refused connection should cost about what the
// refusal itself costs; a connection that never completes should end at the
// connect limit, and the figure of interest is how far past it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "OrvanNetPrn.h"
#include "bench_support.h"

namespace orvan::bench {

namespace {

constexpr int kConnectLimitS = 1;

struct FailureRig {
  std::string refused;  // a simulator's address with nothing on the print port
  std::string stalled;  // a print port whose handshakes never complete
  std::string error;
};

FailureRig& Rig() {
  static FailureRig rig = [] {
    FailureRig r;
    sim::Config refuse;
    refuse.serve_print = false;
    refuse.serve_status = false;
    if (sim::PrinterSim* s = StartSimulator(refuse, &r.error)) r.refused = s->address();
    sim::Config stall;
    stall.print_mode = sim::PrintMode::StallHandshake;
    stall.serve_status = false;
    stall.serve_info = false;
    if (sim::PrinterSim* s = StartSimulator(stall, &r.error)) r.stalled = s->address();
    return r;
  }();
  return rig;
}

void Refused(benchmark::State& state) {
  FailureRig& rig = Rig();
  if (rig.refused.empty()) return state.SkipWithError(("simulator: " + rig.error).c_str());
  const sockaddr_in peer = Peer(rig.refused, 9100);
  const std::vector<Client> clients = {
      {"lib", [&] { return KasoNetWriteOpen(rig.refused.c_str(), kConnectLimitS, 1) == 0; }},
      {"raw",
       [&] {
         const int fd = RawConnect(peer);
         if (fd >= 0) ::close(fd);
         return fd < 0;
       }},
  };
  RunPaired(state, clients);
}

// The raw floor for a bounded wait: a non-blocking connect and one poll for
// the same limit.
bool RawStalledConnect(const sockaddr_in& peer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool pending = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 &&
                       errno == EINPROGRESS;
  pollfd p = {fd, POLLOUT, 0};
  const bool timed_out = pending && ::poll(&p, 1, kConnectLimitS * 1000) == 0;
  ::close(fd);
  return timed_out;
}

void Stalled(benchmark::State& state, bool library) {
  FailureRig& rig = Rig();
  if (rig.stalled.empty()) return state.SkipWithError(("simulator: " + rig.error).c_str());
  const sockaddr_in peer = Peer(rig.stalled, 9100);
  double sum_over = 0;
  double max_over = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool failed = library ? KasoNetWriteOpen(rig.stalled.c_str(), kConnectLimitS, 1) == 0
                                : RawStalledConnect(peer);
    const double took = Seconds(Clock::now() - start);
    if (!failed) return state.SkipWithError("a stalled connect did not time out");
    state.SetIterationTime(took);
    const double over_ms = (took - kConnectLimitS) * 1000.0;
    sum_over += over_ms;
    max_over = std::max(max_over, over_ms);
  }
  state.counters["overshoot_ms"] = sum_over / static_cast<double>(state.iterations());
  state.counters["overshoot_max_ms"] = max_over;
}

void StalledLibrary(benchmark::State& state) { Stalled(state, true); }
void StalledRaw(benchmark::State& state) { Stalled(state, false); }

}  // namespace

void RegisterFailure(const Plan& plan) {
  benchmark::RegisterBenchmark("refused", Refused)
      ->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(plan.MinTime(0.1))->Repetitions(plan.Repeat(9));
  // Each iteration waits out the whole limit.
  for (auto* b : {benchmark::RegisterBenchmark("stalled/lib", StalledLibrary),
                  benchmark::RegisterBenchmark("stalled/raw", StalledRaw)})
    b->Iterations(plan.Count(3, 1))->Repetitions(plan.Repeat(3))->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace orvan::bench
