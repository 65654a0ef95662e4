// orvan-printer-sim: the simulated printer of the tests as a program, so a
// fleet of them can stand in for real printers on loopback.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "cli/common.h"
#include "printer_sim.h"

#ifndef ORVAN_VERSION
#define ORVAN_VERSION "unknown"
#endif

namespace {

using orvan::sim::BusyMode;
using orvan::sim::Bytes;
using orvan::sim::Config;
using orvan::sim::PrintMode;
using orvan::sim::RealtimeMode;
using orvan::sim::StatusMode;
using orvan::sim::StatusPresets;

const char kUsage[] =
    "Usage: orvan-printer-sim [OPTIONS]\n"
    "\n"
    "A simulated network receipt printer at one IPv4 address of this host: raw\n"
    "print on TCP 9100, status on TCP 4000, device information on UDP 3000.\n"
    "Logs one line per exchange to standard error and stops cleanly on SIGINT\n"
    "or SIGTERM. Several instances at different 127.0.0.N addresses, each with\n"
    "--broadcast 127.255.255.255, make a fleet that one broadcast reaches.\n"
    "\n"
    "Address:\n"
    "  --address ADDR        serve on ADDR (default 127.0.0.1); 'auto' picks a\n"
    "                        free address in 127.0.0.0/8\n"
    "  --broadcast ADDR      also take device-information requests sent to the\n"
    "                        broadcast address ADDR (shared with other\n"
    "                        simulators) and answer from the own address\n"
    "  --ready-file PATH     once serving, write the address and a newline to\n"
    "                        PATH (removed again at a clean stop)\n"
    "  --no-print, --no-status, --no-info\n"
    "                        leave that service out\n"
    "\n"
    "Raw print (TCP 9100):\n"
    "  --print-output FILE   write every byte received to FILE, in arrival order\n"
    "                        ('-': standard output, the default without --jobs)\n"
    "  --jobs DIR            keep each connection as DIR/job-NNNN.bin, numbered\n"
    "                        from 0001 in order of acceptance; each is written\n"
    "                        under a hidden temporary name and renamed when its\n"
    "                        connection ends (DIR is made if missing)\n"
    "  --render              with --jobs, also job-NNNN.png (the page) and\n"
    "                        job-NNNN.txt (its text, then the renderer's report),\n"
    "                        each in place before the job's .bin\n"
    "  --paper DOTS          the paper's width for --render: 256 to 1024, a\n"
    "                        multiple of 8 (default 576)\n"
    "  --print-mode MODE     drain (default): read everything; never-read: accept,\n"
    "                        never read; slow-read: one byte per --slow-read-ms;\n"
    "                        close-after, reset-after: read --close-after bytes,\n"
    "                        then close or reset; stall: never complete a\n"
    "                        connection\n"
    "  --close-after N       bytes for close-after and reset-after (default 0)\n"
    "  --slow-read-ms MS     pause of slow-read (default 1000)\n"
    "  --buffer BYTES        the receive buffer: while the paper is out or the\n"
    "                        cover open, read on until BYTES of the job are\n"
    "                        held (answering every real-time query among\n"
    "                        them), then stop reading; the held bytes print\n"
    "                        once the state clears (default 4096; 0: read\n"
    "                        nothing while stopped)\n"
    "  --sessions N          serve N print connections at a time (default: no\n"
    "                        limit); one more is met as --busy says\n"
    "  --busy MODE           refuse (default): stop listening while N are open,\n"
    "                        so a connect is refused; reset: accept it and\n"
    "                        reset it at once; wait: accept it and leave it\n"
    "                        unread until a session ends\n"
    "  --realtime-mode MODE  how DLE EOT n (10 04 n, n = 1 to 4) is answered on\n"
    "                        the print connection, wherever it is found in the\n"
    "                        data, from the state, even while the paper is out:\n"
    "                        reply (the default, also with the status service);\n"
    "                        silent: never, and GS a is not obeyed either (a\n"
    "                        printer that takes every byte as data); split: one\n"
    "                        byte per write, --trickle-ms apart; slow: after\n"
    "                        --status-delay each; garbage: with bit 7 set;\n"
    "                        stale: also one reply byte as soon as a connection\n"
    "                        is accepted; asb-between: after the reply to DLE\n"
    "                        EOT 1, an automatic status frame and an XOFF.\n"
    "                        Unless silent, GS a n (n not 0) found as a command\n"
    "                        (not inside another command's data) turns automatic\n"
    "                        status on: a frame at once and at every change of\n"
    "                        state, until GS a 0 or ESC @\n"
    "  --talk WHAT           what the printer sends on its own on a print\n"
    "                        connection (repeatable): frames:MS, an automatic\n"
    "                        status frame every MS ms (1 to 3600000) until it\n"
    "                        closes; end-byte, one byte (XON) once it has read\n"
    "                        the end of the job; never-close, it never closes\n"
    "                        its side after the client's, holding the connection\n"
    "                        until the simulator stops (frames and end-byte are\n"
    "                        not sent with --realtime-mode silent)\n"
    "\n"
    "Status (TCP 4000):\n"
    "  --status NAME         a ready-made reply: fine (16000000, the default),\n"
    "                        paper-near-end (16000300), paper-end (16000C00),\n"
    "                        cover-open (36000000), cutter-error (16080000),\n"
    "                        drawer-open (12000000), busy (1E000000)\n"
    "  --status-hex HEX      the reply as hex digits, up to 2048 bytes\n"
    "  --status-file FILE    the reply: the bytes of FILE\n"
    "  --status-delay MS     wait before replying\n"
    "  --status-mode MODE    reply (default); silent: never answer; close: close\n"
    "                        without a reply; trickle: one byte per --trickle-ms;\n"
    "                        reset: reset the connection; stall: never complete\n"
    "                        a connection\n"
    "  --trickle-ms MS       pause of trickle (default 20)\n"
    "\n"
    "State:\n"
    "  --state-file FILE     the printer's state, changed by writing FILE while\n"
    "                        it runs: a --status name or hex digits, read for\n"
    "                        every status request and watched every 50 ms. It\n"
    "                        is the status reply and the real-time one; while\n"
    "                        it has the paper end or the cover open, print\n"
    "                        connections are accepted but read only into\n"
    "                        the --buffer (then the sender blocks), and\n"
    "                        nothing prints until it clears.\n"
    "                        A missing or unreadable file keeps the last state\n"
    "                        (at the start: the one --status and its like set)\n"
    "\n"
    "Device information (UDP 3000):\n"
    "  --info-address TEXT   address text of the reply (default: the own address)\n"
    "  --maker1 TEXT         first manufacturer text (default 'Orvan Systems')\n"
    "  --maker2 TEXT         second manufacturer text (default 'ORV-80 Receipt')\n"
    "  --info-file FILE      reply with the bytes of FILE, as they are\n"
    "  --info-delay MS       wait before answering\n"
    "  --info-silent         never answer\n"
    "  --info-other-port     answer from a port other than 3000\n"
    "  --info-answers N      replies per request (default 1)\n"
    "  --info-interval MS    pause between those replies\n"
    "  --info-flood N        datagrams from other ports before the answer\n"
    "\n"
    "Other:\n"
    "  --quiet               no log\n"
    "  -h, --help            show this text;  --version  show the version\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 when the services cannot be opened\n"
    "(for instance the address is taken), 2 usage error, 4 a file cannot be\n"
    "read or written.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "orvan-printer-sim: %s\nTry 'orvan-printer-sim --help'.\n", message.c_str());
  return orvan::cli::kExitUsage;
}

