// The handle-based interface where only a network of the test's own will do:
// a printer with no route to it, and discovery by the real limited broadcast
// to 255.255.255.255 (simulators on loopback addresses there also listen on
// it and answer from their own address). Nothing sent here leaves the
// namespace.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanPrint.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

// ------------------------------------------------------------ unreachable

// With the route gone, every connection fails at once with "no route", not
// after its limit.
TEST(OrvanUnreachable, NoRouteToThePrinter) {
  ORVAN_REQUIRE_NAMESPACE();
  RouteRemoved no_route("192.0.2.0/24 dev veth0 proto kernel scope link src 192.0.2.1");
  ASSERT_TRUE(no_route.ok());
  const auto fds = OpenFds();
  Stopwatch t;
  EXPECT_EQ(orvan_print("192.0.2.9", "x", 1, 5000, 5000), ORVAN_E_UNREACHABLE);
  OrvanChannel* ch = reinterpret_cast<OrvanChannel*>(&t);
  EXPECT_EQ(orvan_open("192.0.2.9:9100", 5000, 5000, &ch), ORVAN_E_UNREACHABLE);
  EXPECT_EQ(ch, nullptr);
  OrvanStatus st;
  EXPECT_EQ(orvan_status("192.0.2.9", 5000, 5000, &st), ORVAN_E_UNREACHABLE);
  char first[8], second[8];
  EXPECT_EQ(orvan_info("192.0.2.9", 5000, first, sizeof first, second, sizeof second), ORVAN_E_UNREACHABLE);
  EXPECT_LT(t.ms(), 1000);
  EXPECT_EQ(OpenFds(), fds);
}

// On the segment but nobody there: the neighbour lookup gives up after a few
// seconds, within the connect limit, and that is "no route" too.
TEST(OrvanUnreachable, NobodyAtThatAddressOnTheSegment) {
  ORVAN_REQUIRE_NAMESPACE();
  const auto fds = OpenFds();
  Stopwatch t;
  EXPECT_EQ(orvan_print("192.0.2.77", "x", 1, 9000, 1000), ORVAN_E_UNREACHABLE);
  EXPECT_LT(t.ms(), 8500);
  EXPECT_EQ(OpenFds(), fds);
}

// ------------------------------------------------------------ discovery

struct Device {
  std::string text;      // address text of its reply
  int delay_ms = 0;      // before its first reply
  int answers = 1;
  int interval_ms = 0;   // between replies
  Bytes raw;             // when not empty: this datagram instead
};

Device D(const std::string& text, int delay_ms, int answers = 1, int interval_ms = 0, Bytes raw = {}) {
  Device d;
  d.text = text;
  d.delay_ms = delay_ms;
  d.answers = answers;
  d.interval_ms = interval_ms;
  d.raw = std::move(raw);
  return d;
}

std::vector<std::unique_ptr<sim::PrinterSim>> StartDevices(const std::vector<Device>& devices) {
  std::vector<std::unique_ptr<sim::PrinterSim>> sims;
  for (const Device& d : devices) {
    sim::Config c;
    c.serve_print = false;
    c.serve_status = false;
    c.broadcast_address = "255.255.255.255";
    c.info_address = d.text;
    c.info_delay_ms = d.delay_ms;
    c.info_answers = d.answers;
    c.info_interval_ms = d.interval_ms;
    if (!d.raw.empty()) {
      c.use_info_raw = true;
      c.info_raw = d.raw;
    }
    auto s = StartSim(c);
    if (!s) return {};
    sims.push_back(std::move(s));
  }
  return sims;
}

struct Found {
  std::vector<std::string> texts;
  static void ORVAN_CALL Add(const char* address, void* context) {
    static_cast<Found*>(context)->texts.emplace_back(address);
  }
};

