#include "printer_sim.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace orvan::sim {

namespace {

// ------------------------------------------------ descriptor bookkeeping

std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::set<int>& Registry() {
  static std::set<int> fds;
  return fds;
}

int TrackedSocket(int type) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd >= 0) Registry().insert(fd);
  return fd;
}

int TrackedAccept(int listener) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) Registry().insert(fd);
  return fd;
}

bool TrackedPipe(int fds[2]) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  Registry().insert(fds[0]);
  Registry().insert(fds[1]);
  return true;
}

void TrackedClose(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(fd);
  ::close(fd);
}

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

void SetInt(int fd, int level, int option, int value) {
  ::setsockopt(fd, level, option, &value, sizeof value);
}

std::string Hex(const Bytes& b, std::size_t max = 16) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size() && i < max; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  if (b.size() > max) s += "...";
  return s;
}

}  // namespace

Bytes MakeInfoReply(const std::string& address, const std::string& maker1, const std::string& maker2,
                    std::size_t size) {
  std::size_t need = 246 + maker2.size() + 1;
  if (size == 0) size = need < 300 ? 300 : need;
  Bytes b(size, 0);
  auto put = [&](std::size_t at, const std::string& s) {
    for (std::size_t i = 0; i < s.size() && at + i < b.size(); ++i) b[at + i] = static_cast<std::uint8_t>(s[i]);
    if (at + s.size() < b.size()) b[at + s.size()] = 0;
  };
  put(64, address);
  put(214, maker1);
  put(246, maker2);
  return b;
}

// ------------------------------------------------------------ the printer

struct PrinterSim::Impl {
  Config* cfg = nullptr;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::atomic<bool> stopping{false};
  int stop_pipe[2] = {-1, -1};
  int print_listener = -1;
  int print_filler = -1;  // keeps a stalled accept queue full
  int status_listener = -1;
  int status_filler = -1;
  int info_socket = -1;
  int info_broadcast = -1;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> threads;

  std::vector<Bytes> print_conns;
  std::uint64_t print_bytes = 0;
  int print_closed = 0;
  int status_accepted = 0;
  std::vector<Bytes> status_requests;
  std::vector<Bytes> info_requests;

  void Log(const std::string& line) {
    if (cfg->log) cfg->log(line);
  }

  void Notify() {
    std::lock_guard<std::mutex> lock(mu);
    changed.notify_all();
  }

  // 1 ready, 0 timed out, -1 stopping.
  int Wait(int fd, short events, int timeout_ms) {
    pollfd p[2] = {{fd, events, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, timeout_ms);
      if (stopping || (n > 0 && p[1].revents)) return -1;
      if (n > 0) return 1;
      if (n == 0) return 0;
      if (errno != EINTR) return -1;
    }
  }

