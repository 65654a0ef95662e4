// Pictures on the page: GS v 0 rasters, ESC * columns, barcodes, QR codes,
// and the marks of cuts and drawer pulses. What a header claims is never
// allocated: only the bytes that are there are read, and only the dots on
// the paper and above the page's end are drawn.
#include <algorithm>
#include <string>

#include "receipt/utf8.h"
#include "render_internal.h"

namespace orvan::render::detail {

namespace {

// Turns picture commands at pos_ into dots on page_, entries in the text layer, and events where
// data is cut short or left out. Rasters, barcodes and QR codes first print the pending line, then
// draw at y_ and call Advance last, so y_ stays the top of the picture while it is drawn. ESC *
// instead adds its columns to the line being built. QR settings and data stay in the machine
// between commands, and marks wait in marks_ until DrawMarks.
std::string Num(std::size_t n) { return std::to_string(n); }

// GS k numbers its systems in two ranges, and both index one table: 4 and 69 are CODE39, while 73
// - 65 = 8 reaches CODE128, which has no number in the lower range.
const char* SymbologyName(int m) {
  static const char* const kNames[] = {"UPC-A",  "UPC-E",   "EAN-13", "EAN-8",  "CODE39",
                                       "ITF",    "CODABAR", "CODE93", "CODE128"};
  if (m >= 0 && m <= 6) return kNames[m];
  if (m >= 65 && m <= 73) return kNames[m - 65];
  return "barcode";
}

// QR data for the text layer: as itself when it is printable UTF-8,
// otherwise with every byte outside printable ASCII as \xHH.
std::string QrText(const std::vector<std::uint8_t>& data) {
  constexpr std::size_t kShown = 256;
  const std::string_view view(reinterpret_cast<const char*>(data.data()), std::min(data.size(), kShown));
  std::vector<char32_t> cps;
  std::size_t bad = 0;
  bool plain = receipt::DecodeUtf8(view, &cps, &bad);
  for (char32_t cp : cps)
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) plain = false;
  std::string out;
  if (plain) {
    out.assign(view);
  } else {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : view) {
      // The backslash is escaped too, as \x5C, so that in this form a backslash always starts an
      // escape.
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        out.push_back(static_cast<char>(c));
      } else {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  }
  if (data.size() > kShown) out += "...";
  return out;
}

}  // namespace

// Joins neighbouring dots of a row into one Fill: a row 0110 drawn at x = 10 is a single fill of 2
// dots from 11. Rows at or past the page's cap are left out. It does not move y_; callers do that
// with Advance.
void Machine::DrawBitmap(const Bitmap& bm, int x, int top) {
  for (int r = 0; r < bm.height && top + r < page_.cap(); ++r) {
    int c = 0;
    while (c < bm.width) {
      if (!bm.at(c, r)) {
        ++c;
        continue;
      }
      const int start = c;
      while (c < bm.width && bm.at(c, r)) ++c;
      page_.Fill(x + start, top + r, c - start, 1, true);
    }
  }
}

