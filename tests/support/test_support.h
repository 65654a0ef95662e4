// What the tests share: a simulator per test, descriptor and signal checks,
// and a stopwatch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "printer_sim.h"

namespace orvan::test {

// A started simulator at an address of its own; fails the test if it cannot
// start.
std::unique_ptr<sim::PrinterSim> StartSim(sim::Config config = sim::Config());

// Descriptors outside the simulators, to compare before and after a call.
inline std::set<int> OpenFds() { return sim::ForeignDescriptors(); }

// Polls CONDITION every 5 ms until it holds (true) or TIMEOUT_MS pass (false).
inline bool Eventually(const std::function<bool()>& condition, int timeout_ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Counts SIGPIPE instead of dying of it, so a test can assert that none came.
class SigpipeCounter {
 public:
  SigpipeCounter();
  ~SigpipeCounter();
  int count() const;
};

// Sends a signal with a handler installed without SA_RESTART to one thread
// every `interval_ms` while alive, so that waits and sends on that thread see
// EINTR.
class SignalStorm {
 public:
  explicit SignalStorm(int interval_ms);
  ~SignalStorm();
  int delivered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback listener on ADDRESS:port that never accepts and keeps its queue
// full, so connects to it never complete.
sim::Config StalledPrinter();

// Takes a route out of the test's namespace for the life of the object and
// puts it back afterwards, also when the test fails half-way: later tests of
// the same process (a whole binary, --gtest_repeat) find the network as the
// namespace main set it up. ROUTE is what follows "ip route del/add", such as
// "192.0.2.0/24 dev veth0".
class RouteRemoved {
 public:
  explicit RouteRemoved(std::string route);
  ~RouteRemoved();
  RouteRemoved(const RouteRemoved&) = delete;
  RouteRemoved& operator=(const RouteRemoved&) = delete;
  bool ok() const { return removed_; }

 private:
  std::string route_;
  bool removed_ = false;
};

// For tests linked with the namespace main: why no namespace could be made,
// or null when the test runs inside its own.
const char* NetnsUnavailable();

// Skips (or, when ORVAN_REQUIRE_NETNS is set, fails) a test that has no
// namespace of its own.
#define ORVAN_REQUIRE_NAMESPACE()                                                  \
  do {                                                                             \
    if (const char* why_ = ::orvan::test::NetnsUnavailable()) {                    \
      if (std::getenv("ORVAN_REQUIRE_NETNS")) FAIL() << "no network namespace: " << why_; \
      GTEST_SKIP() << "no network namespace: " << why_;                           \
    }                                                                              \
  } while (0)

}  // namespace orvan::test
