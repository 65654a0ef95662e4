// The receipt file through orvan_receipt_from_json: each key does what the
// same calls do, every refusal names its element and field and composes
// nothing, and images are read from the document's folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "OrvanReceipt.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include <stdlib.h>
#include <unistd.h>

namespace {

using Bytes = std::string;

// What one document gave, copied out so that it outlives the receipt. The bytes stay empty unless
// the code is ORVAN_OK.
struct Composed {
  int code = -1;
  std::string error;
  Bytes bytes;
};

// Composes a document and checks the rules common to all calls: success gives a receipt and an
// empty error, refusal gives a null receipt. These are EXPECT checks because the fatal ASSERT
// forms cannot be used in a function that returns a value.
Composed FromJson(const std::string& json, const std::string& folder = "") {
  Composed c;
  OrvanReceipt* r = reinterpret_cast<OrvanReceipt*>(&c);  // must be overwritten
  char error[512];
  // The buffer starts full of 'x' with no terminator, so an empty error after success shows that
  // the call wrote it.
  std::memset(error, 'x', sizeof error);
  c.code = orvan_receipt_from_json(json.data(), json.size(), folder.c_str(), &r, error, sizeof error);
  c.error = error;
  if (c.code == ORVAN_OK) {
    EXPECT_NE(r, nullptr);
    std::size_t n = 0;
    const unsigned char* p = orvan_receipt_bytes(r, &n);
    // The bytes are copied by length, since commands contain NULs, and before the receipt they
    // came from is freed.
    c.bytes.assign(reinterpret_cast<const char*>(p), n);
    EXPECT_STREQ(error, "");
  } else {
    EXPECT_EQ(r, nullptr) << "a refused document must leave no receipt";
  }
  // After a refusal r is not passed on. If the call had left the starting pointer in place,
  // freeing it would hit the local Composed and turn a failed check into a crash.
  orvan_receipt_free(c.code == ORVAN_OK ? r : nullptr);
  return c;
}

// Builds the expected bytes by running f on a fresh receipt of the given paper width. The lambdas
// ignore what the calls return, so a call that goes wrong shows up only in the comparison of
// bytes.
Bytes Calls(int paper, const std::function<void(OrvanReceipt*)>& f) {
  OrvanReceipt* r = orvan_receipt_new(paper);
  f(r);
  std::size_t n = 0;
  const unsigned char* p = orvan_receipt_bytes(r, &n);
  Bytes b(reinterpret_cast<const char*>(p), n);
  orvan_receipt_free(r);
  return b;
}

// A temporary folder for image files, removed with its contents when the test ends. A file must be
// registered through Add, because rmdir removes only an empty folder.
class Folder {
 public:
  Folder() {
    // mkdtemp writes the unique name over the X's in place, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/orvan-json-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Folder() {
    // Files go first, then the folder. Unlinking a name that was never written just fails and is
    // ignored.
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(path_.c_str());
  }
  // Records the name and returns the full path without creating anything; the caller writes the
  // file.
  std::string Add(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

TEST(ReceiptJson, EveryElementDoesWhatItsCallDoes) {
  // Covers each kind of element except the image, which has its own tests below. Plain elements
  // follow styled ones so that the return to defaults is compared as well.
  const std::string doc = R"({"paper": 384, "encoding": "cp858", "elements": [
    {"text": "CAFE", "align": "center", "bold": true, "size": [2, 2]},
    {"text": "plain"},
    {"text": "line feed kept\n"},
    {"line": ["Flat white", "3.40 €"]},
    {"rule": "="},
    {"barcode": "4006381333931", "type": "ean13", "height": 60, "module": 3, "text": "above"},
    {"barcode": "CODE-39", "type": "code39"},
    {"qr": "https://example.com/r/1042", "module": 5, "level": "Q", "align": "right"},
    {"feed": 2}, {"cut": "partial"}, {"cut": "full"}, {"drawer": {"pin": 5, "ms": 120}},
    {"raw": "1b 40 00ff"},
    {"text": "B font, underlined, inverted", "font": "b", "underline": true, "invert": true},
    {"text": "size 3", "size": 3}]})";
  const Composed c = FromJson(doc);
  ASSERT_EQ(c.code, ORVAN_OK) << c.error;
  // The same receipt made by hand. Where an element sets a style, the calls after it put the
  // default back explicitly, which the document has to do by itself.
  const Bytes want = Calls(384, [](OrvanReceipt* r) {
    orvan_receipt_encoding(r, "cp858");
    orvan_receipt_align(r, ORVAN_ALIGN_CENTER), orvan_receipt_style(r, ORVAN_STYLE_BOLD), orvan_receipt_size(r, 2, 2);
    // A text element ends its line itself, hence the added newline. Text that already ends in one
    // gets no second, as the "line feed kept" element shows.
    orvan_receipt_text(r, "CAFE\n");
    orvan_receipt_align(r, ORVAN_ALIGN_LEFT), orvan_receipt_style(r, 0), orvan_receipt_size(r, 1, 1);
    orvan_receipt_text(r, "plain\n");
    orvan_receipt_text(r, "line feed kept\n");
    orvan_receipt_line(r, "Flat white", "3.40 €");
    orvan_receipt_rule(r, "=");
    orvan_receipt_barcode(r, ORVAN_BARCODE_EAN13, "4006381333931", 60, 3, ORVAN_TEXT_ABOVE);
    // The document leaves out height, module and text for this barcode, which must equal passing 0
    // for all three.
    orvan_receipt_barcode(r, ORVAN_BARCODE_CODE39, "CODE-39", 0, 0, 0);
    orvan_receipt_align(r, ORVAN_ALIGN_RIGHT);
    // The QR call takes a byte count, and the address is 26 bytes long.
    orvan_receipt_qr(r, "https://example.com/r/1042", 26, 5, ORVAN_QR_Q);
    orvan_receipt_align(r, ORVAN_ALIGN_LEFT);
    // A cut argument of 1 is the partial cut and 0 the full one, in the order of the document.
    orvan_receipt_feed(r, 2), orvan_receipt_cut(r, 1), orvan_receipt_cut(r, 0), orvan_receipt_drawer(r, 5, 120);
    // The count of 4 is needed because the third byte is a NUL. The document writes the same bytes
    // with uneven spacing, so spaces between hex digits must be skipped.
    orvan_receipt_raw(r, "\x1b\x40\x00\xff", 4);
    orvan_receipt_style(r, ORVAN_STYLE_FONT_B | ORVAN_STYLE_UNDERLINE | ORVAN_STYLE_INVERT);
    orvan_receipt_text(r, "B font, underlined, inverted\n");
    orvan_receipt_style(r, 0);
    // A single number stands for both width and height. Nothing is reset after the last element,
    // so the bytes end with its text.
    orvan_receipt_size(r, 3, 3);
    orvan_receipt_text(r, "size 3\n");
  });
  EXPECT_EQ(c.bytes, want);
  // Spot checks that need no composer: the euro in cp858 and the drawer.
  EXPECT_NE(c.bytes.find("3.40 \x1bt\x13\xd5\n"), std::string::npos);
  // Pin 5 becomes 1 in the command, and the time is counted in units of 2 ms: 120 / 2 = 60 = 0x3c,
  // sent for both the on and the off time.
  EXPECT_NE(c.bytes.find("\x1bp\x01\x3c\x3c"), std::string::npos);
}

