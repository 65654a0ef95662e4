// Runs every pair and prints, after Google Benchmark's own report, one table
// of library/raw ratios: medians over the repetitions, and for clients that
// took turns the median of the ratios within each repetition.
//
// Before anything else the process moves into a network namespace of its
// own with only a loopback interface: the queries start from an empty
// ephemeral port range with no TIME_WAIT left by earlier runs or by other
// programs, and nothing else on the host shares the loopback's ports.
//
// Flags of its own, besides Google Benchmark's:
//   --orvan_host_net    stay on the host's loopback
//   --orvan_smoke       give every benchmark only a token amount of work
//   --orvan_sustained   only the long status run (many queries within a
//                       minute, past the point where the ports a bind before
//                       connect can take are all in TIME_WAIT)
//   --orvan_wine_probe=EXE [--orvan_wine=COMMAND]
//                       only the Windows probe, run with COMMAND ("wine")
//   --orvan_receipt_peer=DIR [--orvan_node=COMMAND]
//                       the npm encoder that the receipt benchmark sets the
//                       composer against, installed in DIR with its
//                       compose.mjs, run with COMMAND ("node")
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "OrvanNetPrn.h"
#include "bench_support.h"

namespace {

using benchmark::BenchmarkReporter;

bool WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// "" when the process now has its own network; otherwise why not.
std::string EnterPrivateNetwork() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "cannot map the user namespace";
  }
  // A new namespace's loopback is down; bringing it up gives it 127.0.0.1/8
  // and with it the whole of 127.0.0.0/8.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  const int saved = errno;
  ::close(fd);
  if (!up) return std::string("loopback up: ") + std::strerror(saved);
  return "";
}

struct Figures {
  double real_ns = 0;
  double cpu_ns = 0;
  std::map<std::string, double> counters;
  int repetitions = 0;
};

double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Shows Google Benchmark's usual report (aggregates only, when there are
// repetitions) and keeps every repetition for the table.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  PairReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        runs_[r.run_name.function_name + "/" + r.run_name.args].push_back(r);
      if (r.error_occurred) failed_.push_back(r.benchmark_name() + ": " + r.error_message);
      if (r.run_type == Run::RT_Aggregate || r.repetitions <= 1 || r.error_occurred) shown.push_back(r);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  bool Has(const std::string& key) const { return runs_.count(key) != 0; }
  // The repetitions of one benchmark in the order they ran.
  const std::vector<Run>& Runs(const std::string& key) const {
    static const std::vector<Run> none;
    auto it = runs_.find(key);
    return it == runs_.end() ? none : it->second;
  }

  Figures Median(const std::string& key) const {
    Figures f;
    auto it = runs_.find(key);
    if (it == runs_.end()) return f;
    std::vector<double> real, cpu;
    std::map<std::string, std::vector<double>> counters;
    for (const Run& r : it->second) {
      const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      real.push_back(r.GetAdjustedRealTime() * to_ns);
      cpu.push_back(r.GetAdjustedCPUTime() * to_ns);
      for (const auto& c : r.counters) counters[c.first].push_back(c.second.value);
    }
    f.real_ns = MedianOf(real);
    f.cpu_ns = MedianOf(cpu);
    for (auto& c : counters) f.counters[c.first] = MedianOf(c.second);
    f.repetitions = static_cast<int>(it->second.size());
    return f;
  }

  // For clients that took turns within each repetition: the median over the
  // repetitions of NUM / DEN, each taken within its own repetition. This,
  // not the ratio of the two medians, is the paired figure: the two medians
  // may come from different repetitions, run under different load.
  double MedianRatio(const std::string& key, const std::string& num, const std::string& den) const {
    std::vector<double> ratios;
    for (const Run& r : Runs(key)) {
      auto n = r.counters.find(num), d = r.counters.find(den);
      if (n != r.counters.end() && d != r.counters.end() && d->second.value > 0)
        ratios.push_back(n->second.value / d->second.value);
    }
    return MedianOf(ratios);
  }

  const std::vector<std::string>& failed() const { return failed_; }

 private:
  std::map<std::string, std::vector<Run>> runs_;
  std::vector<std::string> failed_;
};

class Table {
 public:
  explicit Table(const PairReporter& r) : r_(r) {}

