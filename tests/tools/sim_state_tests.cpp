// The simulator's state and its kept jobs: a state changed through the state
// file (or SetState) is what the next status request sees; while it has the
// paper end or the cover open the print service reads nothing, and the job
// is whole once it clears; every job is kept as a file that a reader sees
// complete or not at all, numbered in the order of acceptance. In-process
// and through the program.
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "job_render.h"
#include "run_tool.h"
#include "status/status_codec.h"
#include "status/status_query.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string AskStatusHex(const std::string& address) {
  char hex[4097] = {0};
  std::size_t n = 0;
  const Outcome o = status::Query(address.c_str(), hex, 2, 2, &n);
  if (!o.ok()) return "failed";
  return std::string(hex, 2 * n);
}

// A person's way of changing the state: the file overwritten in place.
void WriteState(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(std::fclose(f), 0);
}

using orvan::test::Eventually;

// True when the condition stays false for the whole time.
bool StaysFalse(const std::function<bool()>& condition, int ms) { return !Eventually(condition, ms); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

long long SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The simulator's log lines, gathered from its threads.
class LogLines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
  }
  int Count(const std::string& pattern) const {
    const std::regex re(pattern);
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += std::regex_search(l, re) ? 1 : 0;
    return n;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

int CountIn(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// How often PART is in the program's log, once it is there at all (bounded):
// the program writes its log on a thread of its own, so a line may follow
// the event it tells of by a moment.
int LoggedCount(const SimProcess& p, const std::string& part) {
  Eventually([&] { return CountIn(p.Err(), part) > 0; }, 5000);
  return CountIn(p.Err(), part);
}

std::string Pattern(std::size_t size, int seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 7 + i / 251) & 0xFF);
  return s;
}

