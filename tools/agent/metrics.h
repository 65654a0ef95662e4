// The agent's /metrics: what its printers, queue, store and broker link say
// in the Prometheus text format. The counters and histograms live here; the
// store, the workers, the API and the broker link each report to them with
// one call, and a scrape reads the rest (printers, waiting jobs) as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "status_source.h"

namespace orvan::agent {

class Delivery;
class Store;
struct Job;

class AgentMetrics {
 public:
  // PRINTERS: the names the agent serves; a refusal naming any other is
  // counted without a printer, so that no label takes what a client wrote.
  explicit AgentMetrics(std::vector<std::string> printers);
  ~AgentMetrics();
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  // A committed change of a job (the store's listener): the outcomes, and
  // the time from accepted to printed.
  void JobChanged(const Job& job);
  // A job refused before it was stored, from the API or the broker; or,
  // with EXPIRED, one from the broker whose time had passed when it came.
  void Rejected(const std::string& printer, bool expired = false);
  // A job from the broker refused for its signature, by the refusal's code
  // (signature, unknown-key, wrong-shop, too-old, clock): a key rotated
  // wrongly shows here first.
  void SignatureRefused(const std::string& code);
  void StatusQueried(const std::string& printer, StatusSource source, double seconds);
  void Committed(std::uint64_t micros);
  // Whether the broker link is up; none: no --mqtt.
  void SetMqttConnected(std::function<bool()> connected);

  // One scrape.
  std::string Render(Store& store, const Delivery& delivery) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The call sites' one line: nothing without metrics.
inline void ObserveStatus(AgentMetrics* m, const std::string& printer, StatusSource source,
                          std::chrono::steady_clock::time_point since) {
  if (m)
    m->StatusQueried(printer, source,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
}
inline void CountRejected(AgentMetrics* m, const std::string& printer, bool expired = false) {
  if (m) m->Rejected(printer, expired);
}
inline void CountSignatureRefused(AgentMetrics* m, std::string_view code) {
  if (m && !code.empty()) m->SignatureRefused(std::string(code));
}

}  // namespace orvan::agent
