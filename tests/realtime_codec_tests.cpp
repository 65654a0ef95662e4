// The real-time status reader and its flags, on bytes laid out by hand: what
// a printer sends after DLE EOT 1 to 4, split every way it can arrive, every
// truncated prefix of it, and the flags both ways against the port-4000
// reading.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanPrint.h"
#include "status/realtime_codec.h"
#include "status/status_codec.h"

namespace orvan::status {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t x : b) s += std::string(s.empty() ? "" : " ") + d[x >> 4] + d[x & 15];
  return s;
}

const char* Name(RealtimeState s) {
  switch (s) {
    case RealtimeState::NeedMore: return "need-more";
    case RealtimeState::Done: return "done";
    case RealtimeState::Protocol: return "protocol";
  }
  return "?";
}

struct Result {
  RealtimeState state;
  std::size_t used;  // bytes taken, up to and with the one that ended it
  Bytes replies;     // the four, when done
};

// One reader over STALE (discarded) and then DATA cut into reads at CUTS
// (ascending offsets into DATA).
Result Read(const Bytes& stale, const Bytes& data, const std::vector<std::size_t>& cuts) {
  RealtimeReader r;
  r.Discard(stale.data(), stale.size());
  std::size_t at = 0, used = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(data.size());
  for (std::size_t end : ends) {
    std::size_t n = 0;
    const RealtimeState s = r.Feed(data.data() + at, end - at, &n);
    EXPECT_LE(n, end - at);
    used += n;
    if (s != RealtimeState::NeedMore) {
      EXPECT_EQ(s, r.state());
      // Ended: a later read takes nothing and keeps the state.
      std::size_t more = 99;
      EXPECT_EQ(r.Feed(data.data(), data.size(), &more), s);
      EXPECT_EQ(more, 0u);
      break;
    }
    EXPECT_EQ(n, end - at) << "a read that did not end took less than all";
    at = end;
  }
  Result out{r.state(), used, {}};
  if (r.state() == RealtimeState::Done) out.replies.assign(r.replies(), r.replies() + kRealtimeReplies);
  return out;
}

