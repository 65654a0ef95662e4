// The composer's encodings: every compiled-in table against the running
// glibc's iconv, in both directions and over every code point, and a few
// characters whose bytes are well known.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "receipt/encoding.h"

namespace orvan::receipt {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr char32_t kLastCodePoint = 0x10FFFF;

bool IsSurrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}

bool IsTag(char32_t cp) {
  return cp >= 0xE0000 && cp <= 0xE007F;
}

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char b : bytes) {
    if (!s.empty()) s += ' ';
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::string U(char32_t cp) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(cp));
  return text;
}

// One charset through glibc's iconv, each way; nothing reaches iconv's
// state from one call to the next.
class Iconv {
 public:
  explicit Iconv(const char* charset)
      : encode_(iconv_open(charset, "UTF-32LE")), decode_(iconv_open("UTF-32LE", charset)) {}
  ~Iconv() {
    if (ok()) {
      iconv_close(encode_);
      iconv_close(decode_);
    }
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  bool ok() const { return encode_ != Invalid() && decode_ != Invalid(); }

  // The bytes of CP, or nothing where iconv refuses it.
  std::optional<Bytes> Encode(char32_t cp) {
    unsigned char in[4] = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8),
                           static_cast<unsigned char>(cp >> 16), static_cast<unsigned char>(cp >> 24)};
    unsigned char out[16];
    const std::size_t n = Run(encode_, in, sizeof in, out, sizeof out);
    if (n == kRefused) return std::nullopt;
    return Bytes(out, out + n);
  }

  // The one code point that BYTES are, or nothing where iconv refuses them
  // or makes something else of them.
  std::optional<char32_t> Decode(const Bytes& bytes) {
    Bytes in = bytes;
    unsigned char out[16];
    const std::size_t n = Run(decode_, in.data(), in.size(), out, sizeof out);
    if (n != 4) return std::nullopt;
    return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24);
  }

 private:
  static constexpr std::size_t kRefused = static_cast<std::size_t>(-1);
  static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }

  // Bytes written, or kRefused unless every input byte was converted.
  static std::size_t Run(iconv_t cd, unsigned char* in, std::size_t in_size, unsigned char* out,
                         std::size_t out_size) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* ip = reinterpret_cast<char*>(in);
    char* op = reinterpret_cast<char*>(out);
    std::size_t il = in_size;
    std::size_t ol = out_size;
    if (iconv(cd, &ip, &il, &op, &ol) == kRefused || il != 0) return kRefused;
    // Flush whatever a stateful converter holds back.
    if (iconv(cd, nullptr, nullptr, &op, &ol) == kRefused) return kRefused;
    return out_size - ol;
  }

  iconv_t encode_;
  iconv_t decode_;
};

// Our bytes for CP, empty where EncodeCodePoint has none.
Bytes Ours(Encoding encoding, char32_t cp) {
  unsigned char out[2] = {0xEE, 0xEE};
  const int n = EncodeCodePoint(encoding, cp, out);
  if (n < 0 || n > 2) return Bytes(3, 0xEE);  // never a valid answer: fails any comparison
  return Bytes(out, out + n);
}

struct PageCase {
  Encoding encoding;
  const char* charset;
};

std::string PageName(const testing::TestParamInfo<PageCase>& info) {
  return EncodingName(info.param.encoding);
}

class SinglePage : public testing::TestWithParam<PageCase> {};

TEST_P(SinglePage, EveryHighByteDecodesAsIconvDecodesIt) {
  Iconv iconv(GetParam().charset);
  ASSERT_TRUE(iconv.ok()) << GetParam().charset;
  int characters = 0;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    const std::optional<char32_t> theirs = iconv.Decode(Bytes{byte});
    const char32_t ours = CodePageChar(GetParam().encoding, byte);
    if (theirs) {
      ++characters;
      EXPECT_EQ(ours, *theirs) << Hex({byte});
      EXPECT_EQ(Ours(GetParam().encoding, ours), Bytes{byte}) << Hex({byte}) << " " << U(ours);
    } else {
      EXPECT_EQ(ours, 0u) << Hex({byte}) << " is refused by iconv";
    }
  }
  EXPECT_GT(characters, 100);
}