TEST(ReceiptJson, AStyleHoldsForItsElementAlone) {
  // Bold and alignment are tried separately, each followed by a plain element that must switch it
  // off again.
  const Composed c = FromJson(R"({"elements": [{"text": "A", "bold": true}, {"text": "B"},
                                  {"text": "C", "align": "right"}, {"text": "D"}]})");
  ASSERT_EQ(c.code, ORVAN_OK) << c.error;
  // A command appears only when a setting changes: bold on, bold off, right, left, and nothing for
  // alignment before C. The literals are split because a hex escape would swallow a following E or
  // A, and the length is given because two of the parameters are NUL: 2 + 4 * (3 + 2) = 22.
  EXPECT_EQ(c.bytes, Bytes("\x1b@\x1b" "E\x01" "A\n\x1b" "E\x00" "B\n\x1b" "a\x02" "C\n\x1b" "a\x00" "D\n", 22));
}

TEST(ReceiptJson, DefaultsAndTheSmallestDocument) {
  const Composed c = FromJson(R"({"elements": []})");
  ASSERT_EQ(c.code, ORVAN_OK);
  // Even with no elements the printer is initialised, so the output is ESC @ and not empty.
  EXPECT_EQ(c.bytes, "\x1b@");
  // 576 dots by default: 48 cells of rule.
  const Composed r = FromJson(R"({"elements": [{"rule": "-"}]})");
  // A cell is 12 dots wide here, and 576 / 12 = 48 dashes fill the line.
  EXPECT_EQ(r.bytes, "\x1b@" + std::string(48, '-') + "\n");
}

