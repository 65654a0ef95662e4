// The simulator as a generic ESC/POS printer, seen from a plain socket on
// its print port: DLE EOT n answered from the state in the real-time
// layout, also split across reads and while the paper is out; the fault
// modes of those answers; the receive buffer that fills while printing is
// stopped; automatic status turned on by GS a and off by ESC @; a printer
// that serves a limited number of sessions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_scanner.h"
#include "run_tool.h"
#include "status/status_codec.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using Clock = std::chrono::steady_clock;
using sim::Bytes;

const Bytes kQuery = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};

std::string Hex(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

std::int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A print client on a plain socket: what it sends goes as it is, what it
// reads is timed, every wait bounded.
class Client {
 public:
  explicit Client(const std::string& address, int send_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (send_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(9100);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = errno;
      Close();
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }
  int fd() const { return fd_; }

  bool Send(const Bytes& b) { return SendFrom(b, 0, 10000) == b.size(); }

  // Sends from `from` on, until all is sent or the socket stayed unwritable
  // for `stuck_ms`; where it got to.
  std::size_t SendFrom(const Bytes& b, std::size_t from, int stuck_ms) {
    while (from < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + from, b.size() - from, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        from += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return from;
      pollfd p = {fd_, POLLOUT, 0};
      if (::poll(&p, 1, stuck_ms) == 0) return from;
    }
    return from;
  }

  // Reads until `want` bytes came or `timeout_ms` passed; each read's size
  // in *reads when given.
  Bytes Read(std::size_t want, int timeout_ms, std::vector<std::size_t>* reads = nullptr) {
    Bytes got;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      std::uint8_t buf[256];
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - got.size()), MSG_DONTWAIT);
      if (n == 0) break;
      if (n < 0) continue;
      got.insert(got.end(), buf, buf + n);
      if (reads) reads->push_back(static_cast<std::size_t>(n));
    }
    return got;
  }

  // True when the peer reset the connection or closed it, within the time.
  bool EndedByPeer(int timeout_ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    std::uint8_t b;
    const ssize_t n = ::recv(fd_, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Connects, reporting the error.
int ConnectError(const std::string& address) {
  Client c(address);
  return c.ok() ? 0 : c.error();
}

// The reading of the four real-time replies that OrvanPrint documents,
// written out here on its own so that the simulator's reverse of it is
// checked, not repeated.
unsigned RealtimeFlags(const Bytes& r) {
  struct Bit {
    int flag;  // bit of the ORVAN_FLAG_* / codec order
    int reply;
    std::uint8_t mask;
    bool when_clear;
  };
  static const Bit kBits[] = {
      {0, 2, 0x40, false},  // unusual
      {1, 4, 0x20, false},  // paper end
      {2, 4, 0x0C, false},  // paper near end
      {3, 2, 0x04, false},  // cover open
      {4, 1, 0x04, true},   // drawer open: pin 3 clear
      {5, 3, 0x08, false},  // cutter error
      {6, 1, 0x08, false},  // busy
      {7, 2, 0x08, false},  // feed key
      {8, 3, 0x04, false},  // recoverable
      {9, 3, 0x40, false},  // auto-recoverable
      {10, 3, 0x20, false},  // unrecoverable
  };
  unsigned flags = 0;
  for (const Bit& b : kBits) {
    const bool any = (r[static_cast<std::size_t>(b.reply - 1)] & b.mask) != 0;
    if (any != b.when_clear) flags |= 1u << b.flag;
  }
  return flags;
}

Bytes Replies(const Bytes& state) {
  Bytes r;
  for (int n = 1; n <= 4; ++n) r.push_back(sim::RealtimeStatusByte(state, n));
  return r;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Pattern(std::size_t size, int seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + static_cast<std::size_t>(seed) * 7 + i / 251) & 0xFF);
  return b;
}

// A printer that has the print port only, as most network receipt
// printers do.
sim::Config Generic() {
  sim::Config c;
  c.serve_status = false;
  c.serve_info = false;
  return c;
}

// ------------------------------------------------------------ the layout

// Every state's real-time replies read back, by that reading, to the
// flags the status codec reads from its port-4000 bytes, and never to
// "unrecoverable"; each has the fixed bits. Each flag's byte is gone
// through whole, under the other bytes at random.
TEST(SimRealtimeLayout, ReadsBackToTheCodecsFlags) {
  std::mt19937 rng(23);
  int checked = 0;
  for (int byte = 0; byte < 4; ++byte) {
    for (int v = 0; v < 256; ++v) {
      for (int other = 0; other < 16; ++other) {
        Bytes state(4);
        for (auto& b : state) b = static_cast<std::uint8_t>(other == 0 ? 0 : rng());
        state[static_cast<std::size_t>(byte)] = static_cast<std::uint8_t>(v);
        const Bytes r = Replies(state);
        for (std::uint8_t b : r) ASSERT_EQ(b & 0x93, 0x12) << Hex(state);
        ASSERT_EQ(RealtimeFlags(r), status::FlagBits(state.data())) << Hex(state) << " -> " << Hex(r);
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 4 * 256 * 16);
}

TEST(SimRealtimeLayout, KnownStates) {
  const struct {
    const char* state;
    const char* replies;
  } kCases[] = {
      {"fine", "16121212"},         {"paper-end", "16121232"}, {"paper-near-end", "1612121E"},
      {"cover-open", "16161212"},   {"drawer-open", "12121212"}, {"busy", "1E121212"},
      {"cutter-error", "16121A12"}, {"00", "12521212"},        // one byte: unusual, drawer open
      {"56604C03", "161A5632"},
  };
  for (const auto& c : kCases) {
    Bytes state;
    ASSERT_TRUE(sim::ParseState(c.state, &state)) << c.state;
    EXPECT_EQ(Hex(Replies(state)), c.replies) << c.state;
  }
}

TEST(SimRealtimeLayout, AutomaticStatusFrameHasItsFixedBits) {
  for (int v = 0; v < 256; ++v) {
    const auto b = static_cast<std::uint8_t>(v);
    const Bytes f = sim::AutomaticStatusFrame({b, b, b, b});
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0] & 0x93, 0x10) << v;
    EXPECT_EQ(f[0] & 0x6C, b & 0x6C) << v;
    for (int i = 1; i < 4; ++i) {
      EXPECT_EQ(f[static_cast<std::size_t>(i)] & 0x90, 0) << v;
      EXPECT_EQ(f[static_cast<std::size_t>(i)], b & 0x6F) << v;
    }
  }
  EXPECT_EQ(Hex(sim::AutomaticStatusFrame({0x16, 0x00, 0x0C})), "14000C00");
}

// ------------------------------------------------------------ the answers

// The query in one write, a byte a write, and split at every place: the
// same four replies, from the state as it is at the query.
TEST(SimRealtime, AnswersTheQueryHoweverItIsSplit) {
  auto printer = StartSim(Generic());
  ASSERT_TRUE(printer);
  ASSERT_TRUE(printer->SetState("cover-open"));
  Client client(printer->address());
  ASSERT_TRUE(client.ok());
  int asked = 0;
  std::uint64_t sent = 0;
  for (std::size_t cut = 0; cut <= kQuery.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ASSERT_TRUE(client.Send(Bytes(kQuery.begin(), kQuery.begin() + static_cast<long>(cut))));
    sent += cut;
    // The first part is read (into the buffer: the cover is open) before
    // the rest goes.
    const int whole = asked + static_cast<int>(cut / 3);
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintHeld() == sent && printer->RealtimeQueries() == whole; },
                                 5000))
        << printer->PrintHeld() << " held, " << printer->RealtimeQueries() << " queries";
    ASSERT_TRUE(client.Send(Bytes(kQuery.begin() + static_cast<long>(cut), kQuery.end())));
    sent += kQuery.size() - cut;
    EXPECT_EQ(Hex(client.Read(4, 5000)), "16161212");
    asked += 4;
  }
  // A byte a write, and a stray DLE and a DLE EOT that asks for nothing
  // in the way: only whole queries are answered.
  for (std::uint8_t b : Cat({{0x10, 0x10, 0x04, 0x05, 0x10, 0x04}, {0x10, 0x04, 0x04}}))
    ASSERT_TRUE(client.Send({b}));
  EXPECT_EQ(Hex(client.Read(1, 5000)), "12");
  EXPECT_TRUE(client.Read(1, 200).empty());
  EXPECT_EQ(printer->RealtimeQueries(), asked + 1);
}

