// The composer driven call by call: each input is a paper width and then a
// list of calls, every argument taken from the input. A refused call adds
// no byte and says why; an accepted one says nothing and only appends; the
// receipt always starts with ESC @ and the count of '?' never goes down.
// Where the header says exactly which values a call takes or what it
// writes, that is checked too.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "OrvanReceipt.h"
#include "fuzz_check.h"
#include "receipt/composer.h"
#include "receipt/utf8.h"

namespace {

using orvan::receipt::Composer;
using orvan::receipt::GreyView;
using orvan::receipt::Settings;

// Pixels per picture and per input: the pixel loops are what is slow under
// coverage tracing, and what a fuzzer finds there (odd widths, scale ratios,
// strides) needs no large picture. An input then runs in about a millisecond
// however many pictures it asks for.
constexpr long kPicturePixels = 1L << 14;
constexpr long kInputPixels = 1L << 16;
// Below this size every call compares the whole receipt with what it was;
// above, the start and the tail, and the whole once at the end.
constexpr std::size_t kFullCompare = 1u << 14;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  unsigned U16() {
    const unsigned lo = Byte();
    return lo | (unsigned{Byte()} << 8);
  }
  // Mostly small numbers around the valid ranges, sometimes anything.
  int Int() {
    const std::uint8_t b = Byte();
    if (b < 0xF0) return static_cast<int>(b) - 8;
    switch (b & 3) {
      case 0: return static_cast<int>(static_cast<std::int16_t>(U16()));
      case 1: return -1 - static_cast<int>(U16());
      case 2: {
        const unsigned lo = U16();
        return static_cast<int>(lo | (U16() << 16));
      }
      default: return 0x7FFFFFFF;
    }
  }
  // Up to MAX bytes as they come.
  std::string Bytes(std::size_t max) {
    std::size_t len = Byte();
    if (len == 0xFF) len = U16();
    len = std::min({len, max, n_});
    std::string s(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return s;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// Text as raw bytes, or (more often) as UTF-8 built from code points in the
// ranges that the encodings treat differently.
std::string SomeText(Input* in, std::size_t max) {
  const std::uint8_t mode = in->Byte();
  if (mode % 4 == 0) return in->Bytes(max);
  std::string s;
  const std::size_t count = std::min<std::size_t>(in->Byte(), max);
  for (std::size_t i = 0; i < count && !in->empty(); ++i) {
    const std::uint8_t kind = in->Byte(), v = in->Byte();
    char32_t cp;
    switch (kind % 12) {
      case 0: case 1: case 2: cp = 0x20 + v % 0x5F; break;  // printable ASCII
      case 3: cp = v % 3 == 0 ? U'\n' : v % 3 == 1 ? U'\t' : U' '; break;
      case 4: cp = 0xA0 + v % 0x60; break;              // Latin-1
      case 5: cp = 0x400 + v; break;                    // Cyrillic
      case 6: cp = 0x4E00 + v * 37u; break;              // CJK
      case 7: cp = v % 2 ? 0x20AC : 0x2500 + v % 0x80; break;  // euro, box drawing
      case 8: cp = 0x3000 + v; break;                   // CJK punctuation, kana
      case 9: cp = 0x1F300 + v; break;                  // four-byte GB18030 only
      case 10: cp = v % 0x20; break;                    // controls
      default: cp = 0x80 + v % 0x20; break;             // C1 controls
    }
    orvan::receipt::AppendUtf8(cp, &s);
  }
  return s;
}

// Holds a control character that no text may hold: a C0 control other than
// TAB and LF (or any, when BREAKS is false), or DEL. C1 controls and bad
// UTF-8 are refused too, but need decoding to be seen.
bool HasForbiddenByte(std::string_view s, bool breaks) {
  for (unsigned char c : s) {
    if (c == 0x7F) return true;
    if (c < 0x20 && !(breaks && (c == '\t' || c == '\n'))) return true;
  }
  return false;
}

bool PlainAscii(std::string_view s, bool breaks) {
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) continue;
    if (breaks && (c == '\t' || c == '\n')) continue;
    return false;
  }
  return true;
}

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail.data(), tail.size()) == 0;
}

class Run {
 public:
  explicit Run(int paper) : c_(paper), kept_(c_.bytes()) {
    FUZZ_CHECK(Composer::ValidPaper(c_.paper()));
    FUZZ_CHECK(Composer::ValidPaper(paper) ? c_.paper() == paper : c_.paper() == orvan::receipt::kDefaultPaper);
    FUZZ_CHECK(kept_ == std::string("\x1B@", 2));
  }

  Composer& c() { return c_; }

