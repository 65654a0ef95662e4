/*
 * Turns barcode and QR payloads into bitmaps, and gives a barcode's readable text beside it. For a
 * barcode, BarcodeBitmap checks its arguments, Draw picks the encoder for the system number, and
 * the encoder validates the payload before it appends bar and space widths to a shared Runs, which
 * is painted into dots only once the encoder has succeeded. A QR symbol takes a separate path:
 * libqrencode builds the module matrix and QrBitmap scales it up. Failures come back as false with
 * a sentence in the error string, and the caller's bitmap is left as it was.
 */
#include "symbols.h"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "receipt/barcode.h"

namespace orvan::render {
namespace {

// Large enough for any GS w / GS h / GS ( k a printer takes, small enough
// that a hostile job cannot make the picture take gigabytes.
constexpr int kMaxModule = 16;
constexpr int kMaxHeight = 1024;

// Element widths in dots, bar first, bars and spaces alternating.
class Runs {
 public:
  // Keeps the list strictly alternating: a run of the same colour as the last one lengthens it
  // instead of starting a new entry. Even entries are therefore bars and odd ones spaces, and Draw
  // depends on that. The modules 0001101 after a bar add the widths 3, 2, 1 and 1.
  void Add(bool bar, int dots) {
    if (dots <= 0) return;
    if (widths_.empty() && !bar) return;  // a leading space belongs to the quiet zone
    // An odd count puts the last entry at an even index, so it is a bar.
    const bool last_is_bar = widths_.size() % 2 == 1;
    if (!widths_.empty() && last_is_bar == bar) {
      widths_.back() += dots;
    } else {
      widths_.push_back(dots);
    }
  }
  // Modules as '1' (bar) and '0' (space), MODULE dots each.
  void Modules(std::string_view pattern, int module) {
    for (const char c : pattern) Add(c == '1', module);
  }
  // Elements from bar: '1' wide, '0' narrow, colours alternating.
  void Elements(std::string_view pattern, bool first_is_bar, int narrow, int wide) {
    // Each character is a whole element here, not a module. A pattern with an odd number of
    // elements that starts on a bar also ends on one, so a caller that draws two in a row has to
    // put a space between them, or Add would fuse the two bars.
    bool bar = first_is_bar;
    for (const char c : pattern) {
      Add(bar, c == '1' ? wide : narrow);
      bar = !bar;
    }
  }
  // Elements from bar as their widths in modules ('1'-'4').
  void Widths(std::string_view widths, int module) {
    bool bar = true;
    for (const char c : widths) {
      // The digit is a count of modules: '3' at 2 dots a module is 6 dots. An even number of
      // widths ends on a space, so the next pattern can follow directly.
      Add(bar, (c - '0') * module);
      bar = !bar;
    }
  }
  // Builds one row and repeats it, one byte a dot with 1 for a bar. Widths of 2, 1 and 3 give the
  // row 110111. No quiet zone is added at either side.
  Bitmap Draw(int height) const {
    Bitmap b;
    long width = 0;
    for (const int w : widths_) width += w;
    b.width = static_cast<int>(width);
    b.height = height;
    std::vector<std::uint8_t> row;
    row.reserve(static_cast<std::size_t>(width));
    for (std::size_t i = 0; i < widths_.size(); ++i) row.insert(row.end(), widths_[i], i % 2 == 0 ? 1 : 0);
    b.dots.reserve(row.size() * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) b.dots.insert(b.dots.end(), row.begin(), row.end());
    return b;
  }

 private:
  std::vector<int> widths_;
};

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// True for an empty view, so callers test the length themselves.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsDigit(static_cast<std::uint8_t>(c)); });
}

// Made for error sentences: a byte that would not show, the space among them, is spelled in hex.
// The letter a comes out in quotes, a line feed as "byte 0x0A".
std::string Describe(std::uint8_t c) {
  if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0x0F];
}

// HRI text: control characters are not printable, a space stands in.
char Printable(std::uint8_t c) { return c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c); }

// ---- EAN / UPC ----------------------------------------------------------

// Seven modules a digit. L (odd parity) on the left; R, its complement, on
// the right; G, R reversed (even parity), where the parity pattern asks.
constexpr std::array<std::string_view, 10> kL = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                                 "0110001", "0101111", "0111011", "0110111", "0001011"};
constexpr std::array<std::string_view, 10> kR = {"1110010", "1100110", "1101100", "1000010", "1011100",
                                                 "1001110", "1010000", "1000100", "1001000", "1110100"};
constexpr std::array<std::string_view, 10> kG = {"0100111", "0110011", "0011011", "0100001", "0011101",
                                                 "0111001", "0000101", "0010001", "0001001", "0010111"};