// The state set, the reply of the next query changes; written to the state
// file, the very next query sees it, before the file is watched again.
TEST(SimRealtime, FollowsTheState) {
  TempDir dir;
  const std::string state = dir.Write("state", "fine");
  sim::Config c = Generic();
  c.state_file = state;
  c.state_poll_ms = 60000;  // only the query reads the file
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  Client client(printer->address());
  ASSERT_TRUE(client.ok());
  const struct {
    const char* text;
    const char* replies;
  } kSteps[] = {{"fine", "16121212"}, {"busy", "1E121212"}, {"16080300", "16121A1E"}, {"paper-end", "16121232"},
                {"fine", "16121212"}};
  for (const auto& s : kSteps) {
    dir.Write("state", s.text);
    ASSERT_TRUE(client.Send(kQuery));
    EXPECT_EQ(Hex(client.Read(4, 5000)), s.replies) << s.text;
  }
  ASSERT_TRUE(printer->SetState("drawer-open"));
  ASSERT_TRUE(client.Send(kQuery));
  EXPECT_EQ(Hex(client.Read(4, 5000)), "12121212");
}

// Out of paper, the printer prints nothing but answers at once, and the
// queries are part of the job when it prints: the job stays exact.
TEST(SimRealtime, AnswersWhilePausedAndKeepsTheQueriesInTheJob) {
  TempDir dir;
  sim::Config c = Generic();
  c.jobs_dir = dir.File("jobs");
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  ASSERT_TRUE(printer->SetState("paper-end"));
  Client client(printer->address());
  ASSERT_TRUE(client.ok());
  const Bytes text = {'a', 'b', 'c', '\n'};
  ASSERT_TRUE(client.Send(Cat({text, kQuery})));
  EXPECT_EQ(Hex(client.Read(4, 5000)), "16121232");
  EXPECT_EQ(printer->PrintedBytes(), 0u);
  EXPECT_EQ(printer->PrintHeld(), text.size() + kQuery.size());
  ASSERT_TRUE(printer->SetState("cover-open"));
  ASSERT_TRUE(client.Send(Cat({kQuery, text})));
  EXPECT_EQ(Hex(client.Read(4, 5000)), "16161212");
  EXPECT_EQ(printer->PrintedBytes(), 0u);
  ASSERT_TRUE(printer->SetState("fine"));
  ASSERT_TRUE(client.Send(kQuery));
  EXPECT_EQ(Hex(client.Read(4, 5000)), "16121212");
  client.Close();
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 10000));
  const Bytes job = Cat({text, kQuery, kQuery, text, kQuery});
  EXPECT_EQ(Hex(printer->PrintConnections()[0]), Hex(job));
  const std::string kept = ReadAll(dir.File("jobs/job-0001.bin"));
  EXPECT_EQ(Hex(Bytes(kept.begin(), kept.end())), Hex(job));
  EXPECT_EQ(printer->PrintHeld(), 0u);
}

