// The exports that keep nothing between calls, from many threads at once
// against a fleet of simulators: each thread talks to a printer of its own and
// checks every result and text against what that printer sends. The print
// channel and the last status reply are process-wide and unlocked, so they
// stay on one thread (and the status threads look only at results and text).
#include <algorithm>
#include <atomic>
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

using sim::Bytes;

constexpr int kThreads = 12;
constexpr int kCallsPerThread = 100;
// Every thread stops starting calls after this, so a stuck fleet fails the
// test instead of running into the harness's timeout.
constexpr std::int64_t kDeadlineMs = 60000;
constexpr char kOld = 'q';

std::string HexOf(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Printer i's status reply: its own length and bytes, so that a reply taken
// from another printer (or another thread's buffer) shows.
Bytes StatusOf(int i) {
  Bytes b(static_cast<std::size_t>(3 + i * 7));
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i * 31 + k * 5 + 1);
  return b;
}

std::string Maker1Of(int i) { return "maker-" + std::to_string(i); }
std::string Maker2Of(int i) { return "model-" + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 9, 'z'); }

// What one thread saw; read by the main thread after the join.
struct Tally {
  int calls = 0;
  int wrong = 0;
  std::string first_wrong;
};

void Note(Tally& t, bool ok, const std::string& what) {
  ++t.calls;
  if (ok) return;
  if (t.wrong++ == 0) t.first_wrong = what;
}

enum class Job { Info, Status };

void InfoCall(const sim::PrinterSim& p, int i, Tally& t) {
  std::vector<char> first(811 + 16, kOld), second(779 + 16, kOld);
  const std::int32_t r = GetManufacturerInfo(p.address().c_str(), first.data(), second.data(), 2);
  const std::string a = Maker1Of(i), b = Maker2Of(i);
  const bool ok = r == 1 && std::memcmp(first.data(), a.c_str(), a.size() + 1) == 0 &&
                  std::memcmp(second.data(), b.c_str(), b.size() + 1) == 0 && first[a.size() + 1] == kOld &&
                  second[b.size() + 1] == kOld;
  Note(t, ok, "info " + std::to_string(i) + ": result " + std::to_string(r) + ", first \"" +
                  std::string(first.data(), strnlen(first.data(), first.size())) + "\"");
}

void StatusCall(const sim::PrinterSim& p, int i, Tally& t) {
  std::vector<char> hex(2048 + 16, kOld);
  const std::int32_t r = KasoNetGetStatus(p.address().c_str(), hex.data(), 2, 2);
  const std::string want = HexOf(StatusOf(i));
  const bool ok = r == 1 && std::string(hex.data(), want.size()) == want && hex[want.size()] == kOld;
  Note(t, ok, "status " + std::to_string(i) + ": result " + std::to_string(r) + ", text " +
                  std::string(hex.data(), want.size()) + " instead of " + want);
}

struct Fleet {
  std::vector<std::unique_ptr<sim::PrinterSim>> printers;

  explicit Fleet(int n) {
    for (int i = 0; i < n; ++i) {
      sim::Config c;
      c.serve_print = false;
      c.status_reply = StatusOf(i);
      c.maker1 = Maker1Of(i);
      c.maker2 = Maker2Of(i);
      auto p = StartSim(c);
      if (!p) return;
      printers.push_back(std::move(p));
    }
  }
};

// Runs `jobs` (one per thread, printer i for thread i) side by side; thread i
// alternates between its jobs when it has more than one.
std::vector<Tally> RunThreads(const Fleet& fleet, const std::vector<std::vector<Job>>& jobs) {
  std::vector<Tally> tallies(jobs.size());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  Stopwatch clock;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const sim::PrinterSim& p = *fleet.printers[i];
      for (int k = 0; k < kCallsPerThread && clock.ms() < kDeadlineMs; ++k) {
        const Job job = jobs[i][static_cast<std::size_t>(k) % jobs[i].size()];
        if (job == Job::Info) InfoCall(p, static_cast<int>(i), tallies[i]);
        else StatusCall(p, static_cast<int>(i), tallies[i]);
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  return tallies;
}

void ExpectAllRight(const std::vector<Tally>& tallies) {
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    EXPECT_EQ(tallies[i].calls, kCallsPerThread) << "thread " << i << " ran out of time";
    EXPECT_EQ(tallies[i].wrong, 0) << "thread " << i << ", first: " << tallies[i].first_wrong;
  }
}

