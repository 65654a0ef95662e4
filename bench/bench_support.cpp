#include "bench_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <vector>

namespace orvan::bench {

namespace {

std::mutex g_sims_mu;
std::vector<std::unique_ptr<sim::PrinterSim>>& Sims() {
  static std::vector<std::unique_ptr<sim::PrinterSim>> sims;
  return sims;
}

thread_local std::uint64_t t_allocations = 0;

}  // namespace

sim::PrinterSim* StartSimulator(sim::Config config, std::string* error) {
  auto s = std::make_unique<sim::PrinterSim>(std::move(config));
  if (!s->Start(error)) return nullptr;
  std::lock_guard<std::mutex> lock(g_sims_mu);
  Sims().push_back(std::move(s));
  return Sims().back().get();
}

void StopSimulators() {
  std::vector<std::unique_ptr<sim::PrinterSim>> all;
  {
    std::lock_guard<std::mutex> lock(g_sims_mu);
    all.swap(Sims());
  }
  all.clear();
}

std::uint64_t AllocationsOnThisThread() { return t_allocations; }

sockaddr_in Peer(const std::string& address, std::uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

namespace {
// This thread's CPU time, user and system, from the scheduler's own count
// (getrusage's per-thread figures are split by tick samples and jump).
double ThreadCpuSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

void RunPaired(benchmark::State& state, const std::vector<Client>& clients) {
  const std::size_t n = clients.size();
  std::vector<double> wall(n, 0), cpu(n, 0), runs(n, 0);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffle_rng(20261222);
  for (auto _ : state) {
    std::shuffle(order.begin(), order.end(), shuffle_rng);
    for (const std::size_t i : order) {
      const double cpu_start = ThreadCpuSeconds();
      const auto start = Clock::now();
      const bool ok = clients[i].run();
      wall[i] += Seconds(Clock::now() - start);
      cpu[i] += ThreadCpuSeconds() - cpu_start;
      runs[i] += 1;
      if (!ok) return state.SkipWithError((clients[i].name + " failed").c_str());
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double ops = runs[i] * clients[i].calls;
    state.counters[clients[i].name + "_ns"] = ops > 0 ? wall[i] * 1e9 / ops : 0;
    state.counters[clients[i].name + "_cpu_ns"] = ops > 0 ? cpu[i] * 1e9 / ops : 0;
  }
}

int RawConnect(const sockaddr_in& peer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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
  static const char digits[] = "0123456789ABCDEF";
  for (long i = 0; i < n; ++i) {
    hex[2 * i] = digits[reply[i] >> 4];
    hex[2 * i + 1] = digits[reply[i] & 15];
  }
  ::close(fd);
  return ok && n >= 0;
}

bool RawEndCleanly(int fd) {
  bool ended = ::shutdown(fd, SHUT_WR) == 0;
  char buf[4096];
  while (ended) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      ended = false;
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) ended = false;
  }
  ::close(fd);
  return ended;
}

bool RawJobAbrupt(const sockaddr_in& peer, const void* data, std::size_t size) {
  const int fd = RawConnect(peer);
  if (fd < 0) return false;
  const bool ok = RawSendAll(fd, data, size);
  ::close(fd);
  return ok;
}

bool RawJobClean(const sockaddr_in& peer, const void* data, std::size_t size) {
  const int fd = RawConnect(peer);
  if (fd < 0) return false;
  if (!RawSendAll(fd, data, size)) {
    ::close(fd);
    return false;
  }
  return RawEndCleanly(fd);
}

bool RawJobDelivered(JobRig& rig, const void* data, std::size_t size) {
  sim::PrinterSim* s = rig.delivered_sim;
  const std::uint64_t before = s->PrintedBytes();
  return RawJobAbrupt(rig.delivered_peer, data, size) &&
         s->WaitFor([&] { return s->PrintedBytes() - before >= size; }, 10000);
}

JobRig& PrintJobRig() {
  static JobRig rig = [] {
    JobRig r;
    for (int i = 0; i < 5; ++i) {
      sim::Config c;
      c.record_print = false;
      c.serve_status = false;
      c.serve_info = false;
      sim::PrinterSim* s = StartSimulator(c, &r.error);
      if (s == nullptr) {
        r.addresses.clear();
        r.peers.clear();
        break;
      }
      if (i == 4) {
        r.delivered_sim = s;
        r.delivered_peer = Peer(s->address(), 9100);
        break;
      }
      r.addresses.push_back(s->address());
      r.peers.push_back(Peer(s->address(), 9100));
    }
    return r;
  }();
  return rig;
}

bool RawSendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool RawSendBlocks(int fd, const void* data, std::size_t block, int calls, std::uint64_t* sent) {
  for (int i = 0; i < calls; ++i) {
    if (!RawSendAll(fd, data, block)) return false;
    *sent += block;
  }
  return true;
}

}  // namespace orvan::bench

// Counting replacements of the global allocation functions: the print
// benchmark reads the count around the write path. The matching deletes
// free what malloc gave.
void* operator new(std::size_t size) {
  ++orvan::bench::t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  ++orvan::bench::t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
