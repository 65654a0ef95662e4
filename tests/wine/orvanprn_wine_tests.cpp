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

#include "OrvanReceipt.h"
#include "test_support.h"
#include "wine_support.h"

// stb_image_write makes the pictures that the receipts name.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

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
  // qrencode.dll is the QR library of the renderer, a DLL beside the tool
  // because its licence is the LGPL.
  const std::set<std::string> system = {"KERNEL32.DLL", "MSVCRT.DLL", "USER32.DLL", "WS2_32.DLL", "ADVAPI32.DLL",
                                        "ORVANPRINT.DLL", "QRENCODE.DLL"};
  EXPECT_TRUE(fs::exists(Package::Get().Bin() + "/qrencode.dll"));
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

// Real-time status over the print port through Winsock: the look for
// waiting bytes, the replies split across reads, and each error.
TEST(WineOrvanprn, StatusOverThePrintPort) {
  ORVAN_REQUIRE_PACKAGE();
  auto generic = [](sim::RealtimeMode mode) {
    return [mode](sim::Config& c) {
      c.serve_status = false;
      c.realtime_mode = mode;
      Reply(c, {0x16, 0x00, 0x03, 0x00});
    };
  };
  RunCases({
      {"in one write", generic(sim::RealtimeMode::Reply), {"status", "--print-port", "{addr}"}, 1,
       {"^Status bytes +16 12 12 1E\n", "\nPaper roll +! RUNNING LOW", "\nSerious fault +none\n",
        "\nOverall +needs attention: paper near end\n$"},
       {kEmpty}},
      {"a byte a write", generic(sim::RealtimeMode::Split), {"status", "--print-port", "{addr}"}, 1,
       {"^Status bytes +16 12 12 1E\n"}, {kEmpty}},
      {"a frame and an XOFF between", generic(sim::RealtimeMode::AsbBetween), {"status", "--print-port", "{addr}"},
       1, {"^Status bytes +16 12 12 1E\n"}, {kEmpty}},
      {"a stale reply first", generic(sim::RealtimeMode::Stale), {"status", "--print-port", "{addr}"}, 1,
       {"^Status bytes +(16 12 12 1E|1E 16 12 12)\n"}, {kEmpty}},
      {"garbage", generic(sim::RealtimeMode::Garbage), {"status", "--print-port", "{addr}"}, 3, {kEmpty},
       {"^orvanprn: status: {addr}:9100 sent a reply that breaks the protocol\n$"}},
      {"silent", generic(sim::RealtimeMode::Silent), {"status", "--print-port", "{addr}"}, 3, {kEmpty},
       {"^orvanprn: status: no reply from {addr}:9100 within 1 s\n$"}},
      {"refused", [](sim::Config& c) { c.serve_print = false; }, {"status", "--print-port", "{addr}"}, 3, {kEmpty},
       {"^orvanprn: status: connection refused by {addr}:9100\n$"}},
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
        "\n  status \\[--print-port\\] \\[--connect S\\] \\[--receive S\\] \\[--json\\] ADDR\n",
        // The renderer is in the Windows build too.
        "\n  render FILE\\.bin [^\n]*\n      Draw the ESC/POS job", "\nExit status:\n"},
       {kEmpty}},
      {"render a missing job", nullptr, {"render", "receipt.bin", "--text"}, 4, {kEmpty},
       {"^orvanprn: render: cannot open receipt\\.bin: "}},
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

// ------------------------------------------------------------- receipts

// An RGBA picture, written as a file the way a shop keeps its logo.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  void Set(int x, int y, unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
    unsigned char* p = &rgba[4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x))];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  }
};

Picture Blank(int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.rgba.assign(4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 255);
  return p;
}

