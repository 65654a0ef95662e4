// The renderer: exact dots of small jobs (glyphs read back from the font
// itself with FreeType, images from their own bytes), the text layer of
// composed receipts, the report of every skip, and hostile input.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "OrvanReceipt.h"
#include "glyph_data.h"
#include "receipt/composer.h"
#include "receipt/utf8.h"
#include "render.h"
#include "symbols.h"

namespace {

using orvan::render::Bitmap;
using orvan::render::Event;
using orvan::render::Options;
using orvan::render::Result;
namespace glyphs = orvan::render::glyphs;

// Takes ints, not chars, so one brace list can mix byte values above 0x7F with letters without a
// narrowing error. The bytes are appended one by one, so a 0 stays in the job, where a plain
// string literal turned into a std::string would stop at it. J({0x1B, 'D', 3, 5, 0}) is five bytes
// long.
std::string J(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Runs one job through the renderer with the tests' usual limits, 576 dots across and at most
// 32000 rows. The length goes in beside the pointer, so zero bytes inside a job count as data.
Result R(const std::string& job, int paper = 576, int max_rows = 32000) {
  Options o;
  o.paper = paper;
  o.max_rows = max_rows;
  return orvan::render::Render(reinterpret_cast<const std::uint8_t*>(job.data()), job.size(), o);
}

// A place off the page reads as white. The bounds are tested before at(), so callers may probe
// past an edge and get false.
bool Dot(const Result& r, int x, int y) { return x >= 0 && y >= 0 && x < r.page.width && y < r.page.height && r.page.at(x, y); }

std::string AllReport(const Result& r) {
  std::string s;
  for (const std::string& line : orvan::render::ReportLines(r)) s += line + "\n";
  return s;
}

// The whole page against EXPECT, which says where the black dots are.
::testing::AssertionResult PageIs(const Result& r, const std::function<bool(int, int)>& expect) {
  // The loops follow the size of the page that was drawn, so a page that is too short or too tall
  // can still pass here. Tests that depend on the height compare page.height separately. EXPECT is
  // asked about the full width of the paper, so it has to answer false beside and below the ink.
  int wrong = 0;
  std::string first;
  for (int y = 0; y < r.page.height; ++y)
    for (int x = 0; x < r.page.width; ++x)
      if (Dot(r, x, y) != expect(x, y)) {
        // Counting goes on after the first mismatch, but just that one is put in words: a shifted
        // glyph would otherwise flood the log with hundreds of dots.
        if (wrong++ == 0)
          first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " + (Dot(r, x, y) ? "black" : "white");
      }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " dots differ, the first " << first;
}

// Counts through Dot, so the part of a rectangle that hangs over the page edge adds nothing.
int BlackIn(const Result& r, int x0, int y0, int w, int h) {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) n += Dot(r, x, y);
  return n;
}

// A glyph as the font file has it, through FreeType: for the bitmap fonts
// the strike is the cell (or sits at its top left), so no placement rule of
// the generator is assumed.
class FontFile {
 public:
  // Opens face 0 of the file and selects its Unicode character map, so that Glyph can load by code
  // point. The && keeps the map from being selected on a face that did not open. Bitmap strikes
  // come in fixed sizes, so the wanted height is looked up in the face's list and chosen by its
  // index.
  FontFile(const char* path, int pixels) {
    FT_Init_FreeType(&lib_);
    ok_ = FT_New_Face(lib_, path, 0, &face_) == 0 && FT_Select_Charmap(face_, FT_ENCODING_UNICODE) == 0;
    if (ok_) {
      for (int s = 0; s < face_->num_fixed_sizes; ++s)
        if (face_->available_sizes[s].height == pixels) ok_ = FT_Select_Size(face_, s) == 0;
    }
  }
  // The face goes first: FT_Done_FreeType also destroys the faces still open in the library, and
  // face_ would then point at freed memory.
  ~FontFile() {
    if (face_) FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }
  // Rows of '#' and '.', W x H, from the top left of the strike.
  std::vector<std::string> Glyph(char32_t cp, int* w, int* h) {
    // Returns no rows when the font did not open or the glyph does not load, and leaves *w and *h
    // as they were. Callers start both at 0 and assert the size before they index the rows, so a
    // failed load stops the test there.
    std::vector<std::string> rows;
    // The mono target makes FreeType deliver one bit per dot, which is the layout that the
    // unpacking below reads.
    if (!ok_ || FT_Load_Char(face_, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) return rows;
    const FT_Bitmap& bm = face_->glyph->bitmap;
    *w = static_cast<int>(bm.width);
    *h = static_cast<int>(bm.rows);
    for (unsigned r = 0; r < bm.rows; ++r) {
      std::string row;
      // pitch is the step in bytes from one row to the next, which may be more than the width
      // needs. Bit 7 is the leftmost dot: column 9 is in byte 1 of its row, shifted right by 6.
      for (unsigned c = 0; c < bm.width; ++c) row.push_back((bm.buffer[r * bm.pitch + c / 8] >> (7 - c % 8)) & 1 ? '#' : '.');
      rows.push_back(row);
    }
    return rows;
  }
  // Like top(), this reads the face's glyph slot, which holds the glyph loaded last. Call it after
  // a Glyph that returned rows.
  int left() const { return face_->glyph->bitmap_left; }
  int top() const { return face_->glyph->bitmap_top; }
  // FreeType keeps size metrics in 1/64 of a pixel, and the shift by 6 gives whole pixels.
  long ascent() const { return face_->size->metrics.ascender >> 6; }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
  bool ok_ = false;
};

// Looks up a dot in the renderer's own glyph tables, which most expectations below are built from.
// A missing glyph or a place outside the cell is white, so a lambda can pass x - 12 or y - 7
// without checking for negatives or overshoot.
bool GlyphBit(const glyphs::GlyphSet& set, char32_t cp, int gx, int gy) {
  const unsigned char* bits = set.Find(cp);
  if (bits == nullptr || gx < 0 || gy < 0 || gx >= set.width || gy >= set.height) return false;
  // Rows start on a byte boundary, row_bytes apart, with the leftmost dot in bit 7. Column 10 is
  // in the second byte of its row, shifted right by 5.
  return (bits[gy * set.row_bytes + gx / 8] >> (7 - gx % 8)) & 1;
}

// Gives the first event of that kind whose text contains PART, or nullptr. The pointer leads into
// r.report, so it holds only while R lives and its report is unchanged.
const Event* FindEvent(const Result& r, Event::Kind kind, const std::string& part) {
  for (const Event& e : r.report)
    if (e.kind == kind && e.what.find(part) != std::string::npos) return &e;
  return nullptr;
}

// ---------------------------------------------------------------- glyphs

TEST(RenderGlyphs, FontACellsHoldTheTerminusStrikeDotForDot) {
  FontFile font(ORVAN_FONT_A, 24);
  for (char32_t cp : {U'I', U'-', U'g', U'€', U'Ж', U'╬'}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    int w = 0, h = 0;
    const std::vector<std::string> rows = font.Glyph(cp, &w, &h);
    ASSERT_EQ(w, 12);
    ASSERT_EQ(h, 24);
    // With no left offset and the top at the ascent, the strike fills the cell from its corner, so
    // rows[y][x] and GlyphBit(x, y) mean the same dot with no shift between them.
    ASSERT_EQ(font.left(), 0);
    ASSERT_EQ(font.top(), font.ascent());
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 12; ++x) EXPECT_EQ(GlyphBit(glyphs::kFontA, cp, x, y), rows[y][x] == '#') << x << "," << y;
  }
}

TEST(RenderGlyphs, FontBCellsHoldThe8x16StrikeAtTheirTopLeft) {
  FontFile font(ORVAN_FONT_B, 16);
  for (char32_t cp : {U'I', U'-', U'y'}) {
    int w = 0, h = 0;
    const std::vector<std::string> rows = font.Glyph(cp, &w, &h);
    ASSERT_EQ(w, 8);
    ASSERT_EQ(h, 16);
    // Goes one column and one row past the 8 x 16 strike, where white is wanted. The tests of x
    // and y come before rows[y][x], which has no column 8 and no row 16.
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 9; ++x) {
        const bool want = x < 8 && y < 16 && rows[y][x] == '#';
        EXPECT_EQ(GlyphBit(glyphs::kFontB, cp, x, y), want) << x << "," << y;
      }
  }
}

TEST(RenderGlyphs, EveryCharacterOfTheCodePagesHasAGlyphInBothFonts) {
  using orvan::receipt::Encoding;
  for (Encoding e : {Encoding::Cp437, Encoding::Cp858, Encoding::Cp1252, Encoding::Cp866}) {
    // Below 0x80 a byte is its own code point; above, the code page is asked. DEL has no picture,
    // and a result of 0 marks a byte the page leaves undefined, so neither needs a glyph.
    for (int b = 0x20; b <= 0xFF; ++b) {
      if (b == 0x7F) continue;
      const char32_t cp = b < 0x80 ? static_cast<char32_t>(b) : orvan::receipt::CodePageChar(e, static_cast<unsigned char>(b));
      if (cp == 0) continue;
      EXPECT_NE(glyphs::kFontA.Find(cp), nullptr) << orvan::receipt::EncodingName(e) << " " << b;
      EXPECT_NE(glyphs::kFontB.Find(cp), nullptr) << orvan::receipt::EncodingName(e) << " " << b;
    }
  }
}

