#include "command_scanner.h"

namespace orvan::sim {

namespace {

constexpr std::uint8_t kDle = 0x10, kEot = 0x04, kEsc = 0x1B, kFs = 0x1C, kGs = 0x1D;

// A command's length, as far as its first bytes tell: `head` bytes, then
// `data` bytes to pass over (or, with to_nul, up to and with a NUL, at most
// `data`). A head longer than the bytes given asks for more; a shorter one
// says the command ended before the last of them, which are scanned anew.
struct Shape {
  std::size_t head;
  std::uint64_t data = 0;
  bool to_nul = false;
};

std::uint64_t Le16(const std::uint8_t* p) { return p[0] | static_cast<std::uint64_t>(p[1]) << 8; }

Shape EscShape(const std::uint8_t* h, std::size_t n) {
  if (n < 2) return {2};
  switch (h[1]) {
    case '!': case ' ': case '-': case '3': case 'E': case 'G': case 'J': case 'M': case 'R': case 'V':
    case 'a': case 'd': case 't': case '{': case 'U': case '%': case '=': case '?': case 'T': case 'r':
    case 'K': case 'e': case 'u':
      return {3};
    case '$': case '\\':
      return {4};
    case 'p':
      return {5};
    case 'W':
      return {2, 8};
    case 'D':  // tab stops, ended by NUL
      return {2, 33, true};
    case 'c':
      if (n < 3) return {3};
      return h[2] == '0' || h[2] == '1' || h[2] == '3' || h[2] == '4' || h[2] == '5' ? Shape{4} : Shape{2};
    case '*':  // ESC * m nL nH, then n columns of 1 or 3 bytes
      if (n < 5) return {5};
      return {5, Le16(h + 3) * (h[2] >= 32 ? 3 : 1)};
    case '(':
      if (n < 5) return {5};
      return {5, Le16(h + 3)};
    default:
      return {2};
  }
}

Shape GsShape(const std::uint8_t* h, std::size_t n) {
  if (n < 2) return {2};
  switch (h[1]) {
    case 'a': case '!': case 'B': case 'h': case 'w': case 'H': case 'f': case 'b': case 'T': case 'E':
    case 'j': case '/': case 'r': case 'I':
      return {3};
    case 'L': case 'W': case 'P': case '$': case '\\':
      return {4};
    case '^':
      return {5};
    case 'V':  // GS V m, and a feed for the modes that take one
      if (n < 3) return {3};
      return h[2] == 65 || h[2] == 66 || h[2] == 97 || h[2] == 98 || h[2] == 103 || h[2] == 104 ? Shape{4}
                                                                                              : Shape{3};
    case 'k':  // GS k m, then a NUL-ended text (m <= 6) or n and n bytes
      if (n < 3) return {3};
      if (h[2] <= 6) return {3, 256, true};
      if (n < 4) return {4};
      return {4, h[3]};
    case 'v':  // GS v 0 m xL xH yL yH, then x * y bytes
      if (n < 3) return {3};
      if (h[2] != '0') return {2};
      if (n < 8) return {8};
      return {8, Le16(h + 4) * Le16(h + 6)};
    case '(':
      if (n < 5) return {5};
      return {5, Le16(h + 3)};
    case '8':  // GS 8 L p1 p2 p3 p4, then p bytes
      if (n < 3) return {3};
      if (h[2] != 'L') return {2};
      if (n < 7) return {7};
      return {7, Le16(h + 3) | Le16(h + 5) << 16};
    case '*':
      if (n < 4) return {4};
      return {4, static_cast<std::uint64_t>(h[2]) * h[3] * 8};
    default:
      return {2};
  }
}

Shape FsShape(const std::uint8_t* h, std::size_t n) {
  if (n < 2) return {2};
  switch (h[1]) {
    case '!': case '-': case 'C': case 'W':
      return {3};
    case 'S': case '?': case 'p':
      return {4};
    case '2':
      return {2, 74};
    case '(':
      if (n < 5) return {5};
      return {5, Le16(h + 3)};
    default:
      return {2};
  }
}

Shape DleShape(const std::uint8_t* h, std::size_t n) {
  if (n < 2) return {2};
  if (h[1] == kEot || h[1] == 0x05) return {3};
  if (h[1] != 0x14) return {1};
  if (n < 3) return {3};
  const std::uint8_t fn = h[2];
  return {3, fn == 1 || fn == 2 ? 2u : fn == 7 ? 1u : fn == 8 ? 7u : 0u};
}

Shape ShapeOf(const std::uint8_t* h, std::size_t n) {
  switch (h[0]) {
    case kEsc: return EscShape(h, n);
    case kGs: return GsShape(h, n);
    case kFs: return FsShape(h, n);
    default: return DleShape(h, n);
  }
}

}  // namespace

void RealtimeScanner::Feed(const std::uint8_t* data, std::size_t size, std::vector<int>* queries) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (!other_) {
      const bool fits = strict_ == 0 ? b == kDle : strict_ == 1 ? b == kEot : b >= 1 && b <= 4;
      other_ = !fits;
      strict_ = fits ? (strict_ + 1) % 3 : 0;
    }
    if (seen_ == 2 && b >= 1 && b <= 4) {
      asked_ = true;
      queries->push_back(b);
      seen_ = 0;
    } else if (b == kDle) {
      seen_ = 1;
    } else {
      seen_ = seen_ == 1 && b == kEot ? 2 : 0;
    }
  }
}

void CommandScanner::Feed(const std::uint8_t* data, std::size_t size, std::vector<Event>* events) {
  for (std::size_t i = 0; i < size; ++i) {
    if (skip_ > 0) {
      // A run of data is passed over at once, but for the search of a NUL.
      if (skip_to_nul_) {
        --skip_;
        if (data[i] == 0 || skip_ == 0) {
          skip_ = 0;
          skip_to_nul_ = false;
        }
        continue;
      }
      const std::uint64_t run = skip_ < size - i ? skip_ : size - i;
      skip_ -= run;
      i += static_cast<std::size_t>(run) - 1;
      continue;
    }
    Byte(data[i], events);
  }
}

void CommandScanner::Byte(std::uint8_t b, std::vector<Event>* events) {
  if (head_size_ == 0) {
    if (b != kEsc && b != kGs && b != kFs && b != kDle) return;  // text, or a control byte of its own
  }
  head_[head_size_++] = b;
  const Shape s = ShapeOf(head_, head_size_);
  if (s.head > head_size_) return;
  if (head_[0] == kEsc && head_[1] == '@') events->push_back({Event::Kind::Reset, 0});
  if (head_[0] == kGs && head_[1] == 'a') events->push_back({Event::Kind::AutomaticStatus, head_[2]});
  // The bytes after a command that turned out shorter begin what follows.
  std::uint8_t rest[sizeof head_];
  const std::size_t rest_size = head_size_ - s.head;
  for (std::size_t i = 0; i < rest_size; ++i) rest[i] = head_[s.head + i];
  head_size_ = 0;
  skip_ = s.data;
  skip_to_nul_ = s.to_nul && s.data > 0;
  for (std::size_t i = 0; i < rest_size; ++i) Byte(rest[i], events);
}

}  // namespace orvan::sim