// A print client on a plain socket with a small send buffer, so that what
// the printer does not read soon stops the sender.
class RawClient {
 public:
  explicit RawClient(const std::string& address, int send_buffer = 32768) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (send_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(9100);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends from `from` on until the socket has stayed unwritable for
  // `stuck_ms`, or all is sent; where it got to.
  std::size_t SendUntilBlocked(const std::string& data, std::size_t from, int stuck_ms = 300) {
    while (from < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + from, data.size() - from, MSG_DONTWAIT | MSG_NOSIGNAL);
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

  // Sends the rest, bounded.
  bool SendRest(const std::string& data, std::size_t from, int timeout_ms = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (from < data.size()) {
      if (Clock::now() >= end) return false;
      const ssize_t n = ::send(fd_, data.data() + from, data.size() - from, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        from += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p = {fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    return true;
  }

  bool SendAll(const std::string& data) { return SendRest(data, 0); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// ------------------------------------------------------------ the names

// The simulator decides alone whether a state stops printing; it must agree
// with the codec's IsPaperEnd and IsCoverOpen on every value of the bytes
// they read.
TEST(SimState, StopsPrintingAgreesWithTheCodec) {
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b2 = 0; b2 < 256; ++b2) {
      const sim::Bytes reply = {static_cast<std::uint8_t>(b0), 0x5A, static_cast<std::uint8_t>(b2), 0x00};
      const bool codec = status::Evaluate(status::Flag::PaperEnd, reply.data()) == 1 ||
                         status::Evaluate(status::Flag::CoverOpen, reply.data()) == 1;
      ASSERT_EQ(sim::StopsPrinting(reply), codec) << "bytes " << b0 << " and " << b2;
    }
  }
  // Byte 1 plays no part, whatever it holds.
  for (int b1 = 0; b1 < 256; ++b1)
    EXPECT_FALSE(sim::StopsPrinting({0x16, static_cast<std::uint8_t>(b1), 0x00})) << b1;
  // Short replies: only the bytes that are there count.
  EXPECT_FALSE(sim::StopsPrinting({}));
  EXPECT_TRUE(sim::StopsPrinting({0x20}));
  EXPECT_FALSE(sim::StopsPrinting({0x16, 0x00}));
  EXPECT_TRUE(sim::StopsPrinting({0x16, 0x00, 0x04}));
}

struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  std::string hex_or_error;  // the reply's hex, or a part of the error
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class SimStateParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SimStateParse, NameOrHex) {
  const ParseCase& c = GetParam();
  sim::Bytes reply = {0xEE};
  std::string error;
  ASSERT_EQ(sim::ParseState(c.text, &reply, &error), c.ok) << error;
  if (c.ok) {
    char hex[8192] = {0};
    status::HexEncode(reply.data(), reply.size(), hex);
    EXPECT_EQ(hex, c.hex_or_error);
  } else {
    EXPECT_NE(error.find(c.hex_or_error), std::string::npos) << error;
    EXPECT_EQ(reply, sim::Bytes{0xEE}) << "a refused text leaves the reply as it was";
  }
}

// The names' bytes as --help has always listed them.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimStateParse,
    ::testing::Values(ParseCase{"Fine", "fine", true, "16000000"},
                      ParseCase{"PaperNearEnd", "paper-near-end", true, "16000300"},
                      ParseCase{"PaperEnd", "paper-end", true, "16000C00"},
                      ParseCase{"CoverOpen", "cover-open", true, "36000000"},
                      ParseCase{"CutterError", "cutter-error", true, "16080000"},
                      ParseCase{"DrawerOpen", "drawer-open", true, "12000000"},
                      ParseCase{"Busy", "busy", true, "1E000000"},
                      ParseCase{"NameWithNewline", "paper-end\n", true, "16000C00"},
                      ParseCase{"NameWithSpaces", "  \tcover-open \r\n", true, "36000000"},
                      ParseCase{"Hex", "16000c0f", true, "16000C0F"},
                      ParseCase{"HexPrefixed", "0x3A2801", true, "3A2801"},
                      ParseCase{"HexSpaced", "16 00 0C 00\n", true, "16000C00"},
                      ParseCase{"HexColons", "16:08:00", true, "160800"},
                      ParseCase{"OneByte", "20", true, "20"},
                      ParseCase{"Largest", std::string(4096, 'a'), true, std::string(4096, 'A')},
                      ParseCase{"TooLong", std::string(4098, 'a'), false, "more than 2048 bytes"},
                      ParseCase{"Empty", "", false, "empty"},
                      ParseCase{"OnlySpace", " \n\n", false, "empty"},
                      ParseCase{"OddDigits", "160", false, "not hex"},
                      ParseCase{"PrefixOnly", "0x", false, "not hex"},
                      ParseCase{"UnknownName", "on-fire", false, "'on-fire' is neither a status name nor hex"},
                      ParseCase{"NamesAreExact", "Paper-End", false, "neither"},
                      ParseCase{"TwoNames", "fine busy", false, "neither"}),
    [](const auto& p) { return std::string(p.param.name); });

// -------------------------------------------------- the state file in-process

class SimStateFile : public ::testing::Test {
 protected:
  sim::Config Config(const std::string& initial) {
    state_ = dir_.File("state");
    if (!initial.empty()) WriteState(state_, initial);
    sim::Config c;
    c.state_file = state_;
    c.log = log_.Sink();
    c.serve_info = false;
    return c;
  }
  TempDir dir_;
  std::string state_;
  LogLines log_;
};

TEST_F(SimStateFile, EachWriteIsSeenByTheNextQuery) {
  auto printer = StartSim(Config("paper-near-end"));
  ASSERT_TRUE(printer);
  EXPECT_EQ(AskStatusHex(printer->address()), "16000300");
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"cover-open", "36000000"}, {"16 00 00 0F", "1600000F"},   {"paper-end\n", "16000C00"},
      {"busy", "1E000000"},       {"A50A00", "A50A00"},           {"fine", "16000000"},
      {"fine", "16000000"},       {"drawer-open", "12000000"},
  };
  for (const auto& [text, hex] : steps) {
    WriteState(state_, text);
    // No wait: the request itself reads the file.
    EXPECT_EQ(AskStatusHex(printer->address()), hex) << text;
  }
  EXPECT_EQ(log_.Count("^state: drawer-open \\(12000000\\), from " + state_ + "$"), 1) << log_.All();
}

TEST_F(SimStateFile, MissingOrRefusedKeepsTheLastStateAndSaysSoOnce) {
  auto printer = StartSim(Config("cover-open"));
  ASSERT_TRUE(printer);
  ASSERT_EQ(AskStatusHex(printer->address()), "36000000");
  ASSERT_EQ(std::remove(state_.c_str()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AskStatusHex(printer->address()), "36000000");
  EXPECT_EQ(log_.Count("^state: cannot read " + state_ + ": No such file or directory; keeping cover-open"), 1)
      << log_.All();
  WriteState(state_, "on-fire");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AskStatusHex(printer->address()), "36000000");
  EXPECT_EQ(log_.Count("^state: " + state_ + ": 'on-fire' is neither a status name nor hex; keeping cover-open"), 1)
      << log_.All();
  // The file back with the state it had: taken again.
  WriteState(state_, "cover-open");
  EXPECT_EQ(AskStatusHex(printer->address()), "36000000");
  WriteState(state_, "busy");
  EXPECT_EQ(AskStatusHex(printer->address()), "1E000000");
  // A folder where the file was cannot be read either.
  ASSERT_EQ(std::remove(state_.c_str()), 0);
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  EXPECT_EQ(AskStatusHex(printer->address()), "1E000000");
  EXPECT_EQ(log_.Count("^state: cannot read " + state_ + ": .*; keeping busy"), 1) << log_.All();
}

// Without the file at the start, the state is the configured reply, and it
// already rules the print service.
TEST_F(SimStateFile, StartsFromTheReplyWhenTheFileIsMissing) {
  sim::Config c = Config("");
  c.status_reply = {0x16, 0x00, 0x0C, 0x00};
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  EXPECT_TRUE(printer->PrintPaused());
  EXPECT_EQ(AskStatusHex(printer->address()), "16000C00");
  EXPECT_EQ(log_.Count("^state: cannot read " + state_ + ": No such file or directory; keeping paper-end \\(16000C00\\)$"), 1)
      << log_.All();
  EXPECT_EQ(log_.Count("^print: paper out: reading paused$"), 1) << log_.All();
}

// The watch alone, with no status request, pauses and resumes.
TEST_F(SimStateFile, WatchedWithoutAnyRequest) {
  auto printer = StartSim(Config("fine"));
  ASSERT_TRUE(printer);
  ASSERT_FALSE(printer->PrintPaused());
  WriteState(state_, "cover-open");
  EXPECT_TRUE(printer->WaitFor([&] { return printer->PrintPaused(); }, 3000));
  WriteState(state_, "36 00 0C 00");  // still stopped: no new pause
  EXPECT_TRUE(printer->WaitFor([&] { return printer->StatusReply() == sim::Bytes{0x36, 0x00, 0x0C, 0x00}; }, 3000));
  WriteState(state_, "paper-near-end");  // low, but printing
  EXPECT_TRUE(printer->WaitFor([&] { return !printer->PrintPaused(); }, 3000));
  EXPECT_EQ(printer->StatusAccepted(), 0);
  EXPECT_EQ(log_.Count("^print: cover open: reading paused$"), 1) << log_.All();
  EXPECT_EQ(log_.Count("^print: reading resumed$"), 1) << log_.All();
}

// A canned reply is only an answer: printing goes on whatever it says,
// until the state is set.
TEST(SimStateRule, CannedReplyDoesNotPauseButSetStateDoes) {
  sim::Config c;
  c.status_reply = {0x36, 0x00, 0x0C, 0x00};
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  EXPECT_FALSE(printer->PrintPaused());
  printer->SetStatusReply({0x36, 0x00, 0x00});
  EXPECT_FALSE(printer->PrintPaused());
  std::string error;
  ASSERT_TRUE(printer->SetState("paper-end", &error)) << error;
  EXPECT_TRUE(printer->PrintPaused());
  EXPECT_EQ(AskStatusHex(printer->address()), "16000C00");
  // Once the state rules, a reply set later is the state too.
  printer->SetStatusReply({0x16, 0x00, 0x00, 0x00});
  EXPECT_FALSE(printer->PrintPaused());
  printer->SetStatusReply({0x36});
  EXPECT_TRUE(printer->PrintPaused());
  EXPECT_FALSE(printer->SetState("on-fire", &error));
  EXPECT_NE(error.find("on-fire"), std::string::npos);
  EXPECT_EQ(printer->StatusReply(), sim::Bytes{0x36});
}

// ------------------------------------------------------------ the pause

// Paused before the job: not a byte is read while a sender offers 2 MB,
// which stops it; once the state clears, the job arrives whole.
TEST(SimStatePause, NothingReadWhilePaperIsOut) {
  LogLines log;
  sim::Config c;
  c.print_receive_buffer = 32768;
  c.log = log.Sink();
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  ASSERT_TRUE(printer->SetState("paper-end"));
  const std::string job = Pattern(2 << 20, 1);
  RawClient client(printer->address());
  ASSERT_TRUE(client.ok());
  const std::size_t offered = client.SendUntilBlocked(job, 0);
  EXPECT_LT(offered, job.size()) << "the sender never blocked";
  EXPECT_TRUE(StaysFalse([&] { return printer->PrintedBytes() > 0; }, 500)) << printer->PrintedBytes();
  EXPECT_EQ(printer->PrintAccepted(), 1) << "a printer out of paper still takes the connection";
  EXPECT_EQ(client.SendUntilBlocked(job, offered, 50), offered) << "the window opened while paused";

  ASSERT_TRUE(printer->SetState("fine"));
  ASSERT_TRUE(client.SendRest(job, offered));
  client.Close();
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 20000));
  ASSERT_EQ(printer->PrintConnections().size(), 1u);
  EXPECT_TRUE(printer->PrintConnections()[0] == sim::Bytes(job.begin(), job.end()));
  EXPECT_EQ(log.Count("^print: paper out: reading paused$"), 1) << log.All();
  EXPECT_EQ(log.Count("^print: reading resumed$"), 1) << log.All();
}