// EAN-13: the first digit is carried by the parities of the next six.
constexpr std::array<std::string_view, 10> kEan13Parity = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                                           "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
// UPC-E number system 0: the check digit is carried by the parities of the
// six digits (number system 1 takes the opposite parities).
constexpr std::array<std::string_view, 10> kUpcEParity = {"GGGLLL", "GGLGLL", "GGLLGL", "GGLLLG", "GLGGLL",
                                                          "GLLGGL", "GLLLGG", "GLGLGL", "GLGLLG", "GLLGLG"};

// Callers pass only characters already checked to be digits, as the result indexes tables of ten.
int Digit(char c) { return c - '0'; }

// DATA_DIGITS digits, or one more with the check digit, which must be right.
bool WithCheckDigit(const char* name, std::size_t data_digits, std::string_view data, std::string* full,
                    std::string* error) {
  if ((data.size() != data_digits && data.size() != data_digits + 1) || !AllDigits(data)) {
    *error = std::string(name) + " takes " + std::to_string(data_digits) + " or " + std::to_string(data_digits + 1) +
             " digits";
    return false;
  }
  // Computed from the data digits even when a check digit was sent, so the two can be compared.
  // For 123456789012 it is 8; a thirteenth digit of 8 is accepted and any other is refused.
  const char check = static_cast<char>('0' + receipt::UpcEanCheckDigit(data.substr(0, data_digits)));
  if (data.size() == data_digits + 1 && data.back() != check) {
    *error = std::string(name) + " check digit is " + check + ", not " + data.back();
    return false;
  }
  *full = std::string(data.substr(0, data_digits)) + check;
  return true;
}

// Six UPC-E digits for eleven UPC-A digits, or "" when they have none.
std::string CompressUpcA(std::string_view a) {
  // UPC-E leaves out a run of zeros and lets the last of its six digits tell where they were. Each
  // candidate below is one such layout, built without looking at the digits it drops. For
  // 01200000345, m is 1200000345 and the first candidate is 12, 345 and 0, which makes 123450.
  const std::string_view m = a.substr(1);  // ten digits after the number system
  const std::string candidates[] = {
      std::string(m.substr(0, 2)) + std::string(m.substr(7, 3)) + m[2],
      std::string(m.substr(0, 3)) + std::string(m.substr(8, 2)) + '3',
      std::string(m.substr(0, 4)) + m[9] + '4',
      std::string(m.substr(0, 5)) + m[9],
  };
  for (const std::string& e : candidates) {
    // Expanding is the real test of a candidate: the eleven digits come back only if the dropped
    // ones were zeros and the last digit selects the same layout.
    if (receipt::ExpandUpcE(a[0], e) == a) return e;
  }
  return {};
}

// The eight digits of a UPC-E symbol: number system, six digits, check.
bool UpcEDigits(std::string_view data, std::string* full, std::string* error) {
  // Six digits are the bare symbol, seven put the number system in front, and eight add the check
  // digit behind. Eleven and twelve are a UPC-A number without and with its check digit, which is
  // compressed first.
  const std::size_t n = data.size();
  if ((n < 6 || n > 8) && n != 11 && n != 12) {
    *error = "UPC-E takes 6, 7, 8, 11 or 12 digits";
    return false;
  }
  if (!AllDigits(data)) {
    *error = "UPC-E takes digits only";
    return false;
  }
  // The six-digit form has no number system of its own and is taken as 0. In the others it is the
  // first digit.
  const char number_system = n == 6 ? '0' : data[0];
  if (number_system != '0' && number_system != '1') {
    *error = "UPC-E number system is 0 or 1, not " + std::string(1, number_system);
    return false;
  }
  std::string six;
  std::string expanded;
  if (n >= 11) {
    expanded = std::string(data.substr(0, 11));
    six = CompressUpcA(expanded);
    if (six.empty()) {
      *error = "UPC-A " + expanded + " has no UPC-E form";
      return false;
    }
  } else {
    six = std::string(n == 6 ? data : data.substr(1, 6));
    expanded = receipt::ExpandUpcE(number_system, six);
  }
  // The check digit belongs to the expanded number, not to the short form, which is why both
  // branches fill expanded. 123450 in system 0 expands to 01200000345, whose check digit is 5, so
  // the result is 01234505.
  const char check = static_cast<char>('0' + receipt::UpcEanCheckDigit(expanded));
  if ((n == 8 || n == 12) && data.back() != check) {
    *error = std::string("UPC-E check digit is ") + check + ", not " + data.back();
    return false;
  }
  *full = std::string(1, number_system) + six + check;
  return true;
}