// Wider than 576 dots, so it is scaled; colour, a transparent band and a
// half-transparent one, so the grey conversion and the dithering have work.
Picture Logo() {
  Picture p = Blank(700, 90);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const unsigned char a = x % 64 < 8 ? 0 : (y > 60 ? 128 : 255);
      p.Set(x, y, static_cast<unsigned char>(x * 255 / 699), static_cast<unsigned char>(y * 255 / 89),
            static_cast<unsigned char>((x * y) & 0xFF), a);
    }
  return p;
}

// 16 x 2 dots whose threshold is known: the top row black at x 0-7 and
// fully transparent black (paper white) at 8-15, the bottom row grey 127
// (black) at even x and 128 (white) at odd x. As GS v 0: rows FF 00 and
// AA AA.
Picture Dots() {
  Picture p = Blank(16, 2);
  for (int x = 0; x < 16; ++x) {
    p.Set(x, 0, 0, 0, 0, x < 8 ? 255 : 0);
    const unsigned char grey = x % 2 == 0 ? 127 : 128;
    p.Set(x, 1, grey, grey, grey, 255);
  }
  return p;
}

// A photograph's worth of JPEG: subsampled chroma (quality 80), which the
// decoder's upsampling must give back alike on both builds.
Picture Photo() {
  Picture p = Blank(200, 120);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      p.Set(x, y, static_cast<unsigned char>((x * 7 + y * 3) & 0xFF), static_cast<unsigned char>((x ^ y) * 2),
            static_cast<unsigned char>(255 - y * 2), 255);
  return p;
}

bool WritePng(const std::string& file, const Picture& p) {
  return stbi_write_png(file.c_str(), p.width, p.height, 4, p.rgba.data(), 4 * p.width) != 0;
}

bool WriteJpeg(const std::string& file, const Picture& p) {
  return stbi_write_jpg(file.c_str(), p.width, p.height, 4, p.rgba.data(), 80) != 0;
}

// Where two byte strings part, for a failure message that a person can read.
std::string FirstDifference(const std::string& got, const std::string& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "the same";
  const std::size_t from = i < 16 ? 0 : i - 16;
  return "differ at byte " + std::to_string(i) + " of " + std::to_string(got.size()) + " (want " +
         std::to_string(want.size()) + "): got ..." + Hex(got.substr(from, 48)) + ", want ..." +
         Hex(want.substr(from, 48));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One receipt file and what its bytes must hold whatever the build: the
// code page switches and characters worked out from the code pages, and
// image commands worked out from the pictures above.
struct Document {
  const char* name;
  std::string json;
  std::vector<std::string> holds;  // hex
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The columns (ESC * 33) that Dots() makes: one stripe of 16 columns, rows
// 0 and 1 in the top byte of each.
std::string DotsAsColumns() {
  std::string stripe;
  for (int x = 0; x < 16; ++x) {
    const unsigned top = (x < 8 ? 0x80u : 0u) | (x % 2 == 0 ? 0x40u : 0u);
    stripe += std::string(1, static_cast<char>(top)) + std::string(2, '\0');
  }
  return "1B3318" "1B2A211000" + Hex(stripe) + "0A" "1B32";
}

const std::vector<Document>& Documents() {
  static const std::vector<Document> docs = {
      {"cp858",
       R"({"paper": 576, "encoding": "cp858", "elements": [
  {"image": "img/logo.png", "align": "center"},
  {"image": "img/dots.png", "dither": "threshold"},
  {"text": "Café Zürich", "align": "center", "bold": true, "size": [2, 2]},
  {"text": "Straße 12 · Tisch 4", "align": "center"},
  {"rule": "-"},
  {"line": ["Croissant ×2", "5,80 €"]},
  {"line": ["A very long article name that wraps across the line, as long names do", "12,00 €"]},
  {"text": "Tab\there", "underline": true},
  {"line": ["TOTAL", "17,80 €"], "bold": true, "size": [1, 2]},
  {"feed": 1},
  {"barcode": "400638133393", "type": "ean13", "height": 80, "module": 2, "text": "below", "align": "center"},
  {"qr": "https://example.com/r/1042", "module": 6, "level": "m", "align": "center"},
  {"text": "Danke! ☺ 中", "font": "b"},
  {"feed": 2}, {"cut": "partial"}, {"drawer": {"pin": 2, "ms": 100}}, {"raw": "1b40"}]}
)",
       // ESC t 19 before the é of Café; € is D5 in 858; the logo scaled to
       // 576 dots, 72 bytes a row; the threshold picture exactly.
       {"4361661B741382", "352C383020D50A", "1D7630004800", "1D76300002000200FF00AAAA",
        // EAN-13 with its check digit (4006381333931).
        "1D6B430D34303036333831333333393331"}},
      {"cp866",
       R"({"paper": 384, "encoding": "cp866", "elements": [
  {"image": "img/photo.jpg", "command": "columns"},
  {"text": "Привет, мир!", "size": [2, 1], "invert": true},
  {"line": ["Сумма", "99,00 ₽"]},
  {"rule": "═"},
  {"text": "Спасибо за покупку, приходите ещё", "align": "right"},
  {"cut": "full"}]}
)",
       // ESC t 17, then Привет; the photograph as 200-dot columns; the rule
       // is CD, 32 of them on 384 dots; ₽ is not in 866.
       {"1B74118FE0A8A2A5E2", "1B33181B2A21C800", "0A" + Repeat("CD", 32) + "0A", "39392C3030203F0A"}},
      {"gb18030",
       R"({"paper": 576, "encoding": "gb18030", "elements": [
  {"text": "中文收据", "align": "center", "size": [2, 2]},
  {"line": ["咖啡 ×1", "¥12.50"]},
  {"text": "欢迎光临本店，我们每天早上七点开门，晚上十点关门。谢谢惠顾！Thank you for coming"},
  {"image": "img/dots.png", "dither": "threshold", "command": "columns"},
  {"qr": "收据 1042", "level": "h"},
  {"cut": "partial"}]}
)",
       // Chinese mode, then 中文; × is A1C1; ¥ needs four bytes, so '?'.
       {"1C26D6D0CEC4", "A1C1", "3F31322E35300A", DotsAsColumns()}},
  };
  return docs;
}

