// Texts taken out of device-information replies, and the discovery list built
// from them, on datagrams laid out byte by byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/reply_text.h"

namespace orvan::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes after the datagram in the test's storage, with a NUL a little way
// in: a text that runs past the datagram picks up the Q's and shows it.
constexpr std::uint8_t kBeyond = 'Q';
constexpr std::size_t kBeyondNulAt = 4;

// The largest texts the caller's buffers are sized for, and what follows them
// in the test's allocations.
constexpr std::size_t kFirstBuffer = 811;
constexpr std::size_t kSecondBuffer = 779;
constexpr std::size_t kGuard = 32;
constexpr char kGuardByte = 'G';
constexpr char kOldByte = '#';

// A byte that depends on its position, never NUL.
char PatternAt(std::size_t i) { return static_cast<char>('A' + i % 26); }

std::string Pattern(std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) s += PatternAt(i);
  return s;
}

enum class Fill { Zero, Pattern };

struct Patch {
  std::size_t at;
  std::string text;
  bool nul;  // a NUL right after the text
};

struct Datagram {
  std::size_t size;
  Fill fill;
  std::vector<Patch> patches;
};

// The datagram's bytes, followed in the same allocation by kGuard bytes that
// do not belong to it.
Bytes Build(const Datagram& d) {
  Bytes b(d.size + kGuard, kBeyond);
  b[d.size + kBeyondNulAt] = 0;
  for (std::size_t i = 0; i < d.size; ++i)
    b[i] = d.fill == Fill::Zero ? 0 : static_cast<std::uint8_t>(PatternAt(i));
  for (const Patch& p : d.patches) {
    std::memcpy(b.data() + p.at, p.text.data(), p.text.size());
    if (p.nul) b[p.at + p.text.size()] = 0;
  }
  return b;
}

std::string Take(const Bytes& b, std::size_t size, std::size_t offset) {
  const Text t = ReplyText(b.data(), size, offset);
  return std::string(t.data, t.size);
}

// ------------------------------------------------------------ extraction

struct ExtractCase {
  const char* name;
  Datagram datagram;
  std::string address;
  std::string first;
  std::string second;
};

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class Extract : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(Extract, TextsAtTheirOffsets) {
  const ExtractCase& c = GetParam();
  const Bytes b = Build(c.datagram);
  const std::size_t size = c.datagram.size;
  EXPECT_EQ(Take(b, size, kAddressOffset), c.address);
  EXPECT_EQ(Take(b, size, kFirstTextOffset), c.first);
  EXPECT_EQ(Take(b, size, kSecondTextOffset), c.second);

  // A text that is not empty is read in place, from its offset.
  const Text first = ReplyText(b.data(), size, kFirstTextOffset);
  if (first.size > 0) {
    EXPECT_EQ(first.data, reinterpret_cast<const char*>(b.data()) + kFirstTextOffset);
  }
}

