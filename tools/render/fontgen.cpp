// fontgen: the renderer's glyphs, rasterised at build time from fonts that
// Debian ships, for every character the composer's encodings can send:
// ASCII and the upper half of each code page in the two printer fonts
// (12 x 24 and 9 x 17 cells), and every GB18030 two-byte code in 24 x 24
// cells. Writes one C++ source of bitmaps that orvan_render compiles.
//
//   fontgen OUT.cpp --a FONT... --b FONT... --cjk FONT...
//
// Each FONT is PATH:PIXELS:BASELINE[:FACE] (BASELINE may be empty: the
// font's own ascent, scaled into the cell when the font is taller; FACE picks
// a face of a collection, 0 by default); the first font of
// a cell size that has a character draws it. A character none has is left
// out, and the renderer draws a box for it. The output depends only on the
// font files and FreeType's rasteriser: the same inputs give the same file.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "receipt/encoding.h"

namespace orvan::receipt::tables {
// The six GB18030 two-byte codes past the BMP (codepage_tables.cpp).
extern const char32_t kGb18030TwoAstral[][2];
extern const std::size_t kGb18030TwoAstralCount;
}  // namespace orvan::receipt::tables

namespace {

struct FontSource {
  std::string path;
  int pixels = 0;
  int baseline = -1;  // -1: from the font's metrics
  long face_index = 0;
  FT_Face face = nullptr;
  std::size_t used = 0;
};

struct Cell {
  const char* name;  // the generated GlyphSet's name
  int width, height;
  std::vector<FontSource> fonts;
  std::vector<char32_t> codes;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "fontgen: %s\n", why.c_str());
  std::exit(1);
}

FontSource ParseSource(const std::string& arg) {
  // PATH may itself hold no ':' (Debian's font paths do not).
  const std::size_t a = arg.find(':');
  const std::size_t b = a == std::string::npos ? std::string::npos : arg.find(':', a + 1);
  if (b == std::string::npos) Die("font argument is PATH:PIXELS:BASELINE, not " + arg);
  FontSource font;
  font.path = arg.substr(0, a);
  font.pixels = std::atoi(arg.substr(a + 1, b - a - 1).c_str());
  const std::size_t c = arg.find(':', b + 1);
  const std::string base = arg.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
  font.baseline = base.empty() ? -1 : std::atoi(base.c_str());
  if (c != std::string::npos) font.face_index = std::atol(arg.substr(c + 1).c_str());
  if (font.pixels <= 0) Die("bad pixel size in " + arg);
  return font;
}

void Open(FT_Library lib, FontSource* font) {
  if (FT_New_Face(lib, font->path.c_str(), font->face_index, &font->face) != 0) Die("cannot open " + font->path);
  if (FT_Select_Charmap(font->face, FT_ENCODING_UNICODE) != 0) Die(font->path + " has no Unicode character map");
  if (FT_IS_SCALABLE(font->face)) {
    if (FT_Set_Pixel_Sizes(font->face, 0, static_cast<FT_UInt>(font->pixels)) != 0)
      Die("cannot size " + font->path);
  } else {
    // A bitmap font: the strike of the asked height.
    int pick = -1;
    for (int s = 0; s < font->face->num_fixed_sizes; ++s)
      if (font->face->available_sizes[s].height == font->pixels) pick = s;
    if (pick < 0 || FT_Select_Size(font->face, pick) != 0)
      Die(font->path + " has no " + std::to_string(font->pixels) + "-pixel strike");
  }
}

int Baseline(const FontSource& font, int cell_height) {
  if (font.baseline >= 0) return font.baseline;
  const long asc = font.face->size->metrics.ascender >> 6;
  const long desc = -(font.face->size->metrics.descender >> 6);
  if (asc + desc <= cell_height) return static_cast<int>(asc + (cell_height - asc - desc) / 2);
  return static_cast<int>(cell_height * asc / (asc + desc));
}