// Guards, then the left digits with their parities, the centre guard, the
// right digits in R.
void EanSymbol(std::string_view left, std::string_view parity, std::string_view right, int module, Runs* runs) {
  // The parity string must be as long as the left half. Left patterns start with a space and end
  // with a bar, right ones the other way round, so digits and guards meet without merging. Six
  // digits a side make 3 + 42 + 5 + 42 + 3 = 95 modules, and the four of EAN-8 make 67.
  runs->Modules("101", module);
  for (std::size_t i = 0; i < left.size(); ++i) runs->Modules((parity[i] == 'L' ? kL : kG)[Digit(left[i])], module);
  runs->Modules("01010", module);
  for (const char c : right) runs->Modules(kR[Digit(c)], module);
  runs->Modules("101", module);
}

bool DrawEan13(std::string_view data, int module, Runs* runs, std::string* hri, std::string* error) {
  std::string d;
  if (!WithCheckDigit("EAN-13", 12, data, &d, error)) return false;
  // The first digit gets no bars of its own and only picks the parities. For 1234567890128 the 1
  // selects LLGLGG for 234567, and 890128 goes on the right.
  EanSymbol(std::string_view(d).substr(1, 6), kEan13Parity[Digit(d[0])], std::string_view(d).substr(7), module,
            runs);
  *hri = d;
  return true;
}

// An EAN-13 whose first digit is 0: every left digit in L.
bool DrawUpcA(std::string_view data, int module, Runs* runs, std::string* hri, std::string* error) {
  std::string d;
  if (!WithCheckDigit("UPC-A", 11, data, &d, error)) return false;
  // All twelve digits are drawn, six a side, and the text has twelve as well, without the implied
  // 0 in front.
  EanSymbol(std::string_view(d).substr(0, 6), "LLLLLL", std::string_view(d).substr(6), module, runs);
  *hri = d;
  return true;
}

bool DrawEan8(std::string_view data, int module, Runs* runs, std::string* hri, std::string* error) {
  std::string d;
  if (!WithCheckDigit("EAN-8", 7, data, &d, error)) return false;
  EanSymbol(std::string_view(d).substr(0, 4), "LLLL", std::string_view(d).substr(4), module, runs);
  *hri = d;
  return true;
}

bool DrawUpcE(std::string_view data, int module, Runs* runs, std::string* hri, std::string* error) {
  std::string d;
  if (!UpcEDigits(data, &d, error)) return false;
  // Only the six middle digits are drawn. The check digit d[7] picks the parities and number
  // system 1 swaps them, so a reader gets both back from the pattern. 01234505 uses entry 5,
  // GLLGGL.
  std::string parity(kUpcEParity[Digit(d[7])]);
  if (d[0] == '1') {
    for (char& p : parity) p = p == 'L' ? 'G' : 'L';
  }
  runs->Modules("101", module);
  for (int i = 0; i < 6; ++i) runs->Modules((parity[i] == 'L' ? kL : kG)[Digit(d[1 + i])], module);
  // There is no centre guard or right half. This end guard opens with a space because the last
  // digit ends on a bar, and the symbol comes to 3 + 42 + 6 = 51 modules.
  runs->Modules("010101", module);
  *hri = d;
  return true;
}

// ---- CODE39 ---------------------------------------------------------------

constexpr std::string_view kCode39Chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%*";
// Bar, space, bar, ... nine elements, '1' wide: three of the nine.
constexpr std::array<std::string_view, 44> kCode39 = {
    "000110100", "100100001", "001100001", "101100000", "000110001", "100110000", "001110000", "000100101",
    "100100100", "001100100", "100001001", "001001001", "101001000", "000011001", "100011000", "001011000",
    "000001101", "100001100", "001001100", "000011100", "100000011", "001000011", "101000010", "000010011",
    "100010010", "001010010", "000000111", "100000110", "001000110", "000010110", "110000001", "011000001",
    "111000000", "010010001", "110010000", "011010000", "010000101", "110000100", "011000100", "010101000",
    "010100010", "010001010", "000101010", "010010100"};

// A '*' first or last is the start or stop the printer adds anyway.
bool DrawCode39(std::string_view data, int narrow, int wide, Runs* runs, std::string* hri, std::string* error) {
  std::string_view body = data;
  // At most one star goes at each end. A lone * therefore leaves nothing and is refused as empty,
  // and **A fails below on the star that remains.
  if (!body.empty() && body.front() == '*') body.remove_prefix(1);
  if (!body.empty() && body.back() == '*') body.remove_suffix(1);
  if (body.empty()) {
    *error = "CODE39 takes 1 or more characters";
    return false;
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(body[i]);
    // The star has to be refused by name: it is in kCode39Chars because the frame needs its
    // pattern, so the lookup alone would accept it.
    if (c == '*' || kCode39Chars.find(static_cast<char>(c)) == std::string_view::npos) {
      *error = "CODE39 cannot hold " + Describe(c) + ": it takes 0-9, A-Z, space and $ % + - . /";
      return false;
    }
  }
  const std::string framed = "*" + std::string(body) + "*";
  for (std::size_t i = 0; i < framed.size(); ++i) {
    // Nine elements start and end on a bar, so this narrow gap is what keeps Add from joining two
    // characters. The lookup on the next line cannot miss, since the loop above checked every
    // character.
    if (i > 0) runs->Add(false, narrow);
    runs->Elements(kCode39[kCode39Chars.find(framed[i])], true, narrow, wide);
  }
  *hri = framed;
  return true;
}

