// Grey pictures to dots and the two image commands, against fixtures small
// enough to read their dots in the source.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receipt/image.h"

namespace orvan::receipt {
namespace {

// Dots drawn as rows of '#' (black) and '.', set bit by bit here so that the
// fixtures do not lean on the code under test.
Dots Art(const std::vector<std::string>& rows) {
  Dots d;
  d.width = rows.empty() ? 0 : static_cast<int>(rows[0].size());
  d.height = static_cast<int>(rows.size());
  const int row_bytes = (d.width + 7) / 8;
  d.bits.assign(static_cast<std::size_t>(row_bytes) * rows.size(), 0);
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x)
      if (rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] == '#')
        d.bits[static_cast<std::size_t>(y * row_bytes + x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
  return d;
}

std::vector<std::string> Drawn(const Dots& d) {
  std::vector<std::string> rows;
  for (int y = 0; y < d.height; ++y) {
    std::string row;
    for (int x = 0; x < d.width; ++x) row += d.at(x, y) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

Grey Uniform(int width, int height, unsigned char value) {
  Grey g;
  g.width = width;
  g.height = height;
  g.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), value);
  return g;
}

Grey FromRows(const std::vector<std::vector<int>>& rows) {
  Grey g;
  g.height = static_cast<int>(rows.size());
  g.width = static_cast<int>(rows[0].size());
  for (const auto& row : rows)
    for (int v : row) g.pixels.push_back(static_cast<unsigned char>(v));
  return g;
}

GreyView View(const Grey& g) { return GreyView{g.pixels.data(), g.width, g.height, static_cast<std::size_t>(g.width)}; }

int Pixel(const Grey& g, int x, int y) {
  return g.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(g.width) + static_cast<std::size_t>(x)];
}

long BlackDots(const Dots& d) {
  long n = 0;
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x) n += d.at(x, y);
  return n;
}

// GS v 0 ---------------------------------------------------------------------

TEST(AppendRaster, TenDotsWidePadsTheSecondByteWithZeroBits) {
  std::string out = "before";
  AppendRaster(Art({"#.#.#.#.##",  //
                    "#........#"}),
               &out);
  // Row bytes 2: 10101010 11000000, then 10000000 01000000.
  EXPECT_EQ(out, "before" + Bytes({0x1D, 0x76, 0x30, 0x00, 2, 0, 2, 0, 0xAA, 0xC0, 0x80, 0x40}));
}

TEST(AppendRaster, EightDotsWideIsOneByteARow) {
  std::string out;
  AppendRaster(Art({"#......#",  //
                    ".######.",  //
                    "........"}),
               &out);
  EXPECT_EQ(out, Bytes({0x1D, 0x76, 0x30, 0x00, 1, 0, 3, 0, 0x81, 0x7E, 0x00}));
}

