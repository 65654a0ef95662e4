// Real-time status over the print port (orvan_realtime_status,
// orvan_channel_status) through the shared library, against simulators on
// loopback: an error code for each cause within its limit, *status zero
// after any error, no descriptor left behind, and a channel that carries
// jobs and questions alike.
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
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

// A printer with only the print port, answering as MODE says.
sim::Config Generic(sim::RealtimeMode mode = sim::RealtimeMode::Reply) {
  sim::Config c;
  c.serve_status = c.serve_info = false;
  c.realtime_mode = mode;
  return c;
}

// A printer that reads the query and never answers.
sim::Config Silent() { return Generic(sim::RealtimeMode::Silent); }

// The four replies the simulator sends for its state.
Bytes RepliesFor(const Bytes& state) {
  return {sim::RealtimeStatusByte(state, 1), sim::RealtimeStatusByte(state, 2), sim::RealtimeStatusByte(state, 3),
          sim::RealtimeStatusByte(state, 4)};
}

std::string HexOf(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t x : b) s += std::string(1, d[x >> 4]) + d[x & 15];
  return s;
}

// An answer as the library reports it: four bytes, their hex, nothing after.
void ExpectAnswer(const OrvanStatus& st, const Bytes& replies, const std::string& what) {
  ASSERT_EQ(st.reply_size, 4) << what;
  EXPECT_EQ(HexOf(Bytes(st.reply, st.reply + 4)), HexOf(replies)) << what;
  EXPECT_EQ(std::string(st.hex), HexOf(replies)) << what;
  EXPECT_TRUE(std::all_of(st.reply + 4, st.reply + sizeof st.reply, [](unsigned char b) { return b == 0; })) << what;
}

// The descriptor that a call added: the channel's socket.
int AddedFd(const std::set<int>& before) {
  int found = -1;
  for (int fd : OpenFds())
    if (!before.count(fd)) found = found < 0 ? fd : -2;
  return found;
}

int Waiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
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
      {"every reply with bit 7 set", [] { return Generic(sim::RealtimeMode::Garbage); }, "", ORVAN_E_PROTOCOL, 0,
       1000},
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

// A silent printer's channel takes the rest of the job, and the queries are
// twelve bytes of it between the job's own.
TEST(RealtimeChannel, SilenceLeavesTheChannelToTheJob) {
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

// ------------------------------------------------------------ answers

// The same state read both ways gives the same ten flags: orvan_status on
// port 4000, orvan_realtime_status and orvan_channel_status on the print
// port, for every preset and for states drawn at random (seeded), and the
// replies are the simulator's for that state. UNRECOVERABLE, which a
// port-4000 state cannot hold, stays clear.
TEST(RealtimeStatus, FlagsAgreeWithPort4000) {
  sim::Config c;
  c.realtime_mode = sim::RealtimeMode::Reply;  // and the status service too
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  OrvanChannel* ch = nullptr;
  ASSERT_EQ(orvan_open(printer->address().c_str(), 1000, 1000, &ch), ORVAN_OK);
  std::vector<std::pair<std::string, Bytes>> states;
  for (const auto& p : sim::StatusPresets()) states.push_back(p);
  std::mt19937 rng(2323);
  for (int i = 0; i < 120; ++i)
    states.push_back({"random " + std::to_string(i),
                      {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                       static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())}});
  unsigned seen_set = 0, seen_clear = 0;
  for (const auto& [name, state] : states) {
    printer->SetStatusReply(state);
    OrvanStatus port4000, fresh, on_channel;
    ASSERT_EQ(orvan_status(printer->address().c_str(), 1000, 1000, &port4000), ORVAN_OK) << name;
    ASSERT_EQ(orvan_realtime_status(printer->address().c_str(), 1000, 1000, &fresh), ORVAN_OK) << name;
    ASSERT_EQ(orvan_channel_status(ch, 1000, &on_channel), ORVAN_OK) << name;
    ExpectAnswer(fresh, RepliesFor(state), name);
    ExpectAnswer(on_channel, RepliesFor(state), name + ", on the channel");
    EXPECT_EQ(fresh.flags, port4000.flags) << name << " (" << HexOf(state) << " read as " << fresh.hex << ")";
    EXPECT_EQ(on_channel.flags, port4000.flags) << name;
    EXPECT_EQ(fresh.flags & ORVAN_FLAG_UNRECOVERABLE, 0u) << name;
    seen_set |= fresh.flags;
    seen_clear |= ~fresh.flags;
  }
  EXPECT_EQ(seen_set & 0x3FFu, 0x3FFu) << "some flag was never set";
  EXPECT_EQ(seen_clear & 0x3FFu, 0x3FFu) << "some flag was never clear";
  orvan_close(ch);
  EXPECT_EQ(OpenFds(), fds);
}

