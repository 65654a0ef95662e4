// Pure functions over the bytes of real-time status on the print port: the
// four replies to DLE EOT 1 to 4 picked out of whatever else the printer
// sends on that connection, the flags read from them, and the same state
// written the other way, from a port-4000 reply. No sockets, so tests and
// fuzzers reach every branch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::status {

// DLE EOT n for n = 1 to 4, in one write.
constexpr std::size_t kRealtimeQuerySize = 12;
extern const std::uint8_t kRealtimeQuery[kRealtimeQuerySize];
constexpr int kRealtimeReplies = 4;

// A reply to DLE EOT n: bits 1 and 4 set, bits 0 and 7 clear.
constexpr bool IsRealtimeReply(std::uint8_t b) { return (b & 0x93) == 0x12; }
// The first byte of an automatic status frame, and each of its other three.
constexpr bool IsFrameHead(std::uint8_t b) { return (b & 0x93) == 0x10; }
constexpr bool IsFrameTail(std::uint8_t b) { return (b & 0x90) == 0; }
// Flow control, which a printer may put anywhere in what it sends.
constexpr bool IsFlowControl(std::uint8_t b) { return b == 0x11 || b == 0x13; }

enum class RealtimeState {
  NeedMore,  // fewer than four replies so far
  Done,      // four replies, in replies()
  Protocol,  // a byte that is none of the above
};

// The real-time queries (DLE EOT n, n = 1 to 4) sent on a connection and
// not yet answered. A printer finds them anywhere in what it is sent, inside
// other commands' data and across sends, and may answer them long after they
// went out (it may not have read the job yet), so a connection that sent a
// job holding one must expect that many replies before those to a later
// question.
class RealtimeQueryCounter {
 public:
  // Bytes sent, in order, however they are split.
  void Sent(const std::uint8_t* data, std::size_t size);
  // Replies seen on the connection (read or thrown away), each the answer to
  // the oldest query still open; more than are open counts as all.
  void Answered(std::uint64_t replies);
  // An answer was taken: no earlier query is waited for any more (a printer
  // that skipped some will not answer them later).
  void Settled() { pending_ = 0; }
  std::uint64_t pending() const { return pending_; }

 private:
  int seen_ = 0;  // bytes of 10 04 matched at the end of what was sent
  std::uint64_t pending_ = 0;
};

// Reads, from the bytes that arrive after the query, however they are split,
// the four replies; passes over flow control and automatic status frames.
class RealtimeReader {
 public:
  // Bytes that were already waiting before the query was sent: thrown away,
  // but a frame they end inside of is remembered, so that its last bytes,
  // arriving with the answer, are passed over too. Only before any Feed.
  // Returns how many replies they held (answers to earlier queries).
  std::uint64_t Discard(const std::uint8_t* data, std::size_t size);

  // Replies to earlier queries still to come before the four asked for: the
  // reading is Done after EARLIER + 4 replies, and the last four are the
  // answer. Only before any Feed.
  void ExpectEarlier(std::uint64_t earlier) { earlier_ = earlier; }
  // The reply limit has passed: with at least four replies read, fewer than
  // expected (a printer that left some earlier query unanswered), the last
  // four are the answer and the state becomes Done. True when Done.
  bool TakeLastFour();

  // Takes bytes in order until the state is Done or Protocol; bytes after
  // that point are not looked at. *used (if given) counts the bytes taken,
  // the one that ended the reading included. Once ended, a Feed takes
  // nothing and keeps the state.
  RealtimeState Feed(const std::uint8_t* data, std::size_t size, std::size_t* used = nullptr);

  RealtimeState state() const { return state_; }
  // The last four replies read, in order: r1 to r4 once Done; those not yet
  // read are zero.
  const std::uint8_t* replies() const { return replies_; }
  std::uint64_t replies_read() const { return count_; }
  // Replies still expected before the reading is Done.
  std::uint64_t replies_missing() const { return earlier_ + static_cast<std::uint64_t>(kRealtimeReplies) - count_; }
  // Part of the answer has been read but not all: a reply or a frame begun.
  // What is missing may still arrive on the connection later.
  bool Midway() const;

 private:
  RealtimeState state_ = RealtimeState::NeedMore;
  std::uint8_t replies_[kRealtimeReplies] = {0, 0, 0, 0};
  std::uint64_t count_ = 0;
  std::uint64_t earlier_ = 0;
  int frame_left_ = 0;      // tail bytes of a frame still to come
  bool frame_stale_ = false;  // that frame began before the query
};

// The bit of ORVAN_FLAG_UNRECOVERABLE, beside the ten bits numbered as
// status::Flag.
constexpr int kUnrecoverableBit = 10;

// The flags read from r1 to r4 (R holds four bytes): the ten bits of
// FlagBits, numbered as status::Flag, and bit kUnrecoverableBit.
unsigned RealtimeFlagBits(const std::uint8_t* r);

// The four replies that report the state a port-4000 reply reports: bytes 0
// to 2 of STATUS (the caller provides three) into R[0..3], so that
// RealtimeFlagBits(R) == FlagBits(STATUS). Roll end sets bits 5 and 6 of r4
// as printers do; unrecoverable, which port 4000 cannot tell, stays clear.
void RealtimeFromStatus(const std::uint8_t* status, std::uint8_t* r);

}  // namespace orvan::status
