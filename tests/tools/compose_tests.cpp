// orvanprn compose and print --receipt: the bytes of a receipt file, to a
// file, to standard output and to a printer, and each way a file is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "OrvanReceipt.h"
#include "refusals.h"
#include "run_tool.h"
#include "test_support.h"

namespace orvan::test {
namespace {

// The barcode has 12 digits, so its check digit is left to the library: 400638133393 gives 1. The
// euro sign is the one character here outside ASCII, and cp858 has it.
const char kDoc[] = R"({"paper": 384, "encoding": "cp858", "elements": [
  {"image": "dot.bmp", "dither": "threshold"},
  {"text": "CAFE", "align": "center", "bold": true, "size": [2, 2]},
  {"line": ["Flat white", "3.40 €"]}, {"rule": "-"},
  {"barcode": "400638133393", "type": "ean13"},
  {"qr": "https://example.com/r/1042", "align": "center"},
  {"feed": 2}, {"cut": "partial"}, {"drawer": {"pin": 2, "ms": 100}}]})";

// A 2 x 1 BMP, black then white, written out byte by byte: 24-bit rows
// bottom-up, padded to four bytes.
std::string TinyBmp() {
  // The size field is 62: 54 bytes of headers plus 8 of pixels. Two pixels of three bytes make 6,
  // and two zero bytes pad the row to a multiple of four.
  const unsigned char bmp[] = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
                               40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 8, 0, 0, 0,
                               0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 255, 255, 255, 0, 0};
  // The length is passed because the data is full of NULs, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(bmp), sizeof bmp);
}

// What the library composes for DOC, its images in FOLDER.
std::string Library(const std::string& doc, const std::string& folder) {
  OrvanReceipt* r = nullptr;
  char error[256];
  // EXPECT rather than ASSERT, because an ASSERT can only return from a void function and this one
  // returns the bytes.
  EXPECT_EQ(orvan_receipt_from_json(doc.data(), doc.size(), folder.c_str(), &r, error, sizeof error), ORVAN_OK)
      << error;
  std::size_t n = 0;
  const unsigned char* p = orvan_receipt_bytes(r, &n);
  // Copied out before the receipt is freed, so the result does not depend on the receipt's memory.
  std::string bytes(reinterpret_cast<const char*>(p), n);
  orvan_receipt_free(r);
  return bytes;
}

TEST(Compose, WritesTheLibrarysBytesToAFileOrStandardOutput) {
  TempDir dir;
  dir.Write("dot.bmp", TinyBmp());
  const std::string doc = dir.Write("receipt.json", kDoc);
  const std::string want = Library(kDoc, dir.path());
  // Stops here if composing gave next to nothing, since two empty outputs would compare equal
  // below. The expected start is 11 bytes: ESC @ (2), GS v 0 with its mode (4), a width of 1 byte
  // and a height of 1 row as low and high bytes (4), and the row 0x80, whose top bit is the left
  // dot.
  ASSERT_GT(want.size(), 100u);
  // The picture: one row of one byte, the left dot black.
  EXPECT_EQ(want.substr(0, 11), std::string("\x1b@\x1dv0\x00\x01\x00\x01\x00\x80", 11));

  const RunResult to_file = RunProgram({OrvanprnPath(), "compose", doc, "-o", dir.File("out.bin")});
  EXPECT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(to_file.err, "");
  // Compared inside EXPECT_TRUE so that a failure does not print two binary receipts.
  EXPECT_TRUE(ReadAll(dir.File("out.bin")) == want);

  const RunResult to_stdout = RunProgram({OrvanprnPath(), "compose", doc});
  EXPECT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
  EXPECT_TRUE(to_stdout.out == want) << "standard output differs";
}

