// The composer through its C interface, in the shared library: the exact
// bytes of every command family, wrapping measured by a small model of the
// printer, and every refusal with its text and without a byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "OrvanReceipt.h"

namespace {

using Bytes = std::string;

// "1B 40 'Hi' 0A": hex bytes and quoted ASCII, for expectations a person
// can read.
Bytes B(const char* pattern) {
  // Builds the expected bytes in one pass over the pattern, taking one of three branches at each
  // position. Spaces are skipped outside quotes only, so a quoted 'Total 5' keeps its space. Every
  // quote needs a closing one, hex digits must come in pairs, and a quoted run cannot hold a quote
  // itself.
  Bytes out;
  for (const char* p = pattern; *p;) {
    if (*p == ' ') {
      ++p;
    } else if (*p == '\'') {
      // The search starts one past the opening quote, or it would find that quote again. The run
      // between the two is copied as it stands and p moves behind the closing quote.
      const char* end = std::strchr(p + 1, '\'');
      out.append(p + 1, end);
      p = end + 1;
    } else {
      // Exactly two characters go to stoi, so "1B40" without a space still reads as 1B and then
      // 40. "00" appends a real zero byte, which is why expectations are std::string with a length
      // and not C strings.
      out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
      p += 2;
    }
  }
  return out;
}

// Both sides of a byte comparison go through this, so a failing test prints readable hex instead
// of control characters.
std::string Hex(const Bytes& b) {
  std::string s;
  // Two hex digits, a space and the terminating zero: exactly four.
  char buf[4];
  // The loop variable must be unsigned: a negative char would be widened to FFFFFFxx and snprintf
  // would cut it to the four bytes of the buffer.
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
  }
  return s;
}

// Owns one composer handle for a scope, so a test that stops at a failed ASSERT still frees it. A
// width of 0 takes the default paper, which behaves as 576 dots: the tests below count 48 cells of
// 12 dots on it.
struct Receipt {
  explicit Receipt(int dots = 0) : r(orvan_receipt_new(dots)) {}
  ~Receipt() { orvan_receipt_free(r); }
  // Copies the bytes out by length, since a receipt may hold zero bytes. A snapshot taken before a
  // call therefore stays as it was while the receipt grows, which the refusal tests depend on.
  Bytes bytes() const {
    std::size_t n = 0;
    const unsigned char* p = orvan_receipt_bytes(r, &n);
    return Bytes(reinterpret_cast<const char*>(p), n);
  }
  // What the elements added after ESC @.
  Bytes body() const { return bytes().substr(2); }
  // Null when the composer refuses the paper width. Tests hand this raw handle to the C functions
  // and leave the freeing to the destructor.
  OrvanReceipt* r;
};

// One row of the table: the calls to make and the bytes they must add, in the notation B reads.
// The rows leave paper out and so run on the default width.
struct BytesCase {
  const char* name;
  std::function<void(OrvanReceipt*)> compose;
  const char* expected;  // after ESC @
  int paper = 0;
};

class ExactBytes : public ::testing::TestWithParam<BytesCase> {};

// Splits the output into the opening ESC @ and the rest, so a row lists only what its own calls
// produce.
TEST_P(ExactBytes, AsThePrinterTakesThem) {
  const BytesCase& c = GetParam();
  Receipt r(c.paper);
  ASSERT_NE(r.r, nullptr);
  c.compose(r.r);
  // A later success clears the error text, so this speaks for the last call of a row. A refusal
  // earlier in the row shows up as missing bytes in the comparison below.
  EXPECT_STREQ(orvan_receipt_error(r.r), "");
  EXPECT_EQ(Hex(r.bytes().substr(0, 2)), "1B 40 ");
  EXPECT_EQ(Hex(r.body()), Hex(B(c.expected)));
}

