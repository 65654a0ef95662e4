// The renderer over any job: the first byte picks the paper (every width the
// composer accepts), the second the page's cap and what else is checked; the
// rest is the job, in a buffer of exactly its size. Whatever the bytes, the
// page is the paper's width and within its cap, its dots are dots, the text
// layer is UTF-8, and every event of the report points at bytes the job has.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "receipt/utf8.h"
#include "render.h"

namespace {

using orvan::render::Event;
using orvan::render::Options;
using orvan::render::Result;

// The report lists this many events and then counts the rest in one more.
constexpr std::size_t kMaxListed = 1000;
// At most 32 bytes as "XX " each, and " ..." after them.
constexpr std::size_t kMaxHexText = 32 * 3 - 1 + 4;
// A PNG of a larger page takes longer than every other check together.
constexpr std::size_t kPngDots = std::size_t{1} << 21;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when TEXT ("1B 40 ..." with an optional " ..." at the end) spells
// bytes that the job holds from OFFSET on.
bool HexMatchesJob(const std::string& text, const std::uint8_t* job, std::size_t size, std::size_t offset) {
  std::string_view t = text;
  constexpr std::string_view kMore = " ...";
  if (t.size() >= kMore.size() && t.substr(t.size() - kMore.size()) == kMore) t.remove_suffix(kMore.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < t.size(); i += 3, ++k) {
    if (i + 2 > t.size() || (i + 2 < t.size() && t[i + 2] != ' ')) return false;
    const int hi = HexValue(t[i]), lo = HexValue(t[i + 1]);
    if (hi < 0 || lo < 0 || offset + k >= size) return false;
    if (job[offset + k] != static_cast<std::uint8_t>(hi * 16 + lo)) return false;
  }
  return k > 0;
}

// Eight dots a step: a page of 1024 x 32000 is read in a few milliseconds
// even under the sanitizers, and no byte of 0 or 1 has another bit set.
bool OnlyDots(const std::vector<std::uint8_t>& dots) {
  std::uint64_t stray = 0;
  std::size_t i = 0;
  for (; i + 8 <= dots.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, dots.data() + i, 8);
    stray |= word & 0xFEFEFEFEFEFEFEFEull;
  }
  for (; i < dots.size(); ++i) stray |= dots[i] & 0xFEu;
  return stray == 0;
}

bool ValidUtf8(const std::string& s) {
  std::vector<char32_t> cps;
  std::size_t bad = 0;
  return orvan::receipt::DecodeUtf8(s, &cps, &bad);
}

void CheckResult(const Result& r, const Options& o, const std::uint8_t* job, std::size_t size) {
  FUZZ_CHECK(r.page.width == o.paper);
  FUZZ_CHECK(r.page.height >= 1 && r.page.height <= o.max_rows);
  FUZZ_CHECK(r.page.dots.size() ==
             static_cast<std::size_t>(r.page.width) * static_cast<std::size_t>(r.page.height));
  FUZZ_CHECK(OnlyDots(r.page.dots));
  // Only a page that reached its cap is cut short.
  if (r.cut_short) FUZZ_CHECK(r.page.height == o.max_rows);

  for (const std::string& line : r.text) FUZZ_CHECK(ValidUtf8(line));

  FUZZ_CHECK(r.report.size() <= kMaxListed + 1);
  for (const Event& e : r.report) {
    FUZZ_CHECK(!e.what.empty());
    FUZZ_CHECK(e.offset <= size);
    FUZZ_CHECK(e.bytes.size() <= kMaxHexText);
    FUZZ_CHECK(ValidUtf8(e.what));
    // Skips, requests and marks each cover bytes of the job, and show them.
    if (e.kind == Event::Kind::Skipped || e.kind == Event::Kind::Request || e.kind == Event::Kind::Mark) {
      FUZZ_CHECK(e.offset < size);
      FUZZ_CHECK(!e.bytes.empty());
    }
    if (!e.bytes.empty()) FUZZ_CHECK(HexMatchesJob(e.bytes, job, size, e.offset));
  }
  FUZZ_CHECK(orvan::render::ReportLines(r).size() == r.report.size());
}

std::uint32_t BigEndian32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

void CheckPng(const Result& r, int bits) {
  const std::vector<std::uint8_t> png = orvan::render::EncodePng(r.page, bits);
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  FUZZ_CHECK(png.size() > 33);
  FUZZ_CHECK(std::memcmp(png.data(), kSignature, 8) == 0);
  // IHDR comes first: the picture is the page.
  FUZZ_CHECK(std::memcmp(png.data() + 12, "IHDR", 4) == 0);
  FUZZ_CHECK(BigEndian32(png, 16) == static_cast<std::uint32_t>(r.page.width));
  FUZZ_CHECK(BigEndian32(png, 20) == static_cast<std::uint32_t>(r.page.height));
  FUZZ_CHECK(png[24] == bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  if (input_size < 2) return 0;
  Options o;
  o.paper = 256 + 8 * (input[0] % 97);  // 256 to 1024
  const std::uint8_t flags = input[1];
  // Half the inputs meet a short page, so that the cap and its note are
  // reached by small jobs too.
  if (flags & 0x01) o.max_rows = 1 + (flags >> 2) * 8;
  const std::size_t size = input_size - 2;
  const auto job = orvan::fuzz::ExactCopy(input + 2, size);

  const Result r = orvan::render::Render(job.get(), size, o);
  CheckResult(r, o, job.get(), size);

  if ((flags & 0x02) && r.page.dots.size() <= kPngDots) CheckPng(r, (flags & 0x04) ? 8 : 1);

  // Nothing but the job decides the page: a second run draws the same.
  if ((flags & 0x06) == 0x06) {
    const Result again = orvan::render::Render(job.get(), size, o);
    FUZZ_CHECK(again.page.height == r.page.height && again.page.dots == r.page.dots);
    FUZZ_CHECK(again.text == r.text);
    FUZZ_CHECK(again.report.size() == r.report.size());
  }
  return 0;
}
