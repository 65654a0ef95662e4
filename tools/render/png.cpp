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
    for (std::size_t x = 0; x < w; ++x) {
      if (bits == 8) {
        if (src[x]) dst[x] = 0;
      } else if (!src[x]) {
        dst[x / 8] = static_cast<std::uint8_t>(dst[x / 8] | (0x80u >> (x % 8)));
      }
    }
  }
  if (!Write(page, bits, &rows, &out)) out.clear();
  return out;
}

}  // namespace orvan::render