// n must not be negative: the cast would turn it into an enormous length.
std::string Repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// Settings are expected only just before the first output that needs them, and again only when
// they change. The drawer rows show a pulse sent in units of 2 ms, rounded up: 100 ms gives 50
// (32), 101 gives 51 (33) and 510 gives 255 (FF). The EAN-13 row passes 12 digits and expects 13,
// with the check digit 1 appended.
const BytesCase kBytes[] = {
    {"Plain", [](OrvanReceipt* r) { orvan_receipt_text(r, "Hi\n"); }, "'Hi' 0A"},
    {"OpenLineContinues", [](OrvanReceipt* r) { orvan_receipt_text(r, "Total "), orvan_receipt_text(r, "5\n"); },
     "'Total 5' 0A"},
    {"Bold", [](OrvanReceipt* r) { orvan_receipt_style(r, ORVAN_STYLE_BOLD), orvan_receipt_text(r, "A\n"); },
     "1B 45 01 'A' 0A"},
    {"BoldThenPlain",
     [](OrvanReceipt* r) {
       // Switching bold off costs its command only because the next text prints without it: 1B 45
       // 00 stands directly before 'B', after the line feed that ended 'A'.
       orvan_receipt_style(r, ORVAN_STYLE_BOLD), orvan_receipt_text(r, "A\n");
       orvan_receipt_style(r, 0), orvan_receipt_text(r, "B\n");
     },
     "1B 45 01 'A' 0A 1B 45 00 'B' 0A"},
    {"Underline", [](OrvanReceipt* r) { orvan_receipt_style(r, ORVAN_STYLE_UNDERLINE), orvan_receipt_text(r, "u"); },
     "1B 2D 01 'u'"},
    {"Invert", [](OrvanReceipt* r) { orvan_receipt_style(r, ORVAN_STYLE_INVERT), orvan_receipt_text(r, "i"); },
     "1D 42 01 'i'"},
    {"FontB", [](OrvanReceipt* r) { orvan_receipt_style(r, ORVAN_STYLE_FONT_B), orvan_receipt_text(r, "b"); },
     "1B 4D 01 'b'"},
    {"AllStyles",
     [](OrvanReceipt* r) {
       // With several styles pending, the commands come in a fixed order: bold, underline, invert,
       // font. The order in which the flags are combined plays no part.
       orvan_receipt_style(r, ORVAN_STYLE_BOLD | ORVAN_STYLE_UNDERLINE | ORVAN_STYLE_INVERT | ORVAN_STYLE_FONT_B);
       orvan_receipt_text(r, "x");
     },
     "1B 45 01 1B 2D 01 1D 42 01 1B 4D 01 'x'"},
    {"UnusedStyleCostsNothing",
     [](OrvanReceipt* r) {
       // Every setting is changed and put back before any text. The composer compares with what
       // the printer was last told, not with the last call, so nothing but the 'x' may appear.
       orvan_receipt_style(r, ORVAN_STYLE_BOLD), orvan_receipt_size(r, 3, 3), orvan_receipt_align(r, 2);
       orvan_receipt_style(r, 0), orvan_receipt_size(r, 1, 1), orvan_receipt_align(r, 0);
       orvan_receipt_text(r, "x");
     },
     "'x'"},
    {"Size2x3", [](OrvanReceipt* r) { orvan_receipt_size(r, 2, 3), orvan_receipt_text(r, "s"); }, "1D 21 12 's'"},
    {"Size8x8AndBack",
     [](OrvanReceipt* r) {
       // The size byte holds width minus one in the high half and height minus one in the low
       // half: 8 x 8 is 77 and 2 x 3 is 12. Going back to 1 x 1 is sent as 00.
       orvan_receipt_size(r, 8, 8), orvan_receipt_text(r, "s\n");
       orvan_receipt_size(r, 1, 1), orvan_receipt_text(r, "t");
     },
     "1D 21 77 's' 0A 1D 21 00 't'"},
    {"Size1x8", [](OrvanReceipt* r) { orvan_receipt_size(r, 1, 8), orvan_receipt_text(r, "s"); }, "1D 21 07 's'"},
    {"Center", [](OrvanReceipt* r) { orvan_receipt_align(r, ORVAN_ALIGN_CENTER), orvan_receipt_text(r, "c\n"); },
     "1B 61 01 'c' 0A"},
    {"Right", [](OrvanReceipt* r) { orvan_receipt_align(r, ORVAN_ALIGN_RIGHT), orvan_receipt_text(r, "r\n"); },
     "1B 61 02 'r' 0A"},
    {"AlignMidLineWaitsForTheNextLine",
     [](OrvanReceipt* r) {
       // The line is already open with "ab" when the alignment changes, so 'c' joins it unaligned.
       // The command is held until the first character of the next line, before 'd'.
       orvan_receipt_text(r, "ab"), orvan_receipt_align(r, ORVAN_ALIGN_CENTER), orvan_receipt_text(r, "c\nd\n");
     },
     "'abc' 0A 1B 61 01 'd' 0A"},
    {"EmptyLinesNeedNoAlignment",
     [](OrvanReceipt* r) { orvan_receipt_align(r, ORVAN_ALIGN_RIGHT), orvan_receipt_text(r, "\n\n"); }, "0A 0A"},
    {"Feed3", [](OrvanReceipt* r) { orvan_receipt_feed(r, 3); }, "1B 64 03"},
    {"Feed0", [](OrvanReceipt* r) { orvan_receipt_feed(r, 0); }, "1B 64 00"},
    {"Feed255", [](OrvanReceipt* r) { orvan_receipt_feed(r, 255); }, "1B 64 FF"},
    {"FeedPrintsTheOpenLine", [](OrvanReceipt* r) { orvan_receipt_text(r, "a"), orvan_receipt_feed(r, 1), orvan_receipt_text(r, "b"); },
     "'a' 1B 64 01 'b'"},
    {"CutFull", [](OrvanReceipt* r) { orvan_receipt_cut(r, 0); }, "1D 56 41 00"},
    {"CutPartial", [](OrvanReceipt* r) { orvan_receipt_cut(r, 1); }, "1D 56 42 00"},
    {"CutEndsTheOpenLine", [](OrvanReceipt* r) { orvan_receipt_text(r, "a"), orvan_receipt_cut(r, 0); },
     "'a' 0A 1D 56 41 00"},
    {"DrawerPin2", [](OrvanReceipt* r) { orvan_receipt_drawer(r, 2, 100); }, "1B 70 00 32 32"},
    {"DrawerPin5RoundsUp", [](OrvanReceipt* r) { orvan_receipt_drawer(r, 5, 101); }, "1B 70 01 33 33"},
    {"DrawerShortest", [](OrvanReceipt* r) { orvan_receipt_drawer(r, 2, 1); }, "1B 70 00 01 01"},
    {"DrawerLongest", [](OrvanReceipt* r) { orvan_receipt_drawer(r, 5, 510); }, "1B 70 01 FF FF"},
    {"Raw", [](OrvanReceipt* r) { orvan_receipt_raw(r, "\x00\x1b\x40\xff", 4); }, "00 1B 40 FF"},
    {"Cp437IsNamedBeforeItsFirstUpperByte", [](OrvanReceipt* r) { orvan_receipt_text(r, "é"); }, "1B 74 00 82"},
    {"Cp858Euro", [](OrvanReceipt* r) { orvan_receipt_encoding(r, "cp858"), orvan_receipt_text(r, "€\n"); },
     "1B 74 13 D5 0A"},
    {"Cp1252Euro", [](OrvanReceipt* r) { orvan_receipt_encoding(r, "cp1252"), orvan_receipt_text(r, "€"); },
     "1B 74 10 80"},
    {"Cp866", [](OrvanReceipt* r) { orvan_receipt_encoding(r, "cp866"), orvan_receipt_text(r, "Жд"); },
     "1B 74 11 86 A4"},
    {"AsciiNeedsNoCodePage", [](OrvanReceipt* r) { orvan_receipt_encoding(r, "cp866"), orvan_receipt_text(r, "abc"); },
     "'abc'"},
    {"PageSwitchesBackAndForth",
     [](OrvanReceipt* r) {
       // Each change of page is announced before the first upper byte that needs it, and going
       // back to cp858 announces it again. The two euro signs at the end share one command.
       orvan_receipt_encoding(r, "cp858"), orvan_receipt_text(r, "€");
       orvan_receipt_encoding(r, "cp866"), orvan_receipt_text(r, "Ж");
       orvan_receipt_encoding(r, "cp858"), orvan_receipt_text(r, "€€");
     },
     "1B 74 13 D5 1B 74 11 86 1B 74 13 D5 D5"},
    {"ChineseModeOn", [](OrvanReceipt* r) { orvan_receipt_encoding(r, "gb18030"), orvan_receipt_text(r, "中\n"); },
     "1C 26 D6 D0 0A"},
    {"ChineseModeAroundAscii",
     [](OrvanReceipt* r) { orvan_receipt_encoding(r, "gb18030"), orvan_receipt_text(r, "A中文B"); },
     "'A' 1C 26 D6 D0 CE C4 'B'"},
    {"ChineseModeOffForACodePage",
     [](OrvanReceipt* r) {
       // Chinese mode has to be left (1C 2E) before a code page is selected, or the printer would
       // take upper bytes as halves of two-byte characters. Returning to gb18030 turns it on
       // again, and the same euro sign is now the pair A2 E3 instead of the single byte D5.
       orvan_receipt_encoding(r, "gb18030"), orvan_receipt_text(r, "中");
       orvan_receipt_encoding(r, "cp858"), orvan_receipt_text(r, "€");
       orvan_receipt_encoding(r, "gb18030"), orvan_receipt_text(r, "€");
     },
     "1C 26 D6 D0 1C 2E 1B 74 13 D5 1C 26 A2 E3"},
    {"UnmappedIsAQuestionMark", [](OrvanReceipt* r) { orvan_receipt_text(r, "a€b"); }, "'a?b'"},
    {"FourByteGb18030IsAQuestionMark",
     [](OrvanReceipt* r) { orvan_receipt_encoding(r, "gb18030"), orvan_receipt_text(r, "\xF0\x9F\x98\x80"); }, "'?'"},
    {"Tab", [](OrvanReceipt* r) { orvan_receipt_text(r, "a\tb\n"); }, "'a' 09 'b' 0A"},
    {"QrDefaults", [](OrvanReceipt* r) { orvan_receipt_qr(r, "hello", 5, 0, 0); },
     "1D 28 6B 04 00 31 41 32 00  1D 28 6B 03 00 31 43 06  1D 28 6B 03 00 31 45 31  "
     "1D 28 6B 08 00 31 50 30 'hello'  1D 28 6B 03 00 31 51 30"},
    {"QrModuleAndLevel", [](OrvanReceipt* r) { orvan_receipt_qr(r, "1", 1, 16, ORVAN_QR_H); },
     "1D 28 6B 04 00 31 41 32 00  1D 28 6B 03 00 31 43 10  1D 28 6B 03 00 31 45 33  "
     "1D 28 6B 04 00 31 50 30 '1'  1D 28 6B 03 00 31 51 30"},
    {"QrCentredEndsTheLine",
     [](OrvanReceipt* r) {
       // A symbol cannot share a line with text, so the open 'x' is ended first. Only then does
       // the centring apply, and it stands before the first QR command. In the store command the
       // length 04 00 is the one data byte plus the three bytes 31 50 30 in front of it.
       orvan_receipt_text(r, "x"), orvan_receipt_align(r, ORVAN_ALIGN_CENTER);
       orvan_receipt_qr(r, "Q", 1, 3, ORVAN_QR_L);
     },
     "'x' 0A 1B 61 01 1D 28 6B 04 00 31 41 32 00  1D 28 6B 03 00 31 43 03  1D 28 6B 03 00 31 45 30  "
     "1D 28 6B 04 00 31 50 30 'Q'  1D 28 6B 03 00 31 51 30"},
    {"BarcodeDefaults", [](OrvanReceipt* r) { orvan_receipt_barcode(r, ORVAN_BARCODE_EAN13, "400638133393", 0, 0, 0); },
     "1D 68 50 1D 77 02 1D 48 02 1D 6B 43 0D '4006381333931'"},
    {"BarcodeSettings",
     [](OrvanReceipt* r) { orvan_receipt_barcode(r, ORVAN_BARCODE_CODE39, "AB-1", 40, 3, ORVAN_TEXT_BOTH); },
     "1D 68 28 1D 77 03 1D 48 03 1D 6B 45 04 'AB-1'"},
    {"BarcodeNoText",
     [](OrvanReceipt* r) {
       // Alignment governs barcodes as it does text, so its command precedes the barcode settings.
       // Height 255 is the largest accepted, sent as FF.
       orvan_receipt_align(r, ORVAN_ALIGN_RIGHT);
       orvan_receipt_barcode(r, ORVAN_BARCODE_ITF, "1234", 255, 1, ORVAN_TEXT_NONE);
     },
     "1B 61 02 1D 68 FF 1D 77 01 1D 48 00 1D 6B 46 04 '1234'"},
    {"BarcodeTextAbove",
     [](OrvanReceipt* r) { orvan_receipt_barcode(r, ORVAN_BARCODE_CODE128, "12345678", 0, 0, ORVAN_TEXT_ABOVE); },
     "1D 68 50 1D 77 02 1D 48 01 1D 6B 49 06 '{C' 0C 22 38 4E"},
    {"ImageRaster", [](OrvanReceipt* r) {
       // 9 x 2: the top row black at both ends, the bottom row all white.
       static const unsigned char px[] = {0, 255, 255, 255, 255, 255, 255, 255, 0,
                                          255, 255, 255, 255, 255, 255, 255, 255, 255};
       // Nine pixels need two bytes a row, with the leftmost pixel in the top bit. The ninth pixel
       // lands alone in the top bit of the second byte, so the black ends give 80 80 and the white
       // row 00 00. Stride 0 means the rows follow each other directly.
       orvan_receipt_image(r, px, 9, 2, 0, ORVAN_IMAGE_THRESHOLD);
     },
     "1D 76 30 00 02 00 02 00 80 80 00 00"},
    {"ImageStrideAndAlignment", [](OrvanReceipt* r) {
       // 3 x 1 read from rows 4 bytes apart; the fourth byte is not the picture's.
       static const unsigned char px[] = {255, 0, 255, 0};
       orvan_receipt_align(r, ORVAN_ALIGN_CENTER);
       // The three pixels white, black, white become the bits 010, padded with zeros to 40. The
       // black fourth byte would make it 50 if the stride were mistaken for the width.
       orvan_receipt_image(r, px, 3, 1, 4, ORVAN_IMAGE_THRESHOLD);
     },
     "1B 61 01 1D 76 30 00 01 00 01 00 40"},
    {"ImageColumns", [](OrvanReceipt* r) {
       static const unsigned char px[] = {0, 255};  // 2 x 1
       // Column mode prints bands 24 dots high, three bytes to a column, so one row of pixels is
       // filled up with white: 80 00 00 for the black column and 00 00 00 for the white one. Line
       // spacing is set to 24 (18 hex) so that bands would meet, and put back with 1B 32
       // afterwards.
       orvan_receipt_image(r, px, 2, 1, 0, ORVAN_IMAGE_COLUMNS | ORVAN_IMAGE_THRESHOLD);
     },
     "1B 33 18 1B 2A 21 02 00 80 00 00 00 00 00 0A 1B 32"},
};

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Composer, ExactBytes,
                         ::testing::ValuesIn(std::vector<BytesCase>(std::begin(kBytes), std::end(kBytes))),
                         [](const auto& p) { return std::string(p.param.name); });

