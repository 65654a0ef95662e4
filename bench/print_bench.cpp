// Print throughput: the library's write path against plain blocking send
// loops, block for block the same bytes, to one draining simulator.
//
// The clients take turns in every iteration, each sending one chunk of
// blocks: the library (KasoNetWrite on its channel); a send() loop on the
// very socket the library opened, so that only the write path differs; the
// same loop with the work the write must do anyway (find the text's NUL,
// put the line feed before it); and a send() loop on a plain connection of
// its own, what a caller without the library would have.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "OrvanNetPrn.h"
#include "bench_support.h"
#include "module/shared_state.h"

namespace orvan::bench {

namespace {

struct PrintRig {
  sim::PrinterSim* sim = nullptr;
  std::string error;
};

PrintRig& Rig() {
  static PrintRig rig = [] {
    PrintRig r;
    sim::Config c;
    c.print_mode = sim::PrintMode::Drain;
    c.record_print = false;  // gigabytes go through; keep only the count
    c.serve_status = false;
    c.serve_info = false;
    r.sim = StartSimulator(c, &r.error);
    return r;
  }();
  return rig;
}

// A text of `block` bytes with its NUL: the write sends the block - 1 counted
// bytes and the NUL, so every client sends exactly `block` bytes per call.
std::vector<char> Block(std::size_t block) {
  std::vector<char> text(block);
  for (std::size_t i = 0; i + 1 < block; ++i) text[i] = static_cast<char>('A' + i % 26);
  text[block - 1] = '\0';
  return text;
}

void Print(benchmark::State& state) {
  PrintRig& rig = Rig();
  if (rig.sim == nullptr) return state.SkipWithError(("simulator: " + rig.error).c_str());
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  // A chunk of 2 MiB: several times what a loopback socket buffers, so the
  // state a chunk starts from (a buffer filled or drained by the client
  // before) weighs little; still short enough that the clients alternate
  // many times a second.
  const int calls = static_cast<int>(std::max<std::size_t>(8, (2u << 20) / block));

  if (KasoNetWriteOpen(rig.sim->address().c_str(), 2, 10) != 1)
    return state.SkipWithError("KasoNetWriteOpen failed");
  const int own = RawConnect(Peer(rig.sim->address(), 9100));
  if (own < 0) {
    KasoNetWriteClose();
    return state.SkipWithError("raw connect failed");
  }
  const net::Socket channel = PrintSocket;

  std::vector<char> text = Block(block);
  const auto length = static_cast<std::int32_t>(block - 1);
  const std::uint64_t before = rig.sim->PrintedBytes();
  std::uint64_t sent = 0;
  std::uint64_t allocated = 0;
  double lib_calls = 0;

  const std::vector<Client> clients = {
      {"lib",
       [&] {
         const std::uint64_t a = AllocationsOnThisThread();
         for (int i = 0; i < calls; ++i) {
           if (KasoNetWrite(text.data(), length) != 1) return false;
           sent += block;
         }
         allocated += AllocationsOnThisThread() - a;
         lib_calls += calls;
         return true;
       },
       static_cast<double>(calls)},
      {"raw_same_socket",
       [&] { return RawSendBlocks(channel, text.data(), block, calls, &sent); },
       static_cast<double>(calls)},
      {"raw_scan_same_socket",
       [&] {
         for (int i = 0; i < calls; ++i) {
           const std::size_t n = std::strlen(text.data());
           if (n > 0) text[n - 1] = '\n';
           if (!RawSendAll(channel, text.data(), block)) return false;
           sent += block;
         }
         return true;
       },
       static_cast<double>(calls)},
      {"raw_own_socket",
       [&] { return RawSendBlocks(own, text.data(), block, calls, &sent); },
       static_cast<double>(calls)},
  };
  RunPaired(state, clients);
  ::close(own);
  KasoNetWriteClose();
  if (state.error_occurred()) return;

  // Every byte counted must have reached the simulator.
  if (!rig.sim->WaitFor([&] { return rig.sim->PrintedBytes() - before >= sent; }, 10000))
    return state.SkipWithError("bytes not delivered");
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  state.counters["block"] = static_cast<double>(block);
  state.counters["lib_allocs_per_call"] = lib_calls > 0 ? static_cast<double>(allocated) / lib_calls : 0;
}

// A whole job through the three exports (open, one write, close), against
// raw clients that connect, send the same bytes and end as the library now
// does (half-close, read to the printer's end, close) or as it did before
// (close at once), over four simulators in turn.
void PrintJob(benchmark::State& state) {
  JobRig& rig = PrintJobRig();
  if (rig.addresses.empty()) return state.SkipWithError(("simulator: " + rig.error).c_str());
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<char> text = Block(size);
  const auto length = static_cast<std::int32_t>(size - 1);
  const std::vector<Client> clients = {
      {"lib",
       [&] {
         const std::size_t i = rig.Turn();
         return KasoNetWriteOpen(rig.addresses[i].c_str(), 2, 10) == 1 && KasoNetWrite(text.data(), length) == 1 &&
                KasoNetWriteClose() == 1;
       }},
      {"raw", [&] { return RawJobClean(rig.peers[rig.Turn()], text.data(), size); }},
      {"raw_abrupt", [&] { return RawJobAbrupt(rig.peers[rig.Turn()], text.data(), size); }},
      {"raw_delivered", [&] { return RawJobDelivered(rig, text.data(), size); }},
  };
  RunPaired(state, clients);
  state.counters["size"] = static_cast<double>(size);
}

}  // namespace

void RegisterPrint(const Plan& plan) {
  for (int block : {512, 4096, 65536})
    benchmark::RegisterBenchmark("print", Print)
        ->Arg(block)->UseRealTime()->MinTime(plan.MinTime(0.3))->Repetitions(plan.Repeat(9));
  // A few thousand connections a size: their ports wait out TIME_WAIT, and
  // the namespace has some 28,000.
  for (int size : {4096, 65536})
    benchmark::RegisterBenchmark("print_job", PrintJob)
        ->Arg(size)->UseRealTime()->Iterations(plan.Count(300, 5))->Repetitions(plan.Repeat(9));
}

}  // namespace orvan::bench
