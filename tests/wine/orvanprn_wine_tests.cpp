// orvanprn.exe as a technician at a Windows till gets it: installed from the
// MinGW build with `cmake --install`, run under Wine from the package's bin/
// (beside OrvanPrint.dll) against simulators that run natively here. The
// process lives in a network namespace of its own, so discovery's
// broadcasts, 255.255.255.255 among them, meet only its simulators.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"
#include "wine_support.h"

namespace orvan::test {
namespace {

namespace fs = std::filesystem;
using sim::Bytes;

const std::string kWinBuildDir = ORVAN_WIN_BUILD_DIR;
const std::string kWine = ORVAN_WINE;
const std::string kObjdump = ORVAN_MINGW_OBJDUMP;
const std::string kCmake = ORVAN_CMAKE;

// The package, installed once per test process.
class Package {
 public:
  static Package& Get() {
    static Package p;
    return p;
  }
  const char* Unavailable() {
    if (kWinBuildDir.empty()) return "no MinGW build given (configure with -DORVAN_WIN_BUILD_DIR=<MinGW build dir>)";
    if (!fs::exists(kWinBuildDir + "/orvanprn.exe")) return "orvanprn.exe is not built in ORVAN_WIN_BUILD_DIR";
    if (const char* why = WinePrefix::Get().Unavailable()) return why;
    if (!tried_) {
      tried_ = true;
      prefix_ = WinePrefix::Get().Scratch("package");
      const RunResult r = Run({kCmake, "--install", kWinBuildDir, "--prefix", prefix_}, {}, "", 120);
      if (r.exit_code != 0) why_ = "cmake --install failed: " + r.out + r.err;
    }
    return why_.empty() ? nullptr : why_.c_str();
  }
  std::string Bin() const { return prefix_ + "/bin"; }

 private:
  bool tried_ = false;
  std::string prefix_, why_;
};

#define ORVAN_REQUIRE_PACKAGE()                                               \
  do {                                                                        \
    if (const char* why_ = Package::Get().Unavailable()) ORVAN_SKIP_OR_FAIL(why_); \
  } while (0)

std::string NoCarriageReturns(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

struct Tool {
  RunResult run;
  std::string out, err;  // line ends as on Linux
  std::string Transcript() const {
    return "exit " + std::to_string(run.exit_code) + (run.timed_out ? " (timed out)" : "") + "\n--- stdout\n" + out +
           "--- stderr\n" + err.substr(0, 4000);
  }
};

// Runs the installed orvanprn.exe with ARGS from the folder CWD (files are
// named relative to it); STDIN_FILE, when given, is its standard input.
Tool RunTool(const std::vector<std::string>& args, const std::string& cwd = "", const std::string& stdin_file = "") {
  const std::string exe = Package::Get().Bin() + "/orvanprn.exe";
  std::vector<std::string> argv;
  if (stdin_file.empty()) {
    argv = {kWine, exe};
    argv.insert(argv.end(), args.begin(), args.end());
  } else {
    // The shell's redirection, since Run gives the program /dev/null.
    std::string command = "exec \"$0\" \"$1\"";
    for (std::size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 2) + "\"";
    command += " <\"" + stdin_file + "\"";
    argv = {"/bin/sh", "-c", command, kWine, exe};
    argv.insert(argv.end(), args.begin(), args.end());
  }
  Tool t;
  t.run = Run(argv, WinePrefix::Get().Env(), cwd.empty() ? Package::Get().Bin() : cwd, 90);
  t.out = NoCarriageReturns(t.run.out);
  t.err = NoCarriageReturns(t.run.err);
  return t;
}

void ExpectMatches(const std::string& what, const std::string& text, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns)
    EXPECT_TRUE(std::regex_search(text, std::regex(p))) << what << " does not match /" << p << "/:\n" << text;
}

std::string RegexEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

std::vector<std::string> WithAddress(std::vector<std::string> v, const std::string& address, bool escape) {
  for (auto& s : v)
    for (std::size_t at; (at = s.find("{addr}")) != std::string::npos;)
      s.replace(at, 6, escape ? RegexEscape(address) : address);
  return v;
}

// One run of the tool against a simulator set up for it.
struct Case {
  const char* name;
  std::function<void(sim::Config&)> setup;
  std::vector<std::string> args;  // "{addr}": the simulator
  int exit_code;
  std::vector<std::string> out, err;  // patterns
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Config config;
    if (c.setup) c.setup(config);
    auto printer = StartSim(config);
    ASSERT_TRUE(printer);
    const Tool t = RunTool(WithAddress(c.args, printer->address(), false));
    EXPECT_EQ(t.run.exit_code, c.exit_code) << t.Transcript();
    ExpectMatches("stdout", t.out, WithAddress(c.out, printer->address(), true));
    ExpectMatches("stderr", t.err, WithAddress(c.err, printer->address(), true));
  }
}

const char* kEmpty = "^$";

// ------------------------------------------------------------- the binary

std::string Objdump(const std::string& file) {
  const RunResult r = Run({kObjdump, "-p", file}, {}, "", 60);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// What the package holds for the tool, and that the tool needs nothing
// but OrvanPrint.dll and the system's DLLs: the compiler's runtime is in it.
TEST(WineOrvanprn, InstalledBesideOrvanPrintNeedingOnlySystemDlls) {
  ORVAN_REQUIRE_PACKAGE();
  if (!Executable(kObjdump)) ORVAN_SKIP_OR_FAIL("i686-w64-mingw32-objdump missing");
  const std::string exe = Package::Get().Bin() + "/orvanprn.exe";
  ASSERT_TRUE(fs::exists(exe));
  ASSERT_TRUE(fs::exists(Package::Get().Bin() + "/OrvanPrint.dll"));
  const std::string p = Objdump(exe);
  EXPECT_NE(p.find("(PE32)"), std::string::npos) << p.substr(0, 400);
  std::set<std::string> dlls;
  std::istringstream lines(p);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("DLL Name: ");
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + 10);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    dlls.insert(name);
  }
  EXPECT_TRUE(dlls.count("ORVANPRINT.DLL")) << p.substr(0, 2000);
  EXPECT_FALSE(dlls.count("ORVANNETPRN.DLL")) << "the tool uses OrvanPrint only";
  const std::set<std::string> system = {"KERNEL32.DLL", "MSVCRT.DLL", "USER32.DLL", "WS2_32.DLL", "ADVAPI32.DLL",
                                        "ORVANPRINT.DLL"};
  for (const auto& d : dlls)
    EXPECT_TRUE(system.count(d) || d.rfind("API-MS-WIN-", 0) == 0) << "not a system DLL: " << d;
}

