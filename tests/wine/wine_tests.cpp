// The Windows DLL as callers get it: its export and import tables read with
// the toolchain's objdump, and dll_probe.exe driving it under Wine against
// simulators that run natively here (Wine's sockets are this host's).
//
// Each test process makes its own Wine prefix and removes it at the end.
// Without Wine, the DLL build or objdump the tests skip; ORVAN_REQUIRE_WINE
// turns the skip into a failure.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanPrint.h"
#include "print_end_cases.h"
#include "status/status_codec.h"
#include "test_support.h"
#include "wine_support.h"

namespace orvan::test {
namespace {

namespace fs = std::filesystem;

const std::string kWinBuildDir = ORVAN_WIN_BUILD_DIR;
const std::string kWine = ORVAN_WINE;
const std::string kObjdump = ORVAN_MINGW_OBJDUMP;

std::string DllPath() { return kWinBuildDir + "/OrvanNetPrn.dll"; }
std::string ProbePath() { return kWinBuildDir + "/dll_probe.exe"; }

#define ORVAN_REQUIRE_DLL()                                                            \
  do {                                                                                 \
    if (kWinBuildDir.empty())                                                          \
      ORVAN_SKIP_OR_FAIL("no DLL build given (configure with -DORVAN_WIN_BUILD_DIR)"); \
    if (!fs::exists(DllPath())) ORVAN_SKIP_OR_FAIL("OrvanNetPrn.dll is not built");    \
    if (!Executable(kObjdump)) ORVAN_SKIP_OR_FAIL("i686-w64-mingw32-objdump missing"); \
  } while (0)

// Why the probe cannot run, or null once a prefix is ready.
const char* ProbeUnavailable() {
  if (kWinBuildDir.empty()) return "no DLL build given (configure with -DORVAN_WIN_BUILD_DIR=<MinGW build dir>)";
  if (!fs::exists(DllPath())) return "OrvanNetPrn.dll not built in ORVAN_WIN_BUILD_DIR";
  if (!fs::exists(ProbePath())) return "dll_probe.exe not built in ORVAN_WIN_BUILD_DIR";
  return WinePrefix::Get().Unavailable();
}

#define ORVAN_REQUIRE_WINE()                                                  \
  do {                                                                        \
    if (const char* why_ = ProbeUnavailable()) ORVAN_SKIP_OR_FAIL(why_);      \
  } while (0)

// ------------------------------------------------------------- the probe

struct Probe {
  RunResult run;
  std::map<std::string, std::string> values;
  std::map<std::string, int> counts;  // how often each key was said
  std::vector<std::string> failures;

