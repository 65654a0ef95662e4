/*
 * Builds an ESC/POS byte stream element by element. The setters change only want_; an element that
 * depends on a setting compares it with printer_, the state the earlier bytes left, and sends just
 * the commands that differ. Text, Line and the like write to a local string beside copies of
 * printer_ and x_, and Commit takes over all three at the end, so a refusal leaves the receipt as
 * it was. Text and Line turn UTF-8 into glyphs with Shape and break them into lines with Split; x_
 * carries an open line from one call to the next.
 */
#include "composer.h"

#include <algorithm>
#include <cstdio>

#include "OrvanReceipt.h"
#include "barcode.h"
#include "qr.h"
#include "utf8.h"

namespace orvan::receipt {

namespace {

constexpr char kEsc = 0x1B, kGs = 0x1D, kFs = 0x1C;
// Widths at size 1. A two-byte glyph takes kCjkDots in font A and font B alike.
constexpr int kFontADots = 12, kFontBDots = 9, kCjkDots = 24;
// ESC @ sets a tab stop every 8 cells of plain font A, whatever font and
// size the text is in later.
constexpr int kTabDots = 8 * kFontADots;

// SetStyle refuses any bit outside this mask, so a new style has to be added here as well as in
// EmitStyle.
constexpr unsigned kKnownStyles =
    ORVAN_STYLE_BOLD | ORVAN_STYLE_UNDERLINE | ORVAN_STYLE_INVERT | ORVAN_STYLE_FONT_B;

// Takes ints so that command bytes and computed parameters mix freely. Each must be 0 to 255, as
// the cast keeps just the low eight bits.
void Put(std::string* out, std::initializer_list<int> bytes) {
  for (int b : bytes) out->push_back(static_cast<char>(b));
}

std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
  return buf;
}

std::string CodePointText(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// C0, DEL and C1. Shape refuses them because a raw one, such as ESC (0x1B), would reach the
// printer as the start of a command.
bool IsControl(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

// A glyph, a space, a tab: what wrapping must tell apart.
enum class Kind { Glyph, Space, Tab, Newline };

struct Item {
  Composer::Glyph g;
  Kind kind = Kind::Glyph;
};

// A run of items that prints as one line, [begin, end), and its width.
struct Segment {
  // dots leaves out what the open line already held and the spaces dropped at the break.
  std::size_t begin = 0, end = 0;
  int dots = 0;
};

// From a position already on a stop this moves a full stop on, never 0: with stops every 96 dots,
// x = 100 gives 92 and x = 96 gives 96.
int TabDots(int x, int tab_stop) { return tab_stop - x % tab_stop; }

// Splits a paragraph (no Newline items) into lines of at most WIDTH dots,
// the first of which goes on a line that already holds X0 dots. Breaks
// fall at a space (dropped, with the spaces around it), before or after a
// CJK character, and only where neither is, between two characters. An
// empty first segment means: end the open line first.
std::vector<Segment> Split(const std::vector<Item>& items, std::size_t begin, std::size_t end, int x0, int width,
                           int tab_stop) {
  std::vector<Segment> lines;
  std::size_t pos = begin;
  int x = x0;
  // Moves the end back over spaces and tabs, so that a wrapped line does not count them in its
  // width.
  auto trimmed = [&](std::size_t b, std::size_t e) {
    while (e > b && items[e - 1].kind != Kind::Glyph) --e;
    return e;
  };
  // A tab's width depends on where it starts, so the sum runs from the line's real position and
  // takes that start off again at the end.
  auto width_of = [&](std::size_t b, std::size_t e, int start) {
    int w = start;
    for (std::size_t k = b; k < e; ++k) w += items[k].kind == Kind::Tab ? TabDots(w, tab_stop) : items[k].g.dots;
    return w - start;
  };
  // Each pass either moves pos forward or, once, swaps a partly used line for an empty one, which
  // is why the loop ends.
  while (pos < end) {
    const int start_x = x;
    int cur = x;
    std::size_t i = pos;
    std::size_t last_break = 0;  // 0: none (a break before pos is never one)
    bool overflow = false;
    while (i < end) {
      const Item& it = items[i];
      const int w = it.kind == Kind::Tab ? TabDots(cur, tab_stop) : it.g.dots;
      // A line may be filled exactly: 48 font A cells of 12 dots fit 576, the 49th overflows.
      if (cur + w > width) {
        overflow = true;
        break;
      }
      if (it.kind != Kind::Glyph) {
        // The index is where the next line would be cut, not the last item kept. For "AB CD" on 48
        // dots, D overflows with last_break = 2: the line is [0, 2), 24 dots, and the next starts
        // at C.
        last_break = i;
      } else if (i > pos && (it.g.size == 2 || (items[i - 1].kind == Kind::Glyph && items[i - 1].g.size == 2))) {
        last_break = i;
      }
      cur += w;
      ++i;
    }
    // The rest fits. Its trailing spaces stay, since the line remains open and a later Text may go
    // on after them.
    if (!overflow) {
      lines.push_back({pos, i, cur - start_x});
      break;
    }
    std::size_t cut;
    // The item that overflowed never got to the break test in the loop above, so the same CJK rule
    // is applied to it here.
    const bool wide_meets = i > pos && (items[i].g.size == 2 ||
                                        (items[i - 1].kind == Kind::Glyph && items[i - 1].g.size == 2));
    // A break right at the overflow keeps the fullest line, so it goes before any earlier one.
    if (items[i].kind != Kind::Glyph || wide_meets) {
      cut = i;
    } else if (last_break > pos) {
      // A break at pos itself would leave nothing on the line, hence the strict comparison.
      cut = last_break;
    } else if (start_x > 0) {
      // The open line ends where this text begins: start it on a line of its own.
      lines.push_back({pos, pos, 0});
      // Same pos, now with the full width. With 540 of 576 dots used, a 60-dot word gets here:
      // three of its letters would fit, but it moves down whole.
      x = 0;
      continue;
    } else if (i == pos) {
      cut = pos + 1;  // wider than the whole line: it goes out alone
    } else {
      // One unbroken word longer than a full line: cut at the last character that fits.
      cut = i;
    }
    // Measured again after trimming, because cur also counts the spaces that are dropped here.
    const std::size_t e = trimmed(pos, cut);
    lines.push_back({pos, e, width_of(pos, e, start_x)});
    // The spaces after the cut are skipped too, so a continuation line starts with a glyph.
    pos = cut;
    while (pos < end && items[pos].kind != Kind::Glyph) ++pos;
    x = 0;
  }
  return lines;
}

}  // namespace

bool Composer::ValidPaper(int dots) { return dots >= 256 && dots <= 1024 && dots % 8 == 0; }

// An invalid width falls back to kDefaultPaper without an error. ESC @ must be the first bytes:
// the defaults in Printer describe the state after that reset.
Composer::Composer(int dots) : paper_(ValidPaper(dots) ? dots : kDefaultPaper) { Put(&out_, {kEsc, '@'}); }

bool Composer::Fail(std::string message) {
  error_ = std::move(message);
  return false;
}

bool Composer::Succeed() {
  error_.clear();
  return true;
}

// Takes the settings unchecked, so they should come from settings(). A width of 0, for one, would
// make Line and Rule divide by zero.
void Composer::Restore(const Settings& settings) { want_ = settings; }

bool Composer::SetEncoding(std::string_view name) {
  Encoding e;
  if (!EncodingFromName(name, &e))
    return Fail("unknown encoding \"" + std::string(name) + "\": cp437, cp858, cp1252, cp866 or gb18030");
  want_.encoding = e;
  return Succeed();
}

bool Composer::SetStyle(unsigned style) {
  if (style & ~kKnownStyles) return Fail("unknown style bits 0x" + Hex2(style & ~kKnownStyles));
  want_.style = style;
  return Succeed();
}

bool Composer::SetSize(int width, int height) {
  if (width < 1 || width > 8 || height < 1 || height > 8)
    return Fail("character size is 1 to 8 in each direction, not " + std::to_string(width) + " x " +
                std::to_string(height));
  want_.width = width;
  want_.height = height;
  return Succeed();
}

bool Composer::SetAlign(int align) {
  if (align != ORVAN_ALIGN_LEFT && align != ORVAN_ALIGN_CENTER && align != ORVAN_ALIGN_RIGHT)
    return Fail("alignment is left (0), center (1) or right (2), not " + std::to_string(align));
  want_.align = align;
  return Succeed();
}

// The advance of a one-byte character. Only the width factor counts; height does not change where
// a line breaks.
int Composer::CellDots() const {
  return ((want_.style & ORVAN_STYLE_FONT_B) ? kFontBDots : kFontADots) * want_.width;
}

int Composer::SpaceDots() const { return CellDots(); }

// WHAT is the subject of the error message. A character the encoding lacks is no failure: it
// becomes '?' with mapped false, which the callers count.
bool Composer::Shape(std::string_view text, bool allow_breaks, std::vector<Glyph>* glyphs, const char* what) {
  std::vector<char32_t> cps;
  std::size_t bad = 0;
  if (!DecodeUtf8(text, &cps, &bad)) return Fail(std::string(what) + " is not UTF-8 at byte " + std::to_string(bad));
  glyphs->clear();
  glyphs->reserve(cps.size());
  std::size_t offset = 0;
  for (char32_t cp : cps) {
    const bool allowed = allow_breaks && (cp == '\n' || cp == '\t');
    if (IsControl(cp) && !allowed) {
      return Fail(std::string(what) + " holds the control character " + CodePointText(cp) + " at byte " +
                  std::to_string(offset));
    }
    Glyph g;
    g.cp = cp;
    // Their dots stay 0: a tab's width depends on its position, which is not known here.
    if (cp == '\n' || cp == '\t') {
      g.bytes[0] = static_cast<unsigned char>(cp);
    } else {
      g.size = EncodeCodePoint(want_.encoding, cp, g.bytes);
      if (g.size == 0) {
        g.size = 1;
        g.bytes[0] = '?';
        g.mapped = false;
      }
      // Uses the size and font in want_ now, so glyphs must be emitted before the settings change.
      g.dots = g.size == 2 ? kCjkDots * want_.width : CellDots();
    }
    glyphs->push_back(g);
    // Encoding the code point again gives its length in bytes, which keeps offset a byte position
    // for the message above.
    std::string tmp;
    AppendUtf8(cp, &tmp);
    offset += tmp.size();
  }
  return true;
}

// ESC a takes effect only at the start of a line, so callers end the open line first or check that
// x is 0.
void Composer::EmitAlign(int align, std::string* out, Printer* p) const {
  if (p->align == align) return;
  Put(out, {kEsc, 'a', align});
  p->align = align;
}

// Compares setting by setting, so an unchanged style costs no bytes. GS ! packs both factors into
// one byte, width in the high half: 2 wide and 3 high is 0x12.
void Composer::EmitStyle(std::string* out, Printer* p) const {
  const bool bold = want_.style & ORVAN_STYLE_BOLD, underline = want_.style & ORVAN_STYLE_UNDERLINE,
             invert = want_.style & ORVAN_STYLE_INVERT, font_b = want_.style & ORVAN_STYLE_FONT_B;
  if (p->bold != bold) Put(out, {kEsc, 'E', bold ? 1 : 0});
  if (p->underline != underline) Put(out, {kEsc, '-', underline ? 1 : 0});
  if (p->invert != invert) Put(out, {kGs, 'B', invert ? 1 : 0});
  if (p->font_b != font_b) Put(out, {kEsc, 'M', font_b ? 1 : 0});
  if (p->width != want_.width || p->height != want_.height)
    Put(out, {kGs, '!', ((want_.width - 1) << 4) | (want_.height - 1)});
  p->bold = bold, p->underline = underline, p->invert = invert, p->font_b = font_b;
  p->width = want_.width, p->height = want_.height;
}

// Plain ASCII goes through in either mode, so a mixed text switches only when a two-byte code or
// an upper-half byte needs it.
void Composer::EmitGlyph(const Glyph& g, std::string* out, Printer* p) const {
  if (g.size == 2) {
    if (!p->chinese) Put(out, {kFs, '&'});
    p->chinese = true;
  } else if (g.bytes[0] >= 0x80) {
    // A code page's upper half means something else in Chinese mode.
    if (p->chinese) Put(out, {kFs, '.'});
    p->chinese = false;
    // Never -1 here: under GB18030 a one-byte glyph is ASCII, which does not enter this branch.
    const int page = CodePageNumber(want_.encoding);
    if (p->code_page != page) Put(out, {kEsc, 't', page});
    p->code_page = page;
  }
  out->append(reinterpret_cast<const char*>(g.bytes), static_cast<std::size_t>(g.size));
}

void Composer::EndOpenLine(std::string* out, Printer*, int* x) const {
  if (*x > 0) out->push_back('\n');
  *x = 0;
}

// The one place where a composed element becomes part of the receipt. It must come last, after
// every check that can still refuse.
bool Composer::Commit(const std::string& out, const Printer& p, int x, unsigned unmapped) {
  out_ += out;
  printer_ = p;
  x_ = x;
  unmapped_ += unmapped;
  return Succeed();
}

bool Composer::Text(std::string_view utf8) {
  std::vector<Glyph> glyphs;
  if (!Shape(utf8, true, &glyphs, "text")) return false;
  std::vector<Item> items(glyphs.size());
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    items[i].g = glyphs[i];
    const char32_t cp = glyphs[i].cp;
    items[i].kind = cp == '\n' ? Kind::Newline : cp == '\t' ? Kind::Tab : cp == ' ' ? Kind::Space : Kind::Glyph;
  }
  std::string out;
  Printer p = printer_;
  int x = x_;
  unsigned unmapped = 0;
  // Style commands wait for the first item to print, so text made of newlines alone sends none.
  bool styled = false;
  const int tab_stop = kTabDots;
  auto emit = [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      if (!styled) {
        EmitStyle(&out, &p);
        styled = true;
      }
      // Checked for each item because x returns to 0 at every wrap.
      if (x == 0) EmitAlign(want_.align, &out, &p);
      const Item& it = items[k];
      if (it.kind == Kind::Tab) {
        // Must match the printer's own jump to the next stop, or later wraps would be reckoned
        // from the wrong position.
        x += TabDots(x, tab_stop);
        out.push_back('\t');
        continue;
      }
      EmitGlyph(it.g, &out, &p);
      if (!it.g.mapped) ++unmapped;
      x += it.g.dots;
    }
  };
  std::size_t pos = 0;
  while (pos < items.size()) {
    if (items[pos].kind == Kind::Newline) {
      out.push_back('\n');
      x = 0;
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < items.size() && items[end].kind != Kind::Newline) ++end;
    const std::vector<Segment> lines = Split(items, pos, end, x, paper_, tab_stop);
    for (std::size_t l = 0; l < lines.size(); ++l) {
      // The newline goes before each later segment, not after each one, so the last line stays
      // open for the next Text.
      if (l > 0) {
        out.push_back('\n');
        x = 0;
      }
      emit(lines[l].begin, lines[l].end);
    }
    pos = end;
  }
  return Commit(out, p, x, unmapped);
}

