// GetManufacturerInfo against the simulator on loopback, and discovery
// through a loopback broadcast address as the command-line tool runs it.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "discovery/device_info.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

constexpr std::size_t kFirstSize = 811;
constexpr std::size_t kSecondSize = 779;
constexpr std::size_t kGuard = 32;

// Every byte different from its neighbours and never NUL, so any write shows.
char Old(std::size_t i) { return static_cast<char>('a' + i % 23); }

// The caller's two buffers, each as large as the longest text allows plus a
// guard, filled with a pattern.
struct Buffers {
  std::vector<char> first, second;
  Buffers() : first(kFirstSize + kGuard), second(kSecondSize + kGuard) {
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = Old(i);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = Old(i);
  }
};

// `buf` holds `text` and a NUL at its start and its old bytes everywhere else.
void ExpectCopied(const std::vector<char>& buf, const std::string& text) {
  ASSERT_LT(text.size(), buf.size());
  EXPECT_EQ(std::string(buf.data(), text.size()), text);
  EXPECT_EQ(buf[text.size()], '\0');
  for (std::size_t i = text.size() + 1; i < buf.size(); ++i) ASSERT_EQ(buf[i], Old(i)) << "byte " << i;
}

const Bytes kRequest = {'B', 'G'};

// A reply of `size` bytes that has no NUL from byte 214 on.
Bytes SolidFrom214(std::size_t size) {
  Bytes b(size, 0);
  for (std::size_t i = 214; i < size; ++i) b[i] = static_cast<std::uint8_t>('A' + i % 26);
  return b;
}