  std::string operator[](const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "<missing " + key + ">" : it->second;
  }
  int Said(const std::string& key) const {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  }
  int Int(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? -999 : std::atoi(it->second.c_str());
  }
  // Everything the probe said, for failure messages.
  std::string Transcript() const {
    return "exit " + std::to_string(run.exit_code) + (run.timed_out ? " (timed out)" : "") + "\n--- stdout\n" +
           run.out + "--- stderr\n" + run.err.substr(0, 4000);
  }
};

// Runs the probe from FOLDER (by default the DLL build, so that loading the
// DLL by name finds it there) with ENV_SET over the prefix's environment.
Probe RunProbe(const std::vector<std::string>& args, const std::string& folder = kWinBuildDir,
               const std::map<std::string, std::string>& env_set = {}) {
  std::vector<std::string> argv = {kWine, folder + "/dll_probe.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = WinePrefix::Get().Env();
  for (const auto& kv : env_set) env[kv.first] = kv.second;
  Probe p;
  p.run = Run(argv, env, folder, 90);
  std::istringstream lines(p.run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("FAIL ", 0) == 0) p.failures.push_back(line.substr(5));
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      p.values[line.substr(0, eq)] = line.substr(eq + 1);
      p.counts[line.substr(0, eq)]++;
    }
  }
  return p;
}

// The probe finished its scenario and none of its own checks failed.
#define EXPECT_PROBE_CLEAN(probe, scenario)                                  \
  do {                                                                       \
    EXPECT_EQ((probe).run.exit_code, 0) << (probe).Transcript();             \
    EXPECT_TRUE((probe).failures.empty()) << (probe).Transcript();           \
    EXPECT_EQ((probe)["done"], scenario) << (probe).Transcript();            \
  } while (0)

using orvan::test::Hex;
std::string Hex(const sim::Bytes& bytes) { return Hex(std::string(bytes.begin(), bytes.end())); }

// What the Linux build of the same library answers for a status reply.
std::map<std::string, int> FlagsFor(const sim::Bytes& reply) {
  std::uint8_t buffer[1024] = {};
  std::copy(reply.begin(), reply.begin() + static_cast<long>(std::min<std::size_t>(reply.size(), sizeof buffer)),
            buffer);
  std::map<std::string, int> flags;
  for (int i = 0; i < status::kFlagCount; ++i)
    flags[status::AllFlags()[i].name] = status::Evaluate(status::AllFlags()[i].flag, buffer);
  return flags;
}

void ExpectFlags(const Probe& p, const std::string& prefix, const std::map<std::string, int>& want) {
  for (const auto& f : want) EXPECT_EQ(p.Int(prefix + f.first), f.second) << prefix << f.first << "\n" << p.Transcript();
}

// --------------------------------------------------------- the DLL's tables

std::string Objdump(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kObjdump};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(DllPath());
  const RunResult r = Run(argv, {}, "", 60);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

const std::set<std::string> kExports = {
    "KasoNetWriteOpen", "KasoNetWrite",      "KasoNetWriteClose", "KasoNetGetStatus",
    "IsSingularity",    "IsPaperEnd",        "IsPaperNearEnd",    "IsCoverOpen",
    "IsCashdrawerOpen", "IsCuterError",      "PrinterBusy",       "RunFeedKey",
    "ExistRestoreError", "ExistAutoRestoreError", "GetManufacturerInfo", "NetGetPrinterIP",
};

TEST(WineDll, IsA32BitPortableExecutableDll) {
  ORVAN_REQUIRE_DLL();
  const std::string header = Objdump({"-f"});
  EXPECT_NE(header.find("file format pei-i386"), std::string::npos) << header;
  EXPECT_NE(header.find("architecture: i386"), std::string::npos) << header;
  const std::string p = Objdump({"-p"});
  EXPECT_NE(p.find("(PE32)"), std::string::npos);
  EXPECT_NE(p.find("\n\tDLL\n"), std::string::npos) << p.substr(0, 600);
}

TEST(WineDll, ExportsExactlyTheSixteenPlainNames) {
  ORVAN_REQUIRE_DLL();
  const std::string p = Objdump({"-p"});
  // Entries of the address table, named or not: an export by ordinal only
  // would not show among the names.
  const auto count_at = p.find("Export Address Table \t\t");
  ASSERT_NE(count_at, std::string::npos) << "no export table";
  EXPECT_EQ(std::stoul(p.substr(count_at + std::strlen("Export Address Table \t\t")), nullptr, 16), 16u);

  const auto table = p.find("[Ordinal/Name Pointer] Table");
  ASSERT_NE(table, std::string::npos);
  std::istringstream lines(p.substr(table));
  std::string line;
  std::getline(lines, line);
  std::vector<std::string> names;
  while (std::getline(lines, line) && line.find('[') != std::string::npos)
    names.push_back(line.substr(line.find(']') + 2));
  const std::set<std::string> got(names.begin(), names.end());
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(got, kExports);
  for (const auto& n : names) EXPECT_EQ(n.find_first_of("@_"), std::string::npos) << "decorated: " << n;
  EXPECT_NE(p.find("OrvanNetPrn.dll"), std::string::npos) << "module name in the export table";
}

TEST(WineDll, ImportsOnlySystemDlls) {
  ORVAN_REQUIRE_DLL();
  const std::string p = Objdump({"-p"});
  std::set<std::string> dlls;
  std::istringstream lines(p);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("DLL Name: ");
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + 10);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    dlls.insert(name);
  }
  const std::set<std::string> system = {"KERNEL32.DLL", "WS2_32.DLL", "USER32.DLL", "MSVCRT.DLL"};
  EXPECT_TRUE(dlls.count("KERNEL32.DLL") && dlls.count("WS2_32.DLL")) << p.substr(0, 200);
  for (const auto& d : dlls)
    EXPECT_TRUE(system.count(d) || d.rfind("API-MS-WIN-", 0) == 0) << "not a system DLL: " << d;
}

// ------------------------------------------------------- OrvanPrint.dll

// The handle-based library from the same build: only the orvan_ names,
// undecorated (a stdcall export would otherwise read orvan_open@16), and
// only system DLLs at load, like OrvanNetPrn.dll.
std::string PrintDllPath() { return kWinBuildDir + "/OrvanPrint.dll"; }