TEST(AppendRaster, BandsOfAtMost256Rows) {
  struct {
    int height;
    std::vector<int> bands;
  } const cases[] = {
      {1, {1}}, {255, {255}}, {256, {256}}, {257, {256, 1}}, {512, {256, 256}}, {600, {256, 256, 88}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    Dots d;
    d.width = 12;  // two bytes a row
    d.height = c.height;
    for (int y = 0; y < c.height; ++y) {
      d.bits.push_back(static_cast<unsigned char>(y));
      d.bits.push_back(static_cast<unsigned char>((y >> 8) << 4));
    }
    std::string out;
    AppendRaster(d, &out);
    ASSERT_EQ(out.size(), 8 * c.bands.size() + 2 * static_cast<std::size_t>(c.height));
    std::size_t at = 0;
    int row = 0;
    for (int rows : c.bands) {
      EXPECT_EQ(out.substr(at, 8), Bytes({0x1D, 0x76, 0x30, 0x00, 2, 0, rows & 0xFF, rows >> 8})) << "band at row " << row;
      at += 8;
      for (int i = 0; i < rows; ++i, ++row, at += 2) {
        ASSERT_EQ(static_cast<unsigned char>(out[at]), row & 0xFF) << "row " << row;
        ASSERT_EQ(static_cast<unsigned char>(out[at + 1]), (row >> 8) << 4) << "row " << row;
      }
    }
  }
}

TEST(AppendRaster, RowBytesPastOneByteOfTheCount) {
  Dots d;
  d.width = 2100;  // 263 bytes a row
  d.height = 1;
  d.bits.assign(263, 0x55);
  std::string out;
  AppendRaster(d, &out);
  ASSERT_EQ(out.size(), 8u + 263u);
  EXPECT_EQ(out.substr(0, 8), Bytes({0x1D, 0x76, 0x30, 0x00, 263 & 0xFF, 1, 1, 0}));
}

// ESC * ----------------------------------------------------------------------

TEST(AppendColumns, OneStripeOfTenRows) {
  std::string out;
  AppendColumns(Art({"##.",  // row 0
                     "#..",  //
                     "#..",  //
                     "#..",  //
                     "#..",  //
                     "#..",  //
                     "#..",  //
                     "#..",  //
                     "#..",  // row 8
                     "#.#"}),
                &out);
  EXPECT_EQ(out, Bytes({0x1B, 0x33, 0x18,                 // 24-dot lines
                        0x1B, 0x2A, 0x21, 3, 0,           //
                        0xFF, 0xC0, 0x00,                 // column 0: rows 0-9
                        0x80, 0x00, 0x00,                 // column 1: row 0
                        0x00, 0x40, 0x00,                 // column 2: row 9
                        0x0A, 0x1B, 0x32}));
}

TEST(AppendColumns, TwentySixRowsMakeTwoStripes) {
  std::vector<std::string> rows(26, "..");
  rows[0][0] = rows[23][0] = rows[24][0] = rows[25][0] = '#';
  rows[7][1] = rows[8][1] = rows[16][1] = rows[25][1] = '#';
  std::string out;
  AppendColumns(Art(rows), &out);
  EXPECT_EQ(out, Bytes({0x1B, 0x33, 0x18,                                   //
                        0x1B, 0x2A, 0x21, 2, 0,                             // rows 0-23
                        0x80, 0x00, 0x01,                                   // rows 0 and 23
                        0x01, 0x80, 0x80, 0x0A,                             // rows 7, 8 and 16
                        0x1B, 0x2A, 0x21, 2, 0,                             // rows 24-47
                        0xC0, 0x00, 0x00,                                   // rows 24 and 25
                        0x40, 0x00, 0x00, 0x0A,                             // row 25
                        0x1B, 0x32}));
}

TEST(AppendColumns, ExactlyTwentyFourRowsMakeOneStripe) {
  std::vector<std::string> rows(24, "#");
  std::string out;
  AppendColumns(Art(rows), &out);
  EXPECT_EQ(out, Bytes({0x1B, 0x33, 0x18, 0x1B, 0x2A, 0x21, 1, 0, 0xFF, 0xFF, 0xFF, 0x0A, 0x1B, 0x32}));
}

TEST(AppendColumns, WidthPastOneByteOfTheCount) {
  // 300 dots, the column past the first 8 bits of every row byte included.
  std::string row(300, '.');
  row[0] = row[9] = row[299] = '#';
  std::string out;
  AppendColumns(Art({row}), &out);
  ASSERT_EQ(out.size(), 3u + 5u + 900u + 1u + 2u);
  EXPECT_EQ(out.substr(3, 5), Bytes({0x1B, 0x2A, 0x21, 300 & 0xFF, 1}));
  for (int x = 0; x < 300; ++x) {
    const bool black = x == 0 || x == 9 || x == 299;
    EXPECT_EQ(out.substr(8 + 3 * static_cast<std::size_t>(x), 3), Bytes({black ? 0x80 : 0, 0, 0})) << x;
  }
}

TEST(ImageCommands, EmptyOrShortDotsAddNothing) {
  Dots short_bits = Art({"########", "########"});
  short_bits.bits.pop_back();
  for (const Dots& d : {Dots{}, Art({""}), short_bits}) {
    std::string out = "x";
    AppendRaster(d, &out);
    AppendColumns(d, &out);
    EXPECT_EQ(out, "x");
  }
}

// Threshold and dithering -----------------------------------------------------

TEST(Threshold, BlackBelow128) {
  const Grey g = FromRows({{0, 127, 128, 255, 1, 254, 126, 129, 127, 128}});
  const Dots d = Threshold(g);
  EXPECT_EQ(Drawn(d), (std::vector<std::string>{"##..#.#.#."}));
  EXPECT_EQ(d.bits, (std::vector<unsigned char>{0xCA, 0x80}));  // the six bits past the width zero
}

TEST(Dither, SinglePixelAtTheBoundary) {
  for (auto [value, black] : {std::pair{0, true}, {127, true}, {128, false}, {255, false}}) {
    const Dots d = Dither(Uniform(1, 1, static_cast<unsigned char>(value)));
    ASSERT_EQ(d.width, 1);
    ASSERT_EQ(d.height, 1);
    EXPECT_EQ(d.at(0, 0), black) << value;
  }
}

TEST(Dither, WhiteAndBlackStayUniform) {
  for (int width : {1, 8, 13, 576}) {
    SCOPED_TRACE(width);
    const Dots white = Dither(Uniform(width, 40, 255));
    const Dots black = Dither(Uniform(width, 40, 0));
    EXPECT_EQ(BlackDots(white), 0);
    EXPECT_EQ(BlackDots(black), 40L * width);
    // No bit set past the width, in either.
    const int used = width % 8;
    if (used != 0) {
      for (int y = 0; y < 40; ++y)
        EXPECT_EQ(black.bits[static_cast<std::size_t>((y + 1) * black.row_bytes() - 1)] & (0xFF >> used), 0);
    }
  }
}

TEST(Dither, ThreeByTwoByHand) {
  // Real arithmetic, each decision at least 1.5 grey levels from 128, and
  // the exact sixteenths here all representable.
  struct {
    std::vector<std::vector<int>> grey;
    std::vector<std::string> dots;
  } const cases[] = {
      // 96 black (error 96); 96+42=138 white (-117); 96-51.2=44.8 black.
      // Row 1: 96+30-21.9=104.1 black; 96+6-36.6+8.4+45.5=119.4 black;
      // 96-7.3+14+52.2=154.9 white.
      {{{96, 96, 96}, {96, 96, 96}}, {"#.#", "##."}},
      // 255 white; 40 black, error 40 gives 7.5 down-left, 12.5 down, 2.5
      // down-right; 255+17.5 white (+17.5). Row 1: 122+7.5=129.5 white
      // (-125.5, the 3/16 and 1/16 swapped would give 124.5, black);
      // 125+12.5+3.3-54.9=85.9 black; 123+2.5+5.5+37.6=168.6 white.
      {{{255, 40, 255}, {122, 125, 123}}, {".#.", ".#."}},
      // One row: only the 7/16 goes on. 200 white (-55); 150-24.1=125.9
      // black (+125.9); 60+55.1=115.1 black; 150+50.4=200.4 white.
      {{{200, 150, 60, 150}}, {".##."}},
  };
  for (const auto& c : cases) EXPECT_EQ(Drawn(Dither(FromRows(c.grey))), c.dots);
}

TEST(Dither, HalfGreyAlternates) {
  // At 128 (or 127) every error flips the next decision of a row, so the
  // first row alternates exactly; below it the pattern stays a near
  // checkerboard, half black.
  for (int value : {127, 128}) {
    SCOPED_TRACE(value);
    const Dots d = Dither(Uniform(576, 300, static_cast<unsigned char>(value)));
    for (int x = 0; x < 576; ++x) ASSERT_EQ(d.at(x, 0), (x % 2 == 0) == (value == 127)) << x;
    long across = 0, down = 0;
    for (int y = 0; y < d.height; ++y)
      for (int x = 0; x < d.width; ++x) {
        if (x > 0) across += d.at(x, y) != d.at(x - 1, y);
        if (y > 0) down += d.at(x, y) != d.at(x, y - 1);
      }
    EXPECT_NEAR(BlackDots(d) / (576.0 * 300), 0.5, 0.01);
    EXPECT_GT(across / (575.0 * 300), 0.95);
    EXPECT_GT(down / (576.0 * 299), 0.9);
  }
}

TEST(Dither, KeepsTheMeanGreyOfAGradient) {
  Grey g;
  g.width = 512;
  g.height = 128;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) g.pixels.push_back(static_cast<unsigned char>(x / 2));
  const Dots d = Dither(g);
  // Each band of 64 columns, and the whole, against the black it should
  // have: 1 - grey / 255.
  double want_all = 0, got_all = 0;
  for (int band = 0; band < 8; ++band) {
    double want = 0, got = 0;
    for (int y = 0; y < g.height; ++y)
      for (int x = band * 64; x < band * 64 + 64; ++x) {
        want += 1 - Pixel(g, x, y) / 255.0;
        got += d.at(x, y);
      }
    const double n = 64.0 * g.height;
    EXPECT_NEAR(got / n, want / n, 0.02) << "band " << band;
    want_all += want;
    got_all += got;
  }
  EXPECT_NEAR(got_all / (512.0 * 128), want_all / (512.0 * 128), 0.005);
}