  // After each call: OK is what it returned. Returns what it appended.
  std::string_view After(bool ok) {
    const std::string& b = c_.bytes();
    FUZZ_CHECK(b.size() >= 2 && b[0] == '\x1B' && b[1] == '@');
    FUZZ_CHECK(c_.unmapped() >= unmapped_);
    if (ok) {
      FUZZ_CHECK(c_.error().empty());
      FUZZ_CHECK(b.size() >= kept_.size());
    } else {
      FUZZ_CHECK(!c_.error().empty());
      FUZZ_CHECK(b.size() == kept_.size());
      FUZZ_CHECK(c_.unmapped() == unmapped_);
    }
    SamePrefix();
    const std::size_t old = kept_.size();
    kept_.append(b, old, std::string::npos);
    unmapped_ = c_.unmapped();
    return std::string_view(kept_).substr(old);
  }

  void Finish() { FUZZ_CHECK(c_.bytes() == kept_); }

 private:
  void SamePrefix() const {
    const std::string& b = c_.bytes();
    if (kept_.size() <= kFullCompare) {
      FUZZ_CHECK(b.compare(0, kept_.size(), kept_) == 0);
      return;
    }
    constexpr std::size_t kEdge = 1024;
    FUZZ_CHECK(b.compare(0, kEdge, kept_, 0, kEdge) == 0);
    const std::size_t tail = kept_.size() - kEdge;
    FUZZ_CHECK(b.compare(tail, kEdge, kept_, tail, kEdge) == 0);
  }

  Composer c_;
  std::string kept_;  // the receipt's bytes as every accepted call left them
  unsigned unmapped_ = 0;
};

