// The handle-based interface on many threads at once: no state is shared
// between calls, so threads printing to and querying different printers
// never see each other's bytes or replies. Built with ThreadSanitizer by the
// sanitizer stage.
#include <atomic>
#include <cstdint>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanPrint.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

// ------------------------------------------------------------ threads

// Threads print to and query different printers at once, each with its own
// channel and status block: every printer gets exactly the bytes meant for
// it, and every status reply is its own printer's.
TEST(OrvanThreads, PrintAndQueryDifferentPrintersAtOnce) {
  constexpr int kPrinters = 4;
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::vector<std::unique_ptr<sim::PrinterSim>> printers;
  for (int i = 0; i < kPrinters; ++i) {
    sim::Config c;
    c.status_reply = {static_cast<std::uint8_t>(0x10 + i), static_cast<std::uint8_t>(i), 0x00, 0x0F};
    c.maker1 = "maker " + std::to_string(i);
    printers.push_back(StartSim(c));
    ASSERT_TRUE(printers.back());
  }
  const auto fds = OpenFds();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int to = (t + round) % kPrinters;
        const int asked = (t + round + 1) % kPrinters;
        // One channel: a header naming thread and round, then NUL-laden blocks.
        OrvanChannel* ch = nullptr;
        if (orvan_open(printers[static_cast<std::size_t>(to)]->address().c_str(), 2000, 2000, &ch) != ORVAN_OK) {
          ++failures;
          continue;
        }
        const Bytes head = {0x00, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(round), 0x00};
        bool ok = orvan_send(ch, head.data(), head.size()) == ORVAN_OK;
        for (int b = 0; b < 3 && ok; ++b) {
          const Bytes block(1000, static_cast<std::uint8_t>(t * 16 + b));
          ok = orvan_send(ch, block.data(), block.size()) == ORVAN_OK;
        }
        OrvanStatus st;
        const int s = orvan_status(printers[static_cast<std::size_t>(asked)]->address().c_str(), 2000, 2000, &st);
        ok = ok && s == ORVAN_OK && st.reply_size == 4 && st.reply[0] == 0x10 + asked && st.reply[1] == asked;
        char first[32], second[32];
        const int info = orvan_info(printers[static_cast<std::size_t>(asked)]->address().c_str(), 2000, first,
                                    sizeof first, second, sizeof second);
        ok = ok && info == ORVAN_OK && std::string(first) == "maker " + std::to_string(asked) &&
             std::strcmp(orvan_error_text(info), "success") == 0;
        orvan_close(ch);
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  // Each connection holds one thread's round, whole and in order.
  int connections = 0;
  for (int i = 0; i < kPrinters; ++i) {
    auto& p = *printers[static_cast<std::size_t>(i)];
    const int expected = kThreads * kRounds / kPrinters;
    ASSERT_TRUE(p.WaitFor([&] { return p.PrintClosed() >= expected; }, 5000)) << i;
    for (const Bytes& got : p.PrintConnections()) {
      ++connections;
      ASSERT_EQ(got.size(), 4u + 3000u);
      const int t = got[1], round = got[2];
      EXPECT_EQ((t + round) % kPrinters, i) << "bytes reached the wrong printer";
      Bytes expected_bytes = {0x00, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(round), 0x00};
      for (int b = 0; b < 3; ++b) expected_bytes.insert(expected_bytes.end(), 1000, static_cast<std::uint8_t>(t * 16 + b));
      EXPECT_EQ(got, expected_bytes);
    }
  }
  EXPECT_EQ(connections, kThreads * kRounds);
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace orvan::test
