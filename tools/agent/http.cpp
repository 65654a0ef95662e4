#include "http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "OrvanPrint.h"
#include "OrvanReceipt.h"
#include "cloud_protocol.h"
#include "config.h"
#include "intake.h"
#include "platform.h"
#include "preview.h"
#ifdef ORVAN_AGENT_PAGE
#include "page_assets.h"
#endif

namespace orvan::agent {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string ErrorBody(const std::string& message) { return json{{"error", message}}.dump(); }

// One client connection as the library reads and writes it. Reads of the
// request head share one deadline and one byte cap, which the library's own
// socket stream (a fresh timeout for every byte, any number of header
// lines) does not give: a client sending a header byte every four seconds
// would otherwise hold a thread for ever.
class Connection final : public httplib::Stream {
 public:
  Connection(socket_t fd, const HttpOptions& options) : fd_(fd), options_(options) {}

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
  const HttpOptions& options_;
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

void CloseAfterAnswer() {
  if (t_connection) t_connection->CloseAfterAnswer();
}

class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(const HttpOptions& options) : options_(options) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    // An answer leaves in more than one write; without this the second waits
    // for the client's delayed acknowledgement, some 40 ms a request on a
    // kept-alive connection.
    platform::ConnectionOptions(static_cast<platform::SocketHandle>(sock));
    Connection connection(sock, options_);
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

  const HttpOptions& options_;
};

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

bool ParseId(const std::string& text, std::int64_t* id) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  *id = std::stoll(text);
  return true;
}

const char kFallbackPage[] =
    "<!doctype html><meta charset=utf-8><title>orvan-agent</title>"
    "<p>orvan-agent is running. The API is under <a href=/v1/printers>/v1</a>.";

}  // namespace

bool IsLoopback(const std::string& host) {
  std::uint32_t a = 0;
  return ParseDottedQuad(host, &a) && (a >> 24) == 127;
}