// -------------------------------------------------------------- commands

void Reply(sim::Config& c, Bytes b) { c.status_reply = std::move(b); }

TEST(WineOrvanprn, Status) {
  ORVAN_REQUIRE_PACKAGE();
  RunCases({
      {"fine", nullptr, {"status", "{addr}"}, 0, {"^Status bytes +16 00 00 00\n", "\nCover +closed\n", "\nOverall +fine\n$"},
       {kEmpty}},
      {"paper near end", [](sim::Config& c) { Reply(c, {0x16, 0x00, 0x03, 0x00}); }, {"status", "{addr}"}, 1,
       {"\nPaper roll +! RUNNING LOW", "\nOverall +needs attention: paper near end\n$"}, {kEmpty}},
      {"refused", [](sim::Config& c) { c.serve_status = false; }, {"status", "{addr}"}, 3, {kEmpty},
       {"^orvanprn: status: connection refused by {addr}:4000\n$"}},
      {"silent", [](sim::Config& c) { c.status_mode = sim::StatusMode::Silent; }, {"status", "--receive", "1", "{addr}"},
       3, {kEmpty}, {"^orvanprn: status: no reply from {addr}:4000 within 1 s\n$"}},
      {"connect limit", [](sim::Config& c) { c.status_mode = sim::StatusMode::StallHandshake; },
       {"status", "--connect", "1", "{addr}"}, 3, {kEmpty},
       {"^orvanprn: status: no connection to {addr}:4000 within 1 s\n$"}},
      {"not IPv4", nullptr, {"status", "127.1"}, 2, {kEmpty}, {"^orvanprn: status: 127\\.1 is not an IPv4 address\n"}},
      {"negative limit", nullptr, {"status", "--connect", "-1", "{addr}"}, 2, {kEmpty},
       {"--connect: a time limit must not be negative"}},
  });
}