// Unless told, only a printer without the status service answers: one of
// the family reads the query as data and says nothing, as it always did.
// Every printer answers by default, with the status service or without;
// told to keep silent, it answers nothing.
TEST(SimRealtime, AnswersByDefaultWithOrWithoutTheStatusService) {
  for (const bool status : {false, true}) {
    sim::Config c;
    c.serve_status = status;
    auto printer = StartSim(c);
    ASSERT_TRUE(printer);
    Client client(printer->address());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(kQuery));
    ASSERT_TRUE(printer->WaitFor([&] { return printer->RealtimeQueries() == 4; }, 5000));
    EXPECT_EQ(Hex(client.Read(4, 5000)), "16121212") << status;
    client.Close();
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 5000));
    EXPECT_EQ(Hex(printer->PrintConnections()[0]), Hex(kQuery));
    printer->SetRealtimeMode(sim::RealtimeMode::Silent);
    Client again(printer->address());
    ASSERT_TRUE(again.Send(kQuery));
    ASSERT_TRUE(printer->WaitFor([&] { return printer->RealtimeQueries() == 8; }, 5000));
    EXPECT_EQ(Hex(again.Read(4, 300)), "") << status;
  }
}

// ------------------------------------------------------------ fault modes

struct ModeCase {
  const char* name;
  sim::RealtimeMode mode;
  // Checks what a client reads after the query (sent at `asked`); the
  // printer is in the state "fine" (16121212), with 100 ms for slow and
  // split.
  std::function<void(Client&, Clock::time_point asked)> check;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class SimRealtimeMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SimRealtimeMode, AnswersAsItsModeSays) {
  const ModeCase& m = GetParam();
  sim::Config c;
  c.realtime_mode = m.mode;
  c.status_delay_ms = 100;
  c.trickle_interval_ms = 100;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  Client client(printer->address());
  ASSERT_TRUE(client.ok());
  if (m.mode == sim::RealtimeMode::Stale) {
    // Before any question, an answer is waiting: DLE EOT 4's.
    EXPECT_EQ(Hex(client.Read(1, 5000)), "12");
  }
  const auto asked = Clock::now();
  ASSERT_TRUE(client.Send(kQuery));
  m.check(client, asked);
  EXPECT_TRUE(client.Read(1, 200).empty()) << "more than the mode sends";
  EXPECT_EQ(printer->RealtimeQueries(), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SimRealtimeMode,
    ::testing::Values(
        ModeCase{"reply", sim::RealtimeMode::Reply,
                 [](Client& c, Clock::time_point) { EXPECT_EQ(Hex(c.Read(4, 5000)), "16121212"); }},
        ModeCase{"silent", sim::RealtimeMode::Silent,
                 [](Client& c, Clock::time_point) { EXPECT_TRUE(c.Read(1, 500).empty()); }},
        // A byte a write, 100 ms apart: the last cannot come before 300 ms. (The
// simulator's waits are counted in whole milliseconds, so each may end
// up to one early.)
        ModeCase{"split", sim::RealtimeMode::Split,
                 [](Client& c, Clock::time_point asked) {
                   std::vector<std::size_t> reads;
                   EXPECT_EQ(Hex(c.Read(4, 5000, &reads)), "16121212");
                   EXPECT_GE(MsSince(asked), 297);
                   EXPECT_GE(reads.size(), 2u);
                 }},
        ModeCase{"slow", sim::RealtimeMode::Slow,
                 [](Client& c, Clock::time_point asked) {
                   EXPECT_EQ(Hex(c.Read(1, 5000)), "16");
                   EXPECT_GE(MsSince(asked), 99);
                   EXPECT_EQ(Hex(c.Read(3, 5000)), "121212");
                   EXPECT_GE(MsSince(asked), 396);
                 }},
        ModeCase{"garbage", sim::RealtimeMode::Garbage,
                 [](Client& c, Clock::time_point) {
                   const Bytes r = c.Read(4, 5000);
                   EXPECT_EQ(Hex(r), "96929292");
                   for (std::uint8_t b : r) EXPECT_NE(b & 0x93, 0x12);
                 }},
        ModeCase{"stale", sim::RealtimeMode::Stale,
                 [](Client& c, Clock::time_point) { EXPECT_EQ(Hex(c.Read(4, 5000)), "16121212"); }},
        // r1, the frame of "fine" (14000000), XOFF, then r2 to r4.
        ModeCase{"asb-between", sim::RealtimeMode::AsbBetween,
                 [](Client& c, Clock::time_point) { EXPECT_EQ(Hex(c.Read(9, 5000)), "1614000000" "13121212"); }}),
    [](const ::testing::TestParamInfo<ModeCase>& i) {
      std::string n = i.param.name;
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// ------------------------------------------------------------ the buffer

// True when the condition stays false for the whole time.
bool StaysFalse(const std::function<bool()>& condition, int ms) { return !Eventually(condition, ms); }

// Out of paper before the job: the printer answers the query, then takes
// exactly its buffer's worth of a 64 KiB job and no more, so the sender
// blocks after that and the socket buffers; with the paper back the job
// completes, exact, the query in it.
TEST(SimBuffer, PaperOutBeforeTheJob) {
  for (const std::size_t buffer : {std::size_t{0}, std::size_t{4096}, std::size_t{10000}}) {
    SCOPED_TRACE("buffer " + std::to_string(buffer));
    sim::Config c = Generic();
    c.print_buffer = buffer;
    c.print_receive_buffer = 4096;
    auto printer = StartSim(c);
    ASSERT_TRUE(printer);
    ASSERT_TRUE(printer->SetState("paper-end"));
    Client client(printer->address(), 4096);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(kQuery));
    // With no buffer not even the query gets in.
    EXPECT_EQ(Hex(client.Read(4, buffer > 0 ? 5000 : 300)), buffer > 0 ? "16121232" : "");
    const Bytes job = Pattern(64 << 10, 3);
    const std::size_t offered = client.SendFrom(job, 0, 300);
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintHeld() == (buffer ? buffer : 0); }, 5000))
        << printer->PrintHeld();
    EXPECT_LT(offered, job.size()) << "the sender never blocked";
    EXPECT_GE(offered + kQuery.size(), buffer);
    // The buffer and the two sockets' few kilobytes, not the job.
    EXPECT_LT(offered, buffer + (40u << 10));
    // Offered more, the printer takes none of it. (The system may still
    // let a little into the sockets, as their queues are compacted.)
    const std::size_t more = client.SendFrom(job, offered, 50);
    EXPECT_TRUE(StaysFalse([&] { return printer->PrintHeld() != buffer || printer->PrintedBytes() > 0; }, 300));
    ASSERT_TRUE(printer->SetState("fine"));
    ASSERT_EQ(client.SendFrom(job, more, 10000), job.size());
    // Read at last, the query is answered at last, with the paper back;
    // and read before the close, whose reset would drop the job's end.
    if (buffer == 0) {
      EXPECT_EQ(Hex(client.Read(4, 5000)), "16121212");
    }
    client.Close();
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 10000));
    EXPECT_TRUE(printer->PrintConnections()[0] == Cat({kQuery, job}));
    EXPECT_EQ(printer->PrintHeld(), 0u);
  }
}