TEST(Dither, SameDotsAsThresholdForPureBlackAndWhiteArt) {
  // Errors are zero when every pixel is 0 or 255: nothing moves a dot.
  const Grey g = FromRows({{0, 255, 255, 0, 0, 255, 0, 255, 0},
                           {255, 0, 255, 255, 0, 0, 255, 255, 0},
                           {0, 0, 0, 255, 255, 255, 0, 0, 0}});
  EXPECT_EQ(Drawn(Dither(g)), (std::vector<std::string>{"#..##.#.#", ".#..##..#", "###...###"}));
  EXPECT_EQ(Dither(g).bits, Threshold(g).bits);
}

TEST(Dither, MalformedPicturesGiveNoDots) {
  Grey short_pixels = Uniform(4, 3, 0);
  short_pixels.pixels.pop_back();
  for (const Grey& g : {Grey{}, Uniform(0, 5, 0), Uniform(5, 0, 0), short_pixels}) {
    for (const Dots& d : {Dither(g), Threshold(g)}) {
      EXPECT_EQ(d.width * d.height, 0);
      EXPECT_TRUE(d.bits.empty());
    }
  }
}

// Scaling ----------------------------------------------------------------------

TEST(ScaleDown, PictureThatFitsIsCopiedWithRowsCompacted) {
  // Rows 6 bytes apart with junk in the last two; never scaled up.
  const std::vector<unsigned char> pixels = {1, 2, 3, 4, 99, 99, 5, 6, 7, 8, 99, 99, 9, 10, 11, 12, 99, 99};
  for (int max_width : {4, 5, 576}) {
    const Grey out = ScaleDown(GreyView{pixels.data(), 4, 3, 6}, max_width);
    EXPECT_EQ(out.width, 4);
    EXPECT_EQ(out.height, 3);
    EXPECT_EQ(out.pixels, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})) << max_width;
  }
}

