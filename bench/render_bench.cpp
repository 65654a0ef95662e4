// The renderer: the demo receipt (examples/receipt.json, composed once) drawn
// and written as a 1-bit PNG, against the PNG encoding of the same page
// alone, the two taking turns; and the peak memory of a page at its 4 m cap.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "OrvanReceipt.h"
#include "bench_support.h"
#include "render.h"

namespace orvan::bench {

namespace {

struct Demo {
  std::vector<std::uint8_t> job;
  render::Result page;  // rendered once, for the PNG alone
  std::string error;
};

const Demo& TheDemo() {
  static const Demo demo = [] {
    Demo d;
    const std::string folder = ORVAN_EXAMPLES_DIR;
    std::ifstream in(folder + "/receipt.json", std::ios::binary);
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    OrvanReceipt* r = nullptr;
    char error[256] = "";
    if (json.empty()) {
      d.error = "cannot read " + folder + "/receipt.json";
      return d;
    }
    if (orvan_receipt_from_json(json.data(), json.size(), folder.c_str(), &r, error, sizeof error) != ORVAN_OK) {
      d.error = std::string("the demo receipt was refused: ") + error;
      return d;
    }
    std::size_t size = 0;
    const unsigned char* bytes = orvan_receipt_bytes(r, &size);
    d.job.assign(bytes, bytes + size);
    orvan_receipt_free(r);
    d.page = render::Render(d.job.data(), d.job.size());
    return d;
  }();
  return demo;
}

void RenderDemo(benchmark::State& state) {
  const Demo& d = TheDemo();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  std::size_t png_bytes = 0;
  const std::vector<Client> clients = {
      {"whole",
       [&] {
         const render::Result r = render::Render(d.job.data(), d.job.size());
         const std::vector<std::uint8_t> png = render::EncodePng(r.page, 1);
         png_bytes = png.size();
         return !png.empty() && r.page.height == d.page.page.height;
       }},
      {"render",
       [&] {
         const render::Result r = render::Render(d.job.data(), d.job.size());
         benchmark::DoNotOptimize(r.page.dots.data());
         return r.page.height == d.page.page.height;
       }},
      {"png",
       [&] {
         const std::vector<std::uint8_t> png = render::EncodePng(d.page.page, 1);
         benchmark::DoNotOptimize(png.data());
         return !png.empty();
       }},
  };
  RunPaired(state, clients);
  state.counters["rows"] = d.page.page.height;
  state.counters["job_bytes"] = static_cast<double>(d.job.size());
  state.counters["png_bytes"] = static_cast<double>(png_bytes);
}

// 8 GS v 0 images of 576 x 4000 dots, a pattern of stripes and gaps: the
// page reaches its cap of 32,000 rows on the last one's last row.
std::vector<std::uint8_t> FourMetreJob() {
  constexpr int kXBytes = 72, kRows = 4000, kImages = 8;
  std::vector<std::uint8_t> job = {0x1B, '@'};
  for (int i = 0; i < kImages; ++i) {
    const std::uint8_t header[] = {0x1D, 'v', '0', 0, kXBytes, 0, kRows & 0xFF, kRows >> 8};
    job.insert(job.end(), header, header + sizeof header);
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kXBytes; ++x) job.push_back(static_cast<std::uint8_t>((x + y / 8) % 3 == 0 ? 0xF0 : 0x0F));
  }
  return job;
}

long MaxRssKib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;  // KiB on Linux
}

// What the peak resident size grew by while one 4 m page was rendered in a
// child process of its own: a fresh child's peak starts at its size when it
// was forked, so no earlier benchmark's peak hides the render's.
struct PeakResult {
  long grown_kib = -1;
  int rows = 0;
  bool cut_short = false;
  double seconds = 0;
};

PeakResult MeasurePeak(const std::vector<std::uint8_t>& job) {
  PeakResult out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    PeakResult mine;
    const long before = MaxRssKib();
    const auto start = Clock::now();
    {
      const render::Result r = render::Render(job.data(), job.size());
      mine.rows = r.page.height;
      mine.cut_short = r.cut_short;
      mine.seconds = Seconds(Clock::now() - start);
      mine.grown_kib = MaxRssKib() - before;
    }
    const bool sent = ::write(fds[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  PeakResult got;
  ssize_t n;
  do {
    n = ::read(fds[0], &got, sizeof got);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof got) && WIFEXITED(status) && WEXITSTATUS(status) == 0) out = got;
  return out;
}

void FourMetrePage(benchmark::State& state) {
  static const std::vector<std::uint8_t> job = FourMetreJob();
  PeakResult peak;
  for (auto _ : state) peak = MeasurePeak(job);
  if (peak.grown_kib < 0) {
    state.SkipWithError("the child that renders the 4 m page did not report");
    return;
  }
  if (peak.rows != 32000) {
    state.SkipWithError(("the 4 m page has " + std::to_string(peak.rows) + " rows, not 32000").c_str());
    return;
  }
  state.counters["peak_rss_grown_mib"] = static_cast<double>(peak.grown_kib) / 1024.0;
  // One byte a dot: the page the caller gets is this much on its own.
  state.counters["page_mib"] = 576.0 * peak.rows / (1024.0 * 1024.0);
  state.counters["render_ms"] = peak.seconds * 1e3;
  state.counters["job_mib"] = static_cast<double>(job.size()) / (1024.0 * 1024.0);
}

}  // namespace

void RegisterRender(const Plan& plan) {
  benchmark::RegisterBenchmark("render_receipt", RenderDemo)->MinTime(plan.MinTime(0.3))->Repetitions(plan.Repeat(9));
  benchmark::RegisterBenchmark("render_4m_page", FourMetrePage)->Iterations(1)->Repetitions(plan.Repeat(3));
}

}  // namespace orvan::bench
