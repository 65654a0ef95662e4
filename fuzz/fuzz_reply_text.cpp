// Texts taken out of a device-information reply, as both the information
// query and discovery read them: the input is one datagram as received.
#include <cstring>

#include "discovery/reply_text.h"
#include "fuzz_check.h"

namespace {

using orvan::discovery::CopyText;
using orvan::discovery::CopyTextCut;
using orvan::discovery::ReplyText;
using orvan::discovery::Text;
using orvan::fuzz::ExactCopy;
using orvan::fuzz::GuardedBuffer;

// The longest datagram a reply buffer takes, and for each text its offset,
// the longest text such a datagram can carry, and the caller buffer that is
// documented to hold it with its NUL.
constexpr std::size_t kDatagramMax = 1024;
struct Field {
  std::size_t offset;
  std::size_t max_text;
  std::size_t buffer;
};
constexpr Field kFields[] = {{64, 960, 961}, {214, 810, 811}, {246, 778, 779}};

// Up to the first NUL at or after the offset, never past the datagram.
std::size_t ReferenceLength(const std::uint8_t* d, std::size_t size, std::size_t offset) {
  std::size_t n = 0;
  while (offset + n < size && d[offset + n] != 0) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  const std::size_t size = input_size < kDatagramMax ? input_size : kDatagramMax;
  const auto datagram = ExactCopy(input, size);
  const std::uint8_t* d = datagram.get();

  Text texts[3];
  for (int i = 0; i < 3; ++i) {
    const Field& f = kFields[i];
    const Text t = ReplyText(d, size, f.offset);
    texts[i] = t;
    const std::size_t want = ReferenceLength(d, size, f.offset);
    FUZZ_CHECK(t.size == want);
    FUZZ_CHECK(t.size <= f.max_text);
    if (t.size > 0) {
      // The text lies inside the datagram, from its offset on.
      FUZZ_CHECK(t.data == reinterpret_cast<const char*>(d) + f.offset);
      FUZZ_CHECK(f.offset + t.size <= size);
      FUZZ_CHECK(std::memchr(t.data, 0, t.size) == nullptr);
    }

    // Into a caller buffer of exactly its documented size: the text and one
    // NUL, nothing after them, nothing past the buffer.
    GuardedBuffer out(f.buffer, 0x5A);
    CopyText(t, out.data());
    FUZZ_CHECK(t.size == 0 || std::memcmp(out.data(), d + f.offset, t.size) == 0);
    FUZZ_CHECK(out.data()[t.size] == '\0');
    FUZZ_CHECK(out.UntouchedFrom(t.size + 1));
    FUZZ_CHECK(out.GuardIntact());

    // Cut to a caller's size, as the handle-based interface copies it: a
    // prefix of the text and a NUL, within the size, whatever the size.
    const std::size_t sizes[] = {1, 2, t.size, t.size + 1, t.size + 2, input_size % 1100 + 1};
    for (std::size_t cut_size : sizes) {
      if (cut_size == 0) continue;
      GuardedBuffer cut(cut_size, 0x5A);
      const std::size_t n = CopyTextCut(t, cut.data(), cut_size);
      FUZZ_CHECK(n == (t.size < cut_size ? t.size : cut_size - 1));
      FUZZ_CHECK(n == 0 || std::memcmp(cut.data(), d + f.offset, n) == 0);
      FUZZ_CHECK(cut.data()[n] == '\0');
      FUZZ_CHECK(cut.UntouchedFrom(n + 1));
      FUZZ_CHECK(cut.GuardIntact());
    }
  }

  // One buffer given for both manufacturer texts ends with the second.
  GuardedBuffer same(kFields[1].buffer, 0x5A);
  CopyText(texts[1], same.data());
  CopyText(texts[2], same.data());
  FUZZ_CHECK(std::strlen(same.data()) == texts[2].size);
  FUZZ_CHECK(texts[2].size == 0 || std::memcmp(same.data(), d + kFields[2].offset, texts[2].size) == 0);
  FUZZ_CHECK(same.GuardIntact());
  return 0;
}