TEST(ScaleDown, IntegerRatiosAverageWholeBlocks) {
  // 4 x 2 to 2 x 1: two 2 x 2 blocks. (0+10+20+31)/4 = 15.25 -> 15,
  // (1+2+3+5)/4 = 2.75 -> 3, rounded to nearest.
  Grey out = ScaleDown(View(FromRows({{0, 10, 1, 2}, {20, 31, 3, 5}})), 2);
  EXPECT_EQ(out.width, 2);
  EXPECT_EQ(out.height, 1);
  EXPECT_EQ(out.pixels, (std::vector<unsigned char>{15, 3}));

  // 6 x 3 to 2 x 1: 3 x 3 blocks, sums 9 * 100 + 8 = 908 -> 100.9 -> 101 and
  // 0 + 4 = 4 -> 0.44 -> 0.
  out = ScaleDown(View(FromRows({{100, 100, 100, 0, 0, 0}, {100, 108, 100, 0, 4, 0}, {100, 100, 100, 0, 0, 0}})), 2);
  EXPECT_EQ(out.width, 2);
  EXPECT_EQ(out.height, 1);
  EXPECT_EQ(out.pixels, (std::vector<unsigned char>{101, 0}));

  // 1200 to 600: each output pixel the mean of its own 2 x 2 block.
  Grey big;
  big.width = 1200;
  big.height = 40;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 1200; ++x) big.pixels.push_back(static_cast<unsigned char>((x * 37 + y * 101 + x * y) % 256));
  out = ScaleDown(View(big), 600);
  ASSERT_EQ(out.width, 600);
  ASSERT_EQ(out.height, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 600; ++x) {
      const int sum = Pixel(big, 2 * x, 2 * y) + Pixel(big, 2 * x + 1, 2 * y) + Pixel(big, 2 * x, 2 * y + 1) +
                      Pixel(big, 2 * x + 1, 2 * y + 1);
      ASSERT_EQ(Pixel(out, x, y), (sum + 2) / 4) << x << "," << y;
    }
}