// The expected count is the paper divided by the printed width of a cell, rounded down: 384 / 9
// gives 42 in font B, and 1024 / 36 gives 28 at triple width. The dots left over stay blank.
TEST(ComposerBytes, RuleFillsTheLineInCells) {
  struct Case {
    int paper;
    unsigned style;
    int width;
    const char* ch;
    int count;
    const char* setup;
  } cases[] = {
      {576, 0, 1, "-", 48, ""},           {384, 0, 1, "=", 32, ""},
      {576, ORVAN_STYLE_FONT_B, 1, "-", 64, "1B 4D 01"}, {384, ORVAN_STYLE_FONT_B, 1, "-", 42, "1B 4D 01"},
      {576, 0, 2, "*", 24, "1D 21 10"},   {1024, 0, 3, "-", 28, "1D 21 20"},
  };
  for (const Case& c : cases) {
    Receipt r(c.paper);
    orvan_receipt_style(r.r, c.style);
    orvan_receipt_size(r.r, c.width, 1);
    ASSERT_EQ(orvan_receipt_rule(r.r, c.ch), ORVAN_OK);
    // Repeat takes only the first byte of ch, so this table can hold ASCII characters only. The
    // ideograph below is checked by itself for that reason.
    EXPECT_EQ(Hex(r.body()), Hex(B(c.setup) + Repeat(c.ch[0], c.count) + "\n")) << c.paper << " " << c.ch;
  }
  // A CJK character is two cells wide.
  Receipt r(576);
  orvan_receipt_encoding(r.r, "gb18030");
  ASSERT_EQ(orvan_receipt_rule(r.r, "一"), ORVAN_OK);
  Bytes want = B("1C 26");
  // 576 dots hold 24 characters of 24 dots. Each is the pair D2 BB, and Chinese mode is switched
  // on once for the whole rule.
  for (int i = 0; i < 24; ++i) want += B("D2 BB");
  EXPECT_EQ(Hex(r.body()), Hex(want + "\n"));
}