std::string ObjdumpPrintDll() {
  const RunResult r = Run({kObjdump, "-p", PrintDllPath()}, {}, "", 60);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Each export with the bytes of arguments its stdcall callee removes: four
// for every int, unsigned, size_t and pointer on i386, as OrvanPrint.h and
// OrvanReceipt.h declare them.
const std::map<std::string, int> kPrintExports = {
    {"orvan_error_text", 4},        {"orvan_version", 0},         {"orvan_open", 16},
    {"orvan_send", 12},             {"orvan_close", 4},           {"orvan_print", 20},
    {"orvan_status", 16},           {"orvan_info", 24},           {"orvan_discover", 20},
    {"orvan_realtime_status", 16},  {"orvan_channel_status", 12},
    {"orvan_receipt_new", 4},       {"orvan_receipt_free", 4},    {"orvan_receipt_error", 4},
    {"orvan_receipt_encoding", 8},  {"orvan_receipt_style", 8},   {"orvan_receipt_size", 12},
    {"orvan_receipt_align", 8},     {"orvan_receipt_text", 8},    {"orvan_receipt_line", 12},
    {"orvan_receipt_rule", 8},      {"orvan_receipt_feed", 8},    {"orvan_receipt_barcode", 24},
    {"orvan_receipt_qr", 20},       {"orvan_receipt_image", 24},  {"orvan_receipt_cut", 8},
    {"orvan_receipt_drawer", 12},   {"orvan_receipt_raw", 12},    {"orvan_receipt_bytes", 8},
    {"orvan_receipt_unmapped", 4},  {"orvan_receipt_from_json", 24},
};

#define ORVAN_REQUIRE_PRINT_DLL()                                                      \
  do {                                                                                 \
    if (kWinBuildDir.empty())                                                          \
      ORVAN_SKIP_OR_FAIL("no DLL build given (configure with -DORVAN_WIN_BUILD_DIR)"); \
    if (!fs::exists(PrintDllPath())) ORVAN_SKIP_OR_FAIL("OrvanPrint.dll is not built"); \
    if (!Executable(kObjdump)) ORVAN_SKIP_OR_FAIL("i686-w64-mingw32-objdump missing"); \
  } while (0)

TEST(WinePrintDll, ExportsExactlyTheOrvanNamesUndecorated) {
  ORVAN_REQUIRE_PRINT_DLL();
  const std::string p = ObjdumpPrintDll();
  EXPECT_NE(p.find("file format pei-i386"), std::string::npos) << p.substr(0, 200);
  const auto count_at = p.find("Export Address Table \t\t");
  ASSERT_NE(count_at, std::string::npos) << "no export table";
  const auto table = p.find("[Ordinal/Name Pointer] Table");
  ASSERT_NE(table, std::string::npos);
  std::istringstream lines(p.substr(table));
  std::string line;
  std::getline(lines, line);
  std::vector<std::string> names;
  while (std::getline(lines, line) && line.find('[') != std::string::npos)
    names.push_back(line.substr(line.find(']') + 2));
  std::set<std::string> expected;
  for (const auto& e : kPrintExports) expected.insert(e.first);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(names.size(), expected.size());
  EXPECT_EQ(std::stoul(p.substr(count_at + std::strlen("Export Address Table \t\t")), nullptr, 16),
            expected.size())
      << "exports without a name";
  for (const auto& n : names) EXPECT_EQ(n.find('@'), std::string::npos) << "decorated: " << n;
  EXPECT_NE(p.find("OrvanPrint.dll"), std::string::npos) << "module name in the export table";
}

// The decorated .def that the import libraries are made from, written by
// compiling against the headers: every export under the name a caller's
// compiler asks for, so a caller links.
TEST(WinePrintDll, ImportLibrariesBindTheHeadersStdcallNames) {
  ORVAN_REQUIRE_PRINT_DLL();
  const std::string def_path = kWinBuildDir + "/imports/OrvanPrint.def";
  std::ifstream def(def_path);
  ASSERT_TRUE(def) << def_path;
  std::map<std::string, std::string> decorated;
  bool in_exports = false;
  for (std::string line; std::getline(def, line);) {
    if (line.empty() || line[0] == ';') continue;
    if (line.rfind("EXPORTS", 0) == 0) {
      in_exports = true;
      continue;
    }
    if (line.rfind("LIBRARY", 0) == 0) {
      EXPECT_EQ(line, "LIBRARY \"OrvanPrint.dll\"");
      continue;
    }
    if (!in_exports) continue;
    std::istringstream words(line);
    std::string name;
    words >> name;
    decorated[name.substr(0, name.find('@'))] = name;
  }
  EXPECT_EQ(decorated.size(), kPrintExports.size());
  for (const auto& e : kPrintExports)
    EXPECT_EQ(decorated[e.first], e.first + "@" + std::to_string(e.second));
}

TEST(WinePrintDll, ImportsOnlySystemDlls) {
  ORVAN_REQUIRE_PRINT_DLL();
  const std::string p = ObjdumpPrintDll();
  std::set<std::string> dlls;
  std::istringstream lines(p);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("DLL Name: ");
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + 10);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    dlls.insert(name);
  }
  EXPECT_TRUE(dlls.count("KERNEL32.DLL") && dlls.count("WS2_32.DLL")) << p.substr(0, 200);
  // No message box at load, so no USER32 either.
  const std::set<std::string> system = {"KERNEL32.DLL", "WS2_32.DLL", "MSVCRT.DLL"};
  for (const auto& d : dlls)
    EXPECT_TRUE(system.count(d) || d.rfind("API-MS-WIN-", 0) == 0) << "not a system DLL: " << d;
}