TEST(RenderGlyphs, CjkCoversTheTwoByteTableButItsPrivateUseArea) {
  std::size_t outside_pua = 0, missing_outside_pua = 0;
  for (std::size_t i = 0; i < orvan::receipt::kGb18030TwoCount; ++i) {
    const char32_t cp = orvan::receipt::kGb18030Two[i].cp;
    if (cp >= 0xE000 && cp <= 0xF8FF) continue;
    ++outside_pua;
    if (glyphs::kCjk.Find(cp) == nullptr) ++missing_outside_pua;
  }
  // The lower bound keeps the next check meaningful: with an empty or shortened table, few missing
  // glyphs would prove nothing. Fewer than 100 characters without a glyph are tolerated.
  EXPECT_GT(outside_pua, 21000u);
  EXPECT_LT(missing_outside_pua, 100u);
  for (char32_t cp : {U'中', U'文', U'你', U'好', U'，', U'！', U'Ａ'}) {
    const unsigned char* g = glyphs::kCjk.Find(cp);
    ASSERT_NE(g, nullptr);
    // Find would also succeed for a glyph whose bytes are all zero, so at least one byte must hold
    // a dot.
    EXPECT_GT(std::count_if(g, g + glyphs::kCjk.bytes_per_glyph(), [](unsigned char b) { return b != 0; }), 0);
  }
}

// ---------------------------------------------------------------- text

TEST(RenderText, AGlyphIsDrawnInItsCellAndTheLineAdvancesThirtyDots) {
  // The cell is 24 dots high but the line takes 30. Rows 24 to 29, and the paper right of the
  // second cell, are expected white because GlyphBit answers false outside the cell.
  const Result r = R("\x1b@I-\n");
  EXPECT_EQ(r.page.height, 30);
  EXPECT_TRUE(PageIs(r, [](int x, int y) {
    if (x < 12) return GlyphBit(glyphs::kFontA, U'I', x, y);
    return GlyphBit(glyphs::kFontA, U'-', x - 12, y);
  }));
  ASSERT_EQ(r.text.size(), 1u);
  EXPECT_EQ(r.text[0], "I-");
  EXPECT_TRUE(r.report.empty()) << AllReport(r);
}

TEST(RenderText, FontBCellsAreNineDotsWide) {
  // Uses both spellings of the parameter, the number 1 and the digit '0'. Two 9-dot cells end at
  // 18, where the font A cell starts. Font B cells are 17 rows high against 24, so they begin 7
  // rows lower.
  const Result r = R(J({0x1B, 'M', 1}) + "II" + J({0x1B, 'M', '0'}) + "I\n");
  EXPECT_TRUE(PageIs(r, [](int x, int y) {
    if (x < 18) return GlyphBit(glyphs::kFontB, U'I', x % 9, y - 7);  // bottoms meet on the line
    return GlyphBit(glyphs::kFontA, U'I', x - 18, y);
  }));
}

struct SizeCase {
  std::string command;
  int sx, sy;
};

TEST(RenderText, CharacterSizesScaleEveryDot) {
  // GS ! holds width minus one in the high four bits and height minus one in the low four: 0x10 is
  // 2 x 1, 0x02 is 1 x 3, 0x77 is 8 x 8. ESC ! has one bit for each doubling, 0x20 for width and
  // 0x10 for height.
  const SizeCase cases[] = {
      {J({0x1D, '!', 0x11}), 2, 2}, {J({0x1D, '!', 0x10}), 2, 1}, {J({0x1D, '!', 0x02}), 1, 3},
      {J({0x1D, '!', 0x77}), 8, 8}, {J({0x1B, '!', 0x30}), 2, 2}, {J({0x1B, '!', 0x10}), 1, 2},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.sx * 10 + c.sy);
    const Result r = R(c.command + "I\n");
    // The line grows once the cell is taller than the default spacing: single height stays at 30,
    // triple height gives 72 and eightfold 192.
    EXPECT_EQ(r.page.height, std::max(30, 24 * c.sy));
    // Integer division sends each block of sx by sy page dots back to one glyph dot. At 2 x 2, the
    // page dots (4, 6) and (5, 7) both read glyph dot (2, 3).
    EXPECT_TRUE(PageIs(r, [&](int x, int y) { return x < 12 * c.sx && GlyphBit(glyphs::kFontA, U'I', x / c.sx, y / c.sy); }));
  }
}

TEST(RenderText, BoldStrikesEachGlyphTwiceOneDotApart) {
  // Three commands turn bold on: ESC E, bit 0x08 of ESC !, and ESC G. The picture has to be the
  // same for each.
  for (const std::string& on : {J({0x1B, 'E', 1}), J({0x1B, '!', 0x08}), J({0x1B, 'G', 1})}) {
    const Result r = R(on + "I\n");
    EXPECT_TRUE(PageIs(r, [](int x, int y) {
      // A dot is black if the glyph has ink there or one dot to its left. The limit x < 12 cuts
      // the second strike of column 11, which would otherwise land in the next cell.
      return x < 12 && (GlyphBit(glyphs::kFontA, U'I', x, y) || GlyphBit(glyphs::kFontA, U'I', x - 1, y));
    }));
  }
}

TEST(RenderText, BoldAtEverySizeAndInReverseStaysInsideItsCell) {
  // U+2500 (cp437 C4) runs across the whole cell: its second strike is the
  // one that must stop at the cell's right edge.
  struct Case {
    std::string setup;
    char byte;
    char32_t cp;
    int sx, sy;
    bool reverse;
  } const cases[] = {
      {J({0x1B, 'E', 1, 0x1D, '!', 0x10}), 'W', U'W', 2, 1, false},
      {J({0x1B, 'E', 1, 0x1D, '!', 0x01}), 'W', U'W', 1, 2, false},
      {J({0x1B, 'E', 1, 0x1D, '!', 0x22}), '\xC4', U'\u2500', 3, 3, false},
      {J({0x1B, 'E', 1}), '\xC4', U'\u2500', 1, 1, false},
      {J({0x1B, 'E', 1, 0x1D, 'B', 1}), 'W', U'W', 1, 1, true},
      {J({0x1B, 'E', 1, 0x1D, 'B', 1, 0x1D, '!', 0x11}), '\xC4', U'\u2500', 2, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sx) + "x" + std::to_string(c.sy) + (c.reverse ? " reverse" : ""));
    const Result r = R(c.setup + c.byte + "\n");
    const int cw = 12 * c.sx, ch = 24 * c.sy;
    // The second strike is one page dot to the right whatever the scale, so 1 is subtracted before
    // the division. At triple width a lone glyph column 0 inks page columns 0 to 2, and the second
    // strike adds column 3.
    EXPECT_TRUE(PageIs(r, [&](int x, int y) {
      if (x >= cw || y >= ch) return false;
      const bool ink = GlyphBit(glyphs::kFontA, c.cp, x / c.sx, y / c.sy) ||
                       (x >= 1 && GlyphBit(glyphs::kFontA, c.cp, (x - 1) / c.sx, y / c.sy));
      // In reverse the ink test is flipped inside the cell. The return above has already made the
      // rest of the line white, so the six rows under a 24-dot cell stay white in reverse too.
      return ink != c.reverse;
    }));
  }
}

TEST(RenderText, ReverseBlackensTheCellAndLeavesTheGlyphWhite) {
  const Result r = R(J({0x1D, 'B', 1}) + "I" + J({0x1D, 'B', 0}) + "I\n");
  EXPECT_TRUE(PageIs(r, [](int x, int y) {
    // The black block is as high as the cell, not the line: y < 24 leaves the last six rows of the
    // 30-dot line white. Without that test the negation would ask for black there, since GlyphBit
    // is false below the cell.
    if (x < 12) return y < 24 && !GlyphBit(glyphs::kFontA, U'I', x, y);
    return GlyphBit(glyphs::kFontA, U'I', x - 12, y);
  }));
}

