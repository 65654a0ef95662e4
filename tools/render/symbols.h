// Barcodes and QR codes as the printer draws them: bars and modules in a
// bitmap, from each symbology's definition (and libqrencode for QR). Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvan::render {

// Dots, one byte each: 1 black, 0 white; row after row.
struct Bitmap {
  int width = 0, height = 0;
  std::vector<std::uint8_t> dots;
  std::uint8_t at(int x, int y) const { return dots[static_cast<std::size_t>(y) * width + x]; }
};

// The symbol GS k draws for system M (0-6 form A, 65-73 form B) over DATA
// (N bytes as the command gives them: for CODE128 with its {A {B {C prefixes
// and set C pairs as single bytes), with narrow elements MODULE dots wide
// (wide ones (5 * MODULE + 1) / 2) and HEIGHT dots high. *HRI is the human
// readable text the printer would print (digits with their check digit, the
// CODE128 text without prefixes). False, with *ERROR, for data the printer
// refuses: then nothing is drawn.
bool BarcodeBitmap(int m, const std::uint8_t* data, std::size_t n, int module, int height, Bitmap* out,
                   std::string* hri, std::string* error);

// The QR symbol (model 2) for DATA at LEVEL (0 L, 1 M, 2 Q, 3 H), each
// module MODULE dots square, without a quiet zone. False, with *ERROR, when
// no version holds it.
bool QrBitmap(const std::uint8_t* data, std::size_t n, int module, int level, Bitmap* out, std::string* error);

}  // namespace orvan::render