TEST_P(SinglePage, EveryCodePointEncodesAsIconvEncodesIt) {
  Iconv iconv(GetParam().charset);
  ASSERT_TRUE(iconv.ok()) << GetParam().charset;
  int characters = 0;
  for (char32_t cp = 0x80; cp <= kLastCodePoint; ++cp) {
    if (IsSurrogate(cp)) continue;
    const std::optional<Bytes> theirs = iconv.Encode(cp);
    const Bytes ours = Ours(GetParam().encoding, cp);
    if (!theirs) {
      EXPECT_EQ(ours, Bytes{}) << U(cp) << " is refused by iconv";
      continue;
    }
    if (theirs->empty()) {
      // glibc's single-byte converters drop the language tags without a
      // word; we have no character for them.
      EXPECT_TRUE(IsTag(cp)) << U(cp) << " is dropped by iconv";
      EXPECT_EQ(ours, Bytes{}) << U(cp);
      continue;
    }
    ++characters;
    ASSERT_EQ(ours, *theirs) << U(cp);
    // And back: the byte is this code point's in both directions.
    EXPECT_EQ(CodePageChar(GetParam().encoding, ours[0]), cp) << U(cp);
    EXPECT_EQ(iconv.Decode(ours), std::optional<char32_t>(cp)) << U(cp);
  }
  EXPECT_GT(characters, 100);
}

INSTANTIATE_TEST_SUITE_P(Pages, SinglePage,
                         testing::Values(PageCase{Encoding::Cp437, "IBM437"}, PageCase{Encoding::Cp858, "IBM858"},
                                         PageCase{Encoding::Cp1252, "CP1252"},
                                         PageCase{Encoding::Cp866, "IBM866"}),
                         PageName);

constexpr Encoding kAll[] = {Encoding::Cp437, Encoding::Cp858, Encoding::Cp1252, Encoding::Cp866,
                             Encoding::Gb18030};
constexpr const char* kCharsets[] = {"IBM437", "IBM858", "CP1252", "IBM866", "GB18030"};

TEST(Ascii, PrintableTabAndNewlineAreThemselvesEverywhereAndOtherControlsNothing) {
  for (std::size_t i = 0; i < std::size(kAll); ++i) {
    Iconv iconv(kCharsets[i]);
    ASSERT_TRUE(iconv.ok()) << kCharsets[i];
    for (char32_t cp = 0; cp < 0x80; ++cp) {
      const bool plain = (cp >= 0x20 && cp <= 0x7E) || cp == '\n' || cp == '\t';
      const auto byte = static_cast<unsigned char>(cp);
      if (plain) {
        EXPECT_EQ(Ours(kAll[i], cp), Bytes{byte}) << kCharsets[i] << " " << U(cp);
        EXPECT_EQ(iconv.Encode(cp), std::optional<Bytes>(Bytes{byte})) << kCharsets[i] << " " << U(cp);
        EXPECT_EQ(CodePageChar(kAll[i], byte), cp) << kCharsets[i] << " " << U(cp);
      } else {
        EXPECT_EQ(Ours(kAll[i], cp), Bytes{}) << kCharsets[i] << " " << U(cp);
        EXPECT_EQ(CodePageChar(kAll[i], byte), 0u) << kCharsets[i] << " " << U(cp);
      }
    }
  }
}

