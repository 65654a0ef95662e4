// Print throughput: the library's write path against a plain blocking send
// loop, both on a connection to the same draining simulator, block for block
// the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "OrvanNetPrn.h"
#include "bench_support.h"

namespace orvan::bench {

namespace {

struct PrintRig {
  sim::PrinterSim* sim = nullptr;
  std::string error;
  int raw = -1;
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
// bytes and the NUL, so both sides send exactly `block` bytes per call.
std::vector<char> Block(std::size_t block) {
  std::vector<char> text(block);
  for (std::size_t i = 0; i + 1 < block; ++i) text[i] = static_cast<char>('A' + i % 26);
  text[block - 1] = '\0';
  return text;
}

// The bytes sent must all reach the simulator; otherwise the figure would
// count bytes that went nowhere.
bool Delivered(PrintRig& rig, std::uint64_t before, std::uint64_t sent) {
  return rig.sim->WaitFor([&] { return rig.sim->PrintedBytes() - before >= sent; }, 10000);
}

void PrintLibrary(benchmark::State& state) {
  PrintRig& rig = Rig();
  if (rig.sim == nullptr) return state.SkipWithError(("simulator: " + rig.error).c_str());
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  if (KasoNetWriteOpen(rig.sim->address().c_str(), 2, 10) != 1)
    return state.SkipWithError("KasoNetWriteOpen failed");
  std::vector<char> text = Block(block);
  const auto length = static_cast<std::int32_t>(block - 1);
  const std::uint64_t before = rig.sim->PrintedBytes();
  std::uint64_t calls = 0;
  bool failed = false;
  const std::uint64_t allocations = AllocationsOnThisThread();
  for (auto _ : state) {
    if (KasoNetWrite(text.data(), length) != 1) {
      failed = true;
      break;
    }
    ++calls;
  }
  const std::uint64_t allocated = AllocationsOnThisThread() - allocations;
  KasoNetWriteClose();
  if (failed) return state.SkipWithError("KasoNetWrite failed");
  if (!Delivered(rig, before, calls * block)) return state.SkipWithError("bytes not delivered");
  state.SetBytesProcessed(static_cast<std::int64_t>(calls * block));
  state.counters["allocs_per_call"] = calls ? static_cast<double>(allocated) / static_cast<double>(calls) : 0;
}

void PrintRaw(benchmark::State& state) {
  PrintRig& rig = Rig();
  if (rig.sim == nullptr) return state.SkipWithError(("simulator: " + rig.error).c_str());
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  const int fd = RawConnect(Peer(rig.sim->address(), 9100));
  if (fd < 0) return state.SkipWithError("raw connect failed");
  const std::vector<char> text = Block(block);
  const std::uint64_t before = rig.sim->PrintedBytes();
  std::uint64_t calls = 0;
  bool failed = false;
  for (auto _ : state) {
    if (!RawSendAll(fd, text.data(), block)) {
      failed = true;
      break;
    }
    ++calls;
  }
  ::close(fd);
  if (failed) return state.SkipWithError("send failed");
  if (!Delivered(rig, before, calls * block)) return state.SkipWithError("bytes not delivered");
  state.SetBytesProcessed(static_cast<std::int64_t>(calls * block));
  state.counters["allocs_per_call"] = 0;
}

}  // namespace

// Each repetition opens a new connection, and where the kernel places the
// sender and the simulator's reader moves a single figure by +-15%; many
// short repetitions give a median that holds from run to run.
void RegisterPrint(const Plan& plan) {
  for (int block : {512, 4096, 65536}) {
    for (auto* b : {benchmark::RegisterBenchmark("print/lib", PrintLibrary),
                    benchmark::RegisterBenchmark("print/raw", PrintRaw)})
      b->Arg(block)->UseRealTime()->MinTime(plan.MinTime(0.1))->Repetitions(plan.Repeat(15));
  }
}

}  // namespace orvan::bench
