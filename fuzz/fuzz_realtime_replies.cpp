// The real-time status reader over whatever a printer sends: the first
// input byte says how many of the next bytes were waiting before the query
// (up to 15), its top two bits how many replies to earlier queries are
// expected first, and it seeds where the rest is cut into reads. However it is cut,
// the reading ends at the same byte with the same result as in one read and
// a byte at a time; the flags read from any four replies keep to their
// eleven bits; and any port-4000 state gives replies that read back as it.
#include <cstring>

#include "fuzz_check.h"
#include "status/realtime_codec.h"
#include "status/status_codec.h"

namespace {

using orvan::status::RealtimeReader;
using orvan::status::RealtimeState;

struct Reading {
  RealtimeState state;
  std::size_t used;
  std::uint8_t replies[4];
  bool midway;
  bool last_four;  // TakeLastFour once the limit passes
};

// CUT(i) says whether a read ends after byte i.
template <typename Cut>
Reading Read(const std::uint8_t* stale, std::size_t stale_size, std::uint64_t earlier, const std::uint8_t* data,
             std::size_t size, Cut cut) {
  RealtimeReader r;
  r.Discard(stale, stale_size);
  r.ExpectEarlier(earlier);
  std::size_t at = 0, used = 0;
  while (at < size && r.state() == RealtimeState::NeedMore) {
    std::size_t end = at + 1;
    while (end < size && !cut(end - 1)) ++end;
    std::size_t n = 0;
    const RealtimeState s = r.Feed(data + at, end - at, &n);
    FUZZ_CHECK(n >= 1 && n <= end - at);
    FUZZ_CHECK(s == RealtimeState::NeedMore ? n == end - at : true);
    used += n;
    at = end;
  }
  if (r.state() != RealtimeState::NeedMore) {
    std::size_t more = 7;
    FUZZ_CHECK(r.Feed(data, size, &more) == r.state() && more == 0);
  }
  Reading out{r.state(), used, {}, r.Midway(), false};
  const bool four_read = r.replies_read() >= 4;
  out.last_four = r.TakeLastFour();
  FUZZ_CHECK(out.last_four == (out.state == RealtimeState::Done || (out.state == RealtimeState::NeedMore && four_read)));
  std::memcpy(out.replies, r.replies(), 4);
  return out;
}

bool Same(const Reading& a, const Reading& b) {
  return a.state == b.state && a.used == b.used && std::memcmp(a.replies, b.replies, 4) == 0 &&
         a.midway == b.midway && a.last_four == b.last_four;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  if (input_size == 0) return 0;
  const std::size_t stale_size = (input[0] & 0x0F) < input_size - 1 ? (input[0] & 0x0F) : input_size - 1;
  const auto stale = orvan::fuzz::ExactCopy(input + 1, stale_size);
  const std::size_t size = input_size - 1 - stale_size;
  const auto data = orvan::fuzz::ExactCopy(input + 1 + stale_size, size);
  const std::uint64_t earlier = input[0] >> 6;
  std::uint32_t seed = input[0] * 2654435761u;

  const Reading whole = Read(stale.get(), stale_size, earlier, data.get(), size, [](std::size_t) { return false; });
  const Reading bytewise = Read(stale.get(), stale_size, earlier, data.get(), size, [](std::size_t) { return true; });
  const Reading cut = Read(stale.get(), stale_size, earlier, data.get(), size, [&](std::size_t i) {
    seed = seed * 1103515245u + 12345u + static_cast<std::uint32_t>(i);
    return (seed >> 16) % 3 == 0;
  });
  FUZZ_CHECK(Same(whole, bytewise));
  FUZZ_CHECK(Same(whole, cut));

  switch (whole.state) {
    case RealtimeState::NeedMore:
      FUZZ_CHECK(whole.used == size);
      if (whole.last_four)
        for (std::uint8_t b : whole.replies) FUZZ_CHECK(orvan::status::IsRealtimeReply(b));
      break;
    case RealtimeState::Done:
      // The fourth reply is the last byte taken, and every reply keeps its
      // fixed bits.
      FUZZ_CHECK(whole.used >= 4 && data[whole.used - 1] == whole.replies[3]);
      for (std::uint8_t b : whole.replies) FUZZ_CHECK(orvan::status::IsRealtimeReply(b));
      FUZZ_CHECK(!whole.midway);
      FUZZ_CHECK(whole.last_four);
      FUZZ_CHECK((orvan::status::RealtimeFlagBits(whole.replies) & ~0x7FFu) == 0);
      break;
    case RealtimeState::Protocol:
      FUZZ_CHECK(whole.used >= 1 && !orvan::status::IsFlowControl(data[whole.used - 1]));
      break;
  }
  // The byte that ended the reading is the one: without it, need-more.
  if (whole.state != RealtimeState::NeedMore) {
    const Reading before =
        Read(stale.get(), stale_size, earlier, data.get(), whole.used - 1, [](std::size_t) { return false; });
    FUZZ_CHECK(before.state == RealtimeState::NeedMore);
  }

  // Any first three bytes as a port-4000 state, and back.
  std::uint8_t state[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3 && i < input_size; ++i) state[i] = input[i];
  const auto s = orvan::fuzz::ExactCopy(state, 3);
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  const auto r = orvan::fuzz::ExactCopy(zero, 4);
  orvan::status::RealtimeFromStatus(s.get(), r.get());
  for (int i = 0; i < 4; ++i) FUZZ_CHECK(orvan::status::IsRealtimeReply(r[i]));
  FUZZ_CHECK(orvan::status::RealtimeFlagBits(r.get()) == orvan::status::FlagBits(s.get()));
  return 0;
}
