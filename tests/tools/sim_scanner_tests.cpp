// The simulator's scanners over the bytes it is sent: every truncated
// prefix finds exactly the commands wholly inside it, every split finds
// what the whole finds, and the data of other commands hides what looks
// like a command inside it.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_scanner.h"

namespace orvan::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = CommandScanner::Event::Kind;

// What a scan found: each event and the offset just past the byte that
// completed it.
struct Found {
  char what;  // 'q' a real-time query, 'a' GS a, 'r' ESC @
  int n;
  std::size_t end;
  bool operator==(const Found& o) const { return what == o.what && n == o.n && end == o.end; }
};

std::ostream& operator<<(std::ostream& os, const Found& f) { return os << f.what << f.n << "@" << f.end; }

// Feeds DATA in the pieces that CUTS (ascending offsets) make, noting where
// each event came out: a scanner reports an event in the piece whose last
// byte completes it, so feeding a byte at a time gives exact offsets.
template <typename Scan>
std::vector<Found> ByteByByte(const Bytes& data, Scan scan) {
  std::vector<Found> found;
  for (std::size_t i = 0; i < data.size(); ++i) scan(&data[i], 1, i + 1, &found);
  return found;
}

template <typename Scan>
std::vector<Found> InPieces(const Bytes& data, const std::vector<std::size_t>& cuts, Scan scan) {
  std::vector<Found> found;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(data.size());
  for (std::size_t to : ends) {
    scan(data.data() + from, to - from, to, &found);
    from = to;
  }
  return found;
}

// Scanners that note every event at the end of the piece that gave it.
struct RealtimeScan {
  RealtimeScanner s;
  void operator()(const std::uint8_t* p, std::size_t n, std::size_t end, std::vector<Found>* out) {
    std::vector<int> q;
    s.Feed(p, n, &q);
    for (int x : q) out->push_back({'q', x, end});
  }
};

struct CommandScan {
  CommandScanner s;
  void operator()(const std::uint8_t* p, std::size_t n, std::size_t end, std::vector<Found>* out) {
    std::vector<CommandScanner::Event> e;
    s.Feed(p, n, &e);
    for (const auto& x : e) out->push_back({x.kind == Kind::Reset ? 'r' : 'a', x.n, end});
  }
};

// Drops the offsets (for pieces, where an event is seen at its piece's end).
std::vector<std::pair<char, int>> Events(const std::vector<Found>& f) {
  std::vector<std::pair<char, int>> e;
  for (const auto& x : f) e.emplace_back(x.what, x.n);
  return e;
}

struct Case {
  const char* name;
  Bytes data;
  std::vector<Found> commands;  // what the command scanner finds
};

