// Printers that misbehave on purpose, one row each, driven against the
// exports on loopback. Every row states the result, the longest the call may
// take, and checks that no SIGPIPE reached the process and that no descriptor
// was left open.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "module/shared_state.h"
#include "print/print_channel.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

enum class Export { Write, Status, Info };

constexpr std::int32_t kSendLimitS = 1;
// Sends a full write may take before the send queue stops growing (three on
// loopback here, with room to spare).
constexpr std::int64_t kQueueGrowthSends = 5;
constexpr std::size_t kHexRoom = 2048;   // what the status text may take
constexpr std::size_t kGuard = 64;
constexpr std::size_t kFirstRoom = 811;  // the two manufacturer texts with NULs
constexpr std::size_t kSecondRoom = 779;
constexpr char kOld = 'q';
// Far more than any socket buffer on the way holds, so a write that ends
// early can only have been ended by the printer or the send limit.
constexpr std::size_t kBigText = 16u << 20;

std::string HexOf(const Bytes& b, std::size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n && i < b.size(); ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// What the call left behind, for the row's own checks.
struct Observed {
  sim::PrinterSim* printer = nullptr;
  const sim::Config* config = nullptr;
  bool channel_open = false;  // print rows: before the test closes it
  std::vector<char> hex;      // status rows: kHexRoom + kGuard
  std::vector<char> first;    // info rows: kFirstRoom + kGuard
  std::vector<char> second;   // info rows: kSecondRoom + kGuard
};

// `buf` holds `text` from its start and kOld everywhere after it.
void ExpectWritten(const std::vector<char>& buf, const std::string& text) {
  ASSERT_LE(text.size(), buf.size());
  EXPECT_EQ(std::string(buf.data(), text.size()), text);
  for (std::size_t i = text.size(); i < buf.size(); ++i) ASSERT_EQ(buf[i], kOld) << "byte " << i << " written";
}

struct Row {
  const char* name;
  Export call;
  void (*setup)(sim::Config&);
  std::int32_t result;
  std::int64_t max_ms;  // the longest the call may take, with slack
  std::int64_t min_ms;  // only where the call must wait out a fixed limit
  void (*check)(const Observed&);
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// A failed write closes the channel; the caller's text keeps its line feed.
void ChannelClosed(const Observed& o) { EXPECT_FALSE(o.channel_open) << "a failed write leaves the channel closed"; }

void StatusUntouched(const Observed& o) { ExpectWritten(o.hex, ""); }

void InfoUntouched(const Observed& o) {
  ExpectWritten(o.first, "");
  ExpectWritten(o.second, "");
}

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

const Row kRows[] = {
    // Each send waits out its limit. The first few still move bytes while
    // the platform grows the connection's send queue (to a bounded size);
    // the first that moves none ends the write with 0: a few limits, never
    // the time 16 MiB would take.
    {"AcceptsAndNeverReads", Export::Write,
     [](sim::Config& c) {
       c.print_mode = sim::PrintMode::NeverRead;
       c.print_receive_buffer = 4096;
     },
     0, kQueueGrowthSends * kSendLimitS * 1000 + 2000, 0, ChannelClosed},
    // One byte a second never opens the window far enough for a send to make
    // progress within its limit, so the write cannot be kept alive for ever.
    {"ReadsOneByteASecond", Export::Write,
     [](sim::Config& c) {
       c.print_mode = sim::PrintMode::SlowRead;
       c.slow_read_interval_ms = 1000;
       c.print_receive_buffer = 4096;
     },
     0, kQueueGrowthSends * kSendLimitS * 1000 + 2000, 0, ChannelClosed},
    {"ResetsMidStream", Export::Write,
     [](sim::Config& c) {
       c.print_mode = sim::PrintMode::ResetAfter;
       c.close_after = 64 * 1024;
     },
     0, 2000, 0, ChannelClosed},
    // An orderly close mid-stream: later sends meet a broken pipe, which
    // must not be raised as a signal.
    {"ClosesMidStream", Export::Write,
     [](sim::Config& c) {
       c.print_mode = sim::PrintMode::CloseAfter;
       c.close_after = 64 * 1024;
     },
     0, 2000, 0, ChannelClosed},
    // One receive after the reply wait: the first byte, not the whole reply,
    // and no waiting for the rest.
    {"TricklesStatusByteByByte", Export::Status,
     [](sim::Config& c) {
       c.status_mode = sim::StatusMode::Trickle;
       c.status_reply = {0x16, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
       c.trickle_interval_ms = 1000;
     },
     1, 2000, 0,
     [](const Observed& o) {
       ExpectWritten(o.hex, "16");
       EXPECT_EQ(StatusBuffer[0], 0x16);
       EXPECT_EQ(StatusBuffer[1], 0x00);
     }},
    // 64 KiB ready at once: exactly 1024 bytes taken, 2048 characters, not
    // one past them.
    {"Sends64KiBOfStatus", Export::Status, [](sim::Config& c) { c.status_reply = Pattern(64 * 1024); }, 1, 2000, 0,
     [](const Observed& o) {
       const Bytes reply = Pattern(64 * 1024);
       ExpectWritten(o.hex, HexOf(reply, 1024));
       EXPECT_EQ(std::memcmp(StatusBuffer, reply.data(), kStatusBufferSize), 0);
     }},
    {"StatusNeverAnswers", Export::Status, [](sim::Config& c) { c.status_mode = sim::StatusMode::Silent; }, 0, 7000,
     4900, StatusUntouched},
    {"StatusResetsAfterRequest", Export::Status, [](sim::Config& c) { c.status_mode = sim::StatusMode::Reset; }, 0,
     2000, 0, StatusUntouched},
    {"InfoNeverAnswers", Export::Info, [](sim::Config& c) { c.info_silent = true; }, 0, 7000, 4900, InfoUntouched},
    // Hundreds of replies from the printer's address but other ports, with
    // texts of their own, before the real answer: the connected socket takes
    // only the printer's port.
    {"FloodsInfoFromOtherPorts", Export::Info,
     [](sim::Config& c) {
       c.info_flood = 500;
       c.info_flood_raw = sim::MakeInfoReply("impostor", "impostor-1", "impostor-2");
       c.info_delay_ms = 200;
     },
     1, 2000, 0,
     [](const Observed& o) {
       ExpectWritten(o.first, std::string(o.config->maker1) + '\0');
       ExpectWritten(o.second, std::string(o.config->maker2) + '\0');
     }},
    {"Sends2000ByteDatagrams", Export::Info,
     [](sim::Config& c) {
       c.use_info_raw = true;
       c.info_raw = Bytes(2000, 'A');
       c.info_answers = 3;
     },
     0, 2000, 0, InfoUntouched},
};

class HostilePrinter : public ::testing::TestWithParam<Row> {};

TEST_P(HostilePrinter, ExportHoldsItsContract) {
  const Row& row = GetParam();
  sim::Config cfg;
  row.setup(cfg);
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  const char* address = printer->address().c_str();
  Observed seen;
  seen.printer = printer.get();
  seen.config = &cfg;

  SigpipeCounter sigpipes;
  std::vector<char> text;
  if (row.call == Export::Write) {
    text.assign(kBigText + 1, 'x');
    text[kBigText] = '\0';
  }
  seen.hex.assign(kHexRoom + kGuard, kOld);
  seen.first.assign(kFirstRoom + kGuard, kOld);
  seen.second.assign(kSecondRoom + kGuard, kOld);
  const auto fds = OpenFds();

  std::int32_t result = -1;
  std::int64_t ms = 0;
  switch (row.call) {
    case Export::Write: {
      ASSERT_EQ(KasoNetWriteOpen(address, 2, kSendLimitS), 1);
      Stopwatch clock;
      result = KasoNetWrite(text.data(), static_cast<std::int32_t>(kBigText));
      ms = clock.ms();
      seen.channel_open = print::IsOpen();
      EXPECT_EQ(KasoNetWriteClose(), 1);
      break;
    }
    case Export::Status: {
      Stopwatch clock;
      result = KasoNetGetStatus(address, seen.hex.data(), 2, 2);
      ms = clock.ms();
      break;
    }
    case Export::Info: {
      Stopwatch clock;
      result = GetManufacturerInfo(address, seen.first.data(), seen.second.data(), 2);
      ms = clock.ms();
      break;
    }
  }

  std::printf("[   call   ] %s: %d after %lld ms\n", row.name, result, static_cast<long long>(ms));
  EXPECT_EQ(result, row.result);
  EXPECT_LE(ms, row.max_ms) << "the call outlasted its limits";
  EXPECT_GE(ms, row.min_ms) << "the call ended before its fixed wait";
  row.check(seen);
  EXPECT_EQ(sigpipes.count(), 0) << "a signal reached the process";
  EXPECT_EQ(OpenFds(), fds) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(Faults, HostilePrinter, ::testing::ValuesIn(kRows),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvan::test