struct ModeCase {
  const char* name;
  sim::RealtimeMode mode;
  int delay_ms;  // the simulator's wait before each reply (slow)
  int reply_ms;
  int error;
  std::int64_t min_ms, max_ms;
  bool channel_closed;  // after the error, on a channel
};

// The printer's ways of answering, on a fresh connection and on a channel:
// the right four replies however they come, within the limit, an error for
// what breaks the protocol or comes too late, and a channel that is closed
// exactly when part of the answer had come.
TEST(RealtimeStatus, EachWayOfAnswering) {
  const Bytes state = sim::StatusPresets().at("paper-near-end");
  const ModeCase cases[] = {
      {"in one write", sim::RealtimeMode::Reply, 0, 1000, ORVAN_OK, 0, 1000, false},
      {"a byte a write", sim::RealtimeMode::Split, 0, 1000, ORVAN_OK, 50, 1000, false},
      {"a frame and an XOFF between two replies", sim::RealtimeMode::AsbBetween, 0, 1000, ORVAN_OK, 0, 1000, false},
      {"slow, within the limit", sim::RealtimeMode::Slow, 40, 1000, ORVAN_OK, 150, 1000, false},
      {"slow, past the limit with two replies in", sim::RealtimeMode::Slow, 120, 300, ORVAN_E_NO_REPLY, 290, 1000,
       true},
      {"slow, past the limit before the first reply", sim::RealtimeMode::Slow, 600, 300, ORVAN_E_NO_REPLY, 290, 1000,
       false},
      {"garbage", sim::RealtimeMode::Garbage, 0, 1000, ORVAN_E_PROTOCOL, 0, 1000, true},
      {"silent", sim::RealtimeMode::Silent, 0, 300, ORVAN_E_NO_REPLY, 290, 1000, false},
  };
  SigpipeCounter pipes;
  for (const ModeCase& c : cases) {
    sim::Config cfg = Generic(c.mode);
    cfg.status_delay_ms = c.delay_ms;
    cfg.status_reply = state;
    auto printer = StartSim(cfg);
    ASSERT_TRUE(printer) << c.name;
    const auto fds = OpenFds();
    OrvanStatus st;
    std::memset(&st, 0x5A, sizeof st);
    Stopwatch t;
    EXPECT_EQ(orvan_realtime_status(printer->address().c_str(), 1000, c.reply_ms, &st), c.error) << c.name;
    EXPECT_GE(t.ms(), c.min_ms) << c.name;
    EXPECT_LT(t.ms(), c.max_ms) << c.name;
    if (c.error == ORVAN_OK) ExpectAnswer(st, RepliesFor(state), c.name);
    else EXPECT_TRUE(AllZero(st)) << c.name;
    EXPECT_EQ(OpenFds(), fds) << c.name;

    OrvanChannel* ch = nullptr;
    ASSERT_EQ(orvan_open(printer->address().c_str(), 1000, 1000, &ch), ORVAN_OK) << c.name;
    const auto with_channel = OpenFds();
    Stopwatch u;
    EXPECT_EQ(orvan_channel_status(ch, c.reply_ms, &st), c.error) << c.name << ", on a channel";
    EXPECT_GE(u.ms(), c.min_ms) << c.name << ", on a channel";
    EXPECT_LT(u.ms(), c.max_ms) << c.name << ", on a channel";
    if (c.error == ORVAN_OK) ExpectAnswer(st, RepliesFor(state), std::string(c.name) + ", on a channel");
    if (c.channel_closed) {
      EXPECT_EQ(OpenFds(), fds) << c.name << ": the channel's socket is still open";
      EXPECT_EQ(orvan_send(ch, "x", 1), ORVAN_E_CLOSED) << c.name;
    } else {
      EXPECT_EQ(OpenFds(), with_channel) << c.name;
      EXPECT_EQ(orvan_send(ch, "x", 1), ORVAN_OK) << c.name << ": the channel did not stay usable";
    }
    orvan_close(ch);
    EXPECT_EQ(OpenFds(), fds) << c.name;
  }
  EXPECT_EQ(pipes.count(), 0);
}