TEST(WineOrvanprn, StatusJson) {
  ORVAN_REQUIRE_PACKAGE();
  sim::Config config;
  Reply(config, {0x16, 0x08, 0x00, 0x00});
  auto printer = StartSim(config);
  ASSERT_TRUE(printer);
  const Tool t = RunTool({"status", "--json", printer->address()});
  EXPECT_EQ(t.run.exit_code, 1) << t.Transcript();
  EXPECT_EQ(t.err, "");
  const auto j = nlohmann::json::parse(t.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << t.out;
  EXPECT_EQ(j["address"], printer->address());
  EXPECT_EQ(j["hex"], "16080000");
  EXPECT_EQ(j["bytes"], 4);
  EXPECT_EQ(j["fine"], false);
  EXPECT_EQ(j["problems"], nlohmann::json::array({"cutter error"}));
  ASSERT_EQ(j["flags"].size(), 10u);
  for (const auto& [name, set] : j["flags"].items()) EXPECT_EQ(set, name == "IsCuterError") << name;
}

TEST(WineOrvanprn, Info) {
  ORVAN_REQUIRE_PACKAGE();
  auto texts = [](sim::Config& c) {
    c.maker1 = "Acme Till";
    c.maker2 = "Model \"7\"";
  };
  RunCases({
      {"texts", texts, {"info", "{addr}"}, 0, {"^Acme Till\nModel \"7\"\n$"}, {kEmpty}},
      {"json", texts, {"info", "--json", "{addr}"}, 0,
       {"^\\{\"address\":\"{addr}\",\"first\":\"Acme Till\",\"second\":\"Model \\\\\"7\\\\\"\"\\}\n$"}, {kEmpty}},
      {"silent", [](sim::Config& c) { c.info_silent = true; }, {"info", "--connect", "1", "{addr}"}, 3, {kEmpty},
       {"^orvanprn: info: no reply from {addr}:3000 within 1 s\n$"}},
  });
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// Windows would turn line feeds into CR LF and stop at ^Z in text mode;
// every byte value goes out as it is, from a file and from standard input.
TEST(WineOrvanprn, PrintSendsTheBytesAsTheyAre) {
  ORVAN_REQUIRE_PACKAGE();
  const std::string dir = WinePrefix::Get().Scratch("print");
  const std::string data = std::string("\r\n\x1A\n\0", 5) + Pattern(200000) + std::string("\n\x1A", 2);
  std::ofstream(dir + "/receipt.bin", std::ios::binary) << data;
  for (const bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "standard input" : "file");
    auto printer = StartSim();
    ASSERT_TRUE(printer);
    const Tool t = from_stdin ? RunTool({"print", printer->address()}, dir, dir + "/receipt.bin")
                              : RunTool({"print", printer->address(), "receipt.bin"}, dir);
    EXPECT_EQ(t.run.exit_code, 0) << t.Transcript();
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "");
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 5000));
    const Bytes printed = printer->Printed();
    EXPECT_EQ(printed.size(), data.size());
    EXPECT_TRUE(printed == Bytes(data.begin(), data.end())) << "the bytes differ";
  }
}