// A folder as a shop would lay it out: the receipts in docs/, their
// pictures in docs/img/.
std::string ReceiptFolder(const std::string& name) {
  const std::string dir = WinePrefix::Get().Scratch(name);
  fs::create_directories(dir + "/docs/img");
  EXPECT_TRUE(WritePng(dir + "/docs/img/logo.png", Logo()));
  EXPECT_TRUE(WritePng(dir + "/docs/img/dots.png", Dots()));
  EXPECT_TRUE(WriteJpeg(dir + "/docs/img/photo.jpg", Photo()));
  for (const Document& d : Documents()) WriteFile(dir + "/docs/" + d.name + ".json", d.json);
  return dir;
}

// What the Linux build of the library composes for the same file.
std::string LinuxBytes(const std::string& json, const std::string& folder) {
  OrvanReceipt* r = nullptr;
  char error[512] = "";
  const int rc = orvan_receipt_from_json(json.data(), json.size(), folder.c_str(), &r, error, sizeof error);
  EXPECT_EQ(rc, ORVAN_OK) << error;
  if (rc != ORVAN_OK) return "";
  std::size_t size = 0;
  const unsigned char* bytes = orvan_receipt_bytes(r, &size);
  std::string out(reinterpret_cast<const char*>(bytes), size);
  orvan_receipt_free(r);
  return out;
}