// The gap is whatever remains of the line in whole cells: on 576 dots "Flat white" (10) and "3.40"
// (4) leave 34 spaces of 48.
TEST(ComposerBytes, LineStandsAtBothEdges) {
  struct Case {
    int paper;
    const char* left;
    const char* right;
    unsigned style;
    const char* expected;  // the line's text without its setup
  } cases[] = {
      {576, "Flat white", "3.40", 0, "Flat white                                  3.40"},
      {384, "Tea", "1.00", 0, "Tea                         1.00"},
      {576, "", "9.99", 0, "                                            9.99"},
      {576, "Left only", "", 0, "Left only"},
      // Font B on 384 dots: 42 cells; the right text ends in the last whole cell.
      {384, "B", "2", ORVAN_STYLE_FONT_B, "B                                        2"},
  };
  for (const Case& c : cases) {
    Receipt r(c.paper);
    orvan_receipt_style(r.r, c.style);
    ASSERT_EQ(orvan_receipt_line(r.r, c.left, c.right), ORVAN_OK) << orvan_receipt_error(r.r);
    Bytes body = r.body();
    // Drops the three bytes 1B 4D 01 that select font B, leaving only the printed line.
    if (c.style & ORVAN_STYLE_FONT_B) body = body.substr(3);
    std::string want = c.expected;
    // With an empty right text the composer still pads to the edge, so the table's "Left only" (9
    // cells) gets 39 spaces here. The fill divides by 12 because the one row with an empty right
    // text is in font A; such a row in font B would need 9 there.
    if (want.size() < static_cast<std::size_t>(c.paper / ((c.style & ORVAN_STYLE_FONT_B) ? 9 : 12)) &&
        std::string(c.right).empty()) {
      want += std::string(static_cast<std::size_t>(c.paper / 12) - want.size(), ' ');
    }
    EXPECT_EQ(body, want + "\n") << c.left << "|" << c.right;
  }
}

// A two-edge line fills the full width, so it is sent left-aligned: 1B 61 00 appears before it.
// The caller's centring survives and is sent again only when 'U' needs it. The 46 spaces and two
// letters make the 48 cells of the default paper.
TEST(ComposerBytes, LineIgnoresAlignmentAndRestoresIt) {
  Receipt r;
  orvan_receipt_align(r.r, ORVAN_ALIGN_CENTER);
  orvan_receipt_text(r.r, "T\n");
  orvan_receipt_line(r.r, "a", "b");
  orvan_receipt_text(r.r, "U\n");
  EXPECT_EQ(Hex(r.body()), Hex(B("1B 61 01 'T' 0A 1B 61 00 'a'") + Repeat(' ', 46) + B("'b' 0A 1B 61 01 'U' 0A")));
}

TEST(ComposerBytes, LongLineWrapsTheLeftTextAndKeepsTheRightOnItsLastLine) {
  Receipt r(384);  // 32 cells
  // A third word on the first line decides nothing here; " an" does: it would bring 30 cells to
  // 33. The price belongs to the last line alone, where 13 cells of text and 5 of price leave 14
  // spaces.
  ASSERT_EQ(orvan_receipt_line(r.r, "Large oat milk flat white with an extra shot", "12.80"), ORVAN_OK);
  // 32 cells: "Large oat milk flat white with" (30), then "an extra shot" and the price.
  EXPECT_EQ(r.body(), "Large oat milk flat white with\nan extra shot" + Repeat(' ', 32 - 13 - 5) + "12.80\n");
  // The last line of the left text must leave a space and the price.
  Receipt s(384);
  // The left text is 31 cells and would fit by itself, but a space and the price need 5 more, 36
  // in all. So "abcd" moves down to stand with the price, although the line above then ends early.
  ASSERT_EQ(orvan_receipt_line(s.r, "abcdefghijklmnopqrstuvwxyz abcd", "9.99"), ORVAN_OK);
  EXPECT_EQ(s.body(), "abcdefghijklmnopqrstuvwxyz\nabcd" + Repeat(' ', 32 - 4 - 4) + "9.99\n");
}