// Out of paper in the middle of a 64 KiB job: what was printed stays as it
// was, the buffer fills and the sender stops; the queries among the held
// bytes are answered, and all of it prints once the cover is shut.
TEST(SimBuffer, PaperOutInTheMiddleOfTheJob) {
  sim::Config c = Generic();
  c.print_receive_buffer = 4096;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  Client client(printer->address(), 4096);
  ASSERT_TRUE(client.ok());
  const Bytes job = Pattern(64 << 10, 4);
  const std::size_t first = 16 << 10;
  ASSERT_EQ(client.SendFrom(Bytes(job.begin(), job.begin() + first), 0, 10000), first);
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintedBytes() == first; }, 5000));
  ASSERT_TRUE(printer->SetState("cover-open"));
  const Bytes rest = Cat({kQuery, Bytes(job.begin() + first, job.end())});
  const std::size_t offered = client.SendFrom(rest, 0, 300);
  EXPECT_EQ(Hex(client.Read(4, 5000)), "16161212");
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintHeld() == 4096; }, 5000)) << printer->PrintHeld();
  EXPECT_LT(offered, rest.size());
  EXPECT_LT(offered, std::size_t{4096 + (40 << 10)});
  const std::size_t more = client.SendFrom(rest, offered, 50);
  EXPECT_TRUE(StaysFalse([&] { return printer->PrintHeld() != 4096 || printer->PrintedBytes() != first; }, 300));
  ASSERT_TRUE(printer->SetState("fine"));
  ASSERT_EQ(client.SendFrom(rest, more, 10000), rest.size());
  client.Close();
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 10000));
  EXPECT_TRUE(printer->PrintConnections()[0] == Cat({Bytes(job.begin(), job.begin() + first), rest}));
}