Bytes Image(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> kCases = {
      {"reset", {0x1B, 0x40}, {{'r', 0, 2}}},
      {"automatic status on and off", {0x1D, 0x61, 0x02, 'x', 0x1D, 0x61, 0x00}, {{'a', 2, 3}, {'a', 0, 7}}},
      {"text only", {'H', 'e', 'l', 'l', 'o', '\n'}, {}},
      {"ESC ! taking ESC as its argument", {0x1B, 0x21, 0x1B, 0x40}, {}},
      {"GS V 65 taking ESC as its feed", {0x1D, 0x56, 0x41, 0x1B, 0x40, 0x1B, 0x40}, {{'r', 0, 7}}},
      {"GS V 0 is three bytes", {0x1D, 0x56, 0x00, 0x1B, 0x40}, {{'r', 0, 5}}},
      // GS v 0 m, 2 bytes wide and 3 high: 6 bytes of image.
      {"raster image hides a reset",
       Cat({{0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x03, 0x00}, {0x1B, 0x40, 0x1D, 0x61, 0x01, 0x1B}, {0x1B, 0x40}}),
       {{'r', 0, 16}}},
      {"GS v not 0 is two bytes", {0x1D, 0x76, 0x1B, 0x40}, {{'r', 0, 4}}},
      // ESC * 33 (three bytes a column), 2 columns.
      {"column image hides GS a", Cat({{0x1B, 0x2A, 0x21, 0x02, 0x00}, {0x1D, 0x61, 0x01, 0x1D, 0x61, 0x01}, {0x1D, 0x61, 0x05}}),
       {{'a', 5, 14}}},
      {"ESC * 0: a byte a column", Cat({{0x1B, 0x2A, 0x00, 0x02, 0x00}, {0x1B, 0x40}, {0x1B, 0x40}}), {{'r', 0, 9}}},
      {"GS ( k data", Cat({{0x1D, 0x28, 0x6B, 0x05, 0x00, 0x31, 0x50, 0x30}, {0x1B, 0x40}, {0x1B, 0x40}}), {{'r', 0, 12}}},
      {"ESC ( and FS ( data", Cat({{0x1B, 0x28, 0x41, 0x02, 0x00, 0x1B, 0x40}, {0x1C, 0x28, 0x41, 0x02, 0x00, 0x1B, 0x40}, {0x1B, 0x40}}),
       {{'r', 0, 16}}},
      {"GS 8 L data", Cat({{0x1D, 0x38, 0x4C, 0x03, 0x00, 0x00, 0x00}, {0x1B, 0x40, 0x00}, {0x1B, 0x40}}), {{'r', 0, 12}}},
      {"GS 8 not L", {0x1D, 0x38, 0x1B, 0x40}, {{'r', 0, 4}}},
      {"barcode text to NUL", {0x1D, 0x6B, 0x04, 0x1B, 0x40, 0x00, 0x1B, 0x40}, {{'r', 0, 8}}},
      {"barcode with a length", {0x1D, 0x6B, 0x49, 0x02, 0x1B, 0x40, 0x1B, 0x40}, {{'r', 0, 8}}},
      {"tab stops to NUL", {0x1B, 0x44, 0x08, 0x10, 0x00, 0x1B, 0x40}, {{'r', 0, 7}}},
      {"ESC c 3 takes one more", {0x1B, 0x63, 0x33, 0x1B, 0x40}, {}},
      {"ESC c unknown is two bytes", {0x1B, 0x63, 0x7A, 0x1B, 0x40}, {{'r', 0, 5}}},
      {"DLE EOT takes its third byte", {0x10, 0x04, 0x1B, 0x40}, {}},
      {"a lone DLE before a reset", {0x10, 0x1B, 0x40}, {{'r', 0, 3}}},
      {"DLE DC4 1 is five bytes", {0x10, 0x14, 0x01, 0x1B, 0x40, 0x1B, 0x40}, {{'r', 0, 7}}},
      {"ESC W is ten bytes", Cat({{0x1B, 0x57}, Image(6, 0), {0x1B, 0x40}, {0x1B, 0x40}}), {{'r', 0, 12}}},
      {"GS * image", Cat({{0x1D, 0x2A, 0x01, 0x01}, Image(6, 0x1B), {0x40, 0x1B}, {0x1B, 0x40}}), {{'r', 0, 14}}},
      {"ESC p pulse", {0x1B, 0x70, 0x00, 0x1B, 0x40, 0x1B, 0x40}, {{'r', 0, 7}}},
      {"unknown ESC is two bytes", {0x1B, 0x7F, 0x1B, 0x40}, {{'r', 0, 4}}},
      {"ESC ESC @", {0x1B, 0x1B, 0x40}, {}},
      {"GS a after a reset in one", {0x1B, 0x40, 0x1D, 0x61, 0xFF}, {{'r', 0, 2}, {'a', 255, 5}}},
  };
  return kCases;
}

// Every prefix finds exactly what ends inside it, byte by byte as a whole.
TEST(SimCommandScanner, EveryTruncatedPrefix) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ByteByByte(c.data, CommandScan()), c.commands);
    for (std::size_t k = 0; k <= c.data.size(); ++k) {
      std::vector<Found> want;
      for (const Found& f : c.commands)
        if (f.end <= k) want.push_back(f);
      const Bytes prefix(c.data.begin(), c.data.begin() + static_cast<long>(k));
      EXPECT_EQ(Events(InPieces(prefix, {}, CommandScan())), Events(want)) << "prefix of " << k;
    }
  }
}

// Cut into two at every place, and into three at every pair: the same.
TEST(SimCommandScanner, EverySplit) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto whole = Events(c.commands);
    for (std::size_t i = 0; i <= c.data.size(); ++i)
      for (std::size_t j = i; j <= c.data.size(); ++j)
        EXPECT_EQ(Events(InPieces(c.data, {i, j}, CommandScan())), whole) << i << " " << j;
  }
}

