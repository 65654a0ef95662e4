// What the benchmark files share: simulators that live for the whole run,
// the plain-socket steps the raw side of each pair is built from, and a
// count of allocations made by the calling thread.
#pragma once

#include <netinet/in.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "printer_sim.h"

namespace orvan::bench {

// How much work each benchmark is given. The smoke plan only proves that
// everything builds and runs; its figures mean nothing.
struct Plan {
  bool smoke = false;
  bool sustained = false;  // only the long status run (RegisterStatusSustained)
  // Repetitions for a family whose full run wants `full` of them.
  int Repeat(int full) const { return smoke ? 1 : full; }
  // A fixed iteration count: `full`, or `token` in a smoke run.
  int Count(int full, int token) const { return smoke ? token : full; }
  // Minimum time per repetition, for families that let the library choose
  // the count.
  double MinTime(double full) const { return smoke ? 0.002 : full; }
};

// Starts a simulator that stays up until StopSimulators(); null (with the
// reason in *error) when it cannot start.
sim::PrinterSim* StartSimulator(sim::Config config, std::string* error);
void StopSimulators();

// operator new calls made so far by the calling thread (the simulators'
// threads do not count).
std::uint64_t AllocationsOnThisThread();

sockaddr_in Peer(const std::string& address, std::uint16_t port);

// A blocking TCP connect with nothing else set; -1 on failure.
int RawConnect(const sockaddr_in& peer);
// send() until everything is taken; false on an error.
bool RawSendAll(int fd, const void* data, std::size_t size);
// The raw clients' chunk: CALLS times the same BLOCK bytes with RawSendAll,
// adding what went out to *SENT; false at the first error.
bool RawSendBlocks(int fd, const void* data, std::size_t block, int calls, std::uint64_t* sent);
// The end a print job needs: shut the sending side, read and throw away
// until the peer closes, close. False when the read fails or nothing ends
// within 10 s.
bool RawEndCleanly(int fd);
// A whole job ended the old way: connect, send, close at once.
bool RawJobAbrupt(const sockaddr_in& peer, const void* data, std::size_t size);
// The same, then a wait until SIM, which serves nothing else, has counted
// every byte: when the old way's job had in truth reached the printer.
// The same job with the clean end.
bool RawJobClean(const sockaddr_in& peer, const void* data, std::size_t size);
// Simulators for whole jobs, taken in turn, so that the connections of a
// run spread their ports over several peers.
struct JobRig {
  std::vector<std::string> addresses;
  std::vector<sockaddr_in> peers;
  std::string error;
  std::size_t next = 0;
  std::size_t Turn() { return next = (next + 1) % addresses.size(); }
  sim::PrinterSim* delivered_sim = nullptr;  // for RawJobDelivered alone
  sockaddr_in delivered_peer = {};
};
bool RawJobDelivered(JobRig& rig, const void* data, std::size_t size);
JobRig& PrintJobRig();
// A minimal status query: blocking connect, the request, a poll for the
// reply, one recv, close; the reply's hex (no NUL) in HEX.
bool RawStatus(const sockaddr_in& peer, char* hex);

using Clock = std::chrono::steady_clock;
inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One side of a pair: `run` does `calls` operations and says whether they
// all succeeded.
struct Client {
  std::string name;
  std::function<bool()> run;
  double calls = 1;
};

// Each iteration runs every client once, in a fresh random order, and times
// each on its own (wall clock and this thread's CPU). The order must change
// and not merely rotate: a rotation keeps each client's predecessor, and
// what the one before left behind (a drained connection, a reader gone to
// sleep, the next simulator in turn) then always falls on the same client. On this kind of shared machine one repetition's figure
// moves by +-15% with load and with where the kernel places the threads;
// clients timed side by side, call by call, meet the same conditions, so
// their ratio holds where separate benchmarks would not. Sets the counters
// NAME_ns and NAME_cpu_ns (per operation) for each client; a client that
// fails ends the benchmark with an error naming it.
void RunPaired(benchmark::State& state, const std::vector<Client>& clients);

// Each file registers its own benchmarks.
void RegisterPrint(const Plan& plan);
void RegisterStatus(const Plan& plan);
// Status queries past the point where the binding client's ports run out;
// a run of its own, so that it starts from a fresh namespace.
void RegisterStatusSustained(const Plan& plan);
void RegisterFanOut(const Plan& plan);
void RegisterDiscovery(const Plan& plan);
void RegisterFailure(const Plan& plan);
// OrvanPrint's print and status against the same raw clients.
void RegisterOrvanPrint(const Plan& plan);
// Real-time status over the print port against a raw client doing the same.
void RegisterRealtime(const Plan& plan);
// The receipt composer, and the npm encoder installed in PEER_DIR ("": none)
// run with NODE.
void RegisterReceipt(const Plan& plan, const std::string& peer_dir, const std::string& node);
// The renderer: the demo receipt drawn and written as a PNG, against the
// PNG alone; the peak memory of a 4 m page.
void RegisterRender(const Plan& plan);
// Why the peer did not run ("" when it did), and the version it reported.
const std::string& ReceiptPeerSkipped();
const std::string& ReceiptPeerVersion();

}  // namespace orvan::bench
