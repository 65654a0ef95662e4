// The barcode symbologies: what each refuses, the payload it sends, and
// how wide it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "escaped.h"
#include "receipt/barcode.h"

namespace orvan::receipt {
namespace {

using S = Symbology;
using test::Escaped;

TEST(Symbology, NumbersAndNames) {
  struct {
    S symbology;
    int m;
    const char* name;
  } const cases[] = {
      {S::UpcA, 65, "UPC-A"},      {S::UpcE, 66, "UPC-E"},    {S::Ean13, 67, "EAN-13"},
      {S::Ean8, 68, "EAN-8"},      {S::Code39, 69, "CODE39"}, {S::Itf, 70, "ITF"},
      {S::Codabar, 71, "CODABAR"}, {S::Code93, 72, "CODE93"}, {S::Code128, 73, "CODE128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GsKNumber(c.symbology), c.m) << c.name;
    EXPECT_STREQ(SymbologyName(c.symbology), c.name);
  }
}

struct Case {
  S symbology;
  std::string data;
  std::string payload;  // "" where refused
  std::string error;    // "" where accepted
};

void Check(const Case& c) {
  std::string payload = "untouched";
  std::string error;
  const bool ok = PrepareBarcode(c.symbology, c.data, &payload, &error);
  const std::string where = std::string(SymbologyName(c.symbology)) + " \"" + Escaped(c.data) + "\"";
  if (c.error.empty()) {
    EXPECT_TRUE(ok) << where << ": " << error;
    EXPECT_EQ(Escaped(payload), Escaped(c.payload)) << where;
  } else {
    EXPECT_FALSE(ok) << where;
    EXPECT_EQ(error, c.error) << where;
  }
}

// Check digits worked by hand: weights 3, 1, 3... from the rightmost data
// digit, the check digit making the sum a multiple of ten.
TEST(PrepareBarcode, EanAndUpcACheckDigits) {
  const Case cases[] = {
      // 4+0+0+18+3+24+1+9+3+9+9+9 = 89
      {S::Ean13, "400638133393", "4006381333931", ""},
      {S::Ean13, "4006381333931", "4006381333931", ""},
      {S::Ean13, "4006381333932", "", "EAN-13 check digit is 1, not 2"},
      // 9+21+8+0+3+0+6+12+0+18+1+15 = 93
      {S::Ean13, "9780306406157", "9780306406157", ""},
      {S::Ean13, "978030640615", "9780306406157", ""},
      {S::Ean13, "9780306406150", "", "EAN-13 check digit is 7, not 0"},
      // 5+27+0+3+2+9+4+3+2+9+4+15 = 83
      {S::Ean13, "590123412345", "5901234123457", ""},
      {S::Ean13, "000000000000", "0000000000000", ""},
      {S::Ean13, "40063813339", "", "EAN-13 takes 12 or 13 digits"},
      {S::Ean13, "40063813339310", "", "EAN-13 takes 12 or 13 digits"},
      {S::Ean13, "40063813339A", "", "EAN-13 takes 12 or 13 digits"},
      {S::Ean13, "400638 133393", "", "EAN-13 takes 12 or 13 digits"},
      {S::Ean13, "", "", "EAN-13 takes 12 or 13 digits"},
      // 21+0+15+8+9+6+27 = 86
      {S::Ean8, "9638507", "96385074", ""},
      {S::Ean8, "96385074", "96385074", ""},
      {S::Ean8, "96385075", "", "EAN-8 check digit is 4, not 5"},
      // 9+5+9+1+15+3+21 = 63
      {S::Ean8, "7351353", "73513537", ""},
      {S::Ean8, "73513530", "", "EAN-8 check digit is 7, not 0"},
      {S::Ean8, "963850", "", "EAN-8 takes 7 or 8 digits"},
      {S::Ean8, "963850741", "", "EAN-8 takes 7 or 8 digits"},
      {S::Ean8, "963-507", "", "EAN-8 takes 7 or 8 digits"},
      {S::Ean8, "", "", "EAN-8 takes 7 or 8 digits"},
      // (0+6+0+2+1+5) x 3 + 3+0+0+9+4 = 58
      {S::UpcA, "03600029145", "036000291452", ""},
      {S::UpcA, "036000291452", "036000291452", ""},
      {S::UpcA, "036000291453", "", "UPC-A check digit is 2, not 3"},
      // (7+5+7+7+0+0) x 3 + 2+2+2+3+7 = 94
      {S::UpcA, "72527273070", "725272730706", ""},
      {S::UpcA, "725272730709", "", "UPC-A check digit is 6, not 9"},
      {S::UpcA, "0360002914", "", "UPC-A takes 11 or 12 digits"},
      {S::UpcA, "0360002914520", "", "UPC-A takes 11 or 12 digits"},
      {S::UpcA, "0360002914x", "", "UPC-A takes 11 or 12 digits"},
      {S::UpcA, "", "", "UPC-A takes 11 or 12 digits"},
  };
  for (const auto& c : cases) Check(c);
}

// The check digit of UPC-E is that of the UPC-A number it stands for; one
// case for each rule of the zero suppression, by the last of the six digits.
TEST(PrepareBarcode, UpcEExpandsForItsCheckDigit) {
  const Case cases[] = {
      // 0 496340 stands for 0 49000 00634: 19 x 3 + 7 = 64
      {S::UpcE, "496340", "04963406", ""},
      {S::UpcE, "0496340", "04963406", ""},
      {S::UpcE, "04963406", "04963406", ""},
      {S::UpcE, "04963407", "", "UPC-E check digit is 6, not 7"},
      // ...1: 1 98765 1 -> 1 98100 00765: 21 x 3 + 16 = 79
      {S::UpcE, "1987651", "19876511", ""},
      {S::UpcE, "19876510", "", "UPC-E check digit is 1, not 0"},
      // ...2: 654302 -> 0 65200 00430: 9 x 3 + 11 = 38
      {S::UpcE, "654302", "06543022", ""},
      // ...3: 123453 -> 0 12300 00045: 7 x 3 + 8 = 29
      {S::UpcE, "123453", "01234531", ""},
      // ...4: 123474 -> 0 12340 00007: 13 x 3 + 4 = 43
      {S::UpcE, "123474", "01234747", ""},
      // 5-9: 123456 -> 0 12345 00006: 12 x 3 + 9 = 45
      {S::UpcE, "123456", "01234565", ""},
      {S::UpcE, "01234565", "01234565", ""},
      {S::UpcE, "01234566", "", "UPC-E check digit is 5, not 6"},
      // 1 123456 -> 1 12345 00006: 13 x 3 + 9 = 48
      {S::UpcE, "1123456", "11234562", ""},
      {S::UpcE, "11234565", "", "UPC-E check digit is 2, not 5"},
      {S::UpcE, "2123456", "", "UPC-E number system is 0 or 1"},
      {S::UpcE, "91234565", "", "UPC-E number system is 0 or 1"},
      {S::UpcE, "12345", "", "UPC-E takes 6, 7 or 8 digits"},
      {S::UpcE, "012345650", "", "UPC-E takes 6, 7 or 8 digits"},
      {S::UpcE, "12345a", "", "UPC-E takes 6, 7 or 8 digits"},
      {S::UpcE, "", "", "UPC-E takes 6, 7 or 8 digits"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(PrepareBarcode, CharacterSymbologies) {
  const std::string max255(255, '7');
  const std::string max254(254, '7');
  const Case cases[] = {
      {S::Code39, "CODE 39-$/+%.", "CODE 39-$/+%.", ""},
      {S::Code39, max255, max255, ""},
      {S::Code39, max255 + "7", "", "CODE39 takes 1 to 255 characters"},
      {S::Code39, "", "", "CODE39 takes 1 to 255 characters"},
      {S::Code39, "ABc", "", "CODE39 cannot hold 'c' at position 3: it takes 0-9, A-Z, space and $ % + - . /"},
      {S::Code39, "*AB*", "", "CODE39 cannot hold '*' at position 1: it takes 0-9, A-Z, space and $ % + - . /"},
      {S::Code39, "A;B", "", "CODE39 cannot hold ';' at position 2: it takes 0-9, A-Z, space and $ % + - . /"},
      {S::Code39, "A\x01", "", "CODE39 cannot hold byte 0x01 at position 2: it takes 0-9, A-Z, space and $ % + - . /"},
      {S::Code39, "\xC3\xA9", "",
       "CODE39 cannot hold byte 0xC3 at position 1: it takes 0-9, A-Z, space and $ % + - . /"},

      {S::Itf, "12", "12", ""},
      {S::Itf, "00123456", "00123456", ""},
      {S::Itf, max254, max254, ""},
      {S::Itf, max254 + "77", "", "ITF takes at most 254 digits"},
      {S::Itf, "123", "", "ITF takes an even number of digits"},
      {S::Itf, "1", "", "ITF takes an even number of digits"},
      {S::Itf, "12A4", "", "ITF takes an even number of digits"},
      {S::Itf, "", "", "ITF takes an even number of digits"},

      {S::Codabar, "A1B", "A1B", ""},
      {S::Codabar, "C0123456789-$:/.+D", "C0123456789-$:/.+D", ""},
      {S::Codabar, "A" + std::string(253, '1') + "A", "A" + std::string(253, '1') + "A", ""},
      {S::Codabar, "A" + std::string(254, '1') + "A", "",
       "CODABAR takes 3 to 255 characters: A-D, one or more of 0-9 - $ : / . +, then A-D"},
      {S::Codabar, "AB", "", "CODABAR takes 3 to 255 characters: A-D, one or more of 0-9 - $ : / . +, then A-D"},
      {S::Codabar, "", "", "CODABAR takes 3 to 255 characters: A-D, one or more of 0-9 - $ : / . +, then A-D"},
      {S::Codabar, "1234B", "", "CODABAR starts with A, B, C or D, not '1'"},
      {S::Codabar, "a12b", "", "CODABAR starts with A, B, C or D, not 'a'"},
      {S::Codabar, "E12A", "", "CODABAR starts with A, B, C or D, not 'E'"},
      {S::Codabar, "A123", "", "CODABAR ends with A, B, C or D, not '3'"},
      {S::Codabar, "A1C2B", "", "CODABAR cannot hold 'C' at position 3: between its ends it takes 0-9 - $ : / . +"},
      {S::Codabar, "A1 2B", "", "CODABAR cannot hold space at position 3: between its ends it takes 0-9 - $ : / . +"},

      {S::Code93, "Code 93\x01\x7F{", "Code 93\x01\x7F{", ""},
      {S::Code93, std::string(1, '\0'), std::string(1, '\0'), ""},
      {S::Code93, max255, max255, ""},
      {S::Code93, max255 + "7", "", "CODE93 takes 1 to 255 characters"},
      {S::Code93, "", "", "CODE93 takes 1 to 255 characters"},
      {S::Code93, "caf\xC3\xA9", "", "CODE93 takes ASCII only, not byte 0xC3 at position 4"},
      {S::Code93, "\x80", "", "CODE93 takes ASCII only, not byte 0x80 at position 1"},
  };
  for (const auto& c : cases) Check(c);
}

// Payloads worked by hand, counting symbol characters between start and
// check: a code change or a shift is one, a digit pair in C is one.
TEST(PrepareBarcode, Code128ShortestByHand) {
  const Case cases[] = {
      // Four pairs in C: 4, against 8 in A or B.
      {S::Code128, "12345678", std::string("{C\x0c\x22\x38\x4e"), ""},
      {S::Code128, "0000", std::string("{C\0\0", 4), ""},
      {S::Code128, "12", "{C\x0c", ""},
      // One digit is no pair; B rather than A when both are as short.
      {S::Code128, "1", "{B1", ""},
      // ABC, a change, three pairs: 7 against 9.
      {S::Code128, "ABC123456", "{BABC{C\x0c\x22\x38", ""},
      // An odd run of five digits: the first in B, then two pairs (7); the
      // last in B instead would need a second change (8).
      {S::Code128, "ABC12345", "{BABC1{C\x17\x2d", ""},
      // Pairs first, then a change: 4 against 5 in B.
      {S::Code128, "1234a", "{C\x0c\x22{Ba", ""},
      // Three digits: 3 in B; C then B for the last is 3 as well, with a change.
      {S::Code128, "123", "{B123", ""},
      // Four digits amid letters: B, two pairs, back to B (6 against 6 in
      // B alone: the one without code changes).
      {S::Code128, "a1234b", "{Ba1234b", ""},
      // Six digits amid letters: 1+1+3+1+1 = 7 against 8.
      {S::Code128, "a123456b", "{Ba{C\x0c\x22\x38{Bb", ""},
      {S::Code128, "{", "{B{{", ""},
      {S::Code128, "a{b", "{Ba{{b", ""},
      // A control character amid lower case: a shift (2) instead of two
      // changes (3).
      {S::Code128,
       "a\x01"
       "a",
       "{Ba{S\x01"
       "a",
       ""},
      {S::Code128,
       "\x01\x02"
       "a\x03",
       "{A\x01\x02{Sa\x03", ""},
      // 4 either as B a, change, two controls, or as A with a shifted a;
      // the second has no code change.
      {S::Code128, "a\x01\x02", "{A{Sa\x01\x02", ""},
      // '{' is only in B: shifted from A.
      {S::Code128, "\x01{\x02", "{A\x01{S{{\x02", ""},
      {S::Code128,
       "\x01\x02\x03"
       "abc",
       "{A\x01\x02\x03{Babc", ""},
      {S::Code128, "", "", "CODE128 takes 1 or more characters"},
      {S::Code128, "ab\xC3\xA9", "", "CODE128 takes ASCII only, not byte 0xC3 at position 3"},
      {S::Code128, "\xFF", "", "CODE128 takes ASCII only, not byte 0xFF at position 1"},
  };
  for (const auto& c : cases) {
    Check(c);
    if (c.error.empty()) {
      EXPECT_EQ(Escaped(Code128Payload(c.data)), Escaped(c.payload));
    }
  }
}

TEST(PrepareBarcode, Code128LengthIsTheSentBytes) {
  const Case cases[] = {
      // Two bytes of start code and the data.
      {S::Code128, std::string(253, 'a'), "{B" + std::string(253, 'a'), ""},
      {S::Code128, std::string(254, 'a'), "", "CODE128 data is too long: its code sets take 256 bytes, at most 255"},
      // Each '{' is sent twice.
      {S::Code128, std::string(127, '{'), "", "CODE128 data is too long: its code sets take 256 bytes, at most 255"},
      // 506 digits are 253 pairs; 508 are 254.
      {S::Code128, std::string(506, '9'), "{C" + std::string(253, '\x63'), ""},
      {S::Code128, std::string(508, '9'), "", "CODE128 data is too long: its code sets take 256 bytes, at most 255"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(Code128SymbolCount, CountsBetweenStartAndCheck) {
  struct {
    std::string payload;
    int count;
  } const cases[] = {
      {"{B{{", 1},
      {"{Babc", 3},
      {std::string("{C\x0c\x22\x38\x4e"), 4},
      {std::string("{C\0", 3), 1},
      {"{Ba{S\x01"
       "a",
       4},
      {"{BABC{C\x0c", 5},
      {"{A\x01{S{{\x02", 4},
      {"{B", 0},
      {"", -1},
      {"{", -1},
      {"AB", -1},
      {"{Xab", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(Code128SymbolCount(c.payload), c.count) << Escaped(c.payload);
}

// An exhaustive search over the symbol characters of CODE128 by their
// values: in A, 0-63 are ASCII 32-95 and 64-95 ASCII 0-31; in B, 0-95 are
// ASCII 32-127; in C, 0-99 are digit pairs. 98 shifts between A and B for
// one character; 99, 100 and 101 change to C, B (FNC4 in B) and A (FNC4
// in A); in C, 100 is B and 101 A. Breadth first over (characters matched,
// set, shifted): the first layer that spells the whole text is the
// shortest symbol, and within it the fewest code changes.
struct Best {
  int symbols;
  int changes;
};

Best Search(const std::string& text) {
  enum { A, B, C };
  struct State {
    std::size_t pos;
    int set;
    bool shifted;
    bool operator<(const State& o) const { return std::tie(pos, set, shifted) < std::tie(o.pos, o.set, o.shifted); }
  };
  std::map<State, int> seen;
  std::map<State, int> layer;
  for (int set : {A, B, C}) layer[{0, set, false}] = 0;
  for (int symbols = 0; !layer.empty(); ++symbols) {
    int best_changes = INT_MAX;
    for (const auto& [state, changes] : layer) {
      if (state.pos == text.size() && !state.shifted) best_changes = std::min(best_changes, changes);
    }
    if (best_changes != INT_MAX) return {symbols, best_changes};
    for (const auto& entry : layer) seen.insert(entry);
    std::map<State, int> next;
    auto reach = [&](State s, int changes) {
      if (seen.count(s)) return;
      auto it = next.find(s);
      if (it == next.end() || changes < it->second) next[s] = changes;
    };
    for (const auto& [st, changes] : layer) {
      const int reading = st.shifted ? (st.set == A ? B : A) : st.set;
      for (int value = 0; value <= 101; ++value) {
        char spelt[2];
        std::size_t length = 0;
        if (reading == C && value <= 99) {
          spelt[0] = static_cast<char>('0' + value / 10);
          spelt[1] = static_cast<char>('0' + value % 10);
          length = 2;
        } else if (reading == A && value <= 95) {
          spelt[0] = static_cast<char>(value < 64 ? value + 32 : value - 64);
          length = 1;
        } else if (reading == B && value <= 95) {
          spelt[0] = static_cast<char>(value + 32);
          length = 1;
        }
        if (length > 0) {
          if (st.pos + length <= text.size() && text.compare(st.pos, length, spelt, length) == 0) {
            reach({st.pos + length, st.set, false}, changes);
          }
          continue;
        }
        if (st.shifted) continue;  // a shifted character is a data character
        if (value == 98 && st.set != C) reach({st.pos, st.set, true}, changes);
        if (value == 99 && st.set != C) reach({st.pos, C, false}, changes + 1);
        if (value == 100 && st.set != B) reach({st.pos, B, false}, changes + 1);
        if (value == 101 && st.set != A) reach({st.pos, A, false}, changes + 1);
      }
    }
    layer = std::move(next);
  }
  return {-1, -1};
}

// Reads a payload as a printer takes it: {A {B {C change the set, {S
// shifts one character, {{ is '{'; in C each byte is a pair 0-99.
struct Decoded {
  bool ok;
  std::string text;
  int symbols;
  int changes;
};

Decoded Decode(const std::string& p) {
  Decoded d{false, "", 0, 0};
  if (p.size() < 2 || p[0] != '{') return d;
  char set = p[1];
  if (set != 'A' && set != 'B' && set != 'C') return d;
  auto fits = [](char in, unsigned char c) { return in == 'A' ? c <= 0x5F : c >= 0x20 && c <= 0x7F; };
  std::size_t i = 2;
  while (i < p.size()) {
    bool shift = false;
    if (p[i] == '{' && i + 1 < p.size() && p[i + 1] != '{') {
      const char code = p[i + 1];
      i += 2;
      ++d.symbols;
      if (code == 'A' || code == 'B' || code == 'C') {
        if (code == set) return d;  // a change to the set already in use
        set = code;
        ++d.changes;
        continue;
      }
      if (code != 'S' || set == 'C' || i >= p.size()) return d;
      shift = true;
    }
    const char in = shift ? (set == 'A' ? 'B' : 'A') : set;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '{') {
      if (i + 1 >= p.size() || p[i + 1] != '{') return d;
      ++i;
    }
    ++i;
    ++d.symbols;
    if (in == 'C') {
      if (c > 99) return d;
      d.text.push_back(static_cast<char>('0' + c / 10));
      d.text.push_back(static_cast<char>('0' + c % 10));
    } else {
      if (!fits(in, c)) return d;
      d.text.push_back(static_cast<char>(c));
    }
  }
  d.ok = true;
  return d;
}

void CheckAgainstSearch(const std::string& text) {
  const std::string payload = Code128Payload(text);
  const Decoded d = Decode(payload);
  ASSERT_TRUE(d.ok) << Escaped(text) << " -> " << Escaped(payload);
  EXPECT_EQ(Escaped(d.text), Escaped(text)) << Escaped(payload);
  EXPECT_EQ(Code128SymbolCount(payload), d.symbols) << Escaped(payload);
  const Best best = Search(text);
  EXPECT_EQ(d.symbols, best.symbols) << Escaped(text) << " -> " << Escaped(payload);
  EXPECT_EQ(d.changes, best.changes) << Escaped(text) << " -> " << Escaped(payload);
}

TEST(Code128Payload, ShortestForEveryShortText) {
  // Digits for C, upper case in A and B, lower case and '{' only in B, a
  // control character only in A.
  const std::string alphabet = {'0', '9', 'A', 'a', '\x01', '{'};
  std::vector<std::string> texts = {""};
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> longer;
    for (const auto& t : texts) {
      for (const char c : alphabet) longer.push_back(t + c);
    }
    for (const auto& t : longer) {
      CheckAgainstSearch(t);
      if (HasFailure()) return;
    }
    texts = std::move(longer);
  }
}

TEST(Code128Payload, ShortestForLongerMixedTexts) {
  const std::string alphabet = std::string("0123456789AZaz{_` ~\x7F") + '\0' + "\x1F\x01";
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    const int length = 7 + static_cast<int>(random() % 24);
    std::string text;
    // Runs of digits are what make the choice of sets hard.
    while (static_cast<int>(text.size()) < length) {
      if (random() % 3 == 0) {
        text += std::string(1 + random() % 6, static_cast<char>('0' + random() % 10));
      } else {
        text.push_back(alphabet[random() % alphabet.size()]);
      }
    }
    CheckAgainstSearch(text);
    if (HasFailure()) return;
  }
}

TEST(Code128Payload, RefusesWhatItCannotHold) {
  EXPECT_EQ(Code128Payload(""), "");
  EXPECT_EQ(Code128Payload("abc\x80"), "");
}

// Widths in dots, no quiet zones; module 2 makes wide elements 5 dots,
// module 3 makes them 8.
TEST(BarcodeWidthDots, ByTheElementsOfEachSymbology) {
  struct {
    S symbology;
    std::string payload;
    int module;
    long dots;
  } const cases[] = {
      {S::Ean13, "4006381333931", 2, 190},
      {S::UpcA, "036000291452", 3, 285},
      {S::Ean8, "96385074", 2, 134},
      {S::UpcE, "04963406", 3, 153},
      // 4 symbols + start + check = 6 x 11, stop 13: 79 modules
      {S::Code128, std::string("{C\x0c\x22\x38\x4e"), 2, 158},
      // a, shift, \x01, a: (6 x 11 + 13) x 1
      {S::Code128,
       "{Ba{S\x01"
       "a",
       1, 79},
      {S::Code128, "{B{{", 1, 46},
      // *AB*: 4 x (6 x 2 + 3 x 5) + 3 gaps of 2
      {S::Code39, "AB", 2, 114},
      // 4 x (6 x 3 + 3 x 8) + 3 x 3
      {S::Code39, "AB", 3, 177},
      // two pairs of 4 x 5 + 6 x 2, start 4 x 2, stop 5 + 2 x 2
      {S::Itf, "1234", 2, 81},
      {S::Itf, "12", 1, 3 * 4 + 6 + 4 + 3 + 2},
      // A and B: 3 x 5 + 4 x 2; 1: 2 x 5 + 5 x 2; 2 gaps of 2
      {S::Codabar, "A1B", 2, 70},
      {S::Codabar, "A:B", 2, 73},
      {S::Codabar, "C-$D", 2, 23 + 20 + 20 + 23 + 6},
      // start, A, B, two checks, stop (6 x 9) and the termination bar
      {S::Code93, "AB", 1, 55},
      // a and b each a shift and a letter
      {S::Code93, "ab", 1, 73},
      {S::Code93, "$%+/ -.", 2, 2 * (9 * 11 + 1)},
      {S::Code93, std::string(1, '\0'), 1, 9 * 6 + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BarcodeWidthDots(c.symbology, c.payload, c.module), c.dots)
        << SymbologyName(c.symbology) << " " << Escaped(c.payload) << " module " << c.module;
  }
}

TEST(BarcodeWidthDots, GrowsWithTheModule) {
  // EAN: a fixed number of modules.
  for (int module = 1; module <= 6; ++module)
    EXPECT_EQ(BarcodeWidthDots(S::Ean13, "4006381333931", module), 95 * module);
  // CODE39 "1": 3 characters of 6 narrow and 3 wide, 2 gaps.
  for (int module = 1; module <= 6; ++module) {
    const long wide = (5 * module + 1) / 2;
    EXPECT_EQ(BarcodeWidthDots(S::Code39, "1", module), 3 * (6 * module + 3 * wide) + 2 * module) << module;
  }
  EXPECT_EQ(BarcodeWidthDots(S::Code39, "1", 1), 3 * (6 + 9) + 2);  // wide is 3 dots for one-dot modules
  EXPECT_EQ(BarcodeWidthDots(S::Code39, "1", 0), 0);
}

}  // namespace
}  // namespace orvan::receipt