  void Print(bool smoke, bool sustained) {
    std::printf(sustained ? "\n== Sustained status queries: every repetition in the order run\n"
                          : "\n== Library against raw socket: medians over repetitions; a ratio between\n"
                            "   clients that took turns is the median of the ratios within each repetition\n");
    if (smoke) std::printf("   (smoke run: one short pass each; these figures are not measurements)\n");
    PrintThroughput();
    PrintStatus();
    PrintFanOut();
    PrintDiscovery();
    PrintFailures();
    PrintSustained();
    PrintOrvanPrint();
    PrintReceipt(smoke);
    PrintRender(smoke);
    PrintRealtime();
    if (!r_.failed().empty()) {
      std::printf("\nbenchmarks that failed:\n");
      for (const auto& f : r_.failed()) std::printf("  %s\n", f.c_str());
    }
  }

 private:
  static const char* Verdict(double ratio, double target) { return ratio >= target ? "met" : "MISSED"; }

  double C(const Figures& f, const std::string& name) const {
    auto it = f.counters.find(name);
    return it == f.counters.end() ? 0 : it->second;
  }

  void PrintThroughput() {
    if (!r_.Has("print/4096")) return;
    std::printf("\n1. print throughput: the clients take turns chunk by chunk; every call sends the same block\n");
    std::printf("   %-7s %9s %9s %9s %9s %9s %9s %9s %11s %11s %11s\n", "block", "lib MB/s", "same", "scan",
                "own", "lib/same", "lib/scan", "lib/own", "lib CPU ns", "same CPU", "lib allocs");
    for (int block : {512, 4096, 65536}) {
      const std::string key = "print/" + std::to_string(block);
      if (!r_.Has(key)) continue;
      const Figures f = r_.Median(key);
      auto mbs = [&](const char* who) { return block / C(f, std::string(who) + "_ns") * 1e3; };
      const double lib = mbs("lib"), same = mbs("raw_same_socket"), own = mbs("raw_own_socket");
      const double scan = mbs("raw_scan_same_socket");
      // Rates are inverse times: lib/raw rate = raw time / lib time.
      auto vs = [&](const char* who) { return r_.MedianRatio(key, std::string(who) + "_ns", "lib_ns"); };
      std::printf("   %-7d %9.1f %9.1f %9.1f %9.1f %9.3f %9.3f %9.3f %11.0f %11.0f %11.2f\n", block, lib, same, scan, own,
                  vs("raw_same_socket"), vs("raw_scan_same_socket"), vs("raw_own_socket"), C(f, "lib_cpu_ns"),
                  C(f, "raw_same_socket_cpu_ns"), C(f, "lib_allocs_per_call"));
    }
    std::printf("   lib: KasoNetWrite; same: send() on the library's own socket; scan: the same after finding the\n"
                "   text's NUL and setting the line feed, as the write must; own: send() on a plain connection\n");
    std::printf("   target lib/raw >= 0.95 for 4 KiB and up:");
    for (int block : {4096, 65536}) {
      const double ratio = r_.MedianRatio("print/" + std::to_string(block), "raw_same_socket_ns", "lib_ns");
      std::printf("  %d B %s (%.3f)", block, Verdict(ratio, 0.95), ratio);
    }
    std::printf("\n");
    PrintJobs("print_job/", "KasoNetWriteOpen, KasoNetWrite, KasoNetWriteClose");
  }

  // Whole jobs against raw clients with the clean end and with the old
  // abrupt close, taking turns job by job; the end's own cost per job.
  void PrintJobs(const std::string& prefix, const char* lib) {
    bool any = false;
    for (int size : {4096, 65536, 2 << 20}) {
      const std::string key = prefix + std::to_string(size);
      if (!r_.Has(key)) continue;
      if (!any)
        std::printf("   whole jobs (lib: %s), the clients taking turns job by job\n"
                    "   %-9s %11s %11s %11s %11s %9s %13s %13s %13s\n",
                    lib, "size", "lib us/job", "raw clean", "raw abrupt", "delivered", "lib/raw", "clean-abrupt",
                    "lib-abrupt", "clean-deliv.");
      any = true;
      const Figures f = r_.Median(key);
      std::printf("   %-9d %11.1f %11.1f %11.1f %11.1f %9.3f %10.1f us %10.1f us %10.1f us\n", size,
                  C(f, "lib_ns") / 1e3, C(f, "raw_ns") / 1e3, C(f, "raw_abrupt_ns") / 1e3,
                  C(f, "raw_delivered_ns") / 1e3, r_.MedianRatio(key, "raw_ns", "lib_ns"),
                  MedianDifference(key, "raw_ns", "raw_abrupt_ns") / 1e3,
                  MedianDifference(key, "lib_ns", "raw_abrupt_ns") / 1e3,
                  MedianDifference(key, "raw_ns", "raw_delivered_ns") / 1e3);
    }
    if (any)
      std::printf("   raw clean: connect, send, shutdown, read to the printer's end, close; raw abrupt: connect,\n"
                  "   send, close (the library's end before); delivered: raw abrupt, then until the printer has\n"
                  "   counted every byte; differences are paired medians per job\n");
  }

