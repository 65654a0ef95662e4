/*
 * Turns a grey picture into the bytes that make a receipt printer print it. ScaleDown packs the
 * picture and limits its width, Dither or Threshold makes it one-bit dots, and AppendRaster or
 * AppendColumns writes those dots to a string as commands. No state is kept between calls. Input
 * that a stage cannot use gives an empty picture, which the later stages turn into no output at
 * all.
 */
#include "receipt/image.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace orvan::receipt {
namespace {

// How the source cells of one axis cover each output cell. Lengths are in
// units where an output cell is SPAN long and a source cell UNIT long, both
// whole numbers, so that the weights, and so the averages, are exact.
struct Taps {
  std::vector<std::size_t> begin;   // per output cell, its first entry below; one more at the end
  std::vector<int> source;          // the source cell
  std::vector<std::uint32_t> weight;  // how much of the output cell it covers
  std::uint64_t span = 1;
};

// Scaling 5 cells to 2 gives span 5 and unit 2: output cell 0 takes source cells 0, 1 and 2 with
// weights 2, 2 and 1, and cell 1 takes 2, 3 and 4 with weights 1, 2 and 2. The weights of an
// output cell add up to span, which the division in ScaleDown relies on.
Taps MakeTaps(std::int64_t from, std::int64_t to) {
  const std::int64_t g = std::gcd(from, to);
  const std::int64_t span = from / g, unit = to / g;
  Taps t;
  t.span = static_cast<std::uint64_t>(span);
  t.begin.reserve(static_cast<std::size_t>(to) + 1);
  t.source.reserve(static_cast<std::size_t>(from + to));
  t.weight.reserve(static_cast<std::size_t>(from + to));
  for (std::int64_t o = 0; o < to; ++o) {
    t.begin.push_back(t.source.size());
    const std::int64_t lo = o * span, hi = lo + span;
    for (std::int64_t s = lo / unit; s * unit < hi; ++s) {
      const std::int64_t covered = std::min(hi, (s + 1) * unit) - std::max(lo, s * unit);
      t.source.push_back(static_cast<int>(s));
      t.weight.push_back(static_cast<std::uint32_t>(covered));
    }
  }
  t.begin.push_back(t.source.size());
  return t;
}

// Leaves the sums undivided, so that ScaleDown rounds once for both axes and not twice. The vector
// must already have one entry per output cell.
void ScaleRow(const unsigned char* row, const Taps& taps, std::vector<std::uint64_t>* out) {
  const std::size_t n = taps.begin.size() - 1;
  for (std::size_t o = 0; o < n; ++o) {
    std::uint64_t sum = 0;
    for (std::size_t k = taps.begin[o]; k < taps.begin[o + 1]; ++k)
      sum += std::uint64_t{taps.weight[k]} * row[taps.source[k]];
    (*out)[o] = sum;
  }
}

// Divides the size instead of multiplying width by height, so no product can overflow. Spare
// pixels at the end are accepted.
bool Holds(const Grey& g) {
  return g.width > 0 && g.height > 0 &&
         g.pixels.size() / static_cast<std::size_t>(g.width) >= static_cast<std::size_t>(g.height);
}

bool Holds(const Dots& d) {
  return d.width > 0 && d.height > 0 &&
         d.bits.size() / static_cast<std::size_t>(d.row_bytes()) >= static_cast<std::size_t>(d.height);
}

Dots BlankDots(int width, int height) {
  Dots d;
  d.width = width;
  d.height = height;
  d.bits.assign(static_cast<std::size_t>(d.row_bytes()) * static_cast<std::size_t>(height), 0);
  return d;
}

}  // namespace

