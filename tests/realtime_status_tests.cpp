// Real-time status over the print port (orvan_realtime_status,
// orvan_channel_status) through the shared library, against simulators on
// loopback: an error code for each cause within its limit, *status zero
// after any error, no descriptor left behind, and a channel that carries
// jobs and questions alike.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanPrint.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

const Bytes kQuery = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

bool AllZero(const OrvanStatus& st) {
  const OrvanStatus zero{};
  return std::memcmp(&st, &zero, sizeof st) == 0;
}

// A printer that reads the query and never answers: one that takes print
// data and has no real-time status.
sim::Config Silent() {
  sim::Config c;
  c.serve_status = c.serve_info = false;
  return c;
}

// ------------------------------------------------------------ errors

struct ErrorCase {
  const char* name;
  std::function<sim::Config()> printer;
  std::string port;  // appended to the address: ":9" for a port nothing serves
  int error;
  std::int64_t min_ms, max_ms;
};

std::vector<ErrorCase> ErrorCases() {
  return {
      {"refused",
       [] {
         sim::Config c;
         c.serve_print = false;
         return c;
       },
       "", ORVAN_E_REFUSED, 0, 1000},
      {"a port nothing serves", [] { return sim::Config(); }, ":9", ORVAN_E_REFUSED, 0, 1000},
      {"handshake never completes", [] { return StalledPrinter(); }, "", ORVAN_E_TIMEOUT, 290, 1500},
      {"silence", Silent, "", ORVAN_E_NO_REPLY, 290, 1500},
      {"closes once it has read the query",
       [] {
         sim::Config c = Silent();
         c.print_mode = sim::PrintMode::CloseAfter;
         c.close_after = kQuery.size();
         return c;
       },
       "", ORVAN_E_CLOSED, 0, 1000},
      {"resets once it has read the query",
       [] {
         sim::Config c = Silent();
         c.print_mode = sim::PrintMode::ResetAfter;
         c.close_after = kQuery.size();
         return c;
       },
       "", ORVAN_E_CLOSED, 0, 1000},
  };
}

// Each code from its cause, in the time the limits allow (connect and reply
// limits 300 ms), *status all zero, and no socket left.
TEST(RealtimeErrors, EachCodeFromItsCause) {
  SigpipeCounter pipes;
  for (const ErrorCase& c : ErrorCases()) {
    auto printer = StartSim(c.printer());
    ASSERT_TRUE(printer) << c.name;
    const std::string address = printer->address() + c.port;
    const auto fds = OpenFds();
    OrvanStatus st;
    std::memset(&st, 0x5A, sizeof st);
    Stopwatch t;
    EXPECT_EQ(orvan_realtime_status(address.c_str(), 300, 300, &st), c.error) << c.name;
    EXPECT_GE(t.ms(), c.min_ms) << c.name;
    EXPECT_LT(t.ms(), c.max_ms) << c.name;
    EXPECT_TRUE(AllZero(st)) << c.name << ": status not all zero after an error";
    EXPECT_EQ(OpenFds(), fds) << c.name;
  }
  EXPECT_EQ(pipes.count(), 0);
}

// The same causes met on an open channel: the code, the time, and what is
// left of the channel. After silence with nothing read it carries on; after
// a close or reset it is closed on the wire at once, and every later call
// says so.
TEST(RealtimeErrors, OnAChannel) {
  SigpipeCounter pipes;
  for (const ErrorCase& c : ErrorCases()) {
    if (c.error == ORVAN_E_REFUSED || c.error == ORVAN_E_TIMEOUT) continue;  // no channel to ask on
    auto printer = StartSim(c.printer());
    ASSERT_TRUE(printer) << c.name;
    const auto fds = OpenFds();
    OrvanChannel* ch = nullptr;
    ASSERT_EQ(orvan_open(printer->address().c_str(), 1000, 1000, &ch), ORVAN_OK) << c.name;
    OrvanStatus st;
    std::memset(&st, 0x5A, sizeof st);
    Stopwatch t;
    EXPECT_EQ(orvan_channel_status(ch, 300, &st), c.error) << c.name;
    EXPECT_GE(t.ms(), c.min_ms) << c.name;
    EXPECT_LT(t.ms(), c.max_ms) << c.name;
    EXPECT_TRUE(AllZero(st)) << c.name;
    if (c.error == ORVAN_E_NO_REPLY) {
      EXPECT_EQ(orvan_send(ch, "after", 5), ORVAN_OK) << c.name << ": the channel did not stay usable";
    } else {
      EXPECT_EQ(OpenFds(), fds) << c.name << ": the failed channel's socket is still open";
      EXPECT_EQ(orvan_send(ch, "after", 5), ORVAN_E_CLOSED) << c.name;
      EXPECT_EQ(orvan_channel_status(ch, 300, &st), ORVAN_E_CLOSED) << c.name;
      EXPECT_TRUE(AllZero(st)) << c.name;
    }
    EXPECT_EQ(orvan_close(ch), ORVAN_OK);
    EXPECT_EQ(OpenFds(), fds) << c.name;
    EXPECT_EQ(printer->PrintAccepted(), 1) << c.name << ": a call reconnected";
  }
  EXPECT_EQ(pipes.count(), 0);
}