// The simulator whose address prefixes each log line. Set before it starts;
// its address is fixed before its first line, and its threads start after.
const orvan::sim::PrinterSim* g_printer = nullptr;

// The log, written by a thread of its own: a line is stamped and queued by
// the service that logs it, which never waits for standard error (a slow
// terminal or pipe would otherwise hold up every connection behind it).
// One queue keeps the lines in the order they were logged; the writer takes
// all that are waiting at once and flushes once for them. Close() writes
// what is left, so a stop loses no line.
class LogWriter {
 public:
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Post(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable() || closed_) {
      // Before the start or after the close: no one else writes now.
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      return;
    }
    // The writer waits only with nothing to write.
    const bool was_empty = lines_.empty();
    lines_.push_back(std::move(line));
    if (was_empty) wake_.notify_one();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!thread_.joinable() || closed_) return;
      closed_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  ~LogWriter() { Close(); }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return closed_ || !lines_.empty(); });
      if (lines_.empty()) return;  // closed, and everything written
      std::deque<std::string> batch;
      batch.swap(lines_);
      lock.unlock();
      for (const std::string& line : batch) std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  std::thread thread_;
};

LogWriter g_log;

void LogLine(const std::string& line) {
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  tm local;
  ::localtime_r(&tv.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  char millis[24];
  std::snprintf(millis, sizeof millis, ".%03ld ", static_cast<long>(tv.tv_usec / 1000));
  g_log.Post(stamp + std::string(millis) + g_printer->address() + " " + line + "\n");
}

bool ReadFile(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Where the print data goes; blocks from connections that overlap are
// written whole, one after another.
struct PrintSink {
  std::mutex mu;
  FILE* out = nullptr;
  bool failed = false;
  std::string name;
};

}  // namespace

int main(int argc, char** argv) {
  using orvan::cli::ParseNumber;
  Config cfg;
  std::string address = "127.0.0.1";
  std::string ready_file;
  std::string print_output;  // empty: standard output, unless the jobs are kept
  bool quiet = false;
  bool paper_given = false;
  bool busy_given = false;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    bool has_value = false;
    const auto eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto need = [&](std::string* v) {
      if (has_value) {
        *v = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    auto number = [&](long long min, long long max, long long* out) -> bool {
      std::string v, error;
      if (!need(&v)) {
        UsageError(arg + " needs a value");
        return false;
      }
      if (!ParseNumber(v, min, max, out, &error)) {
        UsageError(arg + ": " + error);
        return false;
      }
      return true;
    };
    auto flag = [&] {
      if (has_value) UsageError(arg + " takes no value");
      return !has_value;
    };
    long long n = 0;
    std::string v;

    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("orvan-printer-sim %s\n", ORVAN_VERSION);
      return 0;
    } else if (arg == "--address") {
      if (!need(&address)) return UsageError(arg + " needs a value");
      std::uint32_t ignored;
      if (address != "auto" && !orvan::cli::ParseIPv4(address, &ignored))
        return UsageError(address + " is not an IPv4 address");
    } else if (arg == "--broadcast") {
      if (!need(&cfg.broadcast_address)) return UsageError(arg + " needs a value");
      std::uint32_t ignored;
      if (!orvan::cli::ParseIPv4(cfg.broadcast_address, &ignored))
        return UsageError(cfg.broadcast_address + " is not an IPv4 address");
    } else if (arg == "--ready-file") {
      if (!need(&ready_file)) return UsageError(arg + " needs a value");
    } else if (arg == "--no-print") {
      if (!flag()) return 2;
      cfg.serve_print = false;
    } else if (arg == "--no-status") {
      if (!flag()) return 2;
      cfg.serve_status = false;
    } else if (arg == "--no-info") {
      if (!flag()) return 2;
      cfg.serve_info = false;
    } else if (arg == "--print-output") {
      if (!need(&print_output)) return UsageError(arg + " needs a value");
    } else if (arg == "--jobs") {
      if (!need(&cfg.jobs_dir) || cfg.jobs_dir.empty()) return UsageError(arg + " needs a value");
    } else if (arg == "--render") {
      if (!flag()) return 2;
      cfg.render_jobs = true;
    } else if (arg == "--paper") {
      if (!number(256, 1024, &n)) return 2;
      if (n % 8 != 0) return UsageError("--paper: " + std::to_string(n) + " is not a multiple of 8");
      cfg.render_paper = static_cast<int>(n);
      paper_given = true;
    } else if (arg == "--state-file") {
      if (!need(&cfg.state_file) || cfg.state_file.empty()) return UsageError(arg + " needs a value");
    } else if (arg == "--print-mode") {
      if (!need(&v)) return UsageError(arg + " needs a value");
      static const std::map<std::string, PrintMode> kModes = {
          {"drain", PrintMode::Drain},           {"never-read", PrintMode::NeverRead},
          {"slow-read", PrintMode::SlowRead},    {"close-after", PrintMode::CloseAfter},
          {"reset-after", PrintMode::ResetAfter}, {"stall", PrintMode::StallHandshake}};
      auto it = kModes.find(v);
      if (it == kModes.end()) return UsageError("unknown print mode '" + v + "'");
      cfg.print_mode = it->second;
    } else if (arg == "--close-after") {
      if (!number(0, 1LL << 40, &n)) return 2;
      cfg.close_after = static_cast<std::size_t>(n);
    } else if (arg == "--slow-read-ms") {
      if (!number(0, 3600000, &n)) return 2;
      cfg.slow_read_interval_ms = static_cast<int>(n);
    } else if (arg == "--buffer") {
      if (!number(0, 1LL << 30, &n)) return 2;
      cfg.print_buffer = static_cast<std::size_t>(n);
    } else if (arg == "--sessions") {
      if (!number(1, 100000, &n)) return 2;
      cfg.print_sessions = static_cast<int>(n);
    } else if (arg == "--busy") {
      if (!need(&v)) return UsageError(arg + " needs a value");
      static const std::map<std::string, BusyMode> kModes = {
          {"refuse", BusyMode::Refuse}, {"reset", BusyMode::Reset}, {"wait", BusyMode::Wait}};
      auto it = kModes.find(v);
      if (it == kModes.end()) return UsageError("unknown busy mode '" + v + "'");
      cfg.busy_mode = it->second;
      busy_given = true;
    } else if (arg == "--realtime-mode") {
      if (!need(&v)) return UsageError(arg + " needs a value");
      static const std::map<std::string, RealtimeMode> kModes = {
          {"reply", RealtimeMode::Reply},     {"silent", RealtimeMode::Silent},
          {"split", RealtimeMode::Split},     {"slow", RealtimeMode::Slow},
          {"garbage", RealtimeMode::Garbage}, {"stale", RealtimeMode::Stale},
          {"asb-between", RealtimeMode::AsbBetween}};
      auto it = kModes.find(v);
      if (it == kModes.end()) return UsageError("unknown real-time mode '" + v + "'");
      cfg.realtime_mode = it->second;
    } else if (arg == "--talk") {
      if (!need(&v)) return UsageError(arg + " needs a value");
      if (v == "end-byte") {
        cfg.talk_after_end = true;
      } else if (v == "never-close") {
        cfg.talk_never_close = true;
      } else if (v.rfind("frames:", 0) == 0) {
        const std::string ms = v.substr(7);
        char* end = nullptr;
        errno = 0;
        const long long every = ms.empty() ? 0 : std::strtoll(ms.c_str(), &end, 10);
        if (ms.empty() || *end != '\0' || errno != 0 || every < 1 || every > 3600000)
          return UsageError("--talk frames:MS: '" + ms + "' is not a number of milliseconds from 1 to 3600000");
        cfg.talk_frames_ms = static_cast<int>(every);
      } else {
        return UsageError("unknown --talk '" + v + "' (frames:MS, end-byte or never-close)");
      }
    } else if (arg == "--status") {
      if (!need(&v)) return UsageError(arg + " needs a value");
      auto it = StatusPresets().find(v);
      if (it == StatusPresets().end()) return UsageError("unknown status '" + v + "' (see --help)");
      cfg.status_reply = it->second;
    } else if (arg == "--status-hex") {
      if (!need(&v)) return UsageError(arg + " needs a value");
      std::string bytes;
      if (!orvan::cli::ParseHex(v, &bytes)) return UsageError("--status-hex: '" + v + "' is not hex, two digits a byte");
      if (bytes.size() > 2048) return UsageError("--status-hex: more than 2048 bytes");
      cfg.status_reply.assign(bytes.begin(), bytes.end());
    } else if (arg == "--status-file") {
      if (!need(&v)) return UsageError(arg + " needs a value");
      if (!ReadFile(v, &cfg.status_reply)) {
        std::fprintf(stderr, "orvan-printer-sim: cannot read %s: %s\n", v.c_str(), std::strerror(errno));
        return orvan::cli::kExitLocal;
      }
    } else if (arg == "--status-delay") {
      if (!number(0, 3600000, &n)) return 2;
      cfg.status_delay_ms = static_cast<int>(n);
    } else if (arg == "--status-mode") {
      if (!need(&v)) return UsageError(arg + " needs a value");
      static const std::map<std::string, StatusMode> kModes = {
          {"reply", StatusMode::Reply},   {"silent", StatusMode::Silent}, {"close", StatusMode::CloseWithoutReply},
          {"trickle", StatusMode::Trickle}, {"reset", StatusMode::Reset},   {"stall", StatusMode::StallHandshake}};
      auto it = kModes.find(v);
      if (it == kModes.end()) return UsageError("unknown status mode '" + v + "'");
      cfg.status_mode = it->second;
    } else if (arg == "--trickle-ms") {
      if (!number(0, 3600000, &n)) return 2;
      cfg.trickle_interval_ms = static_cast<int>(n);
    } else if (arg == "--info-address") {
      if (!need(&cfg.info_address)) return UsageError(arg + " needs a value");
    } else if (arg == "--maker1") {
      if (!need(&cfg.maker1)) return UsageError(arg + " needs a value");
    } else if (arg == "--maker2") {
      if (!need(&cfg.maker2)) return UsageError(arg + " needs a value");
    } else if (arg == "--info-file") {
      if (!need(&v)) return UsageError(arg + " needs a value");
      if (!ReadFile(v, &cfg.info_raw)) {
        std::fprintf(stderr, "orvan-printer-sim: cannot read %s: %s\n", v.c_str(), std::strerror(errno));
        return orvan::cli::kExitLocal;
      }
      cfg.use_info_raw = true;
    } else if (arg == "--info-delay") {
      if (!number(0, 3600000, &n)) return 2;
      cfg.info_delay_ms = static_cast<int>(n);
    } else if (arg == "--info-silent") {
      if (!flag()) return 2;
      cfg.info_silent = true;
    } else if (arg == "--info-other-port") {
      if (!flag()) return 2;
      cfg.info_from_other_port = true;
    } else if (arg == "--info-answers") {
      if (!number(0, 1000, &n)) return 2;
      cfg.info_answers = static_cast<int>(n);
    } else if (arg == "--info-interval") {
      if (!number(0, 3600000, &n)) return 2;
      cfg.info_interval_ms = static_cast<int>(n);
    } else if (arg == "--info-flood") {
      if (!number(0, 1000, &n)) return 2;
      cfg.info_flood = static_cast<int>(n);
    } else if (arg == "--quiet") {
      if (!flag()) return 2;
      quiet = true;
    } else {
      return UsageError(arg.rfind("-", 0) == 0 ? "unknown option '" + arg + "'" : "unexpected argument '" + arg + "'");
    }
  }

  if (cfg.render_jobs && cfg.jobs_dir.empty()) return UsageError("--render needs --jobs DIR");
  if (paper_given && !cfg.render_jobs) return UsageError("--paper is the width for --render");
  if (busy_given && cfg.print_sessions == 0) return UsageError("--busy is for a printer with --sessions N");
  if (print_output.empty()) print_output = cfg.jobs_dir.empty() ? "-" : "";

  // A reader that goes away must not kill the printer.
  ::signal(SIGPIPE, SIG_IGN);

  PrintSink sink;
  if (cfg.serve_print && !print_output.empty()) {
    if (print_output == "-") {
      sink.out = stdout;
      sink.name = "standard output";
    } else {
      sink.out = std::fopen(print_output.c_str(), "wb");
      sink.name = print_output;
      if (sink.out == nullptr) {
        std::fprintf(stderr, "orvan-printer-sim: cannot write %s: %s\n", print_output.c_str(), std::strerror(errno));
        return orvan::cli::kExitLocal;
      }
    }
  }

  if (!quiet) cfg.log = [](const std::string& line) { LogLine(line); };
  cfg.record_print = false;
  cfg.on_print = [&sink, quiet](int, const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(sink.mu);
    if (sink.failed || sink.out == nullptr) return;
    if (std::fwrite(data, 1, size, sink.out) != size || std::fflush(sink.out) != 0) {
      sink.failed = true;
      if (!quiet) LogLine("print: cannot write to " + sink.name + ": " + std::strerror(errno));
    }
  };
  cfg.address = address == "auto" ? "" : address;

  // Block the stop signals before the simulator's threads exist, so that
  // they all inherit the mask and only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (!quiet) g_log.Start();

  orvan::sim::PrinterSim printer(cfg);
  g_printer = &printer;
  std::string error;
  if (!printer.Start(&error)) {
    g_log.Close();  // its lines before the reason
    if (error.rfind("jobs folder ", 0) == 0) {
      std::fprintf(stderr, "orvan-printer-sim: cannot keep jobs: %s\n", error.c_str() + 12);
      return orvan::cli::kExitLocal;
    }
    std::fprintf(stderr, "orvan-printer-sim: cannot serve on %s: %s\n", address.c_str(), error.c_str());
    return 1;
  }

  if (!ready_file.empty()) {
    const std::string tmp = ready_file + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    bool ok = f != nullptr && std::fprintf(f, "%s\n", printer.address().c_str()) > 0;
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok || std::rename(tmp.c_str(), ready_file.c_str()) != 0) {
      const int why = errno;
      printer.Stop();
      g_log.Close();
      std::fprintf(stderr, "orvan-printer-sim: cannot write %s: %s\n", ready_file.c_str(), std::strerror(why));
      return orvan::cli::kExitLocal;
    }
  }

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  if (!quiet) LogLine(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  printer.Stop();
  // Every line is out before the ready file goes: whoever waits for that to
  // read the log finds it whole.
  g_log.Close();
  if (!ready_file.empty()) std::remove(ready_file.c_str());
  if (sink.out != nullptr && sink.out != stdout) std::fclose(sink.out);
  else if (sink.out == stdout) std::fflush(stdout);
  return 0;
}
