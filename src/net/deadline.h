// Deadlines for waits made in pieces: the socket layer's (both platforms'
// files) and the discovery listen's.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvan::net {

using Clock = std::chrono::steady_clock;

// Rounded up: a wait cut to whole milliseconds must not end before its
// deadline, nor turn a limit of a millisecond into no wait at all.
inline std::int64_t MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? left : 0;
}

}  // namespace orvan::net
