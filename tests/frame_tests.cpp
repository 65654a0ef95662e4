// The connection procedure and the module as a loaded library.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "net/timed_connect.h"
#include "test_support.h"

namespace orvan::test {
namespace {

TEST(SecondsToMs, ClampsInsteadOfOverflowing) {
  struct {
    std::int32_t seconds;
    std::uint32_t ms;
  } const cases[] = {
      {0, 0},
      {1, 1000},
      {2000, 2000000},
      {2147483, 2147483000u},  // the last value whose product fits a signed 32-bit int
      {2147484, 2147484000u},  // would wrap negative if formed in int
      {4294967, 4294967000u},
      {4294968, 0xFFFFFFFFu},
      {INT32_MAX, 0xFFFFFFFFu},
      {-1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SecondsToMs(c.seconds), c.ms) << c.seconds;
}

long long LimitMs(net::Socket s, int option) {
  timeval tv = {};
  socklen_t len = sizeof tv;
  if (getsockopt(s, SOL_SOCKET, option, &tv, &len) != 0) return -1;
  return tv.tv_sec * 1000LL + tv.tv_usec / 1000;
}

ConnectRequest Request(const std::string& address, std::uint16_t port, Kind kind, int limit_s) {
  ConnectRequest r;
  r.address = address.c_str();
  r.port = port;
  r.kind = kind;
  r.connect_limit_ms = limit_s * 1000;
  r.send_limit_ms = 2500;
  return r;
}

TEST(TimedConnect, HandsBackBlockingSocketWithItsLimits) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  for (bool with_receive : {false, true}) {
    ConnectRequest r = Request(printer->address(), StatusPort, Kind::Stream, 2);
    r.protocol = 6;
    r.has_receive_limit = with_receive;
    r.receive_limit_ms = 1500;
    net::Socket s = net::kNoSocket;
    ASSERT_TRUE(TimedConnect(r, &s).ok());
    ASSERT_NE(s, net::kNoSocket);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(LimitMs(s, SO_SNDTIMEO), 2500);
    EXPECT_EQ(LimitMs(s, SO_RCVTIMEO), with_receive ? 1500 : 0);
    net::CloseSocket(s);
  }
}

TEST(TimedConnect, DatagramConnectDoesNotWait) {
  auto printer = StartSim(StalledPrinter());  // nothing answers on UDP either
  ASSERT_TRUE(printer);
  net::Socket s = net::kNoSocket;
  Stopwatch t;
  ASSERT_TRUE(TimedConnect(Request(printer->address(), InfoPort, Kind::Datagram, 100), &s).ok());
  EXPECT_LT(t.ms(), 200);
  EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  net::CloseSocket(s);
}

// What a failure reports, how long it takes, and that it leaves no socket,
// neither in the holder nor among the process's descriptors.
TEST(TimedConnect, FailuresCloseTheirSocket) {
  auto stalled = StartSim(StalledPrinter());
  sim::Config refusing;
  refusing.serve_print = false;
  auto none = StartSim(refusing);
  ASSERT_TRUE(stalled && none);
  struct {
    const char* name;
    std::string address;
    int limit_s;
    Fault fault;
    long long min_ms, max_ms;
  } const cases[] = {
      {"stalled", stalled->address(), 1, Fault::ConnectTimedOut, 950, 3000},
      {"stalled, limit 0", stalled->address(), 0, Fault::ConnectTimedOut, 0, 500},
      {"refused", none->address(), 5, Fault::ConnectRefused, 0, 1000},
      {"not an address", "127.0.0.x", 5, Fault::BadAddress, 0, 100},
      {"all ones", "255.255.255.255", 5, Fault::BadAddress, 0, 100},
  };
  for (const auto& c : cases) {
    const auto fds = OpenFds();
    net::Socket s = net::kNoSocket;
    Stopwatch t;
    const Outcome out = TimedConnect(Request(c.address, RawPrintPort, Kind::Stream, c.limit_s), &s);
    EXPECT_EQ(out.fault, c.fault) << c.name;
    EXPECT_GE(t.ms(), c.min_ms) << c.name;
    EXPECT_LT(t.ms(), c.max_ms) << c.name;
    EXPECT_EQ(s, net::kNoSocket) << c.name;
    EXPECT_EQ(OpenFds(), fds) << c.name;
  }
}

// The holder's earlier socket is closed when the new one takes its place, and
// also when the address text is rejected, though no new one is made then.
TEST(TimedConnect, HolderReplacement) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  net::Socket s = net::kNoSocket;
  ASSERT_TRUE(TimedConnect(Request(printer->address(), RawPrintPort, Kind::Stream, 2), &s).ok());
  ASSERT_TRUE(TimedConnect(Request(printer->address(), RawPrintPort, Kind::Stream, 2), &s).ok());
  EXPECT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 3000));
  // A rejected text makes no socket, but the one held before goes.
  EXPECT_EQ(TimedConnect(Request("bad", RawPrintPort, Kind::Stream, 2), &s).fault, Fault::BadAddress);
  EXPECT_EQ(s, net::kNoSocket);
  EXPECT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 2; }, 3000));
  EXPECT_EQ(printer->PrintAccepted(), 2);
  EXPECT_EQ(OpenFds(), fds);
}