// A sender that closes while its job waits in the buffer: the job prints
// when the paper returns, and only then is the connection over.
TEST(SimBuffer, ClosedWhileHeldPrintsLater) {
  TempDir dir;
  sim::Config c = Generic();
  c.jobs_dir = dir.File("jobs");
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  ASSERT_TRUE(printer->SetState("paper-end"));
  const Bytes job = Cat({{'o', 'k', '\n'}, kQuery});
  {
    Client client(printer->address());
    ASSERT_TRUE(client.Send(job));
    EXPECT_EQ(client.Read(4, 5000).size(), 4u);
  }
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintHeld() == job.size(); }, 5000));
  EXPECT_TRUE(StaysFalse([&] { return printer->PrintClosed() > 0; }, 200));
  ASSERT_TRUE(printer->SetState("fine"));
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 5000));
  const std::string kept = ReadAll(dir.File("jobs/job-0001.bin"));
  EXPECT_EQ(Hex(Bytes(kept.begin(), kept.end())), Hex(job));
}

// ------------------------------------------------------------ automatic status

// GS a on: a frame at once, then one at every change of state (none when
// it stays the same), paused or not; ESC @ and GS a 0 end them. Another
// connection, which never asked, hears nothing.
TEST(SimAutomaticStatus, OnAtOnceAndAtEveryChangeUntilReset) {
  for (const Bytes& off : {Bytes{0x1B, 0x40}, Bytes{0x1D, 0x61, 0x00}}) {
    SCOPED_TRACE(Hex(off));
    auto printer = StartSim(Generic());
    ASSERT_TRUE(printer);
    Client asking(printer->address()), other(printer->address());
    ASSERT_TRUE(asking.ok() && other.ok());
    ASSERT_TRUE(asking.Send({'h', 'i', 0x1D, 0x61, 0xFF}));
    EXPECT_EQ(Hex(asking.Read(4, 5000)), "14000000");
    ASSERT_TRUE(printer->SetState("paper-end"));
    EXPECT_EQ(Hex(asking.Read(4, 5000)), "14000C00");
    ASSERT_TRUE(printer->SetState("paper-end"));
    ASSERT_TRUE(printer->SetState("16000C00"));
    ASSERT_TRUE(printer->SetState("56604C03"));
    EXPECT_EQ(Hex(asking.Read(4, 5000)), "54604C03");
    // A query in between is answered in its place.
    ASSERT_TRUE(asking.Send(kQuery));
    EXPECT_EQ(Hex(asking.Read(4, 5000)), "161A5632");
    ASSERT_TRUE(printer->SetState("fine"));
    EXPECT_EQ(Hex(asking.Read(4, 5000)), "14000000");
    ASSERT_TRUE(asking.Send(off));
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintedBytes() == 5 + 12 + off.size(); }, 5000));
    ASSERT_TRUE(printer->SetState("busy"));
    ASSERT_TRUE(printer->SetState("cover-open"));
    EXPECT_TRUE(asking.Read(1, 300).empty());
    EXPECT_TRUE(other.Read(1, 10).empty());
  }
}