// A reply that was waiting before the question (the simulator sends DLE EOT
// 4's reply as soon as it accepts) is never read as the answer on a
// channel: once it is there, the answer is the four replies asked for, not
// shifted by one. On a fresh connection the same byte comes right after the
// connect; orvan_realtime_status throws it away when it is there before the
// query goes out and otherwise takes it for r1 (OrvanPrint.h says so), and
// nothing else: never an error, never other bytes.
TEST(RealtimeStatus, AStaleReplyIsNotTheAnswer) {
  sim::Config cfg = Generic(sim::RealtimeMode::Stale);
  cfg.status_reply = sim::StatusPresets().at("paper-near-end");
  const Bytes replies = RepliesFor(cfg.status_reply);
  ASSERT_NE(replies[3], replies[0]) << "a state whose r4 tells a shifted answer apart";
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  OrvanChannel* ch = nullptr;
  ASSERT_EQ(orvan_open(printer->address().c_str(), 1000, 1000, &ch), ORVAN_OK);
  const int fd = AddedFd(fds);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Eventually([&] { return Waiting(fd) >= 1; }, 5000)) << "the stale byte did not come";
  OrvanStatus st;
  ASSERT_EQ(orvan_channel_status(ch, 1000, &st), ORVAN_OK);
  ExpectAnswer(st, replies, "on a channel");
  ASSERT_EQ(orvan_channel_status(ch, 1000, &st), ORVAN_OK);
  ExpectAnswer(st, replies, "on a channel, asked again");
  orvan_close(ch);

  const Bytes shifted = {replies[3], replies[0], replies[1], replies[2]};
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(orvan_realtime_status(printer->address().c_str(), 1000, 1000, &st), ORVAN_OK) << i;
    const Bytes got(st.reply, st.reply + 4);
    EXPECT_TRUE(got == replies || got == shifted) << i << ": " << st.hex;
  }
  EXPECT_EQ(OpenFds(), fds);
}

// A job and its questions on one connection: send, status, send, status,
// each answer the state of its moment, and the job's bytes with the
// queries among them exactly as sent.
TEST(RealtimeChannel, JobAndQuestionsOnOneConnection) {
  auto printer = StartSim(Generic());
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  OrvanChannel* ch = nullptr;
  ASSERT_EQ(orvan_open(printer->address().c_str(), 1000, 1000, &ch), ORVAN_OK);
  Bytes first = {0x1B, 0x40}, second(5000, 'x');
  for (int i = 0; i < 256; ++i) first.push_back(static_cast<std::uint8_t>(i));  // DLE EOT among them too
  OrvanStatus st;
  ASSERT_EQ(orvan_channel_status(ch, 1000, &st), ORVAN_OK);
  EXPECT_EQ(st.flags, 0u) << st.hex;
  ASSERT_EQ(orvan_send(ch, first.data(), first.size()), ORVAN_OK);
  printer->SetStatusReply(sim::StatusPresets().at("paper-near-end"));
  ASSERT_EQ(orvan_channel_status(ch, 1000, &st), ORVAN_OK);
  EXPECT_EQ(st.flags, ORVAN_FLAG_PAPER_NEAR_END) << st.hex;
  ASSERT_EQ(orvan_send(ch, second.data(), second.size()), ORVAN_OK);
  printer->SetStatusReply(sim::StatusPresets().at("fine"));
  ASSERT_EQ(orvan_channel_status(ch, 1000, &st), ORVAN_OK);
  EXPECT_EQ(st.flags, 0u) << st.hex;
  EXPECT_EQ(orvan_close(ch), ORVAN_OK);
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 3000));
  EXPECT_EQ(printer->PrintConnections(), std::vector<Bytes>{Concat({kQuery, first, kQuery, second, kQuery})});
  EXPECT_EQ(OpenFds(), fds);
}

