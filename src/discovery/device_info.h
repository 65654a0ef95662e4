#pragma once

#include <cstdint>
#include <functional>

#include "../module/outcome.h"

namespace orvan::discovery {

// One device-information exchange with ADDRESS:3000; on success the two
// manufacturer texts with their NULs are in `first` and `second`.
Outcome QueryInfo(const char* address, char* first, char* second, std::int32_t connect_limit_s);

struct DiscoverOptions {
  std::uint32_t broadcast = 0xFFFFFFFFu;  // network order; all-ones is the same either way
  std::uint16_t port = 3000;
  std::int64_t quiet_ms = 10000;          // each wait for the next reply
  // Called after each listed reply with the count so far (for progress).
  std::function<void(int)> on_reply;
};

struct DiscoverResult {
  int result = 0;   // what the export returns: -1, the count, or 0
  int listed = 0;   // entries in the list, also when result is 0
  Outcome outcome;  // why it ended, when it ended on a failure
};

DiscoverResult Discover(char* list, const DiscoverOptions& options);

}  // namespace orvan::discovery
