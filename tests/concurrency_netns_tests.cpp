// Discovery from several threads at once, with the real broadcast inside this
// process's own network namespace: every call has its own socket and hears
// every printer, once each.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "test_support.h"

namespace orvan::test {
namespace {

// Starts four simulated printers with staggered replies, then lets six threads call
// NetGetPrinterIP at the same time, each with its own buffer and result. The main thread reads
// those results only after joining every thread, so they need no lock. It then compares each list
// with the sorted addresses, and checks the printers' request counts and the process's open
// descriptors.
constexpr int kPrinters = 4;
constexpr int kCallers = 6;
constexpr char kOld = 'q';

// An entry counts only once its '@' is reached: "a@b@" gives two entries, and text after the last
// '@' would be dropped.
std::vector<std::string> Entries(const char* list) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = list; *p; ++p) {
    if (*p == '@') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  return out;
}

TEST(DiscoveryFromManyThreads, EveryCallListsEveryPrinterOnce) {
  ORVAN_REQUIRE_NAMESPACE();
  std::vector<std::unique_ptr<sim::PrinterSim>> printers;
  std::vector<std::string> addresses;
  for (int i = 0; i < kPrinters; ++i) {
    sim::Config c;
    c.serve_print = false;
    c.serve_status = false;
    c.broadcast_address = "255.255.255.255";
    c.info_delay_ms = 50 * i;
    auto p = StartSim(c);
    ASSERT_TRUE(p);
    addresses.push_back(p->address());
    printers.push_back(std::move(p));
  }
  std::sort(addresses.begin(), addresses.end());
  // Taken while the simulators are already running, so their own descriptors are in both counts.
  const auto fds = OpenFds();

  struct Call {
    std::vector<char> list = std::vector<char>(1024 + 64, kOld);
    std::int32_t result = -2;
    std::int64_t ms = 0;
  };
  // Sized before any thread starts, since each thread keeps a reference to its element and a
  // reallocation would leave it dangling.
  std::vector<Call> calls(kCallers);
  std::vector<std::thread> threads;
  for (auto& c : calls) {
    threads.emplace_back([&c] {
      Stopwatch clock;
      c.result = NetGetPrinterIP(c.list.data());
      c.ms = clock.ms();
    });
  }
  for (auto& t : threads) t.join();

  for (int k = 0; k < kCallers; ++k) {
    const Call& c = calls[static_cast<std::size_t>(k)];
    EXPECT_EQ(c.result, kPrinters) << "caller " << k;
    std::vector<std::string> got = Entries(c.list.data());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, addresses) << "caller " << k << " listed " << c.list.data();
    // Everything past the list's NUL must still hold the fill byte, including the 64 bytes beyond
    // the first 1024.
    const std::size_t end = std::strlen(c.list.data()) + 1;
    for (std::size_t i = end; i < c.list.size(); ++i) ASSERT_EQ(c.list[i], kOld) << "caller " << k << " byte " << i;
    // Ten seconds of quiet after the last answer, which comes within 150 ms.
    EXPECT_LE(c.ms, 10000 + 150 + 2000) << "caller " << k;
  }
  for (const auto& p : printers) EXPECT_EQ(p->InfoRequests(), kCallers) << p->address();
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace orvan::test
