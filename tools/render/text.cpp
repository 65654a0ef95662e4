// Glyphs on the page, and the code points behind the bytes.
#include <algorithm>
#include <cstdio>

#include "render_internal.h"

namespace orvan::receipt::tables {
// The six GB18030 two-byte codes past the BMP (codepage_tables.cpp).
extern const char32_t kGb18030TwoAstral[][2];
extern const std::size_t kGb18030TwoAstralCount;
}  // namespace orvan::receipt::tables

namespace orvan::render {

namespace glyphs {
const unsigned char* GlyphSet::Find(char32_t cp) const {
  const char32_t* end = codes + count;
  const char32_t* it = std::lower_bound(codes, end, cp);
  if (it == end || *it != cp) return nullptr;
  return bits + static_cast<std::size_t>(it - codes) * bytes_per_glyph();
}
}  // namespace glyphs

namespace detail {

void Page::Grow(int rows) {
  if (rows <= rows_) return;
  // Doubling keeps a long job from copying its page at every line.
  const int want = std::min(cap_, std::max(rows, rows_ < 256 ? 256 : rows_ * 2));
  dots_.resize(static_cast<std::size_t>(want) * static_cast<std::size_t>(width_), 0);
  rows_ = want;
}

void Page::Set(int x, int y, bool black) {
  if (x < 0 || x >= width_ || y < 0 || y >= cap_) return;
  if (y >= rows_) {
    if (!black) return;
    Grow(y + 1);
  }
  dots_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)] = black ? 1 : 0;
  if (black) bottom_ = std::max(bottom_, y + 1);
}

void Page::Fill(int x, int y, int w, int h, bool black) {
  const int x0 = std::max(x, 0), x1 = std::min(x + w, width_);
  const int y0 = std::max(y, 0);
  int y1 = std::min(y + h, cap_);
  if (x0 >= x1 || y0 >= y1) return;
  if (y1 > rows_) {
    if (black)
      Grow(y1);
    else
      y1 = rows_;  // rows not yet grown are white already
  }
  for (int yy = y0; yy < y1; ++yy) {
    std::uint8_t* row = dots_.data() + static_cast<std::size_t>(yy) * static_cast<std::size_t>(width_);
    std::fill(row + x0, row + x1, black ? 1 : 0);
  }
  if (black) bottom_ = std::max(bottom_, y1);
}

Bitmap Page::Finish(int rows) {
  rows = std::max(1, std::min(rows, cap_));
  Grow(rows);
  Bitmap out;
  out.width = width_;
  out.height = rows;
  dots_.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width_));
  out.dots = std::move(dots_);
  return out;
}

const glyphs::GlyphSet& TextFont(bool font_b) { return font_b ? glyphs::kFontB : glyphs::kFontA; }

namespace {

// A glyph no font has: the outline of a box inside its cell.
bool BoxDot(const glyphs::GlyphSet& set, int gx, int gy) {
  const int left = 1, right = set.width - 2, top = 2, bottom = set.height - 3;
  if (gx < left || gx > right || gy < top || gy > bottom) return false;
  return gx == left || gx == right || gy == top || gy == bottom;
}

bool GlyphDot(const glyphs::GlyphSet& set, const unsigned char* bits, int gx, int gy) {
  if (gx < 0 || gx >= set.width) return false;
  if (bits == nullptr) return BoxDot(set, gx, gy);
  return (bits[static_cast<std::size_t>(gy) * set.row_bytes + gx / 8] >> (7 - gx % 8)) & 1;
}

}  // namespace

void DrawGlyph(Page* page, const glyphs::GlyphSet& set, const unsigned char* bits, int x, int top, int sx, int sy,
               bool bold, bool reverse, int underline) {
  const int cw = set.width * sx, ch = set.height * sy;
  if (reverse) page->Fill(x, top, cw, ch, true);
  const bool ink = !reverse;
  // Runs of dots a row, not dot by dot: the glyphs are most of a receipt's
  // drawing time.
  for (int gy = 0; gy < set.height; ++gy) {
    int gx = 0;
    while (gx < set.width) {
      if (!GlyphDot(set, bits, gx, gy)) {
        ++gx;
        continue;
      }
      const int start = gx;
      while (gx < set.width && GlyphDot(set, bits, gx, gy)) ++gx;
      const int left = x + start * sx, w = (gx - start) * sx;
      page->Fill(left, top + gy * sy, w, sy, ink);
      // The second strike, one dot to the right, stays inside the cell.
      if (bold) page->Fill(left + 1, top + gy * sy, std::min(w, x + cw - left - 1), sy, ink);
    }
  }
  if (underline > 0) page->Fill(x, top + ch, cw, underline, true);
}

int DrawLabel(Page* page, const glyphs::GlyphSet& set, const std::string& text, int x, int top) {
  int w = 0;
  for (char c : text) {
    const unsigned char* bits = set.Find(static_cast<unsigned char>(c));
    DrawGlyph(page, set, bits, x + w, top, 1, 1, false, false, 0);
    w += set.width;
  }
  return w;
}

char32_t SingleByteChar(receipt::Encoding page, std::uint8_t b) {
  if (b >= 0x20 && b < 0x7F) return b;
  return b >= 0x80 ? receipt::CodePageChar(page, b) : 0;
}

bool IsGbTrail(std::uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE); }

namespace {

constexpr int kTrails = 0xFE - 0x40 + 1;

std::vector<char32_t> GbTable() {
  std::vector<char32_t> table(static_cast<std::size_t>(0xFE - 0x81 + 1) * kTrails, 0);
  auto put = [&](unsigned lead, unsigned trail, char32_t cp) {
    if (lead < 0x81 || lead > 0xFE || trail < 0x40 || trail > 0xFE) return;
    table[(lead - 0x81) * kTrails + (trail - 0x40)] = cp;
  };
  for (std::size_t i = 0; i < receipt::kGb18030TwoCount; ++i) {
    const receipt::Gb2& e = receipt::kGb18030Two[i];
    put(e.lead, e.trail, e.cp);
  }
  for (std::size_t i = 0; i < receipt::tables::kGb18030TwoAstralCount; ++i) {
    const char32_t* e = receipt::tables::kGb18030TwoAstral[i];
    put(e[1] >> 8, e[1] & 0xFF, e[0]);
  }
  return table;
}

}  // namespace

char32_t Gb18030Char(std::uint8_t lead, std::uint8_t trail) {
  static const std::vector<char32_t> table = GbTable();
  if (lead < 0x81 || lead > 0xFE || trail < 0x40 || trail > 0xFE) return 0;
  return table[static_cast<std::size_t>(lead - 0x81) * kTrails + (trail - 0x40)];
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  const std::size_t shown = std::min<std::size_t>(n, 32);
  char buf[4];
  for (std::size_t i = 0; i < shown; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    if (i) out.push_back(' ');
    out += buf;
  }
  if (n > shown) out += " ...";
  return out;
}

}  // namespace detail
}  // namespace orvan::render