bool Composer::Line(std::string_view left, std::string_view right) {
  std::vector<Glyph> lg, rg;
  if (!Shape(left, false, &lg, "line's left text") || !Shape(right, false, &rg, "line's right text")) return false;
  auto items_of = [](const std::vector<Glyph>& gs) {
    std::vector<Item> items(gs.size());
    for (std::size_t i = 0; i < gs.size(); ++i) {
      items[i].g = gs[i];
      items[i].kind = gs[i].cp == ' ' ? Kind::Space : Kind::Glyph;
    }
    return items;
  };
  const std::vector<Item> li = items_of(lg), ri = items_of(rg);
  auto dots_of = [](const std::vector<Item>& items, std::size_t b, std::size_t e) {
    int w = 0;
    for (std::size_t k = b; k < e; ++k) w += items[k].g.dots;
    return w;
  };
  const int space = SpaceDots();
  const int tab_stop = kTabDots;
  // The right text's width on a single line; it is wrapped only if it finds no room there.
  const int rw = dots_of(ri, 0, ri.size());

  std::string out;
  Printer p = printer_;
  int x = x_;
  unsigned unmapped = 0;
  // From here the line is empty, so the Split calls below start at 0 and ESC a is accepted.
  EndOpenLine(&out, &p, &x);
  EmitStyle(&out, &p);
  // The two texts stand at the paper's edges whatever the alignment.
  EmitAlign(ORVAN_ALIGN_LEFT, &out, &p);
  auto emit = [&](const std::vector<Item>& items, std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      EmitGlyph(items[k].g, &out, &p);
      if (!items[k].g.mapped) ++unmapped;
    }
  };
  // Rounds down, so the right text never overruns the paper but may stop short of the edge by less
  // than one space: 507 dots at 9 per space give 56 spaces and leave 3 dots.
  auto pad = [&](int dots) {
    for (int n = dots / space; n > 0; --n) out.push_back(' ');
  };

  std::vector<Segment> lines;
  if (!li.empty()) lines = Split(li, 0, li.size(), 0, paper_, tab_stop);
  // An empty left text still needs one line to carry the right text.
  if (lines.empty()) lines.push_back({0, 0, 0});
  // One space is kept between the texts. On 576 dots with a right text of 60 and a space of 12,
  // room is 504. It can be zero or negative when the right text is wide.
  const int room = paper_ - space - rw;  // for the last line of the left text
  // A copy, because pop_back below removes the element it came from.
  Segment last = lines.back();
  bool right_alone = false;
  if (last.dots > room) {
    int widest = 0;
    for (std::size_t k = last.begin; k < last.end; ++k) widest = std::max(widest, li[k].g.dots);
    // With room for the widest glyph, every piece of the new split stays within room, including
    // the last, which shares its line with the right text. Otherwise the right text moves below.
    if (room >= widest && room > 0) {
      lines.pop_back();
      for (const Segment& s : Split(li, last.begin, last.end, 0, room, tab_stop)) lines.push_back(s);
    } else {
      right_alone = true;
    }
  }
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const Segment& s = lines[l];
    emit(li, s.begin, s.end);
    if (l + 1 < lines.size() || right_alone) {
      out.push_back('\n');
      continue;
    }
    pad(paper_ - s.dots - rw);
    emit(ri, 0, ri.size());
    out.push_back('\n');
  }
  if (right_alone) {
    // Wider than the line but for one space: it wraps, each line flush right.
    for (const Segment& s : Split(ri, 0, ri.size(), 0, paper_, tab_stop)) {
      pad(paper_ - s.dots);
      emit(ri, s.begin, s.end);
      out.push_back('\n');
    }
  }
  return Commit(out, p, 0, unmapped);
}