  // The median over the repetitions of A - B, each within its own repetition.
  double MedianDifference(const std::string& key, const std::string& a, const std::string& b) const {
    std::vector<double> d;
    for (const auto& r : r_.Runs(key)) {
      auto x = r.counters.find(a), y = r.counters.find(b);
      if (x != r.counters.end() && y != r.counters.end()) d.push_back(x->second.value - y->second.value);
    }
    return MedianOf(d);
  }

  void PrintStatus() {
    if (!r_.Has("status/")) return;
    const Figures f = r_.Median("status/");
    std::printf("\n2. status query (connect, request, reply, close); the clients take turns query by query\n");
    std::printf("   %-44s %10s %10s %12s %9s\n", "client", "q/s", "us/q", "CPU us/q", "vs raw");
    auto row = [&](const char* label, const char* who) {
      const double ns = C(f, std::string(who) + "_ns");
      std::printf("   %-44s %10.0f %10.1f %12.1f %9.3f\n", label, 1e9 / ns, ns / 1e3,
                  C(f, std::string(who) + "_cpu_ns") / 1e3, r_.MedianRatio("status/", "raw_ns", std::string(who) + "_ns"));
    };
    row("library (KasoNetGetStatus)", "lib");
    row("raw: blocking connect, send, poll, recv", "raw");
    row("raw with the library's steps", "same_steps");
    row("raw with the library's steps but no bind", "same_steps_no_bind");
    const double ratio = r_.MedianRatio("status/", "raw_ns", "lib_ns");
    std::printf("   library/raw rate %.3f, target >= 0.9: %s\n", ratio, Verdict(ratio, 0.9));
  }

  void PrintFanOut() {
    if (!r_.Has("fanout/lib/1") || !r_.Has("fanout/raw/1")) return;
    const double l1 = r_.Median("fanout/lib/1").real_ns, w1 = r_.Median("fanout/raw/1").real_ns;
    std::printf("\n3. GetManufacturerInfo fan-out (one thread per printer, each printer answers after 100 ms)\n");
    std::printf("   %-9s %10s %10s %8s %18s %18s %9s\n", "printers", "lib ms", "raw ms", "lib/raw", "lib total/single",
                "raw total/single", "failures");
    for (int n : {1, 16, 128}) {
      const std::string lib = "fanout/lib/" + std::to_string(n), raw = "fanout/raw/" + std::to_string(n);
      if (!r_.Has(lib) || !r_.Has(raw)) continue;
      const Figures l = r_.Median(lib), w = r_.Median(raw);
      std::printf("   %-9d %10.2f %10.2f %8.3f %18.3f %18.3f %9.0f\n", n, l.real_ns / 1e6, w.real_ns / 1e6,
                  l.real_ns / w.real_ns, l.real_ns / l1, w.real_ns / w1, C(l, "failures") + C(w, "failures"));
    }
  }

  void PrintDiscovery() {
    if (!r_.Has("discovery/add/1")) return;
    std::printf("\n4. discovery list: CPU ns per reply taken in, list built to N entries\n");
    std::printf("   %-8s %14s %14s\n", "entries", "list ns/add", "scan ns/add");
    double first_add = 0, first_scan = 0, last_add = 0, last_scan = 0;
    for (int n : {1, 16, 63}) {
      const std::string add = "discovery/add/" + std::to_string(n), scan = "discovery/scan/" + std::to_string(n);
      if (!r_.Has(add) || !r_.Has(scan)) continue;
      const double a = 1e9 / r_.Median(add).counters.at("items_per_second");
      const double s = 1e9 / r_.Median(scan).counters.at("items_per_second");
      if (n == 1) first_add = a, first_scan = s;
      last_add = a, last_scan = s;
      std::printf("   %-8d %14.1f %14.1f\n", n, a, s);
    }
    if (first_add > 0)
      std::printf("   growth 63 vs 1: list %.2fx, scan %.2fx (flat is about 1)\n", last_add / first_add,
                  last_scan / first_scan);
  }

