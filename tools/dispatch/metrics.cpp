#include "metrics.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_protocol.h"
#include "metrics_text.h"
#include "printer_conditions.h"
#include "shops.h"
#include "store.h"

#ifndef ORVAN_DISPATCH_BUILD_VERSION
#define ORVAN_DISPATCH_BUILD_VERSION "unknown"
#endif

namespace orvan::dispatch {

using json = nlohmann::json;

namespace {
// Post to printed: a second or two through an online shop, minutes to
// hours through one that was offline.
const std::vector<double> kPrintBounds = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 1800, 3600};
const State kStates[] = {State::Pending, State::Queued,   State::Held,    State::Sending, State::Printed,
                         State::Failed,  State::Rejected, State::Expired, State::Canceled};

std::vector<std::string> FlagWords(const json& status) {
  std::vector<std::string> words;
  if (!status.is_object()) return words;
  const auto inner = status.find("status");
  if (inner == status.end() || !inner->is_object()) return words;
  const auto flags = inner->find("flags");
  if (flags == inner->end() || !flags->is_array()) return words;
  for (const auto& f : *flags)
    if (f.is_string()) words.push_back(f.get<std::string>());
  return words;
}
}  // namespace

QueueReadings ReadQueue(Store& store) {
  QueueReadings q;
  for (const auto& [shop, states] : store.Counts()) {
    q.shops_with_jobs[shop] = true;
    for (const auto& [state, n] : states) q.jobs[StateName(state)] += n;
  }
  q.oldest_pending_ms = store.OldestPendingMs();
  return q;
}

struct DispatchMetrics::Impl {
  std::atomic<std::uint64_t> republishes{0}, rejections{0}, expiries{0};
  metrics::Histogram print_seconds{kPrintBounds};
  std::function<bool()> mqtt_connected;
};

DispatchMetrics::DispatchMetrics() : impl_(new Impl) {}
DispatchMetrics::~DispatchMetrics() = default;

void DispatchMetrics::JobChanged(const Job& job) {
  switch (job.state) {
    case State::Printed:
      impl_->print_seconds.Observe(static_cast<double>(std::max<std::int64_t>(0, job.updated_ms - job.created_ms)) /
                                   1000.0);
      break;
    case State::Rejected:
      impl_->rejections.fetch_add(1);
      break;
    case State::Expired:
      impl_->expiries.fetch_add(1);
      break;
    default:
      break;
  }
}

void DispatchMetrics::Republished() { impl_->republishes.fetch_add(1); }

void DispatchMetrics::SetMqttConnected(std::function<bool()> connected) {
  impl_->mqtt_connected = std::move(connected);
}

std::string DispatchMetrics::Render(const QueueReadings& queue, const Shops& shops) const {
  metrics::TextWriter w;
  w.Family("orvan_dispatch_jobs", "gauge", "Jobs in the outbox by state: pending until the shop reports them.");
  for (State s : kStates) {
    const auto it = queue.jobs.find(StateName(s));
    w.Sample("orvan_dispatch_jobs", {{"state", StateName(s)}}, it == queue.jobs.end() ? 0 : static_cast<double>(it->second));
  }
  w.Family("orvan_dispatch_oldest_pending_job_age_seconds", "gauge",
           "Seconds since the oldest job no shop has reported yet was posted; 0 when none is pending.");
  w.Sample("orvan_dispatch_oldest_pending_job_age_seconds", {},
           queue.oldest_pending_ms ? static_cast<double>(std::max<std::int64_t>(0, NowMs() - *queue.oldest_pending_ms)) / 1000.0
                                   : 0.0);

  const json all = shops.DescribeAll();
  std::map<std::string, bool> online;
  for (const auto& [shop, yes] : queue.shops_with_jobs) online[shop] = false;
  for (const auto& s : all) online[s.value("shop", "")] = s["online"].is_boolean() && s["online"].get<bool>();
  w.Family("orvan_dispatch_shop_online", "gauge",
           "1 while the shop's agent's retained presence says online; 0 for a shop heard offline or only posted to.");
  for (const auto& [shop, up] : online) w.Sample("orvan_dispatch_shop_online", {{"shop", shop}}, up ? 1 : 0);

  w.Family("orvan_dispatch_shop_info", "gauge",
           "Always 1, for a shop whose agent gives its name (--shop-name): what staff call it, for alerts.");
  for (const auto& s : all) {
    const json& agent = s["agent"];
    if (agent.is_object() && agent.contains("name") && agent["name"].is_string() &&
        cloud::ValidDisplayName(agent["name"].get<std::string>()) && !agent["name"].get<std::string>().empty())
      w.Sample("orvan_dispatch_shop_info", {{"shop", s.value("shop", "")}, {"shop_name", agent["name"].get<std::string>()}}, 1);
  }

  w.Family("orvan_dispatch_printer_condition", "gauge",
           "The shops' printers' conditions as their retained status shows them, each 1 or 0.");
  for (const auto& s : all) {
    const std::string shop = s.value("shop", "");
    const json& printers = s["printers"];
    if (!printers.is_object()) continue;
    for (const auto& [printer, status] : printers.items()) {
      const bool up = status.is_object() && status.value("online", false) == true;
      const auto held = metrics::Conditions(up, FlagWords(status));
      for (int i = 0; i < metrics::kConditionCount; ++i)
        w.Sample("orvan_dispatch_printer_condition",
                 {{"shop", shop}, {"printer", printer}, {"condition", metrics::kConditionNames[i]}}, held[i] ? 1 : 0);
    }
  }

  w.Family("orvan_dispatch_republishes_total", "counter", "Publishes of a job after its first, its shop silent.");
  w.Sample("orvan_dispatch_republishes_total", {}, static_cast<double>(impl_->republishes.load()));
  w.Family("orvan_dispatch_rejections_total", "counter", "Jobs a shop's agent rejected.");
  w.Sample("orvan_dispatch_rejections_total", {}, static_cast<double>(impl_->rejections.load()));
  w.Family("orvan_dispatch_expiries_total", "counter", "Jobs that expired, at the dispatcher or at their shop.");
  w.Sample("orvan_dispatch_expiries_total", {}, static_cast<double>(impl_->expiries.load()));

  w.Family("orvan_dispatch_mqtt_connected", "gauge", "1 while the dispatcher is connected to the broker.");
  w.Sample("orvan_dispatch_mqtt_connected", {}, impl_->mqtt_connected && impl_->mqtt_connected() ? 1 : 0);

  w.Family("orvan_dispatch_job_print_seconds", "histogram", "Seconds from a job's post to its shop's printed record.");
  w.Histogram("orvan_dispatch_job_print_seconds", {}, impl_->print_seconds.Read());

  w.Family("orvan_dispatch_build_info", "gauge", "Always 1; the dispatcher's version in its label.");
  w.Sample("orvan_dispatch_build_info", {{"version", ORVAN_DISPATCH_BUILD_VERSION}}, 1);
  return w.text();
}

}  // namespace orvan::dispatch