struct Case {
  const char* name;
  Bytes stale;  // waiting before the query
  Bytes data;   // what came after it
  RealtimeState state;
  std::size_t used;  // where the reading ends (for need-more: all of data)
  Bytes replies;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"four replies", {}, {0x12, 0x16, 0x1A, 0x1E}, RealtimeState::Done, 4, {0x12, 0x16, 0x1A, 0x1E}},
      {"every free bit set", {}, {0x7E, 0x7E, 0x7E, 0x7E}, RealtimeState::Done, 4, {0x7E, 0x7E, 0x7E, 0x7E}},
      {"XON and XOFF before, between and after", {},
       {0x11, 0x13, 0x12, 0x13, 0x11, 0x16, 0x13, 0x1A, 0x11, 0x1E, 0x13}, RealtimeState::Done, 10,
       {0x12, 0x16, 0x1A, 0x1E}},
      {"a frame before the first reply", {}, {0x10, 0x00, 0x0F, 0x6F, 0x12, 0x12, 0x12, 0x32},
       RealtimeState::Done, 8, {0x12, 0x12, 0x12, 0x32}},
      {"a frame and an XOFF between two replies", {}, {0x12, 0x16, 0x3C, 0x00, 0x00, 0x0F, 0x13, 0x1A, 0x72},
       RealtimeState::Done, 9, {0x12, 0x16, 0x1A, 0x72}},
      {"two frames back to back", {}, {0x12, 0x10, 0x00, 0x00, 0x00, 0x10, 0x01, 0x02, 0x03, 0x12, 0x12, 0x12},
       RealtimeState::Done, 12, {0x12, 0x12, 0x12, 0x12}},
      {"XON inside a frame", {}, {0x10, 0x00, 0x11, 0x00, 0x00, 0x12, 0x12, 0x12, 0x12}, RealtimeState::Done, 9,
       {0x12, 0x12, 0x12, 0x12}},
      {"what follows the fourth reply is not looked at", {}, {0x12, 0x12, 0x12, 0x12, 0xFF, 0x10},
       RealtimeState::Done, 4, {0x12, 0x12, 0x12, 0x12}},
      {"a stale reply is thrown away", {0x1E}, {0x12, 0x16, 0x1A, 0x1E}, RealtimeState::Done, 4,
       {0x12, 0x16, 0x1A, 0x1E}},
      {"stale garbage is thrown away", {0xFF, 0x00, 0x80, 0x12, 0x12}, {0x56, 0x12, 0x12, 0x12},
       RealtimeState::Done, 4, {0x56, 0x12, 0x12, 0x12}},
      {"the end of a frame begun before the query is passed over", {0x12, 0x10, 0x00}, {0x00, 0x0F, 0x12, 0x12,
       0x12, 0x12}, RealtimeState::Done, 6, {0x12, 0x12, 0x12, 0x12}},
      {"a frame begun before the query may have been cut short", {0x10}, {0x12, 0x16, 0x12, 0x12},
       RealtimeState::Done, 4, {0x12, 0x16, 0x12, 0x12}},
      {"a whole stale frame leaves nothing to pass over", {0x10, 0x00, 0x00, 0x00}, {0x00, 0x12, 0x12, 0x12, 0x12},
       RealtimeState::Protocol, 1, {}},
      {"a byte with bit 7 set", {}, {0x12, 0x92}, RealtimeState::Protocol, 2, {}},
      {"a byte with bit 0 set", {}, {0x12, 0x12, 0x13 | 0x20}, RealtimeState::Protocol, 3, {}},
      {"a byte with bit 0 set and bit 1 clear", {}, {0x12, 0x12, 0x12, 0x15}, RealtimeState::Protocol, 4, {}},
      {"a frame begun where the fourth reply belongs", {}, {0x12, 0x12, 0x12, 0x14}, RealtimeState::NeedMore, 4,
       {}},
      {"a byte with bit 4 clear outside a frame", {}, {0x02}, RealtimeState::Protocol, 1, {}},
      {"NUL", {}, {0x00, 0x12, 0x12, 0x12, 0x12}, RealtimeState::Protocol, 1, {}},
      {"a frame cut short after the query", {}, {0x10, 0x00, 0x12, 0x12, 0x12, 0x12}, RealtimeState::Protocol, 3,
       {}},
      {"a frame whose tail has bit 7 set", {}, {0x10, 0x00, 0x00, 0x80}, RealtimeState::Protocol, 4, {}},
      {"text where replies belong", {}, {'O', 'K', '\r', '\n'}, RealtimeState::Protocol, 1, {}},
      {"three replies", {}, {0x12, 0x12, 0x12}, RealtimeState::NeedMore, 3, {}},
      {"only flow control", {}, {0x11, 0x13, 0x11}, RealtimeState::NeedMore, 3, {}},
      {"silence", {}, {}, RealtimeState::NeedMore, 0, {}},
  };
  return cases;
}

TEST(RealtimeReader, TableInOneRead) {
  for (const Case& c : Cases()) {
    const Result r = Read(c.stale, c.data, {});
    EXPECT_STREQ(Name(r.state), Name(c.state)) << c.name;
    EXPECT_EQ(r.used, c.used) << c.name;
    EXPECT_EQ(Hex(r.replies), Hex(c.replies)) << c.name;
  }
}

// However the bytes are cut into reads: a byte at a time, and every cut in
// two and in three.
TEST(RealtimeReader, TableSplitEveryWay) {
  for (const Case& c : Cases()) {
    const std::size_t n = c.data.size();
    std::vector<std::vector<std::size_t>> splits;
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i < n; ++i) each.push_back(i);
    splits.push_back(each);
    for (std::size_t i = 0; i <= n; ++i)
      for (std::size_t j = i; j <= n; ++j) splits.push_back({i, j});
    for (const auto& cuts : splits) {
      const Result r = Read(c.stale, c.data, cuts);
      std::string where;
      for (std::size_t x : cuts) where += std::to_string(x) + " ";
      ASSERT_STREQ(Name(r.state), Name(c.state)) << c.name << ", cut at " << where;
      ASSERT_EQ(r.used, c.used) << c.name << ", cut at " << where;
      ASSERT_EQ(Hex(r.replies), Hex(c.replies)) << c.name << ", cut at " << where;
    }
  }
}