  void PrintFailures() {
    if (!r_.Has("refused/") && !r_.Has("stalled/lib/")) return;
    std::printf("\n5. failure latency\n");
    if (r_.Has("refused/")) {
      const Figures f = r_.Median("refused/");
      std::printf("   refused open:  lib %.1f us, raw connect %.1f us, lib/raw %.2f (taking turns)\n",
                  C(f, "lib_ns") / 1e3, C(f, "raw_ns") / 1e3, r_.MedianRatio("refused/", "lib_ns", "raw_ns"));
    }
    if (r_.Has("stalled/lib/") && r_.Has("stalled/raw/")) {
      const Figures l = r_.Median("stalled/lib/"), w = r_.Median("stalled/raw/");
      std::printf("   stalled open, 1 s limit:  lib returns after %.1f ms (over by %.2f ms, worst %.2f ms); "
                  "raw poll %.1f ms (over by %.2f ms)\n",
                  l.real_ns / 1e6, C(l, "overshoot_ms"), C(l, "overshoot_max_ms"), w.real_ns / 1e6,
                  C(w, "overshoot_ms"));
    }
  }

  void PrintSustained() {
    const auto& runs = r_.Runs("status_sustained/");
    if (runs.empty()) return;
    std::printf("\n6. sustained status queries: library and minimal client taking turns, one repetition after\n"
                "   another with no pause (ports stay in TIME_WAIT for 60 s)\n");
    std::printf("   %-5s %18s %9s %9s %9s %12s %12s %12s\n", "rep", "lib queries so far", "lib q/s", "raw q/s",
                "noport", "lib CPU us", "raw CPU us", "noport CPU");
    double total = 0;
    int rep = 0;
    for (const auto& r : runs) {
      auto c = [&](const char* name) {
        auto it = r.counters.find(name);
        return it == r.counters.end() ? 0.0 : it->second.value;
      };
      total += static_cast<double>(r.iterations);
      std::printf("   %-5d %18.0f %9.0f %9.0f %9.0f %12.1f %12.1f %12.1f\n", ++rep, total, 1e9 / c("lib_ns"),
                  1e9 / c("raw_ns"), 1e9 / c("steps_bind_no_port_ns"), c("lib_cpu_ns") / 1e3, c("raw_cpu_ns") / 1e3,
                  c("steps_bind_no_port_cpu_ns") / 1e3);
    }
    std::printf("   noport: the library's steps with IP_BIND_ADDRESS_NO_PORT set before the bind\n");
  }

