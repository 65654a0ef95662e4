// The agent's HTTP API (/v1) and the dashboard page, over cpp-httplib. The
// routes are declared in one place; each handler parses, calls the store or
// the workers, and answers. Nothing here opens a socket to a printer, and
// nothing in a request names an address the agent would connect to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery.h"
#include "events.h"
#include "http_connection.h"
#include "link_status.h"
#include "store.h"

namespace orvan::agent {

class AgentMetrics;

struct HttpOptions : service::ConnectionLimits {
  std::string host = "127.0.0.1";  // dotted-decimal IPv4
  int port = 8631;                  // 0: any free port
  std::size_t max_body = 8u << 20;
  std::optional<std::string> token;  // every request needs it when set
  std::vector<std::string> host_names;
  std::vector<std::string> allow_origins;
  // The broker link (--mqtt) for /v1/health; none: "off".
  std::function<mqtt::LinkView()> broker;
  AgentMetrics* metrics = nullptr;  // serves /metrics when set
};

// A job or a printer as every answer and event shows it.
std::string JobJson(const Job& job);
std::string PrinterJson(const PrinterView& printer, std::int64_t queued);

class HttpServer {
 public:
  HttpServer(Store& store, Delivery& delivery, service::EventHub& events, HttpOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; false, with *error, when it cannot.
  bool Bind(std::string* error);
  int port() const;
  // Serves until Stop(); on the calling thread.
  void Serve();
  // Thread-safe; open event streams end, requests in flight finish.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvan::agent