const char* const kEncodings[] = {"cp437", "cp858", "cp1252", "cp866", "gb18030", "CP437", "cp850", "", "utf-8"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t first = in.Byte();
  const int paper = first < 0xC0 ? 256 + 8 * (first % 97) : static_cast<int>(first) * 4 - 500;
  Run run(paper);
  Composer& c = run.c();
  long pixels_left = kInputPixels;
  Settings saved = c.settings();

  while (!in.empty()) {
    const std::uint8_t op = in.Byte();
    switch (op % 17) {
      case 0: {
        const std::uint8_t pick = in.Byte();
        std::string name = pick < 0xF0 ? kEncodings[pick % std::size(kEncodings)] : in.Bytes(12);
        const bool ok = c.SetEncoding(name);
        FUZZ_CHECK(run.After(ok).empty());
        break;
      }
      case 1: {
        const unsigned style = in.Byte() % 0x14;
        const bool ok = c.SetStyle(style);
        FUZZ_CHECK(ok == ((style & ~0x0Fu) == 0));
        FUZZ_CHECK(run.After(ok).empty());
        if (ok) FUZZ_CHECK(c.settings().style == style);
        break;
      }
      case 2: {
        const int w = in.Int(), h = in.Int();
        const bool ok = c.SetSize(w, h);
        FUZZ_CHECK(ok == (w >= 1 && w <= 8 && h >= 1 && h <= 8));
        FUZZ_CHECK(run.After(ok).empty());
        break;
      }
      case 3: {
        const int align = in.Int();
        const bool ok = c.SetAlign(align);
        FUZZ_CHECK(ok == (align >= 0 && align <= 2));
        FUZZ_CHECK(run.After(ok).empty());
        break;
      }
      case 4: {
        const std::string text = SomeText(&in, 600);
        const unsigned before = c.unmapped();
        const bool ok = c.Text(text);
        if (HasForbiddenByte(text, true)) FUZZ_CHECK(!ok);
        run.After(ok);
        if (PlainAscii(text, true)) FUZZ_CHECK(ok && c.unmapped() == before);
        break;
      }
      case 5: {
        const std::string left = SomeText(&in, 300), right = SomeText(&in, 100);
        const bool ok = c.Line(left, right);
        if (HasForbiddenByte(left, false) || HasForbiddenByte(right, false)) FUZZ_CHECK(!ok);
        const std::string_view added = run.After(ok);
        if (PlainAscii(left, false) && PlainAscii(right, false)) FUZZ_CHECK(ok);
        if (ok) FUZZ_CHECK(!added.empty() && added.back() == '\n');
        break;
      }
      case 6: {
        const std::string ch = SomeText(&in, 2);
        const bool ok = c.Rule(ch);
        const std::string_view added = run.After(ok);
        if (ch.size() == 1 && PlainAscii(ch, false)) FUZZ_CHECK(ok);
        if (ch.empty()) FUZZ_CHECK(!ok);
        if (ok) FUZZ_CHECK(!added.empty() && added.back() == '\n');
        break;
      }
      case 7: {
        const int lines = in.Int();
        const bool ok = c.Feed(lines);
        FUZZ_CHECK(ok == (lines >= 0 && lines <= 255));
        const std::string_view added = run.After(ok);
        if (ok) FUZZ_CHECK(added == std::string({'\x1B', 'd', static_cast<char>(lines)}));
        break;
      }
      case 8: {
        const int symbology = in.Byte() % 11;
        std::string payload;
        if (in.Byte() % 2) {
          const std::size_t n = in.Byte() % 20;
          for (std::size_t i = 0; i < n; ++i) payload.push_back(static_cast<char>('0' + in.Byte() % 10));
        } else {
          payload = in.Bytes(300);
        }
        const int height = in.Int(), module = in.Int(), text = in.Int();
        const bool ok = c.Barcode(symbology, payload, height, module, text);
        if (symbology < ORVAN_BARCODE_UPCA || symbology > ORVAN_BARCODE_CODE128 || payload.empty()) FUZZ_CHECK(!ok);
        run.After(ok);
        break;
      }
      case 9: {
        const std::string payload = in.Bytes(8000);
        const int module = in.Int(), level = in.Int();
        const bool ok = c.Qr(payload.empty() ? nullptr : reinterpret_cast<const unsigned char*>(payload.data()),
                             payload.size(), module, level);
        if (payload.empty()) FUZZ_CHECK(!ok);
        const std::string_view added = run.After(ok);
        if (ok) {
          FUZZ_CHECK(added.find(payload) != std::string_view::npos);
          FUZZ_CHECK(EndsWith(std::string(added), std::string_view("\x1D(k\x03\x00" "1Q0", 8)));
        }
        break;
      }
      case 10: {
        int w = 1 + static_cast<int>(in.U16() % 2000), h = 1 + static_cast<int>(in.U16() % 2000);
        const long budget = std::max(1L, std::min(kPicturePixels, pixels_left));
        if (long{w} * h > budget) h = static_cast<int>(std::max(1L, budget / w));
        if (long{w} * h > budget) w = static_cast<int>(budget);
        pixels_left -= long{w} * h;
        const std::uint8_t how = in.Byte();
        std::size_t stride = static_cast<std::size_t>(w) + how % 5;
        if (how % 16 == 15) stride = static_cast<std::size_t>(w) - 1;  // refused
        const unsigned flags = in.Byte() % 6;
        std::string pattern = in.Bytes(64);
        if (pattern.empty()) pattern.assign("\x00\xFF\x80", 3);
        // Exactly the rows that STRIDE and HEIGHT reach, so that a read past
        // them is an ASan report.
        const std::size_t bytes = stride * static_cast<std::size_t>(h - 1) + static_cast<std::size_t>(w);
        std::vector<unsigned char> grey(bytes);
        for (std::size_t i = 0; i < bytes; i += pattern.size())
          std::memcpy(&grey[i], pattern.data(), std::min(pattern.size(), bytes - i));
        GreyView view;
        view.pixels = grey.data();
        view.width = how % 32 == 31 ? -w : w;
        view.height = h;
        view.stride = stride;
        const bool ok = c.Image(view, flags);
        if (flags & ~(ORVAN_IMAGE_THRESHOLD | ORVAN_IMAGE_COLUMNS) || view.width <= 0 ||
            stride < static_cast<std::size_t>(w))
          FUZZ_CHECK(!ok);
        else
          FUZZ_CHECK(ok);
        const std::string_view added = run.After(ok);
        if (ok && !(flags & ORVAN_IMAGE_COLUMNS)) {
          // GS v 0 bands, rows of the picture as scaled to the paper at most.
          const std::size_t at = added.find("\x1Dv0");
          FUZZ_CHECK(at != std::string_view::npos && added.size() >= at + 8);
          const std::size_t row_bytes =
              static_cast<unsigned char>(added[at + 4]) | (static_cast<unsigned char>(added[at + 5]) << 8);
          FUZZ_CHECK(row_bytes * 8 <= static_cast<std::size_t>(c.paper()));
          FUZZ_CHECK(row_bytes == (static_cast<std::size_t>(std::min(w, c.paper())) + 7) / 8);
        }
        break;
      }
      case 11: {
        const bool partial = in.Byte() & 1;
        const bool ok = c.Cut(partial);
        FUZZ_CHECK(ok);
        const std::string_view added = run.After(ok);
        FUZZ_CHECK(EndsWith(std::string(added), std::string({'\x1D', 'V', partial ? 'B' : 'A', '\0'})));
        break;
      }
      case 12: {
        const int pin = in.Int(), ms = in.Int();
        const bool ok = c.Drawer(pin, ms);
        FUZZ_CHECK(ok == ((pin == 2 || pin == 5) && ms >= 1 && ms <= 510));
        const std::string_view added = run.After(ok);
        if (ok) {
          const char units = static_cast<char>((ms + 1) / 2);
          FUZZ_CHECK(added == std::string({'\x1B', 'p', pin == 2 ? '\0' : '\1', units, units}));
        }
        break;
      }
      case 13: {
        const std::string raw = in.Bytes(512);
        const bool ok = c.Raw(raw.empty() ? nullptr : raw.data(), raw.size());
        FUZZ_CHECK(ok == !raw.empty());
        FUZZ_CHECK(run.After(ok) == raw);
        break;
      }
      case 14:
        saved = c.settings();
        break;
      case 15:
        c.Restore(saved);
        break;
      default: {
        // A text that ends a line open or not, then what closes it.
        const std::string text = SomeText(&in, 80);
        run.After(c.Text(text));
        const bool ok = c.Feed(0);
        FUZZ_CHECK(ok);
        run.After(ok);
        break;
      }
    }
  }
  run.Finish();
  return 0;
}
