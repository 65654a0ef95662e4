// What sends or takes broadcasts, inside this process's own network
// namespace (the programs started from here share it): orvanprn discover
// against a fleet of simulators, and every option that orvan-printer-sim's
// --help lists, --broadcast among them.
#include <signal.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

void ExpectMatches(const std::string& what, const std::string& text, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns)
    EXPECT_TRUE(std::regex_search(text, std::regex(p))) << what << " does not match /" << p << "/:\n" << text;
}

using Member = std::function<void(sim::Config&)>;

// A fleet printer at ADDRESS that also takes requests to the loopback
// broadcast address.
Member OnLoopback(const char* address, const char* maker2, Member more = nullptr) {
  return [=](sim::Config& c) {
    c.address = address;
    c.broadcast_address = "127.255.255.255";
    c.maker2 = maker2;
    if (more) more(c);
  };
}

struct DiscoverCase {
  const char* name;
  std::vector<Member> fleet;
  std::vector<std::string> args;  // after "discover"
  bool tty;
  int exit_code;
  std::vector<std::string> out, err;
  int min_ms = 2900;  // the wait: 3 s unless --wait says otherwise
  int max_ms = 0;     // 0: min_ms and the time the printers' texts may take
};

void PrintTo(const DiscoverCase& c, std::ostream* os) { *os << c.name; }

class OrvanprnDiscover : public ::testing::TestWithParam<DiscoverCase> {};

TEST_P(OrvanprnDiscover, ListsTheFleet) {
  ORVAN_REQUIRE_NAMESPACE();
  const DiscoverCase& c = GetParam();
  std::vector<std::unique_ptr<sim::PrinterSim>> fleet;
  for (const auto& m : c.fleet) {
    sim::Config cfg;
    m(cfg);
    fleet.push_back(StartSim(cfg));
    ASSERT_TRUE(fleet.back());
  }
  std::vector<std::string> argv = {OrvanprnPath(), "discover"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunOptions o;
  o.stderr_tty = c.tty;
  const RunResult r = RunProgram(argv, o);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.exit_code) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  ExpectMatches("stdout", r.out, c.out);
  ExpectMatches("stderr", r.err, c.err);
  EXPECT_GE(r.ms, c.min_ms);
  EXPECT_LT(r.ms, c.max_ms > 0 ? c.max_ms : c.min_ms + 8000);
}

const char* kLoop = "127.255.255.255";

