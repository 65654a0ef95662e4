// NetGetPrinterIP with the real limited broadcast, inside a network namespace
// of the test's own: simulators on loopback addresses there also listen on
// 255.255.255.255 and answer from their own address. Nothing sent here leaves
// the namespace.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

constexpr std::size_t kListSize = 1024;
constexpr std::size_t kGuard = 64;
const Bytes kRequest = {'B', 'G'};

// Never NUL and different from its neighbours, so any write shows.
char Old(std::size_t i) { return static_cast<char>('a' + i % 23); }

struct ListBuffer {
  std::vector<char> bytes;
  ListBuffer() : bytes(kListSize + kGuard) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = Old(i);
  }
};

// What one simulated device does with the broadcast.
struct Device {
  std::string text;       // address text of its reply
  int delay_ms = 0;       // before its first reply
  int answers = 1;
  int interval_ms = 0;    // between replies
  bool other_port = false;
  int raw_size = -1;      // >= 0: a datagram of this many bytes, no NUL
  bool silent = false;
};

sim::Config Broadcasting(const Device& d) {
  sim::Config c;
  c.serve_print = false;
  c.serve_status = false;
  c.broadcast_address = "255.255.255.255";
  c.info_address = d.text;
  c.info_delay_ms = d.delay_ms;
  c.info_answers = d.answers;
  c.info_interval_ms = d.interval_ms;
  c.info_from_other_port = d.other_port;
  c.info_silent = d.silent;
  if (d.raw_size >= 0) {
    c.use_info_raw = true;
    c.info_raw = Bytes(static_cast<std::size_t>(d.raw_size), 'x');
  }
  return c;
}

std::vector<std::unique_ptr<sim::PrinterSim>> StartDevices(const std::vector<Device>& devices) {
  std::vector<std::unique_ptr<sim::PrinterSim>> sims;
  for (const Device& d : devices) {
    auto s = StartSim(Broadcasting(d));
    if (!s) return {};
    sims.push_back(std::move(s));
  }
  return sims;
}

Device At(const std::string& text, int delay_ms) {
  Device d;
  d.text = text;
  d.delay_ms = delay_ms;
  return d;
}

// ------------------------------------------------------------ scenarios

struct ScanCase {
  const char* name;
  std::vector<Device> devices;
  int result;
  bool untouched;    // the buffer keeps every byte
  std::string list;  // otherwise: the list up to its NUL
  int min_ms, max_ms;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, ListAndResult) {
  ORVAN_REQUIRE_NAMESPACE();
  const ScanCase& c = GetParam();
  auto devices = StartDevices(c.devices);
  ASSERT_EQ(devices.size(), c.devices.size());
  const auto fds = OpenFds();
  ListBuffer buf;
  const ListBuffer before;

  Stopwatch clock;
  EXPECT_EQ(NetGetPrinterIP(buf.bytes.data()), c.result);
  const auto ms = clock.ms();
  EXPECT_GE(ms, c.min_ms);
  EXPECT_LT(ms, c.max_ms);

  if (c.untouched) {
    EXPECT_EQ(buf.bytes, before.bytes);
  } else {
    EXPECT_EQ(std::string(buf.bytes.data(), c.list.size()), c.list);
    EXPECT_EQ(buf.bytes[c.list.size()], '\0');
    for (std::size_t i = c.list.size() + 1; i < buf.bytes.size(); ++i)
      ASSERT_EQ(buf.bytes[i], Old(i)) << "byte " << i;
  }
  // One request, sent once, reached every device.
  for (const auto& d : devices) EXPECT_EQ(d->InfoRequestBytes(), std::vector<Bytes>{kRequest});
  EXPECT_EQ(OpenFds(), fds);
}

Device Silent() {
  Device d;
  d.silent = true;
  return d;
}

Device Raw(int size, int delay_ms) {
  Device d;
  d.raw_size = size;
  d.delay_ms = delay_ms;
  return d;
}

Device Twice(const std::string& text, int interval_ms) {
  Device d;
  d.text = text;
  d.answers = 2;
  d.interval_ms = interval_ms;
  return d;
}

