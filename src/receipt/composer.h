// A receipt as ESC/POS bytes, encoded element by element for one paper
// width. Pure: no I/O. OrvanReceipt.h is its C face and says what each
// element does; this is the one place that knows the printer's state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.h"
#include "image.h"

namespace orvan::receipt {

constexpr int kDefaultPaper = 576;

// What the elements after it are set to: the encoding, the style bits
// (ORVAN_STYLE_*), the character size and the alignment (ORVAN_ALIGN_*).
struct Settings {
  Encoding encoding = Encoding::Cp437;
  unsigned style = 0;
  int width = 1, height = 1;
  int align = 0;
};

class Composer {
 public:
  // A multiple of 8 from 256 to 1024.
  static bool ValidPaper(int dots);

  explicit Composer(int dots = kDefaultPaper);

  int paper() const { return paper_; }
  const std::string& bytes() const { return out_; }
  unsigned unmapped() const { return unmapped_; }
  // Why the last call failed; empty after a success.
  const std::string& error() const { return error_; }

  const Settings& settings() const { return want_; }
  // Every setting at once: what the JSON reader uses to make an element's
  // own style hold for it alone.
  void Restore(const Settings& settings);

  // Each of these returns true, or false with error() set and no byte
  // added.
  bool SetEncoding(std::string_view name);
  bool SetStyle(unsigned style);
  bool SetSize(int width, int height);
  bool SetAlign(int align);
  bool Text(std::string_view utf8);
  bool Line(std::string_view left, std::string_view right);
  bool Rule(std::string_view utf8_char);
  bool Feed(int lines);
  bool Barcode(int symbology, std::string_view data, int height, int module, int text_position);
  bool Qr(const unsigned char* data, std::size_t size, int module, int level);
  bool Image(const GreyView& picture, unsigned flags);
  bool Cut(bool partial);
  bool Drawer(int pin, int on_ms);
  bool Raw(const void* bytes, std::size_t size);

  // One printable character as the printer gets it.
  struct Glyph {
    char32_t cp = 0;
    unsigned char bytes[2] = {0, 0};
    int size = 1;       // 1, or 2 for a GB18030 two-byte code
    int dots = 0;       // its width at the current font and size
    bool mapped = true;  // false: sent as '?'
  };

 private:
  // The printer's state as the bytes so far have left it.
  struct Printer {
    bool bold = false, underline = false, invert = false, font_b = false;
    int width = 1, height = 1;
    int align = 0;
    int code_page = -1;  // unknown: ESC @ restores the printer's own default
    bool chinese = false;
  };

  bool Fail(std::string message);
  bool Succeed();
  // Code points of TEXT as glyphs at the current settings; false for text
  // that is not UTF-8 or holds a control character other than ALLOWED.
  bool Shape(std::string_view text, bool allow_breaks, std::vector<Glyph>* glyphs, const char* what);
  int CellDots() const;
  int SpaceDots() const;
  void EndOpenLine(std::string* out, Printer* p, int* x) const;
  void EmitAlign(int align, std::string* out, Printer* p) const;
  void EmitStyle(std::string* out, Printer* p) const;
  void EmitGlyph(const Glyph& g, std::string* out, Printer* p) const;
  // Commits what an element wrote to OUT: the printer state P and the
  // position X that it leaves.
  bool Commit(const std::string& out, const Printer& p, int x, unsigned unmapped);

  int paper_;
  Settings want_;
  Printer printer_;
  int x_ = 0;  // dots used on the open line; 0 at the start of a line
  std::string out_;
  unsigned unmapped_ = 0;
  std::string error_;
};

}  // namespace orvan::receipt