TEST(Gb18030, EveryTableEntryRoundTripsWithIconv) {
  Iconv iconv("GB18030");
  ASSERT_TRUE(iconv.ok());
  ASSERT_GT(kGb18030TwoCount, 20000u);
  for (std::size_t i = 0; i < kGb18030TwoCount; ++i) {
    const Gb2& e = kGb18030Two[i];
    const Bytes bytes{e.lead, e.trail};
    EXPECT_EQ(iconv.Decode(bytes), std::optional<char32_t>(e.cp)) << Hex(bytes);
    EXPECT_EQ(iconv.Encode(e.cp), std::optional<Bytes>(bytes)) << U(e.cp);
    EXPECT_EQ(Ours(Encoding::Gb18030, e.cp), bytes) << U(e.cp);
  }
}

// Past the BMP too: glibc gives a few plane-2 ideographs two-byte codes.
TEST(Gb18030, EveryCodePointIsTwoBytesExactlyWhereIconvGivesItTwo) {
  Iconv iconv("GB18030");
  ASSERT_TRUE(iconv.ok());
  std::size_t two = 0;
  std::size_t four = 0;
  for (char32_t cp = 0x80; cp <= kLastCodePoint; ++cp) {
    if (IsSurrogate(cp)) continue;
    const std::optional<Bytes> theirs = iconv.Encode(cp);
    const Bytes ours = Ours(Encoding::Gb18030, cp);
    if (theirs && theirs->size() == 2) {
      ++two;
      ASSERT_EQ(ours, *theirs) << U(cp);
    } else {
      if (theirs) {
        ++four;
        EXPECT_EQ(theirs->size(), 4u) << U(cp);
      }
      ASSERT_EQ(ours, Bytes{}) << U(cp) << " iconv: " << (theirs ? Hex(*theirs) : "refused");
    }
  }
  EXPECT_GT(two, 20000u);
  EXPECT_GT(four, 1000000u);
}

// Every two-byte code that iconv reads is a character we send as that code.
TEST(Gb18030, EveryTwoByteCodeThatIconvReadsIsOurs) {
  Iconv iconv("GB18030");
  ASSERT_TRUE(iconv.ok());
  std::size_t read = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      const Bytes bytes{static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
      const std::optional<char32_t> cp = iconv.Decode(bytes);
      if (!cp) continue;
      ++read;
      EXPECT_EQ(Ours(Encoding::Gb18030, *cp), bytes) << Hex(bytes) << " " << U(*cp);
    }
  }
  EXPECT_GE(read, kGb18030TwoCount);
}

TEST(Gb18030, TableIsSortedWithoutDuplicatesAndHoldsOnlyTwoByteCodes) {
  std::set<std::pair<int, int>> codes;
  for (std::size_t i = 0; i < kGb18030TwoCount; ++i) {
    const Gb2& e = kGb18030Two[i];
    if (i > 0) {
      ASSERT_LT(kGb18030Two[i - 1].cp, e.cp) << "at " << i;
    }
    EXPECT_GE(e.cp, 0x80) << "at " << i;
    EXPECT_FALSE(IsSurrogate(e.cp)) << "at " << i;
    EXPECT_TRUE(e.lead >= 0x81 && e.lead <= 0xFE) << "at " << i;
    EXPECT_TRUE((e.trail >= 0x40 && e.trail <= 0x7E) || (e.trail >= 0x80 && e.trail <= 0xFE)) << "at " << i;
    EXPECT_TRUE(codes.insert({e.lead, e.trail}).second) << Hex({e.lead, e.trail}) << " twice";
  }
}

// Bytes from the code page charts, not from the tables.
struct Fixture {
  Encoding encoding;
  char32_t cp;
  Bytes bytes;  // empty: the encoding has no such character (or only a four-byte code)
};

