// The page as a PNG in memory, through libpng: 1-bit or 8-bit grey.
#include <png.h>

#include <csetjmp>

#include "render.h"

namespace orvan::render {

namespace {

void Append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void NoFlush(png_structp) {}

// Eight dots as the bits of one byte, the first the highest, set where the
// dot is not 0. Each byte is first folded to its lowest bit; the multiply
// then moves the bit of byte i to bit 63 - i, with no two products meeting.
std::uint8_t PackEight(const std::uint8_t* dots) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | dots[i];  // byte i at bits 8i, on any byte order
  v |= v >> 4;
  v |= v >> 2;
  v |= v >> 1;
  v &= 0x0101010101010101ull;
  return static_cast<std::uint8_t>((v * 0x8040201008040201ull) >> 56);
}

// Kept apart from EncodePng so that nothing with a destructor lives in the
// frame that longjmp leaves.
bool Write(const Bitmap& page, int bits, std::vector<std::uint8_t>* rows, std::vector<std::uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, Append, NoFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(page.width), static_cast<png_uint_32>(page.height), bits,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = bits == 1 ? (static_cast<std::size_t>(page.width) + 7) / 8 : page.width;
  for (int y = 0; y < page.height; ++y) png_write_row(png, rows->data() + static_cast<std::size_t>(y) * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const Bitmap& page, int bits) {
  std::vector<std::uint8_t> out;
  if ((bits != 1 && bits != 8) || page.width <= 0 || page.height <= 0 ||
      page.dots.size() < static_cast<std::size_t>(page.width) * static_cast<std::size_t>(page.height))
    return out;
  const std::size_t w = static_cast<std::size_t>(page.width);
  const std::size_t stride = bits == 1 ? (w + 7) / 8 : w;
  // Black dots on white: grey 0 is black, and a 1-bit sample of 1 is white.
  std::vector<std::uint8_t> rows(stride * static_cast<std::size_t>(page.height), bits == 1 ? 0 : 255);
  for (int y = 0; y < page.height; ++y) {
    const std::uint8_t* src = page.dots.data() + static_cast<std::size_t>(y) * w;
    std::uint8_t* dst = rows.data() + static_cast<std::size_t>(y) * stride;
    if (bits == 8) {
      for (std::size_t x = 0; x < w; ++x) dst[x] = static_cast<std::uint8_t>(src[x] ? 0 : 255);
      continue;
    }
    // Eight dots a step, the per-dot loop being most of the encoding's time.
    std::size_t x = 0;
    for (; x + 8 <= w; x += 8) dst[x / 8] = static_cast<std::uint8_t>(~PackEight(src + x));
    for (; x < w; ++x) {
      if (!src[x]) dst[x / 8] = static_cast<std::uint8_t>(dst[x / 8] | (0x80u >> (x % 8)));
    }
  }
  if (!Write(page, bits, &rows, &out)) out.clear();
  return out;
}

}  // namespace orvan::render