// Paused in the middle of a job, while it streams: from the moment the
// state is set, the count does not move; the sender stalls, and finishes
// after the resume. The job is long enough that it cannot be over before
// the pause is set.
TEST(SimStatePause, PausedMidJobThenExact) {
  sim::Config c;
  c.print_receive_buffer = 32768;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  const std::string job = Pattern(32 << 20, 2);
  RawClient client(printer->address());
  ASSERT_TRUE(client.ok());
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = client.SendRest(job, 0, 30000); });
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintedBytes() >= 1 << 20; }, 10000));
  ASSERT_TRUE(printer->SetState("cover-open"));
  const std::uint64_t at_pause = printer->PrintedBytes();
  EXPECT_LT(at_pause, job.size());
  EXPECT_TRUE(StaysFalse([&] { return printer->PrintedBytes() != at_pause; }, 500))
      << at_pause << " then " << printer->PrintedBytes();
  EXPECT_FALSE(sent) << "the sender got everything away while the printer read nothing";
  ASSERT_TRUE(printer->SetState("fine"));
  sender.join();
  ASSERT_TRUE(sent);
  client.Close();
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 20000));
  EXPECT_TRUE(printer->PrintConnections()[0] == sim::Bytes(job.begin(), job.end()));
}

// Paused and resumed again and again while a job streams: the bytes read
// into the buffer while paused come out before any read after the resume,
// however the resume falls against the reader's own steps.
TEST(SimStatePause, ManyPausesKeepTheOrder) {
  sim::Config c;
  c.print_receive_buffer = 65536;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  const std::string job = Pattern(24 << 20, 3);
  RawClient client(printer->address());
  ASSERT_TRUE(client.ok());
  std::atomic<bool> sent{false};
  std::atomic<bool> over{false};
  std::thread sender([&] {
    sent = client.SendRest(job, 0, 60000);
    over = true;
  });
  std::thread toggler([&] {
    for (int i = 0; i < 20000 && !over; ++i) {
      printer->SetState(i % 2 ? "fine" : "paper-end");
      std::this_thread::sleep_for(std::chrono::microseconds(50 + (i * 37) % 400));
    }
    printer->SetState("fine");
  });
  sender.join();
  toggler.join();
  ASSERT_TRUE(sent);
  client.Close();
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 20000));
  const sim::Bytes got = printer->PrintConnections()[0];
  ASSERT_EQ(got.size(), job.size());
  std::size_t first = 0;
  while (first < got.size() && got[first] == static_cast<std::uint8_t>(job[first])) ++first;
  EXPECT_EQ(first, job.size()) << "the bytes differ from offset " << first;
}