// A full-size reply whose address text runs for all 960 characters it can.
Bytes LongAddressReply() {
  Bytes b(1024, 0);
  for (std::size_t i = 64; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>('0' + i % 10);
  return b;
}

// Duplicates collapse (one printer answering twice, two claiming the same
// text), replies with no text or too long are passed over without ending the
// search, and a long text comes whole: in order of arrival, once each.
TEST(OrvanDiscover, OncePerDistinctAddressText) {
  ORVAN_REQUIRE_NAMESPACE();
  const Bytes long_reply = LongAddressReply();
  const std::string long_text(long_reply.begin() + 64, long_reply.end());
  auto devices = StartDevices({
      D("192.0.2.21", 0, 2, 150),            // answers twice
      D("192.0.2.22", 100),
      D("192.0.2.21", 200),                  // claims the first one's text
      D("", 250, 1, 0, Bytes(40, 'z')),      // too short to hold a text
      D("", 300, 1, 0, Bytes(1500, 'y')),    // longer than a reply can be
      D("", 400, 1, 0, long_reply),
  });
  ASSERT_EQ(devices.size(), 6u);
  const auto fds = OpenFds();

  Found found;
  int count = -1;
  Stopwatch t;
  EXPECT_EQ(orvan_discover(nullptr, 1200, Found::Add, &found, &count), ORVAN_OK);
  EXPECT_GE(t.ms(), 1190);
  EXPECT_LT(t.ms(), 2500);
  EXPECT_EQ(found.texts, (std::vector<std::string>{"192.0.2.21", "192.0.2.22", long_text}));
  EXPECT_EQ(count, 3);
  for (const auto& d : devices) EXPECT_EQ(d->InfoRequestBytes(), std::vector<Bytes>{Bytes({'B', 'G'})});
  EXPECT_EQ(OpenFds(), fds);
}

// The wait bounds the whole search, however often a device answers; an
// explicit broadcast and port, no callback and no count are fine.
TEST(OrvanDiscover, WaitBoundsTheWholeSearch) {
  ORVAN_REQUIRE_NAMESPACE();
  auto devices = StartDevices({D("192.0.2.30", 0, 200, 20)});
  ASSERT_EQ(devices.size(), 1u);
  const auto fds = OpenFds();
  Stopwatch t;
  EXPECT_EQ(orvan_discover("255.255.255.255:3000", 600, nullptr, nullptr, nullptr), ORVAN_OK);
  EXPECT_GE(t.ms(), 590);
  EXPECT_LT(t.ms(), 1500);
  int count = -1;
  EXPECT_EQ(orvan_discover("255.255.255.255", 300, nullptr, nullptr, &count), ORVAN_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(OpenFds(), fds);
}

// Nobody answers: nothing found, ORVAN_OK, after the default three seconds
// when the wait is 0.
TEST(OrvanDiscover, NobodyAnswersAfterTheDefaultWait) {
  ORVAN_REQUIRE_NAMESPACE();
  const auto fds = OpenFds();
  Found found;
  int count = -1;
  Stopwatch t;
  EXPECT_EQ(orvan_discover(nullptr, 0, Found::Add, &found, &count), ORVAN_OK);
  EXPECT_GE(t.ms(), 2990);
  EXPECT_LT(t.ms(), 4500);
  EXPECT_TRUE(found.texts.empty());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(OpenFds(), fds);
}

// Searches on several threads at once each hear every printer on their own
// socket.
TEST(OrvanDiscover, ThreadsSearchAtOnce) {
  ORVAN_REQUIRE_NAMESPACE();
  auto devices = StartDevices({D("192.0.2.41", 0), D("192.0.2.42", 50)});
  ASSERT_EQ(devices.size(), 2u);
  const auto fds = OpenFds();
  constexpr int kThreads = 6;
  std::vector<Found> found(kThreads);
  std::vector<int> counts(kThreads, -1), results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          orvan_discover(nullptr, 800, Found::Add, &found[static_cast<std::size_t>(i)], &counts[static_cast<std::size_t>(i)]);
    });
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) {
    const auto k = static_cast<std::size_t>(i);
    EXPECT_EQ(results[k], ORVAN_OK) << i;
    EXPECT_EQ(counts[k], 2) << i;
    EXPECT_EQ(found[k].texts, (std::vector<std::string>{"192.0.2.41", "192.0.2.42"})) << i;
  }
  for (const auto& d : devices) EXPECT_EQ(d->InfoRequests(), kThreads);
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace orvan::test