// A limit of 0 or less is the default of one second, not "no wait".
TEST(RealtimeErrors, ReplyLimitOfZeroOrLessIsOneSecond) {
  auto printer = StartSim(Silent());
  ASSERT_TRUE(printer);
  for (int limit : {0, -1}) {
    OrvanStatus st;
    Stopwatch t;
    EXPECT_EQ(orvan_realtime_status(printer->address().c_str(), 1000, limit, &st), ORVAN_E_NO_REPLY) << limit;
    EXPECT_GE(t.ms(), 990) << limit;
    EXPECT_LT(t.ms(), 2500) << limit;
  }
}

// Signals do not cut the wait for the replies short, nor stretch it.
TEST(RealtimeErrors, SignalsDuringTheWaitKeepItsLimit) {
  auto printer = StartSim(Silent());
  ASSERT_TRUE(printer);
  OrvanChannel* ch = nullptr;
  ASSERT_EQ(orvan_open(printer->address().c_str(), 1000, 1000, &ch), ORVAN_OK);
  OrvanStatus st;
  int one_shot, on_channel, hits;
  Stopwatch t;
  {
    SignalStorm storm(5);
    one_shot = orvan_realtime_status(printer->address().c_str(), 1000, 400, &st);
    on_channel = orvan_channel_status(ch, 400, &st);
    hits = storm.delivered();
  }
  EXPECT_EQ(one_shot, ORVAN_E_NO_REPLY);
  EXPECT_EQ(on_channel, ORVAN_E_NO_REPLY);
  EXPECT_GT(hits, 10);
  EXPECT_GE(t.ms(), 790);
  EXPECT_LT(t.ms(), 2500);
  orvan_close(ch);
}

// Texts that are not addresses and missing pointers: refused before any
// socket exists, *status zero.
TEST(RealtimeErrors, BadTextsAndArguments) {
  const auto fds = OpenFds();
  OrvanStatus st;
  for (const char* bad : {"", "127.1", "printer-by-name", "255.255.255.255", "127.0.0.1:0", "127.0.0.1:70000",
                          "127.0.0.01", " 127.0.0.1", "127.0.0.1:"}) {
    std::memset(&st, 0x5A, sizeof st);
    EXPECT_EQ(orvan_realtime_status(bad, 100, 100, &st), ORVAN_E_ADDRESS) << bad;
    EXPECT_TRUE(AllZero(st)) << bad;
  }
  std::memset(&st, 0x5A, sizeof st);
  EXPECT_EQ(orvan_realtime_status(nullptr, 100, 100, &st), ORVAN_E_ARGUMENT);
  EXPECT_TRUE(AllZero(st));
  EXPECT_EQ(orvan_realtime_status("127.0.0.1", 100, 100, nullptr), ORVAN_E_ARGUMENT);
  std::memset(&st, 0x5A, sizeof st);
  EXPECT_EQ(orvan_channel_status(nullptr, 100, &st), ORVAN_E_ARGUMENT);
  EXPECT_TRUE(AllZero(st));
  EXPECT_EQ(OpenFds(), fds);
}

// ------------------------------------------------------------ the channel

// The query goes out on the job's connection, as twelve bytes between the
// job's own, and a silent printer's channel takes the rest of the job.
TEST(RealtimeChannel, QueryBetweenSendsOnOneConnection) {
  auto printer = StartSim(Silent());
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  OrvanChannel* ch = nullptr;
  ASSERT_EQ(orvan_open(printer->address().c_str(), 1000, 1000, &ch), ORVAN_OK);
  const Bytes first = {0x1B, 0x40, 'o', 'n', 'e', '\n'}, second = {'t', 'w', 'o', '\n', 0x00};
  OrvanStatus st;
  ASSERT_EQ(orvan_send(ch, first.data(), first.size()), ORVAN_OK);
  EXPECT_EQ(orvan_channel_status(ch, 200, &st), ORVAN_E_NO_REPLY);
  ASSERT_EQ(orvan_send(ch, second.data(), second.size()), ORVAN_OK);
  EXPECT_EQ(orvan_channel_status(ch, 200, &st), ORVAN_E_NO_REPLY);
  EXPECT_EQ(orvan_close(ch), ORVAN_OK);
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 3000));
  EXPECT_EQ(printer->PrintConnections(), std::vector<Bytes>{Concat({first, kQuery, second, kQuery})});
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace orvan::test