// ---- ITF ------------------------------------------------------------------

// Five elements a digit, two of them wide.
constexpr std::array<std::string_view, 10> kItf = {"00110", "10001", "01001", "11000", "00101",
                                                   "10100", "01100", "00011", "10010", "01010"};

// Pairs of digits: the first in the bars, the second in the spaces between.
bool DrawItf(std::string_view data, int narrow, int wide, Runs* runs, std::string* hri, std::string* error) {
  // An odd count would leave the last digit without a partner for its spaces. Empty data needs its
  // own test, as zero is even and AllDigits accepts it.
  if (data.empty() || data.size() % 2 != 0 || !AllDigits(data)) {
    *error = "ITF takes an even number of digits";
    return false;
  }
  // The start is four narrow elements and ends on a space, so the first pair can open with its
  // bar.
  runs->Elements("0000", true, narrow, wide);
  for (std::size_t i = 0; i < data.size(); i += 2) {
    // For 12 the bars follow 10001 and the spaces 01001: wide-narrow, narrow-wide, narrow-narrow,
    // narrow-narrow, wide-wide. The ten elements end on a space, so pairs need no gap between
    // them.
    const std::string_view bars = kItf[Digit(data[i])];
    const std::string_view spaces = kItf[Digit(data[i + 1])];
    for (int k = 0; k < 5; ++k) {
      runs->Add(true, bars[k] == '1' ? wide : narrow);
      runs->Add(false, spaces[k] == '1' ? wide : narrow);
    }
  }
  // The stop is a wide bar, a narrow space and a narrow bar. It differs from the start, so a
  // reader can tell the direction.
  runs->Elements("100", true, narrow, wide);
  *hri = std::string(data);
  return true;
}

// ---- CODABAR --------------------------------------------------------------

constexpr std::string_view kCodabarChars = "0123456789-$:/.+ABCD";
// Bar, space, bar, space, bar, space, bar; '1' wide.
constexpr std::array<std::string_view, 20> kCodabar = {
    "0000011", "0000110", "0001001", "1100000", "0010010", "1000010", "0100001", "0100100", "0110000", "1001000",
    "0001100", "0011000", "1000101", "1010001", "1010100", "0010101", "0011010", "0101001", "0001011", "0001110"};

// Printers take a-d for A-D, so the encoders that send them lower case
// print; the symbol and its text are the same as for A-D.
std::uint8_t CodabarUpper(std::uint8_t c) { return c >= 'a' && c <= 'd' ? static_cast<std::uint8_t>(c - 32) : c; }

bool IsCodabarEnd(std::uint8_t c) {
  c = CodabarUpper(c);
  return c >= 'A' && c <= 'D';
}

// The start and stop (A-D) are the data's first and last characters.
bool DrawCodabar(std::string_view data, int narrow, int wide, Runs* runs, std::string* hri, std::string* error) {
  // Two characters are enough: a start and a stop with nothing between them is drawn.
  if (data.size() < 2) {
    *error = "CODABAR takes a start (A-D), the data and a stop (A-D)";
    return false;
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(data[i]);
    const bool end = i == 0 || i + 1 == data.size();
    if (end && !IsCodabarEnd(c)) {
      *error = std::string("CODABAR ") + (i == 0 ? "starts" : "ends") + " with A, B, C or D, not " + Describe(c);
      return false;
    }
    // kCodabarChars also holds A to D for the ends, so the lookup alone would let them through in
    // the middle.
    if (!end && (IsCodabarEnd(c) || kCodabarChars.find(static_cast<char>(c)) == std::string_view::npos)) {
      *error = "CODABAR cannot hold " + Describe(c) + " between its ends: it takes 0-9 - $ : / . +";
      return false;
    }
  }
  hri->clear();
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) runs->Add(false, narrow);
    // Folding to upper case comes before the lookup, because kCodabarChars has no lower case
    // letters and the next line searches for the character just added to the text. The start and
    // stop letters stay in the text.
    hri->push_back(static_cast<char>(CodabarUpper(static_cast<std::uint8_t>(data[i]))));
    runs->Elements(kCodabar[kCodabarChars.find(hri->back())], true, narrow, wide);
  }
  return true;
}