void Machine::RasterImage() {
  if (!Need(8, "GS v 0")) return;
  const std::uint8_t m = At(3);
  const std::size_t xbytes = At(4) + 256u * At(5), rows = At(6) + 256u * At(7);
  // The scale may come as 0 to 3 or as the digits 48 to 51. Bit 0 doubles the width and bit 1 the
  // height, so 50 becomes 2: normal width, double height.
  int mode = m <= 3 ? m : (m >= 48 && m <= 51) ? m - 48 : -1;
  if (mode < 0) {
    Add(Event::Kind::Note, pos_, 4, "GS v 0 with unknown scale " + Num(m) + ": drawn at normal scale");
    mode = 0;
  }
  const int sx = (mode & 1) ? 2 : 1, sy = (mode & 2) ? 2 : 1;
  // This also keeps a zero xbytes away from the divisions below.
  if (xbytes == 0 || rows == 0) {
    Skip(8, "GS v 0 of no dots");
    return;
  }
  // Text already collected belongs above the picture, and printing it moves y_. If that fills the
  // page, the picture is not drawn and pos_ is not moved here.
  PrintPending();
  if (full_) return;
  const std::size_t need = xbytes * rows, avail = Left() - 8;
  // A header of 48 bytes by 100 rows needs 4800 bytes; if 1000 are there, 20 rows are whole, 40
  // bytes are left over, and 21 rows are drawn.
  const std::size_t have = std::min(need, avail);
  const std::uint8_t* data = job_ + pos_ + 8;
  // Rows with all their bytes, and one more when the job ends inside a row.
  const std::size_t whole = have / xbytes, tail = have % xbytes;
  const std::size_t drawn_rows = whole + (tail > 0 ? 1 : 0);
  const std::size_t width = xbytes * 8 * static_cast<std::size_t>(sx);
  const int paper = options_.paper;
  const int shown = static_cast<int>(std::min<std::size_t>(width, static_cast<std::size_t>(paper)));
  const int left = AlignOffset(shown);
  // Bytes of a row that reach the paper at all.
  const std::size_t reach = static_cast<std::size_t>((paper - left + 8 * sx - 1) / (8 * sx));
  for (std::size_t r = 0; r < drawn_rows; ++r) {
    const long top = static_cast<long>(y_) + static_cast<long>(r) * sy;
    if (top >= page_.cap()) break;
    // The last row of a cut image has just its tail bytes. Reach ends the loop at the paper: with
    // 576 dots from left 0, it is 72 bytes at normal width and 36 at double width.
    const std::size_t in_row = std::min(r < whole ? xbytes : tail, reach);
    const std::uint8_t* row = data + r * xbytes;
    for (std::size_t bx = 0; bx < in_row; ++bx) {
      const std::uint8_t byte = row[bx];
      if (byte == 0) continue;
      for (int bit = 0; bit < 8; ++bit)
        if ((byte >> (7 - bit)) & 1)
          page_.Fill(left + static_cast<int>((bx * 8 + bit) * sx), static_cast<int>(top), sx, sy, true);
    }
  }
  // The events are added before pos_ moves, since their offsets count from the start of the
  // command.
  if (need > avail) {
    Add(Event::Kind::Cut, pos_, 8 + have,
        "GS v 0 header claims " + Num(xbytes * 8) + " x " + Num(rows) + " dots (" + Num(need) +
            " bytes), the job holds " + Num(avail) + ": cut at row " + Num(drawn_rows) + ", offset " +
            Num(pos_ + 8 + have));
  }
  if (width > static_cast<std::size_t>(paper)) {
    Add(Event::Kind::Note, pos_, 8,
        "GS v 0 image " + Num(width) + " dots wide on paper of " + Num(static_cast<std::size_t>(paper)) +
            ": the dots past the right edge are not drawn");
  }
  pos_ += 8 + have;
  const std::size_t height = drawn_rows * static_cast<std::size_t>(sy);
  result_.text.push_back("[image " + Num(width) + " x " + Num(height) + "]");
  // One row more than the cap is already enough to run past the page's end, so a taller image need
  // not be passed on in full.
  Advance(static_cast<int>(std::min<std::size_t>(height, static_cast<std::size_t>(page_.cap()) + 1)));
}

// The columns become an item of the current line, at x_, so text before and after them shares that
// line. Nothing is drawn on the page here.
void Machine::ColumnImage() {
  if (!Need(5, "ESC *")) return;
  const std::uint8_t m = At(2);
  const std::size_t cols = At(3) + 256u * At(4);
  int per, hscale;
  switch (m) {
    case 0:
      per = 1, hscale = 2;
      break;
    case 1:
      per = 1, hscale = 1;
      break;
    case 32:
      per = 3, hscale = 2;
      break;
    case 33:
      per = 3, hscale = 1;
      break;
    default:
      // Without a known mode there is no count of bytes per column, so just the five header bytes
      // are skipped, and reading goes on with what follows them.
      Skip(5, "ESC * with unknown mode " + Num(m) + ": the length of its data is unknown");
      return;
  }
  const std::size_t need = cols * static_cast<std::size_t>(per), avail = Left() - 5;
  const std::size_t have = std::min(need, avail);
  // Rounds down: at three bytes a column, 100 bytes give 33 columns. The odd byte is not drawn,
  // but pos_ still passes it.
  const std::size_t have_cols = have / static_cast<std::size_t>(per);
  const int room = std::max(0, options_.paper - x_);
  // With paper of 576, x_ at 500 and double width, room is 76 dots and 38 columns fit. An x_ past
  // the edge gives room 0, and then no item is made.
  const std::size_t fit = std::min(have_cols, static_cast<std::size_t>(room / hscale));
  if (fit > 0) {
    Item it;
    it.type = Item::Type::Columns;
    it.x = x_;
    it.w = static_cast<int>(fit) * hscale;
    it.h = per * 8;
    // An index rather than a pointer, since columns_ may move its storage as it grows; it has to
    // be taken before the insert.
    it.first = columns_.size();
    it.cols = static_cast<int>(fit);
    it.bytes_per_column = per;
    it.hscale = hscale;
    const std::uint8_t* data = job_ + pos_ + 5;
    columns_.insert(columns_.end(), data, data + fit * static_cast<std::size_t>(per));
    items_.push_back(it);
    x_ += it.w;
    text_ += "[image " + Num(static_cast<std::size_t>(it.w)) + " x " + Num(static_cast<std::size_t>(it.h)) + "]";
  }
  if (need > avail) {
    Add(Event::Kind::Cut, pos_, 5 + have,
        "ESC * claims " + Num(cols) + " columns (" + Num(need) + " bytes), the job holds " + Num(avail) +
            ": cut after column " + Num(have_cols) + ", offset " + Num(pos_ + 5 + have));
  }
  if (have_cols > fit) {
    Add(Event::Kind::Note, pos_, 5,
        "ESC *: " + Num(have_cols - fit) + " columns past the paper's right edge are not drawn");
  }
  pos_ += 5 + have;
}