// --------------------------------------------------------------- under Wine

TEST(WineProbe, FindsEveryExportAndEachCallKeepsTheStackBalanced) {
  ORVAN_REQUIRE_WINE();
  const Probe p = RunProbe({"load"});
  EXPECT_PROBE_CLEAN(p, "load");
  // Right after load, as the Linux library answers right after load.
  ExpectFlags(p, "flag.", FlagsFor({}));
  EXPECT_EQ(p.Int("close"), 1);
  EXPECT_EQ(p.Int("write.unopened"), 0);
  EXPECT_EQ(p["write.unopened.text"], Hex(std::string("XY\n", 4)));
  EXPECT_EQ(p.Int("open.empty"), 0);
  EXPECT_EQ(p.Int("status.empty"), 0);
  EXPECT_EQ(p.Int("info.empty"), 0);
  EXPECT_EQ(p.Int("discover.null"), -1);
}

TEST(WineProbe, StringTableAndVersionBlock) {
  ORVAN_REQUIRE_WINE();
  const Probe p = RunProbe({"resources"});
  EXPECT_PROBE_CLEAN(p, "resources");
  EXPECT_EQ(p["string101"], Hex(std::string("Windows 通信端口初始化失败。")));
  EXPECT_EQ(p["version.FileVersion"], "1.20");
  EXPECT_EQ(p["version.ProductName"], "OrvanNetPrn Dynamic Link Library");
  EXPECT_EQ(p["version.table"], "040904b0");
}

TEST(WineProbe, PrintChannelPutsTheSameBytesOnTheWire) {
  ORVAN_REQUIRE_WINE();
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  const Probe p = RunProbe({"print", printer->address()});
  EXPECT_PROBE_CLEAN(p, "print");
  EXPECT_EQ(p.Int("open"), 1);
  EXPECT_EQ(p.Int("write1"), 1);
  EXPECT_EQ(p["write1.text"], Hex(std::string("AB\n", 4)));
  EXPECT_EQ(p.Int("write2"), 1);
  EXPECT_EQ(p["write2.text"], Hex(std::string("lin\n", 5)));
  EXPECT_EQ(p.Int("write3"), 1);
  EXPECT_EQ(p["write3.text"], Hex(std::string("\n", 2)));
  EXPECT_EQ(p.Int("close"), 1);
  EXPECT_EQ(p.Int("write.closed"), 0);
  EXPECT_EQ(p.Int("reopen"), 1);
  EXPECT_EQ(p.Int("write4"), 1);
  EXPECT_EQ(p.Int("close2"), 1);

  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 2; }, 5000));
  const auto connections = printer->PrintConnections();
  ASSERT_EQ(connections.size(), 2u);
  // length + 1 bytes per write; a write of length 0 sends nothing.
  EXPECT_EQ(Hex(connections[0]), Hex(std::string("AB\n\0lin", 7)));
  EXPECT_EQ(Hex(connections[1]), Hex(std::string("Total 12.50\n", 13)));
}