// Long data passed over in pieces of any size, and a reset after it.
TEST(SimCommandScanner, LongDataInPieces) {
  // GS v 0: 100 x 300 bytes of ESC @ look-alikes.
  Bytes image = {0x1D, 0x76, 0x30, 0x00, 100, 0x00, 0x2C, 0x01};
  for (int i = 0; i < 100 * 300 / 2; ++i) image.insert(image.end(), {0x1B, 0x40});
  const Bytes data = Cat({image, {0x1B, 0x40}});
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < data.size(); at += 1 + rng() % 4000) cuts.push_back(at);
    const auto found = InPieces(data, cuts, CommandScan());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (Found{'r', 0, data.size()}));
  }
}

// The real-time scanner against a plain search: every 10 04 n (n = 1 to
// 4), wherever it is, and nothing else.
std::vector<Found> SearchQueries(const Bytes& d) {
  std::vector<Found> f;
  for (std::size_t i = 0; i + 3 <= d.size(); ++i)
    if (d[i] == 0x10 && d[i + 1] == 0x04 && d[i + 2] >= 1 && d[i + 2] <= 4) f.push_back({'q', d[i + 2], i + 3});
  return f;
}

TEST(SimRealtimeScanner, EveryTruncatedPrefixAndSplit) {
  const std::vector<Bytes> cases = {
      {0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04},
      {0x10, 0x10, 0x04, 0x04, 0x10},
      {0x10, 0x04, 0x10, 0x04, 0x01},
      {0x10, 0x04, 0x00, 0x10, 0x04, 0x05, 0x10, 0x04, 0x11},
      {0x1D, 0x76, 0x30, 0x00, 0x10, 0x04, 0x02, 0x00},  // inside an image too: printers answer there
      {0x04, 0x01, 0x10, 0x04},
      {},
  };
  for (const Bytes& d : cases) {
    const auto want = SearchQueries(d);
    EXPECT_EQ(ByteByByte(d, RealtimeScan()), want);
    for (std::size_t k = 0; k <= d.size(); ++k) {
      const Bytes prefix(d.begin(), d.begin() + static_cast<long>(k));
      EXPECT_EQ(Events(InPieces(prefix, {}, RealtimeScan())), Events(SearchQueries(prefix))) << k;
      EXPECT_EQ(Events(InPieces(d, {k}, RealtimeScan())), Events(want)) << k;
    }
  }
}

// Bytes drawn mostly from the query's own, in random pieces: the same as
// the search finds.
TEST(SimRealtimeScanner, RandomBytesInRandomPieces) {
  std::mt19937 rng(7);
  const std::uint8_t alphabet[] = {0x10, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x1B};
  for (int round = 0; round < 500; ++round) {
    Bytes d(rng() % 200);
    for (auto& b : d) b = alphabet[rng() % sizeof alphabet];
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < d.size(); at += 1 + rng() % 7) cuts.push_back(at);
    ASSERT_EQ(Events(InPieces(d, cuts, RealtimeScan())), Events(SearchQueries(d)));
    ASSERT_EQ(ByteByByte(d, RealtimeScan()), SearchQueries(d));
  }
}

// A connection is no print job when it held whole queries and nothing else,
// however its bytes were cut into reads.
TEST(SimRealtimeScanner, OnlyQueriesWhenNothingElseCame) {
  const struct {
    Bytes data;
    bool only;
  } cases[] = {
      {{0x10, 0x04, 0x01}, true},
      {{0x10, 0x04, 0x01, 0x10, 0x04, 0x04, 0x10, 0x04, 0x02}, true},
      {{}, false},                              // an empty connection stays a job
      {{0x10, 0x04}, false},                    // a query cut short
      {{0x10, 0x04, 0x01, 0x0A}, false},        // a byte after it
      {{0x41, 0x10, 0x04, 0x01}, false},        // a byte before it
      {{0x10, 0x10, 0x04, 0x01}, false},        // a DLE of its own
      {{0x10, 0x04, 0x05}, false},              // no query
      {{0x10, 0x04, 0x01, 0x10, 0x05, 0x01}, false},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.data.size(); ++cut) {
      RealtimeScanner s;
      std::vector<int> queries;
      s.Feed(c.data.data(), cut, &queries);
      s.Feed(c.data.data() + cut, c.data.size() - cut, &queries);
      EXPECT_EQ(s.OnlyQueries(), c.only) << ::testing::PrintToString(c.data) << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace orvan::sim