// A stop does not wait for the paper: paused connections end at once, and a
// kept job is what was read.
TEST(SimStatePause, StopEndsPausedConnections) {
  TempDir dir;
  LogLines log;
  sim::Config c;
  c.jobs_dir = dir.File("jobs");
  c.log = log.Sink();
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  ASSERT_TRUE(printer->SetState("paper-end"));
  RawClient client(printer->address());
  ASSERT_TRUE(client.ok());
  ASSERT_GT(client.SendUntilBlocked(std::string(1000, 'q'), 0, 50), 0u);
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintAccepted() == 1; }, 5000));
  Stopwatch w;
  printer->Stop();
  EXPECT_LT(w.ms(), 2000);
  EXPECT_EQ(SizeOf(dir.File("jobs/job-0001.bin")), 0);
  EXPECT_EQ(log.Count("^print: connection 1 ended by the stop, 0 bytes, kept as " + dir.File("jobs/job-0001.bin") + "$"),
            1)
      << log.All();
}

// ------------------------------------------------------------ the jobs

// A reader that lists the folder every millisecond while 20 jobs of many
// sizes arrive sees every job-NNNN.bin with its final content, never less.
TEST(SimJobs, NeverSeenHalfWritten) {
  TempDir dir;
  sim::Config c;
  c.jobs_dir = dir.path();
  c.record_print = false;
  c.serve_status = c.serve_info = false;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  const std::vector<std::size_t> sizes = {0,     1,      2,      100,    4095,    4096,   65535,
                                          65536, 65537,  200000, 1 << 20, 3,      777,    150000,
                                          2 << 20, 10,   50000,  123456, 999,     300000};
  std::vector<std::string> names;
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "job-%04zu.bin", i + 1);
    names.push_back(name);
    expected[name] = Pattern(sizes[i], static_cast<int>(i));
  }

  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::vector<std::string> faults;
  std::map<std::string, bool> checked;
  int listings = 0, temporaries_seen = 0;
  std::thread reader([&] {
    const std::regex job_name(R"(job-[0-9]{4}\.bin)"), temporary(R"(\.job-[0-9]{4}\.bin\.tmp)");
    while (!done) {
      ++listings;
      DIR* d = ::opendir(dir.path().c_str());
      if (d == nullptr) {
        faults.push_back("cannot list the folder");
        return;
      }
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (std::regex_match(name, temporary)) {
          ++temporaries_seen;
          continue;
        }
        if (!std::regex_match(name, job_name) || !expected.count(name)) {
          faults.push_back("unexpected file " + name);
          continue;
        }
        const std::string path = dir.File(name);
        const long long size = SizeOf(path);
        const std::string& want = expected.at(name);
        if (size != static_cast<long long>(want.size()))
          faults.push_back(name + " seen with " + std::to_string(size) + " bytes");
        if (!checked[name]) {
          checked[name] = true;
          ++seen;
          if (ReadAll(path) != want) faults.push_back(name + " seen with other content");
        }
      }
      ::closedir(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  for (std::size_t i = 0; i < sizes.size(); ++i) {
    RawClient client(printer->address(), 0);
    ASSERT_TRUE(client.ok());
    // Big jobs in pieces, so that the job is long in the writing.
    const std::string& job = expected.at(names[i]);
    for (std::size_t at = 0; at < job.size(); at += 16384) {
      ASSERT_TRUE(client.SendAll(job.substr(at, 16384)));
    }
    client.Close();
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == static_cast<int>(i + 1); }, 20000)) << i;
  }
  // The reader may not have listed the last job yet.
  EXPECT_TRUE(Eventually([&] { return seen == static_cast<int>(sizes.size()); }));
  done = true;
  reader.join();
  for (const auto& f : faults) ADD_FAILURE() << f;
  EXPECT_EQ(checked.size(), sizes.size()) << "the reader missed jobs; listings: " << listings;
  for (const auto& [name, content] : expected) EXPECT_TRUE(ReadAll(dir.File(name)) == content) << name;
  // Nothing left under a temporary name.
  std::vector<std::string> left;
  DIR* d = ::opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && !expected.count(name)) left.push_back(name);
  }
  ::closedir(d);
  EXPECT_TRUE(left.empty()) << left.front();
  RecordProperty("temporaries_seen", temporaries_seen);
}