// GS a sent while the paper is out waits in the buffer with the rest: it
// takes effect when it prints.
TEST(SimAutomaticStatus, HeldWhilePausedTakesEffectWhenPrinted) {
  auto printer = StartSim(Generic());
  ASSERT_TRUE(printer);
  ASSERT_TRUE(printer->SetState("paper-end"));
  Client client(printer->address());
  ASSERT_TRUE(client.Send({0x1D, 0x61, 0x01}));
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintHeld() == 3; }, 5000));
  EXPECT_TRUE(client.Read(1, 200).empty());
  ASSERT_TRUE(printer->SetState("fine"));
  EXPECT_EQ(Hex(client.Read(4, 5000)), "14000000");
}

// A printer of the status-service family, left to its default, takes GS a
// as data.
TEST(SimAutomaticStatus, NotOnASilentPrinter) {
  sim::Config c;
  c.realtime_mode = sim::RealtimeMode::Silent;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  Client client(printer->address());
  ASSERT_TRUE(client.Send({0x1D, 0x61, 0x01}));
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintedBytes() == 3; }, 5000));
  ASSERT_TRUE(printer->SetState("paper-end"));
  EXPECT_TRUE(client.Read(1, 300).empty());
}

// ------------------------------------------------------------ sessions

struct BusyCase {
  const char* name;
  sim::BusyMode mode;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class SimSessions : public ::testing::TestWithParam<BusyCase> {};

// A one-session printer: the second connection is refused, reset, or left
// waiting unread while the first is open; the first is served throughout,
// and once it ends, the next one is.
TEST_P(SimSessions, OneAtATime) {
  const sim::BusyMode mode = GetParam().mode;
  sim::Config c = Generic();
  c.print_sessions = 1;
  c.busy_mode = mode;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  auto first = std::make_unique<Client>(printer->address());
  ASSERT_TRUE(first->ok());
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintSessions() == 1; }, 5000));
  std::unique_ptr<Client> second;
  switch (mode) {
    case sim::BusyMode::Refuse:
      EXPECT_EQ(ConnectError(printer->address()), ECONNREFUSED);
      break;
    case sim::BusyMode::Reset: {
      Client extra(printer->address());
      ASSERT_TRUE(extra.ok());
      EXPECT_TRUE(extra.EndedByPeer(5000));
      EXPECT_EQ(printer->PrintTurnedAway(), 1);
      break;
    }
    case sim::BusyMode::Wait:
      second = std::make_unique<Client>(printer->address());
      ASSERT_TRUE(second->ok());
      ASSERT_TRUE(second->Send({'2', 0x10, 0x04, 0x01}));
      ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintAccepted() == 2; }, 5000));
      EXPECT_TRUE(StaysFalse([&] { return printer->PrintedBytes() > 0; }, 300));
      EXPECT_TRUE(second->Read(1, 10).empty()) << "a waiting connection was answered";
      break;
  }
  // The session itself goes on as ever.
  ASSERT_TRUE(first->Send(Cat({{'1'}, kQuery})));
  EXPECT_EQ(Hex(first->Read(4, 5000)), "16121212");
  EXPECT_EQ(printer->PrintSessions(), 1);
  first.reset();
  if (mode != sim::BusyMode::Wait) {
    // Once the session is over (and, for refuse, the printer listens
    // again), the next is served.
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintSessions() == 0; }, 5000));
    ASSERT_TRUE(Eventually(
        [&] {
          second = std::make_unique<Client>(printer->address());
          return second->ok();
        },
        5000));
    ASSERT_TRUE(second->Send({'2', 0x10, 0x04, 0x01}));
  }
  EXPECT_EQ(Hex(second->Read(1, 5000)), "16");
  second.reset();
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintSessions() == 0 && printer->PrintClosed() >= 2; }, 5000));
  const auto conns = printer->PrintConnections();
  EXPECT_EQ(Hex(conns.front()), Hex(Cat({{'1'}, kQuery})));
  EXPECT_EQ(Hex(conns.back()), "32100401");
  EXPECT_EQ(printer->PrintTurnedAway(), mode == sim::BusyMode::Reset ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Busy, SimSessions,
                         ::testing::Values(BusyCase{"refuse", sim::BusyMode::Refuse},
                                           BusyCase{"reset", sim::BusyMode::Reset},
                                           BusyCase{"wait", sim::BusyMode::Wait}),
                         [](const ::testing::TestParamInfo<BusyCase>& i) { return std::string(i.param.name); });