// The same document gives the same bytes from OrvanPrint.dll under Wine as
// from the Linux library: code page tables, wrapping, scaling, dithering
// and the image decoders are compiled in, nothing comes from the system.
// Out to a file with -o, to standard output (binary: a CR before each LF
// would break every command), the file named with / and with \, and from
// standard input with the pictures beside the current folder.
TEST(WineOrvanprn, ComposeWritesTheLinuxLibrarysBytes) {
  ORVAN_REQUIRE_PACKAGE();
  const std::string dir = ReceiptFolder("compose");
  for (const Document& d : Documents()) {
    SCOPED_TRACE(d.name);
    const std::string want = LinuxBytes(d.json, dir + "/docs");
    ASSERT_FALSE(want.empty());
    const std::string want_hex = Hex(want);
    for (const auto& hold : d.holds)
      EXPECT_NE(want_hex.find(hold), std::string::npos) << "no " << hold << " in " << want_hex;
    EXPECT_EQ(want.find("\r\n"), std::string::npos) << "the document has no CR LF of its own";

    const std::string json = std::string("docs/") + d.name + ".json";
    const Tool to_file = RunTool({"compose", json, "-o", std::string("out-") + d.name + ".bin"}, dir);
    EXPECT_EQ(to_file.run.exit_code, 0) << to_file.Transcript();
    EXPECT_EQ(to_file.run.out, "");
    EXPECT_EQ(to_file.run.err, "");
    const std::string written = ReadFile(dir + "/out-" + d.name + ".bin");
    EXPECT_TRUE(written == want) << "-o: " << FirstDifference(written, want);

    const Tool to_stdout = RunTool({"compose", std::string("docs\\") + d.name + ".json"}, dir);
    EXPECT_EQ(to_stdout.run.exit_code, 0) << to_stdout.Transcript();
    EXPECT_EQ(to_stdout.run.err, "");
    EXPECT_TRUE(to_stdout.run.out == want) << "standard output: " << FirstDifference(to_stdout.run.out, want);

    const Tool from_stdin = RunTool({"compose", "-"}, dir + "/docs", dir + "/" + json);
    EXPECT_EQ(from_stdin.run.exit_code, 0) << from_stdin.Transcript();
    EXPECT_TRUE(from_stdin.run.out == want) << "standard input: " << FirstDifference(from_stdin.run.out, want);
  }
}

