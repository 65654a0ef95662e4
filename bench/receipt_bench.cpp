// The receipt composer: a whole demo receipt through the C interface
// (receipts per second, against an ESC/POS encoder from npm composing the
// same receipt in node, bench/peer/compose.mjs), and the dithering of a tall
// picture, alone and as the image element.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OrvanReceipt.h"
#include "bench_support.h"
#include "receipt/image.h"

namespace orvan::bench {

namespace {

// The receipt's content; compose.mjs has the same.
const char* const kItems[] = {"Flat white",    "Espresso",          "Almond croissant",    "Sparkling water",
                              "Pain au chocolat", "Orange juice",   "Bagel, cream cheese", "Green tea",
                              "Granola bowl",  "Chai latte"};
constexpr int kItemCount = 32;
constexpr int kLogoWidth = 576, kLogoHeight = 200, kTallHeight = 2000;

std::string ItemName(int i) {
  return std::string(kItems[i % 10]) + " x" + std::to_string(1 + i % 3);
}
int Cents(int i) { return 120 + (i * 137) % 1900; }
std::string Money(int cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%02d \xE2\x82\xAC", cents / 100, cents % 100);  // the euro sign
  return buf;
}

// A gradient across, three circles drawn inverted with a black ring; rows
// repeat every 200.
unsigned char GreyAt(int x, int y, int width) {
  y %= 200;
  int v = x * 255 / (width - 1);
  static const int kCircles[3][3] = {{96, 100, 70}, {288, 100, 90}, {480, 100, 60}};
  for (const auto& c : kCircles) {
    const int d = (x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]);
    if (d <= c[2] * c[2]) v = d >= (c[2] - 6) * (c[2] - 6) ? 0 : 255 - v;
  }
  return static_cast<unsigned char>(v);
}

std::vector<unsigned char> Picture(int width, int height) {
  std::vector<unsigned char> p(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) p[static_cast<std::size_t>(y) * width + x] = GreyAt(x, y, width);
  return p;
}

// The item texts, made once: the caller of a composer has its strings.
struct Content {
  std::vector<std::string> names, prices;
  std::string subtotal, vat, total;
  std::vector<unsigned char> logo = Picture(kLogoWidth, kLogoHeight);
  Content() {
    int sum = 0;
    for (int i = 0; i < kItemCount; ++i) {
      names.push_back(ItemName(i));
      prices.push_back(Money(Cents(i)));
      sum += Cents(i);
    }
    const int tax = sum / 11;
    subtotal = Money(sum - tax);
    vat = Money(tax);
    total = Money(sum);
  }
};

const Content& TheContent() {
  static const Content c;
  return c;
}

// 40 lines (3 of heading, 32 items, 4 of totals, 1 of thanks), two rules,
// the logo, a QR code, an EAN-13 and the cut. Returns the receipt's size,
// 0 when a call was refused.
std::size_t ComposeDemo(const Content& c) {
  OrvanReceipt* r = orvan_receipt_new(576);
  if (r == nullptr) return 0;
  int rc = orvan_receipt_encoding(r, "cp858");
  auto ok = [&](int result) { rc |= result; };
  ok(orvan_receipt_align(r, ORVAN_ALIGN_CENTER));
  ok(orvan_receipt_image(r, c.logo.data(), kLogoWidth, kLogoHeight, 0, 0));
  ok(orvan_receipt_style(r, ORVAN_STYLE_BOLD));
  ok(orvan_receipt_size(r, 2, 2));
  ok(orvan_receipt_text(r, "THE CORNER CAFE\n"));
  ok(orvan_receipt_style(r, 0));
  ok(orvan_receipt_size(r, 1, 1));
  ok(orvan_receipt_text(r, "12 Harbour Street\n"));
  ok(orvan_receipt_text(r, "Receipt 1042, table 4\n"));
  ok(orvan_receipt_align(r, ORVAN_ALIGN_LEFT));
  ok(orvan_receipt_rule(r, "-"));
  for (int i = 0; i < kItemCount; ++i) ok(orvan_receipt_line(r, c.names[i].c_str(), c.prices[i].c_str()));
  ok(orvan_receipt_rule(r, "-"));
  ok(orvan_receipt_line(r, "Subtotal", c.subtotal.c_str()));
  ok(orvan_receipt_line(r, "VAT 10%", c.vat.c_str()));
  ok(orvan_receipt_style(r, ORVAN_STYLE_BOLD));
  ok(orvan_receipt_line(r, "TOTAL", c.total.c_str()));
  ok(orvan_receipt_style(r, 0));
  ok(orvan_receipt_line(r, "Card", c.total.c_str()));
  ok(orvan_receipt_align(r, ORVAN_ALIGN_CENTER));
  ok(orvan_receipt_text(r, "Thank you, come again!\n"));
  static const char kUrl[] = "https://example.com/r/1042";
  ok(orvan_receipt_qr(r, kUrl, sizeof kUrl - 1, 6, ORVAN_QR_M));
  ok(orvan_receipt_barcode(r, ORVAN_BARCODE_EAN13, "400638133393", 80, 2, ORVAN_TEXT_BELOW));
  ok(orvan_receipt_cut(r, 0));
  std::size_t size = 0;
  const unsigned char* bytes = orvan_receipt_bytes(r, &size);
  benchmark::DoNotOptimize(bytes);
  const bool fine = rc == ORVAN_OK && orvan_receipt_unmapped(r) == 0;
  orvan_receipt_free(r);
  return fine ? size : 0;
}

void Compose(benchmark::State& state) {
  const Content& c = TheContent();
  std::size_t size = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = AllocationsOnThisThread();
    size = ComposeDemo(c);
    allocations += AllocationsOnThisThread() - before;
    if (size == 0) {
      state.SkipWithError("the demo receipt was refused, or had a character sent as '?'");
      break;
    }
  }
  state.counters["receipts_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["receipt_bytes"] = static_cast<double>(size);
  state.counters["allocs_per_receipt"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

const std::vector<unsigned char>& Tall() {
  static const std::vector<unsigned char> p = Picture(kLogoWidth, kTallHeight);
  return p;
}

void MegapixelsPerSecond(benchmark::State& state) {
  state.counters["mpixels_per_s"] =
      benchmark::Counter(kLogoWidth * kTallHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Floyd-Steinberg alone, on a picture already at the paper's width.
void DitherTall(benchmark::State& state) {
  receipt::Grey grey;
  grey.width = kLogoWidth;
  grey.height = kTallHeight;
  grey.pixels = Tall();
  for (auto _ : state) {
    const receipt::Dots dots = receipt::Dither(grey);
    benchmark::DoNotOptimize(dots.bits.data());
  }
  MegapixelsPerSecond(state);
}

// The image element: the copy from the caller's rows, the dithering and the
// GS v 0 bands.
void ImageTall(benchmark::State& state) {
  const std::vector<unsigned char>& p = Tall();
  for (auto _ : state) {
    OrvanReceipt* r = orvan_receipt_new(576);
    const int rc = r ? orvan_receipt_image(r, p.data(), kLogoWidth, kTallHeight, 0, 0) : ORVAN_E_ARGUMENT;
    orvan_receipt_free(r);
    if (rc != ORVAN_OK) {
      state.SkipWithError("the image was refused");
      break;
    }
  }
  MegapixelsPerSecond(state);
}

// The peer, when it can run: the folder that bench.sh installed it in, and
// the command that runs node.
struct PeerSetup {
  std::string dir, node, why_not, version;
  double seconds = 1, warmup = 0.5;
};

PeerSetup& Setup() {
  static PeerSetup s;
  return s;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string Run(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The number after "KEY": in one line of JSON; -1 without one.
double Field(const std::string& json, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const std::size_t at = json.find(k);
  return at == std::string::npos ? -1 : std::strtod(json.c_str() + at + k.size(), nullptr);
}

std::string TextField(const std::string& json, const char* key) {
  const std::string k = std::string("\"") + key + "\":\"";
  const std::size_t at = json.find(k);
  if (at == std::string::npos) return "";
  const std::size_t end = json.find('"', at + k.size());
  return end == std::string::npos ? "" : json.substr(at + k.size(), end - at - k.size());
}

// One node process per repetition: it warms up, then composes for a fixed
// time and reports its rate.
void Peer(benchmark::State& state) {
  PeerSetup& s = Setup();
  const std::string command = s.node + " '" + s.dir + "/compose.mjs' --seconds " + std::to_string(s.seconds) +
                              " --warmup " + std::to_string(s.warmup) + " 2>&1";
  std::string out;
  for (auto _ : state) out = Run(command);
  const double rate = Field(out, "receipts_per_second");
  if (rate <= 0) {
    state.SkipWithError(("the peer did not report: " + out.substr(0, 300)).c_str());
    return;
  }
  s.version = TextField(out, "version");
  state.counters["receipts_per_s"] = rate;
  state.counters["receipt_bytes"] = Field(out, "receipt_bytes");
  state.counters["mpixels_per_s"] = Field(out, "tall_mpixels_per_second");
}

}  // namespace

void RegisterReceipt(const Plan& plan, const std::string& peer_dir, const std::string& node) {
  benchmark::RegisterBenchmark("receipt_compose", Compose)->MinTime(plan.MinTime(0.2))->Repetitions(plan.Repeat(9));
  benchmark::RegisterBenchmark("receipt_dither", DitherTall)->MinTime(plan.MinTime(0.2))->Repetitions(plan.Repeat(9));
  benchmark::RegisterBenchmark("receipt_image", ImageTall)->MinTime(plan.MinTime(0.2))->Repetitions(plan.Repeat(9));

  PeerSetup& s = Setup();
  s.dir = peer_dir;
  s.node = node;
  if (plan.smoke) s.seconds = 0.05, s.warmup = 0.02;
  const std::string package = peer_dir + "/node_modules/@point-of-sale/receipt-printer-encoder/package.json";
  if (peer_dir.empty()) {
    s.why_not = "no --orvan_receipt_peer=DIR given (scripts/bench.sh installs it)";
  } else if (!Exists(peer_dir + "/compose.mjs") || !Exists(package)) {
    s.why_not = "the package is not installed in " + peer_dir;
  } else if (Run(node + " --version 2>/dev/null").rfind("v", 0) != 0) {
    s.why_not = "\"" + node + " --version\" does not run";
  } else {
    benchmark::RegisterBenchmark("receipt_peer", Peer)->Iterations(1)->Repetitions(plan.Repeat(5));
  }
}

const std::string& ReceiptPeerSkipped() { return Setup().why_not; }
const std::string& ReceiptPeerVersion() { return Setup().version; }

}  // namespace orvan::bench
