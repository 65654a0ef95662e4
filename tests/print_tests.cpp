// The raw print channel through its exports, observed on the wire by the
// simulator.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "module/shared_state.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// Waits until the simulator has seen `n` connections closed by the client.
bool ClosedBy(const sim::PrinterSim& p, int n) {
  return p.WaitFor([&] { return p.PrintClosed() >= n; }, 3000);
}

struct WriteCase {
  const char* name;
  const char* text;
  int length;
  const char* buffer_after;
  Bytes wire;
  int result;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteOnWire : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteOnWire, BufferAndBytes) {
  const WriteCase& c = GetParam();
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);

  char buf[16] = {};
  std::strcpy(buf, c.text);
  buf[std::strlen(c.text) + 1] = 'Z';  // a byte after the NUL that must never go out
  EXPECT_EQ(KasoNetWrite(buf, c.length), c.result);
  EXPECT_STREQ(buf, c.buffer_after);
  EXPECT_EQ(KasoNetWriteClose(), 1);

  ASSERT_TRUE(ClosedBy(*printer, 1));
  EXPECT_EQ(printer->Printed(), c.wire);
  EXPECT_EQ(OpenFds(), fds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteOnWire,
    ::testing::Values(WriteCase{"Abc3", "ABC", 3, "AB\n", B({0x41, 0x42, 0x0A, 0x00}), 1},
                      WriteCase{"Abc2", "ABC", 2, "AB\n", B({0x41, 0x42, 0x0A}), 1},
                      WriteCase{"Abc0", "ABC", 0, "AB\n", B({}), 1},
                      WriteCase{"AbcNegative", "ABC", -5, "AB\n", B({}), 1},
                      WriteCase{"Empty0", "", 0, "", B({}), 1},
                      WriteCase{"Single1", "x", 1, "\n", B({0x0A, 0x00}), 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PrintChannel, WriteBeforeOpenSubstitutesAndFails) {
  char text[] = "ABC";
  EXPECT_EQ(KasoNetWrite(text, 1), 0);
  EXPECT_STREQ(text, "AB\n");
  char again[] = "XY";
  EXPECT_EQ(KasoNetWrite(again, 0), 1);  // nothing to send needs no channel
  EXPECT_STREQ(again, "X\n");
}

TEST(PrintChannel, CloseWithoutChannelAndTwice) {
  EXPECT_EQ(KasoNetWriteClose(), 1);  // right after load
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);
  EXPECT_EQ(KasoNetWriteClose(), 1);
  EXPECT_EQ(KasoNetWriteClose(), 1);
  ASSERT_TRUE(ClosedBy(*printer, 1));
  EXPECT_EQ(printer->PrintAccepted(), 1);
  char text[] = "ABC";
  EXPECT_EQ(KasoNetWrite(text, 3), 0);  // the channel is gone
}

TEST(PrintChannel, NullTextFailsAndTouchesNothing) {
  EXPECT_EQ(KasoNetWrite(nullptr, 3), 0);
  EXPECT_EQ(KasoNetWrite(nullptr, 0), 0);
}

// An open that fails its argument checks leaves an open channel as it was:
// still connected to the first printer and usable, with no second
// connection made.
TEST(PrintChannel, ArgumentChecksLeaveOpenChannelUsable) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  const std::string addr = printer->address();
  ASSERT_EQ(KasoNetWriteOpen(addr.c_str(), 2, 2), 1);
  const auto fds = OpenFds();

  struct Bad {
    const char* address;
    int connect_s, send_s;
  } const rejected[] = {
      {"", 2, 2},                 // empty address
      {nullptr, 2, 2},            // no address at all
      {addr.c_str(), 2, -1},      // negative send limit
      {addr.c_str(), -1, 2},      // negative connect limit
      {addr.c_str(), -1, -1},
  };
  for (const Bad& b : rejected) {
    Stopwatch t;
    EXPECT_EQ(KasoNetWriteOpen(b.address, b.connect_s, b.send_s), 0) << (b.address ? b.address : "(null)");
    EXPECT_LT(t.ms(), 200);
    EXPECT_EQ(OpenFds(), fds) << "a socket was made for " << (b.address ? b.address : "(null)");
  }

  char text[] = "OK";
  EXPECT_EQ(KasoNetWrite(text, 2), 1);
  EXPECT_EQ(KasoNetWriteClose(), 1);
  ASSERT_TRUE(ClosedBy(*printer, 1));
  EXPECT_EQ(printer->PrintAccepted(), 1);
  EXPECT_EQ(printer->Printed(), B({'O', '\n', 0}));
}