TEST(ReceiptJson, RefusalsNameTheElementAndTheField) {
  // The messages are part of the contract: a path such as elements[0].size[0] leads to the exact
  // value, then comes the rule and often the value given. In the check digit row, 400638133393
  // weighted 1, 3, 1, 3... sums to 20 + 3 * 23 = 89, so 1 completes it to 90 and the given 2 is
  // refused.
  struct Case {
    const char* doc;
    const char* error;  // exact, or the start when it ends in "..."
  } cases[] = {
      {"{", "not valid JSON: ..."},
      {"", "not valid JSON: ..."},
      {R"({"elements": []} x)", "not valid JSON: ..."},
      {"[]", "the document: must be an object with \"elements\", not a list"},
      {"{}", "the document: has no \"elements\""},
      {R"({"elements": 3})", "elements: must be a list, not a number"},
      {R"({"paper": 500, "elements": []})", "paper: is a multiple of 8 from 256 to 1024 dots, not 500"},
      {R"({"paper": 57.6, "elements": []})", "paper: must be a whole number, not a number"},
      {R"({"paper": "576", "elements": []})", "paper: must be a whole number, not a text"},
      {R"({"colour": 1, "elements": []})", "colour: unknown key (paper, encoding, elements)"},
      {R"({"encoding": "utf8", "elements": []})", "encoding: unknown encoding \"utf8\"..."},
      {R"({"elements": ["text"]})", "elements[0]: an element is an object, not a text"},
      {R"({"elements": [{"text": "a"}, {"texts": "x"}]})", "elements[1]: no element key (text, line, rule, ..."},
      {R"({"elements": [{"text": "a", "qr": "b"}]})", "elements[0]: one element holds both \"qr\" and \"text\""},
      {R"({"elements": [{"text": "a", "colour": "red"}]})", "elements[0]: unknown key \"colour\" for a text element"},
      {R"({"elements": [{"qr": "a", "type": "ean13"}]})", "elements[0]: unknown key \"type\" for a qr element"},
      {R"({"elements": [{"text": 5}]})", "elements[0].text: must be a text, not a number"},
      {R"({"elements": [{"text": "a\u001bb"}]})", "elements[0].text: text holds the control character U+001B at byte 1"},
      {R"({"elements": [{"text": "a", "bold": "yes"}]})", "elements[0].bold: must be true or false, not a text"},
      {R"({"elements": [{"text": "a", "align": "middle"}]})",
       "elements[0].align: \"middle\" is not one of \"left\", \"center\", \"right\""},
      {R"({"elements": [{"text": "a", "font": "c"}]})", "elements[0].font: \"c\" is not one of \"a\", \"b\""},
      {R"({"elements": [{"text": "a", "size": [9, 1]}]})", "elements[0].size[0]: is 1 to 8, not 9"},
      {R"({"elements": [{"text": "a", "size": [1, 2, 3]}]})", "elements[0].size: a size is [width, height] or one number for both"},
      {R"({"elements": [{"text": "a", "size": 0}]})", "elements[0].size: is 1 to 8, not 0"},
      {R"({"elements": [{"line": ["a"]}]})", "elements[0].line: a line is [left, right], two texts"},
      {R"({"elements": [{"line": ["a", 2]}]})", "elements[0].line[1]: must be a text, not a number"},
      {R"({"elements": [{"rule": "--"}]})", "elements[0].rule: a rule is one character, not 2"},
      {R"({"elements": [{"feed": 300}]})", "elements[0].feed: is 0 to 255, not 300"},
      {R"({"elements": [{"feed": -1}]})", "elements[0].feed: is 0 to 255, not -1"},
      {R"({"elements": [{"barcode": "123", "type": "ean13"}]})", "elements[0].barcode: EAN-13 takes 12 or 13 digits"},
      {R"({"elements": [{"barcode": "4006381333932", "type": "ean13"}]})",
       "elements[0].barcode: EAN-13 check digit is 1, not 2"},
      {R"({"elements": [{"barcode": "123"}]})", "elements[0]: a barcode needs a \"type\" (ean13, code128...)"},
      {R"({"elements": [{"barcode": "123", "type": "ean9"}]})", "elements[0].type: \"ean9\" is not one of ..."},
      {R"({"elements": [{"barcode": "1234567", "type": "ean8", "height": 0}]})", "elements[0].height: is 1 to 255, not 0"},
      {R"({"elements": [{"barcode": "1234567", "type": "ean8", "text": "under"}]})",
       "elements[0].text: \"under\" is not one of \"none\", \"above\", \"below\", \"both\""},
      {R"({"elements": [{"qr": "x", "level": "z"}]})", "elements[0].level: \"z\" is not one of \"l\", \"m\", \"q\", \"h\""},
      {R"({"elements": [{"qr": "x", "module": 17}]})", "elements[0].module: is 1 to 16, not 17"},
      {R"({"elements": [{"qr": ""}]})", "elements[0].qr: QR data is empty"},
      {R"({"elements": [{"cut": "half"}]})", "elements[0].cut: \"half\" is not one of \"full\", \"partial\""},
      {R"({"elements": [{"drawer": {"pin": 3}}]})", "elements[0].drawer: the drawer pin is 2 or 5, not 3"},
      {R"({"elements": [{"drawer": {"pin": 2, "time": 3}}]})", "elements[0].drawer: unknown key \"time\" (pin, ms)"},
      {R"({"elements": [{"drawer": 2}]})", "elements[0].drawer: a drawer pulse is {\"pin\": 2 or 5, \"ms\": 1 to 510}"},
      {R"({"elements": [{"raw": "1b4"}]})", "elements[0].raw: an odd number of hex digits"},
      {R"({"elements": [{"raw": "1g"}]})", "elements[0].raw: raw bytes are hex digits; character 1 is not one"},
      {R"({"elements": [{"raw": ""}]})", "elements[0].raw: raw bytes are empty"},
      {R"({"elements": [{"image": ""}]})", "elements[0].image: the image path is empty"},
      {R"({"elements": [{"image": "a.png", "dither": "atkinson"}]})",
       "elements[0].dither: \"atkinson\" is not one of \"floyd\", \"threshold\""},
      // The first bad element stops the document; nothing before it is kept.
      {R"({"elements": [{"text": "fine"}, {"feed": 1}, {"barcode": "12", "type": "itf", "module": 9}]})",
       "elements[2].module: is 1 to 6, not 9"},
  };
  for (const auto& c : cases) {
    // FromJson also checks for each row that the refusal left no receipt behind.
    const Composed got = FromJson(c.doc);
    EXPECT_EQ(got.code, ORVAN_E_ARGUMENT) << c.doc;
    std::string want = c.error;
    // A trailing "..." marks an expected text as a prefix, and is cut off before comparing. It
    // serves messages whose ending is a parser's wording or a long list of names.
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
      want.resize(want.size() - 3);
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(got.error.rfind(want, 0), 0u) << c.doc << "\n  gave: " << got.error;
      // Something must follow the prefix, so a message that stops at "not valid JSON: " fails.
      EXPECT_GT(got.error.size(), want.size()) << c.doc;
    } else {
      EXPECT_EQ(got.error, want) << c.doc;
    }
  }
}