// A prefix that stops before the byte that ends the reading is need-more,
// never an answer or an error; from that byte on, the case's own result.
TEST(RealtimeReader, EveryTruncatedPrefix) {
  for (const Case& c : Cases()) {
    for (std::size_t n = 0; n <= c.data.size(); ++n) {
      const Bytes prefix(c.data.begin(), c.data.begin() + static_cast<long>(n));
      const Result r = Read(c.stale, prefix, {});
      if (n < c.used || c.state == RealtimeState::NeedMore) {
        EXPECT_STREQ(Name(r.state), "need-more") << c.name << ", " << n << " bytes";
        EXPECT_EQ(r.used, n) << c.name << ", " << n << " bytes";
      } else {
        EXPECT_STREQ(Name(r.state), Name(c.state)) << c.name << ", " << n << " bytes";
        EXPECT_EQ(Hex(r.replies), Hex(c.replies)) << c.name << ", " << n << " bytes";
      }
    }
  }
}

// Midway tells a channel whether the rest of an answer may still be on its
// way: replies or a frame begun after the query, not flow control, not a
// whole frame, not a frame the stale bytes began.
TEST(RealtimeReader, MidwayOnlyWithPartOfTheAnswer) {
  struct {
    const char* name;
    Bytes stale, data;
    bool midway;
  } const cases[] = {
      {"nothing", {}, {}, false},
      {"flow control", {}, {0x13, 0x11}, false},
      {"a whole frame", {}, {0x10, 0x00, 0x00, 0x00}, false},
      {"a frame begun before the query", {0x10}, {}, false},
      {"its tail half read", {0x10}, {0x00}, false},
      {"a frame begun after the query", {}, {0x10, 0x00}, true},
      {"one reply", {}, {0x12}, true},
      {"three replies", {}, {0x12, 0x12, 0x12}, true},
      {"four replies: done, nothing missing", {}, {0x12, 0x12, 0x12, 0x12}, false},
      {"stale replies", {0x12, 0x12, 0x12}, {}, false},
  };
  for (const auto& c : cases) {
    RealtimeReader r;
    r.Discard(c.stale.data(), c.stale.size());
    r.Feed(c.data.data(), c.data.size());
    EXPECT_EQ(r.Midway(), c.midway) << c.name;
  }
}

// The reader written again as one pass over the whole buffer, in another
// shape: a frame is looked ahead over, not counted down.
Result Oracle(const Bytes& d) {
  Bytes replies;
  std::size_t i = 0;
  while (i < d.size()) {
    const std::uint8_t b = d[i];
    if (b == 0x11 || b == 0x13) {
      ++i;
    } else if ((b & 0x93) == 0x10) {
      std::size_t j = i + 1;
      for (int tail = 0; tail < 3;) {
        if (j >= d.size()) return {RealtimeState::NeedMore, d.size(), {}};
        if (d[j] == 0x11 || d[j] == 0x13) {
          ++j;
          continue;
        }
        if ((d[j] & 0x90) != 0) return {RealtimeState::Protocol, j + 1, {}};
        ++tail;
        ++j;
      }
      i = j;
    } else if ((b & 0x93) == 0x12) {
      replies.push_back(b);
      ++i;
      if (replies.size() == 4) return {RealtimeState::Done, i, replies};
    } else {
      return {RealtimeState::Protocol, i + 1, {}};
    }
  }
  return {RealtimeState::NeedMore, d.size(), {}};
}