TEST(RenderText, UnderlineIsTheRowsUnderTheCells) {
  struct Case {
    std::string on;
    int rows;
  } cases[] = {{J({0x1B, '-', 1}), 1}, {J({0x1B, '-', '2'}), 2}, {J({0x1B, '!', 0x80}), 1}, {J({0x1B, '-', 0}), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const Result r = R(c.on + "--\n");
    // The underline lies below the glyph cells, in rows 24 and, for thickness two, 25, so it takes
    // space from the line gap and does not touch the glyphs. It runs under both cells, 24 dots,
    // and stops there.
    EXPECT_TRUE(PageIs(r, [&](int x, int y) {
      if (x >= 24) return false;
      if (y >= 24) return y < 24 + c.rows;
      return GlyphBit(glyphs::kFontA, U'-', x % 12, y);
    }));
  }
}

TEST(RenderText, LineSpacingIsTheLargerOfTheSettingAndTheTallestCell) {
  // Worked through: spacing 10 is less than the 24-dot cell, so two lines take 48. Spacing 40 and
  // then ESC 2, which restores 30, gives 40 + 30 = 70. With spacing 0 two empty lines add no
  // height, so the 'I' starts at the top. ESC J 50 prints the line and advances 50 in place of 30,
  // and ESC d 3 advances 3 x 30 = 90.
  struct Case {
    std::string job;
    std::vector<int> tops;  // where each line's 'I' cell starts
    int height;
  } cases[] = {
      {"I\nI\n", {0, 30}, 60},
      {J({0x1B, '3', 40}) + "I\nI\n", {0, 40}, 80},
      {J({0x1B, '3', 10}) + "I\nI\n", {0, 24}, 48},
      {J({0x1B, '3', 40}) + "I\n" + J({0x1B, '2'}) + "I\n", {0, 40}, 70},
      {J({0x1B, '3', 0}) + "\n\n" + J({0x1B, '2'}) + "I\n", {0}, 30},
      {"I" + J({0x1B, 'J', 50}) + "I\n", {0, 50}, 80},
      {"I" + J({0x1B, 'd', 3}) + "I\n", {0, 90}, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    const Result r = R(c.job);
    EXPECT_EQ(r.page.height, c.height);
    EXPECT_TRUE(PageIs(r, [&](int x, int y) {
      for (int top : c.tops)
        if (x < 12 && y >= top && y < top + 24) return GlyphBit(glyphs::kFontA, U'I', x, y - top);
      return false;
    }));
  }
}

TEST(RenderText, MixedHeightsMeetAtTheBottomOfTheLine) {
  const Result r = R(J({0x1D, '!', 0x01}) + "I" + J({0x1D, '!', 0x00}) + "I\n");
  EXPECT_EQ(r.page.height, 48);
  EXPECT_TRUE(PageIs(r, [](int x, int y) {
    if (x < 12) return GlyphBit(glyphs::kFontA, U'I', x, y / 2);
    return GlyphBit(glyphs::kFontA, U'I', x - 12, y - 24);
  }));
}

TEST(RenderText, AlignmentMovesTheLineWhenItIsPrinted) {
  struct Case {
    std::string align;
    int left;
  } cases[] = {{J({0x1B, 'a', 1}), (576 - 24) / 2}, {J({0x1B, 'a', '2'}), 576 - 24}, {J({0x1B, 'a', '0'}), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    // The command stands between the letters and the LF. The line moves only if alignment is taken
    // when the line is printed, not when its first character arrives.
    const Result r = R("II" + c.align + "\n");
    // x >= c.left is tested first because x - c.left would be negative before it, and the
    // remainder of a negative number is no column of the cell.
    EXPECT_TRUE(PageIs(r, [&](int x, int y) { return x >= c.left && GlyphBit(glyphs::kFontA, U'I', (x - c.left) % 12, y) && x < c.left + 24; }));
  }
}

TEST(RenderText, ACharacterThatDoesNotFitWrapsToTheNextLine) {
  // 48 cells of 12 dots fill the 576 exactly, so the 48th must still fit and the 49th must not.
  const Result r = R(std::string(49, 'I') + "\n", 576);
  ASSERT_EQ(r.text.size(), 2u);
  EXPECT_EQ(r.text[0], std::string(48, 'I'));
  EXPECT_EQ(r.text[1], "I");
  EXPECT_EQ(r.page.height, 60);
  // Checks the probe itself: the glyph has ink at (5, 10), so the dots looked up next would be
  // white if the letter were missing. The second line is 30 rows lower, hence row 40, and x = 17
  // is the same dot in a second cell, which must be empty there.
  EXPECT_TRUE(GlyphBit(glyphs::kFontA, U'I', 5, 10));
  EXPECT_EQ(Dot(r, 5, 10), true);
  EXPECT_EQ(Dot(r, 5, 40), true);
  EXPECT_EQ(Dot(r, 17, 40), false);
  // Double width on 384 dots: 16 cells, the 17th wraps.
  const Result d = R(J({0x1D, '!', 0x10}) + std::string(17, 'W') + "\n", 384);
  ASSERT_EQ(d.text.size(), 2u);
  EXPECT_EQ(d.text[0].size(), 16u);
}

TEST(RenderText, TabsStopEveryNinetySixDotsOrWhereEscDSetsThem) {
  // With no ESC D the stops are 96 dots apart, eight font A cells. The text layer keeps the tab as
  // a character and does not turn it into spaces.
  const Result r = R("I\tI\n");
  EXPECT_TRUE(PageIs(r, [](int x, int y) {
    if (x < 12) return GlyphBit(glyphs::kFontA, U'I', x, y);
    return x >= 96 && x < 108 && GlyphBit(glyphs::kFontA, U'I', x - 96, y);
  }));
  EXPECT_EQ(r.text[0], "I\tI");
  // ESC D 3 5 NUL: stops at 36 and 60 dots; a third tab has no stop.
  const Result d = R(J({0x1B, 'D', 3, 5, 0}) + "\tI\tI\tI\n");
  EXPECT_TRUE(PageIs(d, [](int x, int y) {
    if (x >= 36 && x < 48) return GlyphBit(glyphs::kFontA, U'I', x - 36, y);
    if (x >= 60 && x < 72) return GlyphBit(glyphs::kFontA, U'I', x - 60, y);
    return x >= 72 && x < 84 && GlyphBit(glyphs::kFontA, U'I', x - 72, y);
  }));
}

struct PageCase {
  int n;
  unsigned char byte;
  const char* utf8;
};

TEST(RenderText, CodePagesDecodeTheUpperHalf) {
  // Byte 0xD5 appears under pages 0 and 19 with different results, a box corner and the euro sign,
  // so a renderer that ignored ESC t would fail.
  const PageCase cases[] = {{0, 0x9C, "£"},  {0, 0xD5, "╒"},  {19, 0xD5, "€"}, {16, 0x80, "€"},
                            {16, 0xE9, "é"}, {17, 0x80, "А"}, {17, 0xF0, "Ё"}};
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.utf8);
    const Result r = R(J({0x1B, 't', c.n, c.byte, '\n'}));
    ASSERT_EQ(r.text.size(), 1u);
    EXPECT_EQ(r.text[0], c.utf8);
    std::vector<char32_t> cps;
    std::size_t bad = 0;
    // The expected text is decoded to its code point so that the dots can be compared with the
    // glyph, besides the comparison of the text layer.
    ASSERT_TRUE(orvan::receipt::DecodeUtf8(c.utf8, &cps, &bad));
    EXPECT_TRUE(PageIs(r, [&](int x, int y) { return x < 12 && GlyphBit(glyphs::kFontA, cps[0], x, y); }));
  }
  // cp858's D5 is the euro sign that cp1252 has at 80: the same dots.
  const Result a = R(J({0x1B, 't', 19, 0xD5, '\n'})), b = R(J({0x1B, 't', 16, 0x80, '\n'}));
  EXPECT_EQ(a.page.dots, b.page.dots);
  // Two blank pages would be equal as well; this makes sure that there is ink to compare.
  EXPECT_GT(BlackIn(a, 0, 0, 12, 24), 10);
}

TEST(RenderText, AnUnknownCodePageIsReportedAndTheCurrentOneKept) {
  // Page 17 is set first because it is not the default. Byte 0x80 still reads as the Cyrillic
  // letter afterwards, so the refused 99 neither changed the page nor reset it. The first command
  // takes offsets 0 to 2, which puts the refused one at 3, and 99 is 63 in hex.
  const Result r = R(J({0x1B, 't', 17, 0x1B, 't', 99, 0x80, '\n'}));
  EXPECT_EQ(r.text[0], "А");
  const Event* e = FindEvent(r, Event::Kind::Skipped, "unknown code page");
  ASSERT_NE(e, nullptr) << AllReport(r);
  EXPECT_EQ(e->offset, 3u);
  EXPECT_EQ(e->bytes, "1B 74 63");
}

TEST(RenderText, ChineseModeDrawsTwoByteCodesInTwentyFourDotCells) {
  // 中 is D6 D0 in GB18030.
  const Result r = R(J({0x1C, '&', 0xD6, 0xD0, 'I', 0x1C, '.', 0xD6, '\n'}));
  ASSERT_EQ(r.text.size(), 1u);
  EXPECT_EQ(r.text[0], "中I╓");  // cp437 D6 once Chinese mode is off
  EXPECT_TRUE(PageIs(r, [](int x, int y) {
    if (x < 24) return GlyphBit(glyphs::kCjk, U'中', x, y);
    if (x < 36) return GlyphBit(glyphs::kFontA, U'I', x - 24, y);
    return x < 48 && GlyphBit(glyphs::kFontA, U'╓', x - 36, y);
  }));
  EXPECT_TRUE(r.report.empty()) << AllReport(r);
  // Double size: each dot 2 x 2.
  const Result d = R(J({0x1C, '&', 0x1D, '!', 0x11, 0xD6, 0xD0, '\n'}));
  EXPECT_EQ(d.page.height, 48);
  EXPECT_TRUE(PageIs(d, [](int x, int y) { return x < 48 && GlyphBit(glyphs::kCjk, U'中', x / 2, y / 2); }));
}

TEST(RenderText, ALeadByteWithoutItsTrailIsSkippedAndReported) {
  // The two lead bytes are at offsets 2 and 5: one is followed by a LF, the other by the end of
  // the job. The LF is not swallowed as a trail byte; it still ends its line, which gives the
  // empty first line.
  const Result r = R(J({0x1C, '&', 0xD6, 0x0A, 'A', 0xD6}));
  EXPECT_EQ(r.text, (std::vector<std::string>{"", "A"}));
  int skips = 0;
  // Filters by kind, so other events in the report, such as a note about the unfinished last line,
  // do not disturb the count.
  for (const Event& e : r.report)
    if (e.kind == Event::Kind::Skipped) {
      EXPECT_NE(e.what.find("lead byte"), std::string::npos);
      EXPECT_EQ(e.bytes, "D6");
      EXPECT_TRUE(e.offset == 2 || e.offset == 5) << e.offset;
      ++skips;
    }
  EXPECT_EQ(skips, 2);
}

TEST(RenderText, ACodeWithoutAGlyphIsABoxCountedOncePerJob) {
  // AAA1 is the first user-defined GB18030 code (U+E000): no font has it.
  const Result r = R(J({0x1C, '&', 0xAA, 0xA1, 0xAA, 0xA2, '\n'}));
  int notes = 0;
  for (const Event& e : r.report)
    if (e.what.find("no glyph") != std::string::npos) {
      ++notes;
      EXPECT_NE(e.what.find("2 characters"), std::string::npos) << e.what;
    }
  EXPECT_EQ(notes, 1);
  // The box: its outline inside each cell, nothing in its middle.
  EXPECT_TRUE(Dot(r, 1, 12));
  EXPECT_TRUE(Dot(r, 22, 12));
  EXPECT_TRUE(Dot(r, 12, 2));
  EXPECT_FALSE(Dot(r, 12, 12));
  EXPECT_TRUE(Dot(r, 24 + 1, 12));
}

TEST(RenderText, EscAtResetsStyleSizeAlignmentAndCodePage) {
  // Sets bold, double size, reverse, right alignment, code page 17 and spacing 80 before the ESC
  // @. A setting that survived would show below: spacing and size in the height, the code page in
  // the text, the others in the dots.
  const Result r = R(J({0x1B, 'E', 1, 0x1D, '!', 0x11, 0x1D, 'B', 1, 0x1B, 'a', 2, 0x1B, 't', 17, 0x1B, '3', 80,
                        0x1B, '@', 'I', 0x80, '\n'}));
  EXPECT_EQ(r.page.height, 30);
  EXPECT_EQ(r.text[0], "IÇ");  // cp437's 80
  EXPECT_TRUE(PageIs(r, [](int x, int y) {
    if (x < 12) return GlyphBit(glyphs::kFontA, U'I', x, y);
    return x < 24 && GlyphBit(glyphs::kFontA, U'Ç', x - 12, y);
  }));
}

// ---------------------------------------------------------------- images

// 16 x 3 dots: rows AA 0F, 81 18, FF 00.
const int kPattern[3][2] = {{0xAA, 0x0F}, {0x81, 0x18}, {0xFF, 0x00}};

// The bounds test allows callers to subtract a left margin without care for negatives. Row 0 holds
// AA 0F: dots 0, 2, 4 and 6 are black, then 12 to 15. Dot 12 is in byte 1, and 0x0F shifted right
// by 3 ends in a 1.
bool PatternDot(int x, int y) {
  if (x < 0 || x >= 16 || y < 0 || y >= 3) return false;
  return (kPattern[y][x / 8] >> (7 - x % 8)) & 1;
}

std::string Raster(int m) {
  // After the mode the header has the width in bytes and the height in dots, both low byte first:
  // 2, 0 is 16 dots across and 3, 0 is three rows. No LF follows, as a raster image is printed
  // without one.
  std::string s = J({0x1D, 'v', '0', m, 2, 0, 3, 0});
  for (auto& row : kPattern) s += J({row[0], row[1]});
  return s;
}

TEST(RenderImages, RasterDotsInEveryScaleMode) {
  struct Case {
    int m, sx, sy;
  } cases[] = {{0, 1, 1}, {1, 2, 1}, {2, 1, 2}, {3, 2, 2}, {'0', 1, 1}, {'1', 2, 1}, {'2', 1, 2}, {'3', 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    const Result r = R(Raster(c.m));
    // The image adds just its own rows to the page, with no line spacing around it: 3 high at
    // normal scale and 6 when doubled.
    EXPECT_EQ(r.page.height, 3 * c.sy);
    EXPECT_TRUE(PageIs(r, [&](int x, int y) { return PatternDot(x / c.sx, y / c.sy); }));
    EXPECT_EQ(r.text, std::vector<std::string>{"[image " + std::to_string(16 * c.sx) + " x " + std::to_string(3 * c.sy) + "]"});
    EXPECT_TRUE(r.report.empty()) << AllReport(r);
  }
}

TEST(RenderImages, RasterAlignmentCentresAndRightAligns) {
  // The pattern is 16 dots wide: centred it starts at (576 - 16) / 2 = 280 or (384 - 16) / 2 =
  // 184, and on the right at 576 - 16 = 560 or 384 - 16 = 368.
  struct Case {
    int align, paper, left;
  } cases[] = {{1, 576, 280}, {2, 576, 560}, {'1', 384, 184}, {'2', 384, 368}, {0, 576, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    const Result r = R(J({0x1B, 'a', c.align}) + Raster(0), c.paper);
    EXPECT_TRUE(PageIs(r, [&](int x, int y) { return PatternDot(x - c.left, y); }));
  }
}

TEST(RenderImages, RasterWiderThanThePaperIsCutAtItsRightEdge) {
  // 80 bytes = 640 dots of black on 576 dots of paper.
  std::string job = J({0x1D, 'v', '0', 0, 80, 0, 2, 0}) + std::string(160, '\xFF');
  // The text after the image shows that the eight bytes cut from each row were still consumed as
  // image data: the letter stands at the left edge, directly under the two black rows.
  const Result r = R(job + "I\n");
  EXPECT_TRUE(PageIs(r, [](int x, int y) { return y < 2 || (y >= 2 && x < 12 && GlyphBit(glyphs::kFontA, U'I', x, y - 2)); }));
  EXPECT_NE(FindEvent(r, Event::Kind::Note, "past the right edge"), nullptr) << AllReport(r);
}

TEST(RenderImages, EightDotColumnsSingleDensityAreTwoDotsWide) {
  // Columns 80 01 FF: top dot, bottom dot, all eight.
  for (int m : {0, 1}) {
    SCOPED_TRACE(m);
    const int sx = m == 0 ? 2 : 1;
    const Result r = R(J({0x1B, '*', m, 3, 0, 0x80, 0x01, 0xFF, '\n'}));
    EXPECT_EQ(r.page.height, 30);
    // The same three columns as numbers, for the expectation. Bit 7 is the top dot, hence the
    // shift by 7 - y: 0x80 marks row 0 and 0x01 row 7.
    const int bits[3] = {0x80, 0x01, 0xFF};
    EXPECT_TRUE(PageIs(r, [&](int x, int y) { return x / sx < 3 && y < 8 && ((bits[x / sx] >> (7 - y)) & 1); }));
    EXPECT_EQ(r.text, std::vector<std::string>{"[image " + std::to_string(3 * sx) + " x 8]"});
  }
}

TEST(RenderImages, TwentyFourDotColumnsStackWithoutGapsAtSpacing24) {
  // Two stripes of 4 columns, all black, and one with a single dot at its
  // 24th row, as the composer sends them.
  std::string job = J({0x1B, '3', 24});
  // A 24-dot column takes three bytes, so four columns are 12 bytes.
  for (int s = 0; s < 2; ++s) job += J({0x1B, '*', 33, 4, 0}) + std::string(12, '\xFF') + "\n";
  // The last bit of the third byte is the bottom dot of the column, row 48 + 23 = 71 on the page.
  // Mode 32 draws the column two dots wide, where mode 33 draws it one wide.
  job += J({0x1B, '*', 32, 1, 0, 0x00, 0x00, 0x01, '\n', 0x1B, '2'});
  const Result r = R(job);
  EXPECT_EQ(r.page.height, 72);
  EXPECT_TRUE(PageIs(r, [](int x, int y) { return (y < 48 && x < 4) || (y == 71 && x < 2); }));
  EXPECT_EQ(r.text, (std::vector<std::string>{"[image 4 x 24]", "[image 4 x 24]", "[image 2 x 24]"}));
}

TEST(RenderImages, ColumnsShareTheLineWithTextAndItsAlignment) {
  // The letter and two columns make a line of 12 + 2 = 14 dots, moved right as one piece. The
  // second column is blank but still counts in the width, so black is expected in the first one
  // alone.
  const Result r = R(J({0x1B, 'a', 2, 'I', 0x1B, '*', 33, 2, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, '\n'}));
  const int left = 576 - 14;
  EXPECT_TRUE(PageIs(r, [&](int x, int y) {
    if (x >= left && x < left + 12) return GlyphBit(glyphs::kFontA, U'I', x - left, y);
    return x == left + 12 && y < 24;
  }));
  EXPECT_EQ(r.text[0], "I[image 2 x 24]");
}

// ---------------------------------------------------------------- barcodes and QR

TEST(RenderSymbols, BarcodeIsDrawnAlignedWithItsHriWhereGsHPutsIt) {
  const std::string data = "400638133393";
  Bitmap bm;
  std::string hri, error;
  // The symbol is made by calling the encoder directly, so this test is about where a job puts the
  // bars and the digits, not about the bar pattern. Twelve digits go in; the thirteenth, the check
  // digit, comes back in hri.
  ASSERT_TRUE(orvan::render::BarcodeBitmap(67, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), 2, 50,
                                           &bm, &hri, &error))
      << error;
  struct Case {
    int position, font;
    // Rows of digits expected over and under the 50 rows of bars: 24 for a font A line, 17 for
    // font B, 0 where GS H puts none.
    int above, below;
  } cases[] = {{0, 0, 0, 0}, {2, 0, 0, 24}, {1, 0, 24, 0}, {3, 0, 24, 24}, {'2', 1, 0, 17}, {3, '1', 17, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position * 100 + c.font);
    const std::string job = J({0x1B, 'a', 1, 0x1D, 'h', 50, 0x1D, 'w', 2, 0x1D, 'H', c.position, 0x1D, 'f', c.font,
                               0x1D, 'k', 67, static_cast<int>(data.size())}) + data;
    const Result r = R(job);
    EXPECT_TRUE(r.report.empty()) << AllReport(r);
    EXPECT_EQ(r.page.height, c.above + 50 + c.below);
    ASSERT_EQ(r.text.size(), 1u);
    EXPECT_EQ(r.text[0], "[EAN-13 " + hri + "]");
    const int left = (576 - bm.width) / 2;
    // Compares the bar rows alone, shifted down by any digits above, since the rows of digits hold
    // ink that the symbol bitmap does not have.
    int wrong = 0;
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 576; ++x) {
        const bool want = x >= left && x < left + bm.width && bm.at(x - left, y);
        wrong += Dot(r, x, c.above + y) != want;
      }
    EXPECT_EQ(wrong, 0);
    // The HRI digits stand centred on the symbol.
    const int text_w = static_cast<int>(hri.size()) * (c.font ? 9 : 12);
    if (c.below) {
      EXPECT_GT(BlackIn(r, 0, c.above + 50, 576, c.below), 0);
      // Nothing may be black left of the place where centred digits begin; digits aligned to the
      // left of the symbol or of the paper would fail.
      EXPECT_EQ(BlackIn(r, 0, c.above + 50, left + (bm.width - text_w) / 2, c.below), 0);
    }
  }
  EXPECT_EQ(hri, "4006381333931");
}

TEST(RenderSymbols, BarcodeFormAEndsAtNulAndRefusedDataIsReported) {
  // This form has no length byte: the digits run until the NUL, and the letter after it is text
  // again. The height is 20 rows of bars plus one 30-dot line.
  const Result a = R(J({0x1D, 'h', 20, 0x1D, 'k', 2}) + "400638133393" + J({0, 'I', '\n'}));
  EXPECT_EQ(a.text, (std::vector<std::string>{"[EAN-13 4006381333931]", "I"}));
  EXPECT_EQ(a.page.height, 20 + 30);
  // This form gives its length, so a refusal can step over the three data bytes as well. If it did
  // not, "abc" would be printed before the letter.
  const Result b = R(J({0x1D, 'k', 67, 3}) + "abc" + "I\n");
  EXPECT_EQ(b.text, std::vector<std::string>{"I"});
  const Event* e = FindEvent(b, Event::Kind::Skipped, "refused");
  ASSERT_NE(e, nullptr) << AllReport(b);
  EXPECT_EQ(e->offset, 0u);
  EXPECT_EQ(e->bytes, "1D 6B 43 03 61 62 63");
}

TEST(RenderSymbols, RefusedDataIsNamedInTheReportAsText) {
  // A CODE128 code byte past ASCII once went into the report as it was.
  const std::string job = J({0x1D, 'k', 73, 4, '{', 'B', '{', 0xFF, 'I', '\n'});
  const Result r = R(job);
  EXPECT_EQ(r.text, std::vector<std::string>{"I"});
  const Event* e = FindEvent(r, Event::Kind::Skipped, "CODE128 barcode refused");
  ASSERT_NE(e, nullptr) << AllReport(r);
  EXPECT_EQ(e->what, "CODE128 barcode refused: CODE128 unknown code: { then byte 0xFF at byte 3");
  EXPECT_EQ(e->bytes, "1D 6B 49 04 7B 42 7B FF");
}

TEST(RenderSymbols, QrIsStoredThenPrintedWithItsModuleLevelAndAlignment) {
  const std::string url = "https://example.com";
  Bitmap bm;
  std::string error;
  ASSERT_TRUE(orvan::render::QrBitmap(reinterpret_cast<const std::uint8_t*>(url.data()), url.size(), 4, 1, &bm, &error));
  // The length of a GS ( k command counts the three bytes 49, 80, 48 ahead of the data: 19 + 3 =
  // 22 here. That fits the low length byte, so the high one is 0.
  const int stored = static_cast<int>(url.size()) + 3;
  // The order matters: alignment, model, module size 4 and level come first, then the data is
  // stored, and the last command prints. The level byte 49 is the 1 given to QrBitmap above, so
  // both symbols must be equal.
  const std::string job = J({0x1B, 'a', 2, 0x1D, '(', 'k', 4, 0, 49, 65, 50, 0, 0x1D, '(', 'k', 3, 0, 49, 67, 4, 0x1D,
                             '(', 'k', 3, 0, 49, 69, 49, 0x1D, '(', 'k', stored, 0, 49, 80, 48}) +
                          url + J({0x1D, '(', 'k', 3, 0, 49, 81, 48});
  const Result r = R(job);
  EXPECT_TRUE(r.report.empty()) << AllReport(r);
  EXPECT_EQ(r.text, std::vector<std::string>{"[QR: https://example.com]"});
  EXPECT_EQ(r.page.height, bm.height);
  const int left = 576 - bm.width;
  // x >= left is tested first to keep a negative column out of at(). There is no upper test
  // because the symbol ends at the right edge of the paper.
  EXPECT_TRUE(PageIs(r, [&](int x, int y) { return x >= left && bm.at(x - left, y); }));
}

TEST(RenderSymbols, QrPrintWithoutDataAndOtherSymbolsAreReportedAndSkippedWhole) {
  // The print command is eight bytes long, so the second command starts at offset 8. Its length
  // field says 4, which covers 48, 65, 1 and 2; the letter after them is text.
  const Result r = R(J({0x1D, '(', 'k', 3, 0, 49, 81, 48, 0x1D, '(', 'k', 4, 0, 48, 65, 1, 2, 'I', '\n'}));
  EXPECT_EQ(r.text, std::vector<std::string>{"I"});
  const Event* none = FindEvent(r, Event::Kind::Skipped, "QR print with no data stored");
  ASSERT_NE(none, nullptr) << AllReport(r);
  EXPECT_EQ(none->offset, 0u);
  const Event* pdf = FindEvent(r, Event::Kind::Skipped, "PDF417");
  ASSERT_NE(pdf, nullptr) << AllReport(r);
  EXPECT_EQ(pdf->offset, 8u);
  EXPECT_EQ(pdf->bytes, "1D 28 6B 04 00 30 41 01 02");
}

// ---------------------------------------------------------------- marks, requests, skips

TEST(RenderCommands, CutsAndPulsesAreMarksAcrossThePage) {
  struct Case {
    std::string job;
    std::string line;
    int height;
  } cases[] = {
      {J({0x1D, 'V', 0}), "---- full cut ----", 24},
      {J({0x1D, 'V', 49}), "---- partial cut ----", 24},
      {J({0x1D, 'V', 65, 40}), "---- full cut ----", 40 + 24},
      {J({0x1D, 'V', 66, 0}), "---- partial cut ----", 24},
      {J({0x1B, 'p', 0, 100, 100}), "---- drawer pulse pin 2, 200 ms ----", 24},
      {J({0x1B, 'p', '1', 25, 25}), "---- drawer pulse pin 5, 50 ms ----", 24},
  };
  // Each mark takes 24 rows. GS V 65 feeds by its parameter before the cut, so 40 gives 64 rows in
  // all. Pulse times are in steps of 2 ms: 100 is 200 ms and 25 is 50 ms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Result r = R(c.job);
    EXPECT_EQ(r.text, std::vector<std::string>{c.line});
    EXPECT_EQ(r.page.height, c.height);
    ASSERT_EQ(r.report.size(), 1u) << AllReport(r);
    EXPECT_EQ(r.report[0].kind, Event::Kind::Mark);
    EXPECT_EQ(r.report[0].offset, 0u);
    // The dashed line runs across, broken only by the label.
    const int y = c.height - 24 + 11;
    EXPECT_TRUE(Dot(r, 0, y));
    EXPECT_TRUE(Dot(r, 570, y));
    EXPECT_FALSE(Dot(r, 7, y));
    EXPECT_GT(BlackIn(r, 200, c.height - 24, 176, 24), 40);
  }
}

