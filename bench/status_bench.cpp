// A whole status query through the library against a minimal raw client
// doing the same steps (connect, request, wait, one receive, close) to the
// same simulator.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "OrvanNetPrn.h"
#include "bench_support.h"

namespace orvan::bench {

namespace {

// Every query leaves its client port in TIME_WAIT for a minute, and the
// library binds before it connects, so each one takes a port of the
// ephemeral range out of use for that long. The count per run is fixed and
// spread over a few simulator addresses so that a full run stays well
// inside the range.
constexpr int kStatusSims = 4;

struct StatusRig {
  std::vector<sim::PrinterSim*> sims;
  std::vector<std::string> addresses;
  std::vector<sockaddr_in> peers;
  std::string error;
};

StatusRig& Rig() {
  static StatusRig rig = [] {
    StatusRig r;
    for (int i = 0; i < kStatusSims; ++i) {
      sim::Config c;
      c.serve_print = false;
      c.serve_info = false;
      c.status_mode = sim::StatusMode::Reply;
      c.status_reply = {0x16, 0x00, 0x00, 0x0F};
      sim::PrinterSim* s = StartSimulator(c, &r.error);
      if (s == nullptr) {
        r.sims.clear();
        break;
      }
      r.sims.push_back(s);
      r.addresses.push_back(s->address());
      r.peers.push_back(Peer(s->address(), 4000));
    }
    return r;
  }();
  return rig;
}

void Hex(const std::uint8_t* bytes, long n, char* out) {
  static const char digits[] = "0123456789ABCDEF";
  for (long i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
}

bool RawStatus(const sockaddr_in& peer, char* hex) {
  const int fd = RawConnect(peer);
  if (fd < 0) return false;
  static const std::uint8_t request[2] = {0x1B, 0x76};
  bool ok = ::send(fd, request, sizeof request, MSG_NOSIGNAL) == 2;
  pollfd p = {fd, POLLIN, 0};
  ok = ok && ::poll(&p, 1, 5000) == 1;
  std::uint8_t reply[1024];
  const long n = ok ? static_cast<long>(::recv(fd, reply, sizeof reply, 0)) : -1;
  if (n >= 0) Hex(reply, n, hex);
  ::close(fd);
  return ok && n >= 0;
}

void StatusLibrary(benchmark::State& state) {
  StatusRig& rig = Rig();
  if (rig.sims.empty()) return state.SkipWithError(("simulator: " + rig.error).c_str());
  char hex[2048];
  std::size_t next = 0;
  for (auto _ : state) {
    if (KasoNetGetStatus(rig.addresses[next].c_str(), hex, 1, 1) != 1)
      return state.SkipWithError("KasoNetGetStatus failed");
    next = (next + 1) % rig.addresses.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void StatusRaw(benchmark::State& state) {
  StatusRig& rig = Rig();
  if (rig.sims.empty()) return state.SkipWithError(("simulator: " + rig.error).c_str());
  char hex[2048];
  std::size_t next = 0;
  for (auto _ : state) {
    if (!RawStatus(rig.peers[next], hex)) return state.SkipWithError("raw status query failed");
    next = (next + 1) % rig.peers.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

void RegisterStatus(const Plan& plan) {
  const int n = plan.smoke ? 20 : 1500;
  benchmark::RegisterBenchmark("status/lib", StatusLibrary)->Iterations(n)->UseRealTime();
  benchmark::RegisterBenchmark("status/raw", StatusRaw)->Iterations(n)->UseRealTime();
}

}  // namespace orvan::bench