TEST(ReceiptJson, EveryTruncatedPrefixIsRefusedWithoutHarm) {
  // One document with many kinds of element and two Chinese characters, so cuts fall inside keys,
  // numbers, nested lists and multi-byte characters.
  const std::string doc = R"({"paper": 576, "encoding": "gb18030", "elements": [
    {"text": "中文 receipt", "align": "center", "bold": true, "size": [2, 2]},
    {"line": ["Tea", "1.00"]}, {"rule": "-"},
    {"barcode": "ABC-123", "type": "code128", "height": 80, "module": 2, "text": "below"},
    {"qr": "https://example.com/r/1042", "module": 6, "level": "m"},
    {"feed": 2}, {"cut": "partial"}, {"drawer": {"pin": 2, "ms": 100}}, {"raw": "1b40"}]})";
  // The whole document must be accepted first; otherwise the refusals below could come from a
  // mistake in it and prove nothing about truncation.
  ASSERT_EQ(FromJson(doc).code, ORVAN_OK);
  // n stops one short of the full size. The last character closes the outer object, so no shorter
  // prefix is complete JSON.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    const Composed c = FromJson(doc.substr(0, n));
    EXPECT_EQ(c.code, ORVAN_E_ARGUMENT) << n;
    EXPECT_FALSE(c.error.empty()) << n;
  }
}