TEST(RenderCommands, APulseInsideALineIsMarkedBelowIt) {
  // The pulse does not break the line: the letters before and after it stay together, and the mark
  // is put under them once the LF prints the line.
  const Result r = R("AB" + J({0x1B, 'p', 0, 50, 50}) + "CD\n");
  EXPECT_EQ(r.text, (std::vector<std::string>{"ABCD", "---- drawer pulse pin 2, 100 ms ----"}));
  EXPECT_EQ(r.page.height, 30 + 24);
}

TEST(RenderCommands, RequestsDrawNothingAndAreListed) {
  const std::string cases[] = {J({0x10, 0x04, 1}),       J({0x10, 0x05, 2}), J({0x10, 0x14, 1, 0, 1}),
                               J({0x10, 0x14, 8, 1, 3, 20, 1, 6, 2, 8}), J({0x1B, 'v'}), J({0x1D, 'r', 1}),
                               J({0x1D, 'a', 0xFF}),     J({0x1D, 'I', 67})};
  for (const std::string& job : cases) {
    SCOPED_TRACE(job.size());
    const Result r = R(job + "I\n");
    EXPECT_EQ(r.text, std::vector<std::string>{"I"});
    ASSERT_EQ(r.report.size(), 1u) << AllReport(r);
    EXPECT_EQ(r.report[0].kind, Event::Kind::Request);
    EXPECT_EQ(r.report[0].offset, 0u);
    // Spells out the whole command in hex. The match with the report and the lone letter in the
    // text together show that neither too few nor too many bytes were taken. c is unsigned so that
    // 0xFF prints as FF and not sign-extended.
    std::string hex;
    for (unsigned char c : job) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X", c);
      hex += (hex.empty() ? "" : " ") + std::string(b);
    }
    EXPECT_EQ(r.report[0].bytes, hex);
  }
}

