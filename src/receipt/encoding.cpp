/*
 * Translates between Unicode code points and the bytes a printer takes, with no state beyond
 * constant tables. The one-byte code pages share a single path through PageOf, which pairs a table
 * indexed by byte with a reverse one searched by code point. GB18030 has no Page and uses two
 * tables of two-byte codes, split at U+FFFF. A failed lookup is reported by the return value, and
 * the caller chooses the substitute.
 */
#include "encoding.h"

#include <algorithm>
#include <cstddef>

namespace orvan::receipt {
namespace tables {

// Defined in codepage_tables.cpp, which scripts/gen_codepages.py writes.
extern const char16_t kCp437High[128];
// Pairs of code point and byte. They must be in ascending order of code point, as EncodeCodePoint
// searches them by halves.
extern const char16_t kCp437Reverse[][2];
extern const std::size_t kCp437ReverseCount;
extern const char16_t kCp858High[128];
extern const char16_t kCp858Reverse[][2];
extern const std::size_t kCp858ReverseCount;
extern const char16_t kCp1252High[128];
extern const char16_t kCp1252Reverse[][2];
extern const std::size_t kCp1252ReverseCount;
extern const char16_t kCp866High[128];
extern const char16_t kCp866Reverse[][2];
extern const std::size_t kCp866ReverseCount;
// Pairs of code point and two-byte code, for characters above U+FFFF; also in ascending order.
extern const char32_t kGb18030TwoAstral[][2];
extern const std::size_t kGb18030TwoAstralCount;

}  // namespace tables

namespace {

struct Page {
  const char16_t* high;
  const char16_t (*reverse)[2];
  std::size_t reverse_count;
};

// Null for GB18030 and for a value outside the enum.
const Page* PageOf(Encoding encoding) {
  static const Page kCp437 = {tables::kCp437High, tables::kCp437Reverse, tables::kCp437ReverseCount};
  static const Page kCp858 = {tables::kCp858High, tables::kCp858Reverse, tables::kCp858ReverseCount};
  static const Page kCp1252 = {tables::kCp1252High, tables::kCp1252Reverse, tables::kCp1252ReverseCount};
  static const Page kCp866 = {tables::kCp866High, tables::kCp866Reverse, tables::kCp866ReverseCount};
  switch (encoding) {
    case Encoding::Cp437:
      return &kCp437;
    case Encoding::Cp858:
      return &kCp858;
    case Encoding::Cp1252:
      return &kCp1252;
    case Encoding::Cp866:
      return &kCp866;
    case Encoding::Gb18030:
      break;
  }
  return nullptr;
}

// PageOf alone cannot tell GB18030 from a value outside the enum, since both give null.
bool IsKnown(Encoding encoding) {
  return PageOf(encoding) != nullptr || encoding == Encoding::Gb18030;
}

// The bytes below 0x80 that every encoding sends as themselves.
bool IsPlainAscii(char32_t cp) {
  return (cp >= 0x20 && cp <= 0x7E) || cp == 0x0A || cp == 0x09;
}

struct NamedEncoding {
  const char* name;
  Encoding encoding;
  int code_page;
};

// code_page is the n of ESC t. A new one-byte encoding needs a row here, a case in PageOf and its
// name in the message of Composer::SetEncoding.
constexpr NamedEncoding kEncodings[] = {
    {"cp437", Encoding::Cp437, 0},
    {"cp858", Encoding::Cp858, 19},
    {"cp1252", Encoding::Cp1252, 16},
    {"cp866", Encoding::Cp866, 17},
    {"gb18030", Encoding::Gb18030, -1},
};

const NamedEncoding* Named(Encoding encoding) {
  for (const NamedEncoding& e : kEncodings) {
    if (e.encoding == encoding) return &e;
  }
  return nullptr;
}

}  // namespace

// The match is exact, so "CP437" is not found. OUT may be null to test a name, and is left alone
// on failure.
bool EncodingFromName(std::string_view name, Encoding* out) {
  for (const NamedEncoding& e : kEncodings) {
    if (name == e.name) {
      if (out != nullptr) *out = e.encoding;
      return true;
    }
  }
  return false;
}

const char* EncodingName(Encoding encoding) {
  const NamedEncoding* e = Named(encoding);
  return e != nullptr ? e->name : "";
}

// -1 means there is no page to select: GB18030 or an unknown value.
int CodePageNumber(Encoding encoding) {
  const NamedEncoding* e = Named(encoding);
  return e != nullptr ? e->code_page : -1;
}

// Returns the number of bytes written, or 0 with OUT untouched. A one-byte result leaves out[1] as
// it was.
int EncodeCodePoint(Encoding encoding, char32_t cp, unsigned char out[2]) {
  if (out == nullptr || !IsKnown(encoding)) return 0;
  if (cp < 0x80) {
    if (!IsPlainAscii(cp)) return 0;
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (const Page* page = PageOf(encoding)) {
    const char16_t(*end)[2] = page->reverse + page->reverse_count;
    const char16_t(*it)[2] = std::lower_bound(
        page->reverse, end, cp, [](const char16_t(&entry)[2], char32_t key) { return entry[0] < key; });
    // lower_bound stops at the first entry not below cp, which may be another character or the
    // end, so both are checked, the end first.
    if (it == end || (*it)[0] != cp) return 0;
    out[0] = static_cast<unsigned char>((*it)[1]);
    return 1;
  }
  if (cp <= 0xFFFF) {
    const Gb2* end = kGb18030Two + kGb18030TwoCount;
    const Gb2* it =
        std::lower_bound(kGb18030Two, end, cp, [](const Gb2& entry, char32_t key) { return entry.cp < key; });
    // Characters that GB18030 writes in four bytes are not in the table and give 0 as well.
    if (it == end || it->cp != cp) return 0;
    out[0] = it->lead;
    out[1] = it->trail;
    return 2;
  }
  const char32_t(*end)[2] = tables::kGb18030TwoAstral + tables::kGb18030TwoAstralCount;
  const char32_t(*it)[2] = std::lower_bound(tables::kGb18030TwoAstral, end, cp,
                                            [](const char32_t(&entry)[2], char32_t key) { return entry[0] < key; });
  if (it == end || (*it)[0] != cp) return 0;
  // The lead byte is the high half: a stored 0x9581 gives 0x95, then 0x81.
  out[0] = static_cast<unsigned char>((*it)[1] >> 8);
  out[1] = static_cast<unsigned char>((*it)[1] & 0xFF);
  return 2;
}

char32_t CodePageChar(Encoding encoding, unsigned char b) {
  // Below 0x80, the inverse of EncodeCodePoint's ASCII.
  if (b < 0x80) return IsKnown(encoding) && IsPlainAscii(b) ? b : 0;
  const Page* page = PageOf(encoding);
  // The table starts at byte 0x80, so 0x80 to 0xFF become 0 to 127. GB18030 gives 0, as one such
  // byte alone is no character.
  return page != nullptr ? page->high[b - 0x80] : 0;
}

}  // namespace orvan::receipt