TEST(ReceiptJson, TheErrorBufferIsCutToFitAndMayBeAbsent) {
  // The full message starts with "elements[0].feed", which is longer than the small buffer used
  // below.
  const std::string doc = R"({"elements": [{"feed": 300}]})";
  OrvanReceipt* r = nullptr;
  char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(orvan_receipt_from_json(doc.data(), doc.size(), nullptr, &r, small, sizeof small), ORVAN_E_ARGUMENT);
  // Seven characters and the terminator fill the 8 bytes, so "elements[0]..." is cut to "element".
  EXPECT_STREQ(small, "element");
  // A null buffer of size 0 means the caller wants no message; the code is still returned.
  EXPECT_EQ(orvan_receipt_from_json(doc.data(), doc.size(), nullptr, &r, nullptr, 0), ORVAN_E_ARGUMENT);
  char one[1] = {'x'};
  EXPECT_EQ(orvan_receipt_from_json(doc.data(), doc.size(), nullptr, &r, one, 1), ORVAN_E_ARGUMENT);
  // A buffer of one byte has room for the terminator alone.
  EXPECT_EQ(one[0], '\0');
  // A null document with a size other than 0 is an argument error, and so is a null place for the
  // receipt in the next call.
  EXPECT_EQ(orvan_receipt_from_json(nullptr, 3, nullptr, &r, small, sizeof small), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_receipt_from_json(doc.data(), doc.size(), nullptr, nullptr, small, sizeof small), ORVAN_E_ARGUMENT);
  // The size is the document's: a NUL inside it is not its end.
  const std::string with_nul("{\"elements\": []}\0garbage", 24);
  // The object takes 16 bytes, then come the NUL and 7 letters, 24 in all. With the full size the
  // bytes after the object count as part of the document and make it invalid.
  EXPECT_EQ(orvan_receipt_from_json(with_nul.data(), with_nul.size(), nullptr, &r, small, sizeof small),
            ORVAN_E_ARGUMENT);
  // The same buffer cut at 16 is exactly the object and is accepted.
  EXPECT_EQ(orvan_receipt_from_json(with_nul.data(), 16, nullptr, &r, small, sizeof small), ORVAN_OK);
  // Only the last call succeeded, so there is one receipt to free.
  orvan_receipt_free(r);
}

// ---------------------------------------------------------------- images