TEST(RenderCommands, CommandsOfKnownLengthAreSkippedWhole) {
  // Each parameter is a byte that would print if it were read as text.
  const std::string cases[] = {
      J({0x1B, ' ', 'X'}),       J({0x1B, '$', 'X', 'X'}), J({0x1B, '\\', 'X', 'X'}), J({0x1D, 'L', 'X', 'X'}),
      J({0x1D, 'W', 'X', 'X'}),  J({0x1D, 'P', 'X', 'X'}), J({0x1B, 'c', '3', 'X'}),  J({0x1B, 'c', '5', 'X'}),
      J({0x1B, '{', 'X'}),       J({0x1B, 'V', 'X'}),      J({0x1B, 'R', 'X'}),       J({0x1C, '!', 'X'}),
      J({0x1D, '(', 'A', 2, 0, 'X', 'X'}), J({0x1B, '(', 'A', 1, 0, 'X'}), J({0x1B, 'W', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}),
      J({0x1D, '8', 'L', 2, 0, 0, 0, 'X', 'X'}), J({0x1B, '&', 3, 'A', 'B', 1, 'X', 'X', 'X', 1, 'X', 'X', 'X'}),
  };
  for (const std::string& job : cases) {
    SCOPED_TRACE(job);
    const Result r = R(job + "I\n");
    EXPECT_EQ(r.text, std::vector<std::string>{"I"});
    ASSERT_EQ(r.report.size(), 1u) << AllReport(r);
    EXPECT_EQ(r.report[0].kind, Event::Kind::Skipped);
    EXPECT_EQ(r.report[0].offset, 0u);
    // Two hex digits a byte with a space between bytes make 3n - 1 characters: a 3-byte command
    // gives 8 and the 13-byte one 38.
    EXPECT_EQ(r.report[0].bytes.size(), job.size() * 3 - 1);
  }
}