  void PrintOrvanPrint() {
    if (!r_.Has("orvanprint_print/4096") && !r_.Has("orvanprint_status/")) return;
    std::printf("\n7. OrvanPrint against raw sockets; the clients take turns call by call\n");
    std::printf("   %-24s %11s %11s %11s %9s %9s %11s %11s\n", "", "lib", "same", "own", "lib/same", "lib/own",
                "lib CPU ns", "same CPU");
    for (int block : {512, 4096, 65536}) {
      const std::string key = "orvanprint_print/" + std::to_string(block);
      if (!r_.Has(key)) continue;
      const Figures f = r_.Median(key);
      auto mbs = [&](const char* who) { return block / C(f, std::string(who) + "_ns") * 1e3; };
      std::printf("   %-24s %6.1f MB/s %6.1f MB/s %6.1f MB/s %9.3f %9.3f %11.0f %11.0f\n",
                  ("orvan_send, " + std::to_string(block) + " B").c_str(), mbs("lib"), mbs("raw_same_socket"),
                  mbs("raw_own_socket"), r_.MedianRatio(key, "raw_same_socket_ns", "lib_ns"),
                  r_.MedianRatio(key, "raw_own_socket_ns", "lib_ns"), C(f, "lib_cpu_ns"),
                  C(f, "raw_same_socket_cpu_ns"));
    }
    if (r_.Has("orvanprint_status/")) {
      const Figures f = r_.Median("orvanprint_status/");
      std::printf("   %-24s %7.0f q/s %11s %7.0f q/s %9s %9.3f %11.0f %11s\n", "orvan_status",
                  1e9 / C(f, "lib_ns"), "", 1e9 / C(f, "raw_ns"), "",
                  r_.MedianRatio("orvanprint_status/", "raw_ns", "lib_ns"), C(f, "lib_cpu_ns"), "");
      std::printf("   %-24s %7.0f q/s %11s %11s %9s %9.3f\n", "KasoNetGetStatus, beside", 1e9 / C(f, "legacy_ns"),
                  "", "", "", r_.MedianRatio("orvanprint_status/", "raw_ns", "legacy_ns"));
    }
    std::printf("   same: send() on the channel's own socket; own: send() on a plain connection, the minimal\n"
                "   status client (blocking connect, request, poll, recv)\n");
    PrintJobs("orvanprint_print_job/", "orvan_print");
    std::printf("   targets:");
    for (int block : {4096, 65536}) {
      const std::string key = "orvanprint_print/" + std::to_string(block);
      if (!r_.Has(key)) continue;
      const double ratio = r_.MedianRatio(key, "raw_same_socket_ns", "lib_ns");
      std::printf("  send %d B lib/same >= 0.95 %s (%.3f)", block, Verdict(ratio, 0.95), ratio);
    }
    for (int size : {4096, 65536, 2 << 20}) {
      const std::string key = "orvanprint_print_job/" + std::to_string(size);
      if (!r_.Has(key)) continue;
      const double ratio = r_.MedianRatio(key, "raw_ns", "lib_ns");
      std::printf("  print job %d B >= 0.95 %s (%.3f)", size, Verdict(ratio, 0.95), ratio);
    }
    if (r_.Has("orvanprint_status/")) {
      const double ratio = r_.MedianRatio("orvanprint_status/", "raw_ns", "lib_ns");
      std::printf("  status >= 0.90 %s (%.3f)", Verdict(ratio, 0.9), ratio);
    }
    std::printf("\n");
  }

  void PrintReceipt(bool smoke) {
    if (!r_.Has("receipt_compose/")) return;
    const Figures ours = r_.Median("receipt_compose/");
    std::printf("\n8. receipt composer: the demo receipt (40 lines, logo 576 x 200, QR, EAN-13, cut), a new one\n"
                "   each time; medians over the repetitions (the peer runs in a node process of its own)\n");
    std::printf("   %-44s %12s %10s %12s\n", "composer", "receipts/s", "us each", "bytes");
    std::printf("   %-44s %12.0f %10.1f %12.0f   (%.1f allocations each)\n", "OrvanPrint (orvan_receipt_*)",
                C(ours, "receipts_per_s"), 1e6 / C(ours, "receipts_per_s"), C(ours, "receipt_bytes"),
                C(ours, "allocs_per_receipt"));
    double peer_image = 0;
    if (r_.Has("receipt_peer/")) {
      const Figures peer = r_.Median("receipt_peer/");
      peer_image = C(peer, "mpixels_per_s");
      const std::string who = "npm encoder " + orvan::bench::ReceiptPeerVersion() + " (node)";
      std::printf("   %-44s %12.1f %10.1f %12.0f\n", who.c_str(), C(peer, "receipts_per_s"),
                  1e6 / C(peer, "receipts_per_s"), C(peer, "receipt_bytes"));
      const double ratio = C(ours, "receipts_per_s") / C(peer, "receipts_per_s");
      std::printf("   ours/peer %.1fx, target >= 10x: %s%s\n", ratio, Verdict(ratio, 10),
                  smoke ? " (smoke run: not a measurement)" : "");
    } else if (!orvan::bench::ReceiptPeerSkipped().empty()) {
      std::printf("   peer skipped: %s\n", orvan::bench::ReceiptPeerSkipped().c_str());
    }
    std::printf("   dithering a 576 x 2000 picture (Floyd-Steinberg), Mpixel/s:");
    if (r_.Has("receipt_dither/")) std::printf("  alone %.1f", C(r_.Median("receipt_dither/"), "mpixels_per_s"));
    if (r_.Has("receipt_image/"))
      std::printf("  as the image element %.1f", C(r_.Median("receipt_image/"), "mpixels_per_s"));
    if (peer_image > 0) std::printf("  peer's image %.1f", peer_image);
    std::printf("\n");
  }