// Text is checked whole before anything is added: "ab" ahead of an ESC must not appear either.
// Offsets in the errors are bytes from the start of the string and point at the first byte of the
// bad sequence, so the cut-off character after "ok" is reported at byte 2.
TEST(ComposerBytes, RefusedElementsAddNoByteAndSayWhy) {
  struct Case {
    const char* name;
    std::function<int(OrvanReceipt*)> call;
    const char* error;  // the start of the text
  } cases[] = {
      {"encoding", [](OrvanReceipt* r) { return orvan_receipt_encoding(r, "utf-8"); }, "unknown encoding \"utf-8\""},
      {"encoding NULL", [](OrvanReceipt* r) { return orvan_receipt_encoding(r, nullptr); }, "encoding name is NULL"},
      {"style", [](OrvanReceipt* r) { return orvan_receipt_style(r, 0x10); }, "unknown style bits 0x10"},
      {"size 0", [](OrvanReceipt* r) { return orvan_receipt_size(r, 0, 1); }, "character size is 1 to 8"},
      {"size 9", [](OrvanReceipt* r) { return orvan_receipt_size(r, 1, 9); }, "character size is 1 to 8"},
      {"align", [](OrvanReceipt* r) { return orvan_receipt_align(r, 3); }, "alignment is left (0)"},
      {"text NULL", [](OrvanReceipt* r) { return orvan_receipt_text(r, nullptr); }, "text is NULL"},
      {"text ESC", [](OrvanReceipt* r) { return orvan_receipt_text(r, "ab\x1b@"); },
       "text holds the control character U+001B at byte 2"},
      {"text CR", [](OrvanReceipt* r) { return orvan_receipt_text(r, "a\r\n"); },
       "text holds the control character U+000D at byte 1"},
      {"text C1", [](OrvanReceipt* r) { return orvan_receipt_text(r, "\xC2\x85"); },
       "text holds the control character U+0085"},
      {"text DEL", [](OrvanReceipt* r) { return orvan_receipt_text(r, "\x7f"); }, "text holds the control character U+007F"},
      {"text not UTF-8", [](OrvanReceipt* r) { return orvan_receipt_text(r, "ok\xE2\x82"); },
       "text is not UTF-8 at byte 2"},
      {"overlong UTF-8", [](OrvanReceipt* r) { return orvan_receipt_text(r, "\xC0\xAF"); }, "text is not UTF-8 at byte 0"},
      {"surrogate", [](OrvanReceipt* r) { return orvan_receipt_text(r, "\xED\xA0\x80"); }, "text is not UTF-8 at byte 0"},
      {"line NULL", [](OrvanReceipt* r) { return orvan_receipt_line(r, "a", nullptr); }, "line's right text is NULL"},
      {"line LF", [](OrvanReceipt* r) { return orvan_receipt_line(r, "a\nb", "c"); },
       "line's left text holds the control character U+000A"},
      {"line tab", [](OrvanReceipt* r) { return orvan_receipt_line(r, "a", "\tc"); },
       "line's right text holds the control character U+0009"},
      {"rule two", [](OrvanReceipt* r) { return orvan_receipt_rule(r, "-="); }, "a rule is one character, not 2"},
      {"rule none", [](OrvanReceipt* r) { return orvan_receipt_rule(r, ""); }, "a rule is one character, not 0"},
      {"rule LF", [](OrvanReceipt* r) { return orvan_receipt_rule(r, "\n"); }, "rule character holds the control"},
      {"feed -1", [](OrvanReceipt* r) { return orvan_receipt_feed(r, -1); }, "a feed is 0 to 255 lines, not -1"},
      {"feed 256", [](OrvanReceipt* r) { return orvan_receipt_feed(r, 256); }, "a feed is 0 to 255 lines, not 256"},
      {"drawer pin", [](OrvanReceipt* r) { return orvan_receipt_drawer(r, 3, 100); }, "the drawer pin is 2 or 5, not 3"},
      {"drawer 0", [](OrvanReceipt* r) { return orvan_receipt_drawer(r, 2, 0); }, "the drawer pulse is 1 to 510 ms, not 0"},
      {"drawer 511", [](OrvanReceipt* r) { return orvan_receipt_drawer(r, 2, 511); }, "the drawer pulse is 1 to 510 ms"},
      {"raw NULL", [](OrvanReceipt* r) { return orvan_receipt_raw(r, nullptr, 3); }, "raw bytes is NULL"},
      {"raw empty", [](OrvanReceipt* r) { return orvan_receipt_raw(r, "x", 0); }, "raw bytes are empty"},
      {"qr NULL", [](OrvanReceipt* r) { return orvan_receipt_qr(r, nullptr, 3, 0, 0); }, "QR data is NULL"},
      {"qr empty", [](OrvanReceipt* r) { return orvan_receipt_qr(r, "x", 0, 0, 0); }, "QR data is empty"},
      {"qr module", [](OrvanReceipt* r) { return orvan_receipt_qr(r, "x", 1, 17, 0); }, "QR module is 1 to 16 dots, not 17"},
      {"qr level", [](OrvanReceipt* r) { return orvan_receipt_qr(r, "x", 1, 0, 5); }, "unknown QR level 5"},
      {"qr too wide", [](OrvanReceipt* r) { return orvan_receipt_qr(r, std::string(1000, 'x').c_str(), 1000, 6, 0); },
       "QR code needs "},
      {"barcode kind", [](OrvanReceipt* r) { return orvan_receipt_barcode(r, 99, "1", 0, 0, 0); },
       "unknown barcode symbology 99"},
      {"barcode NULL", [](OrvanReceipt* r) { return orvan_receipt_barcode(r, ORVAN_BARCODE_EAN13, nullptr, 0, 0, 0); },
       "barcode data is NULL"},
      {"barcode check digit",
       [](OrvanReceipt* r) { return orvan_receipt_barcode(r, ORVAN_BARCODE_EAN13, "4006381333932", 0, 0, 0); },
       "EAN-13 check digit is 1, not 2"},
      {"barcode length", [](OrvanReceipt* r) { return orvan_receipt_barcode(r, ORVAN_BARCODE_EAN13, "123", 0, 0, 0); },
       "EAN-13 takes 12 or 13 digits"},
      {"barcode height", [](OrvanReceipt* r) { return orvan_receipt_barcode(r, ORVAN_BARCODE_EAN8, "1234567", 256, 0, 0); },
       "barcode height is 1 to 255 dots, not 256"},
      {"barcode module", [](OrvanReceipt* r) { return orvan_receipt_barcode(r, ORVAN_BARCODE_EAN8, "1234567", 0, 7, 0); },
       "barcode module is 1 to 6 dots, not 7"},
      {"barcode text", [](OrvanReceipt* r) { return orvan_receipt_barcode(r, ORVAN_BARCODE_EAN8, "1234567", 0, 0, 5); },
       "unknown barcode text position 5"},
      {"barcode too wide",
       [](OrvanReceipt* r) { return orvan_receipt_barcode(r, ORVAN_BARCODE_CODE39, "ABCDEFGHIJ", 0, 6, 0); },
       "CODE39 barcode needs "},
      {"image NULL", [](OrvanReceipt* r) { return orvan_receipt_image(r, nullptr, 1, 1, 0, 0); }, "image pixels is NULL"},
      {"image empty", [](OrvanReceipt* r) { return orvan_receipt_image(r, reinterpret_cast<const unsigned char*>("x"), 0, 1, 0, 0); },
       "image size is 0 x 1"},
      {"image stride", [](OrvanReceipt* r) { return orvan_receipt_image(r, reinterpret_cast<const unsigned char*>("xx"), 2, 1, 1, 0); },
       "image stride 1 is less than its width 2"},
      {"image negative stride",
       [](OrvanReceipt* r) { return orvan_receipt_image(r, reinterpret_cast<const unsigned char*>("x"), 1, 1, -1, 0); },
       "image stride is negative"},
      {"image flags", [](OrvanReceipt* r) { return orvan_receipt_image(r, reinterpret_cast<const unsigned char*>("x"), 1, 1, 0, 4); },
       "unknown image flags 0x04"},
  };
  for (const Case& c : cases) {
    Receipt r;
    // Gives the receipt content beyond ESC @, so a refusal that dropped or changed earlier output
    // would be noticed as well as one that added bytes.
    orvan_receipt_text(r.r, "kept\n");
    const Bytes before = r.bytes();
    EXPECT_EQ(c.call(r.r), ORVAN_E_ARGUMENT) << c.name;
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix. The table may therefore leave off the tail of a long message.
    EXPECT_EQ(std::string(orvan_receipt_error(r.r)).rfind(c.error, 0), 0u)
        << c.name << ": " << orvan_receipt_error(r.r);
    EXPECT_EQ(Hex(r.bytes()), Hex(before)) << c.name;
    // The next success clears the text.
    EXPECT_EQ(orvan_receipt_text(r.r, "x"), ORVAN_OK);
    EXPECT_STREQ(orvan_receipt_error(r.r), "") << c.name;
  }
}