TEST(WineProbe, StatusTextAndFlagsMatchTheLinuxLibrary) {
  ORVAN_REQUIRE_WINE();
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  sim::Bytes long_reply(300);
  for (std::size_t i = 0; i < long_reply.size(); ++i) long_reply[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const sim::Bytes replies[] = {
      {0x16, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}, {0x12}, {0x1E, 0x6C, 0x0C, 0x99}, long_reply,
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(Hex(reply).substr(0, 16));
    printer->SetStatusReply(reply);
    const int before = printer->StatusAccepted();
    const Probe p = RunProbe({"status", printer->address()});
    EXPECT_PROBE_CLEAN(p, "status");
    EXPECT_EQ(p.Int("status"), 1);
    char hex[2 * 1024];
    status::HexEncode(reply.data(), reply.size(), hex);
    EXPECT_EQ(p["status.hex"], std::string(hex, 2 * reply.size()));
    ExpectFlags(p, "flag.", FlagsFor(reply));
    // After FreeLibrary and a new load: the all-zero status again.
    ExpectFlags(p, "reload.", FlagsFor({}));
    EXPECT_EQ(p.Int("reload.close"), 1);
    EXPECT_EQ(printer->StatusAccepted(), before + 1);
    const auto requests = printer->StatusRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(Hex(requests.back()), "1B76");
  }
}

// Winsock fails a receive whose datagram is longer than the buffer
// (WSAEMSGSIZE); that and a port with nobody on it leave both buffers as
// they were, as on Linux.
TEST(WineProbe, DeviceInformationAsTheSimulatorSendsIt) {
  ORVAN_REQUIRE_WINE();
  const std::string maker1 = "Orvan Systems Ltd.", maker2 = "ORV-80 II Receipt";
  struct {
    const char* name;
    std::size_t reply_size;  // 0: just large enough for the texts
    bool serve;
    bool ok;
  } const cases[] = {
      {"texts", 0, true, true}, {"1024", 1024, true, true}, {"1025", 1025, true, false},
      {"nobody", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Config config;
    config.serve_info = c.serve;
    auto printer = StartSim(config);
    ASSERT_TRUE(printer);
    sim::Config info = config;
    info.maker1 = maker1;
    info.maker2 = maker2;
    info.use_info_raw = true;
    info.info_raw = sim::MakeInfoReply(printer->address(), maker1, maker2, c.reply_size);
    printer->SetInfo(info);
    const Probe p = RunProbe({"info", printer->address()});
    EXPECT_PROBE_CLEAN(p, "info");
    EXPECT_EQ(p.Int("info"), c.ok ? 1 : 0) << p.Transcript();
    EXPECT_EQ(p["info.first"], c.ok ? Hex(maker1 + std::string(1, '\0')) : "");
    EXPECT_EQ(p["info.second"], c.ok ? Hex(maker2 + std::string(1, '\0')) : "");
    if (c.serve) {
      const auto requests = printer->InfoRequestBytes();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(Hex(requests[0]), Hex(std::string("BG")));
    }
  }
}

// Winsock signals a refused attempt only among exceptions; the wait watches
// them, so the refusal ends the call at once instead of after the limit.
TEST(WineProbe, RefusedConnectionFailsLongBeforeTheLimit) {
  ORVAN_REQUIRE_WINE();
  sim::Config config;
  config.serve_print = false;
  config.serve_status = false;
  auto nobody = StartSim(config);
  ASSERT_TRUE(nobody);
  const Probe p = RunProbe({"connect", nobody->address(), "20"});
  EXPECT_PROBE_CLEAN(p, "connect");
  EXPECT_EQ(p.Int("open"), 0);
  EXPECT_EQ(p.Int("status"), 0);
  EXPECT_LT(p.Int("open.ms"), 5000) << p.Transcript();
  EXPECT_LT(p.Int("status.ms"), 5000) << p.Transcript();
  EXPECT_EQ(p["status.hex"], "");
}

TEST(WineProbe, ConnectionThatNeverCompletesEndsAtItsLimit) {
  ORVAN_REQUIRE_WINE();
  sim::Config config = StalledPrinter();
  config.serve_status = true;
  config.status_mode = sim::StatusMode::StallHandshake;
  auto stalled = StartSim(config);
  ASSERT_TRUE(stalled);
  struct {
    int limit_s;
    int min_ms, max_ms;
  } const cases[] = {{0, 0, 1000}, {2, 1800, 6000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit_s);
    const Probe p = RunProbe({"connect", stalled->address(), std::to_string(c.limit_s)});
    EXPECT_PROBE_CLEAN(p, "connect");
    EXPECT_EQ(p.Int("open"), 0);
    EXPECT_EQ(p.Int("status"), 0);
    for (const char* key : {"open.ms", "status.ms"}) {
      EXPECT_GE(p.Int(key), c.min_ms) << key << "\n" << p.Transcript();
      EXPECT_LT(p.Int(key), c.max_ms) << key << "\n" << p.Transcript();
    }
  }
}

TEST(WineProbe, SilentPrinterFailsAfterTheFixedReplyWait) {
  ORVAN_REQUIRE_WINE();
  sim::Config config;
  config.status_mode = sim::StatusMode::Silent;
  auto silent = StartSim(config);
  ASSERT_TRUE(silent);
  const Probe p = RunProbe({"silent", silent->address()});
  EXPECT_PROBE_CLEAN(p, "silent");
  EXPECT_EQ(p.Int("status"), 0);
  // Five seconds, whatever the receive limit (1 s here).
  EXPECT_GE(p.Int("status.ms"), 4800) << p.Transcript();
  EXPECT_LT(p.Int("status.ms"), 10000) << p.Transcript();
}

// UTF-16 code units as the stand-in user32 reports them.
std::string Utf16Hex(const std::u16string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char16_t c : text)
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 15];
  return out;
}