TEST(WineOrvanprn, PrintFailures) {
  ORVAN_REQUIRE_PACKAGE();
  const std::string dir = WinePrefix::Get().Scratch("print-failures");
  std::ofstream(dir + "/big.bin", std::ios::binary) << Pattern(8 << 20);
  struct {
    const char* name;
    std::function<void(sim::Config&)> setup;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } const cases[] = {
      {"refused", [](sim::Config& c) { c.serve_print = false; }, {"print", "{addr}", "big.bin"}, 3,
       "^orvanprn: print: connection refused by {addr}:9100\n$"},
      {"reset", [](sim::Config& c) {
         c.print_mode = sim::PrintMode::ResetAfter;
         c.close_after = 1000;
         c.print_receive_buffer = 4096;
       },
       // Wine's blocking send now and then misses a reset that comes while
       // it waits for room, on a busy machine (about one run in two hundred
       // here), and waits out the send limit instead; the Linux tests hold
       // the reset to its own text. Either way the tool must say which
       // printer failed and exit 3.
       {"print", "{addr}", "big.bin"}, 3,
       "^orvanprn: print: {addr}:9100 (closed the connection|took no data for 10 s \\(send limit\\)) "
       "\\(at least [0-9]+ bytes were sent\\)\n$"},
      {"missing file", nullptr, {"print", "{addr}", "nonexistent.txt"}, 4,
       "^orvanprn: print: cannot open nonexistent\\.txt: No such file or directory\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Config config;
    if (c.setup) c.setup(config);
    auto printer = StartSim(config);
    ASSERT_TRUE(printer);
    const Tool t = RunTool(WithAddress(c.args, printer->address(), false), dir);
    EXPECT_EQ(t.run.exit_code, c.exit_code) << t.Transcript();
    ExpectMatches("stderr", t.err, WithAddress({c.err}, printer->address(), true));
  }
}

TEST(WineOrvanprn, CommandLine) {
  ORVAN_REQUIRE_PACKAGE();
  RunCases({
      {"no command", nullptr, {}, 2, {kEmpty}, {"^orvanprn: missing command\nTry 'orvanprn --help'\\.\n$"}},
      {"unknown command", nullptr, {"frobnicate"}, 2, {kEmpty}, {"unknown command 'frobnicate'"}},
      {"unknown option", nullptr, {"info", "--send", "1", "{addr}"}, 2, {kEmpty}, {"info: unknown option '--send'"}},
      {"help", nullptr, {"--help"}, 0,
       {"^Usage: orvanprn COMMAND", "\n  discover \\[--broadcast ADDR\\] \\[--wait S\\] \\[--json\\]\n",
        "\n  status \\[--connect S\\] \\[--receive S\\] \\[--json\\] ADDR\n", "\nExit status:\n"},
       {kEmpty}},
      {"version", nullptr, {"--version"}, 0, {"^orvanprn [0-9]+\\.[0-9]+\\.[0-9]+\n$"}, {kEmpty}},
  });
}

// ------------------------------------------------------------- discovery

sim::Config OnLoopback(const char* address, const char* maker2) {
  sim::Config c;
  c.address = address;
  c.broadcast_address = "127.255.255.255";
  c.maker2 = maker2;
  return c;
}

TEST(WineOrvanprn, Discover) {
  ORVAN_REQUIRE_NAMESPACE();
  ORVAN_REQUIRE_PACKAGE();
  std::vector<std::unique_ptr<sim::PrinterSim>> fleet;
  for (const auto& c : {OnLoopback("127.0.0.13", "Bar"), OnLoopback("127.0.0.11", "Front")}) {
    fleet.push_back(StartSim(c));
    ASSERT_TRUE(fleet.back());
  }
  sim::Config limited;
  limited.address = "192.0.2.1";
  limited.broadcast_address = "255.255.255.255";
  fleet.push_back(StartSim(limited));
  ASSERT_TRUE(fleet.back());

  struct {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  } const cases[] = {
      {"loopback fleet, sorted", {"discover", "--broadcast", "127.255.255.255", "--wait", "1"}, 0,
       "^127\\.0\\.0\\.11 +Orvan Systems +Front\n127\\.0\\.0\\.13 +Orvan Systems +Bar\n$", "^$"},
      {"json", {"discover", "--json", "--wait", "1", "--broadcast", "127.255.255.255"}, 0,
       "^\\{\"broadcast\":\"127\\.255\\.255\\.255\",\"printers\":\\["
       "\\{\"address\":\"127\\.0\\.0\\.11\",\"first\":\"Orvan Systems\",\"second\":\"Front\"\\},"
       "\\{\"address\":\"127\\.0\\.0\\.13\",\"first\":\"Orvan Systems\",\"second\":\"Bar\"\\}\\]\\}\n$",
       "^$"},
      // The library's own broadcast, which stays in this namespace.
      {"limited broadcast by default", {"discover", "--wait", "1"}, 0,
       "^192\\.0\\.2\\.1 +Orvan Systems +ORV-80 Receipt\n$", "^$"},
      // The namespace's subnet, where no simulator listens.
      {"nobody answers", {"discover", "--broadcast", "192.0.2.255", "--wait", "1"}, 3, "^$",
       "^orvanprn: discover: no printer answered on 192\\.0\\.2\\.255:3000 within 1 s\n$"},
      {"broadcast not IPv4", {"discover", "--broadcast", "127.255.255"}, 2, "^$",
       "^orvanprn: discover: 127\\.255\\.255 is not an IPv4 address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tool t = RunTool(c.args);
    EXPECT_EQ(t.run.exit_code, c.exit_code) << t.Transcript();
    ExpectMatches("stdout", t.out, {c.out});
    ExpectMatches("stderr", t.err, {c.err});
  }
}

}  // namespace
}  // namespace orvan::test