// A stop ends the connections that wait for a session too.
TEST(SimSessionsStop, EndsWaitingConnections) {
  sim::Config c = Generic();
  c.print_sessions = 1;
  c.busy_mode = sim::BusyMode::Wait;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  Client a(printer->address()), b(printer->address());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintAccepted() == 2; }, 5000));
  Stopwatch w;
  printer->Stop();
  EXPECT_LT(w.ms(), 2000);
  EXPECT_TRUE(b.EndedByPeer(2000));
}

// The program takes the mode from its command line, and answers from
// --status-hex.
TEST(SimRealtimeProgram, ModeAndStateFromTheCommandLine) {
  SimProcess p({"--no-status", "--no-info", "--quiet", "--print-output", "/dev/null", "--status-hex", "16000300",
                "--realtime-mode", "garbage"});
  ASSERT_TRUE(p.ok()) << p.error();
  Client client(p.address());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send(kQuery));
  EXPECT_EQ(Hex(client.Read(4, 5000)), "9692929E");
  EXPECT_EQ(p.Stop(), 0);
}

// The program's buffer and session limit: with --buffer 100 and the paper
// out, a query behind 50 bytes is answered at once, one behind 200 only
// once the paper is back; with --sessions 1 a second connect is refused.
TEST(SimRealtimeProgram, BufferAndSessionsFromTheCommandLine) {
  for (const std::size_t junk : {std::size_t{50}, std::size_t{200}}) {
    SCOPED_TRACE(std::to_string(junk) + " bytes before the query");
    TempDir dir;
    const std::string state = dir.Write("state", "paper-end\n");
    SimProcess p({"--no-status", "--no-info", "--quiet", "--print-output", "/dev/null", "--buffer", "100", "--sessions",
                  "1", "--state-file", state});
    ASSERT_TRUE(p.ok()) << p.error();
    Client client(p.address());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(Cat({Bytes(junk, 'x'), kQuery})));
    if (junk < 100) {
      EXPECT_EQ(Hex(client.Read(4, 5000)), "16121232");
    } else {
      EXPECT_TRUE(client.Read(1, 500).empty());
    }
    EXPECT_EQ(ConnectError(p.address()), ECONNREFUSED);
    dir.Write("state", "fine\n");
    if (junk >= 100) {
      EXPECT_EQ(Hex(client.Read(4, 5000)), "16121212");
    }
    client.Close();
    EXPECT_EQ(p.Stop(), 0);
  }
}

TEST(SimRealtimeProgram, RefusesUnknownModes) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--realtime-mode", "chatty"}, {"--busy", "shout", "--sessions", "1"},
        {"--busy", "wait"}, {"--sessions", "0"}, {"--buffer", "-1"}}) {
    std::vector<std::string> argv = {SimPath(), "--address", "auto"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.timeout_ms = 5000;
    const RunResult r = RunProgram(argv, o);
    EXPECT_EQ(r.exit_code, 2) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("orvan-printer-sim: "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace orvan::test
