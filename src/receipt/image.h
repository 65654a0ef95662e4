// Grey pictures to printer dots: scaling, dithering and the two image
// commands (GS v 0 raster bands, ESC * 24-dot columns).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvan::receipt {

// A picture of 8-bit grey pixels, 0 black, rows STRIDE bytes apart.
struct GreyView {
  const unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
};

// An owned grey picture, rows WIDTH bytes apart.
struct Grey {
  std::vector<unsigned char> pixels;
  int width = 0, height = 0;
};

// Dots to print, 1 black; rows of (WIDTH + 7) / 8 bytes, the most
// significant bit leftmost, the bits past WIDTH zero.
struct Dots {
  std::vector<unsigned char> bits;
  int width = 0, height = 0;
  int row_bytes() const { return (width + 7) / 8; }
  bool at(int x, int y) const { return (bits[static_cast<std::size_t>(y) * row_bytes() + x / 8] >> (7 - x % 8)) & 1; }
};

// PICTURE scaled down to MAX_WIDTH when wider, keeping the aspect (each
// pixel the average of the area it covers; at least one row); a copy when
// it fits.
Grey ScaleDown(const GreyView& picture, int max_width);

// Floyd-Steinberg error diffusion, or a threshold (black below 128).
Dots Dither(const Grey& picture);
Dots Threshold(const Grey& picture);

// The largest band of one GS v 0 command.
constexpr int kRasterBandRows = 256;

// Appends GS v 0 (normal scale) commands for DOTS, in bands of at most
// kRasterBandRows rows.
void AppendRaster(const Dots& dots, std::string* out);

// Appends the picture as ESC * 33 (24-dot double density) stripes of 24
// rows, each ended by a line feed, with the line spacing set to 24 dots
// (ESC 3 24) before and back to the default (ESC 2) after.
void AppendColumns(const Dots& dots, std::string* out);

}  // namespace orvan::receipt