// A 10 x 3 picture: a black frame around white, as grey pixels.
std::vector<unsigned char> Frame() {
  // Starts all white, 3 rows of 10 pixels one after the other. Row y begins at 10 * y.
  std::vector<unsigned char> px(30, 255);
  // Indices 0 to 9 are the top row and 20 to 29 the bottom one.
  for (int x = 0; x < 10; ++x) px[x] = px[20 + x] = 0;
  // The middle row is black only at its ends, pixels 10 and 19.
  px[10] = px[19] = 0;
  return px;
}

// The same frame is stored in four ways and must give the same bytes each time, so differences in
// channels, alpha or file format must be gone before the dots are made.
TEST(ReceiptJson, ImagesComeFromTheDocumentsFolderInEveryFormat) {
  Folder dir;
  const std::vector<unsigned char> grey = Frame();
  // The last argument is the distance between rows in bytes: 10 for one channel, 30 for three and
  // 40 for four. The BMP writer takes none and expects packed rows.
  ASSERT_TRUE(stbi_write_png(dir.Add("frame.png").c_str(), 10, 3, 1, grey.data(), 10));
  ASSERT_TRUE(stbi_write_bmp(dir.Add("frame.bmp").c_str(), 10, 3, 1, grey.data()));
  // Colour: black and white in red, green and blue channels at once.
  std::vector<unsigned char> rgb;
  for (unsigned char g : grey) rgb.insert(rgb.end(), {g, g, g});
  ASSERT_TRUE(stbi_write_png(dir.Add("frame-rgb.png").c_str(), 10, 3, 3, rgb.data(), 30));
  // Transparent pixels are paper, whatever colour they hold.
  std::vector<unsigned char> rgba;
  // Every pixel is black in colour and only the alpha differs: 255 on the frame, 0 inside. A
  // reader that ignored alpha would print a solid black block and fail the comparison.
  for (unsigned char g : grey) rgba.insert(rgba.end(), {0, 0, 0, static_cast<unsigned char>(g == 0 ? 255 : 0)});
  ASSERT_TRUE(stbi_write_png(dir.Add("frame-alpha.png").c_str(), 10, 3, 4, rgba.data(), 40));

  // The pixels are packed, and the row distance is passed as 0. The result is compared with
  // literal bytes before it serves as the reference, so the image call and the document cannot
  // agree on the same mistake.
  const Bytes want = Calls(576, [&](OrvanReceipt* r) {
    orvan_receipt_image(r, grey.data(), 10, 3, 0, ORVAN_IMAGE_THRESHOLD);
  });
  // 10 dots: two bytes a row, the frame's rows as bits.
  EXPECT_EQ(want, Bytes("\x1b@\x1dv0\x00\x02\x00\x03\x00\xff\xc0\x80\x40\xff\xc0", 16));
  // Only the file name changes between rounds. It is given without a folder, so it is found only
  // through the folder passed along.
  for (const char* name : {"frame.png", "frame.bmp", "frame-rgb.png", "frame-alpha.png"}) {
    const Composed c = FromJson(std::string(R"({"elements": [{"image": ")") + name + R"(", "dither": "threshold"}]})",
                                dir.path());
    ASSERT_EQ(c.code, ORVAN_OK) << name << ": " << c.error;
    EXPECT_EQ(c.bytes, want) << name;
  }
  // An absolute path needs no folder; ESC * on request.
  const Composed abs = FromJson(R"({"elements": [{"image": ")" + dir.path() +
                                R"(/frame.png", "dither": "threshold", "command": "columns"}]})");
  // No folder is passed here, so the default empty one is in use.
  ASSERT_EQ(abs.code, ORVAN_OK) << abs.error;
  // The first ten bytes are ESC @, the line spacing of 24 dots (0x18), then ESC * in mode 0x21
  // with a width of 10 as low and high byte.
  EXPECT_EQ(abs.bytes.substr(0, 10), Bytes("\x1b@\x1b\x33\x18\x1b*\x21\x0a\x00", 10));
  // A JPEG is lossy: only its size and the command are certain. A file of
  // our own, since stb's JPEG writer shifts negative values, which the
  // sanitizer build reports.
  const Composed jpg = FromJson(R"({"elements": [{"image": "black-40x24.jpg"}]})", ORVAN_RECEIPT_FIXTURES);
  ASSERT_EQ(jpg.code, ORVAN_OK) << jpg.error;
  // 40 dots make 5 bytes a row, and 0x18 is 24 rows.
  EXPECT_EQ(jpg.bytes.substr(0, 10), Bytes("\x1b@\x1dv0\x00\x05\x00\x18\x00", 10));
  // The picture is solid black, so each of the 5 * 24 = 120 data bytes must have all its bits set,
  // with nothing after them.
  EXPECT_EQ(jpg.bytes.substr(10), std::string(5 * 24, '\xff'));
}