bool Composer::Rule(std::string_view utf8_char) {
  std::vector<Glyph> g;
  if (!Shape(utf8_char, false, &g, "rule character")) return false;
  if (g.size() != 1) return Fail("a rule is one character, not " + std::to_string(g.size()));
  std::string out;
  Printer p = printer_;
  int x = x_;
  EndOpenLine(&out, &p, &x);
  EmitStyle(&out, &p);
  EmitAlign(want_.align, &out, &p);
  // At least 1, and the divisor is never 0: Shape let no tab or newline through, and the widest
  // glyph, 24 * 8 = 192 dots, fits the narrowest paper of 256. Plain font A on 576 dots gives 48.
  const int n = paper_ / g[0].dots;
  for (int i = 0; i < n; ++i) EmitGlyph(g[0], &out, &p);
  out.push_back('\n');
  // Each repeat of an unmapped character printed a '?', so all n are counted.
  return Commit(out, p, 0, g[0].mapped ? 0u : static_cast<unsigned>(n));
}

bool Composer::Feed(int lines) {
  if (lines < 0 || lines > 255) return Fail("a feed is 0 to 255 lines, not " + std::to_string(lines));
  std::string out;
  // ESC d prints the open line itself, so no newline goes first and x becomes 0.
  Put(&out, {kEsc, 'd', lines});
  return Commit(out, printer_, 0, 0);
}

