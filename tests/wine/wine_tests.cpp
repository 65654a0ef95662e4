// The Windows DLL as callers get it: its export and import tables read with
// the toolchain's objdump, and dll_probe.exe driving it under Wine against
// simulators that run natively here (Wine's sockets are this host's).
//
// Each test process makes its own Wine prefix and removes it at the end.
// Without Wine, the DLL build or objdump the tests skip; ORVAN_REQUIRE_WINE
// turns the skip into a failure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "status/status_codec.h"
#include "test_support.h"

extern char** environ;

namespace orvan::test {
namespace {

namespace fs = std::filesystem;

const std::string kWinBuildDir = ORVAN_WIN_BUILD_DIR;
const std::string kWine = ORVAN_WINE;
const std::string kWineServer = ORVAN_WINESERVER;
const std::string kObjdump = ORVAN_MINGW_OBJDUMP;

std::string DllPath() { return kWinBuildDir + "/OrvanNetPrn.dll"; }
std::string ProbePath() { return kWinBuildDir + "/dll_probe.exe"; }

// ------------------------------------------------------------ processes

struct RunResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  std::string out;
  std::string err;
};

void CloseFrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  for (int fd = first; fd < 65536; ++fd) close(fd);
}

// Runs ARGV with extra environment, reading its output until it exits; past
// the limit its whole process group is killed. Children it leaves behind
// (Wine's own services) may keep the pipes open, so the end of the process,
// not the end of its output, ends the read. With LOG_FILE both streams go
// there instead: for daemons that outlive the call, the server and the
// services that wineboot starts.
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set,
              const std::string& cwd, int limit_s, const std::string& log_file = "") {
  RunResult r;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (env_set.count(key) || key == "DISPLAY" || key == "WAYLAND_DISPLAY") continue;
    env.push_back(entry);
  }
  for (const auto& kv : env_set) env.push_back(kv.first + "=" + kv.second);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  const int log_fd =
      log_file.empty() ? -1 : open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec: the simulators' threads
    // are running in the parent.
    setpgid(0, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    dup2(log_fd >= 0 ? log_fd : out_pipe[1], 1);
    dup2(log_fd >= 0 ? log_fd : err_pipe[1], 2);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    CloseFrom(3);  // no simulator socket may end up in a Wine process
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  r.started = true;
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

  auto drain = [&](int fd, std::string* into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into->append(buf, static_cast<std::size_t>(n));
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  int status = 0;
  for (;;) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    poll(fds, 2, 50);
    drain(out_pipe[0], &r.out);
    drain(err_pipe[0], &r.err);
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  drain(out_pipe[0], &r.out);
  drain(err_pipe[0], &r.err);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (log_fd >= 0) {
    std::error_code ec;
    const auto size = fs::file_size(log_file, ec);
    if (!ec) {
      std::string text(static_cast<std::size_t>(size), '\0');
      const int fd = open(log_file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        const ssize_t n = read(fd, &text[0], text.size());
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        close(fd);
        r.err = text;
      }
    }
  }
  return r;
}

bool Executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// -------------------------------------------------------------- the prefix

class WinePrefix {
 public:
  static WinePrefix& Get() {
    static WinePrefix* p = new WinePrefix;  // removed by the environment below
    return *p;
  }

  // Why the probe cannot run, or null once a prefix is ready.
  const char* Unavailable() {
    if (kWinBuildDir.empty()) return "no DLL build given (configure with -DORVAN_WIN_BUILD_DIR=<MinGW build dir>)";
    if (!fs::exists(DllPath())) return "OrvanNetPrn.dll not built in ORVAN_WIN_BUILD_DIR";
    if (!fs::exists(ProbePath())) return "dll_probe.exe not built in ORVAN_WIN_BUILD_DIR";
    if (!Executable(kWine) || !Executable(kWineServer)) return "wine is not installed";
    if (!tried_) {
      tried_ = true;
      Create();
    }
    return ready_ ? nullptr : why_.c_str();
  }

  std::map<std::string, std::string> Env() const {
    return {{"WINEPREFIX", prefix_}, {"WINEDEBUG", "-all"},
            // No prompts to install .NET or the HTML engine into the prefix.
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"WINEARCH", "win32"}};
  }

  // A fresh folder inside this test's temporary tree.
  std::string Scratch(const std::string& name) const {
    const std::string dir = base_ + "/" + name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    return dir;
  }

  void Remove() {
    if (base_.empty()) return;
    if (started_server_) Run({kWineServer, "-k"}, Env(), "", 60, base_ + "/wine.log");
    std::error_code ec;
    fs::remove_all(base_, ec);
    base_.clear();
  }

 private:
  void Create() {
    char tmpl[] = "/tmp/orvan-wine-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      why_ = "cannot make a temporary directory";
      return;
    }
    base_ = tmpl;
    prefix_ = base_ + "/prefix";
    std::error_code ec;
    fs::create_directory(prefix_, ec);  // the server wants it to exist
    // A server that stays until it is told to go: the probe runs do not pay
    // for starting one each time.
    const std::string log = base_ + "/wine.log";
    const RunResult server = Run({kWineServer, "-p"}, Env(), "", 60, log);
    started_server_ = server.started;
    const RunResult boot = Run({kWine, "wineboot", "-i"}, Env(), "", 240, log);
    if (boot.timed_out || boot.exit_code != 0 || !fs::is_directory(prefix_ + "/drive_c/windows/system32")) {
      why_ = "could not create a Wine prefix (wineboot " +
             (boot.timed_out ? std::string("timed out") : "exit " + std::to_string(boot.exit_code)) + "): " +
             boot.err.substr(0, 2000);
      return;
    }
    ready_ = true;
  }

  bool tried_ = false;
  bool ready_ = false;
  bool started_server_ = false;
  std::string why_;
  std::string base_;
  std::string prefix_;
};

class WineEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { WinePrefix::Get().Remove(); }
};
::testing::Environment* const g_wine_environment = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

#define ORVAN_SKIP_OR_FAIL(why)                                     \
  do {                                                              \
    if (std::getenv("ORVAN_REQUIRE_WINE")) FAIL() << (why);         \
    GTEST_SKIP() << (why);                                          \
  } while (0)

#define ORVAN_REQUIRE_DLL()                                                            \
  do {                                                                                 \
    if (kWinBuildDir.empty())                                                          \
      ORVAN_SKIP_OR_FAIL("no DLL build given (configure with -DORVAN_WIN_BUILD_DIR)"); \
    if (!fs::exists(DllPath())) ORVAN_SKIP_OR_FAIL("OrvanNetPrn.dll is not built");    \
    if (!Executable(kObjdump)) ORVAN_SKIP_OR_FAIL("i686-w64-mingw32-objdump missing"); \
  } while (0)

#define ORVAN_REQUIRE_WINE()                                                     \
  do {                                                                           \
    if (const char* why_ = WinePrefix::Get().Unavailable()) ORVAN_SKIP_OR_FAIL(why_); \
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

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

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

}  // namespace
}  // namespace orvan::test