// ---- CODE93 ---------------------------------------------------------------

// Values 0-42 are these characters; 43-46 the shifts ($) (%) (/) (+).
constexpr std::string_view kCode93Chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";
// The shifts have patterns but no character, so they sit after the 43 characters in kCode93 and
// are pushed as numbers. Check characters range over 0-46 and can land on them too.
constexpr int kShiftDollar = 43, kShiftPercent = 44, kShiftSlash = 45, kShiftPlus = 46;
// Bar, space, bar, space, bar, space, in modules: nine a character.
constexpr std::array<std::string_view, 47> kCode93 = {
    "131112", "111213", "111312", "111411", "121113", "121212", "121311", "111114", "131211", "141111",
    "211113", "211212", "211311", "221112", "221211", "231111", "112113", "112212", "112311", "122112",
    "132111", "111123", "111222", "111321", "121122", "131121", "212112", "212211", "211122", "211221",
    "221121", "222111", "112122", "112221", "122121", "123111", "121131", "311112", "311211", "321111",
    "112131", "113121", "211131", "121221", "312111", "311121", "122211"};
constexpr std::string_view kCode93StartStop = "111141";

// For a character that is not in the list, npos becomes -1 in the cast, and Code93Full tests for
// that.
int Code93Value(char c) { return static_cast<int>(kCode93Chars.find(c)); }

// An ASCII character outside the 43 as a shift and a letter.
void Code93Full(std::uint8_t c, std::vector<int>* values) {
  // Tried first, so the ranges below may span characters that are already covered: $, % and + lie
  // within 0x21-0x2C but return here.
  const int direct = Code93Value(static_cast<char>(c));
  if (direct >= 0) {
    values->push_back(direct);
    return;
  }
  // The pair %U is the one for NUL, which matches no branch below, and branches that set only the
  // letter keep the % shift. So a becomes 46 and 10 (+A), an exclamation mark 45 and 10 (/A), and
  // a semicolon 44 and 15 (%F).
  int shift = kShiftPercent;
  char letter = 'U';
  if (c >= 0x01 && c <= 0x1A) {
    shift = kShiftDollar, letter = static_cast<char>('A' + c - 0x01);
  } else if (c >= 0x1B && c <= 0x1F) {
    letter = static_cast<char>('A' + c - 0x1B);
  } else if (c >= 0x21 && c <= 0x2C) {
    shift = kShiftSlash, letter = static_cast<char>('A' + c - 0x21);
  } else if (c == ':') {
    shift = kShiftSlash, letter = 'Z';
  } else if (c >= 0x3B && c <= 0x3F) {
    letter = static_cast<char>('F' + c - 0x3B);
  } else if (c == '@') {
    letter = 'V';
  } else if (c >= 0x5B && c <= 0x5F) {
    letter = static_cast<char>('K' + c - 0x5B);
  } else if (c == '`') {
    letter = 'W';
  } else if (c >= 'a' && c <= 'z') {
    shift = kShiftPlus, letter = static_cast<char>('A' + c - 'a');
  } else if (c >= 0x7B) {
    // Gives P to T for 0x7B to 0x7F. DrawCode93 refuses higher bytes before calling, which keeps
    // the letter in that range.
    letter = static_cast<char>('P' + c - 0x7B);
  }
  values->push_back(shift);
  values->push_back(Code93Value(letter));
}

// Weights 1, 2, ... from the rightmost value, back to 1 after MAX_WEIGHT.
int Code93Check(const std::vector<int>& values, int max_weight) {
  int sum = 0;
  int weight = 1;
  // Testing before the decrement lets the unsigned index reach 0 without wrapping. Values 10 and
  // 11 sum to 11 * 1 + 10 * 2 = 31.
  for (std::size_t i = values.size(); i-- > 0;) {
    sum += values[i] * weight;
    weight = weight == max_weight ? 1 : weight + 1;
  }
  return sum % 47;
}

bool DrawCode93(std::string_view data, int module, Runs* runs, std::string* hri, std::string* error) {
  if (data.empty()) {
    *error = "CODE93 takes 1 or more characters";
    return false;
  }
  std::vector<int> values;
  std::string text;
  for (const char ch : data) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c > 0x7F) {
      *error = "CODE93 takes ASCII only, not " + Describe(c);
      return false;
    }
    Code93Full(c, &values);
    // One character of text for each byte, even where the symbol needs a shift and a letter.
    text.push_back(Printable(c));
  }
  // The order matters, as the second check also covers the first. AB has the values 10 and 11, so
  // the first check is 31; the second is 31 * 1 + 11 * 2 + 10 * 3 = 83, which leaves 36 after
  // division by 47.
  values.push_back(Code93Check(values, 20));
  values.push_back(Code93Check(values, 15));
  runs->Widths(kCode93StartStop, module);
  for (const int v : values) runs->Widths(kCode93[v], module);
  runs->Widths(kCode93StartStop, module);
  // The stop's six widths end on a space, and this bar closes it.
  runs->Add(true, module);  // termination bar
  *hri = text;
  return true;
}