// Each row is tried at its limit, which must be stored completely, and then with one character
// more, which must be refused with the exact count. The unit in the message shows which of the
// three encodings the composer chose for the data.
TEST(ComposerQr, TheLargestDataEachLevelHoldsAndOneMore) {
  // Version 40 at one dot a module is 177 dots wide: the paper never limits it.
  struct Case {
    int level;
    char fill;  // '7': numeric, 'A': alphanumeric, 'a': bytes
    std::size_t most;
    const char* unit;
  } cases[] = {
      {ORVAN_QR_L, '7', 7089, "digits"}, {ORVAN_QR_L, 'A', 4296, "alphanumeric characters"},
      {ORVAN_QR_L, 'a', 2953, "bytes"},  {ORVAN_QR_M, '7', 5596, "digits"},
      {ORVAN_QR_M, 'A', 3391, "alphanumeric characters"}, {ORVAN_QR_M, 'a', 2331, "bytes"},
      {ORVAN_QR_Q, '7', 3993, "digits"}, {ORVAN_QR_Q, 'A', 2420, "alphanumeric characters"},
      {ORVAN_QR_Q, 'a', 1663, "bytes"},  {ORVAN_QR_H, '7', 3057, "digits"},
      {ORVAN_QR_H, 'A', 1852, "alphanumeric characters"}, {ORVAN_QR_H, 'a', 1273, "bytes"},
  };
  // Indexed by the level constant, which runs from 1 for L to 4 for H. The '?' fills index 0,
  // which selects the default level in the calls above.
  const char* names = "?LMQH";
  for (const Case& c : cases) {
    Receipt r(1024);
    const std::string most(c.most, c.fill);
    EXPECT_EQ(orvan_receipt_qr(r.r, most.data(), most.size(), 1, c.level), ORVAN_OK)
        << names[c.level] << " " << c.fill << ": " << orvan_receipt_error(r.r);
    // The stored data is all of it, its length in the header.
    const std::size_t stored = most.size() + 3;
    EXPECT_NE(r.bytes().find(std::string("\x1d(k") + static_cast<char>(stored & 0xFF) +
                             static_cast<char>(stored >> 8) + "1P0" + most),
              std::string::npos);
    // Taken after the accepted code, so the refused one has to leave that code in place.
    const Bytes before = r.bytes();
    const std::string more(c.most + 1, c.fill);
    EXPECT_EQ(orvan_receipt_qr(r.r, more.data(), more.size(), 1, c.level), ORVAN_E_ARGUMENT);
    EXPECT_EQ(std::string(orvan_receipt_error(r.r)),
              std::string("QR level ") + names[c.level] + " holds at most " + std::to_string(c.most) + " " + c.unit +
                  ", not " + std::to_string(c.most + 1));
    EXPECT_EQ(r.bytes(), before);
  }
  // Data that needs the byte mode is counted in bytes, however dense it looks.
  Receipt r(1024);
  // One lowercase letter among digits forces byte mode for all of the data. 2331 is exactly the
  // byte limit at level M, so the extra '7' is refused, though 2332 plain digits would be far
  // below 5596.
  std::string mixed(2331, '7');
  mixed[1000] = 'a';
  EXPECT_EQ(orvan_receipt_qr(r.r, mixed.data(), mixed.size(), 1, ORVAN_QR_M), ORVAN_OK);
  mixed += '7';
  EXPECT_EQ(orvan_receipt_qr(r.r, mixed.data(), mixed.size(), 1, ORVAN_QR_M), ORVAN_E_ARGUMENT);
}

TEST(ComposerQr, ASymbolWiderThanThePaperIsRefusedWithItsWidth) {
  // 100 bytes at M need version 6 (41 modules; version 5 holds 84): 41 x 6 = 246 dots fit 256, x 7 = 287 do not.
  const std::string data(100, 'a');
  // Only the symbol itself is measured, without a quiet zone: four blank modules on each side
  // would make 49 x 6 = 294 dots, and this code would not fit.
  Receipt fits(256);
  EXPECT_EQ(orvan_receipt_qr(fits.r, data.data(), data.size(), 6, ORVAN_QR_M), ORVAN_OK) << orvan_receipt_error(fits.r);
  Receipt wide(256);
  EXPECT_EQ(orvan_receipt_qr(wide.r, data.data(), data.size(), 7, ORVAN_QR_M), ORVAN_E_ARGUMENT);
  EXPECT_EQ(std::string(orvan_receipt_error(wide.r)),
            "QR code needs 287 dots (version 6, 41 modules of 7), wider than the paper (256 dots)");
}

TEST(ComposerBytes, PaperWidths) {
  // Accepted widths are the multiples of 8 from 256 to 1024, and 0 for the default.
  for (int dots : {256, 264, 384, 576, 1016, 1024, 0}) {
    OrvanReceipt* r = orvan_receipt_new(dots);
    EXPECT_NE(r, nullptr) << dots;
    orvan_receipt_free(r);
  }
  // The refused widths fail in different ways: 248 and 1032 are multiples of 8 but out of range,
  // while 257 and 380 are in range but not multiples. The huge value is a multiple of 8 far beyond
  // the limit.
  for (int dots : {-8, 8, 248, 255, 257, 380, 1025, 1032, 1 << 30}) EXPECT_EQ(orvan_receipt_new(dots), nullptr) << dots;
}

