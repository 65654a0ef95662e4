// What the services share: the sockets opened and closed together, the
// waits a stop ends, the worker threads, and the simulator's start, stop and
// records. Each service is in a file of its own (print_service.cpp,
// status_service.cpp, info_service.cpp), the state in printer_state.cpp.
#include "printer_sim.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sim_impl.h"

namespace orvan::sim {

namespace detail {

sockaddr_in Addr(const std::string& text, std::uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, text.c_str(), &a.sin_addr);
  return a;
}

std::string AddrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

void SetInt(int fd, int level, int option, int value) { ::setsockopt(fd, level, option, &value, sizeof value); }

std::string Hex(const Bytes& b, std::size_t max) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size() && i < max; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  if (b.size() > max) s += "...";
  return s;
}

}  // namespace detail

using detail::Addr;
using detail::SetInt;
using detail::TrackedClose;
using detail::TrackedSocket;

// ------------------------------------------------------------ the shared part

int PrinterSim::Impl::Wait(int fd, short events, int timeout_ms) {
  pollfd p[2] = {{fd, events, 0}, {stop_pipe[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, timeout_ms);
    if (stopping || (n > 0 && p[1].revents)) return -1;
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool PrinterSim::Impl::Sleep(int ms) {
  if (ms <= 0) return !stopping;
  pollfd p = {stop_pipe[0], POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return !stopping;
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (stopping || n > 0) return false;
  }
}

// At most this many workers wait for work; more end, so that a simulator
// past a burst of thousands of connections holds only the threads at work
// and these.
constexpr std::size_t kMostIdleWorkers = 64;

void PrinterSim::Impl::Spawn(std::function<void()> fn) {
  std::vector<std::function<void()>> one;
  one.push_back(std::move(fn));
  Spawn(std::move(one));
}

void PrinterSim::Impl::Spawn(std::vector<std::function<void()>> fns) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(pool_mu);
    for (auto& fn : fns) tasks.push_back(std::move(fn));
    if (stopping) {
      // The spawner may be gone: whatever comes now gets its workers here.
      while (tasks.size() > idle_workers + starting_workers) StartWorker();
    } else if (tasks.size() > idle_workers + starting_workers) {
      pool_grow.notify_one();
    }
    wake = idle_workers > 0;
  }
  // One, outside the lock: a worker that takes a task and sees more wakes
  // the next, so that the accept loop pays for one wake a batch.
  if (wake) pool_wake.notify_one();
}

void PrinterSim::Impl::StartWorker() {
  ++starting_workers;
  threads.emplace_front();
  const auto self = threads.begin();
  *self = std::thread([this, self] { WorkerLoop(self); });
}

// Makes a worker for every task that no idle or starting one will take,
// and joins the workers that ended. At the stop it serves what is queued
// then, and leaves the rest to Spawn.
void PrinterSim::Impl::SpawnerLoop() {
  std::unique_lock<std::mutex> lock(pool_mu);
  for (;;) {
    pool_grow.wait(lock, [this] {
      return stopping || !exited.empty() || tasks.size() > idle_workers + starting_workers;
    });
    while (tasks.size() > idle_workers + starting_workers) StartWorker();
    while (!exited.empty()) {
      const auto it = exited.back();
      exited.pop_back();
      std::thread ended = std::move(*it);
      threads.erase(it);
      lock.unlock();
      ended.join();
      lock.lock();
    }
    if (stopping) return;
  }
}

void PrinterSim::Impl::WorkerLoop(std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> lock(pool_mu);
  --starting_workers;
  for (;;) {
    // Work first, at a stop too: a connection accepted just before it still
    // ends as a connection does (its job kept, its line logged).
    if (!tasks.empty()) {
      std::function<void()> fn = std::move(tasks.front());
      tasks.pop_front();
      const bool more = !tasks.empty() && idle_workers > 0;
      lock.unlock();
      if (more) pool_wake.notify_one();
      fn();
      fn = nullptr;  // its captures go before the worker waits again
      lock.lock();
      continue;
    }
    if (stopping || idle_workers >= kMostIdleWorkers) break;
    ++idle_workers;
    pool_wake.wait(lock, [this] { return stopping || !tasks.empty(); });
    --idle_workers;
  }
  // At the stop, Stop() joins whatever is left instead.
  if (!stopping) {
    exited.push_back(self);
    pool_grow.notify_one();
  }
}

int PrinterSim::Impl::Listen(const std::string& address, std::uint16_t port, int backlog, std::string* error) {
  int fd = TrackedSocket(SOCK_STREAM);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (cfg->print_receive_buffer > 0 && port == cfg->print_port)
    SetInt(fd, SOL_SOCKET, SO_RCVBUF, cfg->print_receive_buffer);
  // Non-blocking, so that the accept loops take every queued connection at
  // each wake and stop at the first EAGAIN.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in a = Addr(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    *error = address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    TrackedClose(fd);
    return -1;
  }
  return fd;
}

