// Devices that misbehave during discovery, one row each, against the real
// broadcast to 255.255.255.255 inside this process's own network namespace.
// Every row states the result, the longest the call may take, and checks the
// caller's 1024-byte list buffer, signals and descriptors.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

constexpr std::size_t kListRoom = 1024;
constexpr std::size_t kGuard = 64;
constexpr char kOld = 'q';

// A full-size reply whose address text runs for all 960 characters it can.
Bytes LongAddressReply() {
  Bytes b(1024, 0);
  for (std::size_t i = 64; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>('0' + i % 10);
  return b;
}

std::string Repeat(const std::string& entry, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += entry;
  return s;
}

struct Row {
  const char* name;
  void (*setup)(sim::Config&);
  std::int32_t result;
  std::int64_t max_ms;  // with slack
  // What the waits the call must make add up to, less a little: the
  // simulator's pauses may each end up to a millisecond early.
  std::int64_t min_ms;
  // The list the buffer must hold (without its NUL); empty: untouched.
  std::string (*list)(const sim::PrinterSim&);
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const Row kRows[] = {
    // Far more replies than the list takes, as fast as they come, each with
    // the longest address text: 63 entries of 15 characters, and the call
    // ends with the 63rd instead of waiting ten seconds for quiet.
    {"ReplyStorm",
     [](sim::Config& c) {
       c.use_info_raw = true;
       c.info_raw = LongAddressReply();
       c.info_answers = 400;
       c.info_interval_ms = 1;
     },
     63, 2000, 0,
     [](const sim::PrinterSim&) {
       const Bytes r = LongAddressReply();
       return Repeat(std::string(r.begin() + 64, r.begin() + 64 + 15) + "@", 63);
     }},
    // A device that keeps answering before each ten-second wait runs out
    // would hold the call for as long as it likes; the bound ends it at the
    // 63rd answer (62 intervals in).
    {"AnswersEveryTenthOfASecond",
     [](sim::Config& c) {
       c.info_answers = 100;
       c.info_interval_ms = 100;
     },
     63, 62 * 100 + 2000, 62 * 100 - 200,
     [](const sim::PrinterSim& p) { return Repeat(p.address() + "@", 63); }},
    // Nine seconds apart: each wait has its own ten seconds, so both count,
    // and the call ends ten seconds after the second.
    {"AnswersTwiceNineSecondsApart",
     [](sim::Config& c) {
       c.info_answers = 2;
       c.info_interval_ms = 9000;
     },
     2, 9000 + 10000 + 2000, 9000 + 10000 - 300,
     [](const sim::PrinterSim& p) { return Repeat(p.address() + "@", 2); }},
    // Longer than the reply buffer: a failed receive, 0, nothing listed.
    {"Sends2000ByteDatagrams",
     [](sim::Config& c) {
       c.use_info_raw = true;
       c.info_raw = Bytes(2000, 'A');
       c.info_answers = 3;
     },
     0, 2000, 0, [](const sim::PrinterSim&) { return std::string(); }},
};

class HostileDevice : public ::testing::TestWithParam<Row> {};

TEST_P(HostileDevice, DiscoveryHoldsItsBound) {
  ORVAN_REQUIRE_NAMESPACE();
  const Row& row = GetParam();
  sim::Config cfg;
  cfg.serve_print = false;
  cfg.serve_status = false;
  cfg.broadcast_address = "255.255.255.255";
  row.setup(cfg);
  auto device = StartSim(cfg);
  ASSERT_TRUE(device);

  SigpipeCounter sigpipes;
  std::vector<char> list(kListRoom + kGuard, kOld);
  const auto fds = OpenFds();
  Stopwatch clock;
  const std::int32_t result = NetGetPrinterIP(list.data());
  const std::int64_t ms = clock.ms();
  std::printf("[   call   ] %s: %d after %lld ms\n", row.name, result, static_cast<long long>(ms));

  EXPECT_EQ(result, row.result);
  EXPECT_LE(ms, row.max_ms) << "the call outlasted its bound";
  EXPECT_GE(ms, row.min_ms) << "the call ended before its waits";
  const std::string want = row.list(*device);
  ASSERT_LT(want.size(), kListRoom);
  std::size_t untouched_from = 0;
  if (!want.empty()) {
    EXPECT_EQ(std::string(list.data(), want.size()), want);
    EXPECT_EQ(list[want.size()], '\0');
    untouched_from = want.size() + 1;
  }
  for (std::size_t i = untouched_from; i < list.size(); ++i) ASSERT_EQ(list[i], kOld) << "byte " << i << " written";
  EXPECT_EQ(device->InfoRequests(), 1) << "the request goes out once";
  EXPECT_EQ(sigpipes.count(), 0) << "a signal reached the process";
  EXPECT_EQ(OpenFds(), fds) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileDevice, ::testing::ValuesIn(kRows),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvan::test