// Shrinks each source row across, adds it with its vertical weight, and divides once per output
// pixel. Null pixels, a size that is not positive or a stride shorter than a row gives an empty
// Grey.
Grey ScaleDown(const GreyView& picture, int max_width) {
  Grey out;
  if (!picture.pixels || picture.width <= 0 || picture.height <= 0 || max_width <= 0 ||
      picture.stride < static_cast<std::size_t>(picture.width))
    return out;
  const std::size_t src_w = static_cast<std::size_t>(picture.width);
  if (picture.width <= max_width) {
    out.width = picture.width;
    out.height = picture.height;
    out.pixels.resize(src_w * static_cast<std::size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y) {
      const unsigned char* row = picture.pixels + static_cast<std::size_t>(y) * picture.stride;
      // Leaves the padding between rows behind: Dither and Threshold step through the result by
      // its width.
      std::copy(row, row + src_w, out.pixels.begin() + static_cast<std::ptrdiff_t>(y * src_w));
    }
    return out;
  }

  const std::int64_t w = picture.width, h = picture.height, new_w = max_width;
  // Rounds to the nearest row: 1000 x 333 at width 576 gives (191808 + 500) / 1000 = 192. A very
  // flat picture would come to 0 rows, hence the lower bound.
  const std::int64_t new_h = std::max<std::int64_t>(1, (h * new_w + w / 2) / w);
  const Taps across = MakeTaps(w, new_w), down = MakeTaps(h, new_h);
  const std::uint64_t whole = across.span * down.span;
  const std::size_t out_w = static_cast<std::size_t>(new_w);

  out.width = max_width;
  out.height = static_cast<int>(new_h);
  out.pixels.resize(out_w * static_cast<std::size_t>(new_h));
  std::vector<std::uint64_t> row(out_w), sum(out_w);
  int row_of = -1;  // the source row held in ROW: a boundary row serves two output rows
  for (std::int64_t y = 0; y < new_h; ++y) {
    std::fill(sum.begin(), sum.end(), 0);
    for (std::size_t k = down.begin[static_cast<std::size_t>(y)]; k < down.begin[static_cast<std::size_t>(y) + 1];
         ++k) {
      const int source = down.source[k];
      if (source != row_of) {
        ScaleRow(picture.pixels + static_cast<std::size_t>(source) * picture.stride, across, &row);
        row_of = source;
      }
      const std::uint64_t weight = down.weight[k];
      for (std::size_t x = 0; x < out_w; ++x) sum[x] += weight * row[x];
    }
    unsigned char* dest = out.pixels.data() + static_cast<std::size_t>(y) * out_w;
    // The weights behind one pixel add up to whole, so adding half of it rounds to nearest and the
    // result cannot pass 255.
    for (std::size_t x = 0; x < out_w; ++x) dest[x] = static_cast<unsigned char>((sum[x] + whole / 2) / whole);
  }
  return out;
}

Dots Dither(const Grey& picture) {
  if (!Holds(picture)) return Dots{};
  Dots dots = BlankDots(picture.width, picture.height);
  const int w = picture.width;
  const std::size_t row_bytes = static_cast<std::size_t>(dots.row_bytes());
  // Errors in sixteenths of a grey level, for the row below; entry x + 1
  // belongs to column x, entries 0 and w + 1 take what falls off the sides.
  std::vector<std::int32_t> here(static_cast<std::size_t>(w) + 2, 0), below(here);
  for (int y = 0; y < picture.height; ++y) {
    // What the previous row pushed down becomes the input of this one. Only the first two entries
    // of the reused buffer need clearing, because the plain assignment to entry x + 2 replaces
    // each later one before anything is added to it.
    here.swap(below);
    below[0] = below[1] = 0;
    const unsigned char* src = picture.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    unsigned char* dest = dots.bits.data() + static_cast<std::size_t>(y) * row_bytes;
    std::int32_t right = 0;
    unsigned byte = 0;
    for (int x = 0; x < w; ++x) {
      // A first pixel of grey 100 gives 1600, below 2048, so it prints black and leaves an error
      // of 1600: 700 go right, 300 below left, 500 below and 100 below right.
      const std::int32_t value = 16 * std::int32_t{src[x]} + here[static_cast<std::size_t>(x) + 1] + right;
      const bool black = value < 16 * 128;
      const std::int32_t error = value - (black ? 0 : 16 * 255);
      // Division truncates toward zero everywhere; what the three parts
      // leave over goes to the fourth, so that no error is lost.
      const std::int32_t e7 = error * 7 / 16, e3 = error * 3 / 16, e5 = error * 5 / 16;
      right = e7;
      below[static_cast<std::size_t>(x)] += e3;
      below[static_cast<std::size_t>(x) + 1] += e5;
      below[static_cast<std::size_t>(x) + 2] = error - e7 - e3 - e5;
      byte = (byte << 1) | (black ? 1u : 0u);
      if ((x & 7) == 7) {
        dest[x >> 3] = static_cast<unsigned char>(byte);
        byte = 0;
      }
    }
    // A last, partly filled byte still has its dots at the low end. At width 12 the four left over
    // move up by 4, which leaves zeros past the width.
    if (w & 7) dest[w >> 3] = static_cast<unsigned char>(byte << (8 - (w & 7)));
  }
  return dots;
}

