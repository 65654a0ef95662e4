// The dispatcher's /metrics: its outbox, the shops' presence and the
// conditions of every shop's printers as their retained status shows them,
// so that one scrape of the dispatcher shows a chain's fleet. The counters
// and the histogram live here; the outbox and the store's listener report
// with one call each, and a scrape reads the rest as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orvan::dispatch {

class Shops;
class Store;
struct Job;

// What a scrape reads of the outbox: its jobs by state, and when the oldest
// pending one was posted.
struct QueueReadings {
  std::map<std::string, std::int64_t> jobs;  // state name -> jobs
  std::map<std::string, bool> shops_with_jobs;
  std::optional<std::int64_t> oldest_pending_ms;
};
QueueReadings ReadQueue(Store& store);

class DispatchMetrics {
 public:
  DispatchMetrics();
  ~DispatchMetrics();
  DispatchMetrics(const DispatchMetrics&) = delete;
  DispatchMetrics& operator=(const DispatchMetrics&) = delete;

  // A committed change of a job (the store's listener).
  void JobChanged(const Job& job);
  // A job published again, its shop not having reported it.
  void Republished();
  void SetMqttConnected(std::function<bool()> connected);

  std::string Render(const QueueReadings& queue, const Shops& shops) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline void CountRepublish(DispatchMetrics* m, int publishes_before) {
  if (m && publishes_before > 0) m->Republished();
}

}  // namespace orvan::dispatch