// Numbers follow the order of acceptance, not of the data or of the ends;
// each ending line names its file.
TEST(SimJobs, NumberedInAcceptOrderAndNamedInTheLog) {
  TempDir dir;
  LogLines log;
  sim::Config c;
  c.jobs_dir = dir.File("made/here");
  c.log = log.Sink();
  ASSERT_EQ(::mkdir(dir.File("made").c_str(), 0700), 0);
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(printer->address(), 0));
    ASSERT_TRUE(clients.back()->ok());
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintAccepted() == i + 1; }, 5000));
  }
  const std::vector<std::string> data = {"first accepted", std::string(70000, 'B'), std::string("third\x00\x1b@", 8)};
  for (int i : {2, 0, 1}) ASSERT_TRUE(clients[i]->SendAll(data[i]));
  for (int i : {1, 2, 0}) {
    // Counted before the close: the simulator may end it before we look.
    const int ended = printer->PrintClosed() + 1;
    clients[i]->Close();
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == ended; }, 5000));
  }
  for (int i = 0; i < 3; ++i) {
    const std::string path = dir.File("made/here/job-000" + std::to_string(i + 1) + ".bin");
    EXPECT_EQ(ReadAll(path), data[i]) << path;
    EXPECT_EQ(log.Count("^print: connection " + std::to_string(i + 1) + " closed by client, " +
                        std::to_string(data[i].size()) + " bytes, kept as " + path + "$"),
              1)
        << log.All();
    EXPECT_FALSE(Exists(dir.File("made/here/job-000" + std::to_string(i + 1) + ".txt")));
  }
  EXPECT_EQ(log.Count("^print: keeping jobs in " + dir.File("made/here") + "$"), 1) << log.All();
}