TEST_P(Extract, CopiesStayWithinTheCallersBuffers) {
  const ExtractCase& c = GetParam();
  const Bytes b = Build(c.datagram);
  const std::size_t size = c.datagram.size;

  // Each buffer is exactly as large as the longest text allows, then a guard.
  struct Target {
    std::size_t offset, stated;
    const std::string* expected;
  };
  for (const Target& t : {Target{kFirstTextOffset, kFirstBuffer, &c.first},
                          Target{kSecondTextOffset, kSecondBuffer, &c.second}}) {
    SCOPED_TRACE("offset " + std::to_string(t.offset));
    std::vector<char> out(t.stated + kGuard, kGuardByte);
    std::fill(out.begin(), out.begin() + static_cast<long>(t.stated), kOldByte);
    CopyText(ReplyText(b.data(), size, t.offset), out.data());

    const std::size_t len = t.expected->size();
    ASSERT_LT(len, t.stated);
    EXPECT_EQ(std::string(out.data(), len), *t.expected);
    EXPECT_EQ(out[len], '\0');
    // What the buffer held after the copied NUL stays, and nothing past the
    // stated size is touched.
    for (std::size_t i = len + 1; i < t.stated; ++i) ASSERT_EQ(out[i], kOldByte) << "byte " << i;
    for (std::size_t i = t.stated; i < out.size(); ++i) ASSERT_EQ(out[i], kGuardByte) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, Extract,
    ::testing::Values(
        // The usual reply: three texts, each ended by a NUL.
        ExtractCase{"Reply300",
                    {300, Fill::Zero, {{64, "127.0.0.1", true}, {214, "ABC", true}, {246, "HELLO", true}}},
                    "127.0.0.1", "ABC", "HELLO"},
        // Too short for either maker text; the address text runs to the end.
        ExtractCase{"Reply100", {100, Fill::Pattern, {}}, Pattern(64, 100), "", ""},
        ExtractCase{"Reply0", {0, Fill::Zero, {}}, "", "", ""},
        // Ends exactly at an offset, or one byte after it.
        ExtractCase{"EndsAt214", {214, Fill::Pattern, {}}, Pattern(64, 214), "", ""},
        ExtractCase{"EndsAt215", {215, Fill::Pattern, {}}, Pattern(64, 215), Pattern(214, 215), ""},
        ExtractCase{"EndsAt246", {246, Fill::Pattern, {{64, "", true}}}, "", Pattern(214, 246), ""},
        // 230 bytes, no NUL from 214 on: the 16 characters up to the end.
        ExtractCase{"Reply230NoNulFrom214",
                    {230, Fill::Zero, {{214, "0123456789abcdef", false}}},
                    "", "0123456789abcdef", ""},
        // No NUL in 214..245: the first text runs on into the second.
        ExtractCase{"NoNulFrom214To245",
                    {300, Fill::Zero, {{214, Pattern(214, 246), false}, {246, "TAIL", true}}},
                    "", Pattern(214, 246) + "TAIL", "TAIL"},
        // A full datagram without any NUL: the longest texts, ending with it.
        ExtractCase{"Full1024NoNul", {1024, Fill::Pattern, {}}, Pattern(64, 1024), Pattern(214, 1024),
                    Pattern(246, 1024)},
        ExtractCase{"Full1024NoNulAfter214",
                    {1024, Fill::Pattern, {{64, "127.0.0.1", true}}},
                    "127.0.0.1", Pattern(214, 1024), Pattern(246, 1024)},
        // The address text ends at its NUL although bytes follow before 214.
        ExtractCase{"AddressNulBefore214",
                    {300, Fill::Pattern, {{64, "127.0.0.1", true}, {214, "M1", true}, {246, "M2", true}}},
                    "127.0.0.1", "M1", "M2"},
        // No NUL before 214: the address text takes in the first maker text.
        ExtractCase{"AddressNoNulBefore214",
                    {300, Fill::Zero, {{64, Pattern(64, 214), false}, {214, "M1", true}, {246, "M2", true}}},
                    Pattern(64, 214) + "M1", "M1", "M2"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------- the list

// A reply whose address text is `text` (with its NUL when the datagram has
// room for one).
Bytes Reply(const std::string& text, std::size_t size = 300) {
  Bytes b(size, 0);
  for (std::size_t i = 0; i < text.size() && kAddressOffset + i < size; ++i)
    b[kAddressOffset + i] = static_cast<std::uint8_t>(text[i]);
  return b;
}

// A datagram of `size` bytes without any NUL.
Bytes Solid(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(PatternAt(i));
  return b;
}

std::vector<Bytes> Times(int n, const Bytes& reply) { return std::vector<Bytes>(static_cast<std::size_t>(n), reply); }

std::string Entries(int n, const std::string& entry) {
  std::string s;
  for (int i = 0; i < n; ++i) s += entry;
  return s;
}

struct ListCase {
  const char* name;
  std::string before;  // what the buffer held before the first reply
  std::vector<Bytes> replies;
  std::string list;    // the text up to its NUL afterwards
  int taken;           // replies that Add accepted
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class List : public ::testing::TestWithParam<ListCase> {};

TEST_P(List, EntriesInOrderWithinTheBuffer) {
  const ListCase& c = GetParam();
  // The 1024 bytes the list may use, then a guard.
  std::vector<char> buf(kListSize + 64, kGuardByte);
  std::fill(buf.begin(), buf.begin() + static_cast<long>(kListSize), kOldByte);
  std::memcpy(buf.data(), c.before.data(), c.before.size());

  const std::vector<char> initial = buf;

  DiscoveryList list(buf.data());
  int accepted = 0;
  for (const Bytes& r : c.replies) {
    const std::vector<char> snapshot = buf;
    if (list.Add(r.data(), r.size())) {
      ++accepted;
    } else {
      EXPECT_EQ(buf, snapshot) << "a refused reply changed the buffer";
    }
  }

  EXPECT_EQ(accepted, c.taken);
  EXPECT_EQ(list.count(), c.taken);
  EXPECT_EQ(list.full(), c.taken >= kMaxEntries);
  if (c.taken == 0) {
    // Nothing listed, nothing written: not even a NUL.
    EXPECT_EQ(buf, initial);
    EXPECT_EQ(list.length(), 0u);
    return;
  }
  ASSERT_LE(c.list.size() + 1, kListSize);
  EXPECT_EQ(std::string(buf.data(), c.list.size()), c.list);
  EXPECT_EQ(buf[c.list.size()], '\0');
  EXPECT_EQ(list.length(), c.list.size());

  // After the NUL the buffer keeps what it held, the caller's old text
  // included; nothing past 1024 bytes is written.
  for (std::size_t i = c.list.size() + 1; i < kListSize; ++i) {
    const char before = i < c.before.size() ? c.before[i] : kOldByte;
    ASSERT_EQ(buf[i], before) << "byte " << i;
  }
  for (std::size_t i = kListSize; i < buf.size(); ++i) ASSERT_EQ(buf[i], kGuardByte) << "byte " << i;
}

const std::string k15 = "255.255.255.255";
const std::string kLong = Pattern(0, 40);

INSTANTIATE_TEST_SUITE_P(
    Replies, List,
    ::testing::Values(
        ListCase{"NoReply", "old list text", {}, "", 0},
        // The first entry goes to the start, over the caller's old text.
        ListCase{"FirstReplacesOldContent", "an old and longer list text", {Reply("127.0.0.5")},
                 "127.0.0.5@", 1},
        ListCase{"InOrderOfArrival", "", {Reply("127.0.0.5"), Reply("127.0.0.6"), Reply("127.0.0.5")},
                 "127.0.0.5@127.0.0.6@127.0.0.5@", 3},
        // Shorter than 65 bytes: an empty entry that still counts.
        ListCase{"ShortReplies", "old", {Reply("127.0.0.5"), Solid(64), Bytes{}, Solid(10), Reply("127.0.0.6")},
                 "127.0.0.5@@@@127.0.0.6@", 5},
        ListCase{"Reply65", "", {Solid(65)}, std::string(1, PatternAt(64)) + "@", 1},
        ListCase{"EmptyTextAtLength300", "", {Reply("")}, "@", 1},
        // Cut to 15 characters; 15 itself is kept whole.
        ListCase{"FifteenKept", "", {Reply(k15)}, k15 + "@", 1},
        ListCase{"LongTextCut", "", {Reply(kLong), Reply("127.0.0.6")}, kLong.substr(0, 15) + "@127.0.0.6@", 2},
        ListCase{"NoNulInDatagramCut", "", {Solid(kReplySize)}, Pattern(64, 79) + "@", 1},
        // 63 entries and no more: 63 * 16 + 1 bytes. A 64th entry of 16 bytes
        // would need 1025, and uncut texts far more.
        ListCase{"CapWith15", "", Times(64, Reply(k15)), Entries(63, k15 + "@"), 63},
        ListCase{"CapWithLongTexts", "", Times(70, Solid(kReplySize)), Entries(63, Pattern(64, 79) + "@"), 63},
        ListCase{"CapWithShortReplies", "", Times(100, Bytes{}), Entries(63, "@"), 63}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvan::discovery