// A job that asks too (DLE EOT 1 first, DLE EOT 2 split across two sends),
// sent while the printer reads nothing, so that it answers the job's
// queries only after the question's look for waiting bytes: the answer is
// the four replies to the question, not the job's two and the first two of
// ours (read so, the printer's fine r1 made a cover open out of r2). Asked
// again, the next answer is right too: nothing is left over.
TEST(RealtimeChannel, TheJobsOwnQueriesAreAnsweredFirst) {
  sim::Config cfg = Generic();
  cfg.print_buffer = 0;  // nothing read while stopped
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  ASSERT_TRUE(printer->SetState("paper-end"));
  OrvanChannel* ch = nullptr;
  ASSERT_EQ(orvan_open(printer->address().c_str(), 1000, 3000, &ch), ORVAN_OK);
  const Bytes first = {0x10, 0x04, 0x01, 0x1B, 0x40, 'A', 0x10};
  const Bytes second = {0x04, 0x02, 'B', 0x10, 0x04, 0x05, '\n'};  // 10 04 05 is no query
  ASSERT_EQ(orvan_send(ch, first.data(), first.size()), ORVAN_OK);
  ASSERT_EQ(orvan_send(ch, second.data(), second.size()), ORVAN_OK);
  std::thread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    printer->SetState("fine");
  });
  OrvanStatus st;
  const int error = orvan_channel_status(ch, 3000, &st);
  resume.join();
  ASSERT_EQ(error, ORVAN_OK);
  const Bytes fine = RepliesFor(sim::StatusPresets().at("fine"));
  ExpectAnswer(st, fine, "after the job's queries");
  EXPECT_EQ(st.flags, 0u) << st.hex;
  EXPECT_EQ(printer->RealtimeQueries(), 6);
  ASSERT_EQ(orvan_channel_status(ch, 1000, &st), ORVAN_OK);
  ExpectAnswer(st, fine, "asked again");
  EXPECT_EQ(orvan_close(ch), ORVAN_OK);
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 3000));
  EXPECT_EQ(printer->PrintConnections(), std::vector<Bytes>{Concat({first, second, kQuery, kQuery})});
  EXPECT_EQ(OpenFds(), fds);
}

// Paper out in the middle of a job: the printer reads on until its buffer
// holds 4096 bytes, answering what arrives, then reads nothing. A query
// behind more than that gets no answer and leaves the channel as it was;
// once the paper is back the late answer arrives and is thrown away, and
// the next question gets the state as it is then, not as it was when the
// late answer was sent.
TEST(RealtimeChannel, PaperOutMidJob) {
  sim::Config cfg = Generic();
  cfg.print_buffer = 4096;
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  OrvanChannel* ch = nullptr;
  ASSERT_EQ(orvan_open(printer->address().c_str(), 1000, 2000, &ch), ORVAN_OK);
  const int fd = AddedFd(fds);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(printer->SetState("paper-end"));
  const Bytes start(1000, 'a'), rest(6000, 'b');
  OrvanStatus st;
  ASSERT_EQ(orvan_send(ch, start.data(), start.size()), ORVAN_OK);
  ASSERT_EQ(orvan_channel_status(ch, 1000, &st), ORVAN_OK) << "no answer while the buffer has room";
  EXPECT_TRUE(st.flags & ORVAN_FLAG_PAPER_END) << st.hex;
  ASSERT_EQ(orvan_send(ch, rest.data(), rest.size()), ORVAN_OK);
  Stopwatch t;
  EXPECT_EQ(orvan_channel_status(ch, 300, &st), ORVAN_E_NO_REPLY);
  EXPECT_GE(t.ms(), 290);
  EXPECT_TRUE(AllZero(st));
  ASSERT_TRUE(printer->SetState("paper-near-end"));
  ASSERT_TRUE(Eventually([&] { return Waiting(fd) >= 4; }, 5000)) << "the late answer did not come";
  // The late answer says paper near end; the printer is fine by now.
  ASSERT_TRUE(printer->SetState("fine"));
  ASSERT_EQ(orvan_channel_status(ch, 1000, &st), ORVAN_OK);
  EXPECT_EQ(st.flags, 0u) << st.hex;
  EXPECT_EQ(orvan_close(ch), ORVAN_OK);
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 3000));
  EXPECT_EQ(printer->PrintConnections(), std::vector<Bytes>{Concat({start, kQuery, rest, kQuery, kQuery})});
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace orvan::test
