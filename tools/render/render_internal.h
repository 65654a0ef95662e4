// The renderer's parts: the page, the printer's state, the line being
// filled, and the machine that walks the job's bytes. One machine per
// Render call; nothing is shared between calls but the glyph tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "glyph_data.h"
#include "receipt/encoding.h"
#include "render.h"

namespace orvan::render::detail {

// The page as it grows, never past CAP rows.
class Page {
 public:
  Page(int width, int cap) : width_(width), cap_(cap) {}
  int width() const { return width_; }
  int cap() const { return cap_; }
  // One past the lowest row anything was drawn on.
  int bottom() const { return bottom_; }
  void Set(int x, int y, bool black);
  void Fill(int x, int y, int w, int h, bool black);
  Bitmap Finish(int rows);

 private:
  void Grow(int rows);
  int width_, cap_;
  int rows_ = 0;
  int bottom_ = 0;
  std::vector<std::uint8_t> dots_;
};

// Text as the printer holds it between ESC @ and the next: what ESC !,
// ESC E, ESC -, ESC M, GS !, GS B, ESC t and FS & set.
struct Style {
  bool font_b = false, bold = false, double_strike = false, reverse = false;
  int underline = 0;  // dots
  int width = 1, height = 1;
  receipt::Encoding page = receipt::Encoding::Cp437;
  bool chinese = false;
};

// Something on the line being filled, at X dots from its start.
struct Item {
  enum class Type { Glyph, Columns };
  Type type = Type::Glyph;
  int x = 0, w = 0, h = 0;
  // Glyph: its cell and bitmap (null: a box), the scale and the style.
  const glyphs::GlyphSet* set = nullptr;
  const unsigned char* bits = nullptr;
  int sx = 1, sy = 1;
  bool bold = false, reverse = false;
  int underline = 0;
  // Columns (ESC *): COLS columns of BYTES_PER_COLUMN bytes from
  // Machine::columns_[FIRST], each HSCALE dots wide.
  std::size_t first = 0;
  int cols = 0, bytes_per_column = 1, hscale = 1;
};

// Drawing of glyphs and short labels (text.cpp).
const glyphs::GlyphSet& TextFont(bool font_b);
void DrawGlyph(Page* page, const glyphs::GlyphSet& set, const unsigned char* bits, int x, int top, int sx, int sy,
               bool bold, bool reverse, int underline);
// ASCII TEXT in SET at plain size from X, TOP; returns its width.
int DrawLabel(Page* page, const glyphs::GlyphSet& set, const std::string& text, int x, int top);
// The code point a byte stands for: 0 where the encoding has none.
char32_t SingleByteChar(receipt::Encoding page, std::uint8_t b);
char32_t Gb18030Char(std::uint8_t lead, std::uint8_t trail);
bool IsGbTrail(std::uint8_t b);

// "1B 2A 21", at most 32 bytes shown.
std::string Hex(const std::uint8_t* bytes, std::size_t n);

struct Fixed;

class Machine {
 public:
  Machine(const std::uint8_t* job, std::size_t size, const Options& options);
  Result Run();

 private:
  // The job.
  std::size_t Left() const { return size_ - pos_; }
  std::uint8_t At(std::size_t k) const { return job_[pos_ + k]; }
  // True when N bytes of the command at pos_ are there; otherwise reports
  // NAME as cut by the job's end and moves to the end.
  bool Need(std::size_t n, const char* name);
  void Skip(std::size_t n, const std::string& what);
  void SkipByte(const std::string& what);
  void Add(Event::Kind kind, std::size_t offset, std::size_t length, std::string what);

  // The commands (render.cpp).
  void Step();
  void Esc();
  void Gs();
  void Fs();
  void Dle();
  void Reset();
  void Request(std::size_t n, const std::string& what);
  void SkipParams(std::size_t head, const char* name);
  // The n of the three-byte command NAME n; -1 once the job has ended.
  int Param(const char* name);
  // The same n read as 0 to MAX or its ASCII digit; -1, reported with WHY,
  // for any other value.
  int DigitParam(const char* name, int max, const char* why);
  void Refuse(const std::string& name, int n, const std::string& why);
  // A command of the Fixed tables skipped whole, or, when F is null, NAME
  // skipped as an unknown two-byte command.
  void SkipListed(const Fixed* f, const std::string& name);

  // Text (render.cpp).
  void Character();
  void PlaceGlyph(const glyphs::GlyphSet& set, char32_t cp);
  void Tab();
  // Prints the line being filled: it advances by the larger of FEED and
  // its tallest item; LINES empty lines join the text layer after it.
  void PrintLine(int feed, int lines_after);
  void PrintPending();
  bool LineEmpty() const { return items_.empty() && x_ == 0; }
  int AlignOffset(int width) const;
  // Moves the page down by DOTS; false once the page is full.
  bool Advance(int dots);

  // Pictures and marks (images.cpp).
  void RasterImage();
  void ColumnImage();
  void Barcode();
  void PrintBarcode(int m, const std::uint8_t* data, std::size_t n, std::size_t length);
  void PrintQr(std::size_t length);
  void Qr();
  // A cut or pulse drawn across the page: a dashed line and its label.
  void Mark(const std::string& label);
  // The marks of pulses sent while a line was being filled.
  void DrawMarks();
  void DrawBitmap(const Bitmap& bm, int x, int top);

  const std::uint8_t* job_;
  std::size_t size_, pos_ = 0;
  std::size_t command_ = 0;  // where the command being run starts
  Options options_;
  Page page_;
  Result result_;
  bool full_ = false;

  // Printer state.
  Style style_;
  int align_ = 0;
  int spacing_ = 30;
  std::vector<int> tabs_;  // dots; empty: none
  int bar_height_ = 162, bar_module_ = 3, hri_position_ = 0;
  bool hri_font_b_ = false;
  std::vector<std::uint8_t> qr_data_;
  bool qr_stored_ = false;
  int qr_module_ = 3, qr_level_ = 0;

  // The line being filled and the page position.
  int y_ = 0;
  int x_ = 0;
  std::vector<Item> items_;
  std::vector<std::uint8_t> columns_;
  std::string text_;
  std::vector<std::string> marks_;

  // The report.
  std::size_t dropped_events_ = 0;
  std::size_t run_end_ = static_cast<std::size_t>(-1);  // where the last run of skipped bytes ends
  std::size_t run_length_ = 0;
  std::size_t missing_ = 0;
  std::size_t first_missing_offset_ = 0;
  char32_t first_missing_ = 0;
};

}  // namespace orvan::render::detail