struct Mix {
  const char* name;
  std::vector<Job> per_thread;
};

void PrintTo(const Mix& m, std::ostream* os) { *os << m.name; }

class ManyThreads : public ::testing::TestWithParam<Mix> {};

TEST_P(ManyThreads, EachThreadGetsItsOwnPrintersAnswer) {
  Fleet fleet(kThreads);
  ASSERT_EQ(fleet.printers.size(), static_cast<std::size_t>(kThreads));
  const auto fds = OpenFds();
  SigpipeCounter sigpipes;

  const auto tallies = RunThreads(fleet, std::vector<std::vector<Job>>(kThreads, GetParam().per_thread));

  ExpectAllRight(tallies);
  for (int i = 0; i < kThreads; ++i) {
    const auto& p = *fleet.printers[static_cast<std::size_t>(i)];
    const bool info = std::count(GetParam().per_thread.begin(), GetParam().per_thread.end(), Job::Info) > 0;
    const bool status = std::count(GetParam().per_thread.begin(), GetParam().per_thread.end(), Job::Status) > 0;
    // Every request reached the thread's own printer, and only there.
    if (info) EXPECT_GT(p.InfoRequests(), 0) << "printer " << i;
    else EXPECT_EQ(p.InfoRequests(), 0) << "printer " << i;
    if (status) EXPECT_GT(p.StatusAccepted(), 0) << "printer " << i;
    else EXPECT_EQ(p.StatusAccepted(), 0) << "printer " << i;
    EXPECT_EQ(p.InfoRequests() + p.StatusAccepted(), kCallsPerThread) << "printer " << i;
  }
  EXPECT_EQ(sigpipes.count(), 0);
  EXPECT_EQ(OpenFds(), fds);
}

INSTANTIATE_TEST_SUITE_P(Exports, ManyThreads,
                         ::testing::Values(Mix{"ManufacturerInfo", {Job::Info}},
                                           Mix{"Status", {Job::Status}},
                                           Mix{"InfoAndStatusInterleaved", {Job::Info, Job::Status}}),
                         [](const auto& p) { return std::string(p.param.name); });

// The print channel on the main thread while the fleet is queried from the
// others: the receipts arrive whole and in order, and no query goes astray.
TEST(PrintAlongsideQueries, ChannelAndQueriesDoNotMeet) {
  Fleet fleet(kThreads);
  ASSERT_EQ(fleet.printers.size(), static_cast<std::size_t>(kThreads));
  sim::Config pc;
  pc.serve_status = false;
  pc.serve_info = false;
  auto printer = StartSim(pc);
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();

  std::vector<Tally> tallies;
  std::thread queries([&] {
    tallies = RunThreads(fleet, std::vector<std::vector<Job>>(kThreads, {Job::Status, Job::Info}));
  });
  constexpr int kReceipts = 60;
  int opened = 0, written = 0;
  Bytes expected;
  for (int k = 0; k < kReceipts; ++k) {
    std::string line = "receipt " + std::to_string(k) + " ";
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    opened += KasoNetWriteOpen(printer->address().c_str(), 2, 2);
    written += KasoNetWrite(text.data(), static_cast<std::int32_t>(line.size()));
    KasoNetWriteClose();
    line.back() = '\n';
    expected.insert(expected.end(), line.begin(), line.end());
    expected.push_back(0);
  }
  queries.join();

  EXPECT_EQ(opened, kReceipts);
  EXPECT_EQ(written, kReceipts);
  EXPECT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == kReceipts; }, 5000));
  EXPECT_EQ(printer->Printed(), expected);
  ExpectAllRight(tallies);
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace orvan::test
