// Pure functions over device-information replies and the discovery list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::discovery {

constexpr std::size_t kReplySize = 1024;
constexpr std::size_t kAddressOffset = 64;
constexpr std::size_t kFirstTextOffset = 214;
constexpr std::size_t kSecondTextOffset = 246;

extern const std::uint8_t DeviceInfoRequest[2];  // "BG"

// One reply datagram as received: set to zero before each receive, so every
// byte past the datagram reads as zero.
using DeviceInfoReply = std::uint8_t[kReplySize];

struct Text {
  const char* data;
  std::size_t size;
};

// The text at `offset` of a datagram of `size` bytes: up to its first NUL,
// never past the datagram, empty when the datagram ends at or before offset.
Text ReplyText(const std::uint8_t* datagram, std::size_t size, std::size_t offset);

// Copies the text and one NUL to `out` (which holds at least text.size + 1).
void CopyText(const Text& text, char* out);
// The same into a buffer of OUT_SIZE bytes (at least 1): as much of the text
// as fits before its NUL. Returns the characters copied.
std::size_t CopyTextCut(const Text& text, char* out, std::size_t out_size);

// The list of discovered addresses, "T1@T2@...", NUL-terminated, in a caller
// buffer of at least kListSize bytes. Each entry's text is cut to
// kEntryTextMax characters and the list stops taking entries at kMaxEntries,
// so a device on the segment cannot write past the buffer. Appending keeps
// the end of the list rather than searching for it.
constexpr std::size_t kListSize = 1024;
constexpr std::size_t kEntryTextMax = 15;  // "255.255.255.255"
constexpr int kMaxEntries = 63;            // 63 * 16 + 1 <= 1024

class DiscoveryList {
 public:
  explicit DiscoveryList(char* buffer) : buffer_(buffer) {}
  // Adds the address text of one reply; false once the list is full.
  bool Add(const std::uint8_t* datagram, std::size_t size);
  int count() const { return count_; }
  bool full() const { return count_ >= kMaxEntries; }
  std::size_t length() const { return end_; }  // without the NUL

 private:
  char* buffer_;
  std::size_t end_ = 0;
  int count_ = 0;
};

}  // namespace orvan::discovery
