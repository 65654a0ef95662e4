// What the simulated printer acts on in the bytes it is sent, found
// incrementally: a command may arrive split across any number of reads.
// Pure functions over bytes, with no socket in sight, so that a test can
// feed every truncated prefix and every split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvan::sim {

// DLE EOT n (10 04 n, n = 1 to 4) anywhere in the stream, as it arrives:
// a printer answers a real-time query on receipt, ahead of the commands
// still waiting in its buffer, and even inside another command's data.
class RealtimeScanner {
 public:
  // Appends the n of every query that the bytes complete, in order.
  void Feed(const std::uint8_t* data, std::size_t size, std::vector<int>* queries);
  // True when the bytes fed so far are one or more whole queries and
  // nothing else: a connection that only asked is no print job.
  bool OnlyQueries() const { return asked_ && !other_ && strict_ == 0; }

 private:
  int seen_ = 0;    // bytes of 10 04 matched so far, anywhere in the stream
  int strict_ = 0;  // bytes of 10 04 n matched, queries back to back
  bool asked_ = false;
  bool other_ = false;  // a byte that is no part of a query
};

// The commands that change what the print connection sends on its own:
// GS a n (automatic status on for n != 0, off for 0) and ESC @ (the
// printer's reset, which turns it off). Run over the bytes as they are
// printed, in order: the parameters and data of other commands are passed
// over by their lengths, so that 1B 40 inside an image is not a reset.
class CommandScanner {
 public:
  struct Event {
    enum class Kind { AutomaticStatus, Reset } kind;
    int n;  // GS a's argument; 0 for a reset
  };
  void Feed(const std::uint8_t* data, std::size_t size, std::vector<Event>* events);

 private:
  void Byte(std::uint8_t b, std::vector<Event>* events);

  // The command begun and not yet whole (its first bytes, up to its data).
  std::uint8_t head_[16] = {};
  std::size_t head_size_ = 0;
  // Data still to pass over: a count, or up to a NUL within the count.
  std::uint64_t skip_ = 0;
  bool skip_to_nul_ = false;
};

}  // namespace orvan::sim
