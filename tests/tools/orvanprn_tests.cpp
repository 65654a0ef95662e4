// orvanprn's status, info and print commands and its command line, run as a
// program against simulators in this process. Discovery is tested inside a
// namespace of its own (tools_netns_tests.cpp).
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tool.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

std::string RegexEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// Every pattern must be found in `text`; "{addr}" stands for the address.
void ExpectMatches(const std::string& what, const std::string& text, const std::vector<std::string>& patterns,
                   const std::string& address) {
  for (std::string p : patterns) {
    for (std::size_t at; (at = p.find("{addr}")) != std::string::npos;) p.replace(at, 6, RegexEscape(address));
    EXPECT_TRUE(std::regex_search(text, std::regex(p))) << what << " does not match /" << p << "/:\n" << text;
  }
}

constexpr const char* kEmpty = "^$";

struct CliCase {
  const char* name;
  std::function<void(sim::Config&)> setup;  // the simulator; null: the defaults
  std::vector<std::string> args;            // "{addr}": the simulator, "{file}": the input as a file
  std::string input;                        // standard input and {file}
  int exit_code;
  std::vector<std::string> out;  // patterns for standard output
  std::vector<std::string> err;  // patterns for standard error
  bool check_printed = false;    // the simulator must have received exactly the input
  int max_ms = 0;                // when set, the run must end sooner: a limit was taken
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class OrvanprnCommand : public ::testing::TestWithParam<CliCase> {};

TEST_P(OrvanprnCommand, OutputAndExitStatus) {
  const CliCase& c = GetParam();
  sim::Config cfg;
  if (c.setup) c.setup(cfg);
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  TempDir dir;
  const std::string file = dir.Write("input", c.input);
  std::vector<std::string> argv = {OrvanprnPath()};
  for (std::string a : WithAddress(c.args, printer->address())) argv.push_back(a == "{file}" ? file : a);

  RunOptions o;
  o.input = c.input;
  const RunResult r = RunProgram(argv, o);
  ASSERT_TRUE(r.started) << r.err;
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, c.exit_code) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  if (c.max_ms > 0) {
    EXPECT_LT(r.ms, c.max_ms);
  }
  ExpectMatches("stdout", r.out, c.out, printer->address());
  ExpectMatches("stderr", r.err, c.err, printer->address());
  if (c.check_printed) {
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 5000));
    const Bytes printed = printer->Printed();
    EXPECT_EQ(printed.size(), c.input.size());
    EXPECT_TRUE(printed == Bytes(c.input.begin(), c.input.end())) << "the bytes differ";
  }
}

void Reply(sim::Config& c, Bytes b) { c.status_reply = std::move(b); }