bool Composer::Barcode(int symbology, std::string_view data, int height, int module, int text_position) {
  if (symbology < ORVAN_BARCODE_UPCA || symbology > ORVAN_BARCODE_CODE128)
    return Fail("unknown barcode symbology " + std::to_string(symbology));
  const auto sym = static_cast<Symbology>(symbology);
  // 0 asks for the default in all three parameters. These lines must precede the range checks,
  // which would refuse a 0.
  if (height == 0) height = 80;
  if (module == 0) module = 2;
  if (text_position == 0) text_position = ORVAN_TEXT_BELOW;
  if (height < 1 || height > 255) return Fail("barcode height is 1 to 255 dots, not " + std::to_string(height));
  if (module < 1 || module > 6) return Fail("barcode module is 1 to 6 dots, not " + std::to_string(module));
  if (text_position < ORVAN_TEXT_NONE || text_position > ORVAN_TEXT_BOTH)
    return Fail("unknown barcode text position " + std::to_string(text_position));
  std::string payload, why;
  if (!PrepareBarcode(sym, data, &payload, &why)) return Fail(why);
  const long dots = BarcodeWidthDots(sym, payload, module);
  if (dots > paper_) {
    return Fail(std::string(SymbologyName(sym)) + " barcode needs " + std::to_string(dots) +
                " dots, wider than the paper (" + std::to_string(paper_) + " dots)");
  }
  std::string out;
  Printer p = printer_;
  int x = x_;
  EndOpenLine(&out, &p, &x);
  EmitAlign(want_.align, &out, &p);
  // GS H counts from 0 for no text, while ORVAN_TEXT_NONE cannot be 0 as that means the default;
  // hence the subtraction.
  Put(&out, {kGs, 'h', height, kGs, 'w', module, kGs, 'H', text_position - ORVAN_TEXT_NONE});
  // The length is a single byte, which holds because PrepareBarcode gives at most 255.
  Put(&out, {kGs, 'k', GsKNumber(sym), static_cast<int>(payload.size())});
  out += payload;
  return Commit(out, p, 0, 0);
}