// ---- CODE128 --------------------------------------------------------------

// Bar, space, bar, space, bar, space in modules, eleven a symbol character;
// the stop has a seventh element, its final bar.
constexpr std::array<std::string_view, 107> kCode128 = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};
// Values 96-99 are codes in sets A and B only; in set C they are digit pairs. A set needs no code
// to switch to itself, so 101 in set A and 100 in set B serve as FNC4.
constexpr int kFnc3 = 96, kFnc2 = 97, kShift = 98, kCodeC = 99, kCodeB = 100, kCodeA = 101, kFnc1 = 102;
constexpr int kStartA = 103, kStop = 106;

enum class Set { A, B, C };

// A character's value in set A or B, or -1 when the set does not hold it.
int Code128Value(Set set, std::uint8_t c) {
  // Set A holds 0x20-0x5F at 0-63 and puts the control characters after them at 64-95, so A is 33
  // and a line feed 74. Set B is a plain offset, so the letter a is 65.
  if (set == Set::A) return c < 0x20 ? c + 64 : c <= 0x5F ? c - 32 : -1;
  return c >= 0x20 && c <= 0x7F ? c - 32 : -1;
}

// The payload's {x codes: {A {B {C change the set, {S shifts one
// character to the other of A and B, {1-{4 are FNC1-4 and {{ is '{'.
bool Code128Values(std::string_view p, std::vector<int>* values, std::string* text, std::string* error) {
  if (p.size() < 2 || p[0] != '{' || (p[1] != 'A' && p[1] != 'B' && p[1] != 'C')) {
    *error = "CODE128 data starts with {A, {B or {C";
    return false;
  }
  Set set = p[1] == 'A' ? Set::A : p[1] == 'B' ? Set::B : Set::C;
  // The three start codes are consecutive: 103 for A, 104 for B, 105 for C.
  values->push_back(kStartA + (p[1] - 'A'));
  std::size_t i = 2;
  // Captures i by reference. It stays on the opening brace until a code has been handled, so the
  // message names the code's first byte, counted from 1.
  const auto refuse = [&](const std::string& why) {
    *error = "CODE128 " + why + " at byte " + std::to_string(i + 1);
    return false;
  };
  while (i < p.size()) {
    const auto c = static_cast<std::uint8_t>(p[i]);
    if (c != '{') {
      if (set == Set::C) {
        // Set C data are binary values, not digit characters: the byte 0x0C is the pair 12 and
        // adds "12" to the text. The brace is 123, above 99, so it cannot collide with a value.
        if (c > 99) return refuse("set C takes values 0-99, not " + std::to_string(c));
        values->push_back(c);
        text->push_back(static_cast<char>('0' + c / 10));
        text->push_back(static_cast<char>('0' + c % 10));
      } else {
        const int v = Code128Value(set, c);
        if (v < 0) return refuse(std::string("set ") + (set == Set::A ? "A" : "B") + " cannot hold " + Describe(c));
        values->push_back(v);
        text->push_back(Printable(c));
      }
      ++i;
      continue;
    }
    if (i + 1 >= p.size()) return refuse("data ends inside a { code");
    const char code = p[i + 1];
    switch (code) {
      case 'A':
      case 'B':
      case 'C': {
        const Set to = code == 'A' ? Set::A : code == 'B' ? Set::B : Set::C;
        // A code for the current set would mean something else to a reader: FNC4 in A and B, the
        // digit pair 99 in C.
        if (to == set) return refuse(std::string("{") + code + " in set " + code);
        values->push_back(to == Set::A ? kCodeA : to == Set::B ? kCodeB : kCodeC);
        set = to;
        break;
      }
      case '1':
        // FNC1 has the same value in all three sets. Function codes add nothing to the text.
        values->push_back(kFnc1);
        break;
      case '2':
      case '3':
      case '4':
        if (set == Set::C) return refuse(std::string("set C has no FNC") + code);
        // FNC4 has no value of its own: it is the code that would select the set already in force.
        values->push_back(code == '2' ? kFnc2 : code == '3' ? kFnc3 : set == Set::A ? kCodeA : kCodeB);
        break;
      case 'S': {
        if (set == Set::C) return refuse("set C has no shift");
        std::size_t at = i + 2;
        if (at >= p.size()) return refuse("data ends after {S");
        auto shifted = static_cast<std::uint8_t>(p[at]);
        if (shifted == '{') {
          // A shifted brace is doubled as elsewhere, so it is written {S{{ and takes four bytes.
          // It works from set A only, since the shift from B leads to A, which has no brace.
          if (at + 1 >= p.size() || p[at + 1] != '{') return refuse("{S is followed by a code, not a character");
          ++at;
        }
        const Set other = set == Set::A ? Set::B : Set::A;
        const int v = Code128Value(other, shifted);
        if (v < 0) return refuse("shifted set cannot hold " + Describe(shifted));
        values->push_back(kShift);
        values->push_back(v);
        text->push_back(Printable(shifted));
        // A shift takes three or four bytes, so i is set here and continue skips the common step
        // of two after the switch. The set itself stays as it was, because the shift covers one
        // character.
        i = at + 1;
        continue;
      }
      case '{': {
        if (set != Set::B) return refuse(std::string("set ") + (set == Set::A ? "A" : "C") + " cannot hold '{'");
        values->push_back(Code128Value(Set::B, '{'));
        text->push_back('{');
        break;
      }
      default: {
        // The report is text: a byte that is not printable ASCII is named.
        const auto byte = static_cast<std::uint8_t>(code);
        return refuse(byte > 0x20 && byte < 0x7F ? "unknown code {" + std::string(1, code)
                                                 : "unknown code: { then " + Describe(byte));
      }
    }
    i += 2;
  }
  // The start code is already in the list, so fewer than two values means that nothing followed
  // it.
  if (values->size() < 2) {
    *error = "CODE128 data has no characters after its start code";
    return false;
  }
  return true;
}

