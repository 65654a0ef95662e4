// orvan-printer-sim under a burst of connections, inside this process's own
// network namespace, whose listener counters no other test moves: the
// accept queue must not overflow, and no connection may lose its bytes or
// its log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using Clock = std::chrono::steady_clock;

// A counter of the TcpExt line pair of /proc/net/netstat (this namespace's);
// -1 when it cannot be read.
long long TcpExt(const std::string& name) {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value)
      if (key == name) return std::stoll(value);
  }
  return -1;
}

// One connection: connect within the time left, send PAYLOAD, close. False
// for any failure, which the caller reports.
bool SendOnce(const sockaddr_in& to, const std::string& payload, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bounds the connect too: a lost handshake would otherwise wait for the
  // kernel's own retries, minutes.
  timeval limit = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(payload.size());
  ::close(fd);
  return ok;
}

// The backlog of the listener on PORT, as the kernel reports it (ss's
// Send-Q of a listening socket); -1 when it cannot be read.
long long ListenerBacklog(int port) {
  const RunResult r = RunProgram({"/bin/sh", "-c", "ss -ltnH 'sport = :" + std::to_string(port) + "'"});
  std::istringstream in(r.out);
  std::string state;
  long long queued = -1, backlog = -1;
  if (r.exit_code != 0 || !(in >> state >> queued >> backlog)) return -1;
  return backlog;
}

long long SystemMostBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long long n = -1;
  in >> n;
  return n;
}

TEST(SimBurst, TwentyThousandConnectionsFromTwelveThreadsLoseNothing) {
  ORVAN_REQUIRE_NAMESPACE();
  constexpr int kThreads = 12;
  constexpr int kConnections = 20000;
  // Half a percent: a short accept queue drops thousands of such a burst's
  // handshakes and stalls it for minutes.
  constexpr long long kMostDrops = kConnections / 200;

  // This namespace is a system of its own, and the test its administrator:
  // it allows a queue that holds the whole burst, as a host built to take
  // bursts would. At the default 4096, twelve connectors on a machine of
  // many cores outrun any single accept loop (a plain C one included) in
  // bursts, and its drops then depend on the kernel's pace, not ours.
  { std::ofstream("/proc/sys/net/core/somaxconn") << 65535; }
  const long long allowed = SystemMostBacklog();
  ASSERT_GT(allowed, 0);

  TempDir out;
  const std::string printed = out.File("printed");
  // The log on, as a person runs it: two lines a connection. Every block a
  // connection's read takes is written whole, and each connection here is
  // one small write, which arrives in one piece on loopback: its line.
  SimProcess sim({"--print-output", printed, "--no-info"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  // The largest queue the system allows, whatever it is.
  EXPECT_EQ(ListenerBacklog(9100), allowed);
  EXPECT_EQ(ListenerBacklog(4000), allowed);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9100);
  ASSERT_EQ(::inet_pton(AF_INET, sim.address().c_str(), &to.sin_addr), 1);

  const long long drops_before = TcpExt("ListenDrops");
  const long long overflows_before = TcpExt("ListenOverflows");
  ASSERT_GE(drops_before, 0) << "no TcpExt ListenDrops in /proc/net/netstat";

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(60);
  std::atomic<int> next{0};
  std::atomic<int> sent{0};
  std::mutex failures_mu;
  std::vector<int> failures;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < kConnections && Clock::now() < deadline;) {
        if (SendOnce(to, "burst connection " + std::to_string(i) + "\n", deadline)) {
          sent.fetch_add(1);
        } else {
          std::lock_guard<std::mutex> lock(failures_mu);
          failures.push_back(i);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long long drops = TcpExt("ListenDrops") - drops_before;
  const long long overflows = TcpExt("ListenOverflows") - overflows_before;
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("listen_drops", std::to_string(drops));
  RecordProperty("listen_overflows", std::to_string(overflows));
  std::printf("burst: %d connections from %d threads in %.2f s, backlog %lld; ListenDrops +%lld, ListenOverflows +%lld\n",
              sent.load(), kThreads, seconds, allowed, drops, overflows);

  EXPECT_EQ(sent.load(), kConnections) << failures.size() << " connections failed, the first " << failures.front();
  EXPECT_LT(seconds, 60.0);
  EXPECT_LE(drops, kMostDrops) << "the listener dropped " << drops << " handshakes";

  // Every connection's bytes, each once, and nothing else.
  std::map<std::string, int> seen;
  EXPECT_TRUE(Eventually(
      [&] {
        std::istringstream in(ReadAll(printed));
        seen.clear();
        int lines = 0;
        for (std::string l; std::getline(in, l); ++lines) ++seen[l];
        return lines >= sent.load();
      },
      30000));
  int missing = 0, repeated = 0;
  for (int i = 0; i < kConnections; ++i) {
    auto it = seen.find("burst connection " + std::to_string(i));
    if (it == seen.end()) {
      ++missing;
      continue;
    }
    if (it->second != 1) ++repeated;
    seen.erase(it);
  }
  EXPECT_EQ(missing, static_cast<int>(failures.size()));
  EXPECT_EQ(repeated, 0);
  EXPECT_TRUE(seen.empty()) << seen.size() << " lines no client sent, such as '" << seen.begin()->first << "'";

  // The log, written off the accept path, is whole and in order at the stop:
  // for every connection its accepted line, then its end.
  ASSERT_EQ(sim.Stop(SIGTERM), 0);
  const std::string log = sim.Err();
  std::vector<int> state(kConnections + 1, 0);  // 0 none, 1 accepted, 2 ended
  int out_of_order = 0, accepted = 0, ended = 0;
  const std::regex line(R"(^\S+ \S+ print: connection (\d+) (accepted|closed by client, \d+ bytes)$)");
  std::istringstream lines(log);
  std::string last;
  for (std::string l; std::getline(lines, l); last = l) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    const int n = std::stoi(m[1]);
    if (n < 1 || n > kConnections) {
      ++out_of_order;
      continue;
    }
    const bool accept = m[2] == "accepted";
    if (accept ? state[n] != 0 : state[n] != 1) ++out_of_order;
    state[n] = accept ? 1 : 2;
    (accept ? accepted : ended) += 1;
  }
  EXPECT_EQ(accepted, sent.load());
  EXPECT_EQ(ended, sent.load());
  EXPECT_EQ(out_of_order, 0);
  EXPECT_NE(last.find("stopping on SIGTERM"), std::string::npos) << last;
}

}  // namespace
}  // namespace orvan::test