  void PrintRender(bool smoke) {
    if (!r_.Has("render_receipt/") && !r_.Has("render_4m_page/")) return;
    std::printf("\n9. renderer: the demo receipt (examples/receipt.json) drawn and written as a 1-bit PNG,\n"
                "   against the PNG of the same page alone, the clients taking turns; medians over repetitions\n");
    if (r_.Has("render_receipt/")) {
      const Figures f = r_.Median("render_receipt/");
      std::printf("   %-44s %12s %10s\n", "", "receipts/s", "us each");
      std::printf("   %-44s %12.0f %10.1f\n", "whole render (Render + EncodePng)", 1e9 / C(f, "whole_ns"),
                  C(f, "whole_ns") / 1e3);
      std::printf("   %-44s %12.0f %10.1f\n", "Render alone", 1e9 / C(f, "render_ns"), C(f, "render_ns") / 1e3);
      std::printf("   %-44s %12.0f %10.1f\n", "EncodePng alone", 1e9 / C(f, "png_ns"), C(f, "png_ns") / 1e3);
      std::printf("   page 576 x %.0f dots from %.0f bytes, PNG %.0f bytes\n", C(f, "rows"), C(f, "job_bytes"),
                  C(f, "png_bytes"));
      // The target is a ceiling: the whole render at most 3x the PNG alone.
      const double ratio = r_.MedianRatio("render_receipt/", "whole_ns", "png_ns");
      std::printf("   whole/PNG %.2fx, target <= 3x: %s%s\n", ratio, ratio > 0 && ratio <= 3 ? "met" : "MISSED",
                  smoke ? " (smoke run: not a measurement)" : "");
    }
    if (r_.Has("render_4m_page/")) {
      const Figures f = r_.Median("render_4m_page/");
      std::printf("   4 m page (8 GS v 0 images of 576 x 4000, %.1f MiB of job): peak resident size grown by %.1f MiB\n"
                  "   while rendering in a child process (getrusage ru_maxrss), for a page of %.1f MiB; %.0f ms\n",
                  C(f, "job_mib"), C(f, "peak_rss_grown_mib"), C(f, "page_mib"), C(f, "render_ms"));
    }
  }

  void PrintRealtime() {
    if (!r_.Has("realtime_status/")) return;
    const Figures f = r_.Median("realtime_status/");
    std::printf("\n12. real-time status over the print port (connect, DLE EOT 1 to 4, four replies, close); the\n"
                "   clients take turns query by query\n");
    std::printf("   %-44s %10s %10s %12s %9s\n", "client", "q/s", "us/q", "CPU us/q", "vs raw");
    auto row = [&](const char* label, const char* who) {
      const double ns = C(f, std::string(who) + "_ns");
      std::printf("   %-44s %10.0f %10.1f %12.1f %9.3f\n", label, 1e9 / ns, ns / 1e3,
                  C(f, std::string(who) + "_cpu_ns") / 1e3,
                  r_.MedianRatio("realtime_status/", "raw_ns", std::string(who) + "_ns"));
    };
    row("library (orvan_realtime_status)", "lib");
    row("raw: blocking connect, write, poll, recv", "raw");
    std::printf("   per repetition, lib/raw rate:");
    for (const auto& r : r_.Runs("realtime_status/")) {
      auto lib = r.counters.find("lib_ns"), raw = r.counters.find("raw_ns");
      if (lib != r.counters.end() && raw != r.counters.end() && lib->second.value > 0)
        std::printf(" %.3f", raw->second.value / lib->second.value);
    }
    const double ratio = r_.MedianRatio("realtime_status/", "raw_ns", "lib_ns");
    std::printf("\n   library/raw rate %.3f (median of the repetitions), target >= 0.9: %s\n", ratio,
                Verdict(ratio, 0.9));
  }

  const PairReporter& r_;
};