bool DrawCode128(std::string_view data, int module, Runs* runs, std::string* hri, std::string* error) {
  std::vector<int> values;
  std::string text;
  if (!Code128Values(data, &values, &text, error)) return false;
  // The start code counts once and the value at index i counts i times. For {BA the values are 104
  // and 33, the sum is 137 and the check is 137 - 103 = 34. The stop is pushed after the check and
  // counts in neither.
  long sum = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) sum += static_cast<long>(i) * values[i];
  values.push_back(static_cast<int>(sum % 103));
  values.push_back(kStop);
  for (const int v : values) runs->Widths(kCode128[v], module);
  *hri = text;
  return true;
}

bool Draw(int m, std::string_view data, int module, Runs* runs, std::string* hri, std::string* error) {
  const int narrow = module;
  // Two and a half modules, rounded up to whole dots: a module of 1 gives 3, 2 gives 5 and 3 gives
  // 8.
  const int wide = (5 * module + 1) / 2;
  // 65-73 map to 0-8, so systems that have two numbers share one case.
  const int system = m >= 65 ? m - 65 : m;
  // Without this test a plain 7 or 8 would reach the CODE93 and CODE128 cases, which are open only
  // to 72 and 73. A negative m passes it and ends in the default case.
  if (m > 6 && (m < 65 || m > 73)) {
    *error = "unknown barcode system " + std::to_string(m);
    return false;
  }
  switch (system) {
    case 0:
      return DrawUpcA(data, module, runs, hri, error);
    case 1:
      return DrawUpcE(data, module, runs, hri, error);
    case 2:
      return DrawEan13(data, module, runs, hri, error);
    case 3:
      return DrawEan8(data, module, runs, hri, error);
    case 4:
      return DrawCode39(data, narrow, wide, runs, hri, error);
    case 5:
      return DrawItf(data, narrow, wide, runs, hri, error);
    case 6:
      return DrawCodabar(data, narrow, wide, runs, hri, error);
    case 7:
      return DrawCode93(data, module, runs, hri, error);
    case 8:
      return DrawCode128(data, module, runs, hri, error);
    default:
      break;
  }
  *error = "unknown barcode system " + std::to_string(m);
  return false;
}

}  // namespace

// hri and error may be null, out may not. Both out and hri are written only after the encoder has
// succeeded.
bool BarcodeBitmap(int m, const std::uint8_t* data, std::size_t n, int module, int height, Bitmap* out,
                   std::string* hri, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (out == nullptr) {
    *error = "no bitmap to draw into";
    return false;
  }
  if (data == nullptr && n > 0) {
    *error = "barcode data is NULL";
    return false;
  }
  if (module < 1 || module > kMaxModule) {
    *error = "barcode module is 1 to " + std::to_string(kMaxModule) + " dots, not " + std::to_string(module);
    return false;
  }
  if (height < 1 || height > kMaxHeight) {
    *error = "barcode height is 1 to " + std::to_string(kMaxHeight) + " dots, not " + std::to_string(height);
    return false;
  }
  // Null data with a length of 0 becomes an empty payload, which each encoder refuses in its own
  // words.
  const std::string_view bytes(reinterpret_cast<const char*>(data), data == nullptr ? 0 : n);
  Runs runs;
  std::string text;
  // Encodes into local runs and text, so a payload refused halfway leaves the caller's values
  // alone.
  if (!Draw(m, bytes, module, &runs, &text, error)) return false;
  *out = runs.Draw(height);
  if (hri != nullptr) *hri = std::move(text);
  return true;
}