TEST(WineOrvanprn, ComposeRefusals) {
  ORVAN_REQUIRE_PACKAGE();
  const std::string dir = ReceiptFolder("compose-refusals");
  WriteFile(dir + "/docs/img/not.png", "GIF89a, not a PNG");
  struct {
    const char* name;
    std::string json;
    int exit_code;
    std::string err;  // pattern after "orvanprn: compose: docs/bad.json: "
  } const cases[] = {
      // 4006381333931 is the number with its check digit.
      {"check digit", R"({"elements": [{"text": "ok"}, {"barcode": "4006381333932", "type": "ean13"}]})", 2,
       R"(elements\[1\]\.barcode: EAN-13 check digit is 1, not 2)"},
      {"size", R"({"elements": [{"text": "x", "size": [9, 1]}]})", 2, R"(elements\[0\]\.size\[0\]: is 1 to 8, not 9)"},
      {"unknown key", R"({"elements": [{"rule": "-"}, {"qr": "x", "colour": "red"}]})", 2,
       R"(elements\[1\]: unknown key "colour" for a qr element)"},
      {"cut", R"({"elements": [{"cut": "half"}]})", 2, R"(elements\[0\]\.cut: "half" is not one of "full", "partial")"},
      {"line", R"({"elements": [{"line": ["only one"]}]})", 2, R"(elements\[0\]\.line: )"},
      {"encoding", R"({"encoding": "cp1251", "elements": []})", 2, R"(encoding: unknown encoding "cp1251")"},
      {"not JSON", R"({"elements": [)", 2, R"(not valid JSON)"},
      {"missing image", R"({"elements": [{"text": "a"}, {"image": "img/missing.png"}]})", 4,
       R"(elements\[1\]\.image: cannot read "docs/img/missing\.png": No such file or directory)"},
      {"not an image", R"({"elements": [{"image": "img/not.png"}]})", 4,
       R"(elements\[0\]\.image: "docs/img/not\.png" is not a PNG, JPEG or BMP image)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir + "/docs/bad.json", c.json);
    fs::remove(dir + "/out.bin");
    const Tool t = RunTool({"compose", "docs/bad.json", "-o", "out.bin"}, dir);
    EXPECT_EQ(t.run.exit_code, c.exit_code) << t.Transcript();
    EXPECT_EQ(t.out, "");
    ExpectMatches("stderr", t.err, {"^orvanprn: compose: docs/bad\\.json: " + c.err + "[^\n]*\n$"});
    EXPECT_FALSE(fs::exists(dir + "/out.bin")) << "a refused receipt leaves no file";
  }
  // The receipt file itself.
  const Tool missing = RunTool({"compose", "docs/none.json"}, dir);
  EXPECT_EQ(missing.run.exit_code, 4) << missing.Transcript();
  ExpectMatches("stderr", missing.err, {"^orvanprn: compose: cannot open docs/none\\.json: No such file or directory\n$"});
  const Tool no_file = RunTool({"compose"}, dir);
  EXPECT_EQ(no_file.run.exit_code, 2) << no_file.Transcript();
  ExpectMatches("stderr", no_file.err, {"compose: missing receipt file"});
}

// print --receipt composes and sends in one connection the very bytes that
// compose writes; a refused receipt sends nothing.
TEST(WineOrvanprn, PrintReceiptDeliversTheComposedBytes) {
  ORVAN_REQUIRE_PACKAGE();
  const std::string dir = ReceiptFolder("print-receipt");
  for (const Document& d : Documents()) {
    SCOPED_TRACE(d.name);
    const std::string want = LinuxBytes(d.json, dir + "/docs");
    auto printer = StartSim();
    ASSERT_TRUE(printer);
    const Tool t = RunTool({"print", printer->address(), "--receipt", std::string("docs/") + d.name + ".json"}, dir);
    EXPECT_EQ(t.run.exit_code, 0) << t.Transcript();
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "");
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 5000));
    const auto connections = printer->PrintConnections();
    ASSERT_EQ(connections.size(), 1u);
    const std::string got(connections[0].begin(), connections[0].end());
    EXPECT_TRUE(got == want) << FirstDifference(got, want);
  }

  WriteFile(dir + "/docs/bad.json", R"({"elements": [{"feed": 300}]})");
  WriteFile(dir + "/docs/lost.json", R"({"elements": [{"image": "img/lost.png"}]})");
  struct {
    const char* file;
    int exit_code;
    std::string err;
  } const refusals[] = {
      {"docs/bad.json", 2, R"(^orvanprn: print: docs/bad\.json: elements\[0\]\.feed: is 0 to 255, not 300\n$)"},
      {"docs/lost.json", 4, R"(^orvanprn: print: docs/lost\.json: elements\[0\]\.image: cannot read "docs/img/lost\.png")"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.file);
    auto printer = StartSim();
    ASSERT_TRUE(printer);
    const Tool t = RunTool({"print", printer->address(), "--receipt", c.file}, dir);
    EXPECT_EQ(t.run.exit_code, c.exit_code) << t.Transcript();
    ExpectMatches("stderr", t.err, {c.err});
    EXPECT_EQ(printer->PrintAccepted(), 0) << "nothing is sent for a receipt that cannot be composed";
  }
}

// -------------------------------------------------------------- render

// Jobs beyond the composed receipts: what a till's own program sends, each
// reaching a different part of the renderer.
struct RawJob {
  const char* name;
  std::string bytes;
};