TEST(Compose, StandardInputTakesImagesFromTheCurrentFolder) {
  TempDir dir;
  const RunResult r = RunProgram({OrvanprnPath(), "compose", "-"}, [] {
    RunOptions o;
    o.input = R"({"elements": [{"text": "Hi"}, {"raw": "1b 70 00 32 32"}]})";
    return o;
  }());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Ten bytes: ESC @ (2), "Hi" and its line feed (3), then the five bytes that the raw element
  // spells in hex. The explicit length carries the string past the NUL among them.
  EXPECT_EQ(r.out, std::string("\x1b@Hi\n\x1bp\x00\x32\x32", 10));
}

TEST(Compose, RefusalsAndTheirExitCodes) {
  TempDir dir;
  // The first element is valid, so the error has to point at elements[1], counted from zero.
  const std::string bad = dir.Write("bad.json", R"({"elements": [{"text": "a"}, {"barcode": "123", "type": "ean13"}]})");
  const std::string no_image = dir.Write("noimage.json", R"({"elements": [{"image": "logo.png"}]})");
  const std::string broken = dir.Write("broken.json", R"({"elements": [)");
  // Exit code 2 goes with a bad document or command line, 4 with a file that cannot be opened or
  // read, an image included. A directory is expected to fail at reading, not at opening, hence the
  // different wording in its row.
  ExpectRefusals({
      {{"compose", bad}, 2, "orvanprn: compose: " + bad + ": elements[1].barcode: EAN-13 takes 12 or 13 digits\n"},
      {{"compose", no_image}, 4,
       "orvanprn: compose: " + no_image + ": elements[0].image: cannot read \"" + dir.path() +
           "/logo.png\": No such file or directory\n"},
      {{"compose", broken}, 2, "orvanprn: compose: " + broken + ": not valid JSON: "},
      {{"compose", dir.File("none.json")}, 4,
       "orvanprn: compose: cannot open " + dir.File("none.json") + ": No such file or directory\n"},
      {{"compose", dir.path()}, 4, "orvanprn: compose: cannot read " + dir.path() + ": Is a directory\n"},
      {{"compose"}, 2, "orvanprn: compose: missing receipt file"},
      {{"compose", bad, bad}, 2, "orvanprn: compose: too many arguments"},
  });
  // Nothing is written where a refused document was to go.
  const RunResult r = RunProgram({OrvanprnPath(), "compose", bad, "-o", dir.File("never.bin")});
  EXPECT_EQ(r.exit_code, 2);
  // The output file must not exist at all; an empty one would fail here too.
  EXPECT_EQ(::access(dir.File("never.bin").c_str(), F_OK), -1);
}

TEST(PrintReceipt, ThePrinterGetsExactlyTheComposedBytes) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  TempDir dir;
  dir.Write("dot.bmp", TinyBmp());
  const std::string doc = dir.Write("receipt.json", kDoc);
  const std::string want = Library(kDoc, dir.path());
  const RunResult r = RunProgram({OrvanprnPath(), "print", printer->address(), "--receipt", doc});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The tool's exit does not prove that the simulator has taken in every byte, so the comparison
  // waits until the print connection has closed.
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 5000));
  const sim::Bytes printed = printer->Printed();
  EXPECT_TRUE(std::string(printed.begin(), printed.end()) == want);
}

TEST(PrintReceipt, ARefusedDocumentSendsNothing) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  TempDir dir;
  const std::string bad = dir.Write("bad.json", R"({"elements": [{"qr": "x", "level": "z"}]})");
  const RunResult r = RunProgram({OrvanprnPath(), "print", printer->address(), "--receipt", bad});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "orvanprn: print: " + bad +
                       ": elements[0].level: \"z\" is not one of \"l\", \"m\", \"q\", \"h\"\n");
  const RunResult both = RunProgram({OrvanprnPath(), "print", printer->address(), bad, "--receipt", bad});
  EXPECT_EQ(both.exit_code, 2);
  // Only part of the message is matched, so the text around it may change.
  EXPECT_NE(both.err.find("a FILE and --receipt both given"), std::string::npos) << both.err;
  // Checked after both runs, so it covers the bad document and the conflicting arguments: neither
  // may even open a print connection.
  EXPECT_EQ(printer->PrintAccepted(), 0);
}

}  // namespace
}  // namespace orvan::test
