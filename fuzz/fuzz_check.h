// What every harness shares: a check that turns a broken invariant into a
// crash libFuzzer reports (and keeps the input of), and guarded buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      __builtin_trap();                                                             \
    }                                                                               \
  } while (0)

namespace orvan::fuzz {

// A heap copy of exactly `size` bytes, so that AddressSanitizer reports any
// read past the end of what the network delivered.
inline std::unique_ptr<std::uint8_t[]> ExactCopy(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  return copy;
}

// A caller's buffer of `size` bytes filled with `fill`, followed by guard
// bytes that no function may touch.
class GuardedBuffer {
 public:
  static constexpr std::size_t kGuard = 64;
  static constexpr unsigned char kGuardByte = 0xC7;

  GuardedBuffer(std::size_t size, unsigned char fill)
      : size_(size), fill_(fill), mem_(new char[size + kGuard]) {
    std::memset(mem_.get(), fill, size);
    std::memset(mem_.get() + size, kGuardByte, kGuard);
  }
  char* data() { return mem_.get(); }
  std::size_t size() const { return size_; }
  unsigned char fill() const { return fill_; }
  bool GuardIntact() const { return Holds(size_, kGuard, kGuardByte); }
  // True when bytes [from, size) still hold the fill.
  bool UntouchedFrom(std::size_t from) const { return from >= size_ || Holds(from, size_ - from, fill_); }

 private:
  bool Holds(std::size_t at, std::size_t n, unsigned char value) const {
    if (n == 0) return true;
    return static_cast<unsigned char>(mem_[at]) == value && std::memcmp(&mem_[at], &mem_[at + 1], n - 1) == 0;
  }

  std::size_t size_;
  unsigned char fill_;
  std::unique_ptr<char[]> mem_;
};

}  // namespace orvan::fuzz