Dots Threshold(const Grey& picture) {
  if (!Holds(picture)) return Dots{};
  Dots dots = BlankDots(picture.width, picture.height);
  const std::size_t row_bytes = static_cast<std::size_t>(dots.row_bytes());
  for (int y = 0; y < picture.height; ++y) {
    const unsigned char* src =
        picture.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width);
    unsigned char* dest = dots.bits.data() + static_cast<std::size_t>(y) * row_bytes;
    for (int x = 0; x < picture.width; ++x)
      if (src[x] < 128) dest[x >> 3] = static_cast<unsigned char>(dest[x >> 3] | (0x80u >> (x & 7)));
  }
  return dots;
}

void AppendRaster(const Dots& dots, std::string* out) {
  if (!out || !Holds(dots) || dots.row_bytes() > 0xFFFF) return;
  const std::size_t row_bytes = static_cast<std::size_t>(dots.row_bytes());
  for (int top = 0; top < dots.height; top += kRasterBandRows) {
    const int rows = std::min(kRasterBandRows, dots.height - top);
    // Both counts go low byte first: 576 dots make 72 bytes a row, sent as 0x48 0x00, and a full
    // band of 256 rows is 0x00 0x01.
    const char header[] = {0x1D,
                           0x76,
                           0x30,
                           0x00,
                           static_cast<char>(row_bytes & 0xFF),
                           static_cast<char>(row_bytes >> 8),
                           static_cast<char>(rows & 0xFF),
                           static_cast<char>(rows >> 8)};
    out->append(header, sizeof header);
    const auto* first = dots.bits.data() + static_cast<std::size_t>(top) * row_bytes;
    out->append(reinterpret_cast<const char*>(first), static_cast<std::size_t>(rows) * row_bytes);
  }
}

void AppendColumns(const Dots& dots, std::string* out) {
  if (!out || !Holds(dots) || dots.width > 0xFFFF) return;
  const std::size_t row_bytes = static_cast<std::size_t>(dots.row_bytes());
  // The spacing equals the stripe height, so that the line feed after a stripe puts the next one
  // directly under it.
  out->append("\x1B\x33\x18", 3);
  std::string stripe;
  for (int top = 0; top < dots.height; top += 24) {
    const char header[] = {0x1B, 0x2A, 0x21, static_cast<char>(dots.width & 0xFF),
                           static_cast<char>(dots.width >> 8)};
    out->append(header, sizeof header);
    stripe.assign(static_cast<std::size_t>(dots.width) * 3, '\0');
    const int rows = std::min(24, dots.height - top);
    for (int r = 0; r < rows; ++r) {
      const unsigned char* src = dots.bits.data() + static_cast<std::size_t>(top + r) * row_bytes;
      const std::size_t part = static_cast<std::size_t>(r / 8);
      const unsigned bit = 0x80u >> (r % 8);
      for (int x = 0; x < dots.width; ++x)
        if ((src[x >> 3] >> (7 - (x & 7))) & 1) {
          // The command wants three bytes per column, top to bottom, while the dots are stored by
          // row. Row 10 of a stripe lands in byte 1 of its column as bit 0x20.
          char& b = stripe[static_cast<std::size_t>(x) * 3 + part];
          b = static_cast<char>(static_cast<unsigned char>(b) | bit);
        }
    }
    out->append(stripe);
    out->push_back('\x0A');
  }
  out->append("\x1B\x32", 2);
}

}  // namespace orvan::receipt