// Streams made of what a printer sends (replies, frames, flow control) with
// now and then a byte that does not belong (anything at all, a frame's tail
// on its own, a frame cut short), cut off at a random length and read in
// random cuts, against the oracle.
TEST(RealtimeReader, AgreesWithAnOracleOnRandomStreams) {
  std::mt19937 rng(2312);
  auto pick = [&](std::uint8_t fixed, std::uint8_t free) {
    return static_cast<std::uint8_t>(fixed | (rng() & free));
  };
  int seen[3] = {0, 0, 0};
  for (int round = 0; round < 20000; ++round) {
    Bytes d;
    while (d.size() < 24) {
      const unsigned k = rng() % 100;
      if (k < 40) {
        d.push_back(pick(0x12, 0x6C));
      } else if (k < 60) {
        d.push_back(pick(0x10, 0x6C));
        for (int t = 0; t < 3; ++t) {
          if (rng() % 8 == 0) d.push_back(rng() % 2 ? 0x11 : 0x13);
          d.push_back(pick(0x00, 0x6F));
        }
      } else if (k < 85) {
        d.push_back(rng() % 2 ? 0x11 : 0x13);
      } else if (k < 92) {
        d.push_back(static_cast<std::uint8_t>(rng()));
      } else if (k < 96) {
        d.push_back(pick(0x00, 0x6F));
      } else {
        d.push_back(pick(0x10, 0x6C));
        d.push_back(pick(0x00, 0x6F));
      }
    }
    d.resize(rng() % 25);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < d.size(); ++i)
      if (rng() % 3 == 0) cuts.push_back(i);
    const Result want = Oracle(d);
    const Result got = Read({}, d, cuts);
    ASSERT_STREQ(Name(got.state), Name(want.state)) << Hex(d);
    ASSERT_EQ(got.used, want.used) << Hex(d);
    ASSERT_EQ(Hex(got.replies), Hex(want.replies)) << Hex(d);
    ++seen[static_cast<int>(want.state)];
  }
  for (int s = 0; s < 3; ++s) EXPECT_GT(seen[s], 2000) << Name(static_cast<RealtimeState>(s)) << " too rare";
}

// ------------------------------------------------------------ earlier queries

// The queries a sender's bytes hold, as a printer finds them: 10 04 n for n
// 1 to 4 anywhere, a DLE starting afresh, however the bytes are split
// between sends (every cut in two and in three, and a byte a send).
TEST(RealtimeQueryCounter, CountsQueriesAcrossEverySplit) {
  struct {
    const char* name;
    Bytes sent;
    std::uint64_t queries;
  } const cases[] = {
      {"nothing", {}, 0},
      {"the four of one question", {0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04}, 4},
      {"one in text", {'a', 0x10, 0x04, 0x01, 'b'}, 1},
      {"n out of range", {0x10, 0x04, 0x00, 0x10, 0x04, 0x05, 0x10, 0x04, 0x07, 0x01, 0x02}, 0},
      {"DLE DLE EOT n", {0x10, 0x10, 0x04, 0x02}, 1},
      {"DLE EOT DLE EOT n", {0x10, 0x04, 0x10, 0x04, 0x03}, 1},
      {"EOT n without DLE", {0x04, 0x01, 0x1B, 0x04, 0x01}, 0},
      {"something between DLE and EOT", {0x10, 0x00, 0x04, 0x01}, 0},
      {"back to back, no DLE reused", {0x10, 0x04, 0x04, 0x04, 0x10, 0x04, 0x01, 0x04, 0x01}, 2},
      {"the bytes 00 to FF in order", {}, 0},
  };
  for (const auto& c : cases) {
    Bytes sent = c.sent;
    if (std::string(c.name) == "the bytes 00 to FF in order")
      for (int i = 0; i < 256; ++i) sent.push_back(static_cast<std::uint8_t>(i));
    const std::size_t n = sent.size();
    std::vector<std::vector<std::size_t>> splits;
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i < n; ++i) each.push_back(i);
    splits.push_back(each);
    for (std::size_t i = 0; i <= n; ++i)
      for (std::size_t j = i; j <= n && n <= 16; ++j) splits.push_back({i, j});
    for (const auto& cuts : splits) {
      RealtimeQueryCounter q;
      std::size_t at = 0;
      std::vector<std::size_t> ends = cuts;
      ends.push_back(n);
      for (std::size_t end : ends) {
        q.Sent(sent.data() + at, end - at);
        at = end;
      }
      ASSERT_EQ(q.pending(), c.queries) << c.name << ", " << cuts.size() << " cuts";
    }
  }
  // Replies settle the oldest first, never below none; an answer taken
  // settles all.
  RealtimeQueryCounter q;
  const Bytes three = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x01};
  q.Sent(three.data(), three.size());
  q.Answered(2);
  EXPECT_EQ(q.pending(), 1u);
  q.Answered(5);
  EXPECT_EQ(q.pending(), 0u);
  q.Sent(three.data(), three.size());
  q.Settled();
  EXPECT_EQ(q.pending(), 0u);
}