// The bind before the connect leaves the port to the connect, so that a
// caller with many connections in TIME_WAIT does not make every bind scan
// the whole port range.
TEST(TimedConnect, BindLeavesThePortToTheConnect) {
  const net::Socket s = net::OpenSocket(SOCK_STREAM, 0);
  ASSERT_NE(s, net::kNoSocket);
  ASSERT_TRUE(net::BindAny(s));
  sockaddr_in local = {};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(local.sin_port, 0) << "the bind took a port of its own";
  net::CloseSocket(s);
}

// Every socket the layer makes is close-on-exec, whatever its kind and mode,
// so that no program the caller starts inherits it.
TEST(SocketLayer, SocketsAreCloseOnExec) {
  struct {
    int type;
    net::Mode mode;
  } const cases[] = {
      {SOCK_STREAM, net::Mode::Blocking},
      {SOCK_STREAM, net::Mode::NonBlocking},
      {SOCK_DGRAM, net::Mode::Blocking},
      {SOCK_DGRAM, net::Mode::NonBlocking},
  };
  for (const auto& c : cases) {
    const net::Socket s = net::OpenSocket(c.type, 0, c.mode);
    ASSERT_NE(s, net::kNoSocket);
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC) << c.type;
    EXPECT_EQ((fcntl(s, F_GETFL) & O_NONBLOCK) != 0, c.mode == net::Mode::NonBlocking) << c.type;
    net::CloseSocket(s);
  }
}

// ------------------------------------------------------------ the library

const char* const kExports[] = {
    "KasoNetWriteOpen", "KasoNetWrite",      "KasoNetWriteClose",     "KasoNetGetStatus",
    "IsSingularity",    "IsPaperEnd",        "IsPaperNearEnd",        "IsCoverOpen",
    "IsCashdrawerOpen", "IsCuterError",      "PrinterBusy",           "RunFeedKey",
    "ExistRestoreError", "ExistAutoRestoreError", "GetManufacturerInfo", "NetGetPrinterIP",
};

TEST(SharedLibrary, ExportsExactlyTheSixteenNames) {
  const std::string cmd = std::string("nm -D --defined-only ") + ORVAN_SHARED_LIBRARY + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[256];
    if (sscanf(line, "%63s %7s %255s", addr, type, name) == 3) names.insert(name);
  }
  ASSERT_EQ(pclose(p), 0);
  const std::set<std::string> expected(std::begin(kExports), std::end(kExports));
  EXPECT_EQ(names, expected);
}

using FlagFn = std::int32_t (*)(std::int32_t);

// Loading gives a fresh module; unloading and loading again starts afresh.
TEST(SharedLibrary, LoadUnloadLoadStartsAfresh) {
  sim::Config c;
  c.status_reply = {0x3C, 0x68, 0x0F};
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  for (int round = 0; round < 2; ++round) {
    void* lib = dlopen(ORVAN_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : kExports) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    auto close_fn = reinterpret_cast<std::int32_t (*)()>(dlsym(lib, "KasoNetWriteClose"));
    auto singular = reinterpret_cast<FlagFn>(dlsym(lib, "IsSingularity"));
    auto drawer = reinterpret_cast<FlagFn>(dlsym(lib, "IsCashdrawerOpen"));
    auto paper_end = reinterpret_cast<FlagFn>(dlsym(lib, "IsPaperEnd"));
    auto status = reinterpret_cast<std::int32_t (*)(const char*, char*, std::int32_t, std::int32_t)>(
        dlsym(lib, "KasoNetGetStatus"));
    ASSERT_TRUE(close_fn && singular && drawer && paper_end && status);
    EXPECT_EQ(close_fn(), 1);
    EXPECT_EQ(singular(0), 1) << "round " << round;
    EXPECT_EQ(drawer(0), 1) << "round " << round;
    EXPECT_EQ(paper_end(0), 0) << "round " << round;
    char hex[16] = {};
    ASSERT_EQ(status(printer->address().c_str(), hex, 2, 2), 1);
    EXPECT_STREQ(hex, "3C680F");
    EXPECT_EQ(singular(0), 0);
    EXPECT_EQ(paper_end(0), 1);
    ASSERT_EQ(dlclose(lib), 0);
  }
}

}  // namespace
}  // namespace orvan::test