// Rasterises CP into BITS (the cell's rows, most significant bit leftmost);
// false when the font lacks it.
bool Draw(FontSource* font, const Cell& cell, char32_t cp, std::vector<unsigned char>* bits) {
  const FT_UInt index = FT_Get_Char_Index(font->face, cp);
  if (index == 0) return false;
  if (FT_Load_Glyph(font->face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0)
    return false;
  const FT_GlyphSlot slot = font->face->glyph;
  const FT_Bitmap& bm = slot->bitmap;
  const int row_bytes = (cell.width + 7) / 8;
  bits->assign(static_cast<std::size_t>(row_bytes) * cell.height, 0);
  const int advance = static_cast<int>(slot->advance.x >> 6);
  const int x0 = (cell.width - advance) / 2 + slot->bitmap_left;
  const int y0 = Baseline(*font, cell.height) - slot->bitmap_top;
  for (unsigned r = 0; r < bm.rows; ++r) {
    const int y = y0 + static_cast<int>(r);
    if (y < 0 || y >= cell.height) continue;
    const unsigned char* src = bm.buffer + static_cast<long>(r) * bm.pitch;
    for (unsigned c = 0; c < bm.width; ++c) {
      bool on;
      if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
        on = (src[c >> 3] >> (7 - (c & 7))) & 1;
      else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY)
        on = src[c] >= 128;
      else
        Die("unexpected pixel mode in " + font->path);
      const int x = x0 + static_cast<int>(c);
      if (!on || x < 0 || x >= cell.width) continue;
      (*bits)[static_cast<std::size_t>(y) * row_bytes + x / 8] |= static_cast<unsigned char>(0x80u >> (x % 8));
    }
  }
  return true;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void WriteCell(std::FILE* out, Cell* cell) {
  const int row_bytes = (cell->width + 7) / 8;
  std::vector<char32_t> have;
  std::vector<unsigned char> all, bits;
  std::vector<char32_t> missing;
  for (char32_t cp : cell->codes) {
    bool drawn = false;
    for (FontSource& f : cell->fonts) {
      if (Draw(&f, *cell, cp, &bits)) {
        ++f.used;
        drawn = true;
        break;
      }
    }
    if (!drawn) {
      missing.push_back(cp);
      continue;
    }
    have.push_back(cp);
    all.insert(all.end(), bits.begin(), bits.end());
  }
  std::fprintf(out, "\n// %s: %d x %d cells, %zu glyphs", cell->name, cell->width, cell->height, have.size());
  for (const FontSource& f : cell->fonts)
    std::fprintf(out, "; %zu from %s at %d px", f.used, BaseName(f.path).c_str(), f.pixels);
  std::fprintf(out, "; %zu without a glyph in any (drawn as boxes)\n", missing.size());
  std::printf("fontgen: %s: %zu glyphs, %zu without one\n", cell->name, have.size(), missing.size());
  std::fprintf(out, "const char32_t k%sCodes[] = {", cell->name);
  for (std::size_t i = 0; i < have.size(); ++i)
    std::fprintf(out, "%s0x%X,", i % 12 == 0 ? "\n" : "", static_cast<unsigned>(have[i]));
  std::fprintf(out, "\n};\nconst unsigned char k%sBits[] = {", cell->name);
  const std::size_t per = static_cast<std::size_t>(row_bytes) * cell->height;
  for (std::size_t i = 0; i < all.size(); ++i)
    std::fprintf(out, "%s%u,", i % per == 0 ? "\n" : "", static_cast<unsigned>(all[i]));
  std::fprintf(out, "\n};\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: fontgen OUT.cpp --a FONT... --b FONT... --cjk FONT...");
  const std::string out_path = argv[1];
  Cell a{"FontA", 12, 24, {}, {}}, b{"FontB", 9, 17, {}, {}}, cjk{"Cjk", 24, 24, {}, {}};
  Cell* current = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--a")
      current = &a;
    else if (arg == "--b")
      current = &b;
    else if (arg == "--cjk")
      current = &cjk;
    else if (current == nullptr)
      Die("a font before --a, --b or --cjk: " + arg);
    else
      current->fonts.push_back(ParseSource(arg));
  }
  for (Cell* c : {&a, &b, &cjk})
    if (c->fonts.empty()) Die(std::string("no font for ") + c->name);

  using orvan::receipt::Encoding;
  std::set<char32_t> single;
  for (char32_t cp = 0x20; cp < 0x7F; ++cp) single.insert(cp);
  for (Encoding e : {Encoding::Cp437, Encoding::Cp858, Encoding::Cp1252, Encoding::Cp866})
    for (int byte = 0x80; byte <= 0xFF; ++byte)
      if (char32_t cp = orvan::receipt::CodePageChar(e, static_cast<unsigned char>(byte))) single.insert(cp);
  std::set<char32_t> wide;
  for (std::size_t i = 0; i < orvan::receipt::kGb18030TwoCount; ++i) wide.insert(orvan::receipt::kGb18030Two[i].cp);
  for (std::size_t i = 0; i < orvan::receipt::tables::kGb18030TwoAstralCount; ++i)
    wide.insert(orvan::receipt::tables::kGb18030TwoAstral[i][0]);
  a.codes.assign(single.begin(), single.end());
  b.codes = a.codes;
  cjk.codes.assign(wide.begin(), wide.end());

  FT_Library lib;
  if (FT_Init_FreeType(&lib) != 0) Die("FreeType does not start");
  for (Cell* c : {&a, &b, &cjk})
    for (FontSource& f : c->fonts) Open(lib, &f);

  const std::string tmp = out_path + ".tmp";
  std::FILE* out = std::fopen(tmp.c_str(), "w");
  if (out == nullptr) Die("cannot write " + tmp);
  std::fprintf(out,
               "// Generated at build time by fontgen from the fonts named below; not to be edited.\n"
               "#include \"glyph_data.h\"\n\nnamespace orvan::render::glyphs {\nnamespace {\n");
  for (Cell* c : {&a, &b, &cjk}) WriteCell(out, c);
  std::fprintf(out, "\n}  // namespace\n\n");
  for (Cell* c : {&a, &b, &cjk}) {
    std::fprintf(out, "const GlyphSet k%s = {%d, %d, %d, sizeof k%sCodes / sizeof k%sCodes[0], k%sCodes, k%sBits};\n",
                 c->name, c->width, c->height, (c->width + 7) / 8, c->name, c->name, c->name, c->name);
  }
  std::fprintf(out, "\n}  // namespace orvan::render::glyphs\n");
  if (std::fclose(out) != 0) Die("cannot write " + tmp);
  if (std::rename(tmp.c_str(), out_path.c_str()) != 0) Die("cannot rename " + tmp);
  for (Cell* c : {&a, &b, &cjk})
    for (FontSource& f : c->fonts) FT_Done_Face(f.face);
  FT_Done_FreeType(lib);
  return 0;
}
