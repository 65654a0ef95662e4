/*
 * Cuts texts out of a reply datagram without reading past the bytes received, then copies them to
 * a caller or appends them to the '@'-separated list. A Text points into its datagram, which must
 * outlive it.
 */
#include "reply_text.h"

#include <cstring>

namespace orvan::discovery {

const std::uint8_t DeviceInfoRequest[2] = {'B', 'G'};

Text ReplyText(const std::uint8_t* datagram, std::size_t size, std::size_t offset) {
  if (size <= offset) return {"", 0};
  const char* start = reinterpret_cast<const char*>(datagram) + offset;
  const void* nul = std::memchr(start, 0, size - offset);
  const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start)
                              : size - offset;
  return {start, len};
}

void CopyText(const Text& text, char* out) {
  std::memmove(out, text.data, text.size);
  out[text.size] = '\0';
}

std::size_t CopyTextCut(const Text& text, char* out, std::size_t out_size) {
  // One byte is kept for the NUL: with out_size 16, a text of 15 is copied whole and one of 16
  // loses its last character.
  const std::size_t n = text.size < out_size ? text.size : out_size - 1;
  std::memmove(out, text.data, n);
  out[n] = '\0';
  return n;
}

bool DiscoveryList::Add(const std::uint8_t* datagram, std::size_t size) {
  if (full()) return false;
  Text t = ReplyText(datagram, size, kAddressOffset);
  if (t.size > kEntryTextMax) t.size = kEntryTextMax;
  // Starts on the NUL of the previous entry: "A@" plus "B" becomes "A@B@".
  std::memcpy(buffer_ + end_, t.data, t.size);
  end_ += t.size;
  buffer_[end_++] = '@';
  buffer_[end_] = '\0';
  ++count_;
  return true;
}

}  // namespace orvan::discovery