TEST(SimJobs, FolderThatCannotBeMadeFailsTheStart) {
  TempDir dir;
  const std::string file = dir.Write("plain", "x");
  for (const std::string& where : {dir.File("no/such/folder"), file}) {
    sim::Config c;
    c.jobs_dir = where;
    sim::PrinterSim printer(c);
    std::string error;
    EXPECT_FALSE(printer.Start(&error)) << where;
    EXPECT_NE(error.find("jobs folder " + where), std::string::npos) << error;
  }
}

// ------------------------------------------------------------ the program

TEST(SimProgramState, StateFileSeenByTheNextQuery) {
  TempDir dir;
  const std::string state = dir.Write("state", "paper-near-end\n");
  SimProcess p({"--state-file", state, "--print-output", "/dev/null"});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(AskStatusHex(p.address()), "16000300");
  for (const auto& [text, hex] : std::vector<std::pair<std::string, std::string>>{
           {"cover-open", "36000000"}, {"1E 00 0C", "1E000C"}, {"fine\n", "16000000"}}) {
    WriteState(state, text);
    EXPECT_EQ(AskStatusHex(p.address()), hex) << text;
  }
  ASSERT_EQ(std::remove(state.c_str()), 0);
  EXPECT_EQ(AskStatusHex(p.address()), "16000000");
  EXPECT_EQ(AskStatusHex(p.address()), "16000000");
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  const std::string log = p.Err();
  EXPECT_EQ(CountIn(log, " state: cannot read " + state + ": No such file or directory; keeping fine (16000000)\n"), 1)
      << log;
  EXPECT_EQ(CountIn(log, " state: cover-open (36000000), from " + state + "\n"), 1) << log;
}

TEST(SimProgramState, MissingAtTheStartKeepsTheStatusOption) {
  TempDir dir;
  SimProcess p({"--state-file", dir.File("later"), "--status", "cover-open", "--print-output", "/dev/null"});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(AskStatusHex(p.address()), "36000000");
  WriteState(dir.File("later"), "busy");
  EXPECT_EQ(AskStatusHex(p.address()), "1E000000");
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

// Through the program: the paper out from the start, a sender blocked with
// nothing printed, the file changed back with no status request, the job
// whole.
TEST(SimProgramState, PaperOutPausesUntilTheFileSaysOtherwise) {
  TempDir dir;
  const std::string state = dir.Write("state", "paper-end");
  const std::string out = dir.File("printed"), jobs = dir.File("jobs");
  SimProcess p({"--state-file", state, "--print-output", out, "--jobs", jobs});
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE(Eventually([&] { return p.Err().find(" print: paper out: reading paused\n") != std::string::npos; }))
      << p.Err();
  const std::string job = Pattern(2 << 20, 3);
  RawClient client(p.address());
  ASSERT_TRUE(client.ok());
  const std::size_t offered = client.SendUntilBlocked(job, 0);
  EXPECT_LT(offered, job.size()) << "the sender never blocked";
  EXPECT_TRUE(StaysFalse([&] { return SizeOf(out) > 0; }, 500)) << SizeOf(out);
  EXPECT_FALSE(Exists(jobs + "/job-0001.bin"));

  WriteState(state, "paper-near-end");
  ASSERT_TRUE(Eventually([&] { return p.Err().find(" print: reading resumed\n") != std::string::npos; })) << p.Err();
  ASSERT_TRUE(client.SendRest(job, offered));
  client.Close();
  ASSERT_TRUE(Eventually([&] { return Exists(jobs + "/job-0001.bin"); }, 20000)) << p.Err();
  EXPECT_TRUE(ReadAll(jobs + "/job-0001.bin") == job);
  EXPECT_TRUE(ReadAll(out) == job);
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  EXPECT_EQ(CountIn(p.Err(), " status: request"), 0) << "the watch alone resumed it";
  EXPECT_EQ(LoggedCount(p, " print: connection 1 closed by client, 2097152 bytes, kept as " + jobs + "/job-0001.bin\n"),
            1)
      << p.Err();
}

std::string JobPath(const std::string& dir, int n, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "/job-%04d.%s", n, ext);
  return dir + name;
}

