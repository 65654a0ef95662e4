// orvan-printer-sim as a program: each option seen from the library's side,
// its log, its stop on a signal, and its command line.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/device_info.h"
#include "module/shared_state.h"
#include "print/print_channel.h"
#include "run_tool.h"
#include "status/status_query.h"
#include "test_support.h"

namespace orvan::test {
namespace {

// Runs the simulator as a separate process and judges it from outside, by its replies on the
// network, its output, its exit code and the files it leaves. The table-driven cases share one
// path: arguments go in, the case's own check talks to the running program, and SIGTERM must then
// end it with 0. The Ask helpers and PrintBytes turn one library call into plain values to
// compare. Output reaches the test later than the network reply does, so the tests poll for it
// before comparing. The refusal tests instead run the program to its end, because there it must
// never begin to serve.
struct StatusSeen {
  Outcome outcome;
  std::string hex;
  std::int64_t ms = 0;
};

StatusSeen AskStatus(const std::string& address) {
  char hex[2049] = {0};
  std::size_t n = 0;
  // Started just before the query and read right after it, so ms covers the whole call and the
  // delay cases can put a lower bound on it.
  Stopwatch w;
  StatusSeen s;
  s.outcome = status::Query(address.c_str(), hex, 2, 2, &n);
  s.ms = w.ms();
  // The count is in bytes and the text has two digits for each: a reply of 4 bytes gives 8
  // characters, such as 16000000. With n still 0 the text is empty.
  s.hex.assign(hex, 2 * n);
  return s;
}

struct InfoSeen {
  Outcome outcome;
  std::string first, second;
  std::int64_t ms = 0;
};

InfoSeen AskInfo(const std::string& address) {
  // Filled with a marker so that a text the call wrote as empty can be told from one it never
  // touched; RawFile relies on this for its second text.
  char first[811] = "unset", second[779] = "unset";
  Stopwatch w;
  InfoSeen s;
  s.outcome = discovery::QueryInfo(address.c_str(), first, second, 2);
  s.ms = w.ms();
  s.first = first;
  s.second = second;
  return s;
}

// Sends bytes exactly as they are on a fresh print connection.
bool PrintBytes(const std::string& address, const std::string& bytes) {
  if (!print::Open(address.c_str(), 2, 2).ok()) return false;
  // The result is kept until after Close, so an opened connection is closed whether or not the
  // send worked. When Open fails there is nothing to close.
  const bool sent = print::Send(bytes.data(), bytes.size()).ok();
  print::Close();
  return sent;
}

// Polls a condition on the program's output, bounded.
using orvan::test::Eventually;

struct SimCase {
  // Also the last part of the test's name, so it must be unique within its table and made of
  // letters, digits or underscores. Silent may appear under both Status and Info because the
  // table's prefix differs.
  const char* name;
  // Arguments after --address auto; "{dir}/x" names a file of the test's
  // scratch directory, written beforehand with `file`.
  std::vector<std::string> args;
  // A std::string and not a C string, since the contents may hold zero bytes, as in the File and
  // RawFile cases.
  std::string file;
  std::function<void(SimProcess&)> check;
};

// GoogleTest finds this through the argument's namespace and prints the case by name; without it,
// a failure would show the raw bytes of the struct.
void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

class SimProgram : public ::testing::TestWithParam<SimCase> {};

TEST_P(SimProgram, ServesAsConfigured) {
  const SimCase& c = GetParam();
  // Declared before the process so that it is destroyed after it: a file named on the command line
  // stays in place for as long as p exists.
  TempDir files;
  files.Write("x", c.file);
  std::vector<std::string> args;
  for (std::string a : c.args) {
    // The prefix is 6 characters long, so {dir}/x becomes the scratch directory's path for x. The
    // loop works on a copy, which leaves the shared parameter as it was.
    if (a.rfind("{dir}/", 0) == 0) a = files.File(a.substr(6));
    args.push_back(a);
  }
  SimProcess p(args);
  ASSERT_TRUE(p.ok()) << p.error();
  // A failed ASSERT inside the check returns from that lambda alone, so the stop below still runs
  // and its exit code is still tested.
  c.check(p);
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.Err();
}

// Takes ints because a value such as 0xA5 in braces would be a narrowing error where char is
// signed. Bytes are appended one at a time, so a zero byte is kept and does not end the string.
std::string Bin(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Each way of not answering has its own result: a close is a success with no bytes, silence is
// NoReply, a stall is ConnectTimedOut and an unserved port is ConnectRefused. The Hex case also
// shows that spaces and small letters are accepted, while the reply is reported in capitals
// without spaces.
INSTANTIATE_TEST_SUITE_P(
    Status, SimProgram,
    ::testing::Values(
        SimCase{"DefaultIsFine", {}, "",
                [](SimProcess& p) {
                  const auto s = AskStatus(p.address());
                  ASSERT_TRUE(s.outcome.ok());
                  EXPECT_EQ(s.hex, "16000000");
                }},
        SimCase{"Hex", {"--status-hex", "16 00 00 0f"}, "",
                [](SimProcess& p) { EXPECT_EQ(AskStatus(p.address()).hex, "1600000F"); }},
        SimCase{"Preset", {"--status", "cover-open"}, "",
                [](SimProcess& p) { EXPECT_EQ(AskStatus(p.address()).hex, "36000000"); }},
        SimCase{"File", {"--status-file", "{dir}/x"}, Bin({0xA5, 0x0A, 0x00}),
                [](SimProcess& p) { EXPECT_EQ(AskStatus(p.address()).hex, "A50A00"); }},
        SimCase{"CloseWithoutReply", {"--status-mode", "close"}, "",
                [](SimProcess& p) {
                  const auto s = AskStatus(p.address());
                  EXPECT_TRUE(s.outcome.ok());
                  EXPECT_EQ(s.hex, "");
                }},
        SimCase{"Silent", {"--status-mode", "silent"}, "",
                [](SimProcess& p) { EXPECT_EQ(AskStatus(p.address()).outcome.fault, Fault::NoReply); }},
        SimCase{"Delay", {"--status-delay", "1500"}, "",
                [](SimProcess& p) {
                  const auto s = AskStatus(p.address());
                  EXPECT_TRUE(s.outcome.ok());
                  // The bound sits 100 ms under the delay asked for, which leaves room for small
                  // timing differences. An immediate answer would still fail it.
                  EXPECT_GE(s.ms, 1400);
                }},
        SimCase{"Stall", {"--status-mode", "stall"}, "",
                [](SimProcess& p) { EXPECT_EQ(AskStatus(p.address()).outcome.fault, Fault::ConnectTimedOut); }},
        SimCase{"NotServed", {"--no-status"}, "",
                [](SimProcess& p) { EXPECT_EQ(AskStatus(p.address()).outcome.fault, Fault::ConnectRefused); }}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Info, SimProgram,
    ::testing::Values(
        SimCase{"Texts", {"--maker1", "Till Works", "--maker2", "TW-1"}, "",
                [](SimProcess& p) {
                  const auto s = AskInfo(p.address());
                  ASSERT_TRUE(s.outcome.ok());
                  EXPECT_EQ(s.first, "Till Works");
                  EXPECT_EQ(s.second, "TW-1");
                }},
        // A raw reply of 230 bytes with no NUL from byte 214 on.
        SimCase{"RawFile", {"--info-file", "{dir}/x"}, std::string(214, '\0') + std::string(16, 'q'),
                [](SimProcess& p) {
                  const auto s = AskInfo(p.address());
                  ASSERT_TRUE(s.outcome.ok());
                  // The 16 letters fill bytes 214 to 229, the end of the reply, so no terminator
                  // follows them. The text has to end where the reply does: 230 - 214 = 16.
                  EXPECT_EQ(s.first, std::string(16, 'q'));
                  EXPECT_EQ(s.second, "");
                }},
        SimCase{"Silent", {"--info-silent"}, "",
                [](SimProcess& p) { EXPECT_EQ(AskInfo(p.address()).outcome.fault, Fault::NoReply); }},
        // The connected socket takes nothing from another port.
        SimCase{"FromAnotherPort", {"--info-other-port"}, "",
                [](SimProcess& p) { EXPECT_EQ(AskInfo(p.address()).outcome.fault, Fault::NoReply); }},
        SimCase{"Delay", {"--info-delay", "1500"}, "",
                [](SimProcess& p) {
                  const auto s = AskInfo(p.address());
                  EXPECT_TRUE(s.outcome.ok());
                  EXPECT_GE(s.ms, 1400);
                }},
        SimCase{"AnswersThreeTimes", {"--info-answers", "3", "--info-interval", "50"}, "",
                [](SimProcess& p) {
                  // A plain datagram socket is used because AskInfo reports one outcome, while
                  // this case has to count every reply to a single request.
                  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                  ASSERT_GE(s, 0);
                  sockaddr_in to = {};
                  to.sin_family = AF_INET;
                  to.sin_port = htons(3000);
                  ::inet_pton(AF_INET, p.address().c_str(), &to.sin_addr);
                  // These two letters are the bytes 42 47, the request that the log test expects
                  // to see as 4247.
                  ASSERT_EQ(::sendto(s, "BG", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
                  int replies = 0;
                  Stopwatch w;
                  // Listens for the full time and does not stop at the third reply, so a fourth
                  // would be counted too. At 50 ms apart, three answers need only a small part of
                  // it.
                  while (w.ms() < 2000) {
                    pollfd pf = {s, POLLIN, 0};
                    // The short wait brings the loop back to its clock even when nothing comes. A
                    // timeout or an interrupted poll is simply tried again.
                    if (::poll(&pf, 1, 200) <= 0) continue;
                    char buf[2048];
                    // One recv takes one whole datagram, so counting the calls that return data
                    // counts the replies.
                    if (::recv(s, buf, sizeof buf, 0) > 0) ++replies;
                  }
                  ::close(s);
                  EXPECT_EQ(replies, 3);
                }}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Print, SimProgram,
    ::testing::Values(
        SimCase{"ToStandardOutput", {}, "",
                [](SimProcess& p) {
                  // Mixes text with a zero byte, a line feed and 0xFF, so that any handling of the
                  // output as text or as a C string would show.
                  const std::string bytes = Bin({0x1B, 0x40, 'h', 'i', 0x00, 0x0A, 0xFF});
                  ASSERT_TRUE(PrintBytes(p.address(), bytes));
                  // A finished send means only that the bytes were handed to the socket; the
                  // program may not have written them yet, hence the polling.
                  EXPECT_TRUE(Eventually([&] { return p.Out() == bytes; })) << p.Out();
                }},
        SimCase{"CloseAfter", {"--print-mode", "close-after", "--close-after", "5"}, "",
                [](SimProcess& p) {
                  // The result is ignored on purpose: the program closes after 5 of the 100 bytes,
                  // so the send may succeed or fail depending on timing.
                  PrintBytes(p.address(), std::string(100, 'z'));
                  EXPECT_TRUE(Eventually([&] { return p.Out() == "zzzzz"; })) << p.Out();
                  // The first check passes as soon as five bytes are there. The pause gives a
                  // sixth time to appear before the second look.
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                  EXPECT_EQ(p.Out(), "zzzzz");
                }},
        SimCase{"NotServed", {"--no-print"}, "",
                [](SimProcess& p) { EXPECT_EQ(print::Open(p.address().c_str(), 2, 2).fault, Fault::ConnectRefused); }}),
    [](const auto& p) { return std::string(p.param.name); });

// What is printed goes to the file named, connection after connection.
TEST(SimProgramOutput, PrintsToFile) {
  TempDir files;
  const std::string out = files.File("printed");
  SimProcess p({"--print-output", out});
  ASSERT_TRUE(p.ok()) << p.error();
  const std::string first = Bin({'a', 0x00, 0x0D, 0x0A}), second = std::string(200000, '\xAB');
  ASSERT_TRUE(PrintBytes(p.address(), first));
  // The first job must be in the file before the second connection starts; this fixes the order
  // that the final comparison expects.
  ASSERT_TRUE(Eventually([&] { return ReadAll(out).size() == first.size(); }));
  ASSERT_TRUE(PrintBytes(p.address(), second));
  EXPECT_TRUE(Eventually([&] { return ReadAll(out) == first + second; }));
  EXPECT_EQ(p.Out(), "");  // nothing on standard output
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

// One line per exchange on standard error, each naming the address.
TEST(SimProgramLog, OneLinePerExchange) {
  SimProcess p({"--print-output", "/dev/null", "--status-hex", "16000300"});
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE(AskStatus(p.address()).outcome.ok());
  ASSERT_TRUE(AskInfo(p.address()).outcome.ok());
  const std::string a = p.address();
  // The time is matched by shape and the address literally, its dots escaped so that they match
  // nothing but dots. The leading group lets a line start either at the beginning of the text or
  // after a line break.
  const std::string stamp = R"((^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} )" + std::regex_replace(a, std::regex(R"(\.)"), R"(\.)");
  const std::vector<std::string> lines = {
      stamp + " listening on ",
      stamp + R"( status: request 1B76, replied 16000300 \(4 bytes\)\n)",
      stamp + R"( info: request 4247 from 127\.[0-9.]+:[0-9]+\n)",
      stamp + R"( info: answered 127\.[0-9.]+:[0-9]+ with 300 bytes\n)",
  };
  // The client can have its reply before the program has logged it, so the test waits for the last
  // expected line before matching them all.
  EXPECT_TRUE(Eventually([&] { return p.Err().find("info: answered") != std::string::npos; }));
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(p.Err(), std::regex(l))) << l << "\n" << p.Err();
  EXPECT_EQ(p.Stop(SIGINT), 0);
  EXPECT_TRUE(std::regex_search(p.Err(), std::regex(stamp + " stopping on SIGINT\n$"))) << p.Err();
}

TEST(SimProgramLog, QuietLogsNothing) {
  SimProcess p({"--print-output", "/dev/null", "--quiet"});
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE(AskStatus(p.address()).outcome.ok());
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  // Read after the stop, so the line that is otherwise logged on stopping must be absent as well.
  EXPECT_EQ(p.Err(), "");
}

// Both stop signals end it with 0, release its ports and remove the ready
// file.
class SimProgramStop : public ::testing::TestWithParam<int> {};

TEST_P(SimProgramStop, CleanOnSignal) {
  SimProcess p({"--print-output", "/dev/null"});
  ASSERT_TRUE(p.ok()) << p.error();
  const std::string address = p.address();
  ASSERT_TRUE(AskStatus(address).outcome.ok());
  EXPECT_EQ(p.Stop(GetParam()), 0) << p.Err();
  EXPECT_EQ(ReadAll(p.dir().File("ready")), "");
  EXPECT_EQ(AskStatus(address).outcome.fault, Fault::ConnectRefused);
  // The address can be served again at once.
  Child again;
  // The second process gets its own directory, so the ready file polled below can come only from
  // it and not from the first run.
  TempDir d;
  ASSERT_TRUE(again.Start({SimPath(), "--address", address, "--ready-file", d.File("r"), "--print-output", "/dev/null"},
                          d, "again"));
  EXPECT_TRUE(Eventually([&] { return !ReadAll(d.File("r")).empty(); })) << again.Err();
  EXPECT_EQ(again.Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SimProgramStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& p) { return std::string(p.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST(SimProgramStart, TakenAddressFailsClearly) {
  SimProcess first({"--print-output", "/dev/null"});
  ASSERT_TRUE(first.ok()) << first.error();
  const RunResult r = RunProgram({SimPath(), "--address", first.address(), "--print-output", "/dev/null"}, RunOptions{"", false, 10000, {}});
  // Failure to take the address has its own code: the usage cases expect 2 for a bad command line
  // and 4 for a file or folder that cannot be used.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("cannot serve on .*Address already in use"))) << r.err;
  EXPECT_EQ(first.Stop(SIGTERM), 0);
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  // Searched for anywhere in standard error as a regular expression, so literal dots and brackets
  // in a message need escaping.
  const char* err;  // pattern
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class SimProgramUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(SimProgramUsage, RefusedBeforeServing) {
  const UsageCase& c = GetParam();
  // Nothing but the program's path is put in front, so the refusal comes from the case's own
  // arguments; a case that needs an address gives it itself.
  std::vector<std::string> argv = {SimPath()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const RunResult r = RunProgram(argv, RunOptions{"", false, 10000, {}});
  // A program that accepted its arguments would go on serving until the time limit, so reaching
  // the limit means it was not refused.
  EXPECT_FALSE(r.timed_out) << "it started serving";
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
  EXPECT_EQ(r.out, "");
}

// The paper widths each isolate one rule. 248 and 1032 are multiples of 8 just outside 256 to
// 1024, so only the range can refuse them, while 580 is in range but leaves 4 when divided by 8.
// PaperTooNarrow omits --render and still expects the range message, so the range is checked
// before the need for --render.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimProgramUsage,
    ::testing::Values(UsageCase{"UnknownOption", {"--bogus"}, 2, "unknown option '--bogus'\nTry 'orvan-printer-sim --help'"},
                      UsageCase{"StrayArgument", {"127.0.0.1"}, 2, "unexpected argument '127\\.0\\.0\\.1'"},
                      UsageCase{"AddressNotIPv4", {"--address", "127.0.0.256"}, 2, "127\\.0\\.0\\.256 is not an IPv4 address"},
                      UsageCase{"BroadcastNotIPv4", {"--broadcast=localhost"}, 2, "localhost is not an IPv4 address"},
                      UsageCase{"HexOddDigits", {"--status-hex", "160"}, 2, "--status-hex: '160' is not hex"},
                      UsageCase{"UnknownPreset", {"--status", "on-fire"}, 2, "unknown status 'on-fire'"},
                      UsageCase{"UnknownPrintMode", {"--print-mode", "fast"}, 2, "unknown print mode 'fast'"},
                      UsageCase{"NegativeDelay", {"--status-delay", "-1"}, 2, "--status-delay: '-1' is out of range"},
                      UsageCase{"MissingValue", {"--maker1"}, 2, "--maker1 needs a value"},
                      UsageCase{"FlagWithValue", {"--quiet=yes"}, 2, "--quiet takes no value"},
                      UsageCase{"UnreadableStatusFile", {"--status-file", "/nonexistent/s"}, 4, "cannot read /nonexistent/s"},
                      UsageCase{"UnwritableOutput", {"--print-output", "/nonexistent/p"}, 4, "cannot write /nonexistent/p"},
                      UsageCase{"RenderWithoutJobs", {"--render"}, 2, "--render needs --jobs DIR"},
                      UsageCase{"PaperWithoutRender", {"--jobs", "/tmp", "--paper", "384"}, 2, "--paper is the width for --render"},
                      UsageCase{"PaperTooNarrow", {"--paper", "248"}, 2, "--paper: '248' is out of range \\(256 to 1024\\)"},
                      UsageCase{"PaperTooWide", {"--paper=1032"}, 2, "--paper: '1032' is out of range"},
                      UsageCase{"PaperNotByEight", {"--jobs", "/tmp", "--render", "--paper", "580"}, 2, "--paper: 580 is not a multiple of 8"},
                      UsageCase{"JobsWithoutValue", {"--jobs"}, 2, "--jobs needs a value"},
                      UsageCase{"StateFileWithoutValue", {"--state-file"}, 2, "--state-file needs a value"},
                      UsageCase{"JobsFolderCannotBeMade", {"--address", "auto", "--jobs", "/nonexistent/j"}, 4,
                                "cannot keep jobs: /nonexistent/j: No such file or directory"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvan::test
