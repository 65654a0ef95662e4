// Barcodes and QR codes as the renderer draws them, read back by a real
// scanner (zbar): composer payload -> bitmap -> decoded text.
#include <gtest/gtest.h>
#include <zbar.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "escaped.h"
#include "receipt/barcode.h"
#include "receipt/qr.h"
#include "symbols.h"

namespace orvan::render {
namespace {

using receipt::Symbology;
using S = Symbology;
using test::Escaped;

// A literal with the NULs inside it.
template <std::size_t N>
std::string Lit(const char (&s)[N]) {
  // N counts the literal's closing NUL, so N - 1 drops just that one. Lit("a\0b") has N = 4 and
  // gives three characters, where a plain std::string(s) would stop at the first NUL and give one.
  return std::string(s, N - 1);
}

// The pointer borrows the string's storage, so the string has to outlive the call that reads it; a
// temporary lasts to the end of the full expression, which is enough for a direct argument. Length
// is passed separately, since the bytes may hold NULs.
const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// One symbol as zbar reports it, copied out so that it outlives the scanner and image. The
// modifiers are a bit mask indexed by zbar's modifier numbers, hence tests of the form 1u <<
// ZBAR_MOD_GS1.
struct Decoded {
  zbar::zbar_symbol_type_t type;
  std::string data;
  unsigned modifiers;
};

// Only SYMBOLOGIES enabled, every length allowed, QR data as its raw bytes.
std::vector<Decoded> Scan(const Bitmap& b, int quiet, std::vector<zbar::zbar_symbol_type_t> symbologies) {
  // quiet is in dots, not modules, and is added on both sides, so callers scale it by the module
  // size. A barcode's bars run up to the bitmap's edges, and a reader needs white beyond them to
  // find the start and stop.
  const int w = b.width + 2 * quiet;
  const int h = b.height + 2 * quiet;
  // The canvas starts all white (255) and only black dots are written below, so the margin needs
  // no drawing of its own. The cast comes before the multiplication so that it is done in size_t
  // rather than int.
  std::vector<unsigned char> grey(static_cast<std::size_t>(w) * h, 255);
  for (int y = 0; y < b.height; ++y) {
    for (int x = 0; x < b.width; ++x) {
      if (b.at(x, y)) grey[static_cast<std::size_t>(y + quiet) * w + x + quiet] = 0;
    }
  }
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  // ZBAR_NONE applies the setting to all symbologies at once. This has to come before the loop:
  // run afterwards, it would switch off what the loop had just enabled.
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  for (const auto s : symbologies) {
    zbar::zbar_image_scanner_set_config(scanner, s, zbar::ZBAR_CFG_ENABLE, 1);
    // Short symbols are among the cases, such as ITF "12" and a one-digit QR code, and a decoder's
    // own minimum length could drop them without a word.
    zbar::zbar_image_scanner_set_config(scanner, s, zbar::ZBAR_CFG_MIN_LEN, 0);
    zbar::zbar_image_scanner_set_config(scanner, s, zbar::ZBAR_CFG_BINARY, 1);
  }
  zbar::zbar_image_t* image = zbar::zbar_image_create();
  // Y800 is one grey byte per pixel with no row padding, which is just how the vector above is
  // laid out.
  zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image, static_cast<unsigned>(w), static_cast<unsigned>(h));
  // With no cleanup handler the image only refers to grey's memory. The vector must stay alive and
  // unresized until the image is destroyed, which happens below before grey goes out of scope.
  zbar::zbar_image_set_data(image, grey.data(), grey.size(), nullptr);
  std::vector<Decoded> found;
  // zbar returns the number of symbols, 0 for none and a negative value for an error. Both of the
  // latter leave the vector empty, so callers see a failed scan as no symbols found.
  if (zbar::zbar_scan_image(scanner, image) > 0) {
    for (const zbar::zbar_symbol_t* s = zbar::zbar_image_first_symbol(image); s; s = zbar::zbar_symbol_next(s)) {
      // The text is built from pointer and length because decoded data may contain NULs. It is
      // copied here since the symbols belong to the image and go away with it.
      found.push_back({zbar::zbar_symbol_get_type(s),
                       std::string(zbar::zbar_symbol_get_data(s), zbar::zbar_symbol_get_data_length(s)),
                       zbar::zbar_symbol_get_modifiers(s)});
    }
  }
  // Nothing from zbar is used past this point; the results hold their own strings.
  zbar::zbar_image_destroy(image);
  zbar::zbar_image_scanner_destroy(scanner);
  return found;
}

// What zbar calls each symbology, and what it must be told to look for:
// UPC-A is read as a kind of EAN-13.
struct Reader {
  // The type the one found symbol must report, which can be narrower than what is enabled: for
  // UPC-A two decoders are switched on, but a result reported as EAN-13 still fails.
  zbar::zbar_symbol_type_t type;
  std::vector<zbar::zbar_symbol_type_t> enable;
};
Reader ReaderFor(Symbology s) {
  switch (s) {
    case S::UpcA:
      return {zbar::ZBAR_UPCA, {zbar::ZBAR_UPCA, zbar::ZBAR_EAN13}};
    case S::UpcE:
      return {zbar::ZBAR_UPCE, {zbar::ZBAR_UPCE}};
    case S::Ean13:
      return {zbar::ZBAR_EAN13, {zbar::ZBAR_EAN13}};
    case S::Ean8:
      return {zbar::ZBAR_EAN8, {zbar::ZBAR_EAN8}};
    case S::Code39:
      return {zbar::ZBAR_CODE39, {zbar::ZBAR_CODE39}};
    case S::Itf:
      return {zbar::ZBAR_I25, {zbar::ZBAR_I25}};
    case S::Codabar:
      return {zbar::ZBAR_CODABAR, {zbar::ZBAR_CODABAR}};
    case S::Code93:
      return {zbar::ZBAR_CODE93, {zbar::ZBAR_CODE93}};
    case S::Code128:
      // CODE128 leaves the switch and is answered by the return below, so the function returns on
      // all paths. With no default label, a compiler can still warn when a Symbology has no case.
      break;
  }
  return {zbar::ZBAR_CODE128, {zbar::ZBAR_CODE128}};
}

// The results of one BarcodeBitmap call, kept together. When ok is false, error holds the reason
// and the other fields keep their defaults unless the renderer wrote to them.
struct Drawn {
  bool ok = false;
  Bitmap bitmap;
  std::string hri, error;
};

// Calls the renderer directly, without the composer, so a test can give it hand-written payloads
// or ones the composer would not send. At the default module of 2, tests that scan the result pass
// a quiet margin of 24 dots, which is 12 modules.
Drawn Draw(int m, const std::string& payload, int module = 2, int height = 80) {
  Drawn d;
  d.ok = BarcodeBitmap(m, Bytes(payload), payload.size(), module, height, &d.bitmap, &d.hri, &d.error);
  return d;
}

// The payload the composer sends for DATA, drawn and scanned: the one symbol
// found, its text.
std::string ComposedAndScanned(Symbology s, const std::string& data, int module, std::string* hri = nullptr) {
  // Failures come back as text in place of the decoded data. A single EXPECT_EQ in the caller then
  // shows which step went wrong: the composer, the renderer, the number of symbols or their type.
  std::string payload, why;
  if (!receipt::PrepareBarcode(s, data, &payload, &why)) return "composer refused: " + why;
  const Drawn d = Draw(receipt::GsKNumber(s), payload, module);
  if (!d.ok) return "renderer refused: " + d.error;
  if (hri != nullptr) *hri = d.hri;
  const Reader reader = ReaderFor(s);
  // Twelve modules of white on each side cover the widest quiet zone these symbologies ask for,
  // EAN-13's eleven on the left. The margin grows with the module, since a quiet zone is measured
  // in modules.
  const auto found = Scan(d.bitmap, 12 * module, reader.enable);
  // More than one symbol is as much a failure as none: it would mean that part of the picture also
  // reads as something else.
  if (found.size() != 1) return std::to_string(found.size()) + " symbols found";
  // The type is checked before the text, because the same digits could come back from a different
  // symbology and look right.
  if (found[0].type != reader.type) return std::string("read as ") + zbar::zbar_get_symbol_name(found[0].type);
  return found[0].data;
}

// The scanned text differs from the data only where a check digit was added or a number system
// filled in. For 400638133393 the digits in odd places sum to 20 and those in even places to 23;
// 20 + 3 * 23 = 89, so the check digit is 1. UPC-E 123456 stands for 01234500006, whose check
// digit is 5, giving 01234565.
TEST(BarcodeBitmap, ComposerPayloadsScanToTheirData) {
  struct {
    Symbology symbology;
    std::string data;
    std::string scanned;
  } const cases[] = {
      // Check digits from the symbols printed on real goods.
      {S::Ean13, "400638133393", "4006381333931"},
      {S::Ean13, "5901234123457", "5901234123457"},
      {S::UpcA, "03600029145", "036000291452"},
      {S::Ean8, "9638507", "96385074"},
      {S::UpcE, "0123456", "01234565"},
      {S::UpcE, "123456", "01234565"},
      {S::UpcE, "01234565", "01234565"},
      {S::Code39, "ABC-12.$/+% X", "ABC-12.$/+% X"},
      {S::Code39, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%"},
      {S::Itf, "12", "12"},
      {S::Itf, "0123456789", "0123456789"},
      {S::Itf, "98765432109876", "98765432109876"},
      {S::Codabar, "A0123456789-$:/.+B", "A0123456789-$:/.+B"},
      {S::Codabar, "C1D", "C1D"},
      {S::Codabar, "D40156C", "D40156C"},
      {S::Code93, "CODE 93", "CODE 93"},
      {S::Code93, "Hello, world!", "Hello, world!"},
      {S::Code93, Lit("a\0b\x1b\x7f{|}~`@[\\]^_:;<=>?"), Lit("a\0b\x1b\x7f{|}~`@[\\]^_:;<=>?")},
      {S::Code128, "ABC123456789xyz", "ABC123456789xyz"},
      {S::Code128, "{", "{"},
      {S::Code128, "a{b{{c", "a{b{{c"},
      {S::Code128, "\x01\x02" "ABC\x1f", "\x01\x02" "ABC\x1f"},
      {S::Code128, "123456789012", "123456789012"},
      {S::Code128, "12345", "12345"},
      {S::Code128, "abc\x01" "def\x02" "g", "abc\x01" "def\x02" "g"},
      {S::Code128, "X1234Y5678z", "X1234Y5678z"},
      {S::Code128, "\x1b{a", "\x1b{a"},
  };
  for (const auto& c : cases) {
    // An even and an odd module size, so that bar widths derived from the module are tried with
    // both.
    for (const int module : {2, 3}) {
      EXPECT_EQ(ComposedAndScanned(c.symbology, c.data, module), c.scanned)
          << receipt::SymbologyName(c.symbology) << " " << Escaped(c.data) << " module " << module;
    }
  }
}

// Every ASCII character through CODE93's shifts and CODE128's three sets.
TEST(BarcodeBitmap, EveryAsciiCharacterScans) {
  std::string ascii;
  // The string begins with a NUL, which push_back stores like any other character; the payload and
  // the decoded text must both carry it by length.
  for (int c = 0; c < 128; ++c) ascii.push_back(static_cast<char>(c));
  EXPECT_EQ(ComposedAndScanned(S::Code93, ascii, 2), ascii);
  EXPECT_EQ(ComposedAndScanned(S::Code128, ascii, 2), ascii);
  // Backwards, the data runs from lower case through upper case and digits to control characters,
  // so the changes between CODE128's sets are met in the opposite order.
  std::string reversed(ascii.rbegin(), ascii.rend());
  EXPECT_EQ(ComposedAndScanned(S::Code128, reversed, 2), reversed);
}

// Each CODE128 value 0-102 in the sets that carry it: set B's printable
// characters, set A's control characters, set C's hundred pairs, and the
// function codes zbar shows (FNC1 as GS) or reads past, which still count in
// the check character it verifies.
TEST(BarcodeBitmap, EveryCode128ValueScans) {
  // The payloads here are written by hand and go straight to the renderer, so this test chooses
  // the code set for each value rather than leaving that to the composer.
  std::string b = "{B", b_text;
  for (int c = 0x20; c < 0x80; ++c) {
    // A single { starts a code in the payload, so the character itself is sent as {{ while the
    // expected text has it once.
    if (c == '{') b.push_back('{');
    b.push_back(static_cast<char>(c));
    b_text.push_back(static_cast<char>(c));
  }
  // Set A covers 0x00 to 0x5F. The brace is 0x7B, outside that range, so nothing needs doubling
  // here.
  std::string a = "{A", a_text;
  for (int c = 0; c < 0x60; ++c) {
    a.push_back(static_cast<char>(c));
    a_text.push_back(static_cast<char>(c));
  }
  // In set C each payload byte is a value from 0 to 99 and prints as two digits. Value 7 is the
  // single byte 0x07 and reads back as "07", which is why the tens digit is added even when it is
  // zero.
  std::string cc = "{C", c_text;
  for (int v = 99; v >= 0; --v) {
    cc.push_back(static_cast<char>(v));
    c_text += std::to_string(v / 10) + std::to_string(v % 10);
  }
  // In these payloads {A, {B and {C change the set, {S shifts the next character only, and {1 to
  // {4 are the function codes. So {AX{C\x01\x02{BY{C\x03 reads as X, 01, 02, Y, 03. Some literals
  // are split in two because a hex escape would otherwise take the letters after it as more hex
  // digits.
  struct {
    std::string payload, text;
  } const cases[] = {
      {b, b_text},
      {a, a_text},
      {cc, c_text},
      {"{AAB{1CD", "AB\x1d" "CD"},
      {"{C\x0c{1\x22", "12\x1d" "34"},
      {"{BAB{2CD{3EF", "ABCDEF"},
      // FNC4 is 100 in B and 101 in A: as the code change to the other set
      // the letters after it would read differently.
      {"{Bab{4cd", "abcd"},
      {"{AAB{4\x01", "AB\x01"},
      {"{Bab{S\x01" "cd", "ab\x01" "cd"},
      {"{A\x01{S" "a\x02", "\x01" "a\x02"},
      {"{A\x01{S{{\x02", "\x01{\x02"},
      {"{AX{C\x01\x02{BY{C\x03", "X0102Y03"},
  };
  for (const auto& c : cases) {
    const Drawn d = Draw(73, c.payload);
    // ASSERT rather than EXPECT: without a drawn bitmap there is nothing to scan, and the lines
    // below index into the scan's result.
    ASSERT_TRUE(d.ok) << Escaped(c.payload) << ": " << d.error;
    const auto found = Scan(d.bitmap, 24, {zbar::ZBAR_CODE128});
    ASSERT_EQ(found.size(), 1u) << Escaped(c.payload);
    EXPECT_EQ(Escaped(found[0].data), Escaped(c.text)) << Escaped(c.payload);
  }
  // FNC1 first marks GS1 data.
  const Drawn gs1 = Draw(73, "{C{1\x01\x02");
  ASSERT_TRUE(gs1.ok) << gs1.error;
  const auto found = Scan(gs1.bitmap, 24, {zbar::ZBAR_CODE128});
  ASSERT_EQ(found.size(), 1u);
  // Unlike an FNC1 in the middle of the data, which reads as GS, a leading one adds no character
  // to the text. It shows up only in the modifiers checked next.
  EXPECT_EQ(found[0].data, "0102");
  EXPECT_TRUE(found[0].modifiers & (1u << zbar::ZBAR_MOD_GS1));
}

// Each digit in each place, so every L, G and R pattern and every parity of
// the leading EAN-13 digit and the UPC-E check digit is read.
TEST(BarcodeBitmap, EveryDigitInEveryPlaceScans) {
  // A fixed seed gives the same sequence on each run, so a failing number can be reproduced.
  std::mt19937 rng(20240917);
  const auto digits = [&](std::size_t n, char first) {
    // The first digit is the caller's choice and the rest are random. n counts the whole string,
    // the first digit included.
    std::string s(1, first);
    while (s.size() < n) s.push_back(static_cast<char>('0' + rng() % 10));
    return s;
  };
  for (int round = 0; round < 3; ++round) {
    // The leading digit is swept rather than left to chance, because in EAN-13 it has no bars of
    // its own: it is carried only by the choice of L and G patterns in the left half.
    for (char first = '0'; first <= '9'; ++first) {
      for (const auto& [s, n] : {std::pair{S::Ean13, 12}, {S::Ean8, 7}, {S::UpcA, 11}}) {
        // These lengths leave out the check digit. PrepareBarcode adds it, so the payload is one
        // digit longer than the data and is what the scan should return.
        const std::string data = digits(static_cast<std::size_t>(n), first);
        std::string payload, why;
        ASSERT_TRUE(receipt::PrepareBarcode(s, data, &payload, &why)) << why;
        // zbar verifies the check digit itself.
        EXPECT_EQ(ComposedAndScanned(s, data, 2), payload) << receipt::SymbologyName(s) << " " << data;
      }
      // The same place-by-place sweep over the ITF digit tables.
      std::string itf = digits(10, first);
      itf[1] = first;  // in the bars and in the spaces
      EXPECT_EQ(ComposedAndScanned(S::Itf, itf, 2), itf);
    }
  }
  // zbar reads UPC-E in number system 0 only.
  std::vector<bool> check_seen(10);
  // The check digit follows from the six random digits and cannot be set directly, so numbers are
  // drawn until all ten have come up. The limit of 1000 tries keeps the loop finite, and the count
  // after it fails the test if one is missing.
  for (int tries = 0; tries < 1000 && std::count(check_seen.begin(), check_seen.end(), true) < 10; ++tries) {
    const std::string six = digits(6, static_cast<char>('0' + rng() % 10));
    std::string payload, why;
    ASSERT_TRUE(receipt::PrepareBarcode(S::UpcE, six, &payload, &why)) << why;
    // The prepared payload ends in the check digit, as in 01234565, so subtracting '0' gives an
    // index from 0 to 9.
    const int check = payload.back() - '0';
    // One scan for each check digit is enough, since that digit selects the parity pattern;
    // repeats are skipped before the costly part.
    if (check_seen[check]) continue;
    check_seen[check] = true;
    EXPECT_EQ(ComposedAndScanned(S::UpcE, six, 2), payload) << six;
  }
  EXPECT_EQ(std::count(check_seen.begin(), check_seen.end(), true), 10);
}

// Four starts by four stops gives 16 symbols. The start and stop letters are part of the decoded
// text, so comparing the whole string checks them too, and the body between them uses all six of
// CODABAR's punctuation characters.
TEST(BarcodeBitmap, CodabarEveryStartAndStop) {
  for (const char start : std::string("ABCD")) {
    for (const char stop : std::string("ABCD")) {
      const std::string data = std::string(1, start) + "31-4$15:9/2.6+5" + stop;
      EXPECT_EQ(ComposedAndScanned(S::Codabar, data, 2), data);
    }
  }
}

// The picture a printer prints, module by module, written out from the
// symbologies' tables by hand.
std::string Row(const Bitmap& b, int y = 0) {
  // One character per dot, not per module: at module 2 a narrow bar appears as "11".
  std::string s;
  for (int x = 0; x < b.width; ++x) s.push_back(b.at(x, y) ? '1' : '0');
  return s;
}

TEST(BarcodeBitmap, HandCheckedModules) {
  // The expected rows are in dots and the payloads bypass the composer, so check digits left out
  // here are the renderer's to add. For EAN-8 1234567 the weights 3, 1, 3, 1, 3, 1, 3 give 60,
  // hence the final 0, and the row is 3 + 28 + 5 + 28 + 3 = 67 modules.
  struct {
    int m;
    std::string payload;
    int module;
    std::string row;
  } const cases[] = {
      // EAN-8 1234567(0): guard, L1 L2 L3 L4, centre, R5 R6 R7 R0, guard.
      {68, "1234567", 1,
       "101"
       "0011001"
       "0010011"
       "0111101"
       "0100011"
       "01010"
       "1001110"
       "1010000"
       "1000100"
       "1110010"
       "101"},
      // UPC-E number system 1 (which zbar cannot read): 123456 with check 2
      // takes parities LLGGLG, the opposite of system 0's GGLLGL.
      {66, "11234562", 1,
       "101"
       "0011001"
       "0010011"
       "0100001"
       "0011101"
       "0110001"
       "0000101"
       "010101"},
      // CODE128 {A then 'A' (33): start A 211412, 'A' 111323, check
      // (103 + 33) % 103 = 33 again, stop 2331112.
      {73, "{AA", 1,
       "11010000100"
       "10100011000"
       "10100011000"
       "1100011101011"},
      // CODE39 "1" at module 2 (wide 5): *, 1, * with narrow gaps.
      {69, "1", 2,
       "11" "00000" "11" "00" "11111" "00" "11111" "00" "11" "00"
       "11111" "00" "11" "00000" "11" "00" "11" "00" "11111" "00"
       "11" "00000" "11" "00" "11111" "00" "11111" "00" "11"},
      // ITF "38": start 1010, bars of 3 (WWNNN), spaces of 8 (WNNWN), stop
      // wide bar, narrow space, narrow bar; module 1, wide 3.
      {70, "38", 1, "1010" "111" "000" "111" "0" "1" "0" "1" "000" "1" "0" "111" "0" "1"},
      // CODABAR A1B: A = 0011010, 1 = 0000110, B = 0101001; module 1, wide 3.
      {71, "A1B", 1,
       "1" "0" "111" "000" "1" "000" "1" "0"
       "1" "0" "1" "0" "111" "000" "1" "0"
       "1" "000" "1" "000" "1" "0" "111"},
      // CODE93 "A": start, A (10) 211113, C = 10, K = (10 * 2 + 10) % 47 = 30
      // (U, 221121), stop, termination bar.
      {72, "A", 1,
       "101011110"
       "110101000"
       "110101000"
       "110010110"
       "101011110"
       "1"},
  };
  for (const auto& c : cases) {
    const Drawn d = Draw(c.m, c.payload, c.module, 5);
    ASSERT_TRUE(d.ok) << c.m << " " << c.payload << ": " << d.error;
    EXPECT_EQ(Row(d.bitmap), c.row) << c.m << " " << c.payload;
    EXPECT_EQ(d.bitmap.height, 5);
    // The dots vector holds one element per dot with no padding at the row ends, which other tests
    // rely on when they compare it whole.
    EXPECT_EQ(d.bitmap.dots.size(), static_cast<std::size_t>(d.bitmap.width) * 5);
    for (int y = 1; y < 5; ++y) EXPECT_EQ(Row(d.bitmap, y), Row(d.bitmap)) << "bars are full height";
  }
}

// EAN-13's guards where the symbology puts them, the last CODE128 bar two
// modules wide, at every module size.
TEST(BarcodeBitmap, GuardsAndStopAtEveryModule) {
  for (int module = 1; module <= 6; ++module) {
    const Drawn ean = Draw(67, "4006381333931", module);
    ASSERT_TRUE(ean.ok) << ean.error;
    // 95 modules: a guard of 3, six digits of 7, a centre of 5, six more digits of 7 and a guard
    // of 3.
    ASSERT_EQ(ean.bitmap.width, 95 * module);
    std::string modules;
    // Takes the first dot of each module, which brings a symbol of any module size down to the
    // same 95-character string.
    for (int x = 0; x < 95; ++x) modules.push_back(ean.bitmap.at(x * module, 0) ? '1' : '0');
    EXPECT_EQ(modules.substr(0, 3), "101");
    // The centre guard starts after the left guard and six digits, 3 + 42 = 45, and the right
    // guard after 45 + 5 + 42 = 92.
    EXPECT_EQ(modules.substr(45, 5), "01010");
    EXPECT_EQ(modules.substr(92), "101");
    const Drawn code128 = Draw(73, "{BHello", module);
    ASSERT_TRUE(code128.ok) << code128.error;
    const std::string row = Row(code128.bitmap);
    // The stop pattern 2331112 ends in a space one module wide and a bar of two. At module 2 the
    // last six dots are therefore "001111".
    EXPECT_EQ(row.substr(row.size() - 3 * module), std::string(module, '0') + std::string(2 * module, '1'));
  }
}

// The composer's width for a symbol, counted from the symbologies'
// definitions, against the symbol drawn: for random data of every kind.
TEST(BarcodeBitmap, WidthIsTheComposersForRandomData) {
  std::mt19937 rng(7);
  const auto pick = [&](const std::string& alphabet, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  std::string ascii;
  for (int c = 0; c < 128; ++c) ascii.push_back(static_cast<char>(c));
  const std::string digits = "0123456789";
  int drawn = 0;
  for (int round = 0; round < 60; ++round) {
    const std::size_t len = 1 + rng() % 40;
    // Each input is shaped to be accepted: ITF gets 2 * len digits because it encodes pairs, and
    // CODABAR gets a letter at each end. The last CODE128 entry puts up to two other characters
    // between runs of digits, so runs of odd and even length meet the set changes.
    const std::pair<Symbology, std::string> inputs[] = {
        {S::UpcA, pick(digits, 11)},
        {S::UpcE, pick(digits, 6)},
        {S::Ean13, pick(digits, 12)},
        {S::Ean8, pick(digits, 7)},
        {S::Code39, pick("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%", len)},
        {S::Itf, pick(digits, 2 * len)},
        {S::Codabar, pick("ABCD", 1) + pick("0123456789-$:/.+", len) + pick("ABCD", 1)},
        {S::Code93, pick(ascii, len)},
        {S::Code128, pick(ascii, len)},
        {S::Code128, pick(digits, len) + pick("abcXYZ\x01", rng() % 3) + pick(digits, len)},
    };
    for (const auto& [s, data] : inputs) {
      std::string payload, why;
      ASSERT_TRUE(receipt::PrepareBarcode(s, data, &payload, &why)) << why;
      for (int module = 1; module <= 6; ++module) {
        // Only the width is compared, so a height of 3 keeps the bitmaps small over the many
        // draws.
        const Drawn d = Draw(receipt::GsKNumber(s), payload, module, 3);
        ASSERT_TRUE(d.ok) << receipt::SymbologyName(s) << " " << Escaped(payload) << ": " << d.error;
        EXPECT_EQ(d.bitmap.width, receipt::BarcodeWidthDots(s, payload, module))
            << receipt::SymbologyName(s) << " " << Escaped(payload) << " module " << module;
        ++drawn;
      }
      if (s == S::Code128) {
        const Drawn d = Draw(73, payload, 1, 1);
        // Each CODE128 symbol is 11 modules and the stop is 13. The 2 stands for the start and the
        // check character, which the count leaves out: {AA has one data symbol, so 11 * 3 + 13 =
        // 46 modules, the length of its hand-written row above.
        EXPECT_EQ(d.bitmap.width, 11 * (receipt::Code128SymbolCount(payload) + 2) + 13);
      }
    }
  }
  EXPECT_GT(drawn, 0);
  // These symbologies have a fixed width whatever their digits. UPC-E is 3 + 6 * 7 + 6 = 51
  // modules, with no centre guard and a longer end guard.
  for (const auto& [m, payload, modules] :
       {std::tuple{65, "036000291452", 95}, {66, "01234565", 51}, {67, "4006381333931", 95}, {68, "96385074", 67}}) {
    for (int module = 1; module <= 6; ++module) EXPECT_EQ(Draw(m, payload, module).bitmap.width, modules * module);
  }
}

// The text printed with the bars is not simply the data. Missing check digits are added, CODE39
// gets its asterisks once whether or not they were sent, and control characters become spaces. For
// CODE128, set C bytes print as digit pairs (0x0C, 0x22 as 1234) and set changes, shifts and
// function codes print nothing.
TEST(BarcodeBitmap, HriText) {
  struct {
    int m;
    std::string data, hri;
  } const cases[] = {
      {67, "400638133393", "4006381333931"},
      {2, "400638133393", "4006381333931"},
      {65, "03600029145", "036000291452"},
      {68, "9638507", "96385074"},
      {66, "123456", "01234565"},
      {66, "01234500006", "01234565"},
      {69, "CODE 39", "*CODE 39*"},
      {69, "*CODE 39*", "*CODE 39*"},
      {70, "0123", "0123"},
      {71, "A12B", "A12B"},
      {72, "Ab\x01", "Ab "},
      {73, "{BABC{C\x0c\x22{Bxyz", "ABC1234xyz"},
      {73, "{B{{{1a{S\x1f", "{a "},
  };
  for (const auto& c : cases) {
    const Drawn d = Draw(c.m, c.data);
    ASSERT_TRUE(d.ok) << c.m << " " << Escaped(c.data) << ": " << d.error;
    EXPECT_EQ(d.hri, c.hri) << c.m << " " << Escaped(c.data);
  }
}

// What the printer is given with or without its check digit, or as the
// UPC-A number a UPC-E symbol stands for, is one symbol.
TEST(BarcodeBitmap, EquivalentDataDrawOneSymbol) {
  // Systems 0 to 6 are a second numbering of 65 to 71, so both appear in a group. The UPC-E short
  // forms depend on the last of the six digits: 123451 puts it after the first two (12 1 0000
  // 345), 123453 keeps three digits (123 00000 45), 123454 keeps four (1234 00000 5), and 123459
  // keeps five (12345 0000 9).
  const std::vector<std::vector<std::pair<int, std::string>>> groups = {
      {{67, "400638133393"}, {67, "4006381333931"}, {2, "400638133393"}, {2, "4006381333931"}},
      {{65, "03600029145"}, {65, "036000291452"}, {0, "03600029145"}},
      {{68, "9638507"}, {68, "96385074"}, {3, "9638507"}},
      {{66, "123456"}, {66, "0123456"}, {66, "01234565"}, {66, "01234500006"}, {66, "012345000065"}, {1, "123456"}},
      // Each of the four ways six digits stand for a UPC-A number.
      {{66, "0123451"}, {66, "01210000345"}},
      {{66, "0123453"}, {66, "01230000045"}},
      {{66, "0123454"}, {66, "01234000005"}},
      {{66, "1123459"}, {66, "11234500009"}},
      {{69, "ABC"}, {69, "*ABC*"}, {69, "*ABC"}, {69, "ABC*"}, {4, "ABC"}},
      {{70, "1234"}, {5, "1234"}},
      {{71, "A1B"}, {6, "A1B"}},
      // CODABAR's start and stop in lower case, as some encoders send them.
      {{71, "C40156D"}, {71, "c40156d"}, {6, "c40156D"}, {6, "C40156d"}},
  };
  for (const auto& group : groups) {
    const Drawn first = Draw(group[0].first, group[0].second);
    ASSERT_TRUE(first.ok) << group[0].second << ": " << first.error;
    for (const auto& [m, data] : group) {
      const Drawn d = Draw(m, data);
      ASSERT_TRUE(d.ok) << m << " " << data << ": " << d.error;
      // The dots alone are one flat list without row lengths, so the width is compared as well.
      EXPECT_EQ(d.bitmap.dots, first.bitmap.dots) << m << " " << data;
      EXPECT_EQ(d.bitmap.width, first.bitmap.width) << m << " " << data;
      EXPECT_EQ(d.hri, first.hri) << m << " " << data;
    }
  }
}

TEST(BarcodeBitmap, Refusals) {
  // Byte positions in the messages count from 1 and include the set code: in {Aabc the 'a' is the
  // third byte. The error column need only be part of the message.
  struct {
    int m;
    std::string data;
    std::string error;
  } const cases[] = {
      {67, "4006381333932", "EAN-13 check digit is 1, not 2"},
      {67, "40063813339", "EAN-13 takes 12 or 13 digits"},
      {67, "40063813339X", "EAN-13 takes 12 or 13 digits"},
      {2, "", "EAN-13 takes 12 or 13 digits"},
      {65, "036000291453", "UPC-A check digit is 2, not 3"},
      {68, "96385075", "EAN-8 check digit is 4, not 5"},
      {68, "963850", "EAN-8 takes 7 or 8 digits"},
      {66, "01234566", "UPC-E check digit is 5, not 6"},
      {66, "2123456", "UPC-E number system is 0 or 1"},
      {66, "12345", "UPC-E takes 6, 7, 8, 11 or 12 digits"},
      {66, "123456789", "UPC-E takes 6, 7, 8, 11 or 12 digits"},
      {66, "01234567890", "has no UPC-E form"},
      {66, "012345000066", "UPC-E check digit is 5, not 6"},
      {69, "abc", "CODE39 cannot hold 'a'"},
      {69, "A*B", "CODE39 cannot hold '*'"},
      {69, "**", "CODE39 takes 1 or more characters"},
      {69, "", "CODE39 takes 1 or more characters"},
      {70, "123", "ITF takes an even number of digits"},
      {70, "12A4", "ITF takes an even number of digits"},
      {70, "", "ITF takes an even number of digits"},
      {71, "1234", "CODABAR starts with A, B, C or D, not '1'"},
      {71, "A1234", "CODABAR ends with A, B, C or D, not '4'"},
      {71, "A1C2B", "CODABAR cannot hold 'C' between its ends"},
      {71, "A1*2B", "CODABAR cannot hold '*' between its ends"},
      {71, "a1c2b", "CODABAR cannot hold 'c' between its ends"},
      {71, "e12b", "CODABAR starts with A, B, C or D, not 'e'"},
      {71, "A", "CODABAR takes a start"},
      {72, "", "CODE93 takes 1 or more characters"},
      {72, "caf\xC3\xA9", "CODE93 takes ASCII only, not byte 0xC3"},
      {73, "", "CODE128 data starts with {A, {B or {C"},
      {73, "ABC", "CODE128 data starts with {A, {B or {C"},
      {73, "{DABC", "CODE128 data starts with {A, {B or {C"},
      {73, "{B", "CODE128 data has no characters after its start code"},
      {73, "{Babc{", "CODE128 data ends inside a { code at byte 6"},
      {73, "{Babc{X", "CODE128 unknown code {X at byte 6"},
      {73, "{Aabc", "CODE128 set A cannot hold 'a' at byte 3"},
      {73, "{B\x01", "CODE128 set B cannot hold byte 0x01 at byte 3"},
      {73, "{C\x64", "CODE128 set C takes values 0-99, not 100 at byte 3"},
      {73, "{C\x01z", "CODE128 set C takes values 0-99, not 122 at byte 4"},
      {73, "{C{S\x01", "CODE128 set C has no shift"},
      {73, "{C{2", "CODE128 set C has no FNC2"},
      {73, "{C{{", "CODE128 set C cannot hold '{'"},
      {73, "{A{{", "CODE128 set A cannot hold '{'"},
      {73, "{BA{B", "CODE128 {B in set B"},
      {73, "{BA{S", "CODE128 data ends after {S"},
      {73, "{BA{Sa", "CODE128 shifted set cannot hold 'a'"},
      {73, "{BA{S{A", "CODE128 {S is followed by a code, not a character"},
      {73, "{B\xC3\xA9", "CODE128 set B cannot hold byte 0xC3"},
      {7, "1", "unknown barcode system 7"},
      {64, "1", "unknown barcode system 64"},
      {74, "1", "unknown barcode system 74"},
      {-1, "1", "unknown barcode system -1"},
  };
  for (const auto& c : cases) {
    Bitmap out;
    // The width here and the text below are markers. A refused call must leave its outputs as they
    // were, so both are checked after it.
    out.width = 3;
    std::string hri = "before", error;
    EXPECT_FALSE(BarcodeBitmap(c.m, Bytes(c.data), c.data.size(), 2, 80, &out, &hri, &error))
        << c.m << " " << Escaped(c.data);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.m << " " << Escaped(c.data) << ": " << error;
    EXPECT_EQ(out.width, 3) << "nothing drawn";
    EXPECT_TRUE(out.dots.empty());
    EXPECT_EQ(hri, "before");
  }
  // Values just outside each limit: 0 and 17 for the module, 0 and 1025 for the height. The
  // payload is a good one, so only the size can be the reason for refusal.
  for (const auto& [module, height, error] : {std::tuple{0, 80, "module is 1 to 16 dots, not 0"},
                                               {17, 80, "module is 1 to 16 dots, not 17"},
                                               {2, 0, "height is 1 to 1024 dots, not 0"},
                                               {2, 1025, "height is 1 to 1024 dots, not 1025"}}) {
    Bitmap out;
    std::string hri, why;
    EXPECT_FALSE(BarcodeBitmap(73, Bytes("{BA"), 3, module, height, &out, &hri, &why));
    EXPECT_NE(why.find(error), std::string::npos) << why;
  }
  std::string why;
  // Null data with a length of 3, and null outputs too: the call has to refuse before it reads or
  // writes through any of them.
  EXPECT_FALSE(BarcodeBitmap(73, nullptr, 3, 2, 80, nullptr, nullptr, &why));
}

// Every byte string of a few lengths either draws or is refused with a
// reason: no crash, no read past the data.
TEST(BarcodeBitmap, ArbitraryBytesNeverCrash) {
  std::mt19937 rng(99);
  for (int m : {0, 1, 2, 3, 4, 5, 6, 65, 66, 67, 68, 69, 70, 71, 72, 73}) {
    for (int round = 0; round < 300; ++round) {
      // Lengths run from 0 to 15. An empty vector's data() may be null, so that input is covered
      // here as well.
      std::vector<std::uint8_t> data(rng() % 16);
      // For CODE128 about a third of the bytes are made {, so that codes, doubled braces and data
      // ending inside a code come up often instead of once in 256 bytes.
      for (auto& b : data) b = static_cast<std::uint8_t>(m == 73 && rng() % 3 == 0 ? '{' : rng() % 256);
      // Half of the CODE128 inputs with room for it get a valid start code. Without one the
      // payload is refused at its first bytes and the rest of the parser would hardly be reached.
      if (m == 73 && data.size() >= 2 && rng() % 2) data[0] = '{', data[1] = static_cast<std::uint8_t>("ABC"[rng() % 3]);
      Bitmap out;
      std::string hri, error;
      if (BarcodeBitmap(m, data.data(), data.size(), 1, 2, &out, &hri, &error)) {
        EXPECT_GT(out.width, 0);
        // Drawn at module 1 and height 2, so the bitmap must hold exactly two rows of its width.
        EXPECT_EQ(out.dots.size(), static_cast<std::size_t>(out.width) * 2);
      } else {
        EXPECT_FALSE(error.empty());
      }
    }
  }
}

// ---- QR --------------------------------------------------------------------

std::string QrScanned(const std::string& data, int level, int module, Bitmap* drawn = nullptr) {
  // Works like ComposedAndScanned, with failures returned as text, but the data goes to the
  // renderer as it is: QR payloads need no preparing step here.
  Bitmap b;
  std::string error;
  if (!QrBitmap(Bytes(data), data.size(), module, level, &b, &error)) return "refused: " + error;
  // Copied before the scan, so the caller can still check the size of a symbol that did not read.
  if (drawn != nullptr) *drawn = b;
  // Four modules of white on each side is the quiet zone the QR standard asks for.
  const auto found = Scan(b, 4 * module, {zbar::ZBAR_QRCODE});
  if (found.size() != 1) return std::to_string(found.size()) + " symbols found";
  return found[0].data;
}

TEST(QrBitmap, EveryLevelAndKindOfDataScans) {
  // Digits only, the alphanumeric set, plain ASCII, UTF-8, raw bytes with NULs inside, digits
  // between letters, and single characters. The raw bytes are not valid UTF-8, so they come back
  // unchanged only because Scan asks zbar for binary data.
  const std::string kinds[] = {
      "0123456789012345678901234567890",
      "HELLO WORLD $%*+-./:",
      "https://example.com/receipt?id=42&total=12.50",
      "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xC2\xA5 \xE6\x97\xA5\xE6\x9C\xAC",
      Lit("\0\x01\xFF\xFE nul\0and high bytes\x80"),
      "ABC12345678901234567890abc",
      "a",
      "7",
  };
  for (int level = 0; level < 4; ++level) {
    for (const auto& data : kinds) {
      for (const int module : {2, 3}) {
        EXPECT_EQ(Escaped(QrScanned(data, level, module)), Escaped(data)) << "level " << level << " module " << module;
      }
    }
  }
}

// The cast holds only while QrLevel's values match the renderer's level numbers 0 to 3; it does no
// checking of its own.
receipt::QrLevel Level(int level) { return static_cast<receipt::QrLevel>(level); }

std::string Uniform(receipt::QrMode mode, std::size_t n) {
  // Each fill character belongs to its mode and to no denser one: Z is not a digit, and lower-case
  // z is outside the alphanumeric set. Otherwise the data could be packed tighter and would no
  // longer sit at the limit.
  const char fill = mode == receipt::QrMode::Numeric ? '7' : mode == receipt::QrMode::Alphanumeric ? 'Z' : 'z';
  return std::string(n, fill);
}

// The most the composer lets through at each level and mode (what version
// 40 holds) is drawn as version 40 and reads back; one more is refused.
TEST(QrBitmap, LargestDataTheComposerAcceptsAtEveryLevel) {
  for (int level = 0; level < 4; ++level) {
    for (const auto mode : {receipt::QrMode::Numeric, receipt::QrMode::Alphanumeric, receipt::QrMode::Byte}) {
      const std::size_t most = receipt::QrCapacity(40, Level(level), mode);
      const std::string data = Uniform(mode, most);
      Bitmap b;
      const std::string scanned = QrScanned(data, level, 2, &b);
      // Compares lengths first and prints at most 60 characters, and the next line uses == inside
      // EXPECT_TRUE, so that a failure does not print thousands of characters.
      EXPECT_EQ(scanned.size(), most) << "level " << level << ": " << scanned.substr(0, 60);
      EXPECT_TRUE(scanned == data) << "level " << level << " " << most;
      // Version v is 17 + 4 * v modules wide, so version 40 is 177, here at 2 dots each.
      EXPECT_EQ(b.width, 177 * 2);
      const std::string over = Uniform(mode, most + 1);
      std::string error;
      EXPECT_FALSE(QrBitmap(Bytes(over), over.size(), 2, level, &b, &error)) << "level " << level << " " << most;
      EXPECT_NE(error.find("cannot hold"), std::string::npos) << error;
    }
  }
  const std::size_t digits_at_l = receipt::QrCapacity(40, receipt::QrLevel::L, receipt::QrMode::Numeric);
  const std::size_t bytes_at_l = receipt::QrCapacity(40, receipt::QrLevel::L, receipt::QrMode::Byte);
  // The QR standard's figures for version 40 at level L. They check QrCapacity against fixed
  // numbers, where the loop above only shows that composer and renderer agree.
  EXPECT_EQ(digits_at_l, 7089u);
  EXPECT_EQ(bytes_at_l, 2953u);
}

// Data of one kind takes the version the composer counted it needs; mixed
// data, split into the modes of its stretches, never more.
TEST(QrBitmap, VersionIsTheComposers) {
  std::mt19937 rng(3);
  const std::string alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  for (int round = 0; round < 40; ++round) {
    const int level = static_cast<int>(rng() % 4);
    const std::size_t n = 1 + rng() % 1200;
    std::string digits, letters, bytes, mixed;
    for (std::size_t i = 0; i < n; ++i) {
      digits.push_back(static_cast<char>('0' + rng() % 10));
      letters.push_back(alnum[rng() % alnum.size()]);
      bytes.push_back(static_cast<char>(rng() % 256));
      // Repeats 30 digits and then 10 lower-case letters. Runs this long are worth a mode of their
      // own: 30 digits take 100 bits as numbers but 240 as bytes, before the mode headers.
      mixed.push_back(i % 40 < 30 ? static_cast<char>('0' + rng() % 10) : static_cast<char>('a' + rng() % 26));
    }
    for (const auto* data : {&digits, &letters, &bytes, &mixed}) {
      const auto* p = Bytes(*data);
      // This is the version needed when all the data is in one mode. For mixed data with letters
      // in it, that means bytes throughout, so it is an upper bound on what the renderer may use.
      const int version = receipt::QrVersionFor(Level(level), receipt::DensestMode(p, n), n);
      Bitmap b;
      std::string error;
      if (version == 0) {
        EXPECT_FALSE(QrBitmap(p, n, 1, level, &b, &error));
        continue;
      }
      ASSERT_TRUE(QrBitmap(p, n, 1, level, &b, &error)) << error;
      // Splitting can save enough to reach a smaller version but must not cost one, hence at most
      // the composer's size here and exactly that size for the other three.
      if (data == &mixed) {
        EXPECT_LE(b.width, receipt::QrModules(version)) << n;
      } else {
        EXPECT_EQ(b.width, receipt::QrModules(version)) << n << " level " << level;
      }
    }
  }
}

TEST(QrBitmap, ModulesAreSquaresOfModuleDots) {
  const std::string data = "ORVAN 0123";
  Bitmap one, four;
  std::string error;
  ASSERT_TRUE(QrBitmap(Bytes(data), data.size(), 1, 1, &one, &error)) << error;
  ASSERT_TRUE(QrBitmap(Bytes(data), data.size(), 4, 1, &four, &error)) << error;
  // Ten characters from the alphanumeric set fit version 1 at each error correction level, so the
  // size is known to be 21 modules.
  ASSERT_EQ(one.width, 21);  // version 1
  ASSERT_EQ(one.height, 21);
  ASSERT_EQ(four.width, 84);
  ASSERT_EQ(four.height, 84);
  for (int y = 0; y < four.height; ++y) {
    // Integer division maps a dot to its module: dot (5, 9) of the large symbol lies in module (1,
    // 2) of the small one. ASSERT stops at the first difference instead of reporting up to 7056 of
    // them.
    for (int x = 0; x < four.width; ++x) ASSERT_EQ(four.at(x, y), one.at(x / 4, y / 4)) << x << "," << y;
  }
  // The finder pattern in the top left corner, with its white separator.
  const char* finder[] = {"11111110", "10000010", "10111010", "10111010",
                          "10111010", "10000010", "11111110", "00000000"};
  for (int y = 0; y < 8; ++y) {
    std::string row;
    for (int x = 0; x < 8; ++x) row.push_back(one.at(x, y) ? '1' : '0');
    EXPECT_EQ(row, finder[y]) << "row " << y;
  }
}

TEST(QrBitmap, Refusals) {
  const std::string data = "x";
  struct {
    // Pointer and length are separate columns so that a good pointer with length 0 and a null
    // pointer with length 1 can both be tried; both count as empty.
    const std::uint8_t* data;
    std::size_t n;
    int module, level;
    const char* error;
  } const cases[] = {
      {Bytes(data), 0, 2, 0, "QR data is empty"},
      {nullptr, 1, 2, 0, "QR data is empty"},
      {Bytes(data), 1, 0, 0, "QR module is 1 to 16 dots, not 0"},
      {Bytes(data), 1, 17, 0, "QR module is 1 to 16 dots, not 17"},
      {Bytes(data), 1, 2, 4, "QR level is 0 to 3, not 4"},
      {Bytes(data), 1, 2, -1, "QR level is 0 to 3, not -1"},
  };
  for (const auto& c : cases) {
    Bitmap out;
    std::string error;
    EXPECT_FALSE(QrBitmap(c.data, c.n, c.module, c.level, &out, &error)) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(out.width, 0);
  }
  // Far over the 7089 digits that the largest symbol holds at level L, the roomiest level. The
  // message must name the level and the true byte count.
  const std::string huge(100000, '1');
  Bitmap out;
  std::string error;
  EXPECT_FALSE(QrBitmap(Bytes(huge), huge.size(), 1, 0, &out, &error));
  EXPECT_NE(error.find("QR level L cannot hold these 100000 bytes"), std::string::npos) << error;
}

}  // namespace
}  // namespace orvan::render
