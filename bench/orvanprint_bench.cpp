// OrvanPrint against the raw socket, the clients taking turns as everywhere
// in bench/:
//  - orvanprint_print/BLOCK: orvan_send of BLOCK-byte blocks on an open
//    channel against a send() loop on the channel's own socket (so that only
//    the send path differs) and one on a plain connection of its own, to one
//    draining simulator;
//  - orvanprint_print_job/SIZE: a whole orvan_print (connect, send, the clean
//    end) against a raw client doing the same with a blocking connect, and
//    one that closes at once as the library did before;
//  - orvanprint_status: a whole orvan_status against the minimal raw status
//    client, with KasoNetGetStatus beside them for reference.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "OrvanNetPrn.h"
#include "OrvanPrint.h"
#include "bench_support.h"

namespace orvan::bench {

namespace {

sim::PrinterSim* PrintSim(std::string* error) {
  static std::string why;
  static sim::PrinterSim* sim = [] {
    sim::Config c;
    c.print_mode = sim::PrintMode::Drain;
    c.record_print = false;
    c.serve_status = false;
    c.serve_info = false;
    return StartSimulator(c, &why);
  }();
  *error = why;
  return sim;
}

std::vector<char> Bytes(std::size_t n) {
  std::vector<char> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i % 251);  // NULs included
  return b;
}

// The channel's socket, which the handle does not show: the one connected
// socket of this process other than EXCEPT whose peer is PEER.
int ChannelSocket(const sockaddr_in& peer, int except) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == except || fd == ::dirfd(d)) continue;
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (a.sin_addr.s_addr == peer.sin_addr.s_addr && a.sin_port == peer.sin_port) found = found < 0 ? fd : -2;
  }
  ::closedir(d);
  return found;  // -2: more than one, which would make the pairing unsound
}

bool Delivered(sim::PrinterSim* sim, std::uint64_t before, std::uint64_t sent) {
  return sim->WaitFor([&] { return sim->PrintedBytes() - before >= sent; }, 10000);
}

void Print(benchmark::State& state) {
  std::string error;
  sim::PrinterSim* sim = PrintSim(&error);
  if (sim == nullptr) return state.SkipWithError(("simulator: " + error).c_str());
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  const int calls = static_cast<int>(std::max<std::size_t>(8, (2u << 20) / block));

  OrvanChannel* channel = nullptr;
  if (orvan_open(sim->address().c_str(), 2000, 10000, &channel) != ORVAN_OK)
    return state.SkipWithError("orvan_open failed");
  const int own = RawConnect(Peer(sim->address(), 9100));
  if (own < 0) {
    orvan_close(channel);
    return state.SkipWithError("raw connect failed");
  }
  const int same = ChannelSocket(Peer(sim->address(), 9100), own);
  if (same < 0) {
    ::close(own);
    orvan_close(channel);
    return state.SkipWithError("the channel's socket not found");
  }
  const std::vector<char> data = Bytes(block);
  const std::uint64_t before = sim->PrintedBytes();
  std::uint64_t sent = 0;
  const std::vector<Client> clients = {
      {"lib",
       [&] {
         for (int i = 0; i < calls; ++i) {
           if (orvan_send(channel, data.data(), block) != ORVAN_OK) return false;
           sent += block;
         }
         return true;
       },
       static_cast<double>(calls)},
      {"raw_same_socket",
       [&] { return RawSendBlocks(same, data.data(), block, calls, &sent); },
       static_cast<double>(calls)},
      {"raw_own_socket",
       [&] { return RawSendBlocks(own, data.data(), block, calls, &sent); },
       static_cast<double>(calls)},
  };
  RunPaired(state, clients);
  ::close(own);
  orvan_close(channel);
  if (state.error_occurred()) return;
  if (!Delivered(sim, before, sent)) return state.SkipWithError("bytes not delivered");
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  state.counters["block"] = static_cast<double>(block);
}

