// Real-time status over the print port: a whole orvan_realtime_status
// (connect, DLE EOT 1 to 4, four replies, close) against a minimal raw
// client doing the same exchange (blocking connect, one write of the twelve
// bytes, poll and recv until four bytes are in, close), to the same
// simulators, the clients taking turns query by query.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "OrvanPrint.h"
#include "bench_support.h"

namespace orvan::bench {

namespace {

// Several printers in turn, as in the status benchmark: a client's port is
// then free again for the next printer while the last one's sits in
// TIME_WAIT.
constexpr int kRealtimeSims = 4;

struct RealtimeRig {
  std::vector<sim::PrinterSim*> sims;
  std::vector<std::string> addresses;
  std::vector<sockaddr_in> peers;
  std::string error;
};

RealtimeRig& Rig() {
  static RealtimeRig rig = [] {
    RealtimeRig r;
    for (int i = 0; i < kRealtimeSims; ++i) {
      sim::Config c;
      c.serve_status = false;
      c.serve_info = false;
      c.record_print = false;  // the queries are print data to it; keep none
      c.status_reply = {0x16, 0x00, 0x00, 0x0F};
      sim::PrinterSim* s = StartSimulator(c, &r.error);
      if (s == nullptr) {
        r.sims.clear();
        break;
      }
      r.sims.push_back(s);
      r.addresses.push_back(s->address());
      r.peers.push_back(Peer(s->address(), 9100));
    }
    return r;
  }();
  return rig;
}

const std::uint8_t kQuery[12] = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};

// The minimal client: no drain of waiting bytes, no check of the replies'
// fixed bits, no passing over flow control or frames.
bool RawRealtime(const sockaddr_in& peer, std::uint8_t* replies) {
  const int fd = RawConnect(peer);
  if (fd < 0) return false;
  bool ok = ::send(fd, kQuery, sizeof kQuery, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kQuery);
  std::size_t got = 0;
  while (ok && got < 4) {
    pollfd p = {fd, POLLIN, 0};
    ok = ::poll(&p, 1, 1000) == 1;
    const ssize_t n = ok ? ::recv(fd, replies + got, 4 - got, 0) : -1;
    ok = n > 0;
    if (ok) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

void Realtime(benchmark::State& state) {
  RealtimeRig& rig = Rig();
  if (rig.sims.empty()) return state.SkipWithError(("simulator: " + rig.error).c_str());
  std::size_t next = 0;
  auto peer = [&] { return next = (next + 1) % rig.sims.size(); };
  OrvanStatus st;
  std::uint8_t replies[4];
  const std::vector<Client> clients = {
      {"lib",
       [&] {
         return orvan_realtime_status(rig.addresses[peer()].c_str(), 1000, 1000, &st) == ORVAN_OK &&
                st.reply_size == 4;
       }},
      {"raw", [&] { return RawRealtime(rig.peers[peer()], replies); }},
  };
  RunPaired(state, clients);
}

}  // namespace

void RegisterRealtime(const Plan& plan) {
  // Five repetitions: the target is read from the median of their ratios.
  benchmark::RegisterBenchmark("realtime_status", Realtime)
      ->Iterations(plan.Count(2000, 10))->Repetitions(plan.Repeat(5))->UseRealTime();
}

}  // namespace orvan::bench
