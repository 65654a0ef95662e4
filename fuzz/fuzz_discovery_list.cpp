// The discovery list built from a sequence of replies that any device on the
// segment may send. The input is split into datagrams: a first byte below
// 0x80 is the length of a short datagram; otherwise it and the next byte give
// a length of up to 1024. The last datagram takes what is left.
#include <string>
#include <vector>

#include "discovery/reply_text.h"
#include "fuzz_check.h"

namespace {

using orvan::discovery::DiscoveryList;
using orvan::fuzz::ExactCopy;
using orvan::fuzz::GuardedBuffer;

// What the caller is promised: its 1024-byte buffer holds the whole list,
// at most 63 entries of at most 15 characters, each followed by "@".
constexpr std::size_t kCallerBuffer = 1024;
constexpr std::size_t kEntryMax = 15;
constexpr int kEntriesMax = 63;
constexpr std::size_t kAddressAt = 64;
constexpr unsigned char kFill = 0xA5;

std::string ReferenceEntry(const std::uint8_t* d, std::size_t size) {
  std::string text;
  for (std::size_t i = kAddressAt; i < size && d[i] != 0; ++i) text += static_cast<char>(d[i]);
  if (text.size() > kEntryMax) text.resize(kEntryMax);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  GuardedBuffer buffer(kCallerBuffer, kFill);
  DiscoveryList list(buffer.data());
  std::string expected;
  int listed = 0;

  std::size_t pos = 0;
  while (pos < size) {
    std::size_t len = input[pos++];
    if (len >= 0x80) {
      const std::size_t low = pos < size ? input[pos++] : 0;
      len = (((len & 0x7F) << 8) | low) % 1025;
    }
    if (len > size - pos) len = size - pos;
    const auto datagram = ExactCopy(input + pos, len);
    pos += len;

    const bool room = listed < kEntriesMax;
    const bool added = list.Add(datagram.get(), len);
    FUZZ_CHECK(added == room);
    if (room) {
      const std::string entry = ReferenceEntry(datagram.get(), len);
      FUZZ_CHECK(entry.size() <= kEntryMax);
      expected += entry;
      expected += '@';
      ++listed;
    }

    FUZZ_CHECK(list.count() == listed);
    FUZZ_CHECK(list.count() <= kEntriesMax);
    FUZZ_CHECK(list.full() == (listed == kEntriesMax));
    FUZZ_CHECK(list.length() == expected.size());
    FUZZ_CHECK(list.length() + 1 <= kCallerBuffer);
    // "T@T@...", then one NUL, then what the buffer held before.
    FUZZ_CHECK(std::memcmp(buffer.data(), expected.data(), expected.size()) == 0);
    FUZZ_CHECK(buffer.data()[expected.size()] == '\0');
    FUZZ_CHECK(buffer.data()[expected.size() - 1] == '@');
    FUZZ_CHECK(buffer.UntouchedFrom(expected.size() + 1));
    FUZZ_CHECK(buffer.GuardIntact());
  }

  // No reply: not even a NUL is written.
  if (listed == 0) FUZZ_CHECK(buffer.UntouchedFrom(0));
  FUZZ_CHECK(buffer.GuardIntact());
  return 0;
}