// An address text that does not convert makes no socket and sends nothing,
// but it ends the previous channel: a caller that reads the failure as "no
// printer" must not print its next receipt on the printer before.
TEST(PrintChannel, UnconvertibleAddressEndsThePreviousChannel) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  const char* const texts[] = {"printer-by-name", "255.255.255.255", "127.0.0.300", "1.2.3.4.5"};
  int closed = 0;
  for (const char* text : texts) {
    const auto fds = OpenFds();
    ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);
    Stopwatch t;
    EXPECT_EQ(KasoNetWriteOpen(text, 2, 2), 0) << text;
    EXPECT_LT(t.ms(), 200);
    EXPECT_EQ(PrintSocket, net::kNoSocket) << text;
    EXPECT_TRUE(ClosedBy(*printer, ++closed)) << text;
    char receipt[] = "receipt";
    EXPECT_EQ(KasoNetWrite(receipt, 7), 0) << text;
    EXPECT_EQ(OpenFds(), fds) << text;
  }
  EXPECT_EQ(printer->PrintAccepted(), closed);
  EXPECT_TRUE(printer->Printed().empty());
}

// The sockets a child process holds, as "socket:[inode]" texts, read by the
// child itself after its exec.
std::set<std::string> ChildSockets() {
  FILE* p = popen("sh -c 'for f in /proc/$$/fd/*; do readlink \"$f\"; done; exit 0'", "r");
  std::set<std::string> out;
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed";
    return out;
  }
  char line[256];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.rfind("socket:", 0) == 0) out.insert(l);
  }
  EXPECT_EQ(pclose(p), 0);
  return out;
}

std::string SocketName(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "(no socket)";
  return "socket:[" + std::to_string(st.st_ino) + "]";
}

// A program the caller starts while the channel is open does not hold the
// printer's connection: once the caller closes the channel, the printer sees
// the connection end, though the child still runs.
TEST(PrintChannel, ChildProcessesDoNotInheritTheChannel) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);
  const std::string channel = SocketName(PrintSocket);
  const std::set<std::string> held = ChildSockets();
  EXPECT_EQ(held.count(channel), 0u) << channel << " was inherited";

  // A child that outlives the close.
  pid_t child = -1;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  EXPECT_EQ(KasoNetWriteClose(), 1);
  EXPECT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 3000))
      << "the child kept the connection open";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A second open replaces the channel: writes go to the new connection and
// the old one is closed, not left holding the printer.
TEST(PrintChannel, ReopenClosesOldConnection) {
  auto first = StartSim();
  auto second = StartSim();
  ASSERT_TRUE(first && second);
  const auto fds = OpenFds();
  ASSERT_EQ(KasoNetWriteOpen(first->address().c_str(), 2, 2), 1);
  char one[] = "1st";
  ASSERT_EQ(KasoNetWrite(one, 3), 1);
  ASSERT_EQ(KasoNetWriteOpen(second->address().c_str(), 2, 2), 1);
  EXPECT_TRUE(ClosedBy(*first, 1)) << "the first connection was left open";
  char two[] = "2nd";
  ASSERT_EQ(KasoNetWrite(two, 3), 1);
  EXPECT_EQ(KasoNetWriteClose(), 1);
  ASSERT_TRUE(ClosedBy(*second, 1));
  EXPECT_EQ(first->Printed(), B({'1', 's', '\n', 0}));
  EXPECT_EQ(second->Printed(), B({'2', 'n', '\n', 0}));
  EXPECT_EQ(OpenFds(), fds);
}