INSTANTIATE_TEST_SUITE_P(
    Status, OrvanprnCommand,
    ::testing::Values(
        CliCase{"Fine", nullptr, {"status", "{addr}"}, "", 0,
                {"Status bytes +16 00 00 00\n", "Paper +loaded\n", "Cover +closed\n", "Overall +fine\n"}, {kEmpty}},
        CliCase{"PaperNearEnd", [](sim::Config& c) { Reply(c, {0x16, 0x00, 0x03, 0x00}); }, {"status", "{addr}"}, "", 1,
                {"Status bytes +16 00 03 00\n", "Paper roll +! RUNNING LOW", "Paper +loaded\n",
                 "Overall +needs attention: paper near end\n"},
                {kEmpty}},
        CliCase{"PaperEndAndCoverOpen", [](sim::Config& c) { Reply(c, {0x36, 0x00, 0x0C}); }, {"status", "{addr}"}, "",
                1, {"Paper +! OUT OF PAPER", "Cover +! OPEN", "Overall +needs attention: paper end, cover open\n"},
                {kEmpty}},
        // An open drawer and a busy printer are part of the work at a till.
        CliCase{"DrawerOpenAndBusyAreFine", [](sim::Config& c) { Reply(c, {0x18, 0x00, 0x00}); },
                {"status", "{addr}"}, "", 0, {"Cash drawer +open\n", "Printer +busy\n", "Overall +fine\n"}, {kEmpty}},
        CliCase{"Json", [](sim::Config& c) { Reply(c, {0x16, 0x08, 0x00, 0x00}); }, {"status", "--json", "{addr}"}, "",
                1,
                {"^\\{\"address\":\"{addr}\",\"hex\":\"16080000\",\"bytes\":4,\"fine\":false,"
                 "\"problems\":\\[\"cutter error\"\\],\"flags\":\\{",
                 "\"IsCuterError\":true", "\"IsPaperEnd\":false", "\"IsCashdrawerOpen\":false", "\\}\\}\n$"},
                {kEmpty}},
        // No status at all, told apart from silence by ending before the limit.
        CliCase{"ClosedWithoutReply", [](sim::Config& c) { c.status_mode = sim::StatusMode::CloseWithoutReply; },
                {"status", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: status: {addr}:4000 closed the connection without a reply\n$"}, false, 4000},
        CliCase{"Silent", [](sim::Config& c) { c.status_mode = sim::StatusMode::Silent; }, {"status", "{addr}"}, "",
                3, {kEmpty}, {"^orvanprn: status: no reply from {addr}:4000 within 5 s\n$"}},
        CliCase{"ReceiveLimit", [](sim::Config& c) { c.status_mode = sim::StatusMode::Silent; },
                {"status", "--receive", "1", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: status: no reply from {addr}:4000 within 1 s\n$"}, false, 4000},
        CliCase{"Refused", [](sim::Config& c) { c.serve_status = false; }, {"status", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: status: connection refused by {addr}:4000\n$"}},
        CliCase{"ConnectLimit", [](sim::Config& c) { c.status_mode = sim::StatusMode::StallHandshake; },
                {"status", "--connect", "1", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: status: no connection to {addr}:4000 within 1 s\n$"}},
        // 0 is a connection that completes at once, not the library's default.
        CliCase{"ConnectZero", [](sim::Config& c) { c.status_mode = sim::StatusMode::StallHandshake; },
                {"status", "--connect", "0", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: status: no connection to {addr}:4000 within 0 s\n$"}, false, 2500},
        CliCase{"AddressWithPort", nullptr, {"status", "{addr}:4000"}, "", 0, {"Overall +fine\n"}, {kEmpty}},
        CliCase{"NotIPv4", nullptr, {"status", "127.0.0.256"}, "", 2, {kEmpty},
                {"^orvanprn: status: 127\\.0\\.0\\.256 is not an IPv4 address\n$"}},
        // Over the print port: the four real-time bytes, the same rows and
        // one more, the same exit codes, and the print port in the messages.
        CliCase{"PrintPortFine", [](sim::Config& c) { c.realtime_mode = sim::RealtimeMode::Reply; },
                {"status", "--print-port", "{addr}"}, "", 0,
                {"^Status bytes +16 12 12 12\n", "Paper +loaded\n", "Cover +closed\n", "Serious fault +none\n",
                 "Overall +fine\n$"},
                {kEmpty}},
        CliCase{"PrintPortOnly", [](sim::Config& c) { c.serve_status = false; }, {"status", "--print-port", "{addr}"},
                "", 0, {"^Status bytes +16 12 12 12\n", "Overall +fine\n$"}, {kEmpty}},
        CliCase{"PrintPortPaperEndAndCoverOpen",
                [](sim::Config& c) {
                  c.serve_status = false;
                  Reply(c, {0x36, 0x00, 0x0C});
                },
                {"status", "--print-port", "{addr}"}, "", 1,
                {"^Status bytes +16 16 12 32\n", "Paper +! OUT OF PAPER", "Cover +! OPEN",
                 "Overall +needs attention: paper end, cover open\n"},
                {kEmpty}},
        CliCase{"PrintPortJson",
                [](sim::Config& c) {
                  c.serve_status = false;
                  Reply(c, {0x16, 0x08, 0x00, 0x00});
                },
                {"status", "--print-port", "--json", "{addr}"}, "", 1,
                {"^\\{\"address\":\"{addr}\",\"hex\":\"16121A12\",\"bytes\":4,\"fine\":false,"
                 "\"problems\":\\[\"cutter error\"\\],\"flags\":\\{",
                 "\"IsCuterError\":true", "\"IsPaperEnd\":false", "\"Unrecoverable\":false\\}\\}\n$"},
                {kEmpty}},
        CliCase{"PrintPortSilent", [](sim::Config& c) { c.realtime_mode = sim::RealtimeMode::Silent; },
                {"status", "--print-port", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: status: no reply from {addr}:9100 within 1 s\n$"}, false, 4000},
        CliCase{"PrintPortReceiveLimit", [](sim::Config& c) { c.realtime_mode = sim::RealtimeMode::Silent; },
                {"status", "--print-port", "--receive", "2", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: status: no reply from {addr}:9100 within 2 s\n$"}, false, 5000},
        CliCase{"PrintPortGarbage", [](sim::Config& c) { c.realtime_mode = sim::RealtimeMode::Garbage; },
                {"status", "--print-port", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: status: {addr}:9100 sent a reply that breaks the protocol\n$"}},
        CliCase{"PrintPortClosed",
                [](sim::Config& c) {
                  c.realtime_mode = sim::RealtimeMode::Silent;
                  c.print_mode = sim::PrintMode::CloseAfter;
                  c.close_after = 12;
                },
                {"status", "--print-port", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: status: {addr}:9100 closed the connection\n$"}},
        CliCase{"PrintPortRefused", [](sim::Config& c) { c.serve_print = false; },
                {"status", "--print-port", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: status: connection refused by {addr}:9100\n$"}},
        CliCase{"PrintPortOtherPort", nullptr, {"status", "--print-port", "{addr}:9101"}, "", 3, {kEmpty},
                {"^orvanprn: status: connection refused by {addr}:9101\n$"}}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Info, OrvanprnCommand,
    ::testing::Values(
        CliCase{"Texts",
                [](sim::Config& c) {
                  c.maker1 = "Acme Till";
                  c.maker2 = "Model 7";
                },
                {"info", "{addr}"}, "", 0, {"^Acme Till\nModel 7\n$"}, {kEmpty}},
        CliCase{"ControlCharactersShownEscaped", [](sim::Config& c) { c.maker1 = "line\x1b[2J"; },
                {"info", "{addr}"}, "", 0, {"^line\\\\x1b\\[2J\n"}, {kEmpty}},
        CliCase{"Silent", [](sim::Config& c) { c.info_silent = true; }, {"info", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: info: no reply from {addr}:3000 within 5 s\n$"}},
        CliCase{"SilentLimit", [](sim::Config& c) { c.info_silent = true; }, {"info", "--connect", "1", "{addr}"}, "",
                3, {kEmpty}, {"^orvanprn: info: no reply from {addr}:3000 within 1 s\n$"}, false, 4000},
        CliCase{"NothingListens", [](sim::Config& c) { c.serve_info = false; }, {"info", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: info: request refused by {addr}:3000"}},
        CliCase{"ReplyTooLong",
                [](sim::Config& c) {
                  c.use_info_raw = true;
                  c.info_raw = Bytes(1025, 'x');
                },
                {"info", "{addr}"}, "", 3, {kEmpty},
                {"^orvanprn: info: {addr}:3000 sent a reply that breaks the protocol\n$"}}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Print, OrvanprnCommand,
    ::testing::Values(
        // Every byte value, more than one block, and no progress when piped.
        CliCase{"FileSentAsItIs", nullptr, {"print", "{addr}", "{file}"}, Pattern(300000), 0, {kEmpty}, {kEmpty}, true},
        // No line feed in place of the last byte and no NUL after it.
        CliCase{"StandardInputDash", nullptr, {"print", "{addr}", "-"}, "ABC", 0, {kEmpty}, {kEmpty}, true},
        CliCase{"StandardInputEmpty", nullptr, {"print", "{addr}"}, "", 0, {kEmpty}, {kEmpty}, true},
        CliCase{"Refused", [](sim::Config& c) { c.serve_print = false; }, {"print", "{addr}", "{file}"}, "x", 3,
                {kEmpty}, {"^orvanprn: print: connection refused by {addr}:9100\n$"}},
        CliCase{"OtherPort", nullptr, {"print", "{addr}:9101", "{file}"}, "x", 3, {kEmpty},
                {"^orvanprn: print: connection refused by {addr}:9101\n$"}},
        CliCase{"Directory", nullptr, {"print", "{addr}", "/"}, "", 4, {kEmpty},
                {"^orvanprn: print: cannot read /: Is a directory\n$"}},
        CliCase{"MissingFile", nullptr, {"print", "{addr}", "/nonexistent/receipt.txt"}, "", 4, {kEmpty},
                {"^orvanprn: print: cannot open /nonexistent/receipt\\.txt: No such file or directory\n$"}},
        CliCase{"PrinterResets",
                [](sim::Config& c) {
                  c.print_mode = sim::PrintMode::ResetAfter;
                  c.close_after = 1000;
                  c.print_receive_buffer = 4096;  // so the file cannot all be buffered before the reset
                },
                {"print", "{addr}", "{file}"}, Pattern(8 << 20), 3, {kEmpty},
                {"^orvanprn: print: {addr}:9100 closed the connection \\(at least [0-9]+ bytes were sent\\)\n$"}},
        CliCase{"SendLimit",
                [](sim::Config& c) {
                  c.print_mode = sim::PrintMode::NeverRead;
                  c.print_receive_buffer = 4096;
                },
                {"print", "--send", "1", "{addr}", "{file}"}, Pattern(32 << 20), 3, {kEmpty},
                {"^orvanprn: print: {addr}:9100 took no data for 1 s \\(send limit\\) \\(at least [0-9]+ bytes were sent\\)\n$"}},
        // Every byte sent, a query among them answered, and the printer never
        // ends the connection: not a success.
        CliCase{"EndNotConfirmed", [](sim::Config& c) { c.talk_never_close = true; },
                {"print", "--send", "1", "{addr}", "{file}"}, std::string("\x10\x04\x01", 3) + Pattern(300000), 3,
                {kEmpty},
                {"^orvanprn: print: {addr}:9100 did not confirm the end of the job within 1 s of the last send "
                 "\\(send limit\\): every byte was sent, but it may not have printed whole \\(300003 bytes were "
                 "sent\\)\n$"}},
        CliCase{"ResetAtTheEnd",
                [](sim::Config& c) {
                  c.print_mode = sim::PrintMode::ResetAfter;
                  c.close_after = 300000;
                },
                {"print", "{addr}", "{file}"}, Pattern(300000), 3, {kEmpty},
                {"^orvanprn: print: {addr}:9100 reset the connection at the end of the job: it may not have printed "
                 "whole \\(300000 bytes were sent\\)\n$"}}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    CommandLine, OrvanprnCommand,
    ::testing::Values(
        CliCase{"NoCommand", nullptr, {}, "", 2, {kEmpty}, {"^orvanprn: missing command\nTry 'orvanprn --help'\\.\n$"}},
        CliCase{"UnknownCommand", nullptr, {"frobnicate"}, "", 2, {kEmpty}, {"unknown command 'frobnicate'"}},
        CliCase{"MissingAddress", nullptr, {"status"}, "", 2, {kEmpty}, {"status: missing printer address"}},
        CliCase{"TooManyArguments", nullptr, {"info", "{addr}", "{addr}"}, "", 2, {kEmpty}, {"info: too many arguments"}},
        CliCase{"NegativeLimit", nullptr, {"status", "--connect", "-1", "{addr}"}, "", 2, {kEmpty},
                {"--connect: a time limit must not be negative"}},
        CliCase{"LimitNotANumber", nullptr, {"print", "--send=soon", "{addr}"}, "", 2, {kEmpty},
                {"--send: a time limit is a whole number of seconds"}},
        // The largest whose milliseconds fit the library's int, and one more.
        CliCase{"LimitLargest", [](sim::Config& c) { c.serve_status = false; },
                {"status", "--connect", "2147483", "--receive", "2147483", "{addr}"}, "", 3, {kEmpty},
                {"connection refused"}},
        CliCase{"LimitTooLarge", nullptr, {"info", "--connect", "2147484", "{addr}"}, "", 2, {kEmpty},
                {"--connect: .*'2147484' is out of range \\(0 to 2147483\\)"}},
        CliCase{"LimitWithoutValue", nullptr, {"status", "{addr}", "--receive"}, "", 2, {kEmpty},
                {"--receive needs a value"}},
        CliCase{"OptionOfAnotherCommand", nullptr, {"info", "--send", "1", "{addr}"}, "", 2, {kEmpty},
                {"unknown option '--send'"}},
        CliCase{"BroadcastNotIPv4", nullptr, {"discover", "--broadcast", "127.255.255"}, "", 2, {kEmpty},
                {"discover: 127\\.255\\.255 is not an IPv4 address"}},
        CliCase{"DiscoverTakesNoAddress", nullptr, {"discover", "{addr}"}, "", 2, {kEmpty},
                {"discover: unexpected argument"}},
        // An address after "--" may look like an option.
        CliCase{"EndOfOptions", nullptr, {"status", "--", "-5"}, "", 2, {kEmpty}, {"-5 is not an IPv4 address"}},
        CliCase{"Help", nullptr, {"--help"}, "", 0,
                {"^Usage: orvanprn COMMAND", "\n  discover \\[--broadcast ADDR\\] \\[--wait S\\] \\[--json\\]\n",
                 "\n  status \\[--print-port\\] \\[--connect S\\] \\[--receive S\\] \\[--json\\] ADDR\n",
                 "\n  info \\[--connect S\\] \\[--json\\] ADDR\n",
                 "\n  print \\[--connect S\\] \\[--send S\\] ADDR \\[FILE\\|-\\|--receipt FILE\\.json\\]\n",
                 "\n  compose FILE\\.json \\[-o OUT\\]\n",
                 "\n  render FILE\\.bin \\[-o OUT\\.png\\] \\[--paper DOTS\\] \\[--text\\]\n      Draw ",
                 "Exit status:\n  0 .*\n  1 .*\n  2 .*\n  3 .*\n  4 "},
                {kEmpty}},
        CliCase{"CommandHelp", nullptr, {"print", "{addr}", "--help"}, "", 0, {"^Usage: orvanprn COMMAND"}, {kEmpty}},
        CliCase{"Version", nullptr, {"--version"}, "", 0, {"^orvanprn [0-9]+\\.[0-9]+\\.[0-9]+\n$"}, {kEmpty}}),
    [](const auto& p) { return std::string(p.param.name); });

// Quotes, backslashes, control characters and bytes of an 8-bit encoding
// all come out as valid JSON that reads back as the printer's texts, a byte
// that is not UTF-8 as the code point of its value.
TEST(OrvanprnJson, PrinterTextsReadBack) {
  sim::Config cfg;
  cfg.maker1 = "Say \"hi\" \\ now";
  cfg.maker2 = "\x01tab\t\x7f\xE9 \xC3\xA9 \xE2\x82";
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  const RunResult r = RunProgram({OrvanprnPath(), "info", "--json", printer->address()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j["address"], printer->address());
  EXPECT_EQ(j["first"], "Say \"hi\" \\ now");
  EXPECT_EQ(j["second"], "\x01tab\t\x7f\xC3\xA9 \xC3\xA9 \xC3\xA2\xC2\x82");
}

// The options that --help lists for a command are the ones it takes: each is
// accepted there, and refused by the commands that do not list it.
TEST(OrvanprnHelp, ListedOptionsAreTheAcceptedOnes) {
  const RunResult help = RunProgram({OrvanprnPath(), "--help"});
  ASSERT_EQ(help.exit_code, 0);
  std::map<std::string, std::set<std::string>> listed;
  std::set<std::string> all;
  const std::regex line(R"(\n  (discover|status|info|print) ([^\n]*))");
  const std::regex option(R"(--[a-z]+(-[a-z]+)*)");
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), line); it != std::sregex_iterator(); ++it) {
    const std::string rest = (*it)[2];
    for (auto o = std::sregex_iterator(rest.begin(), rest.end(), option); o != std::sregex_iterator(); ++o) {
      listed[(*it)[1]].insert(o->str());
      all.insert(o->str());
    }
  }
  ASSERT_EQ(listed.size(), 4u) << help.out;

  sim::Config cfg;
  cfg.serve_print = cfg.serve_status = false;  // refused at once: a network failure, not a usage error
  cfg.serve_info = false;
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  TempDir dir;
  const std::string receipt = dir.Write("receipt.json", R"({"elements": [{"text": "x"}]})");
  for (const std::string command : {"status", "info", "print"}) {
    for (const std::string& opt : all) {
      std::vector<std::string> argv = {OrvanprnPath(), command, opt};
      const bool takes_value = opt != "--json" && opt != "--print-port";
      if (takes_value) argv.push_back(opt == "--broadcast" ? "127.255.255.255" : opt == "--receipt" ? receipt : "1");
      argv.push_back(printer->address());
      const RunResult r = RunProgram(argv);
      if (listed[command].count(opt)) {
        EXPECT_EQ(r.exit_code, 3) << command << " " << opt << ": " << r.err;
      } else {
        EXPECT_EQ(r.exit_code, 2) << command << " " << opt << " is not listed but taken: " << r.err;
      }
    }
  }
}

// The progress bar goes to a terminal for large files only.
struct ProgressCase {
  const char* name;
  std::size_t size;
  bool expect_bar;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class PrintProgressOnTerminal : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(PrintProgressOnTerminal, BarOnlyForLargeFiles) {
  const ProgressCase& c = GetParam();
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  TempDir dir;
  const std::string file = dir.Write("input", Pattern(c.size));
  RunOptions o;
  o.stderr_tty = true;
  const RunResult r = RunProgram({OrvanprnPath(), "print", printer->address(), file}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  if (c.expect_bar) {
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[#{30}\] 100% 2\.0 MiB of 2\.0 MiB)"))) << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 5000));
  EXPECT_EQ(printer->Printed().size(), c.size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PrintProgressOnTerminal,
                         ::testing::Values(ProgressCase{"Small", 1000, false},
                                           ProgressCase{"Large", 2 << 20, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvan::test
