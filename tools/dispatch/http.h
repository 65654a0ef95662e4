// The dispatcher's HTTP API (/v1), over the service layer's guarded server: the
// routes in one place, each handler parsing, calling the store, and
// answering. A post is answered once its job is committed; the outbox
// publishes it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "events.h"
#include "cloud_protocol.h"
#include "link_status.h"
#include "outbox.h"
#include "shops.h"
#include "store.h"

namespace orvan::cloud {
class SigningKey;
}

namespace orvan::dispatch {

// The largest job message the shops take (its MQTT payload).
constexpr std::size_t kMaxMessage = cloud::kMaxJobPayload;

class DispatchMetrics;

struct HttpOptions {
  std::string host = "127.0.0.1";
  int port = 8640;  // 0: any free port
  std::optional<std::string> token;
  // The broker link, for /v1/health.
  std::function<mqtt::LinkView()> broker;
  DispatchMetrics* metrics = nullptr;  // serves /metrics when set
  // Signs each job's message as it is stored (--sign-key): what is
  // published again later is that message, its first signature with it.
  const cloud::SigningKey* signer = nullptr;
};

// A job as every answer and event shows it.
std::string JobJson(const Job& job);

class HttpServer {
 public:
  HttpServer(Store& store, Shops& shops, Outbox& outbox, service::EventHub& events, HttpOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool Bind(std::string* error);
  int port() const;
  void Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvan::dispatch
