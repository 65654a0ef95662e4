// A whole status query through the library against a minimal raw client
// doing the same steps (connect, request, wait, one receive, close) to the
// same simulators, all the clients taking turns query by query.
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "OrvanNetPrn.h"
#include "bench_support.h"

namespace orvan::bench {

namespace {

// Every query leaves its client port in TIME_WAIT for a minute. A client
// that binds before it connects (the library does) gets its port at the
// bind, without regard to the peer, from the half of the ephemeral range
// that bind searches first; once that half is in TIME_WAIT each bind scans
// for milliseconds. So the count per run is fixed, and the binding clients'
// total (library and its same-steps copy) stays well below half the range
// (about 14,000 ports by default) within one run's namespace. Rotating over
// a few simulator addresses lets connect-only clients reuse ports.
constexpr int kStatusSims = 4;

struct StatusRig {
  std::vector<sim::PrinterSim*> sims;
  std::vector<std::string> addresses;
  std::vector<sockaddr_in> peers;
  std::string error;
};

// Each query goes to the next simulator in turn.
struct NextSim {
  std::size_t count;
  std::size_t next = 0;
  std::size_t operator()() {
    next = (next + 1) % count;
    return next;
  }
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

// The library's own sequence done with plain calls: a socket created
// non-blocking, the two limits, a bind first, a non-blocking connect, a wait
// for the handshake (its pending error read only when the wait reports an
// error), back to blocking, then the same exchange. The gap between this and
// the minimal client is what the connection procedure itself costs; the gap
// between this and the library is the library's own.
enum class Bind { None, First, FirstNoPort };

bool StepsStatus(const sockaddr_in& peer, char* hex, Bind bind) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  timeval send_limit = {2, 0}, receive_limit = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit);
  int on = 1, off = 0;
  if (bind != Bind::None) {
    // IP_BIND_ADDRESS_NO_PORT keeps the bind (any address, port 0) but
    // leaves the choice of port to the connect, which picks it for this
    // peer and may reuse a port in TIME_WAIT.
    if (bind == Bind::FirstNoPort) ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in any = Peer("0.0.0.0", 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 || errno == EINPROGRESS;
  pollfd w = {fd, POLLOUT, 0};
  ok = ok && ::poll(&w, 1, 1000) == 1;
  if (ok && (w.revents & (POLLERR | POLLHUP))) {
    int pending = 0;
    socklen_t len = sizeof pending;
    ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0;
  }
  ::ioctl(fd, FIONBIO, &off);
  static const std::uint8_t request[2] = {0x1B, 0x76};
  ok = ok && ::send(fd, request, sizeof request, MSG_NOSIGNAL) == 2;
  pollfd p = {fd, POLLIN, 0};
  ok = ok && ::poll(&p, 1, 5000) == 1;
  std::uint8_t reply[1024];
  const long n = ok ? static_cast<long>(::recv(fd, reply, sizeof reply, 0)) : -1;
  if (n >= 0) Hex(reply, n, hex);
  ::close(fd);
  return ok && n >= 0;
}

void Status(benchmark::State& state) {
  StatusRig& rig = Rig();
  if (rig.sims.empty()) return state.SkipWithError(("simulator: " + rig.error).c_str());
  char hex[2048];
  NextSim peer{rig.sims.size()};
  const std::vector<Client> clients = {
      {"lib", [&] { return KasoNetGetStatus(rig.addresses[peer()].c_str(), hex, 1, 1) == 1; }},
      {"raw", [&] { return RawStatus(rig.peers[peer()], hex); }},
      {"same_steps", [&] { return StepsStatus(rig.peers[peer()], hex, Bind::FirstNoPort); }},
      {"same_steps_no_bind", [&] { return StepsStatus(rig.peers[peer()], hex, Bind::None); }},
  };
  RunPaired(state, clients);
}

// The library and the minimal client, taking turns, for longer than the
// bind's half of the ephemeral range lasts; and the library's steps with the
// bind told to leave the port to the connect, as a way out.
void StatusSustained(benchmark::State& state) {
  StatusRig& rig = Rig();
  if (rig.sims.empty()) return state.SkipWithError(("simulator: " + rig.error).c_str());
  char hex[2048];
  NextSim peer{rig.sims.size()};
  const std::vector<Client> clients = {
      {"lib", [&] { return KasoNetGetStatus(rig.addresses[peer()].c_str(), hex, 1, 1) == 1; }},
      {"raw", [&] { return RawStatus(rig.peers[peer()], hex); }},
      {"steps_bind_no_port", [&] { return StepsStatus(rig.peers[peer()], hex, Bind::FirstNoPort); }},
  };
  RunPaired(state, clients);
}

}  // namespace

void RegisterStatusSustained(const Plan& plan) {
  // 16,000 library queries: past the ~14,000 ports bind searches first.
  benchmark::RegisterBenchmark("status_sustained", StatusSustained)
      ->Iterations(plan.Count(1000, 10))->Repetitions(plan.Repeat(16))->UseRealTime();
}

void RegisterStatus(const Plan& plan) {
  // 7 x 600 iterations, two binding clients each: 8,400 binds per run.
  benchmark::RegisterBenchmark("status", Status)
      ->Iterations(plan.Count(600, 10))->Repetitions(plan.Repeat(7))->UseRealTime();
}

}  // namespace orvan::bench
