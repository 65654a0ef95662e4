#include "metrics.h"

#include <algorithm>

#include "delivery.h"
#include "metrics_text.h"
#include "printer_conditions.h"
#include "store.h"

#ifndef ORVAN_AGENT_BUILD_VERSION
#define ORVAN_AGENT_BUILD_VERSION "unknown"
#endif

namespace orvan::agent {

using metrics::Labels;

namespace {
// A job's life from accepted to printed: most print within a second or two,
// a held one waits for a person (minutes, an hour).
const std::vector<double> kPrintBounds = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 1800, 3600};
// A status query answers in milliseconds, or times out (1.5 s by default).
const std::vector<double> kStatusBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
// A commit is a sync of the log: a millisecond on an SSD, tens on a disk.
const std::vector<double> kCommitBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1};

const char* const kOutcomes[] = {"printed", "failed", "canceled", "expired", "rejected", "blocked"};
const char* const kSources[] = {"port4000", "print-port", "none"};
}  // namespace

struct AgentMetrics::Impl {
  std::vector<std::string> printers;
  metrics::CounterVec outcomes;  // {printer, outcome}
  metrics::CounterVec signature_refusals;  // {code}
  metrics::HistogramVec print_seconds{kPrintBounds};    // {printer}
  metrics::HistogramVec status_seconds{kStatusBounds};  // {printer, source}
  metrics::Histogram commit_seconds{kCommitBounds};
  std::function<bool()> mqtt_connected;  // set before the first scrape
};

AgentMetrics::AgentMetrics(std::vector<std::string> printers) : impl_(new Impl) {
  impl_->printers = std::move(printers);
}

AgentMetrics::~AgentMetrics() = default;

void AgentMetrics::JobChanged(const Job& job) {
  const char* outcome = nullptr;
  switch (job.state) {
    case JobState::Printed:
      outcome = "printed";
      impl_->print_seconds.Observe({job.printer},
                                   static_cast<double>(std::max<std::int64_t>(0, job.updated_ms - job.created_ms)) / 1000.0);
      break;
    case JobState::Failed:
      outcome = "failed";
      break;
    case JobState::Canceled:
      outcome = "canceled";
      break;
    case JobState::Expired:
      outcome = "expired";
      break;
    case JobState::Held:
      if (job.reason == kBlocked) outcome = "blocked";
      break;
    case JobState::Queued:
    case JobState::Sending:
      break;
  }
  if (outcome) impl_->outcomes.Add({job.printer, outcome});
}

void AgentMetrics::Rejected(const std::string& printer, bool expired) {
  const bool known = std::find(impl_->printers.begin(), impl_->printers.end(), printer) != impl_->printers.end();
  impl_->outcomes.Add({known ? printer : std::string(), expired ? "expired" : "rejected"});
}

void AgentMetrics::SignatureRefused(const std::string& code) { impl_->signature_refusals.Add({code}); }

void AgentMetrics::StatusQueried(const std::string& printer, StatusSource source, double seconds) {
  impl_->status_seconds.Observe({printer, SourceName(source)}, seconds);
}

void AgentMetrics::Committed(std::uint64_t micros) {
  impl_->commit_seconds.Observe(static_cast<double>(micros) / 1e6);
}

void AgentMetrics::SetMqttConnected(std::function<bool()> connected) { impl_->mqtt_connected = std::move(connected); }