int PrinterSim::Impl::BindUdp(const std::string& address, std::uint16_t port, bool shared, std::string* error) {
  int fd = TrackedSocket(SOCK_DGRAM);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (shared) SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetInt(fd, SOL_SOCKET, SO_BROADCAST, 1);
  sockaddr_in a = Addr(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = address + ":" + std::to_string(port) + "/udp: " + std::strerror(errno);
    TrackedClose(fd);
    return -1;
  }
  return fd;
}

// With a backlog of 0 one queued connection fills the queue; later
// handshakes are dropped and their connects hang until their limit.
bool PrinterSim::Impl::FillQueue(const std::string& address, std::uint16_t port, int* filler, std::string* error) {
  *filler = TrackedSocket(SOCK_STREAM);
  sockaddr_in a = Addr(address, port);
  if (*filler < 0 || ::connect(*filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = std::string("filling accept queue: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// The longest accept queue the system grants. A burst of connects that
// overflows a short one loses handshakes, and each lost SYN costs its client
// a retransmission a second or more later: the simulator would be the
// bottleneck of every benchmark that opens connections fast.
int MaxBacklog() {
  int most = SOMAXCONN;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int configured = 0;
  if (in >> configured && configured > most) most = configured;
  return most;
}

bool PrinterSim::Impl::Open(const std::string& address, std::string* error) {
  const bool stall_print = cfg->print_mode == PrintMode::StallHandshake;
  const bool stall_status = cfg->status_mode == StatusMode::StallHandshake;
  const int backlog = MaxBacklog();
  if (cfg->serve_print && (print_listener = Listen(address, cfg->print_port, stall_print ? 0 : backlog, error)) < 0)
    return false;
  if (cfg->serve_status &&
      (status_listener = Listen(address, cfg->status_port, stall_status ? 0 : backlog, error)) < 0)
    return false;
  if (cfg->serve_info && (info_socket = BindUdp(address, cfg->info_port, false, error)) < 0) return false;
  if (cfg->serve_info && !cfg->broadcast_address.empty() &&
      (info_broadcast = BindUdp(cfg->broadcast_address, cfg->info_port, true, error)) < 0)
    return false;
  if (cfg->serve_print && stall_print && !FillQueue(address, cfg->print_port, &print_filler, error)) return false;
  if (cfg->serve_status && stall_status && !FillQueue(address, cfg->status_port, &status_filler, error))
    return false;
  return true;
}

void PrinterSim::Impl::CloseAll() {
  for (int* fd : {&print_listener, &print_filler, &status_listener, &status_filler, &info_socket, &info_broadcast}) {
    TrackedClose(*fd);
    *fd = -1;
  }
}

bool PrinterSim::Impl::SendAll(int c, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (Wait(c, POLLOUT, -1) != 1) return false;
    ssize_t n = ::send(c, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// The jobs' folder, made when missing; an error text when it cannot be
// written.
std::string PrepareJobsDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return dir + ": " + std::strerror(errno);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir + ": not a directory";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return dir + ": " + std::strerror(errno);
  return "";
}

}  // namespace

// ---------------------------------------------------------------- public

PrinterSim::PrinterSim(Config config) : config_(std::move(config)), impl_(new Impl) { impl_->cfg = &config_; }

PrinterSim::~PrinterSim() { Stop(); }

bool PrinterSim::Start(std::string* error) {
  std::string err;
  if (config_.serve_print && !config_.jobs_dir.empty()) {
    err = PrepareJobsDir(config_.jobs_dir);
    if (!err.empty()) {
      if (error) *error = "jobs folder " + err;
      return false;
    }
  }
  if (!detail::TrackedPipe(impl_->stop_pipe)) {
    if (error) *error = "pipe failed";
    return false;
  }
  impl_->spawner = std::thread([this] { impl_->SpawnerLoop(); });
  if (!config_.address.empty()) {
    if (!impl_->Open(config_.address, &err)) {
      impl_->CloseAll();
      if (error) *error = err;
      return false;
    }
  } else {
    // Pick an address of our own in 127.0.0.0/8 so that tests running side
    // by side never share ports: start from one that depends on the process
    // and move on while the ports are taken.
    static std::atomic<unsigned> next{0};
    const unsigned base = static_cast<unsigned>(::getpid()) * 7919u;
    bool opened = false;
    for (int tries = 0; tries < 400 && !opened; ++tries) {
      const unsigned i = base + next.fetch_add(1);
      const std::string a = "127." + std::to_string(10 + (i / 62500) % 240) + "." +
                            std::to_string(1 + (i / 250) % 250) + "." + std::to_string(1 + i % 250);
      if (impl_->Open(a, &err)) {
        config_.address = a;
        opened = true;
      } else {
        impl_->CloseAll();
      }
    }
    if (!opened) {
      if (error) *error = "no free loopback address: " + err;
      return false;
    }
  }
  impl_->Log("listening on " + config_.address);
  // The file's state is in force before the first exchange.
  if (!config_.state_file.empty()) {
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      impl_->state_rules_print = true;
    }
    impl_->ApplyState(config_.status_reply, true, "");
    impl_->ReadStateFile();
  }
  if (config_.serve_print && !config_.jobs_dir.empty())
    impl_->Log("print: keeping jobs in " + config_.jobs_dir + (config_.render_jobs ? ", rendered" : ""));
  if (impl_->print_listener >= 0) impl_->Spawn([this] { impl_->PrintLoop(); });
  if (impl_->status_listener >= 0) impl_->Spawn([this] { impl_->StatusLoop(); });
  if (impl_->info_socket >= 0) impl_->Spawn([this] { impl_->InfoLoop(); });
  if (!config_.state_file.empty()) impl_->Spawn([this] { impl_->WatchStateFile(); });
  return true;
}

void PrinterSim::Stop() {
  if (!impl_ || impl_->stop_pipe[1] < 0) return;
  impl_->stopping = true;
  char x = 1;
  (void)!::write(impl_->stop_pipe[1], &x, 1);
  // Wakes the print connections waiting for a state that lets them read,
  // and the idle workers.
  impl_->Notify();
  {
    std::lock_guard<std::mutex> lock(impl_->pool_mu);
    impl_->pool_wake.notify_all();
    impl_->pool_grow.notify_all();
  }
  if (impl_->spawner.joinable()) impl_->spawner.join();
  // Workers may still spawn others until they see the stop; join until none
  // is left.
  for (;;) {
    std::list<std::thread> batch;
    {
      std::lock_guard<std::mutex> lock(impl_->pool_mu);
      batch.swap(impl_->threads);
      impl_->exited.clear();
    }
    if (batch.empty()) break;
    for (auto& t : batch) t.join();
  }
  impl_->CloseAll();
  TrackedClose(impl_->stop_pipe[0]);
  TrackedClose(impl_->stop_pipe[1]);
  impl_->stop_pipe[0] = impl_->stop_pipe[1] = -1;
}

void PrinterSim::SetStatusReply(const Bytes& reply) { impl_->ApplyState(reply, false, ""); }

bool PrinterSim::SetState(const std::string& name_or_hex, std::string* error) {
  Bytes reply;
  if (!ParseState(name_or_hex, &reply, error)) return false;
  impl_->ApplyState(reply, true, "set");
  return true;
}

void PrinterSim::SetStatusMode(StatusMode mode, int delay_ms) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  config_.status_mode = mode;
  config_.status_delay_ms = delay_ms;
}

void PrinterSim::SetRealtimeMode(RealtimeMode mode) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  config_.realtime_mode = mode;
}

void PrinterSim::SetPrintMode(PrintMode mode, std::size_t close_after) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  config_.print_mode = mode;
  config_.close_after = close_after;
}