// A whole orvan_print (strict address parse, connect, send, the end that
// waits for the printer's close) against raw clients doing the same with a
// blocking connect and the same clean end, or the old abrupt close.
void PrintJob(benchmark::State& state) {
  JobRig& rig = PrintJobRig();
  if (rig.addresses.empty()) return state.SkipWithError(("simulator: " + rig.error).c_str());
  const std::vector<char> job = Bytes(static_cast<std::size_t>(state.range(0)));
  const std::vector<Client> clients = {
      {"lib",
       [&] {
         return orvan_print(rig.addresses[rig.Turn()].c_str(), job.data(), job.size(), 2000, 10000) == ORVAN_OK;
       }},
      {"raw", [&] { return RawJobClean(rig.peers[rig.Turn()], job.data(), job.size()); }},
      {"raw_abrupt", [&] { return RawJobAbrupt(rig.peers[rig.Turn()], job.data(), job.size()); }},
      {"raw_delivered", [&] { return RawJobDelivered(rig, job.data(), job.size()); }},
  };
  RunPaired(state, clients);
  state.SetBytesProcessed(static_cast<std::int64_t>(job.size() * state.iterations()));
}

// Four simulators taken in turn, as for the legacy status benchmark, so the
// connect-only raw client can reuse ports.
struct StatusRig {
  std::vector<std::string> addresses;
  std::vector<sockaddr_in> peers;
  std::string error;
};

StatusRig& Rig() {
  static StatusRig rig = [] {
    StatusRig r;
    for (int i = 0; i < 4; ++i) {
      sim::Config c;
      c.serve_print = false;
      c.serve_info = false;
      c.status_reply = {0x16, 0x00, 0x00, 0x0F};
      sim::PrinterSim* s = StartSimulator(c, &r.error);
      if (s == nullptr) {
        r.addresses.clear();
        break;
      }
      r.addresses.push_back(s->address());
      r.peers.push_back(Peer(s->address(), 4000));
    }
    return r;
  }();
  return rig;
}

void Status(benchmark::State& state) {
  StatusRig& rig = Rig();
  if (rig.addresses.empty()) return state.SkipWithError(("simulator: " + rig.error).c_str());
  std::size_t next = 0;
  auto turn = [&] { return next = (next + 1) % rig.addresses.size(); };
  OrvanStatus status;
  char hex[2048];
  const std::vector<Client> clients = {
      {"lib", [&] { return orvan_status(rig.addresses[turn()].c_str(), 1000, 1000, &status) == ORVAN_OK; }},
      {"raw", [&] { return RawStatus(rig.peers[turn()], hex); }},
      {"legacy", [&] { return KasoNetGetStatus(rig.addresses[turn()].c_str(), hex, 1, 1) == 1; }},
  };
  RunPaired(state, clients);
}

}  // namespace

void RegisterOrvanPrint(const Plan& plan) {
  for (int block : {512, 4096, 65536})
    benchmark::RegisterBenchmark("orvanprint_print", Print)
        ->Arg(block)->UseRealTime()->MinTime(plan.MinTime(0.3))->Repetitions(plan.Repeat(9));
  for (int size : {4096, 65536})
    benchmark::RegisterBenchmark("orvanprint_print_job", PrintJob)
        ->Arg(size)->UseRealTime()->Iterations(plan.Count(300, 5))->Repetitions(plan.Repeat(9));
  benchmark::RegisterBenchmark("orvanprint_print_job", PrintJob)
      ->Arg(2 << 20)->UseRealTime()->MinTime(plan.MinTime(0.3))->Repetitions(plan.Repeat(9));
  // 7 x 600 iterations: 8,400 binding clients' queries (orvan_status and
  // KasoNetGetStatus) per run, as many as the legacy status benchmark's.
  benchmark::RegisterBenchmark("orvanprint_status", Status)
      ->Iterations(plan.Count(600, 10))->Repetitions(plan.Repeat(7))->UseRealTime();
}

}  // namespace orvan::bench