TEST(ScaleDown, FractionalCoverage) {
  // 3 to 2 across: each output pixel covers 1.5 pixels. (0 + 90/2) / 1.5 = 30
  // and (90/2 + 255) / 1.5 = 200. One row stays one row (round(2/3) = 1).
  Grey out = ScaleDown(View(FromRows({{0, 90, 255}})), 2);
  EXPECT_EQ(out.width, 2);
  EXPECT_EQ(out.height, 1);
  EXPECT_EQ(out.pixels, (std::vector<unsigned char>{30, 200}));

  // 2 x 3 to 1 x 2 (round(1.5) = 2): rows [0, 1.5) and [1.5, 3).
  // (0 + 30/2) / 1.5 = 10, (30/2 + 120) / 1.5 = 90.
  out = ScaleDown(View(FromRows({{0, 0}, {30, 30}, {120, 120}})), 1);
  EXPECT_EQ(out.width, 1);
  EXPECT_EQ(out.height, 2);
  EXPECT_EQ(out.pixels, (std::vector<unsigned char>{10, 90}));
}

TEST(ScaleDown, HeightKeepsTheAspectRounded) {
  struct {
    int height, want;
  } const cases[] = {
      {1, 1},       // 0.48, at least one row
      {2, 1},       // 0.96
      {3, 1},       // 1.44
      {4, 2},       // 1.92
      {25, 12},     // exactly 12
      {1006, 483},  // 482.88
      {1005, 482},  // 482.4
      {2000, 960},
  };
  for (const auto& c : cases) {
    const Grey out = ScaleDown(View(Uniform(1200, c.height, 77)), 576);
    EXPECT_EQ(out.width, 576);
    EXPECT_EQ(out.height, c.want) << c.height;
    EXPECT_EQ(out.pixels.size(), 576u * static_cast<std::size_t>(c.want));
  }
}

TEST(ScaleDown, UniformGreyStaysThatGrey) {
  for (int value : {0, 1, 127, 128, 200, 255}) {
    for (int width : {1200, 577, 1000, 4001}) {
      const Grey out = ScaleDown(View(Uniform(width, 7, static_cast<unsigned char>(value))), 576);
      ASSERT_EQ(out.width, 576);
      for (unsigned char p : out.pixels) ASSERT_EQ(p, value) << width;
    }
  }
}

TEST(ScaleDown, LeftBlackPictureKeepsItsEdge) {
  // 1200 to 576: an output pixel covers 25/12 source pixels.
  struct {
    int black_columns;
    int edge;          // the output column holding the edge
    int edge_value;    // its grey, or -1 when the edge falls between columns
  } const cases[] = {
      {600, 288, -1},  // 600 * 0.48 = 288 exactly
      // Column 292 covers [608.33, 610.42): 1.67 black of 2.08, so
      // 255 * 0.2 = 51.
      {610, 292, 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.black_columns);
    Grey g;
    g.width = 1200;
    g.height = 50;
    for (int y = 0; y < g.height; ++y)
      for (int x = 0; x < g.width; ++x) g.pixels.push_back(x < c.black_columns ? 0 : 255);
    const Grey out = ScaleDown(View(g), 576);
    ASSERT_EQ(out.width, 576);
    ASSERT_EQ(out.height, 24);
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        const int want = x < c.edge ? 0 : x > c.edge || c.edge_value < 0 ? 255 : c.edge_value;
        ASSERT_EQ(Pixel(out, x, y), want) << x << "," << y;
      }
  }
}

TEST(ScaleDown, ReadsRowsByTheStride) {
  // 4 x 2 to 2 x 1 with rows 7 bytes apart: the padding must not leak in.
  const std::vector<unsigned char> pixels = {10, 20, 30, 40, 0, 0, 0, 50, 60, 70, 80, 0, 0, 0};
  const Grey out = ScaleDown(GreyView{pixels.data(), 4, 2, 7}, 2);
  // (10+20+50+60)/4 = 35, (30+40+70+80)/4 = 55.
  EXPECT_EQ(out.pixels, (std::vector<unsigned char>{35, 55}));
}

TEST(ScaleDown, MalformedViewsGiveAnEmptyPicture) {
  const std::vector<unsigned char> pixels(64, 0);
  const GreyView views[] = {
      {nullptr, 4, 4, 4}, {pixels.data(), 0, 4, 4}, {pixels.data(), 4, 0, 4},
      {pixels.data(), -4, 4, 4}, {pixels.data(), 8, 4, 4},  // stride shorter than a row
  };
  for (const GreyView& v : views) {
    const Grey out = ScaleDown(v, 2);
    EXPECT_EQ(out.width * out.height, 0);
    EXPECT_TRUE(out.pixels.empty());
  }
  EXPECT_TRUE(ScaleDown(GreyView{pixels.data(), 4, 4, 4}, 0).pixels.empty());
}

}  // namespace
}  // namespace orvan::receipt