TEST(ReceiptJson, AWideImageIsScaledToThePaper) {
  Folder dir;
  // All zeros is all black. The picture is a little over twice as wide as the paper, 1200 against
  // 576, which forces the scaling.
  std::vector<unsigned char> grey(1200 * 10, 0);
  ASSERT_TRUE(stbi_write_png(dir.Add("wide.png").c_str(), 1200, 10, 1, grey.data(), 1200));
  const Composed c = FromJson(R"({"paper": 576, "elements": [{"image": "wide.png"}]})", dir.path());
  ASSERT_EQ(c.code, ORVAN_OK) << c.error;
  // 576 dots (72 bytes) by 10 * 576 / 1200 = 4.8, so 5 rows.
  EXPECT_EQ(c.bytes.substr(0, 10), Bytes("\x1b@\x1dv0\x00\x48\x00\x05\x00", 10));
  // ESC @ and the raster header take 10 bytes and the dots 72 * 5 = 360. The exact total also
  // shows that nothing is added after the picture.
  EXPECT_EQ(c.bytes.size(), 10u + 72u * 5u);
}

TEST(ReceiptJson, AnImageThatCannotBeReadIsAFileError) {
  Folder dir;
  // The name ends in .png but the content is text, so the file opens and fails only when it is
  // decoded.
  const std::string text = dir.Add("notes.png");
  std::FILE* f = std::fopen(text.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("not a picture", f);
  std::fclose(f);
  // The three ways to fail are a missing file, a file that is no picture, and a folder in place of
  // a file. The errors are std::string because they contain the temporary path.
  struct Case {
    const char* doc;
    std::string error;
  } cases[] = {
      {R"({"elements": [{"text": "a"}, {"image": "missing.png"}]})",
       "elements[1].image: cannot read \"" + dir.path() + "/missing.png\": No such file or directory"},
      {R"({"elements": [{"image": "notes.png"}]})",
       "elements[0].image: \"" + dir.path() + "/notes.png\" is not a PNG, JPEG or BMP image (...)"},
      {R"({"elements": [{"image": "."}]})", "elements[0].image: cannot read \"" + dir.path() + "/.\": ..."},
  };
  for (const auto& c : cases) {
    const Composed got = FromJson(c.doc, dir.path());
    // A file that cannot be used has its own code, so a caller can tell it from a mistake in the
    // document.
    EXPECT_EQ(got.code, ORVAN_E_FILE) << c.doc;
    std::string want = c.error;
    // The expected text is cut at the first "..." wherever it stands, so for the "(...)" row the
    // match ends with the opening bracket. What follows is the wording of the decoder or the
    // system and is left open.
    const std::size_t dots = want.find("...");
    if (dots != std::string::npos) want.resize(dots);
    EXPECT_EQ(got.error.rfind(want, 0), 0u) << c.doc << "\n  gave: " << got.error;
  }
  // A bad value after the image is still the document's fault, not the file's.
  const Composed bad = FromJson(R"({"elements": [{"feed": 999}, {"image": "missing.png"}]})", dir.path());
  // The feed of 999 is outside 0 to 255 and stands first in the list, so its code is the one
  // returned although missing.png does not exist either.
  EXPECT_EQ(bad.code, ORVAN_E_ARGUMENT);
}

}  // namespace