// With replies to earlier queries expected: the thrown-away bytes say how
// many came before the question, the reading ends after all that are still
// expected, the answer is the last four, and a limit that passes with fewer
// than expected but four or more gives the last four too, never with fewer.
TEST(RealtimeReader, EarlierRepliesComeFirst) {
  struct {
    const char* name;
    Bytes stale;
    std::uint64_t stale_replies;  // what Discard counts
    std::uint64_t earlier;
    Bytes data;
    RealtimeState state;  // once the data is in
    bool last_four;       // TakeLastFour once the limit passes
    Bytes replies;        // the answer, when there is one
  } const cases[] = {
      {"one earlier, then four", {}, 0, 1, {0x16, 0x16, 0x12, 0x12, 0x1A}, RealtimeState::Done, true,
       {0x16, 0x12, 0x12, 0x1A}},
      {"two earlier among frames and flow control", {}, 0, 2,
       {0x1E, 0x11, 0x10, 0x00, 0x00, 0x00, 0x16, 0x13, 0x12, 0x16, 0x1A, 0x12}, RealtimeState::Done, true,
       {0x12, 0x16, 0x1A, 0x12}},
      {"one earlier that never comes", {}, 0, 1, {0x16, 0x12, 0x12, 0x1A}, RealtimeState::NeedMore, true,
       {0x16, 0x12, 0x12, 0x1A}},
      {"three earlier, only three replies", {}, 0, 3, {0x16, 0x12, 0x12}, RealtimeState::NeedMore, false, {}},
      {"none earlier: the fifth is not read", {}, 0, 0, {0x16, 0x12, 0x12, 0x1A, 0x1E}, RealtimeState::Done, true,
       {0x16, 0x12, 0x12, 0x1A}},
      {"replies and a frame in the stale bytes", {0x12, 0x10, 0x00, 0x00, 0x00, 0x11, 0x16}, 2, 0,
       {0x16, 0x12, 0x12, 0x1A}, RealtimeState::Done, true, {0x16, 0x12, 0x12, 0x1A}},
      {"a wrong byte among earlier replies", {}, 0, 2, {0x16, 0x80}, RealtimeState::Protocol, false, {}},
  };
  for (const auto& c : cases) {
    // Every cut in two of the data.
    for (std::size_t cut = 0; cut <= c.data.size(); ++cut) {
      RealtimeReader r;
      EXPECT_EQ(r.Discard(c.stale.data(), c.stale.size()), c.stale_replies) << c.name;
      r.ExpectEarlier(c.earlier);
      r.Feed(c.data.data(), cut);
      r.Feed(c.data.data() + cut, c.data.size() - cut);
      ASSERT_STREQ(Name(r.state()), Name(c.state)) << c.name << ", cut at " << cut;
      ASSERT_EQ(r.TakeLastFour(), c.last_four) << c.name << ", cut at " << cut;
      if (c.last_four) {
        ASSERT_EQ(Hex(Bytes(r.replies(), r.replies() + kRealtimeReplies)), Hex(c.replies))
            << c.name << ", cut at " << cut;
        EXPECT_FALSE(r.Midway()) << c.name;
      }
    }
  }
}

// ------------------------------------------------------------ flags