TEST(ComposerBytes, NullReceiptIsAnArgumentErrorEverywhere) {
  const unsigned char px[1] = {0};
  EXPECT_EQ(orvan_receipt_encoding(nullptr, "cp437"), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_style(nullptr, 0), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_size(nullptr, 1, 1), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_align(nullptr, 0), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_text(nullptr, "a"), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_line(nullptr, "a", "b"), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_rule(nullptr, "-"), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_feed(nullptr, 1), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_barcode(nullptr, ORVAN_BARCODE_EAN8, "1234567", 0, 0, 0), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_qr(nullptr, "a", 1, 0, 0), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_image(nullptr, px, 1, 1, 0, 0), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_cut(nullptr, 0), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_drawer(nullptr, 2, 100), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_raw(nullptr, "a", 1), ORVAN_E_ARGUMENT);
  // Starts at a value no empty result would have, so the check below fails if the call returns
  // null without setting the length.
  std::size_t n = 99;
  EXPECT_EQ(orvan_receipt_bytes(nullptr, &n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(orvan_receipt_unmapped(nullptr), 0u);
  // This has to be an ASSERT, because strlen on the next line would crash on a null pointer.
  ASSERT_NE(orvan_receipt_error(nullptr), nullptr);
  EXPECT_GT(std::strlen(orvan_receipt_error(nullptr)), 0u);
  // Passes by not crashing. Receipt's destructor depends on it when the composer has refused a
  // width.
  orvan_receipt_free(nullptr);
  Receipt r;
  // The length is optional: a caller may ask for the pointer alone.
  EXPECT_NE(orvan_receipt_bytes(r.r, nullptr), nullptr);
}

TEST(ComposerBytes, UnmappedCountsEveryQuestionMark) {
  Receipt r;
  orvan_receipt_text(r.r, "€ and ™ and Ж\n");  // none of them in cp437
  // The count goes by characters, not bytes: each of the three is two or three bytes of UTF-8 but
  // prints as one question mark.
  EXPECT_EQ(orvan_receipt_unmapped(r.r), 3u);
  orvan_receipt_encoding(r.r, "cp866");
  orvan_receipt_text(r.r, "Ж");
  // The letter exists in cp866, so nothing is added. The count also keeps its earlier value, as
  // changing the encoding does not reset it.
  EXPECT_EQ(orvan_receipt_unmapped(r.r), 3u);
  orvan_receipt_rule(r.r, "€");  // a whole line of them
  // The rule counts each printed cell, 48 on the default paper, and not the one character passed
  // in.
  EXPECT_EQ(orvan_receipt_unmapped(r.r), 3u + 48u);
  orvan_receipt_line(r.r, "€", "€");
  // One for each side of the line. The spaces between them are not counted.
  EXPECT_EQ(orvan_receipt_unmapped(r.r), 3u + 48u + 2u);
}

// ------------------------------------------------------------ wrapping

// The printer as far as line widths go: which bytes are commands, which
// characters, and how wide each prints.
struct PrintedLine {
  int dots = 0;
  std::u32string text;  // '?' for what the model does not decode
};

// Walks the bytes with the printer's state: font width, width multiplier and Chinese mode carry
// over from line to line until a command changes them. It understands only what text output sends.
// Commands with longer arguments, such as those for QR codes, barcodes, images or cuts, would be
// read as characters, so it must be given receipts of text alone.
std::vector<PrintedLine> PrintedLines(const Bytes& b, int* failures) {
  std::vector<PrintedLine> lines(1);
  int font = 12, width = 1;
  bool chinese = false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0x1B || c == 0x1D) {
      const unsigned char k = static_cast<unsigned char>(b[i + 1]);
      if (c == 0x1B && k == 'M') font = b[i + 2] ? 9 : 12;
      // The width sits in bits 4 to 6 as one less than its value, so 12 hex gives 2. The height in
      // the low bits has no effect on how much fits a line.
      if (c == 0x1D && k == '!') width = ((static_cast<unsigned char>(b[i + 2]) >> 4) & 7) + 1;
      // ESC @ is two bytes, the other commands handled here three. The loop's own increment
      // accounts for one of them.
      if (c == 0x1B && k == '@') i += 1;
      else i += 2;
      continue;
    }
    // 1C 26 switches Chinese mode on and 1C 2E switches it off. Both are two bytes.
    if (c == 0x1C) {
      chinese = b[i + 1] == '&';
      i += 1;
      continue;
    }
    if (c == '\n') {
      lines.emplace_back();
      continue;
    }
    // ASCII stays one byte in Chinese mode, so only a lead byte from 81 up starts a pair. The pair
    // is 24 dots wide in either font, and its second byte must be skipped because it can look like
    // an ordinary character.
    if (chinese && c >= 0x81) {
      lines.back().dots += 24 * width;
      lines.back().text += U'\u4E00';  // any ideograph
      i += 1;
      continue;
    }
    // Counts control bytes the model cannot place. A tab is one of them, since there are no tab
    // stops here, so tabs are tested by their bytes instead.
    if (c < 0x20) ++*failures;
    lines.back().dots += font * width;
    lines.back().text += static_cast<char32_t>(c);
  }
  // A final line feed leaves an empty entry behind that never printed. Empty lines in the middle
  // are kept, so callers can detect them.
  if (lines.back().text.empty()) lines.pop_back();
  return lines;
}

// Checks rules instead of fixed output for twelve combinations of paper, size and font: no line is
// too wide, none begins or ends with a space, none breaks earlier than it had to, and no character
// is lost.
TEST(ComposerWrapping, MixedCjkAndLatinFitAndFillTheLine) {
  // Words of Latin letters and runs of ideographs, with single spaces.
  const char* words[] = {"Receipt", "中文", "of", "北京烤鸭店", "the", "day", "一二三四五六七八九十一二三四五六七八",
                         "Supercalifragilisticexpialidocious", "x", "茶", "and", "coffee"};
  std::string text;
  for (int rep = 0; rep < 6; ++rep) {
    for (const char* w : words) {
      if (!text.empty()) text += ' ';
      text += w;
    }
  }
  for (int paper : {384, 576}) {
    for (int size = 1; size <= 3; ++size) {
      for (unsigned style : {0u, static_cast<unsigned>(ORVAN_STYLE_FONT_B)}) {
        Receipt r(paper);
        orvan_receipt_encoding(r.r, "gb18030");
        orvan_receipt_style(r.r, style);
        orvan_receipt_size(r.r, size, size);
        ASSERT_EQ(orvan_receipt_text(r.r, (text + "\n").c_str()), ORVAN_OK);
        int failures = 0;
        const auto lines = PrintedLines(r.bytes(), &failures);
        // Stops here because the widths mean nothing once the model has met a byte it does not
        // know.
        ASSERT_EQ(failures, 0);
        const int cell = (style ? 9 : 12) * size;
        std::u32string joined;
        for (std::size_t l = 0; l < lines.size(); ++l) {
          SCOPED_TRACE(testing::Message() << "paper " << paper << " size " << size << " style " << style << " line " << l);
          EXPECT_LE(lines[l].dots, paper);
          // ASSERT, not EXPECT: front() and back() below are undefined on an empty string.
          ASSERT_FALSE(lines[l].text.empty());
          EXPECT_NE(lines[l].text.front(), U' ');
          EXPECT_NE(lines[l].text.back(), U' ');
          if (l + 1 < lines.size()) {
            // Greedy: the next line's first piece would not have fitted. A
            // piece is a word, or one ideograph.
            const std::u32string& next = lines[l + 1].text;
            int piece = 0;
            if (next.front() == U'\u4E00') {
              // An ideograph is a piece by itself, as a break is allowed between any two. Its
              // width depends on the size but not on the font, unlike cell.
              piece = 24 * size;
            } else {
              for (char32_t ch : next) {
                if (ch == U' ' || ch == U'\u4E00') break;
                piece += cell;
              }
            }
            const bool word_breaks_alone = piece > paper;  // only a word longer than a line is cut
            if (!word_breaks_alone) {
              // Words are one space apart and no two CJK words meet, so only a
              // break between two ideographs had no space in the text.
              const bool cjk_join = next.front() == U'\u4E00' && lines[l].text.back() == U'\u4E00';
              // The space dropped at the break is added back before judging. On 384 dots in font A
              // at size 1 the first line ends with "the" at 360 dots; a space (12) and "day" (36)
              // would make 408, so the break was needed. Between two ideographs there was no space
              // to add.
              EXPECT_GT(lines[l].dots + (cjk_join ? 0 : cell) + piece, paper);
            }
          }
          // Spaces are left out on both sides of the comparison, since those at a break are
          // rightly missing from the output.
          for (char32_t ch : lines[l].text)
            if (ch != U' ') joined += ch;
        }
        // Nothing lost and nothing added: the same characters in order, each
        // ideograph as the model's one.
        std::u32string want;
        for (std::size_t k = 0; k < text.size();) {
          const unsigned char c = static_cast<unsigned char>(text[k]);
          if (c < 0x80) {
            if (c != ' ') want += static_cast<char32_t>(c);
            ++k;
          } else {
            want += U'\u4E00';
            k += 3;  // every ideograph here is three bytes of UTF-8
          }
        }
        EXPECT_TRUE(joined == want) << "characters lost or added";
      }
    }
  }
}