void PrinterSim::SetInfo(const Config& f) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  config_.info_address = f.info_address;
  config_.maker1 = f.maker1;
  config_.maker2 = f.maker2;
  config_.use_info_raw = f.use_info_raw;
  config_.info_raw = f.info_raw;
  config_.info_silent = f.info_silent;
  config_.info_delay_ms = f.info_delay_ms;
  config_.info_answers = f.info_answers;
  config_.info_interval_ms = f.info_interval_ms;
  config_.info_from_other_port = f.info_from_other_port;
  config_.info_flood = f.info_flood;
  config_.info_flood_raw = f.info_flood_raw;
}

std::vector<Bytes> PrinterSim::PrintConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->print_conns;
}

Bytes PrinterSim::Printed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Bytes all;
  for (const auto& c : impl_->print_conns) all.insert(all.end(), c.begin(), c.end());
  return all;
}

int PrinterSim::PrintAccepted() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->print_conns.size());
}

int PrinterSim::PrintClosed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->print_closed;
}

std::uint64_t PrinterSim::PrintedBytes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->print_bytes;
}

int PrinterSim::StatusAccepted() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status_accepted;
}

std::vector<Bytes> PrinterSim::StatusRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status_requests;
}

int PrinterSim::InfoRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->info_requests.size());
}

std::vector<Bytes> PrinterSim::InfoRequestBytes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->info_requests;
}

Bytes PrinterSim::StatusReply() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return config_.status_reply;
}

int PrinterSim::RealtimeQueries() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->realtime_queries;
}

std::size_t PrinterSim::PrintHeld() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->print_held;
}

int PrinterSim::PrintTurnedAway() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->print_turned_away;
}

int PrinterSim::PrintSessions() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->open_sessions;
}

bool PrinterSim::PrintPaused() const { return impl_->print_paused; }

bool PrinterSim::WaitFor(const std::function<bool()>& condition, int timeout_ms) const {
  // The condition reads the records through the accessors, which take the
  // lock themselves; poll it rather than hold the lock around it.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->changed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace orvan::sim
