#include "http_connection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform.h"

namespace orvan::service {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}


// One client connection as the library reads and writes it. Reads of the
// request head share one deadline and one byte cap, which the library's own
// socket stream (a fresh timeout for every byte, any number of header
// lines) does not give: a client sending a header byte every four seconds
// would otherwise hold a thread for ever.
class Connection final : public httplib::Stream {
 public:
  Connection(socket_t fd, const ConnectionLimits& options) : fd_(fd), options_(options) {}

  // Waits, bounded, for the first byte of the next request; false when the
  // client is gone, stays idle for the keep-alive time, or STOPPING says so.
  bool AwaitRequest(const std::function<bool()>& stopping) {
    if (dead_) return false;
    const auto end = Clock::now() + std::chrono::milliseconds(options_.keep_alive_ms);
    while (begin_ == end_) {
      if (stopping()) return false;
      const int wait = std::min(MsLeft(end), 200);
      if (wait == 0) return false;
      const platform::Ready r = platform::WaitReadable(Handle(), wait);
      if (r == platform::Ready::Error) return false;
      if (r == platform::Ready::Yes && !Fill()) return false;
    }
    in_head_ = true;
    head_bytes_ = 0;
    tail_ = 0;
    head_deadline_ = Clock::now() + std::chrono::milliseconds(options_.read_timeout_ms);
    return true;
  }