std::string SolidText(std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

sim::Config InfoOnly() {
  sim::Config c;
  c.serve_print = false;
  c.serve_status = false;
  return c;
}

// ---------------------------------------------------------------- success

struct OkCase {
  const char* name;
  void (*setup)(sim::Config&);
  std::int32_t limit;
  std::string first;
  std::string second;
};

void PrintTo(const OkCase& c, std::ostream* os) { *os << c.name; }

class InfoSuccess : public ::testing::TestWithParam<OkCase> {};

TEST_P(InfoSuccess, CopiesBothTexts) {
  const OkCase& c = GetParam();
  sim::Config cfg = InfoOnly();
  c.setup(cfg);
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  Buffers b;

  Stopwatch clock;
  EXPECT_EQ(GetManufacturerInfo(printer->address().c_str(), b.first.data(), b.second.data(), c.limit), 1);
  EXPECT_LT(clock.ms(), 4000);  // an answer ends the wait

  ExpectCopied(b.first, c.first);
  ExpectCopied(b.second, c.second);
  EXPECT_EQ(printer->InfoRequestBytes(), std::vector<Bytes>{kRequest});
  EXPECT_EQ(OpenFds(), fds);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, InfoSuccess,
    ::testing::Values(
        OkCase{"Texts", [](sim::Config&) {}, 2, "Orvan Systems", "ORV-80 Receipt"},
        OkCase{"OtherTexts",
               [](sim::Config& c) {
                 c.maker1 = "M";
                 c.maker2 = "";
               },
               5, "M", ""},
        // A datagram connect does not wait, so no limit holds it up.
        OkCase{"ConnectLimitZero", [](sim::Config&) {}, 0, "Orvan Systems", "ORV-80 Receipt"},
        OkCase{"ConnectLimitLargest", [](sim::Config&) {}, INT32_MAX, "Orvan Systems", "ORV-80 Receipt"},
        OkCase{"EmptyDatagram",
               [](sim::Config& c) {
                 c.use_info_raw = true;
                 c.info_raw = {};
               },
               2, "", ""},
        OkCase{"Datagram100",
               [](sim::Config& c) {
                 c.use_info_raw = true;
                 c.info_raw = Bytes(100, 'x');
               },
               2, "", ""},
        // The longest texts, 810 and 778 characters: up to the end of a full
        // datagram, never past it.
        OkCase{"Exactly1024NoNulAfter214",
               [](sim::Config& c) {
                 c.use_info_raw = true;
                 c.info_raw = SolidFrom214(1024);
               },
               2, SolidText(214, 1024), SolidText(246, 1024)}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- failure

struct FailCase {
  const char* name;
  void (*setup)(sim::Config&);
  bool waits;         // ends only when the five-second wait runs out
  bool sees_request;  // the simulator takes the request in
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class InfoFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(InfoFailure, ZeroWithBuffersUntouched) {
  const FailCase& c = GetParam();
  sim::Config cfg = InfoOnly();
  c.setup(cfg);
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  Buffers b;
  const Buffers untouched;

  Stopwatch clock;
  EXPECT_EQ(GetManufacturerInfo(printer->address().c_str(), b.first.data(), b.second.data(), 2), 0);
  const auto ms = clock.ms();
  if (c.waits) {
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 8000);
  } else {
    EXPECT_LT(ms, 4000);
  }

  EXPECT_EQ(b.first, untouched.first);
  EXPECT_EQ(b.second, untouched.second);
  if (c.sees_request) {
    EXPECT_EQ(printer->InfoRequestBytes(), std::vector<Bytes>{kRequest});
  }
  EXPECT_EQ(OpenFds(), fds);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, InfoFailure,
    ::testing::Values(
        FailCase{"NoAnswer", [](sim::Config& c) { c.info_silent = true; }, true, true},
        // The printer's address but another port: the connected socket never
        // takes it in.
        FailCase{"AnswerFromOtherPortOnly", [](sim::Config& c) { c.info_from_other_port = true; }, true, true},
        FailCase{"Datagram1025",
                 [](sim::Config& c) {
                   c.use_info_raw = true;
                   c.info_raw = SolidFrom214(1025);
                 },
                 false, true},
        FailCase{"Datagram4000",
                 [](sim::Config& c) {
                   c.use_info_raw = true;
                   c.info_raw = SolidFrom214(4000);
                 },
                 false, true},
        // Nothing on the port: the refusal comes back to the socket.
        FailCase{"NothingOnThePort", [](sim::Config& c) { c.serve_info = false; }, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------ argument checks

struct ArgCase {
  const char* name;
  bool empty_address;
  std::int32_t limit;
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class InfoArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(InfoArguments, RefusedAtOnceWithoutTraffic) {
  const ArgCase& c = GetParam();
  auto printer = StartSim(InfoOnly());
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  Buffers b;
  const Buffers untouched;

  Stopwatch clock;
  const char* address = c.empty_address ? "" : printer->address().c_str();
  EXPECT_EQ(GetManufacturerInfo(address, b.first.data(), b.second.data(), c.limit), 0);
  EXPECT_LT(clock.ms(), 1000);

  EXPECT_FALSE(printer->WaitFor([&] { return printer->InfoRequests() > 0; }, 300));
  EXPECT_EQ(b.first, untouched.first);
  EXPECT_EQ(b.second, untouched.second);
  EXPECT_EQ(OpenFds(), fds);
}

INSTANTIATE_TEST_SUITE_P(Checks, InfoArguments,
                         ::testing::Values(ArgCase{"EmptyAddress", true, 2}, ArgCase{"NegativeLimit", false, -1},
                                           ArgCase{"MostNegativeLimit", false, INT32_MIN},
                                           ArgCase{"EmptyAddressAndNegativeLimit", true, -1}),
                         [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------ one buffer twice

TEST(InfoSameBuffer, HoldsTheSecondTextOverTheFirst) {
  sim::Config cfg = InfoOnly();
  cfg.maker1 = "FIRST-AND-LONGER";
  cfg.maker2 = "two";
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  Buffers b;

  EXPECT_EQ(GetManufacturerInfo(printer->address().c_str(), b.first.data(), b.first.data(), 2), 1);
  // The second copy lands over the first; the rest of the first remains.
  const std::string expected("two\0T-AND-LONGER\0", 17);
  EXPECT_EQ(std::string(b.first.data(), expected.size()), expected);
  for (std::size_t i = expected.size(); i < b.first.size(); ++i) ASSERT_EQ(b.first[i], Old(i)) << "byte " << i;
  EXPECT_EQ(OpenFds(), fds);
}

// ------------------------------------------- discovery on loopback broadcast

// Simulators that also listen on 127.255.255.255 at a port of this process's
// own, so that other tests broadcasting on loopback at the same time neither
// answer nor hear this one.
std::vector<std::unique_ptr<sim::PrinterSim>> LoopbackBroadcastPrinters(const std::vector<sim::Config>& configs,
                                                                        std::uint16_t* port) {
  const unsigned pid = static_cast<unsigned>(::getpid());
  for (unsigned attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::unique_ptr<sim::PrinterSim>> sims;
    *port = static_cast<std::uint16_t>(20000u + (pid + attempt * 97u) % 30000u);
    for (sim::Config c : configs) {
      c.info_port = *port;
      c.broadcast_address = "127.255.255.255";
      auto s = std::make_unique<sim::PrinterSim>(c);
      if (!s->Start()) break;
      sims.push_back(std::move(s));
    }
    if (sims.size() == configs.size()) return sims;
  }
  return {};
}

TEST(DiscoverOnLoopback, ReachesSimulatorsOnLoopbackBroadcast) {
  sim::Config a = InfoOnly();
  a.info_address = "127.0.0.31";
  sim::Config b = InfoOnly();
  b.info_address = "127.0.0.32";
  b.info_delay_ms = 400;  // after the first
  std::uint16_t port = 0;
  auto printers = LoopbackBroadcastPrinters({a, b}, &port);
  ASSERT_EQ(printers.size(), 2u) << "no free port for the loopback broadcast";
  const auto fds = OpenFds();

  char list[1024 + kGuard];
  std::memset(list, '#', sizeof list);
  std::vector<int> progress;
  discovery::DiscoverOptions options;
  options.broadcast = inet_addr("127.255.255.255");
  options.port = port;
  options.quiet_ms = 1500;
  options.on_reply = [&](int n) { progress.push_back(n); };

  Stopwatch clock;
  const discovery::DiscoverResult r = discovery::Discover(list, options);
  const auto ms = clock.ms();
  EXPECT_EQ(r.result, 2);
  EXPECT_EQ(r.listed, 2);
  EXPECT_STREQ(list, "127.0.0.31@127.0.0.32@");
  EXPECT_EQ(progress, (std::vector<int>{1, 2}));
  // Quiet for its own period after the last reply, not the ten seconds.
  EXPECT_GE(ms, 1800);
  EXPECT_LT(ms, 6000);
  for (const auto& p : printers) EXPECT_EQ(p->InfoRequestBytes(), std::vector<Bytes>{kRequest});
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace orvan::test