void Machine::Barcode() {
  if (!Need(3, "GS k")) return;
  const std::uint8_t m = At(2);
  // Systems 0 to 6 end their data with a NUL, while 65 to 73 give a count byte first, so their
  // data may itself hold NULs.
  if (m <= 6) {
    const std::uint8_t* data = job_ + pos_ + 3;
    const std::uint8_t* end = job_ + size_;
    const std::uint8_t* nul = std::find(data, end, 0);
    if (nul == end) {
      Add(Event::Kind::Cut, pos_, Left(), "GS k data is not ended by NUL: cut at offset " + Num(size_));
      pos_ = size_;
      return;
    }
    const std::size_t n = static_cast<std::size_t>(nul - data);
    // The length covers the three header bytes, the data and the NUL, so that the NUL is not read
    // as the next command.
    PrintBarcode(m, data, n, 3 + n + 1);
    return;
  }
  if (m >= 65 && m <= 73) {
    if (!Need(4, "GS k")) return;
    const std::size_t n = At(3);
    if (Left() < 4 + n) {
      Add(Event::Kind::Cut, pos_, Left(),
          "GS k claims " + Num(n) + " bytes of data, the job holds " + Num(Left() - 4) + ": cut at offset " +
              Num(size_));
      pos_ = size_;
      return;
    }
    PrintBarcode(m, job_ + pos_ + 4, n, 4 + n);
    return;
  }
  Skip(3, "GS k with unknown barcode system " + Num(m));
}

// The refusals come before PrintPending, so a barcode that cannot be drawn does not break the line
// being built. LENGTH is the size of the whole command, by which pos_ moves on whether the barcode
// is drawn or refused.
void Machine::PrintBarcode(int m, const std::uint8_t* data, std::size_t n, std::size_t length) {
  Bitmap bm;
  std::string hri, error;
  if (!BarcodeBitmap(m, data, n, bar_module_, bar_height_, &bm, &hri, &error)) {
    Skip(length, std::string(SymbologyName(m)) + " barcode refused: " + error);
    return;
  }
  if (bm.width > options_.paper) {
    Skip(length, std::string(SymbologyName(m)) + " barcode is " + Num(static_cast<std::size_t>(bm.width)) +
                     " dots wide, wider than the paper (" + Num(static_cast<std::size_t>(options_.paper)) +
                     "): not printed");
    return;
  }
  PrintPending();
  if (full_) return;
  pos_ += length;
  const glyphs::GlyphSet& font = TextFont(hri_font_b_);
  const int left = AlignOffset(bm.width);
  const int text_w = static_cast<int>(hri.size()) * font.width;
  // Centres the text on the bars, not on the paper: 13 characters of 9 dots are 117, so under bars
  // 190 wide they start 36 dots in. Text wider than the bars starts left of them.
  const int text_x = left + (bm.width - text_w) / 2;
  int top = y_;
  const bool above = hri_position_ == 1 || hri_position_ == 3, below = hri_position_ == 2 || hri_position_ == 3;
  if (above && !hri.empty()) {
    DrawLabel(&page_, font, hri, text_x, top);
    top += font.height;
  }
  DrawBitmap(bm, left, top);
  top += bm.height;
  if (below && !hri.empty()) {
    DrawLabel(&page_, font, hri, text_x, top);
    top += font.height;
  }
  // The text layer gets the characters even when hri_position_ keeps them off the page.
  result_.text.push_back(std::string("[") + SymbologyName(m) + " " + hri + "]");
  Advance(top - y_);
}