// The break falls at the last space that fits: at double width 384 dots hold 16 cells, so "the
// quick brown" (15) stays and "fox" goes down. Only a word longer than a whole line is cut, as the
// 36-character one is after 32. Runs of spaces inside a line are kept.
TEST(ComposerWrapping, LatinBreaksAtSpacesAndCutsOnlyOverlongWords) {
  struct Case {
    int paper;
    int size;
    const char* text;
    const char* lines;  // '|' between printed lines
  } cases[] = {
      {384, 1, "the quick brown fox jumps over the lazy dog", "the quick brown fox jumps over|the lazy dog"},
      {384, 2, "the quick brown fox jumps", "the quick brown|fox jumps"},
      {384, 1, "abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345|6789"},
      {384, 1, "a    b", "a    b"},
      // Spaces at the break are dropped, on both sides.
      {384, 1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa    bbb", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa|bbb"},
      // Exactly 32 cells fit.
      {384, 1, "abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
      {576, 3, "one two three four five six", "one two three|four five six"},
  };
  for (const Case& c : cases) {
    Receipt r(c.paper);
    orvan_receipt_size(r.r, c.size, 1);
    ASSERT_EQ(orvan_receipt_text(r.r, c.text), ORVAN_OK);
    std::string body = r.body();
    // Drops the three bytes of the size command, which is sent only when the size is not 1.
    if (c.size > 1) body = body.substr(3);
    // The texts have no final line feed, so the last line stays open and each '|' stands for a
    // break the composer put in itself.
    for (char& ch : body)
      if (ch == '\n') ch = '|';
    EXPECT_EQ(body, c.lines) << c.text;
  }
}

TEST(ComposerWrapping, AnOpenLineBreaksBeforeAWordThatDoesNotFit) {
  Receipt r(384);
  orvan_receipt_text(r.r, "Total due today:");  // 16 cells
  orvan_receipt_text(r.r, "EUR1234567890123456");  // 19 more do not fit
  // The composer remembers how far the open line reaches between calls: 16 + 19 = 35 cells exceed
  // 32. The break comes before the second text even though no space separates the two.
  EXPECT_EQ(r.body(), "Total due today:\nEUR1234567890123456");
  // A full line and a paragraph's end: one line feed, no empty line.
  Receipt s(384);
  orvan_receipt_text(s.r, (Repeat('a', 32) + " \nb").c_str());
  // The 32 letters fill the line and the space after them is dropped. The text's own line feed
  // then ends that line, and a wrap for the full line must not add a second one.
  EXPECT_EQ(s.body(), Repeat('a', 32) + "\nb");
}

TEST(ComposerWrapping, TabsAdvanceToTheNextStop) {
  Receipt r(384);
  // Stops every 8 cells: "abc" then a tab to cell 8, "d" at 8, then tab to 16, ...
  ASSERT_EQ(orvan_receipt_text(r.r, "abc\td\te\tf\tg"), ORVAN_OK);
  // Cell 24 + "f" = 25, the tab to 32 ends the line: "g" wraps.
  EXPECT_EQ(r.body(), "abc\td\te\tf\ng");
  // The stops stay 96 dots apart at double width: "ab" (48 dots) then a tab
  // to 96, "cd" to 144, a tab to 192, ... 8 such pieces fit 384 dots.
  Receipt wide(384);
  orvan_receipt_size(wide.r, 2, 1);
  ASSERT_EQ(orvan_receipt_text(wide.r, "ab\tcd\tef\tgh\tij"), ORVAN_OK);
  // Four pieces end at 48, 144, 240 and 336 dots, and the tab after "gh" reaches 384, so "ij"
  // wraps. The literal is split after \x10 because the compiler would read the following "ab" as
  // more hex digits.
  EXPECT_EQ(wide.body(), "\x1d!\x10" "ab\tcd\tef\tgh\nij");
}

// ------------------------------------------------------------- threads

TEST(ComposerThreads, ReceiptsOnDifferentThreadsNeedNoLock) {
  // Builds one receipt from its seed alone, so equal seeds must give equal bytes. The seeds vary
  // paper and encoding, and i % 16 goes through every combination of the four style bits. The
  // receipt lives and dies inside the call, so no handle is shared between threads.
  auto compose = [](int seed) {
    Receipt r(seed % 2 ? 384 : 576);
    orvan_receipt_encoding(r.r, seed % 3 ? "cp858" : "gb18030");
    for (int i = 0; i < 50; ++i) {
      orvan_receipt_style(r.r, static_cast<unsigned>(i % 16));
      orvan_receipt_text(r.r, "Über 中文 € item with a long description to wrap\n");
      orvan_receipt_line(r.r, "Item", "1.00 €");
      orvan_receipt_qr(r.r, "https://example.com/r/1042", 26, 4, 0);
      orvan_receipt_barcode(r.r, ORVAN_BARCODE_CODE128, "ABC-12345678", 0, 0, 0);
    }
    return r.bytes();
  };
  // The reference results are made one after another before any thread starts. State shared
  // between receipts inside the library would then show as a difference.
  std::vector<Bytes> alone;
  for (int t = 0; t < 8; ++t) alone.push_back(compose(t));
  // Sized in advance so that each thread writes only its own element and the vector never moves
  // while they run.
  std::vector<Bytes> together(8);
  std::vector<std::thread> threads;
  // t is captured by value: the loop changes it while threads are starting, and a reference could
  // send two of them to the same element.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { together[t] = compose(t); });
  // All threads must be joined before the results are read, and before the vector of threads is
  // destroyed, which would end the program if one were still joinable.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(together[t], alone[t]) << t;
}

}  // namespace
