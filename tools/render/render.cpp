// The commands: each byte of the job read as a printer in standard mode
// reads it, text set into lines and lines printed down the page.
#include <algorithm>
#include <cstdio>

#include "receipt/utf8.h"
#include "render_internal.h"

namespace orvan::render {
namespace detail {

// Commands whose length is fixed and that draw nothing here.
struct Fixed {
  // The byte that follows the ESC, GS or FS prefix; FindFixed compares it alone, so each prefix
  // has its own table.
  std::uint8_t code;
  // Counts the whole command, prefix and code included: a length of 3 leaves one parameter byte, a
  // length of 2 none.
  int length;
  // SkipListed passes this to Need as the command's name and puts ": not drawn" after it in the
  // report.
  const char* what;
};

namespace {

constexpr std::uint8_t kLf = 0x0A, kCr = 0x0D, kHt = 0x09, kEsc = 0x1B, kGs = 0x1D, kFs = 0x1C, kDle = 0x10;
// A hostile job can ask for millions of events; past this many the report
// only counts them.
constexpr std::size_t kMaxEvents = 1000;
constexpr int kTabDots = 96;  // ESC @: a stop every 8 cells of plain font A

std::string Num(std::size_t n) { return std::to_string(n); }

std::string ByteName(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

// "ESC a", "GS 99": the command as the report names it.
std::string CommandName(const char* prefix, std::uint8_t c) {
  // A space is not above 0x20, so it is named by its hex value, "ESC 20", rather than as an
  // invisible character.
  return std::string(prefix) + " " + (c > 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : ByteName(c));
}

// Stops in dots, the paper's right edge included: 576 dots of paper give 96, 192 and so on to 576,
// six in all. Paper narrower than 96 dots gets none.
std::vector<int> DefaultTabs(int paper) {
  std::vector<int> tabs;
  for (int k = 1; k <= 32 && k * kTabDots <= paper; ++k) tabs.push_back(k * kTabDots);
  return tabs;
}

constexpr Fixed kEscFixed[] = {
    {' ', 3, "right-side character spacing (ESC SP)"},
    {'%', 3, "user-defined character set (ESC %)"},
    {'=', 3, "peripheral device select (ESC =)"},
    {'?', 3, "cancel user-defined character (ESC ?)"},
    {'R', 3, "international character set (ESC R)"},
    {'T', 3, "page mode print direction (ESC T)"},
    {'U', 3, "unidirectional printing (ESC U)"},
    {'V', 3, "90-degree rotation (ESC V)"},
    {'{', 3, "upside-down printing (ESC {)"},
    {'r', 3, "print colour (ESC r)"},
    {'K', 3, "reverse feed (ESC K)"},
    {'e', 3, "print and reverse feed (ESC e)"},
    {'L', 2, "page mode (ESC L)"},
    {'S', 2, "standard mode (ESC S)"},
    {0x0C, 2, "page mode print (ESC FF)"},
    {'<', 2, "return home (ESC <)"},
    {'$', 4, "absolute print position (ESC $)"},
    {'\\', 4, "relative print position (ESC \\)"},
    {'W', 10, "page mode print area (ESC W)"},
};

constexpr Fixed kGsFixed[] = {
    {'L', 4, "left margin (GS L)"},
    {'W', 4, "print area width (GS W)"},
    {'P', 4, "motion units (GS P)"},
    {'$', 4, "page mode vertical position (GS $)"},
    {'\\', 4, "page mode relative vertical position (GS \\)"},
    {'b', 3, "smoothing (GS b)"},
    {'T', 3, "print position to the line start (GS T)"},
    {'E', 3, "print density (GS E)"},
    {'j', 3, "automatic ink status back (GS j)"},
    {'/', 3, "print downloaded bit image (GS /): no image is downloaded here"},
    {':', 2, "macro definition (GS :)"},
    {'^', 5, "run macro (GS ^)"},
};

constexpr Fixed kFsFixed[] = {
    {'!', 3, "Chinese character print mode (FS !)"},
    {'-', 3, "Chinese character underline (FS -)"},
    {'C', 3, "Chinese character code system (FS C)"},
    {'S', 4, "Chinese character spacing (FS S)"},
    {'W', 3, "Chinese character quadruple size (FS W)"},
    {'?', 4, "cancel user-defined Chinese character (FS ?)"},
    {'p', 4, "print NV bit image (FS p): the printer's stored images are not known here"},
    {'2', 76, "define user Chinese character (FS 2)"},
};

template <std::size_t N>
const Fixed* FindFixed(const Fixed (&table)[N], std::uint8_t code) {
  // Null tells SkipListed that the code is unknown, so its length is unknown too.
  for (const Fixed& f : table)
    if (f.code == code) return &f;
  return nullptr;
}

// ESC a, GS H and the like take n and its ASCII digit alike.
int Digit(std::uint8_t n, int max) {
  // With max 2, both 2 and '2' (0x32) give 2, while 3 and '3' give -1. The raw range is tried
  // first; it cannot meet the ASCII digits for the small limits used here.
  if (n <= max) return n;
  if (n >= '0' && n <= '0' + max) return n - '0';
  return -1;
}

std::string PaperLength(int rows) {
  // Rows become millimetres at 203 dots per inch: 32000 rows are about 4004 mm, printed as "4 m".
  const double mm = rows * 25.4 / 203.0;
  char buf[32];
  if (mm >= 1000)
    std::snprintf(buf, sizeof buf, "%.3g m", mm / 1000.0);
  else
    std::snprintf(buf, sizeof buf, "%.0f mm", mm);
  return buf;
}

}  // namespace

// A null job counts as empty, so nothing reads through the pointer. The page is built from the
// clamped width and row limit, whatever the caller asked for.
Machine::Machine(const std::uint8_t* job, std::size_t size, const Options& options)
    : job_(job),
      size_(job == nullptr ? 0 : size),
      options_(options),
      page_(std::clamp(options.paper, 8, 4096), std::clamp(options.max_rows, 1, 1000000)) {
  // The clamped values are copied back so that line wrapping, alignment and tabs measure against
  // the same width as the page.
  options_.paper = page_.width();
  options_.max_rows = page_.cap();
  tabs_ = DefaultTabs(options_.paper);
}

void Machine::Add(Event::Kind kind, std::size_t offset, std::size_t length, std::string what) {
  // A new event ends the run that SkipByte is extending, since SkipByte can only grow the last
  // event in the report. The largest size_t stands for "no run".
  run_end_ = static_cast<std::size_t>(-1);
  if (result_.report.size() >= kMaxEvents) {
    ++dropped_events_;
    return;
  }
  Event e;
  e.kind = kind;
  e.offset = offset;
  // A note about the job's end has an offset equal to size_ and so shows no bytes. The test also
  // keeps the subtraction from wrapping.
  if (offset < size_) e.bytes = Hex(job_ + offset, std::min(length, size_ - offset));
  e.what = std::move(what);
  result_.report.push_back(std::move(e));
}

bool Machine::Need(std::size_t n, const char* name) {
  if (Left() >= n) return true;
  Add(Event::Kind::Cut, pos_, Left(),
      std::string(name) + " needs " + Num(n) + " bytes, the job ends after " + Num(Left()) + ": cut at offset " +
          Num(size_));
  // Moving to the end stops the loop in Run, so a caller only has to return when Need fails.
  pos_ = size_;
  return false;
}

void Machine::Skip(std::size_t n, const std::string& what) {
  // pos_ must not pass size_: Left() is an unsigned subtraction and would wrap to a huge count,
  // which would let later length checks succeed.
  n = std::min(n, Left());
  Add(Event::Kind::Skipped, pos_, n, what);
  pos_ += n;
}

void Machine::SkipByte(const std::string& what) {
  // A run of bytes skipped for the same reason is one event.
  if (run_end_ == pos_ && !result_.report.empty() && result_.report.back().what.rfind(what, 0) == 0) {
    // The test above matches only the start of the text, because a run that has already grown
    // carries a suffix such as " (3 bytes)". The hex and the count are made afresh from the run's
    // first byte each time.
    Event& e = result_.report.back();
    ++run_length_;
    e.bytes = Hex(job_ + e.offset, run_length_);
    e.what = what + " (" + Num(run_length_) + " bytes)";
    run_end_ = ++pos_;
    return;
  }
  Add(Event::Kind::Skipped, pos_, 1, what);
  run_length_ = 1;
  // Set after Add, which has just cleared it.
  run_end_ = ++pos_;
}

// Gives 0 to 255, so -1 cannot be mistaken for a parameter. On success the command is already
// consumed, and the caller only has to apply the value.
int Machine::Param(const char* name) {
  if (!Need(3, name)) return -1;
  const int n = At(2);
  pos_ += 3;
  return n;
}

int Machine::DigitParam(const char* name, int max, const char* why) {
  const int n = Param(name);
  if (n < 0) return -1;
  // A bad value and a cut command both come back as -1, and the callers then leave the setting as
  // it was. Only the bad value needs reporting here, as Need has reported the cut.
  const int d = Digit(static_cast<std::uint8_t>(n), max);
  if (d < 0) Refuse(name, n, why);
  return d;
}

void Machine::Refuse(const std::string& name, int n, const std::string& why) {
  // Param has already moved pos_ past the command, so the event is placed at command_, where Step
  // saw it begin.
  Add(Event::Kind::Skipped, command_, 3, name + " " + Num(static_cast<std::size_t>(n)) + ": " + why);
}

void Machine::SkipListed(const Fixed* f, const std::string& name) {
  if (f == nullptr) {
    // Only the prefix and code are dropped. Parameters the unknown command may have had are read
    // next as ordinary job bytes and may print as text.
    Skip(2, "unknown command " + name);
    return;
  }
  if (!Need(static_cast<std::size_t>(f->length), f->what)) return;
  Skip(static_cast<std::size_t>(f->length), std::string(f->what) + ": not drawn");
}

// Does not check the length itself: the caller must first have made sure with Need that n bytes
// are left.
void Machine::Request(std::size_t n, const std::string& what) {
  Add(Event::Kind::Request, pos_, n, what + ": answered by the printer, drawn as nothing");
  pos_ += n;
}

// HEAD is the number of bytes before the two length bytes, low byte first. For 1B 28 41 02 00 and
// head 3 the length is 2 and the total 3 + 2 + 2 = 7.
void Machine::SkipParams(std::size_t head, const char* name) {
  if (!Need(head + 2, name)) return;
  const std::size_t length = At(head) + 256u * At(head + 1);
  const std::size_t total = head + 2 + length;
  if (Left() < total) {
    Add(Event::Kind::Cut, pos_, Left(),
        std::string(name) + " claims " + Num(length) + " bytes, the job holds " + Num(Left() - head - 2) +
            ": cut at offset " + Num(size_));
    pos_ = size_;
    return;
  }
  Skip(total, std::string(name) + ": not drawn");
}

// May be called once per machine, since the result is moved out at the end. The pending line is
// finished before the closing notes, because printing it can itself fill the page.
Result Machine::Run() {
  while (pos_ < size_ && !full_) Step();
  if (!full_ && !LineEmpty()) {
    Add(Event::Kind::Note, size_, 0, "the job ends inside a line: drawn as if LF followed");
    PrintLine(spacing_, 1);
  }
  if (!full_) DrawMarks();
  if (full_) {
    Add(Event::Kind::Cut, pos_, size_ - pos_,
        "page cut at " + PaperLength(page_.cap()) + " of paper: " + Num(size_ - pos_) + " more bytes not drawn");
    const int bottom = page_.cap();
    // The last two rows are cleared first so that the dashes, 8 dots black and 8 white, show over
    // whatever was printed there.
    page_.Fill(0, bottom - 2, page_.width(), 2, false);
    for (int x = 0; x < page_.width(); x += 16) page_.Fill(x, bottom - 2, 8, 2, true);
  }
  if (missing_ > 0) {
    // A first_missing_ of 0 means a byte with no code point at all, so the note describes it in
    // words instead of printing U+0000.
    char cp[16];
    std::snprintf(cp, sizeof cp, "U+%04X", static_cast<unsigned>(first_missing_));
    Add(Event::Kind::Note, first_missing_offset_, 0,
        Num(missing_) + " characters have no glyph in the fonts, drawn as boxes (the first " +
            (first_missing_ ? std::string(cp) : std::string("a byte the code page leaves undefined")) + ")");
  }
  if (dropped_events_ > 0) {
    // Pushed directly, because Add would refuse it at the limit and merely count it. The report
    // can therefore hold one event more than kMaxEvents.
    Event e;
    e.offset = size_;
    e.what = Num(dropped_events_) + " more events not listed";
    result_.report.push_back(std::move(e));
  }
  // y_ counts paper fed without printing, bottom() the lowest row drawn on; the page must be long
  // enough for both.
  result_.page = page_.Finish(std::max(y_, page_.bottom()));
  return std::move(result_);
}

void Machine::Step() {
  // Kept for the handlers that advance pos_ before they report. Whatever runs from here must move
  // pos_ forward, or the loop in Run would not end.
  command_ = pos_;
  const std::uint8_t b = At(0);
  switch (b) {
    case kLf:
      ++pos_;
      // With a line spacing of 0 an LF on an empty line moves no paper, so it adds no empty line
      // to the text layer either.
      PrintLine(spacing_, spacing_ > 0 ? 1 : 0);
      return;
    case kCr:
      // CR is consumed without an event, so a CR LF pair feeds one line, not two.
      ++pos_;
      return;
    case kHt:
      ++pos_;
      Tab();
      return;
    case kEsc:
      Esc();
      return;
    case kGs:
      Gs();
      return;
    case kFs:
      Fs();
      return;
    case kDle:
      Dle();
      return;
    default:
      break;
  }
  // Bytes from 0x80 up are not control bytes here; Character reads them by the code page or as
  // GB18030.
  if (b < 0x20 || b == 0x7F) {
    SkipByte("control byte");
    return;
  }
  Character();
}

void Machine::Reset() {
  if (!LineEmpty()) Add(Event::Kind::Note, command_, 2, "ESC @ cleared a line not yet printed");
  // The unprinted line is thrown away, but y_ and the rows already drawn stay: a reset does not
  // start a new page.
  items_.clear();
  columns_.clear();
  text_.clear();
  x_ = 0;
  // Pulses sent during the discarded line were waiting for it to print. It never will, so their
  // marks are drawn now.
  DrawMarks();
  style_ = Style();
  align_ = 0;
  spacing_ = 30;
  tabs_ = DefaultTabs(options_.paper);
  bar_height_ = 162;
  bar_module_ = 3;
  hri_position_ = 0;
  hri_font_b_ = false;
  qr_data_.clear();
  qr_stored_ = false;
  qr_module_ = 3;
  qr_level_ = 0;
}

void Machine::Esc() {
  if (!Need(2, "ESC")) return;
  const std::uint8_t c = At(1);
  const std::string name = CommandName("ESC", c);
  int n;
  switch (c) {
    case '@':
      pos_ += 2;
      Reset();
      return;
    case '!':
      if ((n = Param("ESC !")) < 0) return;
      // One byte sets all five properties, and a clear bit switches its property off. For example
      // 0x38 gives bold, double height and double width in font A without underline. Double strike
      // and reverse are left alone.
      style_.font_b = n & 0x01;
      style_.bold = n & 0x08;
      style_.height = (n & 0x10) ? 2 : 1;
      style_.width = (n & 0x20) ? 2 : 1;
      style_.underline = (n & 0x80) ? 1 : 0;
      return;
    case 'E':
      if ((n = Param("ESC E")) < 0) return;
      style_.bold = n & 1;
      return;
    case 'G':
      if ((n = Param("ESC G")) < 0) return;
      // Held apart from bold so that ESC E 0 does not end it; PlaceGlyph draws heavy when either
      // is set.
      style_.double_strike = n & 1;
      return;
    case '-':
      if ((n = DigitParam("ESC -", 2, "underline is 0, 1 or 2 dots")) >= 0) style_.underline = n;
      return;
    case 'M':
      if ((n = DigitParam("ESC M", 1, "font A (0) or B (1) only")) >= 0) style_.font_b = n == 1;
      return;
    case 'a':
      if ((n = DigitParam("ESC a", 2, "alignment is 0, 1 or 2")) >= 0) align_ = n;
      return;
    case 't': {
      if ((n = Param("ESC t")) < 0) return;
      using receipt::Encoding;
      switch (n) {
        case 0:
          style_.page = Encoding::Cp437;
          return;
        case 19:
          style_.page = Encoding::Cp858;
          return;
        case 16:
          style_.page = Encoding::Cp1252;
          return;
        case 17:
          style_.page = Encoding::Cp866;
          return;
        default:
          Refuse(name, n, std::string("unknown code page, ") + receipt::EncodingName(style_.page) + " kept");
          return;
      }
    }
    case '2':
      pos_ += 2;
      spacing_ = 30;
      return;
    case '3':
      if ((n = Param("ESC 3")) < 0) return;
      spacing_ = n;
      return;
    case 'd':
      if ((n = Param("ESC d")) < 0) return;
      // The whole feed goes into one call, so a tall line is measured against all n lines of it:
      // with n 3 and spacing 30 the paper moves 90 dots even when the line is 48 high. The text
      // layer gets the line and two empty ones.
      PrintLine(n * spacing_, spacing_ > 0 ? n : 0);
      return;
    case 'J':
      if ((n = Param("ESC J")) < 0) return;
      // n is in dots and not lines, so no empty lines are added to the text layer.
      PrintLine(n, 0);
      return;
    case '*':
      ColumnImage();
      return;
    case 'p': {
      if (!Need(5, "ESC p")) return;
      const int pin = Digit(At(2), 1);
      // Both times come in units of 2 ms: 1B 70 00 19 FA is pin 2, 50 ms on and 500 ms off.
      const int on = At(3) * 2, off = At(4) * 2;
      if (pin < 0) {
        Skip(5, "ESC p: drawer pin is 0 (pin 2) or 1 (pin 5), not " + Num(At(2)));
        return;
      }
      const std::string label = "drawer pulse pin " + std::string(pin == 0 ? "2" : "5") + ", " +
                                Num(static_cast<std::size_t>(on)) + " ms";
      Add(Event::Kind::Mark, pos_, 5, label + " (off " + Num(static_cast<std::size_t>(off)) + " ms)");
      pos_ += 5;
      // The pulse does not end the line: its mark goes below it.
      marks_.push_back(label);
      // On an empty line there is nothing to wait for; otherwise PrintLine draws the mark once it
      // has moved below the line.
      if (LineEmpty()) DrawMarks();
      return;
    }
    case 'D': {
      // Up to 32 ascending columns, ended by NUL; a value not above the
      // one before ends the list and is read as data.
      std::vector<int> tabs;
      // Columns are turned into dots with the font and width in force now, so a later change of
      // either does not move the stops. In cells 12 dots wide, columns 8 and 16 become 96 and 192.
      const int cell = TextFont(style_.font_b).width * style_.width;
      std::size_t k = 2;
      int last = 0;
      bool ended = false;
      while (k < Left() && tabs.size() < 32) {
        const int v = At(k);
        // Tested before the ascending check, which would also catch 0 but leave the NUL unread.
        if (v == 0) {
          ++k;
          ended = true;
          break;
        }
        if (v <= last) {
          ended = true;
          break;
        }
        tabs.push_back(v * cell);
        last = v;
        ++k;
      }
      // A full list needs no NUL to count as ended, so a job that stops right after 32 stops is
      // not reported as cut.
      if (tabs.size() == 32) ended = true;
      if (!ended) {
        Add(Event::Kind::Cut, pos_, Left(), "ESC D tab stops not ended by NUL: cut at offset " + Num(size_));
      }
      // The old stops are replaced, not extended. ESC D followed at once by NUL leaves none, and
      // Tab then does nothing.
      tabs_ = tabs;
      pos_ += k;
      return;
    }
    case 'v':
      Request(2, "paper sensor status (ESC v)");
      return;
    case 'u':
      if (!Need(3, "ESC u")) return;
      Request(3, "peripheral status (ESC u)");
      return;
    case 'i':
    case 'm':
      Add(Event::Kind::Mark, pos_, 2, "partial cut (" + name + ")");
      pos_ += 2;
      // The line being filled is printed first so that the cut falls below it; if that fills the
      // page, no mark is drawn.
      PrintPending();
      if (!full_) Mark("partial cut");
      return;
    case 'c': {
      if (!Need(3, "ESC c")) return;
      const std::uint8_t sub = At(2);
      if (sub == '0' || sub == '1' || sub == '3' || sub == '4' || sub == '5') {
        if (!Need(4, "ESC c")) return;
        Skip(4, "panel and sensor settings (ESC c " + std::string(1, static_cast<char>(sub)) + ")");
        return;
      }
      Skip(2, "unknown command ESC c " + ByteName(sub));
      return;
    }
    case '(':
      SkipParams(3, "ESC ( function");
      return;
    case '&': {
      // ESC & y c1 c2, then for each character x and y * x bytes.
      if (!Need(5, "ESC &")) return;
      const std::size_t y = At(2);
      const int c1 = At(3), c2 = At(4);
      std::size_t k = 5;
      bool cut = false;
      for (int ch = c1; ch <= c2; ++ch) {
        // k may only be read while it is below Left(), since the width byte of each character
        // comes from the job itself.
        if (k >= Left()) {
          cut = true;
          break;
        }
        // One width byte and then its columns: y 3 and x 12 take 1 + 36 = 37 bytes. When c1 is
        // above c2 the loop does not run and only the five header bytes are skipped.
        k += 1 + y * At(k);
        if (k > Left()) {
          cut = true;
          break;
        }
      }
      if (cut) {
        Add(Event::Kind::Cut, pos_, Left(), "ESC & user-defined characters past the job's end: cut at offset " +
                                                Num(size_));
        pos_ = size_;
        return;
      }
      Skip(k, "user-defined characters (ESC &): the fonts' own glyphs are drawn");
      return;
    }
    default:
      break;
  }
  SkipListed(FindFixed(kEscFixed, c), name);
}

void Machine::Gs() {
  if (!Need(2, "GS")) return;
  const std::uint8_t c = At(1);
  const std::string name = CommandName("GS", c);
  int n;
  switch (c) {
    case '!': {
      if ((n = Param("GS !")) < 0) return;
      // The high four bits are the extra width and the low four the extra height: 0x11 is 2 by 2.
      // 0x80 would be 9 wide, so it is refused and both old sizes stay.
      const int w = (n >> 4) + 1, h = (n & 0x0F) + 1;
      if (w > 8 || h > 8) {
        Refuse(name, n, "character size is 1 to 8 each way");
        return;
      }
      style_.width = w;
      style_.height = h;
      return;
    }
    case 'B':
      if ((n = Param("GS B")) < 0) return;
      style_.reverse = n & 1;
      return;
    case 'h':
      if ((n = Param("GS h")) < 0) return;
      if (n == 0)
        Refuse(name, n, "barcode height is 1 to 255 dots");
      else
        bar_height_ = n;
      return;
    case 'w':
      if ((n = Param("GS w")) < 0) return;
      if (n < 1 || n > 6)
        Refuse(name, n, "barcode module is 1 to 6 dots");
      else
        bar_module_ = n;
      return;
    case 'H':
      if ((n = DigitParam("GS H", 3, "HRI position is 0 to 3")) >= 0) hri_position_ = n;
      return;
    case 'f':
      if ((n = DigitParam("GS f", 1, "HRI font is A (0) or B (1)")) >= 0) hri_font_b_ = n == 1;
      return;
    case 'k':
      Barcode();
      return;
    case 'v':
      if (!Need(3, "GS v")) return;
      if (At(2) == '0') {
        RasterImage();
        return;
      }
      Skip(2, "unknown command GS v " + ByteName(At(2)));
      return;
    case 'V': {
      if (!Need(3, "GS V")) return;
      const std::uint8_t m = At(2);
      bool partial;
      // -1 marks the modes that carry no feed byte.
      int feed = -1;
      if (m == 0 || m == 48 || m == 1 || m == 49) {
        partial = m == 1 || m == 49;
        Add(Event::Kind::Mark, pos_, 3, partial ? "partial cut" : "full cut");
        pos_ += 3;
      } else if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) {
        if (!Need(4, "GS V")) return;
        // In these modes the even numbers are partial cuts, the opposite of modes 0 and 1 above:
        // 65 is full, 66 partial.
        partial = m % 2 == 0;
        feed = At(3);
        Add(Event::Kind::Mark, pos_, 4,
            std::string(partial ? "partial cut" : "full cut") + " after feeding " + Num(static_cast<std::size_t>(feed)) +
                " dots");
        pos_ += 4;
      } else {
        Skip(3, "GS V with unknown cut mode " + Num(m));
        return;
      }
      // The order matters: the pending line, then the feed, then the mark at the new position. The
      // first two can fill the page, and then there is no room for a mark.
      PrintPending();
      if (full_) return;
      if (feed > 0 && !Advance(feed)) return;
      Mark(partial ? "partial cut" : "full cut");
      return;
    }
    case '(':
      if (!Need(3, "GS (")) return;
      if (At(2) == 'k') {
        Qr();
        return;
      }
      SkipParams(3, ("GS ( " + ByteName(At(2)) + " function").c_str());
      // The temporary string lives until the call returns, so the pointer stays valid throughout
      // SkipParams.
      return;
    case '8':
      if (!Need(3, "GS 8")) return;
      if (At(2) == 'L') {
        if (!Need(7, "GS 8 L")) return;
        // Four length bytes, lowest first. They are widened before shifting because a byte of 0x80
        // or more shifted by 24 would not fit an int.
        const std::size_t length = At(3) | (static_cast<std::size_t>(At(4)) << 8) |
                                   (static_cast<std::size_t>(At(5)) << 16) | (static_cast<std::size_t>(At(6)) << 24);
        // Written as a subtraction, which Need(7) above keeps from wrapping, rather than as 7 +
        // length, which could overflow where size_t has 32 bits.
        if (Left() - 7 < length) {
          Add(Event::Kind::Cut, pos_, Left(),
              "GS 8 L claims " + Num(length) + " bytes, the job holds " + Num(Left() - 7) + ": cut at offset " +
                  Num(size_));
          pos_ = size_;
          return;
        }
        Skip(7 + length, "graphics data (GS 8 L): not drawn");
        return;
      }
      Skip(2, "unknown command GS 8");
      return;
    case '*': {
      if (!Need(4, "GS *")) return;
      // The data is x * y * 8 bytes: x 2 and y 3 make 48, 52 with the header.
      const std::size_t total = 4 + static_cast<std::size_t>(At(2)) * At(3) * 8;
      if (Left() < total) {
        Add(Event::Kind::Cut, pos_, Left(), "GS * image past the job's end: cut at offset " + Num(size_));
        pos_ = size_;
        return;
      }
      Skip(total, "define downloaded bit image (GS *): not drawn");
      return;
    }
    case 'r':
      if (!Need(3, "GS r")) return;
      Request(3, "status request (GS r " + Num(At(2)) + ")");
      return;
    case 'a':
      if (!Need(3, "GS a")) return;
      Request(3, "automatic status back (GS a " + Num(At(2)) + ")");
      return;
    case 'I':
      if (!Need(3, "GS I")) return;
      Request(3, "printer ID request (GS I " + Num(At(2)) + ")");
      return;
    default:
      break;
  }
  SkipListed(FindFixed(kGsFixed, c), name);
}

void Machine::Fs() {
  if (!Need(2, "FS")) return;
  const std::uint8_t c = At(1);
  switch (c) {
    case '&':
      pos_ += 2;
      style_.chinese = true;
      return;
    case '.':
      pos_ += 2;
      style_.chinese = false;
      return;
    case '(':
      SkipParams(3, "FS ( function");
      return;
    case 'q': {
      // FS q n, then n images of xL xH yL yH and (x * y * 8) bytes.
      if (!Need(3, "FS q")) return;
      const int count = At(2);
      std::size_t k = 3;
      for (int i = 0; i < count; ++i) {
        // k does not exceed Left() here, because the loop stops as soon as it does, so the
        // subtraction cannot wrap.
        if (Left() - k < 4) {
          // One past the end is the sign for "cut" that the check after the loop looks for.
          k = Left() + 1;
          break;
        }
        const std::size_t x = At(k) + 256u * At(k + 1), y = At(k + 2) + 256u * At(k + 3);
        // A four-byte header and the data: x 1 and y 1 advance k by 12.
        k += 4 + x * y * 8;
        if (k > Left()) break;
      }
      if (k > Left()) {
        Add(Event::Kind::Cut, pos_, Left(), "FS q images past the job's end: cut at offset " + Num(size_));
        pos_ = size_;
        return;
      }
      Skip(k, "define NV bit images (FS q): not drawn");
      return;
    }
    default:
      break;
  }
  SkipListed(FindFixed(kFsFixed, c), "FS " + ByteName(c));
}

void Machine::Dle() {
  if (Left() < 2) {
    // Only the DLE is dropped; the byte after it, if there is one, is read afresh by the next
    // Step.
    SkipByte("control byte");
    return;
  }
  const std::uint8_t c = At(1);
  if (c == 0x04 || c == 0x05) {
    if (!Need(3, c == 0x04 ? "DLE EOT" : "DLE ENQ")) return;
    Request(3, std::string(c == 0x04 ? "real-time status (DLE EOT " : "real-time request (DLE ENQ ") +
                   Num(At(2)) + ")");
    return;
  }
  if (c == 0x14) {
    if (!Need(3, "DLE DC4")) return;
    const int fn = At(2);
    // The total length depends on the third byte, so Need is asked twice: for three bytes to read
    // the function, then for all of them.
    const std::size_t length = fn == 1 || fn == 2 ? 5 : fn == 7 ? 4 : fn == 8 ? 10 : 3;
    if (!Need(length, "DLE DC4")) return;
    Request(length, "real-time command (DLE DC4 " + Num(static_cast<std::size_t>(fn)) + ")");
    return;
  }
  SkipByte("control byte");
}

void Machine::Character() {
  const std::uint8_t b = At(0);
  if (style_.chinese && b >= 0x80) {
    if (b >= 0x81 && b <= 0xFE) {
      if (Left() < 2 || !IsGbTrail(At(1))) {
        // Only the lead byte is skipped. The byte after it may be a command or plain text and gets
        // its own reading.
        SkipByte("GB18030 lead byte without a trail byte");
        return;
      }
      const char32_t cp = Gb18030Char(b, At(1));
      pos_ += 2;
      PlaceGlyph(glyphs::kCjk, cp);
      return;
    }
    SkipByte("no GB18030 character");
    return;
  }
  ++pos_;
  // Also reached in Chinese mode for bytes below 0x80, which stay in the chosen text font.
  PlaceGlyph(TextFont(style_.font_b), SingleByteChar(style_.page, b));
}

void Machine::PlaceGlyph(const glyphs::GlyphSet& set, char32_t cp) {
  // A code point of 0 and one the font lacks both leave bits null, which is drawn as a box; the
  // cell still takes its full width.
  const unsigned char* bits = cp != 0 ? set.Find(cp) : nullptr;
  if (bits == nullptr) {
    if (missing_++ == 0) {
      // The count covers all missing characters, but only the first is kept for the note that Run
      // adds.
      first_missing_ = cp;
      first_missing_offset_ = command_;
    }
  }
  const int w = set.width * style_.width, h = set.height * style_.height;
  // The test for x_ above 0 lets a glyph wider than the paper go on an empty line instead of
  // printing empty lines before it. With 12-dot cells on 576 dots, 48 fit exactly and the 49th
  // wraps.
  if (x_ > 0 && x_ + w > options_.paper) {
    // Wider than what is left: the printer prints the line and goes on.
    PrintLine(spacing_, 1);
    if (full_) return;
  }
  Item it;
  it.type = Item::Type::Glyph;
  it.x = x_;
  it.w = w;
  it.h = h;
  // Only the address is kept, so the glyph set must outlive the line.
  it.set = &set;
  it.bits = bits;
  it.sx = style_.width;
  it.sy = style_.height;
  it.bold = style_.bold || style_.double_strike;
  it.reverse = style_.reverse;
  it.underline = style_.underline;
  items_.push_back(it);
  x_ += w;
  // The text layer keeps a replacement character where the byte has no code point, so the gap
  // stays visible.
  receipt::AppendUtf8(cp != 0 ? cp : 0xFFFD, &text_);
}

void Machine::Tab() {
  for (int stop : tabs_) {
    // Stops are in ascending order, so the first one beyond x_ is the nearest.
    if (stop <= x_) continue;
    if (stop > options_.paper) break;
    // A tab adds no item, but a nonzero x_ alone makes LineEmpty false, so a line of tabs still
    // counts as content.
    x_ = stop;
    text_.push_back('\t');
    return;
  }
  // No stop to the right: the printer ignores it.
}

int Machine::AlignOffset(int width) const {
  if (width >= options_.paper) return 0;
  if (align_ == 1) return (options_.paper - width) / 2;
  if (align_ == 2) return options_.paper - width;
  return 0;
}

bool Machine::Advance(int dots) {
  y_ += dots;
  // Landing exactly on the cap is not yet full; only going past it is. y_ is held at the cap so
  // that it never points beyond the page.
  if (y_ > page_.cap()) {
    y_ = page_.cap();
    full_ = true;
    result_.cut_short = true;
    return false;
  }
  return true;
}

void Machine::PrintLine(int feed, int lines_after) {
  // Taken before the line is cleared below, since the text layer needs it afterwards.
  const bool content = !LineEmpty();
  int tallest = 0;
  for (const Item& it : items_) tallest = std::max(tallest, it.h);
  // Alignment is applied only now, to the whole width x_, so the setting in force when the line
  // prints governs all its items.
  const int left = AlignOffset(x_);
  for (const Item& it : items_) {
    // Items stand on a common bottom edge: a 24-dot glyph beside a 48-dot one starts 24 dots
    // lower.
    const int x = left + it.x, top = y_ + tallest - it.h;
    if (it.type == Item::Type::Glyph) {
      DrawGlyph(&page_, *it.set, it.bits, x, top, it.sx, it.sy, it.bold, it.reverse, it.underline);
      continue;
    }
    const std::uint8_t* data = columns_.data() + it.first;
    for (int col = 0; col < it.cols; ++col) {
      for (int k = 0; k < it.bytes_per_column * 8; ++k) {
        // Each column runs downward with the highest bit on top: with 3 bytes per column, dot 10
        // is bit 5 of the second byte.
        if ((data[static_cast<std::size_t>(col) * it.bytes_per_column + k / 8] >> (7 - k % 8)) & 1)
          page_.Fill(x + col * it.hscale, top + k, it.hscale, 1, true);
      }
    }
  }
  int lines = lines_after;
  if (content) {
    result_.text.push_back(text_);
    // The line's own text counts as the first of lines_after, so LF after text adds no empty line,
    // while LF on an empty line adds one.
    lines = std::max(0, lines_after - 1);
  }
  for (int i = 0; i < lines; ++i) result_.text.emplace_back();
  items_.clear();
  columns_.clear();
  text_.clear();
  x_ = 0;
  // A line taller than the feed pushes the paper by its own height, so the next line does not
  // print over it: 48 dots for double-height 24-dot text at spacing 30.
  if (!Advance(std::max(feed, tallest))) return;
  // y_ is now below the line, which is where pulses sent while it was being filled belong.
  DrawMarks();
}

void Machine::PrintPending() {
  // Unlike LF, this does nothing on an empty line, so a cut straight after a line feed adds no
  // extra paper.
  if (!LineEmpty()) PrintLine(spacing_, 1);
}

}  // namespace detail

Result Render(const std::uint8_t* job, std::size_t size, const Options& options) {
  // A fresh machine for each call, so no style, tab stops or stored QR data carry over from one
  // job to the next.
  detail::Machine machine(job, size, options);
  return machine.Run();
}

}  // namespace orvan::render