TEST(RenderCommands, UnknownCommandsAndControlBytesAreSkippedWithTheirOffsets) {
  // Offsets: the letters are at 0, 3 and 7, ESC 99 at 1, the control bytes at 4 to 6, and GS F0 at
  // 8. An unknown command takes two bytes, so the letter right after it is still printed.
  const Result r = R("A" + J({0x1B, 0x99, 'B', 0x01, 0x02, 0x03, 'C', 0x1D, 0xF0, '\n'}));
  EXPECT_EQ(r.text, std::vector<std::string>{"ABC"});
  ASSERT_EQ(r.report.size(), 3u) << AllReport(r);
  EXPECT_EQ(r.report[0].offset, 1u);
  EXPECT_EQ(r.report[0].bytes, "1B 99");
  EXPECT_EQ(r.report[1].offset, 4u);
  EXPECT_EQ(r.report[1].bytes, "01 02 03");  // one run, one event
  EXPECT_EQ(r.report[2].offset, 8u);
  EXPECT_EQ(r.report[2].bytes, "1D F0");
  const std::vector<std::string> lines = orvan::render::ReportLines(r);
  EXPECT_EQ(lines[0], "offset 1: skipped 1B 99: unknown command ESC 99");
}

TEST(RenderCommands, ALineTheJobDoesNotEndIsDrawnAndNoted) {
  const Result r = R("I");
  EXPECT_EQ(r.text, std::vector<std::string>{"I"});
  EXPECT_NE(FindEvent(r, Event::Kind::Note, "ends inside a line"), nullptr);
  // An empty job still gives a page: full width, one row, no text.
  const Result e = R("");
  EXPECT_EQ(e.page.height, 1);
  EXPECT_EQ(e.page.width, 576);
  EXPECT_TRUE(e.text.empty());
}

// ---------------------------------------------------------------- composed receipts

std::vector<unsigned char> Gradient(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned char>((x * 4 + y * 3) % 256);
  return px;
}

// The shared job of the composed tests. The expected lines of the text layer test follow the order
// of these calls, so a change here needs the same change there. It uses EXPECT and not ASSERT
// because googletest's ASSERT macros return without a value, which a function with a result cannot
// do.
std::string ComposedReceipt(int paper, unsigned image_flags = 0) {
  orvan::receipt::Composer c(paper);
  const std::vector<unsigned char> px = Gradient(64, 32);
  // The view holds a pointer into px, not a copy, so px has to live through the Image call. The
  // last number is the step between rows, equal to the width as there is no padding.
  const orvan::receipt::GreyView view{px.data(), 64, 32, 64};
  EXPECT_TRUE(c.SetAlign(ORVAN_ALIGN_CENTER));
  EXPECT_TRUE(c.Image(view, image_flags));
  EXPECT_TRUE(c.Text("Plain ASCII line\n"));
  EXPECT_TRUE(c.SetAlign(ORVAN_ALIGN_LEFT));
  EXPECT_TRUE(c.SetEncoding("cp858"));
  EXPECT_TRUE(c.Text("Price: 3,40 €\n"));
  EXPECT_TRUE(c.SetEncoding("cp1252"));
  EXPECT_TRUE(c.Text("Crème brûlée “quoted”\n"));
  EXPECT_TRUE(c.SetEncoding("cp866"));
  EXPECT_TRUE(c.Text("Привет, мир\n"));
  EXPECT_TRUE(c.SetEncoding("cp437"));
  EXPECT_TRUE(c.SetStyle(ORVAN_STYLE_BOLD | ORVAN_STYLE_UNDERLINE));
  EXPECT_TRUE(c.Text("Box ╔═╗ ░▒▓\n"));
  EXPECT_TRUE(c.SetStyle(0));
  EXPECT_TRUE(c.SetEncoding("gb18030"));
  EXPECT_TRUE(c.Text("中文：你好，世界\n"));
  EXPECT_TRUE(c.SetEncoding("cp437"));
  EXPECT_TRUE(c.Text("The quick brown fox jumps over the lazy dog and keeps running\n"));
  EXPECT_TRUE(c.SetEncoding("gb18030"));
  EXPECT_TRUE(c.Text("一二三四五六七八九十一二三四五六七八九十\n"));
  EXPECT_TRUE(c.SetEncoding("cp437"));
  // Normal width and double height, so Line still has 32 cells on 384-dot paper: "Total", 22
  // spaces and "11.10" fill them exactly.
  EXPECT_TRUE(c.SetSize(1, 2));
  EXPECT_TRUE(c.Line("Total", "11.10"));
  EXPECT_TRUE(c.SetSize(1, 1));
  EXPECT_TRUE(c.Rule("="));
  EXPECT_TRUE(c.SetAlign(ORVAN_ALIGN_CENTER));
  EXPECT_TRUE(c.Barcode(ORVAN_BARCODE_EAN13, "400638133393", 60, 2, ORVAN_TEXT_BELOW)) << c.error();
  const std::string url = "https://example.com";
  EXPECT_TRUE(c.Qr(reinterpret_cast<const unsigned char*>(url.data()), url.size(), 4, ORVAN_QR_M)) << c.error();
  EXPECT_TRUE(c.Feed(1));
  // The 100 ms come out as two bytes of 0x32, that is 50 steps of 2 ms each, which the text layer
  // test looks for in the report.
  EXPECT_TRUE(c.Drawer(2, 100));
  EXPECT_TRUE(c.Cut(true));
  return c.bytes();
}