  // Sleeps, but wakes for a stop; false when stopping.
  bool Sleep(int ms) {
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

  // Finished workers are joined as new ones start, so a simulator serving
  // thousands of connections holds only the threads still at work.
  void Spawn(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<Worker> finished;
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = threads.begin(); it != threads.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    threads.push_back({std::thread([fn = std::move(fn), done] {
                         fn();
                         *done = true;
                       }),
                       done});
    for (auto& w : finished) w.thread.join();
  }

  int Listen(const std::string& address, std::uint16_t port, int backlog, std::string* error) {
    int fd = TrackedSocket(SOCK_STREAM);
    if (fd < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
    SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (cfg->print_receive_buffer > 0 && port == cfg->print_port)
      SetInt(fd, SOL_SOCKET, SO_RCVBUF, cfg->print_receive_buffer);
    sockaddr_in a = Addr(address, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
      *error = address + ":" + std::to_string(port) + ": " + std::strerror(errno);
      TrackedClose(fd);
      return -1;
    }
    return fd;
  }

  int BindUdp(const std::string& address, std::uint16_t port, bool shared, std::string* error) {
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
  bool FillQueue(const std::string& address, std::uint16_t port, int* filler, std::string* error) {
    *filler = TrackedSocket(SOCK_STREAM);
    sockaddr_in a = Addr(address, port);
    if (*filler < 0 || ::connect(*filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      *error = std::string("filling accept queue: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  bool Open(const std::string& address, std::string* error) {
    const bool stall_print = cfg->print_mode == PrintMode::StallHandshake;
    const bool stall_status = cfg->status_mode == StatusMode::StallHandshake;
    if (cfg->serve_print && (print_listener = Listen(address, cfg->print_port, stall_print ? 0 : 64, error)) < 0)
      return false;
    if (cfg->serve_status &&
        (status_listener = Listen(address, cfg->status_port, stall_status ? 0 : 64, error)) < 0)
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

  void CloseAll() {
    for (int* fd : {&print_listener, &print_filler, &status_listener, &status_filler, &info_socket, &info_broadcast}) {
      TrackedClose(*fd);
      *fd = -1;
    }
  }

  // ---------------------------------------------------------- raw print

  void PrintLoop() {
    for (;;) {
      int r = Wait(print_listener, POLLIN, -1);
      if (r < 0) return;
      if (cfg->print_mode == PrintMode::StallHandshake) {
        // Never accept; only a stop ends this.
        Sleep(1000000000);
        return;
      }
      int c = TrackedAccept(print_listener);
      if (c < 0) continue;
      std::size_t index;
      {
        std::lock_guard<std::mutex> lock(mu);
        index = print_conns.size();
        print_conns.emplace_back();
        changed.notify_all();
      }
      Spawn([this, c, index] { PrintConnection(c, index); });
    }
  }

  void PrintConnection(int c, std::size_t index) {
    PrintMode mode;
    std::size_t limit;
    {
      std::lock_guard<std::mutex> lock(mu);
      mode = cfg->print_mode;
      limit = cfg->close_after;
    }
    Log("print: connection " + std::to_string(index + 1) + " accepted");
    std::size_t total = 0;
    std::uint8_t buf[65536];
    bool peer_closed = false;
    for (;;) {
      if (mode == PrintMode::NeverRead) {
        // Watch only for the peer going away, leaving its bytes unread.
        int r = Wait(c, POLLRDHUP, -1);
        if (r < 0) break;
        peer_closed = true;
        break;
      }
      int r = Wait(c, POLLIN, -1);
      if (r < 0) break;
      std::size_t want = sizeof buf;
      if (mode == PrintMode::SlowRead) want = 1;
      if ((mode == PrintMode::CloseAfter || mode == PrintMode::ResetAfter) && limit - total < want)
        want = limit - total;
      ssize_t n = want ? ::recv(c, buf, want, 0) : 0;
      if (n <= 0 && want) {
        peer_closed = true;
        break;
      }
      if (n > 0 && cfg->on_print) cfg->on_print(static_cast<int>(index + 1), buf, static_cast<std::size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mu);
        print_bytes += static_cast<std::uint64_t>(n);
        if (cfg->record_print) print_conns[index].insert(print_conns[index].end(), buf, buf + n);
        changed.notify_all();
      }
      total += static_cast<std::size_t>(n);
      if ((mode == PrintMode::CloseAfter || mode == PrintMode::ResetAfter) && total >= limit) {
        if (mode == PrintMode::ResetAfter) {
          linger l = {1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        Log(std::string("print: connection ") + std::to_string(index + 1) +
            (mode == PrintMode::ResetAfter ? " reset" : " closed") + " after " + std::to_string(total) + " bytes");
        break;
      }
      if (mode == PrintMode::SlowRead && !Sleep(cfg->slow_read_interval_ms)) break;
    }
    TrackedClose(c);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (peer_closed) ++print_closed;
      changed.notify_all();
    }
    if (peer_closed) Log("print: connection " + std::to_string(index + 1) + " closed by client, " +
                         std::to_string(total) + " bytes");
  }

  // -------------------------------------------------------------- status

  void StatusLoop() {
    for (;;) {
      if (Wait(status_listener, POLLIN, -1) < 0) return;
      if (cfg->status_mode == StatusMode::StallHandshake) {
        Sleep(1000000000);
        return;
      }
      int c = TrackedAccept(status_listener);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu);
        ++status_accepted;
        changed.notify_all();
      }
      Spawn([this, c] { StatusConnection(c); });
    }
  }

  void StatusConnection(int c) {
    StatusMode mode;
    Bytes reply;
    int delay, trickle;
    {
      std::lock_guard<std::mutex> lock(mu);
      mode = cfg->status_mode;
      reply = cfg->status_reply;
      delay = cfg->status_delay_ms;
      trickle = cfg->trickle_interval_ms;
    }
    // The request is two bytes; take what comes within a second.
    Bytes request;
    std::uint8_t buf[256];
    while (request.size() < 2 && Wait(c, POLLIN, 1000) == 1) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.insert(request.end(), buf, buf + n);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      status_requests.push_back(request);
      changed.notify_all();
    }
    std::string what;
    switch (mode) {
      case StatusMode::Reply:
        if (!Sleep(delay)) break;
        SendAll(c, reply.data(), reply.size());
        what = "replied " + Hex(reply) + " (" + std::to_string(reply.size()) + " bytes)";
        break;
      case StatusMode::Trickle:
        for (std::size_t i = 0; i < reply.size(); ++i) {
          if (!SendAll(c, &reply[i], 1) || !Sleep(trickle)) break;
        }
        what = "trickled " + std::to_string(reply.size()) + " bytes";
        break;
      case StatusMode::Silent: what = "kept silent"; break;
      case StatusMode::CloseWithoutReply: what = "closed without reply"; break;
      case StatusMode::StallHandshake: break;
      case StatusMode::Reset: {
        linger l = {1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        what = "reset";
        break;
      }
    }
    Log("status: request " + Hex(request) + ", " + what);
    if (mode == StatusMode::Reply || mode == StatusMode::Trickle || mode == StatusMode::Silent) {
      // Hold the connection until the client closes it (or a stop).
      while (Wait(c, POLLIN, -1) == 1) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
      }
    }
    TrackedClose(c);
  }

  bool SendAll(int c, const std::uint8_t* data, std::size_t size) {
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

  // ---------------------------------------------------- device information

  void InfoLoop() {
    for (;;) {
      pollfd p[3] = {{info_socket, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}, {info_broadcast, POLLIN, 0}};
      int n = ::poll(p, info_broadcast >= 0 ? 3 : 2, -1);
      if (stopping || (n > 0 && p[1].revents)) return;
      if (n <= 0) continue;
      for (int i : {0, 2}) {
        if (i == 2 && info_broadcast < 0) continue;
        if (!(p[i].revents & POLLIN)) continue;
        std::uint8_t buf[2048];
        sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t got = ::recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 0) continue;
        Bytes request(buf, buf + got);
        {
          std::lock_guard<std::mutex> lock(mu);
          info_requests.push_back(request);
          changed.notify_all();
        }
        Log("info: request " + Hex(request) + " from " + AddrText(from) + (i == 2 ? " (broadcast)" : ""));
        Spawn([this, from] { InfoAnswer(from); });
      }
    }
  }

  void InfoAnswer(sockaddr_in to) {
    Config c;
    {
      std::lock_guard<std::mutex> lock(mu);
      c = *cfg;
    }
    if (c.info_silent) return;
    const Bytes reply = c.use_info_raw
                            ? c.info_raw
                            : MakeInfoReply(c.info_address.empty() ? c.address : c.info_address, c.maker1, c.maker2);
    int other = -1;
    if (c.info_flood > 0 || c.info_from_other_port) {
      std::string err;
      other = BindUdp(c.address, 0, false, &err);
    }
    const Bytes& flood = c.info_flood_raw.empty() ? reply : c.info_flood_raw;
    for (int i = 0; i < c.info_flood && other >= 0; ++i)
      ::sendto(other, flood.data(), flood.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (!Sleep(c.info_delay_ms)) {
      TrackedClose(other);
      return;
    }
    const int from = c.info_from_other_port ? other : info_socket;
    for (int i = 0; i < c.info_answers && from >= 0; ++i) {
      if (i > 0 && !Sleep(c.info_interval_ms)) break;
      ::sendto(from, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      Log("info: answered " + AddrText(to) + " with " + std::to_string(reply.size()) + " bytes" +
          (c.info_from_other_port ? " from another port" : ""));
    }
    TrackedClose(other);
  }
};

// ---------------------------------------------------------------- public

PrinterSim::PrinterSim(Config config) : config_(std::move(config)), impl_(new Impl) { impl_->cfg = &config_; }

PrinterSim::~PrinterSim() { Stop(); }

bool PrinterSim::Start(std::string* error) {
  std::string err;
  if (!TrackedPipe(impl_->stop_pipe)) {
    if (error) *error = "pipe failed";
    return false;
  }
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
  if (impl_->print_listener >= 0) impl_->Spawn([this] { impl_->PrintLoop(); });
  if (impl_->status_listener >= 0) impl_->Spawn([this] { impl_->StatusLoop(); });
  if (impl_->info_socket >= 0) impl_->Spawn([this] { impl_->InfoLoop(); });
  impl_->Log("listening on " + config_.address);
  return true;
}

void PrinterSim::Stop() {
  if (!impl_ || impl_->stop_pipe[1] < 0) return;
  impl_->stopping = true;
  char x = 1;
  (void)!::write(impl_->stop_pipe[1], &x, 1);
  // Threads may still spawn others until they see the stop; join until none
  // is left.
  for (;;) {
    std::vector<Impl::Worker> batch;
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      batch.swap(impl_->threads);
    }
    if (batch.empty()) break;
    for (auto& w : batch) w.thread.join();
  }
  impl_->CloseAll();
  TrackedClose(impl_->stop_pipe[0]);
  TrackedClose(impl_->stop_pipe[1]);
  impl_->stop_pipe[0] = impl_->stop_pipe[1] = -1;
}

void PrinterSim::SetStatusReply(const Bytes& reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  config_.status_reply = reply;
}

void PrinterSim::SetStatusMode(StatusMode mode, int delay_ms) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  config_.status_mode = mode;
  config_.status_delay_ms = delay_ms;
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

std::set<int> ForeignDescriptors() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own || Registry().count(fd)) continue;
    // Only sockets: that is all the library opens, and runtimes such as the
    // sanitizers open and close files of their own at any moment.
    char target[64] = "";
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // Gone between the listing and the look: closed meanwhile by whoever
    // held it, so not open. (Sanitizer runtimes open and close files on
    // threads of their own at any moment; counting such a descriptor as a
    // socket made the census fail by chance.)
    if (n < 0 && errno == ENOENT) continue;
    if (n > 0 && std::strncmp(target, "socket:", 7) != 0) continue;
    out.insert(fd);
  }
  ::closedir(d);
  return out;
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