INSTANTIATE_TEST_SUITE_P(
    Cases, OrvanprnDiscover,
    ::testing::Values(
        // Sorted by address, whatever the order of the replies.
        DiscoverCase{"FleetOnLoopback",
                     {OnLoopback("127.0.0.13", "Bar"), OnLoopback("127.0.0.11", "Front"),
                      OnLoopback("127.0.0.12", "Kitchen")},
                     {"--broadcast", kLoop},
                     false,
                     0,
                     {"^127\\.0\\.0\\.11 +Orvan Systems +Front\n127\\.0\\.0\\.12 +Orvan Systems +Kitchen\n"
                      "127\\.0\\.0\\.13 +Orvan Systems +Bar\n$"},
                     {"^$"}},
        DiscoverCase{"Json",
                     {OnLoopback("127.0.0.21", "Front"),
                      OnLoopback("127.0.0.22", "Back", [](sim::Config& c) { c.maker1 = "Till \"B\""; })},
                     {"--json", "--broadcast", kLoop},
                     false,
                     0,
                     {"^\\{\"broadcast\":\"127\\.255\\.255\\.255\",\"printers\":\\["
                      "\\{\"address\":\"127\\.0\\.0\\.21\",\"first\":\"Orvan Systems\",\"second\":\"Front\"\\},"
                      "\\{\"address\":\"127\\.0\\.0\\.22\",\"first\":\"Till \\\\\"B\\\\\"\",\"second\":\"Back\"\\}"
                      "\\]\\}\n$"},
                     {"^$"}},
        // Without --broadcast: the library's own request to 255.255.255.255,
        // which stays in this namespace.
        DiscoverCase{"LimitedBroadcastByDefault",
                     {[](sim::Config& c) {
                       c.address = "192.0.2.1";
                       c.broadcast_address = "255.255.255.255";
                     }},
                     {},
                     false,
                     0,
                     {"^192\\.0\\.2\\.1 +Orvan Systems +ORV-80 Receipt\n$"},
                     {"^$"}},
        // Listens as long as --wait says, not the default.
        DiscoverCase{"NobodyAnswers",
                     {},
                     {"--broadcast", kLoop, "--wait", "1"},
                     false,
                     3,
                     {"^$"},
                     {"^orvanprn: discover: no printer answered on 127\\.255\\.255\\.255:3000 within 1 s\n$"},
                     900,
                     2800},
        DiscoverCase{"AnswerTwiceListedOnce",
                     {OnLoopback("127.0.0.31", "Twice",
                                 [](sim::Config& c) {
                                   c.info_answers = 2;
                                   c.info_interval_ms = 200;
                                 })},
                     {"--broadcast", kLoop},
                     false,
                     0,
                     {"^127\\.0\\.0\\.31 +Orvan Systems +Twice\n$"},
                     {"^$"}},
        // The list holds what the device wrote; it cannot be asked for its
        // texts, and the others still are.
        DiscoverCase{"EntryNotAnAddress",
                     {OnLoopback("127.0.0.41", "Named", [](sim::Config& c) { c.info_address = "till-7"; }),
                      OnLoopback("127.0.0.42", "Plain")},
                     {"--broadcast", kLoop},
                     false,
                     0,
                     {"^127\\.0\\.0\\.42 +Orvan Systems +Plain\ntill-7 +\\(no information\\)\n$"},
                     {"^orvanprn: discover: info: till-7 is not an IPv4 address\n$"}},
        // A reply too long to be a device's is no printer; the others are listed.
        DiscoverCase{"OversizedReplySkipped",
                     {OnLoopback("127.0.0.51", "First"),
                      OnLoopback("127.0.0.52", "Huge",
                                 [](sim::Config& c) {
                                   c.use_info_raw = true;
                                   c.info_raw = Bytes(1100, 'h');
                                   c.info_delay_ms = 500;
                                 })},
                     {"--broadcast", kLoop},
                     false,
                     0,
                     {"^127\\.0\\.0\\.51 +Orvan Systems +First\n$"},
                     {"^$"}},
        DiscoverCase{"ProgressOnTerminal",
                     {OnLoopback("127.0.0.61", "Shown")},
                     {"--broadcast", kLoop},
                     true,
                     0,
                     {"^127\\.0\\.0\\.61 +Orvan Systems +Shown\n$"},
                     {"listening on 127\\.255\\.255\\.255:3000: 0 answered",
                      "listening on 127\\.255\\.255\\.255:3000: 1 answered, [0-9]+ s left",
                      "1 printer answered\r?\n$"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A broadcast that cannot leave says why and where.
TEST(OrvanprnDiscoverFailure, NoRouteSaysWhere) {
  ORVAN_REQUIRE_NAMESPACE();
  RouteRemoved gone("255.255.255.255 dev veth0");
  ASSERT_TRUE(gone.ok());
  const RunResult r = RunProgram({OrvanprnPath(), "discover", "--wait", "1"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^orvanprn: discover: no route to 255\\.255\\.255\\.255:3000\n$")))
      << r.err;
}

// Each option that orvan-printer-sim --help lists, with each value it names,
// starts a simulator that serves and stops cleanly; so the help text names
// nothing that the program refuses.
TEST(SimProgramHelp, EveryListedOptionIsTaken) {
  ORVAN_REQUIRE_NAMESPACE();
  const RunResult help = RunProgram({SimPath(), "--help"});
  ASSERT_EQ(help.exit_code, 0);
  ASSERT_EQ(help.err, "");
  std::set<std::string> listed;
  const std::regex option(R"(--[a-z0-9-]+)");
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it)
    listed.insert(it->str());

  TempDir files;
  const std::string file = files.Write("f", std::string(300, 'x'));
  // The values to try; "" for an option without one.
  const std::map<std::string, std::vector<std::string>> values = {
      {"--address", {"auto"}},
      {"--broadcast", {"127.255.255.255"}},
      {"--no-print", {""}},
      {"--no-status", {""}},
      {"--no-info", {""}},
      {"--print-output", {files.File("out"), "-"}},
      {"--print-mode", {"drain", "never-read", "slow-read", "close-after", "reset-after", "stall"}},
      {"--close-after", {"10"}},
      {"--slow-read-ms", {"5"}},
      {"--status", {"fine", "paper-near-end", "paper-end", "cover-open", "cutter-error", "drawer-open", "busy"}},
      {"--status-hex", {"16000000", ""}},
      {"--status-file", {file}},
      {"--status-delay", {"1"}},
      {"--status-mode", {"reply", "silent", "close", "trickle", "reset", "stall"}},
      {"--trickle-ms", {"1"}},
      {"--info-address", {"192.0.2.9"}},
      {"--maker1", {"A"}},
      {"--maker2", {"B"}},
      {"--info-file", {file}},
      {"--info-delay", {"1"}},
      {"--info-silent", {""}},
      {"--info-other-port", {""}},
      {"--info-answers", {"2"}},
      {"--info-interval", {"1"}},
      {"--info-flood", {"1"}},
      {"--quiet", {""}},
      {"--jobs", {files.File("jobs")}},
      {"--render", {""}},
      {"--paper", {"256", "1024"}},
      {"--state-file", {files.File("state"), file}},
      {"--buffer", {"0", "65536"}},
      {"--sessions", {"1"}},
      {"--busy", {"refuse", "reset", "wait"}},
      {"--realtime-mode", {"reply", "silent", "split", "slow", "garbage", "stale", "asb-between"}},
      {"--talk", {"frames:10", "end-byte", "never-close"}},
  };
  // What an option needs beside it to be taken.
  const std::map<std::string, std::vector<std::string>> companions = {
      {"--render", {"--jobs", files.File("jobs")}},
      {"--paper", {"--jobs", files.File("jobs"), "--render"}},
      {"--busy", {"--sessions", "1"}},
  };
  for (const std::string& opt : listed) {
    if (opt == "--help" || opt == "--version" || opt == "--ready-file") continue;  // below, and used by each start
    const auto it = values.find(opt);
    ASSERT_NE(it, values.end()) << "--help lists " << opt << ", which this test does not know";
    for (const std::string& v : it->second) {
      const bool flag = v.empty() && opt != "--status-hex";
      if (opt == "--print-mode" || opt == "--status" || opt == "--status-mode" || opt == "--busy" ||
          opt == "--realtime-mode") {
        EXPECT_NE(help.out.find(v), std::string::npos) << opt << " " << v << " is tried but not in --help";
      }
      std::vector<std::string> args = {opt};
      if (!flag) args.push_back(v);
      if (companions.count(opt)) {
        const auto& with = companions.at(opt);
        args.insert(args.end(), with.begin(), with.end());
      }
      SimProcess p(args);
      EXPECT_TRUE(p.ok()) << opt << " " << v << ": " << p.error();
      if (p.ok()) {
        EXPECT_EQ(p.Stop(SIGTERM), 0) << opt << " " << v << ": " << p.Err();
      }
    }
  }
  for (const auto& [opt, v] : values) EXPECT_TRUE(listed.count(opt)) << opt << " is taken but not in --help";

  const RunResult version = RunProgram({SimPath(), "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(std::regex_search(version.out, std::regex("^orvan-printer-sim [0-9]+\\.[0-9]+\\.[0-9]+\n$")))
      << version.out;
}

// A broadcast to the loopback broadcast address reaches every simulator
// program that listens there, and each answers from its own address.
TEST(SimProgramFleet, BroadcastReachesEveryInstance) {
  ORVAN_REQUIRE_NAMESPACE();
  std::vector<std::unique_ptr<SimProcess>> fleet;
  for (const char* maker : {"One", "Two", "Three"}) {
    fleet.push_back(std::make_unique<SimProcess>(
        std::vector<std::string>{"--broadcast", kLoop, "--maker2", maker, "--print-output", "/dev/null"}));
    ASSERT_TRUE(fleet.back()->ok()) << fleet.back()->error();
  }
  const RunResult r = RunProgram({OrvanprnPath(), "discover", "--json", "--broadcast", kLoop});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    const std::string entry = "{\"address\":\"" + fleet[i]->address() + "\",\"first\":\"Orvan Systems\",\"second\":\"" +
                              std::vector<std::string>{"One", "Two", "Three"}[i] + "\"}";
    EXPECT_NE(r.out.find(entry), std::string::npos) << entry << "\n" << r.out;
  }
  for (auto& p : fleet) {
    EXPECT_EQ(p->Stop(SIGTERM), 0);  // its log whole
    EXPECT_NE(p->Err().find("(broadcast)"), std::string::npos) << p->Err();
  }
}

}  // namespace
}  // namespace orvan::test