TEST(RenderComposed, TheTextLayerReadsBackEveryEncodingAndWrapping) {
  for (unsigned flags : {0u, static_cast<unsigned>(ORVAN_IMAGE_COLUMNS)}) {
    SCOPED_TRACE(flags);
    const Result r = R(ComposedReceipt(384, flags), 384);
    std::vector<std::string> want;
    if (flags == 0) {
      want.push_back("[image 64 x 32]");
    } else {
      // Columns go out in stripes of 24 dots, so 32 rows need two, and the second is reported at
      // its full height though eight rows of the picture are left for it.
      want.push_back("[image 64 x 24]");
      want.push_back("[image 64 x 24]");
    }
    const std::vector<std::string> rest = {
        "Plain ASCII line",
        "Price: 3,40 €",
        "Crème brûlée “quoted”",
        "Привет, мир",
        "Box ╔═╗ ░▒▓",
        "中文：你好，世界",
        // 32 cells of font A on 384 dots: the words wrap at spaces.
        "The quick brown fox jumps over",
        "the lazy dog and keeps running",
        // 16 CJK cells a line.
        "一二三四五六七八九十一二三四五六",
        "七八九十",
        "Total" + std::string(22, ' ') + "11.10",
        std::string(32, '='),
        "[EAN-13 4006381333931]",
        "[QR: https://example.com]",
        "",
        "---- drawer pulse pin 2, 100 ms ----",
        "---- partial cut ----",
    };
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(r.text, want);
    // Nothing the composer sends is skipped: the report is the two marks.
    ASSERT_EQ(r.report.size(), 2u) << AllReport(r);
    EXPECT_EQ(r.report[0].kind, Event::Kind::Mark);
    EXPECT_EQ(r.report[0].bytes, "1B 70 00 32 32");
    EXPECT_EQ(r.report[1].kind, Event::Kind::Mark);
    EXPECT_EQ(r.report[1].bytes, "1D 56 42 00");
    EXPECT_FALSE(r.cut_short);
  }
}

TEST(RenderComposed, TheComposedImageLandsCentredDotForDot) {
  // The threshold flag leaves out dithering, so each dot depends on its own pixel alone: black
  // below 128. That makes the picture predictable dot for dot.
  orvan::receipt::Composer c(576);
  const std::vector<unsigned char> px = Gradient(40, 30);
  ASSERT_TRUE(c.SetAlign(ORVAN_ALIGN_CENTER));
  ASSERT_TRUE(c.Image(orvan::receipt::GreyView{px.data(), 40, 30, 40}, ORVAN_IMAGE_THRESHOLD));
  const Result r = R(c.bytes());
  EXPECT_EQ(r.page.height, 30);
  const int left = (576 - 40) / 2;
  EXPECT_TRUE(PageIs(r, [&](int x, int y) {
    return x >= left && x < left + 40 && px[static_cast<std::size_t>(y) * 40 + (x - left)] < 128;
  }));
}

// ---------------------------------------------------------------- hostile input

void CheckSane(const Result& r, std::size_t size, int paper, int max_rows) {
  ASSERT_EQ(r.page.width, paper);
  ASSERT_GE(r.page.height, 1);
  ASSERT_LE(r.page.height, max_rows);
  ASSERT_EQ(r.page.dots.size(), static_cast<std::size_t>(paper) * r.page.height);
  ASSERT_TRUE(std::all_of(r.page.dots.begin(), r.page.dots.end(), [](std::uint8_t d) { return d <= 1; }));
  for (const Event& e : r.report) {
    // An offset equal to the size is allowed, for an event at the very end of the job.
    ASSERT_LE(e.offset, size);
    // Bounds the bytes quoted by an event: 32 of them at three characters each, with three
    // characters to spare. A command with megabytes of data must not copy them into the report.
    ASSERT_LE(e.bytes.size(), 32u * 3 + 3);
    ASSERT_FALSE(e.what.empty());
  }
  // Text and report must be valid UTF-8 even when the job is noise, so raw bytes may not pass into
  // either.
  for (const std::vector<std::string>& lines : {r.text, orvan::render::ReportLines(r)}) {
    for (const std::string& line : lines) {
      std::vector<char32_t> cps;
      std::size_t bad = 0;
      ASSERT_TRUE(orvan::receipt::DecodeUtf8(line, &cps, &bad)) << line;
    }
  }
}

TEST(RenderHostile, EveryPrefixOfAComposedReceiptRendersAsFarAsItGoes) {
  for (unsigned flags : {0u, static_cast<unsigned>(ORVAN_IMAGE_COLUMNS)}) {
    const std::string full = ComposedReceipt(576, flags);
    const Result whole = R(full);
    // Runs from the empty job to the full one, so the job is broken off inside each command,
    // parameter and image in turn.
    for (std::size_t n = 0; n <= full.size(); ++n) {
      const Result r = R(full.substr(0, n));
      CheckSane(r, n, 576, 32000);
      // Every line but the last is the whole job's.
      for (std::size_t i = 0; i + 1 < r.text.size(); ++i) ASSERT_EQ(r.text[i], whole.text[i]) << "prefix " << n;
      ASSERT_LE(r.text.size(), whole.text.size());
    }
  }
}

TEST(RenderHostile, HeadersClaimingMoreThanTheJobHoldsAreCutWhereTheBytesEnd) {
  {
    // The width is in bytes, so FF FF claims 65535 x 8 = 524280 dots. The ten data bytes end at
    // offset 2 + 8 + 10 = 20, the size of the job, which the event has to name.
    std::string job = "I\n" + J({0x1D, 'v', '0', 0, 0xFF, 0xFF, 0xFF, 0xFF}) + std::string(10, '\xFF');
    const Result r = R(job);
    CheckSane(r, job.size(), 576, 32000);
    const Event* e = FindEvent(r, Event::Kind::Cut, "GS v 0 header claims 524280 x 65535 dots");
    ASSERT_NE(e, nullptr) << AllReport(r);
    EXPECT_EQ(e->offset, 2u);
    EXPECT_NE(e->what.find("offset " + std::to_string(job.size())), std::string::npos) << e->what;
    // One row, ten bytes of black, at the top of the page under the line.
    EXPECT_EQ(r.page.height, 31);
    // Ten bytes of 0xFF are 80 dots, all in row 30, right after the text line. Rows without data
    // are not added, whatever the header claims.
    EXPECT_EQ(BlackIn(r, 0, 30, 576, 1), 80);
  }
  {
    std::string job = "I\n" + J({0x1D, '(', 'k', 0xFF, 0xFF, 49, 80, 48}) + "abc";
    const Result r = R(job);
    CheckSane(r, job.size(), 576, 32000);
    // The store command is broken off, so it leaves no line in the text; what came before it is
    // kept.
    EXPECT_EQ(r.text, std::vector<std::string>{"I"});
    const Event* e = FindEvent(r, Event::Kind::Cut, "GS ( k claims 65535 bytes");
    ASSERT_NE(e, nullptr) << AllReport(r);
    EXPECT_EQ(e->offset, 2u);
  }
  {
    // After the header come 31 bytes, the LF included. At three bytes a column that is ten whole
    // columns and one byte over, hence the cut after column 10.
    std::string job = J({0x1B, '*', 33, 0xFF, 0xFF}) + std::string(30, '\xFF') + "\n";
    const Result r = R(job);
    CheckSane(r, job.size(), 576, 32000);
    const Event* e = FindEvent(r, Event::Kind::Cut, "ESC * claims 65535 columns");
    ASSERT_NE(e, nullptr) << AllReport(r);
    EXPECT_NE(e->what.find("cut after column 10"), std::string::npos) << e->what;
    // The LF was read as data: the line is the ten columns and a dot row of the eleventh.
    EXPECT_EQ(BlackIn(r, 0, 0, 576, 24), 10 * 24);
  }
  {
    std::string job = J({0x1D, 'k', 73, 200}) + "{B12";
    const Result r = R(job);
    EXPECT_NE(FindEvent(r, Event::Kind::Cut, "GS k claims 200 bytes"), nullptr) << AllReport(r);
  }
  {
    // The form without a length byte needs its NUL; here the data runs into the end of the job.
    std::string job = J({0x1D, 'k', 4}) + "ABC";
    const Result r = R(job);
    EXPECT_NE(FindEvent(r, Event::Kind::Cut, "not ended by NUL"), nullptr) << AllReport(r);
  }
}

