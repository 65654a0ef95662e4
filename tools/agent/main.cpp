// orvan-agent: a print queue beside the till. Jobs posted over HTTP are on
// disk before the post is answered, and each printer's worker sends them in
// order, holding them while the printer cannot print.
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OrvanPrint.h"
#ifdef ORVAN_AGENT_MQTT
#include "cloud.h"
#endif
#include "config.h"
#include "delivery.h"
#include "events.h"
#include "http.h"
#include "metrics.h"
#include "platform.h"
#include "store.h"

namespace orvan::agent {
namespace platform = service::platform;
namespace {

constexpr int kExitUsage = 2;
constexpr int kExitStart = 1;

void Say(const std::string& line) { platform::Say("orvan-agent: " + line); }

bool ReadToken(const std::string& path, std::string* token, std::string* error) {
  std::string t;
  if (!platform::ReadFile(path, &t)) {
    *error = path + ": cannot read the token";
    return false;
  }
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
  if (t.size() < 16 || t.find_first_of(" \t\r\n") != std::string::npos) {
    *error = path + ": the token is one line of at least 16 characters without spaces";
    return false;
  }
  *token = t;
  return true;
}

struct Found {
  Config* config;
  int added = 0;
};

void ORVAN_CALL OnFound(const char* address, void* context) {
  auto* found = static_cast<Found*>(context);
  std::string host;
  int port = 0;
  // The reply's text is the printer's own: only a plain address is taken,
  // and the agent prints to it on the print port, never elsewhere.
  if (!ParseHostPort(address, 9100, false, &host, &port) || port != 9100) return;
  for (const auto& p : found->config->printers)
    if (p.print_address.substr(0, p.print_address.rfind(':')) == host) return;
  PrinterConfig pc;
  pc.name = host;
  pc.print_address = host + ":9100";
  pc.status_address = host + ":4000";
  pc.status_of = StatusSource::Auto;
  found->config->printers.push_back(pc);
  ++found->added;
}

// Where the store's and the workers' news go besides the event stream.
struct Listeners {
  std::function<void(const Job&)> job;
  std::function<void(const PrinterView&)> printer;
};

// How long a worker may take to finish the send it is in when told to stop:
// the library's default write limits, with room to spare.
constexpr int kStopSendMs = 30000;

int Main(int argc, char** argv, bool check_only) {
  Config config;
  std::string message;
  switch (ParseCommandLine(argc, argv, &config, &message)) {
    case Parsed::Exit0:
      std::fputs(message.c_str(), stdout);
      return 0;
    case Parsed::Usage:
      Say(message);
      return kExitUsage;
    case Parsed::Run:
      break;
  }
  HttpOptions http_options;
  http_options.host = config.listen_host;
  http_options.port = config.listen_port;
  http_options.max_body = config.max_body;
  http_options.host_names = config.host_names;
  http_options.allow_origins = config.allow_origins;
  if (!config.token_file.empty()) {
    std::string token;
    if (!ReadToken(config.token_file, &token, &message)) {
      Say(message);
      return kExitUsage;
    }
    http_options.token = token;
  } else if (!IsLoopback(config.listen_host)) {
    Say("listening on " + config.listen_host + " reaches beyond this computer: give --token-file");
    return kExitUsage;
  }
  if (check_only) return 0;

  platform::PrepareStop();
  if (!platform::StartSockets(&message)) {
    Say(message);
    return kExitStart;
  }

  if (!config.discover.empty()) {
    Found found{&config};
    int count = 0;
    const int rc = orvan_discover(config.discover.c_str(), 3000, OnFound, &found, &count);
    if (rc != ORVAN_OK) Say("discovery on " + config.discover + ": " + orvan_error_text(rc));
    if (!config.quiet) Say("discovery found " + std::to_string(found.added) + " printer(s)");
  }

  // Before the store, which outlives everything that reports to it.
  std::vector<std::string> printer_names;
  for (const auto& p : config.printers) printer_names.push_back(p.name);
  AgentMetrics metrics(printer_names);
  http_options.metrics = &metrics;
  if (config.db.empty()) config.db = DefaultDbPath();
  if (!platform::MakeParents(config.db)) {
    Say(config.db + ": cannot make its folder");
    return kExitStart;
  }
  std::unique_ptr<Store> store = Store::Open(config.db, &message);
  if (!store) {
    Say(message);
    return kExitStart;
  }
  const std::int64_t keep_ms = static_cast<std::int64_t>(config.keep_days) * 24 * 3600 * 1000;
  store->Prune(Store::NowMs() - keep_ms);

  store->SetCommitTimer([&metrics](std::uint64_t us) { metrics.Committed(us); });
  service::EventHub events;
  const bool quiet = config.quiet;
  Store* s = store.get();
  // The broker link, once it exists: the listeners run on the store's and
  // the workers' threads from the start.
  std::atomic<Listeners*> cloud{nullptr};
  store->SetListener([&events, &cloud, &metrics, quiet](const Job& job) {
    metrics.JobChanged(job);
    if (Listeners* c = cloud.load()) c->job(job);
    events.Publish("job", JobJson(job));
    if (!quiet && (job.state == JobState::Printed || job.state == JobState::Held || job.state == JobState::Failed))
      Say("job " + std::to_string(job.id) + " for " + job.printer + " " + StateName(job.state) +
          (job.reason.empty() ? "" : " (" + job.reason + ")"));
  });
  DeliveryOptions delivery_options;
  delivery_options.poll_ms = config.poll_ms;
  delivery_options.max_attempts = config.max_attempts;
  delivery_options.backoff_max_ms = config.backoff_max_ms;
  delivery_options.send_ms = config.send_ms;
  delivery_options.metrics = &metrics;
  if (delivery_options.backoff_first_ms > delivery_options.backoff_max_ms)
    delivery_options.backoff_first_ms = delivery_options.backoff_max_ms;
  Delivery delivery(*store, config.printers, delivery_options, [&events, &cloud, s](const PrinterView& p) {
    if (Listeners* c = cloud.load()) c->printer(p);
    events.Publish("printer", PrinterJson(p, s->Pending(p.name)));
  });
#ifdef ORVAN_AGENT_MQTT
  std::unique_ptr<CloudLink> link;
  Listeners cloud_listeners;
  // Whatever way Main leaves, the listeners stop reaching the link before
  // it goes.
  struct Unhook {
    std::atomic<Listeners*>& cloud;
    ~Unhook() { cloud = nullptr; }
  } unhook{cloud};
  if (!config.mqtt.empty()) {
    CloudOptions co;
    co.url = config.mqtt;
    co.shop = config.shop;
    co.shop_name = config.shop_name;
    co.ca_file = config.mqtt_ca;
    co.cert_file = config.mqtt_cert;
    co.key_file = config.mqtt_key;
    co.user = config.mqtt_user;
    co.password_file = config.mqtt_password_file;
    co.max_body = config.max_body;
    co.quiet = config.quiet;
    co.metrics = &metrics;
    co.trust_keys = config.trust_keys;
    co.keep_ms = keep_ms;
    link = CloudLink::Create(*store, delivery, co, &message);
    if (!link) {
      Say(message);
      return kExitUsage;
    }
    CloudLink* l = link.get();
    cloud_listeners.job = [l](const Job& job) { l->JobChanged(job); };
    cloud_listeners.printer = [l](const PrinterView& p) { l->PrinterChanged(p); };
    metrics.SetMqttConnected([l] { return l->Connected(); });
    cloud = &cloud_listeners;
    http_options.broker = [l] { return l->Link(); };
  }
#endif

  HttpServer http(*store, delivery, events, http_options);
  if (!http.Bind(&message)) {
    Say(message);
    return kExitStart;
  }
  delivery.Start();
#ifdef ORVAN_AGENT_MQTT
  if (link && !link->Start(&message)) {
    Say(message);
    return kExitStart;
  }
#endif
  std::thread serve([&http] { http.Serve(); });
  service::AnnounceListening("orvan-agent", config.listen_host, http.port());
  platform::ReportRunning();
  if (!quiet) {
    for (const auto& p : config.printers)
      Say("printer " + p.name + " at " + p.print_address + " (status " +
          (p.status_of == StatusSource::Auto ? "auto: " + p.status_address + ", then the print port"
           : p.status_of == StatusSource::Port4000 ? p.status_address
           : p.status_of == StatusSource::PrintPort ? "on the print port"
                                                     : "none") +
          ")");
  }

  // The housekeeping clock: prune every hour until a stop is asked for.
  while (!platform::WaitForStop(3600 * 1000)) store->Prune(Store::NowMs() - keep_ms);
  if (!quiet) Say("stopping");
  platform::ReportStopping(10000);
  http.Stop();
  serve.join();
  // Each worker finishes the send it is in; a job cut short by the stop
  // would be sent whole again at the next start.
  platform::ReportStopping(kStopSendMs);
  delivery.Stop();
#ifdef ORVAN_AGENT_MQTT
  if (link) {
    // After the workers, so that the states of their last sends go out.
    platform::ReportStopping(10000);
    link->Stop();
    cloud = nullptr;
  }
#endif
  platform::ReportStopping(5000);
  return 0;
}

}  // namespace
}  // namespace orvan::agent

int main(int argc, char** argv) { return orvan::service::platform::Main(argc, argv, orvan::agent::Main); }