namespace {

// The symbol is allocated by libqrencode and has to go back through its own free function.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
struct QrInputFree {
  void operator()(QRinput* input) const { QRinput_free(input); }
};

// The densest single mode for all of the data: what a symbol's capacity is
// counted in.
QRencodeMode SingleMode(std::string_view data) {
  // One character outside this list settles on byte mode at once. A non-digit inside it only rules
  // out numeric mode, and the loop goes on: 123 is numeric, 12A alphanumeric, 12a bytes.
  constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  bool numeric = true;
  for (const char c : data) {
    if (IsDigit(static_cast<std::uint8_t>(c))) continue;
    numeric = false;
    if (kAlphanumeric.find(c) == std::string_view::npos) return QR_MODE_8;
  }
  return numeric ? QR_MODE_NUM : QR_MODE_AN;
}

QRcode* EncodeSingleMode(std::string_view data, QRecLevel level) {
  // Version 0 lets the library choose the smallest symbol that holds the data at this level. The
  // input is freed on return, while the symbol returned is the caller's to free. Null means that
  // no symbol could be made.
  const std::unique_ptr<QRinput, QrInputFree> input(QRinput_new2(0, level));
  if (!input) return nullptr;
  if (QRinput_append(input.get(), SingleMode(data), static_cast<int>(data.size()),
                     reinterpret_cast<const unsigned char*>(data.data())) != 0) {
    return nullptr;
  }
  return QRcode_encodeInput(input.get());
}

}  // namespace

bool QrBitmap(const std::uint8_t* data, std::size_t n, int module, int level, Bitmap* out, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (out == nullptr) {
    *error = "no bitmap to draw into";
    return false;
  }
  if (data == nullptr || n == 0) {
    *error = "QR data is empty";
    return false;
  }
  if (module < 1 || module > kMaxModule) {
    *error = "QR module is 1 to " + std::to_string(kMaxModule) + " dots, not " + std::to_string(module);
    return false;
  }
  if (level < 0 || level > 3) {
    *error = "QR level is 0 to 3, not " + std::to_string(level);
    return false;
  }
  const auto too_much = [&] {
    *error = "QR level " + std::string(1, "LMQH"[level]) + " cannot hold these " + std::to_string(n) + " bytes";
    return false;
  };
  // No version holds more than 7089 digits: past that the encoder is not asked.
  if (n > 7089) return too_much();
  // The order must match the letters LMQH in the message above, as level indexes both.
  const QRecLevel levels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
  const QRecLevel ec = levels[level];
  const std::string_view bytes(reinterpret_cast<const char*>(data), n);

  // The printer picks the smallest symbol: of the data in one mode (as its
  // capacity is counted) and split into the modes that suit each stretch.
  std::unique_ptr<QRcode, QrFree> code(EncodeSingleMode(bytes, ec));
  // QRcode_encodeString reads up to the first NUL, so data that contains one would be cut short.
  // Such data has only the single-mode symbol.
  if (bytes.find('\0') == std::string_view::npos) {
    const std::string text(bytes);
    std::unique_ptr<QRcode, QrFree> split(QRcode_encodeString(text.c_str(), 0, ec, QR_MODE_8, 1));
    // The split symbol wins only with a lower version, or when the single mode gave none; on a tie
    // the single mode stays.
    if (split && (!code || split->version < code->version)) code = std::move(split);
  }
  if (!code) return too_much();
  const int side = code->width;
  Bitmap b;
  b.width = b.height = side * module;
  b.dots.assign(static_cast<std::size_t>(b.width) * b.height, 0);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // The library stores one byte a module, and only its lowest bit says whether the module is
      // dark.
      if ((code->data[y * side + x] & 1) == 0) continue;
      for (int dy = 0; dy < module; ++dy) {
        // Start of one dot row of the module. With 21 modules of 3 dots the width is 63, so the
        // module at x 2, y 1 starts at 3 * 63 + 6 = 195.
        auto row = b.dots.begin() + static_cast<std::ptrdiff_t>((y * module + dy) * b.width + x * module);
        std::fill(row, row + module, 1);
      }
    }
  }
  *out = std::move(b);
  return true;
}

}  // namespace orvan::render