// The DLL under Wine: the probe (bench/wine) times failed opens against two
// simulators started here. This runs on the host loopback, because Wine
// makes its sockets in the wineserver process, which may not share a
// namespace of ours.
int RunWineProbe(const std::string& exe, const std::string& wine, const orvan::bench::Plan& plan) {
  std::string error;
  orvan::sim::Config refuse;
  refuse.serve_print = false;
  refuse.serve_status = false;
  orvan::sim::Config stall;
  stall.print_mode = orvan::sim::PrintMode::StallHandshake;
  stall.serve_status = false;
  stall.serve_info = false;
  orvan::sim::PrinterSim* refused = orvan::bench::StartSimulator(refuse, &error);
  orvan::sim::PrinterSim* stalled = refused ? orvan::bench::StartSimulator(stall, &error) : nullptr;
  if (stalled == nullptr) {
    std::fprintf(stderr, "orvan_bench: simulator: %s\n", error.c_str());
    return 1;
  }
  const std::string cmd = wine + " '" + exe + "' " + refused->address() + " " + stalled->address() +
                          (plan.smoke ? " 20 1" : " 500 5") + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::fprintf(stderr, "orvan_bench: cannot run %s\n", cmd.c_str());
    return 1;
  }
  double lib_us = 0, raw_us = 0;
  char line[512];
  std::printf("\n== The DLL under Wine (%s)\n", exe.c_str());
  if (plan.smoke) std::printf("   (smoke run: these figures are not measurements)\n");
  while (std::fgets(line, sizeof line, p) != nullptr) {
    double a = 0, lo = 0, hi = 0;
    int n = 0, limit = 0;
    if (std::sscanf(line, "refused lib %lf %lf %lf %d", &a, &lo, &hi, &n) == 4) {
      lib_us = a;
      std::printf("   refused open through the DLL: median %.1f us (min %.1f, max %.1f, %d opens)\n", a, lo, hi, n);
    } else if (std::sscanf(line, "refused raw %lf %lf %lf %d", &a, &lo, &hi, &n) == 4) {
      raw_us = a;
      std::printf("   refused Winsock connect:      median %.1f us (min %.1f, max %.1f, %d connects)\n", a, lo, hi, n);
    } else if (std::sscanf(line, "stalled lib %lf %lf %d %d", &a, &hi, &n, &limit) == 4) {
      std::printf("   stalled open, %d s limit: over by %.2f ms median, %.2f ms worst (%d opens)\n", limit, a, hi, n);
    } else {
      std::printf("   wine: %s", line);
    }
  }
  const int status = ::pclose(p);
  if (lib_us > 0 && raw_us > 0) std::printf("   refused lib/raw under Wine: %.2f\n", lib_us / raw_us);
  orvan::bench::StopSimulators();
  return status == 0 && lib_us > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  orvan::bench::Plan plan;
  bool host_net = false;
  std::string wine_probe;
  std::string wine = "wine";
  std::string receipt_peer;
  std::string node = "node";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--orvan_smoke") == 0) plan.smoke = true;
    else if (std::strcmp(argv[i], "--orvan_host_net") == 0) host_net = true;
    else if (std::strcmp(argv[i], "--orvan_sustained") == 0) plan.sustained = true;
    else if (std::strncmp(argv[i], "--orvan_wine_probe=", 19) == 0) wine_probe = argv[i] + 19;
    else if (std::strncmp(argv[i], "--orvan_wine=", 13) == 0) wine = argv[i] + 13;
    else if (std::strncmp(argv[i], "--orvan_receipt_peer=", 21) == 0) receipt_peer = argv[i] + 21;
    else if (std::strncmp(argv[i], "--orvan_node=", 13) == 0) node = argv[i] + 13;
    else argv[kept++] = argv[i];
  }
  argc = kept;
  if (!wine_probe.empty()) return RunWineProbe(wine_probe, wine, plan);

  std::string network = "private namespace, loopback only";
  if (host_net) {
    network = "host loopback";
  } else if (const std::string why = EnterPrivateNetwork(); !why.empty()) {
    std::fprintf(stderr, "orvan_bench: no network namespace of its own (%s); using the host loopback\n", why.c_str());
    network = "host loopback (" + why + ")";
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("network", network);
  benchmark::AddCustomContext("plan", plan.smoke ? "smoke" : "full");

  if (plan.sustained) {
    orvan::bench::RegisterStatusSustained(plan);
  } else {
    orvan::bench::RegisterPrint(plan);
    orvan::bench::RegisterStatus(plan);
    orvan::bench::RegisterFanOut(plan);
    orvan::bench::RegisterDiscovery(plan);
    orvan::bench::RegisterFailure(plan);
    orvan::bench::RegisterOrvanPrint(plan);
    orvan::bench::RegisterRealtime(plan);
    orvan::bench::RegisterReceipt(plan, receipt_peer, node);
    orvan::bench::RegisterRender(plan);
  }

  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  KasoNetWriteClose();
  orvan::bench::StopSimulators();
  Table(reporter).Print(plan.smoke, plan.sustained);
  benchmark::Shutdown();
  return reporter.failed().empty() ? 0 : 1;
}
