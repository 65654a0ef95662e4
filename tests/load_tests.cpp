// Thousands of calls in a row against the simulator, as a point-of-sale
// program makes them all day: every call succeeds, and the process's own
// descriptor count and resident memory are as flat at the end as after a
// warm-up. ORVAN_LOAD_CYCLES sets the count (the valgrind run uses a small
// one). The counts are kept to a few thousand TCP exchanges: each leaves its
// local port in TIME_WAIT for a minute, and the whole suite runs more than
// once a minute in CI without running out of ports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVAN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVAN_SANITIZED 1
#endif
#endif

namespace orvan::test {
namespace {

// Growth of resident memory tolerated between the end of the warm-up and the
// end of the run: allocator noise and the simulator's own records of each
// exchange (tens of bytes per call), far below what keeping even a few
// hundred bytes per call would add up to over the run.
constexpr long kRssSlackKiB = 1024;
constexpr std::int64_t kDeadlineMs = 40000;

#ifndef ORVAN_SANITIZED
// Under valgrind the resident size is mostly the tool's own (its code cache
// grows as it runs); its leak check judges memory there instead.
bool UnderValgrind() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps)) found = std::strstr(line, "vgpreload") != nullptr;
  std::fclose(maps);
  return found;
}
#endif

int Cycles(int normal) {
  if (const char* s = std::getenv("ORVAN_LOAD_CYCLES")) {
    const int n = std::atoi(s);
    if (n > 0) return n;
  }
  return normal;
}

struct Row {
  const char* name;
  int cycles;
  void (*setup)(sim::Config&);
  // One call (or one open, write, close) against the printer; true when
  // every result and text was right.
  bool (*once)(sim::PrinterSim& printer);
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const Row kRows[] = {
    {"StatusQueries", 2000, [](sim::Config& c) { c.status_reply = {0x16, 0x00, 0x0C, 0x7F}; },
     [](sim::PrinterSim& p) {
       const std::string& a = p.address();
       char hex[2048 + 1];
       hex[8] = '#';
       return KasoNetGetStatus(a.c_str(), hex, 2, 2) == 1 && std::memcmp(hex, "16000C7F", 8) == 0 &&
              hex[8] == '#' && IsPaperEnd(0) == 1;
     }},
    {"PrintOpenWriteClose", 2000, [](sim::Config& c) { c.record_print = false; },
     [](sim::PrinterSim& p) {
       char text[] = "one receipt line";
       const int accepted = p.PrintAccepted();
       const bool ok = KasoNetWriteOpen(p.address().c_str(), 2, 2) == 1 &&
                       KasoNetWrite(text, static_cast<std::int32_t>(std::strlen(text))) == 1;
       // Nothing in the exchange waits for the printer to take the
       // connection off its queue; a caller that outran it would only
       // measure the simulator's accept queue overflowing.
       return KasoNetWriteClose() == 1 && ok &&
              p.WaitFor([&] { return p.PrintAccepted() > accepted; }, 2000);
     }},
    {"ManufacturerInfoQueries", 2000, [](sim::Config&) {},
     [](sim::PrinterSim& p) {
       char first[811], second[779];
       return GetManufacturerInfo(p.address().c_str(), first, second, 2) == 1 && std::strcmp(first, "Orvan Systems") == 0 &&
              std::strcmp(second, "ORV-80 Receipt") == 0;
     }},
};

class Load : public ::testing::TestWithParam<Row> {};

TEST_P(Load, FlatDescriptorsAndMemory) {
  const Row& row = GetParam();
  sim::Config cfg;
  row.setup(cfg);
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  const int cycles = Cycles(row.cycles);
  const int warmup = cycles / 10 > 20 ? cycles / 10 : 20;

  Stopwatch clock;
  int failed = 0;
  for (int i = 0; i < warmup; ++i) failed += row.once(*printer) ? 0 : 1;
  const auto fds = OpenFds();
  const long rss = sim::ResidentKiB();

  int done = 0;
  for (; done < cycles && clock.ms() < kDeadlineMs; ++done) failed += row.once(*printer) ? 0 : 1;
  const long rss_end = sim::ResidentKiB();
  std::printf("[   load   ] %s: %d calls after %d to warm up, %lld ms, resident %ld -> %ld KiB, %zu descriptors\n",
              row.name, done, warmup, static_cast<long long>(clock.ms()), rss, rss_end, fds.size());

  EXPECT_EQ(done, cycles) << "ran out of time";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(OpenFds(), fds) << "descriptors grew under load";
  ASSERT_GT(rss, 0) << "no resident size from /proc";
#ifndef ORVAN_SANITIZED
  if (!UnderValgrind()) {
    EXPECT_LE(rss_end - rss, kRssSlackKiB) << "resident memory grew under load";
  } else {
    std::printf("[   load   ] resident size not judged under valgrind\n");
  }
#else
  // The sanitizers keep freed memory in quarantine and shadow, so resident
  // size says nothing here; the leak checker at exit takes its place.
  std::printf("[   load   ] resident size not judged under a sanitizer\n");
#endif
}

INSTANTIATE_TEST_SUITE_P(Cycles, Load, ::testing::ValuesIn(kRows),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvan::test