// Each flag from the one bit (or two) the table names, and from nothing else.
TEST(RealtimeFlags, EachFromItsBit) {
  struct Source {
    unsigned flag;
    int reply;            // 0 for r1
    std::uint8_t mask;    // any of these bits
    bool set_when_clear;  // the drawer: pin 3 low
  };
  const Source sources[] = {
      {ORVAN_FLAG_UNUSUAL, 1, 0x40, false},         {ORVAN_FLAG_PAPER_END, 3, 0x20, false},
      {ORVAN_FLAG_PAPER_NEAR_END, 3, 0x0C, false},  {ORVAN_FLAG_COVER_OPEN, 1, 0x04, false},
      {ORVAN_FLAG_DRAWER_OPEN, 0, 0x04, true},      {ORVAN_FLAG_CUTTER_ERROR, 2, 0x08, false},
      {ORVAN_FLAG_BUSY, 0, 0x08, false},            {ORVAN_FLAG_FEED_KEY, 1, 0x08, false},
      {ORVAN_FLAG_RECOVERABLE, 2, 0x04, false},     {ORVAN_FLAG_AUTO_RECOVERABLE, 2, 0x40, false},
      {ORVAN_FLAG_UNRECOVERABLE, 2, 0x20, false},
  };
  // Every value of each reply, the others at their fixed bits alone: the
  // flags are what the sources say of that one byte, plus the drawer, open
  // whenever r1 leaves bit 2 clear.
  for (int reply = 0; reply < 4; ++reply)
    for (int v = 0; v < 256; ++v) {
      std::uint8_t r[4] = {0x12, 0x12, 0x12, 0x12};
      r[reply] = static_cast<std::uint8_t>(v);
      unsigned want = 0;
      for (const Source& s : sources) {
        const bool any = (r[s.reply] & s.mask) != 0;
        if (s.set_when_clear ? !any : any) want |= s.flag;
      }
      ASSERT_EQ(RealtimeFlagBits(r), want) << "r" << reply + 1 << " = " << v;
    }
  // Spelled out where the table is easy to misread.
  const std::uint8_t roll_end_bit6_only[4] = {0x16, 0x12, 0x12, 0x52};
  EXPECT_EQ(RealtimeFlagBits(roll_end_bit6_only), 0u) << "bit 6 of r4 alone is no roll end";
  const std::uint8_t roll_end[4] = {0x16, 0x12, 0x12, 0x72};
  EXPECT_EQ(RealtimeFlagBits(roll_end), ORVAN_FLAG_PAPER_END);
  const std::uint8_t drawer_closed_fine[4] = {0x16, 0x12, 0x12, 0x12};
  EXPECT_EQ(RealtimeFlagBits(drawer_closed_fine), 0u);
  const std::uint8_t all_bits[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(RealtimeFlagBits(all_bits), 0x7FFu & ~ORVAN_FLAG_DRAWER_OPEN);
}

// From every port-4000 state (all 2^24 first three bytes) to four replies
// that keep the fixed bits and read back as the same ten flags, never
// UNRECOVERABLE.
TEST(RealtimeFlags, FromAPort4000StateBackToTheSameFlags) {
  std::uint8_t s[3];
  std::uint8_t r[4];
  unsigned long mismatches = 0, bad_replies = 0;
  unsigned seen = 0;
  for (std::uint32_t v = 0; v < (1u << 24); ++v) {
    s[0] = static_cast<std::uint8_t>(v);
    s[1] = static_cast<std::uint8_t>(v >> 8);
    s[2] = static_cast<std::uint8_t>(v >> 16);
    RealtimeFromStatus(s, r);
    for (std::uint8_t b : r)
      if (!IsRealtimeReply(b)) ++bad_replies;
    const unsigned back = RealtimeFlagBits(r);
    if (back != FlagBits(s)) ++mismatches;
    seen |= back;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(bad_replies, 0u);
  EXPECT_EQ(seen, 0x3FFu) << "every one of the ten flags, and UNRECOVERABLE never";
  // A roll end as printers report it: bits 5 and 6 of r4.
  const std::uint8_t paper_end[3] = {0x16, 0x00, 0x0C};
  RealtimeFromStatus(paper_end, r);
  EXPECT_EQ(Hex(Bytes(r, r + 4)), "16 12 12 72");
  const std::uint8_t fine[3] = {0x16, 0x00, 0x00};
  RealtimeFromStatus(fine, r);
  EXPECT_EQ(Hex(Bytes(r, r + 4)), "16 12 12 12");
}

}  // namespace
}  // namespace orvan::status