std::string AgentMetrics::Render(Store& store, const Delivery& delivery) const {
  metrics::TextWriter w;
  const std::vector<PrinterView> printers = delivery.Printers();
  const std::int64_t now = Store::NowMs();

  w.Family("orvan_agent_printer_up", "gauge", "1 while the printer answers its status queries (or has no status to ask).");
  for (const PrinterView& p : printers) w.Sample("orvan_agent_printer_up", {{"printer", p.name}}, p.online ? 1 : 0);

  w.Family("orvan_agent_printer_condition", "gauge",
           "1 while the printer's last status shows the condition; offline alone while it does not answer.");
  for (const PrinterView& p : printers) {
    const auto held = metrics::Conditions(p.online, p.answered ? FlagWordsOf(p.flags) : std::vector<std::string>());
    for (int i = 0; i < metrics::kConditionCount; ++i)
      w.Sample("orvan_agent_printer_condition", {{"printer", p.name}, {"condition", metrics::kConditionNames[i]}},
               held[i] ? 1 : 0);
  }

  w.Family("orvan_agent_printer_status_source", "gauge",
           "1 for the source the printer's status comes from; all 0 while auto has found none.");
  for (const PrinterView& p : printers)
    for (const char* source : kSources)
      w.Sample("orvan_agent_printer_status_source", {{"printer", p.name}, {"source", source}},
               p.status_source == source ? 1 : 0);

  w.Family("orvan_agent_jobs", "gauge", "Jobs now waiting for the printer, by state.");
  std::vector<std::pair<std::string, double>> oldest;
  for (const PrinterView& p : printers) {
    const Store::WaitingJobs waiting = store.Waiting(p.name);
    w.Sample("orvan_agent_jobs", {{"printer", p.name}, {"state", "queued"}}, static_cast<double>(waiting.queued));
    w.Sample("orvan_agent_jobs", {{"printer", p.name}, {"state", "held"}}, static_cast<double>(waiting.held));
    w.Sample("orvan_agent_jobs", {{"printer", p.name}, {"state", "sending"}}, static_cast<double>(waiting.sending));
    oldest.emplace_back(p.name, waiting.oldest_created_ms
                                    ? static_cast<double>(std::max<std::int64_t>(0, now - *waiting.oldest_created_ms)) / 1000.0
                                    : 0.0);
  }
  w.Family("orvan_agent_oldest_waiting_job_age_seconds", "gauge",
           "Seconds since the oldest job still waiting (queued, held or sending) was accepted; 0 when none waits.");
  for (const auto& [name, age] : oldest) w.Sample("orvan_agent_oldest_waiting_job_age_seconds", {{"printer", name}}, age);

  w.Family("orvan_agent_jobs_total", "counter",
           "Jobs that reached an outcome since the agent started; rejected: refused before they were stored.");
  const auto counted = impl_->outcomes.Read();
  for (const PrinterView& p : printers)
    for (const char* outcome : kOutcomes) {
      const auto it = counted.find({p.name, outcome});
      w.Sample("orvan_agent_jobs_total", {{"printer", p.name}, {"outcome", outcome}},
               it == counted.end() ? 0 : it->second);
    }
  // Refusals that named no printer of this agent: counted, but without
  // the name the client gave.
  const auto unknown = counted.find({std::string(), "rejected"});
  if (unknown != counted.end()) w.Sample("orvan_agent_jobs_total", {{"outcome", "rejected"}}, unknown->second);

  w.Family("orvan_agent_signature_refusals_total", "counter",
           "Jobs from the broker refused for their signature, by the refusal's code; none before the first.");
  for (const auto& [labels, n] : impl_->signature_refusals.Read())
    w.Sample("orvan_agent_signature_refusals_total", metrics::Zip({"code"}, labels), n);

  w.Family("orvan_agent_job_print_seconds", "histogram", "Seconds from a job's acceptance to its printed record.");
  const auto printed = impl_->print_seconds.Read();
  for (const PrinterView& p : printers) {
    const auto it = printed.find({p.name});
    metrics::HistogramData empty{kPrintBounds, std::vector<std::uint64_t>(kPrintBounds.size() + 1, 0), 0};
    w.Histogram("orvan_agent_job_print_seconds", {{"printer", p.name}}, it == printed.end() ? empty : it->second);
  }

  w.Family("orvan_agent_status_query_seconds", "histogram", "Seconds a status query took, answered or not, by source.");
  for (const auto& [labels, data] : impl_->status_seconds.Read())
    w.Histogram("orvan_agent_status_query_seconds", metrics::Zip({"printer", "source"}, labels), data);

  w.Family("orvan_agent_store_commit_seconds", "histogram",
           "Seconds a commit of the job store took, its writes and the sync of its log.");
  w.Histogram("orvan_agent_store_commit_seconds", {}, impl_->commit_seconds.Read());

  w.Family("orvan_agent_mqtt_connected", "gauge", "1 while the agent is connected to its broker; 0 without --mqtt.");
  w.Sample("orvan_agent_mqtt_connected", {}, impl_->mqtt_connected && impl_->mqtt_connected() ? 1 : 0);

  w.Family("orvan_agent_build_info", "gauge", "Always 1; the agent's version in its label.");
  w.Sample("orvan_agent_build_info", {{"version", ORVAN_AGENT_BUILD_VERSION}}, 1);
  return w.text();
}

}  // namespace orvan::agent