bool Composer::Qr(const unsigned char* data, std::size_t size, int module, int level) {
  if (data == nullptr || size == 0) return Fail("QR data is empty");
  if (module == 0) module = 6;
  if (level == 0) level = ORVAN_QR_M;
  if (module < 1 || module > 16) return Fail("QR module is 1 to 16 dots, not " + std::to_string(module));
  if (level < ORVAN_QR_L || level > ORVAN_QR_H) return Fail("unknown QR level " + std::to_string(level));
  const auto lv = static_cast<QrLevel>(level - ORVAN_QR_L);
  const QrMode mode = DensestMode(data, size);
  const int version = QrVersionFor(lv, mode, size);
  // No version holds the data at this level, so the message quotes the capacity of version 40, the
  // largest.
  if (version == 0) {
    const char* unit = mode == QrMode::Numeric ? "digits" : mode == QrMode::Alphanumeric ? "alphanumeric characters"
                                                                                         : "bytes";
    return Fail(std::string("QR level ") + QrLevelName(lv) + " holds at most " +
                std::to_string(QrCapacity(40, lv, mode)) + " " + unit + ", not " + std::to_string(size));
  }
  // For example, version 20 has 97 modules: at 6 dots each that is 582, too wide for 576, while
  // version 19 needs 558.
  const long dots = static_cast<long>(QrModules(version)) * module;
  if (dots > paper_) {
    return Fail("QR code needs " + std::to_string(dots) + " dots (version " + std::to_string(version) + ", " +
                std::to_string(QrModules(version)) + " modules of " + std::to_string(module) +
                "), wider than the paper (" + std::to_string(paper_) + " dots)");
  }
  std::string out;
  Printer p = printer_;
  int x = x_;
  EndOpenLine(&out, &p, &x);
  EmitAlign(want_.align, &out, &p);
  Put(&out, {kGs, '(', 'k', 4, 0, 49, 65, 50, 0});          // model 2
  Put(&out, {kGs, '(', 'k', 3, 0, 49, 67, module});         // module size
  Put(&out, {kGs, '(', 'k', 3, 0, 49, 69, 48 + (level - ORVAN_QR_L)});  // error correction
  // The length field also counts the three bytes 49, 80, 48 before the data, low byte first: 300
  // bytes of data give 303, sent as 47, 1.
  const std::size_t stored = size + 3;
  Put(&out, {kGs, '(', 'k', static_cast<int>(stored & 0xFF), static_cast<int>(stored >> 8), 49, 80, 48});
  out.append(reinterpret_cast<const char*>(data), size);
  Put(&out, {kGs, '(', 'k', 3, 0, 49, 81, 48});  // print
  return Commit(out, p, 0, 0);
}

