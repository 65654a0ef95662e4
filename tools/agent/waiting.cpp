#include "waiting.h"

namespace orvan::agent {

Job WaitReasons::Explain(Job job) {
  if (job.state != JobState::Queued || !job.reason.empty()) return job;
  auto it = heads_.find(job.printer);
  if (it == heads_.end()) it = heads_.emplace(job.printer, store_.Next(job.printer)).first;
  const std::optional<Job>& head = it->second;
  if (head && head->id != job.id && head->state == JobState::Held && head->id < job.id)
    job.reason = "behind job " + std::to_string(head->id) + " (held: " + head->reason + ")";
  return job;
}

}  // namespace orvan::agent