TEST(PrintChannel, ReopenToSamePrinterUsesNewConnection) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);
  ASSERT_TRUE(ClosedBy(*printer, 1));
  char text[] = "ab";
  ASSERT_EQ(KasoNetWrite(text, 2), 1);
  KasoNetWriteClose();
  ASSERT_TRUE(ClosedBy(*printer, 2));
  const auto conns = printer->PrintConnections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_TRUE(conns[0].empty());
  EXPECT_EQ(conns[1], B({'a', '\n', 0}));
}

// A failed open after a channel was open leaves no channel and no socket.
TEST(PrintChannel, FailedOpenAfterOpenLeavesNoChannel) {
  auto printer = StartSim();
  sim::Config refusing;
  refusing.serve_print = false;
  auto none = StartSim(refusing);
  ASSERT_TRUE(printer && none);
  const auto fds = OpenFds();
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);
  EXPECT_EQ(KasoNetWriteOpen(none->address().c_str(), 2, 2), 0);
  EXPECT_EQ(PrintSocket, net::kNoSocket);
  EXPECT_TRUE(ClosedBy(*printer, 1));
  char text[] = "ab";
  EXPECT_EQ(KasoNetWrite(text, 2), 0);
  EXPECT_EQ(OpenFds(), fds);
}

TEST(PrintChannel, RefusedPortFailsAtOnce) {
  sim::Config refusing;
  refusing.serve_print = false;
  auto none = StartSim(refusing);
  ASSERT_TRUE(none);
  const auto fds = OpenFds();
  Stopwatch t;
  EXPECT_EQ(KasoNetWriteOpen(none->address().c_str(), 10, 2), 0);
  EXPECT_LT(t.ms(), 1000) << "a refused connection waited for the connect limit";
  EXPECT_EQ(PrintSocket, net::kNoSocket);
  EXPECT_EQ(OpenFds(), fds);
}

TEST(PrintChannel, ConnectLimitRunsOutOnStalledHandshake) {
  auto stalled = StartSim(StalledPrinter());
  ASSERT_TRUE(stalled);
  const auto fds = OpenFds();
  Stopwatch t;
  EXPECT_EQ(KasoNetWriteOpen(stalled->address().c_str(), 1, 2), 0);
  const auto ms = t.ms();
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(PrintSocket, net::kNoSocket);
  EXPECT_EQ(OpenFds(), fds);
}

TEST(PrintChannel, ConnectLimitZeroDoesNotWait) {
  auto stalled = StartSim(StalledPrinter());
  ASSERT_TRUE(stalled);
  const auto fds = OpenFds();
  Stopwatch t;
  EXPECT_EQ(KasoNetWriteOpen(stalled->address().c_str(), 0, 2), 0);
  EXPECT_LT(t.ms(), 500);
  EXPECT_EQ(OpenFds(), fds);
}

// Signals arriving while the connection is awaited do not end the wait
// early: it lasts the whole limit.
TEST(PrintChannel, SignalsDoNotShortenConnectWait) {
  auto stalled = StartSim(StalledPrinter());
  ASSERT_TRUE(stalled);
  Stopwatch t;
  int result;
  int hits;
  {
    SignalStorm storm(20);
    result = KasoNetWriteOpen(stalled->address().c_str(), 1, 2);
    hits = storm.delivered();
  }
  EXPECT_EQ(result, 0);
  EXPECT_GT(hits, 5);
  EXPECT_GE(t.ms(), 950);
  EXPECT_LT(t.ms(), 3000);
}

// A printer that stops reading: the send limit ends the write with 0 and the
// channel is closed, without a signal.
TEST(PrintChannel, SendLimitRunsOutWhenPrinterStopsReading) {
  sim::Config c;
  c.print_mode = sim::PrintMode::NeverRead;
  c.print_receive_buffer = 4096;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  SigpipeCounter pipes;
  const auto fds = OpenFds();
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 1), 1);
  std::vector<char> big(32u << 20, 'x');
  big.back() = '\0';
  Stopwatch t;
  EXPECT_EQ(KasoNetWrite(big.data(), static_cast<int>(big.size() - 1)), 0);
  EXPECT_LT(t.ms(), 5000);
  EXPECT_GE(t.ms(), 900);
  EXPECT_EQ(PrintSocket, net::kNoSocket);
  EXPECT_EQ(pipes.count(), 0);
  EXPECT_EQ(OpenFds(), fds);
}