  // The library reports the request line and headers it reads through
  // here; the body follows under the per-wait limit.
  ssize_t read(char* ptr, size_t size) override {
    if (dead_) return -1;
    if (begin_ == end_) {
      if (!WaitReadable()) return -1;
      if (!Fill()) return begin_ == end_ && !dead_ ? 0 : -1;
    }
    std::size_t n = std::min(size, end_ - begin_);
    if (in_head_) {
      // Hand out no byte past the blank line, so that the head is counted
      // exactly and the body is read under its own rules.
      for (std::size_t i = 0; i < n; ++i) {
        tail_ = (tail_ << 8) | static_cast<unsigned char>(buffer_[begin_ + i]);
        if ((tail_ & 0xFFFFFFFFu) == 0x0D0A0D0Au) {
          n = i + 1;
          in_head_ = false;
          break;
        }
      }
      head_bytes_ += n;
      if (in_head_ && head_bytes_ > options_.max_header) {
        Refuse(431, "the request head is over " + std::to_string(options_.max_header) + " bytes");
        return -1;
      }
    }
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (dead_) return -1;
    std::size_t sent = 0;
    while (sent < size) {
      const platform::Io io = platform::SendSome(Handle(), ptr + sent, size - sent);
      if (io.kind == platform::Io::Done && io.bytes > 0) {
        sent += io.bytes;
        continue;
      }
      if (io.kind == platform::Io::WouldBlock &&
          platform::WaitWritable(Handle(), options_.write_timeout_ms) == platform::Ready::Yes)
        continue;
      dead_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  bool is_readable() const override {
    if (begin_ != end_) return true;
    return platform::WaitReadable(Handle(), in_head_ ? MsLeft(head_deadline_) : options_.read_timeout_ms) ==
           platform::Ready::Yes;
  }

  // False once the client has hung up, so that an event stream to a closed
  // page ends at its next wait rather than at its next event.
  bool is_writable() const override {
    return !dead_ && platform::StillWanted(Handle(), options_.write_timeout_ms);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  socket_t socket() const override { return fd_; }

  // The answer is the last thing on this connection: its request body was
  // not read.
  void CloseAfterAnswer() { close_after_ = true; }
  bool close_after() const { return close_after_ || dead_; }

  // Closes the socket. A client still sending a body it was refused gets a
  // moment to read the answer before the close, which would otherwise
  // reset the connection and throw the answer away.
  void Close() {
    if (close_after_ && !dead_) {
      platform::ShutdownSend(Handle());
      const auto end = Clock::now() + std::chrono::milliseconds(500);
      char sink[8192];
      std::size_t drained = 0;
      while (drained < (1u << 20)) {
        if (platform::WaitReadable(Handle(), MsLeft(end)) != platform::Ready::Yes) break;
        const platform::Io io = platform::ReceiveSome(Handle(), sink, sizeof sink);
        if (io.kind == platform::Io::WouldBlock) continue;
        if (io.kind != platform::Io::Done) break;
        drained += io.bytes;
      }
    }
    platform::CloseSocket(Handle());
  }

 private:
  platform::SocketHandle Handle() const { return static_cast<platform::SocketHandle>(fd_); }

  bool WaitReadable() {
    for (;;) {
      const int wait = in_head_ ? MsLeft(head_deadline_) : options_.read_timeout_ms;
      if (wait == 0 && in_head_) {
        Refuse(408, "the request head took over " + std::to_string(options_.read_timeout_ms) + " ms");
        return false;
      }
      const platform::Ready r = platform::WaitReadable(Handle(), wait);
      if (r == platform::Ready::Yes) return true;
      if (r == platform::Ready::Timeout && in_head_) {
        Refuse(408, "the request head took over " + std::to_string(options_.read_timeout_ms) + " ms");
      } else {
        dead_ = true;
      }
      return false;
    }
  }

  bool Fill() {
    begin_ = end_ = 0;
    const platform::Io io = platform::ReceiveSome(Handle(), buffer_, sizeof buffer_);
    if (io.kind == platform::Io::Done) {
      end_ = io.bytes;
      return true;
    }
    if (io.kind == platform::Io::WouldBlock) return true;
    dead_ = io.kind == platform::Io::Failed;
    peer_closed_ = io.kind == platform::Io::Closed;
    return false;
  }

  // Answers a request that is refused before the library has it whole.
  void Refuse(int status, const std::string& why) {
    const std::string body = ErrorBody(why);
    const std::string head = "HTTP/1.1 " + std::to_string(status) +
                             (status == 431 ? " Request Header Fields Too Large" : " Request Timeout") +
                             "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    write(head.data(), head.size());
    write(body.data(), body.size());
    close_after_ = true;
    dead_ = true;
  }

  void Address(bool peer, std::string& ip, int& port) const { platform::EndAddress(Handle(), peer, &ip, &port); }

  socket_t fd_;
  const ConnectionLimits& options_;
  char buffer_[4096];
  std::size_t begin_ = 0, end_ = 0;
  bool in_head_ = false;
  std::size_t head_bytes_ = 0;
  std::uint64_t tail_ = 0;
  Clock::time_point head_deadline_;
  bool dead_ = false;
  bool peer_closed_ = false;
  bool close_after_ = false;
};

// The handlers run on the thread that serves their connection.
thread_local Connection* t_connection = nullptr;

// A thread for each connection being served, up to a cap: an event stream
// holds its thread for as long as the page is open, so a fixed pool of a
// handful would let a few dashboards stop the API.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(int max_threads) : max_(max_threads) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ == 0 && static_cast<int>(threads_.size()) < max_) threads_.emplace_back([this] { Work(); });
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  int idle_ = 0;
  bool stop_ = false;
};

}  // namespace

std::string ErrorBody(const std::string& message) { return nlohmann::json{{"error", message}}.dump(); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

void Answer(httplib::Response& res, int status, const std::string& body, const char* type) {
  res.status = status;
  res.set_content(body, type);
}

void AnswerError(httplib::Response& res, int status, const std::string& message) {
  Answer(res, status, ErrorBody(message));
}

bool BearerTokenGiven(const httplib::Request& req, httplib::Response& res, const std::string& token) {
  const std::string auth = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (auth.compare(0, prefix.size(), prefix) == 0 && ConstantTimeEqual(Trim(auth.substr(prefix.size())), token))
    return true;
  CloseAfterAnswer();
  res.set_header("WWW-Authenticate", "Bearer");
  AnswerError(res, 401, "a bearer token is needed");
  return false;
}

BodyLength CheckBodyLength(const httplib::Request& req, std::size_t max) {
  // The request is the library's local object, only handed to us as const.
  if (req.method == "POST" && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
    const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
  if (!req.has_header("Content-Length")) return BodyLength::Fine;
  const std::string length = req.get_header_value("Content-Length");
  const bool digits = !length.empty() && length.size() <= 19 &&
                      std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return BodyLength::Bad;
  return std::stoull(length) > max ? BodyLength::TooLarge : BodyLength::Fine;
}

void CloseAfterAnswer() {
  if (t_connection) t_connection->CloseAfterAnswer();
}

GuardedServer::GuardedServer(const ConnectionLimits& limits) : limits_(limits) {
  set_read_timeout(std::chrono::milliseconds(limits_.read_timeout_ms));
  set_write_timeout(std::chrono::milliseconds(limits_.write_timeout_ms));
  set_keep_alive_timeout((limits_.keep_alive_ms + 999) / 1000);
  const int max = limits_.max_connections;
  new_task_queue = [max] { return NewConnectionThreads(max); };
  // Ours instead of the library's, whose SO_REUSEPORT would let a second
  // server share the port and split the clients between the two.
  set_socket_options([this](socket_t sock) {
    listener_ = static_cast<platform::SocketHandle>(sock);
    have_listener_ = true;
    platform::ListenOptions(listener_);
  });
}

int GuardedServer::Bind(const std::string& host, int port, std::string* error) {
  int bound = 0;
  if (port == 0) {
    bound = bind_to_any_port(host);
  } else if (bind_to_port(host, port)) {
    bound = port;
  }
  if (bound > 0) {
    // The library listens with a queue of 5 connections: thirty-two tills
    // posting at once overflowed it, their handshakes were dropped, and
    // under load some came back as resets.
    if (have_listener_) platform::WidenListenQueue(listener_);
    return bound;
  }
  if (error) *error = "cannot listen on " + host + ":" + std::to_string(port);
  return 0;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // An answer leaves in more than one write; without this the second waits
  // for the client's delayed acknowledgement, some 40 ms a request on a
  // kept-alive connection.
  platform::ConnectionOptions(static_cast<platform::SocketHandle>(sock));
  Connection connection(sock, limits_);
  t_connection = &connection;
  bool ok = true;
  constexpr int kRequestsPerConnection = 1000;
  for (int served = 0; served < kRequestsPerConnection; ++served) {
    if (!connection.AwaitRequest([this] { return svr_sock_ == INVALID_SOCKET; })) break;
    bool closed = false;
    ok = process_request(connection, served + 1 == kRequestsPerConnection, closed, nullptr);
    if (!ok || closed || connection.close_after()) break;
  }
  t_connection = nullptr;
  connection.Close();
  return ok;
}

httplib::TaskQueue* NewConnectionThreads(int max_threads) { return new ConnectionThreads(max_threads); }

}  // namespace orvan::service