const Fixture kFixtures[] = {
    // The euro sign: cp858 puts it where cp850 has the dotless i.
    {Encoding::Cp858, 0x20AC, {0xD5}},
    {Encoding::Cp858, 0x0131, {}},
    {Encoding::Cp1252, 0x20AC, {0x80}},
    {Encoding::Cp437, 0x20AC, {}},
    {Encoding::Cp866, 0x20AC, {}},
    {Encoding::Gb18030, 0x20AC, {0xA2, 0xE3}},
    // Latin letters.
    {Encoding::Cp437, 0x00E9, {0x82}},  // é
    {Encoding::Cp437, 0x00C7, {0x80}},  // Ç
    {Encoding::Cp437, 0x00DF, {0xE1}},  // ß
    {Encoding::Cp437, 0x00F1, {0xA4}},  // ñ
    {Encoding::Cp437, 0x00A3, {0x9C}},  // £
    {Encoding::Cp858, 0x00E9, {0x82}},
    {Encoding::Cp858, 0x00C0, {0xB7}},  // À, which cp437 lacks
    {Encoding::Cp437, 0x00C0, {}},
    {Encoding::Cp1252, 0x00E9, {0xE9}},  // Latin-1 above 0xA0
    {Encoding::Cp1252, 0x00A0, {0xA0}},
    {Encoding::Cp1252, 0x00FF, {0xFF}},
    {Encoding::Cp1252, 0x201C, {0x93}},  // “
    {Encoding::Cp1252, 0x2014, {0x97}},  // —
    {Encoding::Cp1252, 0x0160, {0x8A}},  // Š
    {Encoding::Cp1252, 0x0178, {0x9F}},  // Ÿ
    {Encoding::Cp1252, 0x0081, {}},      // a C1 control, not the undefined byte 0x81
    {Encoding::Cp1252, 0x0416, {}},
    // Cyrillic: А-п from 0x80, р-я from 0xE0.
    {Encoding::Cp866, 0x0416, {0x86}},  // Ж
    {Encoding::Cp866, 0x0410, {0x80}},  // А
    {Encoding::Cp866, 0x0430, {0xA0}},  // а
    {Encoding::Cp866, 0x043F, {0xAF}},  // п
    {Encoding::Cp866, 0x0440, {0xE0}},  // р
    {Encoding::Cp866, 0x044F, {0xEF}},  // я
    {Encoding::Cp866, 0x0401, {0xF0}},  // Ё
    {Encoding::Cp866, 0x00E9, {}},
    {Encoding::Cp437, 0x0416, {}},
    // Box drawing, shared by the DOS pages.
    {Encoding::Cp437, 0x2500, {0xC4}},
    {Encoding::Cp866, 0x2500, {0xC4}},
    {Encoding::Cp437, 0x2588, {0xDB}},
    // GB18030's two-byte codes: GB2312's rows.
    {Encoding::Gb18030, 0x4E2D, {0xD6, 0xD0}},  // 中
    {Encoding::Gb18030, 0x4E00, {0xD2, 0xBB}},  // 一
    {Encoding::Gb18030, 0x3001, {0xA1, 0xA2}},  // 、
    {Encoding::Gb18030, 0x3002, {0xA1, 0xA3}},  // 。
    {Encoding::Gb18030, 0x00B7, {0xA1, 0xA4}},  // ·
    {Encoding::Gb18030, 0x00E9, {0xA8, 0xA6}},  // é, pinyin
    {Encoding::Gb18030, 0xFFE5, {0xA3, 0xA4}},  // ￥
    {Encoding::Gb18030, 0xFF01, {0xA3, 0xA1}},  // ！
    // GB18030 characters that have only four-byte codes.
    {Encoding::Gb18030, 0x00C4, {}},
    {Encoding::Gb18030, 0x0080, {}},
    {Encoding::Gb18030, 0x1F600, {}},
    // Past Unicode, and surrogates: nothing anywhere.
    {Encoding::Gb18030, 0x110000, {}},
    {Encoding::Gb18030, 0xD800, {}},
    {Encoding::Cp437, 0x110000, {}},
    {Encoding::Cp437, 0xFFFFFFFF, {}},
    {Encoding::Cp1252, 0x100E9, {}},  // é plus 0x10000: no cut to 16 bits
    {Encoding::Cp866, 0x10416, {}},
    {Encoding::Cp437, 0xE0041, {}},  // a language tag, which iconv drops
};