bool Composer::Image(const GreyView& picture, unsigned flags) {
  if (picture.pixels == nullptr) return Fail("image pixels are NULL");
  if (picture.width <= 0 || picture.height <= 0)
    return Fail("image size is " + std::to_string(picture.width) + " x " + std::to_string(picture.height));
  // The cast is sound only because the check above has ruled out a negative width.
  if (picture.stride < static_cast<std::size_t>(picture.width))
    return Fail("image stride " + std::to_string(picture.stride) + " is less than its width " +
                std::to_string(picture.width));
  if (flags & ~(ORVAN_IMAGE_THRESHOLD | ORVAN_IMAGE_COLUMNS)) return Fail("unknown image flags 0x" + Hex2(flags));
  const Grey scaled = ScaleDown(picture, paper_);
  const Dots dots = (flags & ORVAN_IMAGE_THRESHOLD) ? Threshold(scaled) : Dither(scaled);
  std::string out;
  Printer p = printer_;
  int x = x_;
  EndOpenLine(&out, &p, &x);
  EmitAlign(want_.align, &out, &p);
  if (flags & ORVAN_IMAGE_COLUMNS)
    AppendColumns(dots, &out);
  else
    AppendRaster(dots, &out);
  return Commit(out, p, 0, 0);
}

bool Composer::Cut(bool partial) {
  std::string out;
  Printer p = printer_;
  int x = x_;
  EndOpenLine(&out, &p, &x);
  // Function B: feed to the cutter, then cut.
  Put(&out, {kGs, 'V', partial ? 66 : 65, 0});
  return Commit(out, p, 0, 0);
}

bool Composer::Drawer(int pin, int on_ms) {
  if (pin != 2 && pin != 5) return Fail("the drawer pin is 2 or 5, not " + std::to_string(pin));
  if (on_ms < 1 || on_ms > 510) return Fail("the drawer pulse is 1 to 510 ms, not " + std::to_string(on_ms));
  // ESC p counts in units of 2 ms. Rounding up keeps 1 ms from becoming 0, and 510 ms gives 255,
  // the most a byte holds.
  const int units = (on_ms + 1) / 2;
  std::string out;
  Put(&out, {kEsc, 'p', pin == 2 ? 0 : 1, units, units});
  // Nothing is printed, so an open line stays open at x_.
  return Commit(out, printer_, x_, 0);
}

// Appends directly, without Commit: printer_ and x_ keep their values, and the next element is
// encoded from those.
bool Composer::Raw(const void* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) return Fail("raw bytes are empty");
  out_.append(static_cast<const char*>(bytes), size);
  return Succeed();
}

}  // namespace orvan::receipt