// A signal storm while a send is blocked neither fails the write early nor
// keeps it going past its limit.
TEST(PrintChannel, SignalsDuringBlockedSendKeepTheLimit) {
  sim::Config c;
  c.print_mode = sim::PrintMode::NeverRead;
  c.print_receive_buffer = 4096;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);
  std::vector<char> big(32u << 20, 'x');
  big.back() = '\0';
  Stopwatch t;
  int result, hits;
  {
    SignalStorm storm(10);
    result = KasoNetWrite(big.data(), static_cast<int>(big.size() - 1));
    hits = storm.delivered();
  }
  EXPECT_EQ(result, 0);
  EXPECT_GT(hits, 10);
  EXPECT_GE(t.ms(), 1900) << "an interrupted send failed before its limit";
  EXPECT_LT(t.ms(), 9000) << "interrupted sends went on past their limit";
}

struct DropCase {
  const char* name;
  sim::PrintMode mode;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class PrinterDropsConnection : public ::testing::TestWithParam<DropCase> {};

// The printer goes away mid-stream: the caller gets 0 and a closed channel,
// not SIGPIPE. The printer takes exactly the first text and then closes (an
// orderly close, which is what makes the next sends raise SIGPIPE) or resets.
TEST_P(PrinterDropsConnection, WriteFailsWithoutSignal) {
  sim::Config c;
  c.print_mode = GetParam().mode;
  c.close_after = 1000;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  SigpipeCounter pipes;
  const auto fds = OpenFds();
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);
  std::vector<char> first(1000, 'f');
  first.back() = '\0';
  ASSERT_EQ(KasoNetWrite(first.data(), 999), 1);  // 999 + its NUL: all the printer takes
  ASSERT_TRUE(printer->WaitFor([&] { return printer->Printed().size() == 1000; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the close arrive

  std::vector<char> block(64 * 1024, 'y');
  block.back() = '\0';
  int result = 1;
  // Bounded: once the printer has gone, a send fails within a few blocks.
  for (int i = 0; i < 400 && result == 1; ++i) {
    result = KasoNetWrite(block.data(), static_cast<int>(block.size() - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the printer's reset comes back
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(pipes.count(), 0);
  EXPECT_EQ(PrintSocket, net::kNoSocket);
  EXPECT_EQ(OpenFds(), fds);
}

INSTANTIATE_TEST_SUITE_P(Modes, PrinterDropsConnection,
                         ::testing::Values(DropCase{"Closes", sim::PrintMode::CloseAfter},
                                           DropCase{"Resets", sim::PrintMode::ResetAfter}),
                         [](const auto& p) { return std::string(p.param.name); });

// The send limit in force on the channel: whole seconds, 0 for none, and a
// value too large for 32-bit milliseconds clamped rather than wrapped.
TEST(PrintChannel, SendLimitOnTheSocket) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  struct {
    int seconds;
    long long expect_ms;
  } const cases[] = {{0, 0}, {3, 3000}, {4294967, 4294967000LL}, {2147483647, 4294967295LL}};
  for (const auto& c : cases) {
    ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, c.seconds), 1);
    timeval tv = {};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(PrintSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    // The kernel keeps the limit in clock ticks, so allow a tick of rounding.
    EXPECT_NEAR(tv.tv_sec * 1000LL + tv.tv_usec / 1000, c.expect_ms, 10) << c.seconds;
    timeval rcv = {};
    len = sizeof rcv;
    ASSERT_EQ(getsockopt(PrintSocket, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len), 0);
    EXPECT_EQ(rcv.tv_sec, 0);  // the channel reads nothing and sets no receive limit
    EXPECT_EQ(rcv.tv_usec, 0);
    KasoNetWriteClose();
  }
}

}  // namespace
}  // namespace orvan::test
