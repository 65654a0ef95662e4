// The status text: every byte a printer sends (up to the 1024 one receive
// takes) becomes two characters in the caller's buffer.
#include "fuzz_check.h"
#include "status/status_codec.h"

namespace {

using orvan::fuzz::ExactCopy;
using orvan::fuzz::GuardedBuffer;

constexpr std::size_t kReceiveMax = 1024;
constexpr unsigned char kFill = 'z';

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case included: the text is upper case only
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  const std::size_t n = input_size < kReceiveMax ? input_size : kReceiveMax;
  const auto bytes = ExactCopy(input, n);

  // The caller's buffer as documented (2048 characters) with guard bytes:
  // exactly 2n characters, no NUL, nothing after them.
  GuardedBuffer out(2 * kReceiveMax, kFill);
  orvan::status::HexEncode(bytes.get(), n, out.data());
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = Nibble(out.data()[2 * i]);
    const int lo = Nibble(out.data()[2 * i + 1]);
    FUZZ_CHECK(hi >= 0 && lo >= 0);
    FUZZ_CHECK(((hi << 4) | lo) == bytes[i]);
  }
  FUZZ_CHECK(out.UntouchedFrom(2 * n));
  FUZZ_CHECK(out.GuardIntact());

  // A buffer of exactly 2n characters: any write past it is an ASan report.
  GuardedBuffer exact(2 * n, kFill);
  orvan::status::HexEncode(bytes.get(), n, exact.data());
  FUZZ_CHECK(std::memcmp(exact.data(), out.data(), 2 * n) == 0);
  FUZZ_CHECK(exact.GuardIntact());
  return 0;
}
