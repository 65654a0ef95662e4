// Why a queued job waits. A job behind one its printer holds (paper out, the
// printer offline) is stored as queued with no reason of its own, and a
// person or a cloud backend would see a job stuck for nothing: it is shown
// as "behind job 3 (held: paper-end)", worked out where it is shown, since
// the head's hold changes without touching the jobs behind it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "store.h"

namespace orvan::agent {

class WaitReasons {
 public:
  explicit WaitReasons(Store& store) : store_(store) {}
  // JOB with its reason filled in when it is queued with none, behind a
  // held job of its printer; as it is otherwise. Each printer's head is
  // read once per WaitReasons.
  Job Explain(Job job);

 private:
  Store& store_;
  std::map<std::string, std::optional<Job>> heads_;
};

}  // namespace orvan::agent