// The real DllMain, beside stand-ins for ws2_32 (its start fails or grants
// some version) and user32 (its message box reports what it was asked to
// show and returns at once), with the DLL stored under another file name.
TEST(WineLoad, SocketStartDecidesTheLoadAndTheMessage) {
  ORVAN_REQUIRE_WINE();
  const std::string fakes = kWinBuildDir + "/fakes";
  if (!fs::exists(fakes + "/ws2_32.dll") || !fs::exists(fakes + "/user32.dll"))
    ORVAN_SKIP_OR_FAIL("the stand-in DLLs are not built in ORVAN_WIN_BUILD_DIR/fakes");
  struct {
    const char* start;  // what the stand-in WSAStartup does
    bool loads;
    bool released;
  } const cases[] = {{"1.1", true, false}, {"fail", false, false}, {"2.2", false, true}};
  const std::u16string message = u"Windows \u901A\u4FE1\u7AEF\u53E3\u521D\u59CB\u5316\u5931\u8D25\u3002";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const std::string dir = WinePrefix::Get().Scratch(std::string("load-") + c.start);
    fs::copy_file(ProbePath(), dir + "/dll_probe.exe");
    fs::copy_file(DllPath(), dir + "/KassePrn.dll");
    fs::copy_file(fakes + "/ws2_32.dll", dir + "/ws2_32.dll");
    fs::copy_file(fakes + "/user32.dll", dir + "/user32.dll");
    const Probe p = RunProbe({"loadas", "KassePrn.dll"}, dir,
                             {{"WINEDLLOVERRIDES", "mscoree,mshtml=;ws2_32,user32=n"},
                              {"ORVAN_FAKE_WSASTARTUP", c.start}});
    EXPECT_PROBE_CLEAN(p, "loadas");
    EXPECT_EQ(p.Said("fake.unexpected"), 0) << p.Transcript();
    // Once, for version 1.1, whatever follows.
    EXPECT_EQ(p.Said("fake.WSAStartup"), 1) << p.Transcript();
    EXPECT_EQ(p["fake.WSAStartup"], "0101");
    EXPECT_EQ(p.Said("fake.WSACleanup"), c.released ? 1 : 0) << p.Transcript();
    EXPECT_EQ(p.Int("loaded"), c.loads ? 1 : 0) << p.Transcript();
    if (c.loads) {
      EXPECT_EQ(p.Said("box.text"), 0) << p.Transcript();
      continue;
    }
    EXPECT_EQ(p.Int("load.error"), 1114) << "ERROR_DLL_INIT_FAILED";
    EXPECT_EQ(p.Said("box.text"), 1) << p.Transcript();
    EXPECT_EQ(p["box.text"], Utf16Hex(message));
    EXPECT_EQ(p["box.caption"], Utf16Hex(u"KassePrn"));
    EXPECT_EQ(p["box.type"], "00000030");  // MB_OK | MB_ICONEXCLAMATION
    if (c.released) {
      // Released before the message is shown.
      EXPECT_LT(p.run.out.find("fake.WSACleanup"), p.run.out.find("box.text")) << p.Transcript();
    }
  }
}

