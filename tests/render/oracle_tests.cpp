// Oracles that we did not write, end to end: a receipt composed by
// OrvanReceipt (or by a peer encoder from npm) is printed over TCP to the
// simulator, which keeps and draws it as job-NNNN.png; zbarimg must then
// decode every symbol of that picture to its data, and tesseract must read
// its text back to the words that were composed. A fault anywhere on the
// way (the composer's bytes, the simulator's keeping, the renderer's
// parsing or drawing, the PNG) shows as a wrong or missing reading.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "OrvanPrint.h"
#include "OrvanReceipt.h"
#include "escaped.h"
#include "tools/run_tool.h"

namespace orvan::test {
namespace {

using Clock = std::chrono::steady_clock;

// The oracles' paths come from the build; an empty one was not found there,
// and the test fails with the package to install rather than skipping.
struct Program {
  const char* path;
  const char* package;
};
const Program kZbarimg = {ORVAN_ZBARIMG, "zbar-tools"};
const Program kTesseract = {ORVAN_TESSERACT, "tesseract-ocr and tesseract-ocr-eng"};
const Program kNode = {ORVAN_NODE, "nodejs"};
const Program kNpm = {ORVAN_NPM, "npm"};

::testing::AssertionResult Present(const Program& p) {
  if (p.path[0] != '\0' && ::access(p.path, X_OK) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << p.path << "' is not there: scripts/install-deps.sh installs "
                                       << p.package << ", then configure the build again";
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The simulator with its jobs kept and drawn, one job a print; jobs are
// printed one after another, so the Nth print is job N.
class DrawingPrinter {
 public:
  DrawingPrinter() : sim_({"--jobs", jobs_.path(), "--render", "--no-status", "--no-info"}) {}
  bool ok() const { return sim_.ok(); }
  std::string error() const { return sim_.error(); }

  // Prints BYTES and waits for its picture; the PNG's path, or "" with
  // *WHY set.
  std::string Print(const std::string& bytes, std::string* why) {
    const int n = next_++;
    char name[32];
    std::snprintf(name, sizeof name, "/job-%04d", n);
    const std::string base = jobs_.path() + name;
    const int rc = orvan_print(sim_.address().c_str(), bytes.data(), bytes.size(), 3000, 20000);
    if (rc != ORVAN_OK) {
      *why = std::string("orvan_print: ") + orvan_error_text(rc);
      return "";
    }
    // The .bin is renamed into place last, after the picture and the text.
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!Exists(base + ".bin")) {
      if (Clock::now() >= end) {
        *why = "no " + base + ".bin within 60 s; the simulator said: " + sim_.Err();
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ReadAll(base + ".bin") != bytes) {
      *why = "the simulator kept other bytes than were printed";
      return "";
    }
    if (!Exists(base + ".png")) {
      *why = "no picture beside " + base + ".bin: " + ReadAll(base + ".txt");
      return "";
    }
    return base + ".png";
  }

  // The text layer and report that the simulator wrote beside job N.
  std::string Report(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "/job-%04d.txt", n);
    return ReadAll(jobs_.path() + name);
  }

 private:
  TempDir jobs_;  // before sim_, which is started with its path
  SimProcess sim_;
  int next_ = 1;
};

// A composed receipt's bytes; the receipt is freed on every path.
class Composed {
 public:
  Composed() : r_(orvan_receipt_new(576)) {}
  ~Composed() { orvan_receipt_free(r_); }
  Composed(const Composed&) = delete;
  Composed& operator=(const Composed&) = delete;
  OrvanReceipt* get() const { return r_; }
  std::string error() const { return orvan_receipt_error(r_); }
  std::string bytes() const {
    std::size_t size = 0;
    const unsigned char* b = orvan_receipt_bytes(r_, &size);
    return std::string(reinterpret_cast<const char*>(b), size);
  }

 private:
  OrvanReceipt* r_;
};

// What zbarimg reads in PNG with only SYMBOLOGY enabled (its -S name), every
// length allowed: each symbol's data as --raw prints it, a line each.
std::string Decode(const std::string& png, const std::string& symbology, std::string* why) {
  std::vector<std::string> argv = {kZbarimg.path, "--quiet", "--nodbus", "--raw", "-Sdisable",
                                   "-S" + symbology + ".enable"};
  // The symbologies of any length have a shortest one of their own (ITF:
  // 6), which would hide a short symbol; the others take no such setting.
  // zbar finds a UPC-A as an EAN-13 that starts with 0, and reports it as
  // UPC-A only when both are enabled.
  if (symbology == "upca") argv.push_back("-Sean13.enable");
  for (const char* any_length : {"code39", "i25", "codabar", "code93", "code128"}) {
    if (symbology == any_length) argv.push_back("-S" + symbology + ".min-length=0");
  }
  argv.push_back(png);
  const RunResult r = RunProgram(argv, RunOptions{});
  // zbarimg exits 4 when it found nothing, which the caller sees as "".
  if (!r.started || r.timed_out || (r.exit_code != 0 && r.exit_code != 4)) {
    *why = "zbarimg failed (" + std::to_string(r.exit_code) + "): " + r.err;
    return "";
  }
  return r.out;
}

// Every symbol of PNG that zbarimg reads as SYMBOLOGY, one a line, sorted.
std::vector<std::string> DecodeAll(const std::string& png, const std::string& symbology, std::string* why) {
  std::vector<std::string> lines;
  std::istringstream in(Decode(png, symbology, why));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The words tesseract reads in PNG, as a sorted list (a word may repeat).
// --psm 6 takes the page as one block of text: the receipts here are, and
// the default layout analysis splits a short centred line into columns.
std::vector<std::string> ReadWords(const std::string& png, std::string* why) {
  RunOptions o;
  // Parallel copies of the tests each run their own tesseract; one thread
  // apiece keeps them from starving each other past the test's limit.
  o.env["OMP_THREAD_LIMIT"] = "1";
  o.timeout_ms = 120000;
  const RunResult r = RunProgram({kTesseract.path, png, "-", "-l", "eng", "--psm", "6"}, o);
  if (!r.started || r.timed_out || r.exit_code != 0) {
    *why = "tesseract failed (" + std::to_string(r.exit_code) + "): " + r.err;
    return {};
  }
  std::vector<std::string> words;
  std::istringstream in(r.out);
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  return words;
}

std::vector<std::string> WordsOf(const std::vector<std::string>& lines) {
  std::vector<std::string> words;
  for (const auto& line : lines) {
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
  }
  std::sort(words.begin(), words.end());
  return words;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + orvan::test::Escaped(x);
  return "[" + s + "]";
}

// ------------------------------------------------------------ barcodes

// What zbar must read, under the -S name that enables only it.
struct Reading {
  const char* zbar;
  std::string data;
};

struct BarcodeCase {
  const char* what;
  int symbology;
  std::string data;
  int module;
  int text;
  std::vector<Reading> readings;
};

// Each symbology of the composer, in the forms it takes: data with and
// without the check digit, every code set and shift of CODE128, the full
// ASCII of CODE93, module widths 1 to 4 and the text in each place. zbar
// misses some symbols of 1-dot modules that it reads from the same picture
// scaled up, so those are only where it reads them (CODE39). The
// expected readings are worked out by hand from each symbology's rules,
// never taken from our own encoder.
const std::vector<BarcodeCase>& BarcodeCases() {
  static const std::vector<BarcodeCase> cases = {
      {"UPC-A, check digit added", ORVAN_BARCODE_UPCA, "03600029145", 2, ORVAN_TEXT_BELOW,
       {{"upca", "036000291452"}}},
      {"UPC-A, with its check digit", ORVAN_BARCODE_UPCA, "012345678905", 3, ORVAN_TEXT_NONE,
       {{"upca", "012345678905"}}},
      // zbar reads a UPC-E as itself when only UPC-E is enabled (number
      // system, six digits, check digit) and as its UPC-A expansion when
      // UPC-A is: both must come out, the expansion by the rule of the
      // sixth digit (0-2, 3, 4, 5-9), the check digit the UPC-A's. zbar
      // reads number system 0 only, so number system 1 is not here.
      {"UPC-E, six digits, last 1", ORVAN_BARCODE_UPCE, "425261", 2, ORVAN_TEXT_BELOW,
       {{"upce", "04252614"}, {"upca", "042100005264"}}},
      {"UPC-E, seven digits, last 3", ORVAN_BARCODE_UPCE, "0123453", 2, ORVAN_TEXT_ABOVE,
       {{"upce", "01234531"}, {"upca", "012300000451"}}},
      {"UPC-E, last 4", ORVAN_BARCODE_UPCE, "0123454", 3, ORVAN_TEXT_BELOW,
       {{"upce", "01234543"}, {"upca", "012340000053"}}},
      {"UPC-E, last 5-9, with its check digit", ORVAN_BARCODE_UPCE, "01234565", 2, ORVAN_TEXT_BOTH,
       {{"upce", "01234565"}, {"upca", "012345000065"}}},
      {"EAN-13, check digit added", ORVAN_BARCODE_EAN13, "400638133393", 2, ORVAN_TEXT_BELOW,
       {{"ean13", "4006381333931"}}},
      {"EAN-13, with its check digit", ORVAN_BARCODE_EAN13, "5901234123457", 3, ORVAN_TEXT_BOTH,
       {{"ean13", "5901234123457"}}},
      {"EAN-8, check digit added", ORVAN_BARCODE_EAN8, "1234567", 2, ORVAN_TEXT_BELOW, {{"ean8", "12345670"}}},
      {"EAN-8, with its check digit", ORVAN_BARCODE_EAN8, "96385074", 3, ORVAN_TEXT_NONE, {{"ean8", "96385074"}}},
      {"CODE39, every character class", ORVAN_BARCODE_CODE39, "CODE 39-$/+%.", 2, ORVAN_TEXT_BELOW,
       {{"code39", "CODE 39-$/+%."}}},
      {"CODE39, narrow modules", ORVAN_BARCODE_CODE39, "ABC123", 1, ORVAN_TEXT_NONE, {{"code39", "ABC123"}}},
      {"ITF", ORVAN_BARCODE_ITF, "1234567890", 2, ORVAN_TEXT_BELOW, {{"i25", "1234567890"}}},
      {"ITF, wide modules", ORVAN_BARCODE_ITF, "00123456789012", 3, ORVAN_TEXT_ABOVE,
       {{"i25", "00123456789012"}}},
      {"CODABAR", ORVAN_BARCODE_CODABAR, "A40156B", 2, ORVAN_TEXT_BELOW, {{"codabar", "A40156B"}}},
      {"CODABAR, every character", ORVAN_BARCODE_CODABAR, "C0123456789-$:/.+D", 2, ORVAN_TEXT_NONE,
       {{"codabar", "C0123456789-$:/.+D"}}},
      {"CODE93, upper case", ORVAN_BARCODE_CODE93, "TEST93", 2, ORVAN_TEXT_BELOW, {{"code93", "TEST93"}}},
      {"CODE93, full ASCII through its shifts", ORVAN_BARCODE_CODE93, "Low case! a\tb~", 2, ORVAN_TEXT_NONE,
       {{"code93", "Low case! a\tb~"}}},
      {"CODE128, set B", ORVAN_BARCODE_CODE128, "Receipt 1042", 2, ORVAN_TEXT_BELOW,
       {{"code128", "Receipt 1042"}}},
      {"CODE128, set C alone", ORVAN_BARCODE_CODE128, "12345678901234", 2, ORVAN_TEXT_BELOW,
       {{"code128", "12345678901234"}}},
      {"CODE128, a set C run inside set B", ORVAN_BARCODE_CODE128, "AB12345678cd", 2, ORVAN_TEXT_BOTH,
       {{"code128", "AB12345678cd"}}},
      {"CODE128, an odd digit run", ORVAN_BARCODE_CODE128, "123456789", 2, ORVAN_TEXT_BELOW,
       {{"code128", "123456789"}}},
      {"CODE128, set A control characters and a shift", ORVAN_BARCODE_CODE128, "\x01\x02X\x03y\x04", 2,
       ORVAN_TEXT_NONE, {{"code128", "\x01\x02X\x03y\x04"}}},
      {"CODE128, punctuation and short digit runs", ORVAN_BARCODE_CODE128, "Table 4, 2024-05-17", 2,
       ORVAN_TEXT_BELOW, {{"code128", "Table 4, 2024-05-17"}}},
      {"CODE128, wide modules", ORVAN_BARCODE_CODE128, "Wide 77", 4, ORVAN_TEXT_BELOW, {{"code128", "Wide 77"}}},
  };
  return cases;
}

// One barcode a job, centred so that each has its quiet zone, each read
// with only its symbology enabled: every reading is matched to its source.
TEST(Oracle, ZbarimgDecodesEveryBarcodeSymbologyAsDrawn) {
  ASSERT_TRUE(Present(kZbarimg));
  DrawingPrinter printer;
  ASSERT_TRUE(printer.ok()) << printer.error();
  int job = 0;
  for (const auto& c : BarcodeCases()) {
    SCOPED_TRACE(c.what);
    Composed r;
    ASSERT_EQ(orvan_receipt_align(r.get(), ORVAN_ALIGN_CENTER), ORVAN_OK);
    ASSERT_EQ(orvan_receipt_feed(r.get(), 1), ORVAN_OK);
    ASSERT_EQ(orvan_receipt_barcode(r.get(), c.symbology, c.data.c_str(), 80, c.module, c.text), ORVAN_OK)
        << r.error();
    ASSERT_EQ(orvan_receipt_feed(r.get(), 2), ORVAN_OK);
    std::string why;
    const std::string png = printer.Print(r.bytes(), &why);
    ++job;
    ASSERT_FALSE(png.empty()) << why;
    for (const auto& reading : c.readings) {
      EXPECT_EQ(Decode(png, reading.zbar, &why), reading.data + "\n")
          << "as " << reading.zbar << " " << why << "\nthe picture: " << png << "\n" << printer.Report(job);
    }
  }
}

// ------------------------------------------------------------ QR codes

// The page as grey dots, read back from its PNG with libpng.
struct Page {
  int width = 0, height = 0;
  std::vector<unsigned char> grey;
  bool Black(int x, int y) const { return grey[static_cast<std::size_t>(y) * width + x] < 128; }
};

bool LoadPage(const std::string& path, Page* page, std::string* why) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    *why = std::string("libpng: ") + image.message;
    return false;
  }
  image.format = PNG_FORMAT_GRAY;
  page->width = static_cast<int>(image.width);
  page->height = static_cast<int>(image.height);
  page->grey.assign(PNG_IMAGE_SIZE(image), 255);
  if (!png_image_finish_read(&image, nullptr, page->grey.data(), 0, nullptr)) {
    *why = std::string("libpng: ") + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

// What a QR code's two copies of its format information say: the level
// ('L', 'M', 'Q', 'H') and the side in modules, read from the page where
// the symbol is the only thing drawn; zbar tells neither. Each copy must be
// one of the 32 codewords exactly (BCH(15,5) under the mask 101010000010010)
// and both the same. "" with *WHY set when the picture holds no such symbol.
std::string QrLevelAndSide(const Page& page, int module, std::string* why) {
  int left = page.width, top = page.height, right = -1, bottom = -1;
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      if (!page.Black(x, y)) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  const int side_dots = right - left + 1;
  if (right < 0 || side_dots != bottom - top + 1 || side_dots % module != 0 || (side_dots / module - 17) % 4 != 0) {
    *why = "the black dots span " + std::to_string(side_dots) + " x " + std::to_string(bottom - top + 1) +
           ", no QR symbol of " + std::to_string(module) + "-dot modules";
    return "";
  }
  const int n = side_dots / module;
  // Module (x, y), sampled at its centre, must be one colour throughout.
  bool clean = true;
  const auto dark = [&](int x, int y) {
    const int x0 = left + x * module, y0 = top + y * module;
    const bool d = page.Black(x0 + module / 2, y0 + module / 2);
    for (int dy = 0; dy < module; ++dy) {
      for (int dx = 0; dx < module; ++dx) clean = clean && page.Black(x0 + dx, y0 + dy) == d;
    }
    return d ? 1u : 0u;
  };
  // Bit i of each copy, bit 0 the lowest: the first around the top-left
  // finder (down column 8, then leftwards along row 8), the second split
  // between the bottom-left and top-right finders.
  unsigned first = 0, second = 0;
  for (int i = 0; i < 15; ++i) {
    // Column 8 skips row 6, and row 8 column 6: the timing patterns.
    const int x1 = i <= 7 ? 8 : i == 8 ? 7 : 14 - i;
    const int y1 = i <= 5 ? i : i <= 7 ? i + 1 : 8;
    first |= dark(x1, y1) << i;
    const int x2 = i < 8 ? n - 1 - i : 8;
    const int y2 = i < 8 ? 8 : n - 15 + i;
    second |= dark(x2, y2) << i;
  }
  if (!clean) {
    *why = "a module is not " + std::to_string(module) + " x " + std::to_string(module) + " dots of one colour";
    return "";
  }
  for (unsigned data = 0; data < 32; ++data) {
    unsigned rem = data << 10;
    for (int bit = 14; bit >= 10; --bit) {
      if (rem & (1u << bit)) rem ^= 0x537u << (bit - 10);
    }
    const unsigned codeword = ((data << 10) | rem) ^ 0x5412u;
    if (codeword != first) continue;
    if (second != first) {
      *why = "the format information's copies differ";
      return "";
    }
    // The two level bits: 01 L, 00 M, 11 Q, 10 H.
    return std::string(1, "MLHQ"[data >> 3]) + " " + std::to_string(n);
  }
  *why = "the format information is no codeword";
  return "";
}

struct QrCase {
  int level;
  int module;
  std::string data;
  int min_version;
};

// Every level, with data for each of the QR modes (numeric, alphanumeric,
// byte) and, at each level, one big enough for a version of 7 or more,
// whose version information blocks are drawn too.
std::vector<QrCase> QrCases() {
  const std::string numeric = "31415926535897932384626433832795";
  const std::string alnum = "HTTPS://EXAMPLE.COM/R/1042";
  const std::string bytes = "https://example.com/r/1042?table=4&total=12.80";
  std::string big;
  for (int i = 0; big.size() < 150; ++i) big += "item " + std::to_string(i) + " paid; ";
  std::vector<QrCase> out;
  for (const int level : {ORVAN_QR_L, ORVAN_QR_M, ORVAN_QR_Q, ORVAN_QR_H}) {
    out.push_back({level, 4, numeric, 1});
    out.push_back({level, 5, alnum, 1});
    out.push_back({level, 6, bytes, 1});
    out.push_back({level, 3, big, 7});
  }
  return out;
}

TEST(Oracle, ZbarimgDecodesQrCodesAtEveryLevelAsDrawn) {
  ASSERT_TRUE(Present(kZbarimg));
  DrawingPrinter printer;
  ASSERT_TRUE(printer.ok()) << printer.error();
  int job = 0;
  for (const auto& c : QrCases()) {
    SCOPED_TRACE("level " + std::to_string(c.level) + ", module " + std::to_string(c.module) + ": " + c.data);
    Composed r;
    ASSERT_EQ(orvan_receipt_align(r.get(), ORVAN_ALIGN_CENTER), ORVAN_OK);
    ASSERT_EQ(orvan_receipt_feed(r.get(), 1), ORVAN_OK);
    ASSERT_EQ(orvan_receipt_qr(r.get(), c.data.data(), c.data.size(), c.module, c.level), ORVAN_OK) << r.error();
    ASSERT_EQ(orvan_receipt_feed(r.get(), 2), ORVAN_OK);
    std::string why;
    const std::string png = printer.Print(r.bytes(), &why);
    ++job;
    ASSERT_FALSE(png.empty()) << why;
    EXPECT_EQ(Decode(png, "qrcode", &why), c.data + "\n")
        << why << "\nthe picture: " << png << "\n" << printer.Report(job);
    Page page;
    ASSERT_TRUE(LoadPage(png, &page, &why)) << why;
    const std::string level_and_side = QrLevelAndSide(page, c.module, &why);
    ASSERT_FALSE(level_and_side.empty()) << why << "\nthe picture: " << png;
    EXPECT_EQ(level_and_side.substr(0, 1), std::string(1, "LMQH"[c.level - 1])) << level_and_side;
    // The side: 21 modules for version 1, 4 more for each version after it.
    EXPECT_GE(std::stoi(level_and_side.substr(2)), 17 + 4 * c.min_version) << level_and_side;
  }
}

// ------------------------------------------------------------ text

// Ordinary words and numbers: every letter, and every digit but zero,
// whose slash tesseract's English model reads as 8 or @ however clean the
// dots are. Font A's strokes are one dot wide (two at double size), which
// tesseract finds harder than a printer's usual bolder face: these lines
// are among those that it reads whole from right dots in each font and
// size, so that any misreading here is a fault in the dots.
const std::vector<std::string>& OcrLines() {
  static const std::vector<std::string> lines = {
      "Pack my box with", "five dozen liquor jugs", "Seven apples cost 315",
      "Thank you for coming", "Room 248 Table 67",    "Paid 19 dollars 35",
  };
  return lines;
}

// Accented letters and the euro sign, which sit in the upper half of each
// code page at different codes (é: 0x82 in cp858, 0xE9 in cp1252; €: 0xD5
// and 0x80). Words tesseract reads back whole from right dots.
const std::vector<std::string>& EuroLines() {
  static const std::vector<std::string> lines = {"Café résumé", "Price 25 €"};
  return lines;
}

struct TextCase {
  const char* what;
  const char* encoding;
  unsigned style;
  int size;
  const std::vector<std::string>& lines;
};

// Each line a paragraph of its own, centred, with a blank line above it:
// no glyph touches the picture's edge or the next line, where tesseract
// loses letters. Reverse text is not here: tesseract reads no white on
// black.
TEST(Oracle, TesseractReadsTextInEachFontAndSize) {
  ASSERT_TRUE(Present(kTesseract));
  const TextCase cases[] = {
      {"font A, size 1", "cp437", 0, 1, OcrLines()},
      {"font B, size 1", "cp437", ORVAN_STYLE_FONT_B, 1, OcrLines()},
      {"font A, size 2", "cp437", 0, 2, OcrLines()},
      {"font B, size 2", "cp437", ORVAN_STYLE_FONT_B, 2, OcrLines()},
      {"font A, bold", "cp437", ORVAN_STYLE_BOLD, 1, OcrLines()},
      {"font A, underlined", "cp437", ORVAN_STYLE_UNDERLINE, 1, OcrLines()},
      {"font B, bold, size 2", "cp437", ORVAN_STYLE_FONT_B | ORVAN_STYLE_BOLD, 2, OcrLines()},
      {"cp858, font A", "cp858", 0, 1, EuroLines()},
      {"cp858, font B", "cp858", ORVAN_STYLE_FONT_B, 1, EuroLines()},
      {"cp1252, font A", "cp1252", 0, 1, EuroLines()},
  };
  DrawingPrinter printer;
  ASSERT_TRUE(printer.ok()) << printer.error();
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Composed r;
    ASSERT_EQ(orvan_receipt_encoding(r.get(), c.encoding), ORVAN_OK);
    ASSERT_EQ(orvan_receipt_feed(r.get(), 1), ORVAN_OK);
    ASSERT_EQ(orvan_receipt_align(r.get(), ORVAN_ALIGN_CENTER), ORVAN_OK);
    ASSERT_EQ(orvan_receipt_style(r.get(), c.style), ORVAN_OK);
    ASSERT_EQ(orvan_receipt_size(r.get(), c.size, c.size), ORVAN_OK);
    for (const auto& line : c.lines) {
      ASSERT_EQ(orvan_receipt_text(r.get(), (line + "\n").c_str()), ORVAN_OK);
      ASSERT_EQ(orvan_receipt_feed(r.get(), 1), ORVAN_OK);
    }
    ASSERT_EQ(orvan_receipt_unmapped(r.get()), 0u);
    ASSERT_EQ(orvan_receipt_feed(r.get(), 2), ORVAN_OK);
    std::string why;
    const std::string png = printer.Print(r.bytes(), &why);
    ++job;
    ASSERT_FALSE(png.empty()) << why;
    EXPECT_EQ(Joined(ReadWords(png, &why)), Joined(WordsOf(c.lines)))
        << why << "\nthe picture: " << png << "\n" << printer.Report(job);
  }
}

// ------------------------------------------------------------ a peer's receipts

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "\"";
}

struct PeerLine {
  const char* font;
  int size;
  std::string text;
};

// A barcode or QR code of the peer's receipt: what the peer is asked for
// (symbology "qr" for a QR code, with its level), what zbar must read.
struct PeerSymbol {
  const char* symbology;
  std::string data;
  const char* zbar;
  std::string reading;
  const char* level = "m";
};

struct PeerReceipt {
  const char* what;
  std::vector<PeerLine> lines;
  std::vector<PeerSymbol> symbols;
};

// The peer sends the symbologies of fixed length as GS k form A and the
// others as form B, CODE128 with its code set chosen in the data; EAN and
// UPC without their check digit, which the printer (here, the renderer)
// must add. One symbology a receipt, as zbar enables UPC-A with EAN-13.
const std::vector<PeerReceipt>& PeerReceipts() {
  static const std::vector<PeerReceipt> receipts = {
      {"text, a barcode and a QR code",
       {{"A", 1, OcrLines()[0]},
        {"A", 1, OcrLines()[1]},
        {"B", 1, OcrLines()[2]},
        {"B", 1, OcrLines()[3]},
        {"A", 2, OcrLines()[4]},
        {"B", 2, OcrLines()[5]}},
       {{"ean13", "978186197271", "ean13", "9781861972712"},
        {"qr", "https://example.com/r/1042?peer=1", "qrcode", "https://example.com/r/1042?peer=1", "q"}}},
      {"UPC-A", {}, {{"upca", "03600029145", "upca", "036000291452"}}},
      // zbar reports the UPC-E as itself, its UPC-A expansion when asked.
      {"UPC-E", {}, {{"upce", "0425261", "upce", "04252614"}, {"upce", "0425261", "upca", "042100005264"}}},
      {"EAN-8", {}, {{"ean8", "1234567", "ean8", "12345670"}}},
      {"CODE39", {}, {{"code39", "CODE-39 $5", "code39", "CODE-39 $5"}}},
      {"ITF", {}, {{"itf", "1234567890", "i25", "1234567890"}}},
      {"CODABAR", {}, {{"codabar", "A40156B", "codabar", "A40156B"}}},
      // The peer passes the start and stop as it is given them; a printer
      // takes a-d for A-D.
      {"CODABAR, start and stop in lower case", {}, {{"codabar", "c40156d", "codabar", "C40156D"}}},
      {"CODE93", {}, {{"code93", "CODE93 TEST", "code93", "CODE93 TEST"}}},
      {"CODE128", {}, {{"code128", "Receipt 1942", "code128", "Receipt 1942"}}},
      {"QR codes, L and H", {},
       {{"qr", "LEVEL L 1234", "qrcode", "LEVEL L 1234", "l"},
        {"qr", "level h, bytes", "qrcode", "level h, bytes", "h"}}},
  };
  return receipts;
}

std::string PeerLayout(const PeerReceipt& r) {
  std::string layout = "{\"lines\": [";
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    layout += std::string(i ? ", " : "") + "{\"font\": \"" + r.lines[i].font +
            "\", \"size\": " + std::to_string(r.lines[i].size) + ", \"text\": " + JsonString(r.lines[i].text) + "}";
  }
  layout += "], \"barcodes\": [";
  std::string qr;
  std::vector<std::string> asked;  // a symbol read twice is printed once
  for (const auto& s : r.symbols) {
    const std::string key = std::string(s.symbology) + ":" + s.data;
    if (std::find(asked.begin(), asked.end(), key) != asked.end()) continue;
    asked.push_back(key);
    if (std::string(s.symbology) == "qr") {
      qr += std::string(qr.empty() ? "" : ", ") + "{\"level\": \"" + s.level + "\", \"data\": " +
            JsonString(s.data) + "}";
    } else {
      layout += std::string(layout.back() == '[' ? "" : ", ") + "{\"symbology\": \"" + s.symbology +
              "\", \"data\": " + JsonString(s.data) + "}";
    }
  }
  return layout + "], \"qr\": [" + qr + "]}";
}

// Receipts that an encoder we did not write composed go the same way: its
// bytes, not ours, are what the renderer must draw right. The peer is
// installed from the lock file into this test's own folder, so parallel
// copies never share an install; with the npm cache warm it needs no
// network.
TEST(Oracle, PeerEncodersReceiptsAreDrawnAndDecoded) {
  for (const auto& p : {kNode, kNpm, kZbarimg, kTesseract}) ASSERT_TRUE(Present(p));
  TempDir peer;
  for (const char* f : {"package.json", "package-lock.json", "peer_receipt.mjs"}) {
    std::error_code ec;
    std::filesystem::copy_file(std::string(ORVAN_ORACLE_PEER) + "/" + f, peer.File(f), ec);
    ASSERT_FALSE(ec) << f << ": " << ec.message();
  }
  RunOptions slow;
  slow.timeout_ms = 180000;
  const RunResult install = RunProgram(
      {kNpm.path, "ci", "--prefix", peer.path(), "--no-audit", "--no-fund", "--prefer-offline", "--loglevel=error"},
      slow);
  ASSERT_EQ(install.exit_code, 0) << "npm ci of " << ORVAN_ORACLE_PEER
                                  << " failed (the registry or its cache is needed): " << install.err << install.out;

  DrawingPrinter printer;
  ASSERT_TRUE(printer.ok()) << printer.error();
  int job = 0;
  for (const auto& receipt : PeerReceipts()) {
    SCOPED_TRACE(receipt.what);
    const std::string out = peer.File("receipt-" + std::to_string(job + 1) + ".bin");
    const RunResult made = RunProgram({kNode.path, peer.File("peer_receipt.mjs"), out, PeerLayout(receipt)}, slow);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string bytes = ReadAll(out);
    ASSERT_FALSE(bytes.empty());
    std::string why;
    const std::string png = printer.Print(bytes, &why);
    ++job;
    ASSERT_FALSE(png.empty()) << why;
    const std::string report = "\nthe picture: " + png + "\n" + printer.Report(job);

    std::map<std::string, std::vector<std::string>> readings;
    for (const auto& s : receipt.symbols) readings[s.zbar].push_back(s.reading);
    for (auto& [zbar, want] : readings) {
      std::sort(want.begin(), want.end());
      EXPECT_EQ(Joined(DecodeAll(png, zbar, &why)), Joined(want)) << "as " << zbar << " " << why << report;
    }
    if (receipt.lines.empty()) continue;

    // Every word of the text lines must be read. Words may be read besides
    // them: tesseract makes letters of the bars, the QR modules, the
    // barcode's digits and the cut mark's label.
    std::vector<std::string> texts;
    for (const auto& l : receipt.lines) texts.push_back(l.text);
    const std::vector<std::string> want = WordsOf(texts), read = ReadWords(png, &why);
    std::vector<std::string> missing;
    std::set_difference(want.begin(), want.end(), read.begin(), read.end(), std::back_inserter(missing));
    EXPECT_EQ(Joined(missing), "[]") << "tesseract read " << Joined(read) << " " << why << report;
  }
}

}  // namespace
}  // namespace orvan::test