// Hex digits, spaces between them for the reader.
std::string Unhex(std::string hex) {
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<RawJob> RawJobs() {
  std::string raster = Unhex("1D763000 0800 1000");
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 8; ++x) raster += static_cast<char>((x * 37 + y * 11) & 0xFF);
  const auto H = Unhex;
  return {
      {"styles", H("1B40 1B4501") + "Bold" + H("1B4500") + " " + H("1B2D02") + "under" + H("1B2D00") + " " +
                     H("1D2111") + "BIG" + H("1D2100 0A 1B6101") + "centred" + H("0A 1B6102") + "right" +
                     H("0A 1D4201") + "reverse" + H("1D4200 0A 1B4D01") + "font B text" + H("0A 1B4D00 1B7B01") +
                     "upside" + H("0A 1B7B00 1D5601")},
      {"raster", H("1B40") + raster + H("0A 1D5600")},
      {"barcodes", H("1B40 1D6802 50 1D7702 1D4802 1D6B43 0C") + "400638133393" + H("0A 1D6B49 0A") + "{BABC123456" +
                       H("0A 1D564100")},
      {"qr", H("1B40 1D286B 0400 314102 00 1D286B 0300 3143 06 1D286B 0300 3145 31 1D286B 1D00 315030") +
                 "https://example.com/r/1042" + H("1D286B 0300 315130 0A 1D5601")},
      {"cjk", H("1B40 1C26 D6D0CEC4CAD5BEDD 0A 1C2E 1B7413") + "Caf" + H("82 0A 1D5601")},
      {"truncated", H("1B40") + "text then a raster cut short" + H("0A 1D763000 1000 4000 FFFF")},
  };
}

// The same job file drawn by orvanprn.exe under Wine and by the Linux
// orvanprn gives the same PNG, byte for byte, and the same text and report
// with LF line ends: the glyph tables are the host's, libpng and zlib the
// same versions, and the floating point SSE on both.
TEST(WineOrvanprn, RenderDrawsAsTheLinuxToolDoes) {
  ORVAN_REQUIRE_PACKAGE();
  const std::string dir = ReceiptFolder("render");
  std::vector<RawJob> jobs = RawJobs();
  for (const Document& d : Documents()) {
    jobs.push_back({d.name, LinuxBytes(d.json, dir + "/docs")});
  }
  for (const RawJob& job : jobs) {
    SCOPED_TRACE(job.name);
    ASSERT_FALSE(job.bytes.empty());
    const std::string bin = std::string(job.name) + ".bin";
    WriteFile(dir + "/" + bin, job.bytes);
    for (const char* paper : {"576", "384"}) {
      SCOPED_TRACE(paper);
      const std::string png = std::string(job.name) + "-" + paper;
      const RunResult linux_png = orvan::test::Run({ORVAN_LINUX_ORVANPRN, "render", bin, "--paper", paper, "-o", png + "-linux.png"},
                                      {}, dir, 60);
      ASSERT_EQ(linux_png.exit_code, 0) << linux_png.err;
      const Tool win_png = RunTool({"render", bin, "--paper", paper, "-o", png + "-win.png"}, dir);
      ASSERT_EQ(win_png.run.exit_code, 0) << win_png.Transcript();
      const std::string want = ReadFile(dir + "/" + png + "-linux.png");
      const std::string got = ReadFile(dir + "/" + png + "-win.png");
      ASSERT_GT(want.size(), 8u);
      EXPECT_EQ(want.substr(1, 3), "PNG");
      EXPECT_TRUE(got == want) << "PNG " << FirstDifference(got, want);
      // What the picture leaves unsaid goes to standard error alike.
      EXPECT_EQ(win_png.err, linux_png.err);

      const RunResult linux_text = orvan::test::Run({ORVAN_LINUX_ORVANPRN, "render", bin, "--paper", paper, "--text"}, {}, dir, 60);
      ASSERT_EQ(linux_text.exit_code, 0) << linux_text.err;
      const Tool win_text = RunTool({"render", bin, "--paper", paper, "--text"}, dir);
      ASSERT_EQ(win_text.run.exit_code, 0) << win_text.Transcript();
      EXPECT_NE(linux_text.out.find("--- report ---\n"), std::string::npos) << linux_text.out;
      // The raw output, not the CR-stripped one: LF line ends on Windows too.
      EXPECT_TRUE(win_text.run.out == linux_text.out) << "text " << FirstDifference(win_text.run.out, linux_text.out);
    }
  }
}

}  // namespace
}  // namespace orvan::test