TEST(Fixtures, WellKnownCharacters) {
  for (const Fixture& f : kFixtures) {
    EXPECT_EQ(Ours(f.encoding, f.cp), f.bytes) << EncodingName(f.encoding) << " " << U(f.cp);
    if (f.bytes.size() == 1) {
      EXPECT_EQ(CodePageChar(f.encoding, f.bytes[0]), f.cp) << EncodingName(f.encoding) << " " << U(f.cp);
    }
  }
}

TEST(Fixtures, UndefinedBytesOfCp1252AreNoCharacter) {
  for (unsigned char b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
    EXPECT_EQ(CodePageChar(Encoding::Cp1252, b), 0u) << Hex({b});
  }
  EXPECT_EQ(CodePageChar(Encoding::Cp1252, 0x80), 0x20ACu);
}

TEST(Fixtures, Gb18030HasNoSingleHighBytes) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    EXPECT_EQ(CodePageChar(Encoding::Gb18030, static_cast<unsigned char>(b)), 0u) << b;
  }
}

TEST(Names, EachEncodingHasItsNameAndCodePage) {
  struct Named {
    const char* name;
    Encoding encoding;
    int code_page;
  };
  const Named kNamed[] = {
      {"cp437", Encoding::Cp437, 0},
      {"cp858", Encoding::Cp858, 19},
      {"cp1252", Encoding::Cp1252, 16},
      {"cp866", Encoding::Cp866, 17},
      {"gb18030", Encoding::Gb18030, -1},
  };
  for (const Named& n : kNamed) {
    Encoding e = Encoding::Cp437;
    if (n.encoding == Encoding::Cp437) e = Encoding::Gb18030;  // so that a write shows
    ASSERT_TRUE(EncodingFromName(n.name, &e)) << n.name;
    EXPECT_EQ(e, n.encoding) << n.name;
    EXPECT_STREQ(EncodingName(n.encoding), n.name);
    EXPECT_EQ(CodePageNumber(n.encoding), n.code_page) << n.name;
  }
}

TEST(Names, OnlyTheExactLowerCaseNames) {
  const std::string_view kRefused[] = {
      "", "CP437", "Cp437", "cp 437", "cp437 ", " cp437", "cp43", "cp4370", "cp850", "437", "ibm437",
      "GB18030", "gb2312", "gbk", "utf-8", "cp-1252", "windows-1252", std::string_view("cp437\0", 6),
  };
  for (std::string_view name : kRefused) {
    Encoding e = Encoding::Cp866;
    EXPECT_FALSE(EncodingFromName(name, &e)) << "\"" << std::string(name) << "\"";
    EXPECT_EQ(e, Encoding::Cp866) << "\"" << std::string(name) << "\"";
  }
  // A name taken from a longer text by its length, not up to a NUL.
  Encoding e = Encoding::Cp437;
  EXPECT_TRUE(EncodingFromName(std::string_view("cp866,cp437", 5), &e));
  EXPECT_EQ(e, Encoding::Cp866);
}

TEST(Robustness, AValueOutsideTheEnumHasNoCharacters) {
  const auto bogus = static_cast<Encoding>(99);
  unsigned char out[2] = {0, 0};
  EXPECT_EQ(EncodeCodePoint(bogus, 'A', out), 0);
  EXPECT_EQ(EncodeCodePoint(bogus, 0x20AC, out), 0);
  EXPECT_EQ(CodePageChar(bogus, 'A'), 0u);
  EXPECT_EQ(CodePageChar(bogus, 0x80), 0u);
  EXPECT_STREQ(EncodingName(bogus), "");
}

TEST(Robustness, NullOutputWritesNothing) {
  for (Encoding e : kAll) {
    EXPECT_EQ(EncodeCodePoint(e, 'A', nullptr), 0) << EncodingName(e);
  }
}

}  // namespace
}  // namespace orvan::receipt