void Machine::Qr() {
  if (!Need(5, "GS ( k")) return;
  // The length counts cn, fn and the parameters but not the five bytes before them. A module size
  // command has length 3, so total is 8 and np is 1.
  const std::size_t length = At(3) + 256u * At(4), total = 5 + length;
  if (Left() < total) {
    Add(Event::Kind::Cut, pos_, Left(),
        "GS ( k claims " + Num(length) + " bytes, the job holds " + Num(Left() - 5) + ": cut at offset " +
            Num(size_));
    pos_ = size_;
    return;
  }
  // Checked before cn and fn are read, and before np, which would wrap round on a length below 2.
  if (length < 2) {
    Skip(total, "GS ( k too short to name its function");
    return;
  }
  const int cn = At(5), fn = At(6);
  const std::uint8_t* p = job_ + pos_ + 7;
  const std::size_t np = length - 2;
  if (cn != 49) {
    const char* kind = cn == 48 ? "PDF417" : cn == 50 ? "MaxiCode" : cn == 51 ? "GS1 DataBar"
                       : cn == 52 ? "composite symbol" : cn == 53 ? "Aztec Code" : cn == 54 ? "DataMatrix"
                                                                                             : "unknown symbol";
    Skip(total, "GS ( k for " + std::string(kind) + " (cn " + Num(static_cast<std::size_t>(cn)) +
                    "): only QR codes are drawn");
    return;
  }
  switch (fn) {
    case 65:
      if (np >= 1 && (p[0] == 49 || p[0] == 50)) {
        if (p[0] == 49) Add(Event::Kind::Note, pos_, total, "QR model 1 selected: drawn as model 2");
        pos_ += total;
      } else {
        Skip(total, "QR model is 49 or 50");
      }
      return;
    case 67:
      if (np >= 1 && p[0] >= 1 && p[0] <= 16) {
        qr_module_ = p[0];
        pos_ += total;
      } else {
        Skip(total, "QR module size is 1 to 16 dots");
      }
      return;
    case 69:
      if (np >= 1 && p[0] >= 48 && p[0] <= 51) {
        qr_level_ = p[0] - 48;
        pos_ += total;
      } else {
        Skip(total, "QR error correction level is 48 to 51");
      }
      return;
    case 80:
      // The m byte (48) comes before the data.
      qr_data_.assign(np >= 1 ? p + 1 : p, p + np);
      // Storing draws nothing; function 81 does that later. Printing does not clear the data, so a
      // second 81 draws the same code again.
      qr_stored_ = true;
      pos_ += total;
      return;
    case 81:
      PrintQr(total);
      return;
    case 82:
      Request(total, "QR size information (GS ( k fn 82)");
      return;
    default:
      Skip(total, "GS ( k QR function " + Num(static_cast<std::size_t>(fn)) + ": not drawn");
      return;
  }
}

// Module size and level are applied here, not when the data is stored, so settings sent between
// the two still count. As with barcodes, a refusal leaves the pending line alone.
void Machine::PrintQr(std::size_t length) {
  if (!qr_stored_ || qr_data_.empty()) {
    Skip(length, "QR print with no data stored");
    return;
  }
  Bitmap bm;
  std::string error;
  if (!QrBitmap(qr_data_.data(), qr_data_.size(), qr_module_, qr_level_, &bm, &error)) {
    Skip(length, "QR code refused: " + error);
    return;
  }
  if (bm.width > options_.paper) {
    Skip(length, "QR code is " + Num(static_cast<std::size_t>(bm.width)) + " dots wide, wider than the paper (" +
                     Num(static_cast<std::size_t>(options_.paper)) + "): not printed");
    return;
  }
  PrintPending();
  if (full_) return;
  pos_ += length;
  DrawBitmap(bm, AlignOffset(bm.width), y_);
  result_.text.push_back("[QR: " + QrText(qr_data_) + "]");
  Advance(bm.height);
}

void Machine::Mark(const std::string& label) {
  constexpr int kBand = 24, kDash = 6, kGap = 4;
  const int paper = options_.paper;
  const glyphs::GlyphSet& font = glyphs::kFontB;
  const int label_w = static_cast<int>(label.size()) * font.width;
  const int label_x = std::max(0, (paper - label_w) / 2);
  for (int x = 0; x < paper; x += kDash + kGap) page_.Fill(x, y_ + 11, kDash, 2, true);
  // Clears the dashes behind the label, with 6 dots to spare on each side, so it has to come after
  // the dashes and before the label.
  page_.Fill(label_x - 6, y_ + 11, label_w + 12, 2, false);
  DrawLabel(&page_, font, label, label_x, y_ + (kBand - font.height) / 2);
  result_.text.push_back("---- " + label + " ----");
  Advance(kBand);
}

void Machine::DrawMarks() {
  std::vector<std::string> marks;
  // Emptying marks_ first means a mark is taken up once; those still waiting when the page fills
  // are dropped.
  marks.swap(marks_);
  for (const std::string& label : marks) {
    if (full_) return;
    Mark(label);
  }
}

}  // namespace orvan::render::detail