std::string JobJson(const Job& job) {
  json j = {{"id", job.id},
            {"printer", job.printer},
            {"state", StateName(job.state)},
            {"reason", job.reason},
            {"attempts", job.attempts},
            {"bytes", job.bytes},
            {"created", Rfc3339(job.created_ms)},
            {"updated", Rfc3339(job.updated_ms)},
            {"sent_once", job.sent_once},
            {"idempotency_key", nullptr},
            {"via", job.via},
            {"expires", nullptr}};
  if (job.idempotency_key) j["idempotency_key"] = *job.idempotency_key;
  if (job.expires_ms) j["expires"] = Rfc3339(*job.expires_ms);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {
json PrinterObject(const PrinterView& p, std::int64_t queued) {
  json status = {{"hex", nullptr},
                 {"flags", json::array()},
                 {"online", p.online},
                 {"last_answer", nullptr}};
  if (p.answered) {
    status["hex"] = p.hex;
    status["flags"] = FlagWordsOf(p.flags);
    status["last_answer"] = Rfc3339(p.last_answer_ms);
  }
  // online and the last answer's time stand beside the status as well as
  // in it: a till that asks only whether its printer is there reads one key.
  return {{"name", p.name},
          {"address", p.address},
          {"online", p.online},
          {"last_answer", status["last_answer"]},
          {"status", status},
          {"state", p.state},
          {"reason", p.reason},
          {"queued", queued}};
}
}  // namespace

std::string PrinterJson(const PrinterView& printer, std::int64_t queued) {
  return PrinterObject(printer, queued).dump(-1, ' ', false, json::error_handler_t::replace);
}

struct HttpServer::Impl {
  Impl(Store& s, Delivery& d, EventHub& e, HttpOptions o)
      : store(s), delivery(d), events(e), options(std::move(o)), server(options) {}

  Store& store;
  Delivery& delivery;
  EventHub& events;
  HttpOptions options;
  GuardedServer server;
  int port = 0;
  platform::SocketHandle listener = 0;  // the server's listening socket, once made
  bool have_listener = false;
  std::atomic<bool> stopping{false};
  // Serve's progress, for a Stop that may come before the server runs: the
  // library's stop is lost on a server that is not yet listening.
  std::atomic<bool> serve_began{false}, serve_ended{false};
  // Time in the post handler and, of it, in the store's Add, in
  // microseconds (for /v1/health).
  std::atomic<std::uint64_t> post_us{0}, post_store_us{0}, posts{0};

  static std::uint64_t MicrosSince(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  }

  static void Answer(httplib::Response& res, int status, const std::string& body,
                     const char* type = "application/json") {
    res.status = status;
    res.set_content(body, type);
  }
  static void Error(httplib::Response& res, int status, const std::string& message) {
    Answer(res, status, ErrorBody(message));
  }

  bool HostAllowed(const std::string& host_header) const {
    const std::string host = Lower(Trim(host_header));
    if (host.empty()) return false;
    const std::string port_text = std::to_string(port);
    auto matches = [&](const std::string& name) {
      const std::string n = Lower(name);
      return host == n || host == n + ":" + port_text;
    };
    if (host == options.host + ":" + port_text) return true;
    if (IsLoopback(options.host) && (matches("localhost") || matches("127.0.0.1"))) return true;
    return std::any_of(options.host_names.begin(), options.host_names.end(), matches);
  }

  bool OriginAllowed(const std::string& origin, const std::string& host_header) const {
    if (origin == "http://" + Trim(host_header)) return true;
    return std::find(options.allow_origins.begin(), options.allow_origins.end(), origin) !=
           options.allow_origins.end();
  }

  // The checks every request passes before any route sees it.
  httplib::Server::HandlerResponse Guard(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    const std::string host = req.get_header_value("Host");
    if (!HostAllowed(host)) {
      CloseAfterAnswer();
      Error(res, 403, "host " + (host.empty() ? std::string("(none)") : host) + " not allowed");
      return R::Handled;
    }
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (!OriginAllowed(origin, host)) {
        CloseAfterAnswer();
        Error(res, 403, "origin " + origin + " not allowed");
        return R::Handled;
      }
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
      if (req.method == "OPTIONS") {
        // A preflight carries no credentials; the request it announces will.
        res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, Idempotency-Key, Authorization");
        res.set_header("Access-Control-Max-Age", "600");
        // A browser asks before a public page may reach this loopback
        // agent; an origin allowed above may.
        if (req.get_header_value("Access-Control-Request-Private-Network") == "true")
          res.set_header("Access-Control-Allow-Private-Network", "true");
        res.status = 204;
        return R::Handled;
      }
    }
    // The page's own files hold nothing of the fleet, and a browser that
    // opens the page cannot send a token: they are served without one. The
    // page then sends the token with every call of the API.
    const bool page_file = (req.method == "GET" || req.method == "HEAD") && req.path != "/v1" &&
                           req.path.rfind("/v1/", 0) != 0;
    if (options.token && !page_file) {
      const std::string auth = req.get_header_value("Authorization");
      const std::string prefix = "Bearer ";
      if (auth.compare(0, prefix.size(), prefix) != 0 ||
          !ConstantTimeEqual(Trim(auth.substr(prefix.size())), *options.token)) {
        CloseAfterAnswer();
        res.set_header("WWW-Authenticate", "Bearer");
        Error(res, 401, "a bearer token is needed");
        return R::Handled;
      }
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST" && req.method != "DELETE") {
      CloseAfterAnswer();
      res.set_header("Allow", "GET, POST, DELETE, OPTIONS");
      Error(res, 405, "method " + req.method + " not allowed");
      return R::Handled;
    }
    // HTTP/1.1 gives a request without a length or chunks an empty body;
    // the library would read one until the client closes. The request is
    // the library's local object, only handed to us as const.
    if (req.method == "POST" && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    // An oversized body is refused on its announced length, before a byte
    // of it is read.
    if (req.has_header("Content-Length")) {
      const std::string length = req.get_header_value("Content-Length");
      const bool digits = !length.empty() && length.size() <= 19 &&
                          std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits || std::stoull(length) > options.max_body) {
        CloseAfterAnswer();
        if (!digits) {
          Error(res, 400, "bad Content-Length");
        } else {
          Error(res, 413, "the body is over " + std::to_string(options.max_body) + " bytes");
        }
        return R::Handled;
      }
    }
    return R::Unhandled;
  }

  void Health(const httplib::Request&, httplib::Response& res) {
    const DeliveryTiming d = delivery.Timing();
    const json timing = {{"commit_writes", store.WriteMicros()}, {"commit_syncs", store.SyncMicros()},
                         {"status_queries", d.status_us},      {"sends", d.send_us},
                         {"begin_send", d.begin_send_us},      {"queue_reads", d.queue_us},
                         {"post_handler", post_us.load()},     {"post_store", post_store_us.load()}};
    Answer(res, 200,
           json{{"ok", true}, {"commits", store.Commits()}, {"sends_begun", d.jobs}, {"posts", posts.load()},
                {"timing_us", timing}}
               .dump());
  }

  void Printers(const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    for (const PrinterView& p : delivery.Printers()) list.push_back(PrinterObject(p, store.Pending(p.name)));
    Answer(res, 200, json{{"printers", list}}.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  void PostJob(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const auto started = Clock::now();
    struct Count {
      Impl& impl;
      Clock::time_point started;
      ~Count() {
        impl.post_us.fetch_add(MicrosSince(started));
        impl.posts.fetch_add(1);
      }
    } count{*this, started};
    const std::string printer = req.matches[1];
    if (!delivery.Has(printer)) {
      CloseAfterAnswer();
      return Error(res, 404, "no printer " + printer);
    }
    const std::string type = Lower(Trim(req.get_header_value("Content-Type").substr(
        0, req.get_header_value("Content-Type").find(';'))));
    const bool receipt = type == "application/json";
    if (!receipt && !type.empty() && type != "application/octet-stream") {
      CloseAfterAnswer();
      return Error(res, 415, "the body is application/octet-stream (raw bytes) or application/json (a receipt), not " +
                                 type);
    }
    std::optional<std::string> key;
    if (req.has_header("Idempotency-Key")) {
      key = req.get_header_value("Idempotency-Key");
      if (!cloud::ValidKey(*key)) {
        CloseAfterAnswer();
        return Error(res, 400, "the Idempotency-Key is 1 to 200 visible ASCII characters");
      }
    }
    std::string body;
    bool too_big = false;
    const bool read = reader([&](const char* data, std::size_t size) {
      if (body.size() + size > options.max_body) {
        too_big = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (too_big) {
      CloseAfterAnswer();
      return Error(res, 413, "the body is over " + std::to_string(options.max_body) + " bytes");
    }
    if (!read) {
      CloseAfterAnswer();
      return Error(res, 400, "the body could not be read");
    }
    std::string bytes, refused;
    if (!ComposeJob(receipt, std::move(body), &bytes, &refused)) return Error(res, 400, refused);
    Job job;
    bool created = false;
    std::string error;
    const auto storing = Clock::now();
    const bool stored = store.Add(printer, bytes, key, &job, &created, &error);
    post_store_us.fetch_add(MicrosSince(storing));
    if (!stored) return Error(res, 503, "not stored: " + error);
    if (created) delivery.Wake(printer);
    Answer(res, created ? 201 : 200, JobJson(job));
  }

  void GetJob(const httplib::Request& req, httplib::Response& res) {
    std::int64_t id = 0;
    std::optional<Job> job;
    if (ParseId(req.matches[1], &id)) job = store.Get(id);
    if (!job) return Error(res, 404, "no job " + std::string(req.matches[1]));
    Answer(res, 200, JobJson(*job));
  }

  void ListJobs(const httplib::Request& req, httplib::Response& res) {
    const std::string printer = req.get_param_value("printer");
    if (!printer.empty() && !delivery.Has(printer)) return Error(res, 404, "no printer " + printer);
    std::optional<JobState> state;
    if (req.has_param("state") && !req.get_param_value("state").empty()) {
      JobState s;
      if (!ParseJobState(req.get_param_value("state"), &s))
        return Error(res, 400, "state is queued, held, sending, printed, failed, canceled or expired");
      state = s;
    }
    int limit = 100;
    if (req.has_param("limit")) {
      std::int64_t n = 0;
      if (!ParseId(req.get_param_value("limit"), &n) || n < 1 || n > 1000)
        return Error(res, 400, "limit is 1 to 1000");
      limit = static_cast<int>(n);
    }
    std::string body = "{\"jobs\":[";
    bool first = true;
    for (const Job& j : store.List(printer, state, limit)) {
      if (!first) body += ',';
      body += JobJson(j);
      first = false;
    }
    body += "]}";
    Answer(res, 200, body);
  }

  void Move(const httplib::Request& req, httplib::Response& res, bool cancel) {
    std::int64_t id = 0;
    if (!ParseId(req.matches[1], &id)) return Error(res, 404, "no job " + std::string(req.matches[1]));
    Job job;
    const Change c = cancel ? store.Cancel(id, &job) : store.Retry(id, &job);
    switch (c) {
      case Change::Done:
        delivery.Wake(job.printer);
        return Answer(res, 200, JobJson(job));
      case Change::NotFound:
        return Error(res, 404, "no job " + std::to_string(id));
      case Change::WrongState:
        return Error(res, 409, "job " + std::to_string(id) + " is " + StateName(job.state));
      case Change::StoreError:
        break;
    }
    Error(res, 503, "the store could not record the change");
  }

  void Preview(const httplib::Request& req, httplib::Response& res) {
    std::int64_t id = 0;
    std::string data;
    if (!ParseId(req.matches[1], &id) || !store.Data(id, &data))
      return Error(res, 404, "no job " + std::string(req.matches[1]));
    std::string png;
    if (!PreviewPng(data, &png)) return Error(res, 500, "the preview could not be drawn");
    res.set_header("Cache-Control", "max-age=3600");
    Answer(res, 200, png, "image/png");
  }

  void Events(const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<Subscriber> sub = events.Subscribe();
    if (!sub) return Error(res, 503, "too many event streams");
    res.set_header("Cache-Control", "no-store");
    auto last_write = std::make_shared<Clock::time_point>(Clock::now());
    auto started = std::make_shared<bool>(false);
    EventHub* hub = &events;
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, last_write, started](std::size_t, httplib::DataSink& sink) {
          if (!*started) {
            // Sent at once, so the client knows the stream is open before
            // the first change.
            *started = true;
            const std::string hello = "retry: 2000\n: open\n\n";
            return sink.write(hello.data(), hello.size());
          }
          // Each call waits at most a second, so a page that has gone is
          // noticed within one and its thread freed.
          std::string event;
          switch (sub->Next(std::chrono::milliseconds(1000), &event)) {
            case Subscriber::Wait::Event:
              *last_write = Clock::now();
              return sink.write(event.data(), event.size());
            case Subscriber::Wait::Closed:
              sink.done();
              return true;
            case Subscriber::Wait::Timeout:
              break;
          }
          if (!sink.is_writable()) return false;
          if (Clock::now() - *last_write >= std::chrono::seconds(15)) {
            *last_write = Clock::now();
            const std::string ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
          }
          return true;
        },
        [hub, sub](bool) { hub->Unsubscribe(sub); });
  }

  void Page(const httplib::Request& req, httplib::Response& res) {
#ifdef ORVAN_AGENT_PAGE
    if (const Asset* a = FindAsset(req.path)) {
      res.set_header("Cache-Control", "no-cache");
      res.set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
      return Answer(res, 200, std::string(reinterpret_cast<const char*>(a->data), a->size), a->content_type);
    }
#endif
    if (req.path == "/" || req.path == "/index.html") return Answer(res, 200, kFallbackPage, "text/html; charset=utf-8");
    Error(res, 404, "no such page " + req.path);
  }

  // Fills the answers the library makes itself (no route, a malformed
  // request) with the same JSON as ours, and tells a wrong method from a
  // wrong path.
  void OnError(const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    // What follows a head the library could not read is no request of its
    // own: the connection ends with this answer.
    if (res.status == 400 || res.status == 414) CloseAfterAnswer();
    if (res.status == 404) {
      static const std::regex kKnown[] = {
          std::regex(R"(/v1/health)"), std::regex(R"(/v1/printers)"), std::regex(R"(/v1/printers/[^/]+/jobs)"),
          std::regex(R"(/v1/jobs)"),   std::regex(R"(/v1/jobs/[^/]+)"), std::regex(R"(/v1/jobs/[^/]+/retry)"),
          std::regex(R"(/v1/jobs/[^/]+/preview\.png)"), std::regex(R"(/v1/events)")};
      for (const auto& r : kKnown) {
        if (std::regex_match(req.path, r)) {
          res.status = 405;
          return Error(res, 405, "method " + req.method + " not allowed on " + req.path);
        }
      }
      return Error(res, 404, "no such path " + req.path);
    }
    Error(res, res.status, res.status == 400 ? "malformed request" : "request refused");
  }

  void Routes() {
    auto& s = server;
    s.Get("/v1/health", [this](const auto& q, auto& r) { Health(q, r); });
    s.Get("/v1/printers", [this](const auto& q, auto& r) { Printers(q, r); });
    s.Post(R"(/v1/printers/([^/]+)/jobs)",
           [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) { PostJob(q, r, c); });
    s.Get("/v1/jobs", [this](const auto& q, auto& r) { ListJobs(q, r); });
    s.Get(R"(/v1/jobs/([^/]+))", [this](const auto& q, auto& r) { GetJob(q, r); });
    s.Delete(R"(/v1/jobs/([^/]+))", [this](const auto& q, auto& r) { Move(q, r, true); });
    s.Post(R"(/v1/jobs/([^/]+)/retry)", [this](const auto& q, auto& r) { Move(q, r, false); });
    s.Get(R"(/v1/jobs/([^/]+)/preview\.png)", [this](const auto& q, auto& r) { Preview(q, r); });
    s.Get("/v1/events", [this](const auto& q, auto& r) { Events(q, r); });
    s.Get(R"(/(?!v1/).*)", [this](const auto& q, auto& r) { Page(q, r); });

    s.set_pre_routing_handler([this](const auto& q, auto& r) { return Guard(q, r); });
    s.set_error_handler([this](const auto& q, auto& r) { OnError(q, r); });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& r, std::exception_ptr) {
      Error(r, 500, "internal error");
    });
    s.set_payload_max_length(options.max_body);
    s.set_read_timeout(std::chrono::milliseconds(options.read_timeout_ms));
    s.set_write_timeout(std::chrono::milliseconds(options.write_timeout_ms));
    s.set_keep_alive_timeout((options.keep_alive_ms + 999) / 1000);
    const int max = options.max_connections;
    s.new_task_queue = [max] { return new ConnectionThreads(max); };
    // Ours instead of the library's, whose SO_REUSEPORT would let a second
    // agent share the port and split the tills between the two.
    s.set_socket_options([this](socket_t sock) {
      listener = static_cast<platform::SocketHandle>(sock);
      have_listener = true;
      platform::ListenOptions(listener);
    });
  }

  // The library listens with a queue of 5 connections: thirty-two tills
  // posting at once overflowed it, their handshakes were dropped, and
  // under load some came back as resets.
  void WidenQueue() {
    if (have_listener) platform::WidenListenQueue(listener);
  }
};

HttpServer::HttpServer(Store& store, Delivery& delivery, EventHub& events, HttpOptions options)
    : impl_(new Impl(store, delivery, events, std::move(options))) {
  impl_->Routes();
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Bind(std::string* error) {
  if (impl_->options.port == 0) {
    impl_->port = impl_->server.bind_to_any_port(impl_->options.host);
    if (impl_->port > 0) {
      impl_->WidenQueue();
      return true;
    }
  } else if (impl_->server.bind_to_port(impl_->options.host, impl_->options.port)) {
    impl_->port = impl_->options.port;
    impl_->WidenQueue();
    return true;
  }
  if (error) *error = "cannot listen on " + impl_->options.host + ":" + std::to_string(impl_->options.port);
  return false;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::Serve() {
  impl_->serve_began = true;
  if (!impl_->stopping) impl_->server.listen_after_bind();
  impl_->serve_ended = true;
}

void HttpServer::Stop() {
  impl_->stopping = true;
  impl_->events.Close();
  // Until Serve has returned: a stop asked for in the moment between its
  // start and the library's loop would otherwise leave it serving.
  for (int tries = 0; tries < 500; ++tries) {
    impl_->server.stop();
    if (!impl_->serve_began || impl_->serve_ended) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvan::agent
