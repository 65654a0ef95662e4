// The simulator's scanners over what a client sends it, however the bytes
// are cut into reads: the first byte of the input picks the cuts, the rest
// is the stream. In pieces or byte by byte, each finds what it finds in
// the whole, and the real-time scanner finds what a plain search does.
#include <vector>

#include "command_scanner.h"
#include "fuzz_check.h"

namespace {

using orvan::sim::CommandScanner;
using orvan::sim::RealtimeScanner;

struct Seen {
  std::vector<int> queries;
  std::vector<int> events;  // GS a's n, or -1 for a reset
};

Seen Scan(const std::uint8_t* data, std::size_t size, std::size_t step) {
  RealtimeScanner realtime;
  CommandScanner commands;
  Seen seen;
  std::vector<CommandScanner::Event> events;
  for (std::size_t from = 0; from < size; from += step) {
    const std::size_t n = size - from < step ? size - from : step;
    // Each piece in a block of its own, so a read past it is reported.
    const auto piece = orvan::fuzz::ExactCopy(data + from, n);
    realtime.Feed(piece.get(), n, &seen.queries);
    events.clear();
    commands.Feed(piece.get(), n, &events);
    for (const auto& e : events) seen.events.push_back(e.kind == CommandScanner::Event::Kind::Reset ? -1 : e.n);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + input[0] % 16;
  const std::uint8_t* data = input + 1;
  const std::size_t n = size - 1;
  const Seen whole = Scan(data, n, n ? n : 1);
  const Seen pieces = Scan(data, n, step);
  const Seen bytes = Scan(data, n, 1);
  FUZZ_CHECK(pieces.queries == whole.queries && bytes.queries == whole.queries);
  FUZZ_CHECK(pieces.events == whole.events && bytes.events == whole.events);
  std::vector<int> search;
  for (std::size_t i = 0; i + 3 <= n; ++i)
    if (data[i] == 0x10 && data[i + 1] == 0x04 && data[i + 2] >= 1 && data[i + 2] <= 4) search.push_back(data[i + 2]);
  FUZZ_CHECK(whole.queries == search);
  for (int q : whole.queries) FUZZ_CHECK(q >= 1 && q <= 4);
  return 0;
}