Device FromOtherPort(const std::string& text) {
  Device d;
  d.text = text;
  d.other_port = true;
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Scan,
    ::testing::Values(
        // The request goes out and is heard, but nobody answers: ten seconds,
        // and not even a NUL is written.
        ScanCase{"NothingAnswers", {Silent()}, 0, true, "", 9900, 13000},
        // In order of arrival; ten quiet seconds after the last.
        ScanCase{"TwoPrinters", {At("192.0.2.10", 0), At("192.0.2.11", 1000)}, 2, false,
                 "192.0.2.10@192.0.2.11@", 10900, 14000},
        ScanCase{"ShortReplies", {Raw(40, 0), Raw(0, 500)}, 2, false, "@@", 10400, 13500},
        // A datagram too long for the buffer ends the call at once with 0;
        // what was listed stays.
        ScanCase{"TwoGoodThenOversized",
                 {At("192.0.2.10", 0), At("192.0.2.11", 500), Raw(1500, 1000)},
                 0, false, "192.0.2.10@192.0.2.11@", 900, 5000},
        ScanCase{"OversizedFirst", {Raw(1025, 0)}, 0, true, "", 0, 5000},
        // Answering again within ten seconds: listed twice, and the wait
        // starts afresh after each reply.
        ScanCase{"AnswersAgainWithinTenSeconds", {Twice("192.0.2.10", 9000)}, 2, false,
                 "192.0.2.10@192.0.2.10@", 18900, 23000},
        ScanCase{"ReplyFromOtherPort", {FromOtherPort("192.0.2.12")}, 1, false, "192.0.2.12@", 9900, 13000}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------- the cap

// Without the cap, the 64th entry of 16 bytes would end at byte 1025, and
// uncut texts would overflow with the first reply.
TEST(ScanCap, SixtyThreeEntriesWithinTheBuffer) {
  ORVAN_REQUIRE_NAMESPACE();
  Device d;
  d.text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  d.answers = 70;
  d.interval_ms = 5;
  auto devices = StartDevices({d});
  ASSERT_EQ(devices.size(), 1u);
  const auto fds = OpenFds();
  ListBuffer buf;

  Stopwatch clock;
  EXPECT_EQ(NetGetPrinterIP(buf.bytes.data()), 63);
  // The cap ends the call; it does not wait ten more seconds.
  EXPECT_LT(clock.ms(), 5000);

  std::string expected;
  for (int i = 0; i < 63; ++i) expected += "ABCDEFGHIJKLMNO@";
  ASSERT_LE(expected.size() + 1, kListSize);
  EXPECT_EQ(std::string(buf.bytes.data(), expected.size()), expected);
  EXPECT_EQ(buf.bytes[expected.size()], '\0');
  for (std::size_t i = kListSize; i < buf.bytes.size(); ++i) ASSERT_EQ(buf.bytes[i], Old(i)) << "guard byte " << i;
  EXPECT_EQ(OpenFds(), fds);
}

// ------------------------------------------------------ the send fails

TEST(ScanSendFails, MinusOneWithBufferUntouched) {
  ORVAN_REQUIRE_NAMESPACE();
  // No route for the limited broadcast: the request cannot be sent.
  RouteRemoved no_broadcast("255.255.255.255 dev veth0");
  ASSERT_TRUE(no_broadcast.ok());
  const auto fds = OpenFds();
  ListBuffer buf;
  const ListBuffer before;

  Stopwatch clock;
  EXPECT_EQ(NetGetPrinterIP(buf.bytes.data()), -1);
  EXPECT_LT(clock.ms(), 1000);
  EXPECT_EQ(buf.bytes, before.bytes);
  EXPECT_EQ(OpenFds(), fds);
}

// ---------------------------- device information to the all-ones address

// The one-printer query never broadcasts: neither the all-ones address nor a
// text that converts to it (or to nothing) sends a datagram. A device that
// listens on the broadcast address would hear one.
struct AddressCase {
  const char* name;
  const char* text;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class InfoToAllOnes : public ::testing::TestWithParam<AddressCase> {};

TEST_P(InfoToAllOnes, NothingSent) {
  ORVAN_REQUIRE_NAMESPACE();
  auto devices = StartDevices({At("192.0.2.10", 0)});
  ASSERT_EQ(devices.size(), 1u);
  const auto fds = OpenFds();
  std::vector<char> first(811, '#'), second(779, '#');

  Stopwatch clock;
  EXPECT_EQ(GetManufacturerInfo(GetParam().text, first.data(), second.data(), 2), 0);
  EXPECT_LT(clock.ms(), 1000);
  EXPECT_FALSE(devices[0]->WaitFor([&] { return devices[0]->InfoRequests() > 0; }, 500));
  EXPECT_EQ(first, std::vector<char>(811, '#'));
  EXPECT_EQ(second, std::vector<char>(779, '#'));
  EXPECT_EQ(OpenFds(), fds);
}

INSTANTIATE_TEST_SUITE_P(Addresses, InfoToAllOnes,
                         ::testing::Values(AddressCase{"AllOnes", "255.255.255.255"},
                                           AddressCase{"Name", "no-such-printer"},
                                           AddressCase{"OctetTooLarge", "127.0.0.256"},
                                           AddressCase{"Blank", " "}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvan::test
