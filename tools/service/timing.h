// Where a service's time goes: microseconds added to counters that its
// health answer and the benchmarks read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvan::service {

using Clock = std::chrono::steady_clock;

inline std::uint64_t MicrosBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

inline std::uint64_t MicrosSince(Clock::time_point start) { return MicrosBetween(start, Clock::now()); }

// Adds the time since it was made to a counter when it goes.
class Timed {
 public:
  explicit Timed(std::atomic<std::uint64_t>& total) : total_(total), start_(Clock::now()) {}
  ~Timed() { total_.fetch_add(MicrosSince(start_)); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  std::atomic<std::uint64_t>& total_;
  Clock::time_point start_;
};

}  // namespace orvan::service