// ------------------------------------------------------ the end of a job

// The bytes KasoNetWrite sends for JOB given as a text of its length: the
// character before the first NUL made a line feed, and the NUL after.
sim::Bytes LegacyBytes(const sim::Bytes& job) {
  sim::Bytes text = Cat(job, sim::Bytes{0x00});
  const auto nul = std::find(text.begin(), text.end(), 0x00);
  if (nul != text.begin()) *(nul - 1) = '\n';
  return text;
}

struct EndRun {
  Probe probe;
  sim::Bytes expected;
};

// One job through PATH (legacy, print or channel) of the probe under Wine,
// from a file of the test's scratch folder.
EndRun SendUnderWine(const std::string& path, const std::string& address, const sim::Bytes& job, int send_ms) {
  const std::string dir = WinePrefix::Get().Scratch("end-" + path);
  std::ofstream(dir + "/job.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(job.data()), static_cast<std::streamsize>(job.size()));
  std::string windows_path = "Z:" + dir + "/job.bin";
  std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
  EndRun r;
  r.probe = RunProbe({"end", path, address, windows_path, std::to_string(send_ms)});
  r.expected = path == "legacy" ? LegacyBytes(job) : job;
  return r;
}

const char* const kEndPaths[] = {"legacy", "print", "channel"};

class WineEnd : public ::testing::TestWithParam<EndCase> {};

// The table of print_end_tests, through the DLLs under Wine: Winsock's
// close with unread bytes resets as Linux's does, and its end is the same.
TEST_P(WineEnd, ThePrinterKeepsEveryByteAndTheCallSaysOk) {
  ORVAN_REQUIRE_WINE();
  const EndCase& c = GetParam();
  auto printer = StartCasePrinter(c);
  ASSERT_TRUE(printer);
  std::mt19937 rng(28);
  const sim::Bytes job = c.job(rng);
  std::size_t connections = 0;
  for (const char* path : kEndPaths) {
    SCOPED_TRACE(path);
    EndRun r;
    {
      PaperOut pause(*printer, c.paused_ms);
      r = SendUnderWine(path, printer->address(), job, 5000);
    }
    EXPECT_PROBE_CLEAN(r.probe, "end");
    EXPECT_EQ(r.probe.Int("result"), ORVAN_OK) << r.probe.Transcript();
    ASSERT_TRUE(KeptLast(*printer, ++connections, r.expected, true));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WineEnd, ::testing::ValuesIn(EndCases()), EndCaseName);

// A printer that never closes its side, under Wine: ORVAN_E_TIMEOUT at the
// limit with every byte kept; the legacy close says 1.
//
// A printer that resets once it has read the job is not tried here: Wine
// 8's server reads the reset as the socket's pending error (SO_ERROR) when
// it polls, answers our half-close with success although the system said
// ENOTCONN, and the read then sees an end of stream, so the reset cannot be
// told from a close under Wine. Winsock itself fails that read with
// WSAECONNRESET; the Linux tests hold the library to ORVAN_E_CLOSED.
TEST(WineEndBounds, APrinterThatNeverClosesEndsTheCallAtTheLimit) {
  ORVAN_REQUIRE_WINE();
  std::mt19937 rng(2800);
  const sim::Bytes job = Cat(Query(1), Random(rng, 256u << 10));
  sim::Config config;
  config.talk_never_close = true;
  auto printer = StartSim(config);
  ASSERT_TRUE(printer);
  std::size_t connections = 0;
  for (const char* path : kEndPaths) {
    SCOPED_TRACE(path);
    const bool legacy = std::string(path) == "legacy";
    const int limit_ms = legacy ? 1000 : 500;
    const EndRun r = SendUnderWine(path, printer->address(), job, limit_ms);
    EXPECT_PROBE_CLEAN(r.probe, "end");
    EXPECT_EQ(r.probe.Int("result"), legacy ? ORVAN_OK : ORVAN_E_TIMEOUT) << r.probe.Transcript();
    EXPECT_GE(r.probe.Int("end.ms"), limit_ms - 100) << r.probe.Transcript();
    EXPECT_LT(r.probe.Int("end.ms"), limit_ms + 1500) << r.probe.Transcript();
    ASSERT_TRUE(KeptLast(*printer, ++connections, r.expected, false));
  }
}

}  // namespace
}  // namespace orvan::test
