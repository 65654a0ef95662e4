// The glyph bitmaps that fontgen writes at build time, one set for each
// cell size: rows of ROW_BYTES bytes, the most significant bit leftmost,
// one glyph after another in the order of CODES (ascending code points).
#pragma once

#include <cstddef>

namespace orvan::render::glyphs {

struct GlyphSet {
  int width, height, row_bytes;
  std::size_t count;
  const char32_t* codes;
  const unsigned char* bits;

  // The glyph of CP, or null when no font had one.
  const unsigned char* Find(char32_t cp) const;
  std::size_t bytes_per_glyph() const { return static_cast<std::size_t>(row_bytes) * height; }
};

extern const GlyphSet kFontA;  // 12 x 24
extern const GlyphSet kFontB;  // 9 x 17
extern const GlyphSet kCjk;    // 24 x 24

}  // namespace orvan::render::glyphs
