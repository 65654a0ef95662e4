// The jobs and printers that the end of a job is tested with, on Linux
// (print_end_tests) and under Wine (wine_tests): each a job, a printer that
// talks back in its own way, and perhaps a pause with the paper out.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "printer_sim.h"
#include "test_support.h"

namespace orvan::test {

using sim::Bytes;

inline Bytes Random(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Lines of text: no command among them but what a case puts there.
inline Bytes Text(std::size_t n) {
  static const char line[] = "1 x Coffee                      2.40\n";
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(line[i % (sizeof line - 1)]);
  return b;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct EndCase {
  const char* name;
  std::function<Bytes(std::mt19937&)> job;
  std::function<void(sim::Config&)> printer;
  int paused_ms = 0;  // the paper is out when the job starts, back after this
};

inline void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
// Each case's test is named after it.
inline std::string EndCaseName(const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; }

// DLE EOT n (10 04 n) where a case puts it.
inline Bytes Query(int n) { return {0x10, 0x04, static_cast<std::uint8_t>(n)}; }

inline Bytes QueriesEvery(std::mt19937& rng, std::size_t size, std::size_t every) {
  Bytes b = Random(rng, size);
  for (std::size_t at = every; at + 3 < size; at += every) {
    const Bytes q = Query(static_cast<int>(1 + at / every % 4));
    std::copy(q.begin(), q.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return b;
}

// The case's printer, started (null, with the test failed, when it cannot).
inline std::unique_ptr<sim::PrinterSim> StartCasePrinter(const EndCase& c) {
  sim::Config config;
  if (c.printer) c.printer(config);
  return StartSim(config);
}

// For a case with a pause: the paper out from now on, and back PAUSED_MS
// after the printer accepts its next connection (counted from there, since
// a program under Wine takes a while to start). Waited for on destruction.
class PaperOut {
 public:
  PaperOut(sim::PrinterSim& p, int paused_ms) {
    if (paused_ms <= 0) return;
    EXPECT_TRUE(p.SetState("paper-end"));
    const int accepted = p.PrintAccepted();
    back_ = std::thread([&p, paused_ms, accepted] {
      p.WaitFor([&] { return p.PrintAccepted() > accepted; }, 60000);
      std::this_thread::sleep_for(std::chrono::milliseconds(paused_ms));
      p.SetState("fine");
    });
  }
  ~PaperOut() {
    if (back_.joinable()) back_.join();
  }
  PaperOut(const PaperOut&) = delete;
  PaperOut& operator=(const PaperOut&) = delete;

 private:
  std::thread back_;
};

// Whether the printer's CONNECTIONS-th connection, its last, holds exactly
// EXPECTED, once it has as many bytes (and, with CLOSED, once the client's
// end of it has been seen, so that nothing more can come).
inline ::testing::AssertionResult KeptLast(const sim::PrinterSim& p, std::size_t connections, const Bytes& expected,
                                           bool closed) {
  p.WaitFor(
      [&] {
        if (closed && p.PrintClosed() < static_cast<int>(connections)) return false;
        const auto kept = p.PrintConnections();
        return kept.size() == connections && kept.back().size() >= expected.size();
      },
      20000);
  const auto kept = p.PrintConnections();
  if (kept.size() != connections)
    return ::testing::AssertionFailure() << kept.size() << " connections, not " << connections;
  if (kept.back() != expected)
    return ::testing::AssertionFailure() << "the printer kept " << kept.back().size()
                                         << " bytes, not exactly the " << expected.size() << " sent";
  return ::testing::AssertionSuccess();
}

inline const std::vector<EndCase>& EndCases() {
  static const std::vector<EndCase> cases = {
    EndCase{"OneByte", [](std::mt19937&) { return Bytes{0x41}; }, nullptr},
    EndCase{"FourKiB", [](std::mt19937& r) { return Random(r, 4096); }, nullptr},
    EndCase{"OneMiB", [](std::mt19937& r) { return Random(r, 1u << 20); }, nullptr},
    EndCase{"SixteenMiB", [](std::mt19937& r) { return Random(r, 16u << 20); }, nullptr},
    // The job that lost all but its first 195,072 bytes.
    EndCase{"QueryAtTheStart", [](std::mt19937& r) { return Cat(Query(1), Random(r, 3000000)); }, nullptr},
    EndCase{"QueriesInTheMiddle", [](std::mt19937& r) { return QueriesEvery(r, 1u << 20, 997); }, nullptr},
    // After a NUL, so that the legacy export's line feed lands before it.
    EndCase{"QueryAsTheLastThreeBytes",
            [](std::mt19937& r) { return Cat(Cat(Random(r, 65536), Bytes{0x00}), Query(4)); }, nullptr},
    // Automatic status on from the first bytes: a frame at once and at
    // each change of state (the paper goes out and comes back).
    EndCase{"AutomaticStatusAtTheStart", [](std::mt19937&) { return Cat({0x1D, 0x61, 0xFF}, Text(1u << 20)); },
            nullptr, 200},
    EndCase{"FramesEveryTenMs", [](std::mt19937& r) { return QueriesEvery(r, 4u << 20, 65536); },
            [](sim::Config& c) { c.talk_frames_ms = 10; }, 200},
    // The job waits in the printer's buffer, and the sender in its send,
    // until the paper is back.
    EndCase{"PausedThenResumed", [](std::mt19937& r) { return QueriesEvery(r, 512u << 10, 4096); }, nullptr,
            600},
    EndCase{"AByteAfterTheEnd", [](std::mt19937& r) { return Random(r, 65536); },
            [](sim::Config& c) { c.talk_after_end = true; }},
  };
  return cases;
}

}  // namespace orvan::test