TEST(RenderHostile, ThePageStopsAtItsCapWithANote) {
  // Lines end at 30, 60 and 90, so the cap of 100 falls inside the fourth.
  const Result r = R(std::string(10, '\n'), 576, 100);
  EXPECT_TRUE(r.cut_short);
  EXPECT_EQ(r.page.height, 100);
  // The fourth LF would end at 120: six bytes after it are not drawn.
  const Event* e = FindEvent(r, Event::Kind::Cut, "page cut at");
  ASSERT_NE(e, nullptr) << AllReport(r);
  EXPECT_NE(e->what.find(": 6 more bytes not drawn"), std::string::npos) << e->what;
  // The last two rows carry the mark of the cut. They have 1152 dots, and the two bounds together
  // rule out both blank rows and a solid bar.
  EXPECT_GT(BlackIn(r, 0, 98, 576, 2), 200);
  EXPECT_LT(BlackIn(r, 0, 98, 576, 2), 1000);
  // A tall image stops there too.
  const std::string tall = J({0x1D, 'v', '0', 0, 1, 0, 0x00, 0x10}) + std::string(4096, '\x80');
  const Result t = R(tall, 576, 1000);
  EXPECT_TRUE(t.cut_short);
  EXPECT_EQ(t.page.height, 1000);
  EXPECT_EQ(BlackIn(t, 0, 0, 1, 998), 998);
  // The default cap is 4 m of paper.
  std::string lines;
  // 1200 lines of 30 dots would need 36000 rows, more than the 32000 of the default, which is 4 m
  // at 8 dots a millimetre.
  for (int i = 0; i < 1200; ++i) lines += "line\n";
  const Result d = R(lines);
  EXPECT_TRUE(d.cut_short);
  EXPECT_EQ(d.page.height, 32000);
  EXPECT_NE(FindEvent(d, Event::Kind::Cut, "page cut at 4 m of paper"), nullptr) << AllReport(d);
}

TEST(RenderHostile, RandomBytesNeverStopThePicture) {
  // The fixed seed makes a failing round repeat with the same bytes on each run.
  std::mt19937 rng(20240601);
  const int prefixes[] = {0x1B, 0x1D, 0x1C, 0x10};
  // The last "0" is a literal of its own because a hex escape takes as many hex digits as follow:
  // "\x140" would be read as one character.
  const std::string letters = "@!EG-Mat23dJ*pDvimc(&kVhwHfB8*raI SRT{V$\\LWP&.q\x04\x05\x14" "0";
  for (int round = 0; round < 300; ++round) {
    std::string job;
    // Odd rounds mix in command starts. Pure noise seldom gets past the first bytes of a command,
    // while these reach the code that reads parameters.
    const bool biased = round % 2 == 1;
    const std::size_t size = 64 + rng() % 4096;
    while (job.size() < size) {
      if (biased && rng() % 3 == 0) {
        job.push_back(static_cast<char>(prefixes[rng() % 4]));
        job.push_back(letters[rng() % letters.size()]);
        if (rng() % 2) job.push_back(static_cast<char>(rng() % 8 == 0 ? 'k' : '0'));
        const int params = static_cast<int>(rng() % 6);
        // A quarter of the parameters are 0xFF, so that lengths and sizes far larger than the job
        // turn up often.
        for (int i = 0; i < params; ++i) job.push_back(static_cast<char>(rng() % 4 == 0 ? 0xFF : rng() % 256));
      } else {
        job.push_back(static_cast<char>(rng() % 256));
      }
    }
    const int paper = round % 3 == 0 ? 384 : 576;
    const Result r = R(job, paper, 4000);
    SCOPED_TRACE(round);
    CheckSane(r, job.size(), paper, 4000);
    EXPECT_FALSE(r.report.empty());
  }
}

TEST(RenderHostile, TenMegabyteJobsStayWithinTheirCapsAndReportBounded) {
  std::mt19937 rng(7);
  std::string receipt = ComposedReceipt(576);
  std::string big;
  while (big.size() < 10u << 20) big += receipt;
  // One round is 13 bytes that draw nothing: three 3-byte style commands, a CR and a 3-byte status
  // request. The request is what adds an event.
  std::string noops;
  while (noops.size() < 10u << 20) noops += J({0x1B, 'E', 1, 0x1D, '!', 0x11, 0x1B, 'E', 0, 0x0D, 0x10, 0x04, 1});
  std::string noise(10u << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng() % 256);
  for (const std::string* job : {&big, &noops, &noise}) {
    const Result r = R(*job);
    CheckSane(r, job->size(), 576, 32000);
    // The report lists at most 1000 events, and one more entry may say how many were left out.
    EXPECT_LE(r.report.size(), 1000u + 1);
  }
  const Result n = R(noops);
  EXPECT_EQ(n.page.height, 1);
  // There is one event for each 13 bytes. Reaching 10485760 bytes takes 806597 rounds, so 805597
  // events are counted but not listed.
  EXPECT_EQ(n.report.back().what, std::to_string(noops.size() / 13 - 1000) + " more events not listed");
  const Result b = R(big);
  EXPECT_TRUE(b.cut_short);
}

// ---------------------------------------------------------------- PNG

std::vector<std::uint8_t> DecodeGrey(const std::vector<std::uint8_t>& png, int* w, int* h) {
  // Decodes with libpng itself, so the encoder is checked against an independent reader. libpng
  // needs the struct zeroed and its version set before the first call. An empty result means that
  // the data was not a readable PNG.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  std::vector<std::uint8_t> px;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return px;
  // Set between the two calls: the first fills in the file's own format, and this asks the second
  // for one grey byte per dot, so 1-bit and 8-bit files come out alike.
  image.format = PNG_FORMAT_GRAY;
  px.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) px.clear();
  *w = static_cast<int>(image.width);
  *h = static_cast<int>(image.height);
  return px;
}

TEST(RenderPng, OneAndEightBitPagesDecodeToTheDots) {
  const Result r = R("\x1b@I-\n" + Raster(3));
  for (int bits : {1, 8}) {
    SCOPED_TRACE(bits);
    const std::vector<std::uint8_t> png = orvan::render::EncodePng(r.page, bits);
    // The PNG signature is 8 bytes and the IHDR chunk 25, so a real picture is longer than 33. It
    // also guards the two index reads that follow.
    ASSERT_GT(png.size(), 33u);
    // 8 bytes of signature, 4 of length, 4 of type, 4 of width and 4 of height come before it: 24.
    EXPECT_EQ(png[24], bits);  // IHDR bit depth
    EXPECT_EQ(png[25], 0);     // greyscale
    int w = 0, h = 0;
    const std::vector<std::uint8_t> px = DecodeGrey(png, &w, &h);
    ASSERT_EQ(w, r.page.width);
    ASSERT_EQ(h, r.page.height);
    ASSERT_EQ(px.size(), r.page.dots.size());
    // The colours are the other way round: a dot of 1 is ink and becomes 0, black in grey; a 0
    // becomes 255.
    for (std::size_t i = 0; i < px.size(); ++i) ASSERT_EQ(px[i], r.page.dots[i] ? 0 : 255) << i;
  }
  // A depth other than the two tested above, or a page without dots, gives an empty result and no
  // broken file.
  EXPECT_TRUE(orvan::render::EncodePng(r.page, 4).empty());
  EXPECT_TRUE(orvan::render::EncodePng(Bitmap{}, 1).empty());
}

TEST(RenderPng, EveryDotOfAnyWidthIsPackedInItsPlace) {
  // Widths around the eight dots packed at a time, each dot its own
  // pseudo-random colour, so that a dot moved within or across a byte shows.
  std::mt19937 rng(11);
  for (int width : {1, 7, 8, 9, 15, 16, 17, 63, 64, 67, 576}) {
    SCOPED_TRACE(width);
    Bitmap page;
    page.width = width;
    // More than one row, because a packed row begins on a new byte. At width 9 a 1-bit row takes
    // two bytes with seven bits unused, and a row that ran on from the one before would shift from
    // the second row down.
    page.height = 5;
    page.dots.resize(static_cast<std::size_t>(width) * 5);
    for (std::uint8_t& d : page.dots) d = static_cast<std::uint8_t>(rng() % 2);
    for (int bits : {1, 8}) {
      int w = 0, h = 0;
      const std::vector<std::uint8_t> px = DecodeGrey(orvan::render::EncodePng(page, bits), &w, &h);
      ASSERT_EQ(w, width);
      ASSERT_EQ(h, 5);
      ASSERT_EQ(px.size(), page.dots.size());
      for (std::size_t i = 0; i < px.size(); ++i) ASSERT_EQ(px[i], page.dots[i] ? 0 : 255) << bits << " bits, dot " << i;
    }
  }
}

}  // namespace