// With --jobs alone nothing goes to standard output; jobs are numbered from
// 0001 and each ending line names its file.
TEST(SimProgramJobs, KeptNumberedAndLogged) {
  TempDir dir;
  const std::string jobs = dir.File("jobs");
  SimProcess p({"--jobs", jobs});
  ASSERT_TRUE(p.ok()) << p.error();
  const std::vector<std::string> data = {std::string("\x1b@one\n", 6), "", std::string(100000, '\x7f')};
  for (std::size_t i = 0; i < data.size(); ++i) {
    RawClient client(p.address(), 0);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.SendAll(data[i]));
    client.Close();
    ASSERT_TRUE(Eventually([&] { return Exists(JobPath(jobs, static_cast<int>(i + 1), "bin")); })) << p.Err();
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::string path = JobPath(jobs, static_cast<int>(i + 1), "bin");
    EXPECT_TRUE(ReadAll(path) == data[i]) << path;
    EXPECT_EQ(LoggedCount(p, " print: connection " + std::to_string(i + 1) + " closed by client, " +
                                   std::to_string(data[i].size()) + " bytes, kept as " + path + "\n"),
              1)
        << p.Err();
  }
  EXPECT_EQ(p.Out(), "");
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

// --render: the picture and the text are in place before the .bin; without
// the renderer built in, the text says so and there is no picture.
TEST(SimProgramJobs, RenderedBeforeTheJobIsInPlace) {
  TempDir dir;
  const std::string jobs = dir.File("jobs");
  SimProcess p({"--jobs", jobs, "--render", "--paper", "384"});
  ASSERT_TRUE(p.ok()) << p.error();
  RawClient client(p.address(), 0);
  ASSERT_TRUE(client.ok());
  const char kJob[] = "\x1b@Hello, printer\n\x1dV\x00";
  const std::string job(kJob, sizeof kJob - 1);
  ASSERT_TRUE(client.SendAll(job));
  client.Close();
  ASSERT_TRUE(Eventually([&] { return Exists(JobPath(jobs, 1, "bin")); })) << p.Err();
  // Checked at once: renamed before the .bin, they must be there already.
  const std::string txt = ReadAll(JobPath(jobs, 1, "txt"));
  const std::string png = ReadAll(JobPath(jobs, 1, "png"));
  if (sim::RendererBuiltIn()) {
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_NE(txt.find("Hello, printer"), std::string::npos) << txt;
    EXPECT_NE(txt.find("--- report ---\n"), std::string::npos) << txt;
    EXPECT_EQ(LoggedCount(p, "kept as " + JobPath(jobs, 1, "bin") + ", " + JobPath(jobs, 1, "png") + ", " +
                                   JobPath(jobs, 1, "txt") + "\n"),
              1)
        << p.Err();
  } else {
    EXPECT_FALSE(Exists(JobPath(jobs, 1, "png")));
    EXPECT_EQ(txt, "not rendered: this simulator was built without the renderer (" + std::to_string(job.size()) +
                       " bytes in the job)\n");
    EXPECT_EQ(LoggedCount(p, "kept as " + JobPath(jobs, 1, "bin") + ", " + JobPath(jobs, 1, "txt") + "\n"), 1)
        << p.Err();
  }
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  EXPECT_EQ(LoggedCount(p, " print: keeping jobs in " + jobs + ", rendered\n"), 1) << p.Err();
}

}  // namespace
}  // namespace orvan::test
