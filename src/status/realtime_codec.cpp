#include "realtime_codec.h"

#include "status_codec.h"

namespace orvan::status {

const std::uint8_t kRealtimeQuery[kRealtimeQuerySize] = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02,
                                                         0x10, 0x04, 0x03, 0x10, 0x04, 0x04};

namespace {

constexpr std::uint8_t kFixed = 0x12;  // the bits every reply has set
constexpr std::uint64_t kFour = kRealtimeReplies;

// Where each flag is read in the replies: r1 is 0, r4 is 3.
struct RealtimeRule {
  int bit;  // in the flag word
  int reply;
  std::uint8_t mask;
  bool set_when_clear;
};

constexpr RealtimeRule kRealtimeRules[] = {
    {static_cast<int>(Flag::Singularity), 1, 0x40, false},
    {static_cast<int>(Flag::PaperEnd), 3, 0x20, false},  // bit 6 too on most printers, but not all
    {static_cast<int>(Flag::PaperNearEnd), 3, 0x0C, false},
    {static_cast<int>(Flag::CoverOpen), 1, 0x04, false},
    // Pin 3 of the drawer connector, low when the drawer is open, as the
    // port-4000 reply's drawer bit reads it.
    {static_cast<int>(Flag::CashdrawerOpen), 0, 0x04, true},
    {static_cast<int>(Flag::CuterError), 2, 0x08, false},
    {static_cast<int>(Flag::PrinterBusy), 0, 0x08, false},  // offline
    {static_cast<int>(Flag::RunFeedKey), 1, 0x08, false},
    {static_cast<int>(Flag::ExistRestoreError), 2, 0x04, false},  // mechanical error
    {static_cast<int>(Flag::ExistAutoRestoreError), 2, 0x40, false},
    {kUnrecoverableBit, 2, 0x20, false},
};

}  // namespace

void RealtimeQueryCounter::Sent(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (seen_ == 2 && b >= 1 && b <= 4) {
      ++pending_;
      seen_ = 0;
    } else if (b == 0x10) {
      seen_ = 1;  // a DLE starts a query afresh, whatever came before
    } else {
      seen_ = seen_ == 1 && b == 0x04 ? 2 : 0;
    }
  }
}

void RealtimeQueryCounter::Answered(std::uint64_t replies) {
  pending_ = replies >= pending_ ? 0 : pending_ - replies;
}

std::uint64_t RealtimeReader::Discard(const std::uint8_t* data, std::size_t size) {
  std::uint64_t replies = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (IsFlowControl(b)) continue;
    if (frame_left_ > 0 && IsFrameTail(b)) {
      --frame_left_;
    } else if (IsFrameHead(b)) {
      frame_left_ = 3;
    } else {
      if (IsRealtimeReply(b)) ++replies;
      frame_left_ = 0;  // anything else ends whatever was going on
    }
  }
  frame_stale_ = frame_left_ > 0;
  return replies;
}

RealtimeState RealtimeReader::Feed(const std::uint8_t* data, std::size_t size, std::size_t* used) {
  std::size_t i = 0;
  while (i < size && state_ == RealtimeState::NeedMore) {
    const std::uint8_t b = data[i++];
    if (IsFlowControl(b)) continue;
    if (frame_left_ > 0) {
      if (IsFrameTail(b)) {
        --frame_left_;
        continue;
      }
      // A frame that began before the query may have been cut short by
      // whatever the printer did then; one that began after it may not.
      if (!frame_stale_) {
        state_ = RealtimeState::Protocol;
        break;
      }
      frame_left_ = 0;
    }
    frame_stale_ = false;
    if (IsFrameHead(b)) {
      frame_left_ = 3;
    } else if (IsRealtimeReply(b)) {
      if (count_ < kFour) {
        replies_[count_] = b;
      } else {
        for (int k = 1; k < kRealtimeReplies; ++k) replies_[k - 1] = replies_[k];
        replies_[kRealtimeReplies - 1] = b;
      }
      if (++count_ == earlier_ + kFour) state_ = RealtimeState::Done;
    } else {
      state_ = RealtimeState::Protocol;
    }
  }
  if (used != nullptr) *used = i;
  return state_;
}

bool RealtimeReader::TakeLastFour() {
  if (state_ == RealtimeState::NeedMore && count_ >= kFour) state_ = RealtimeState::Done;
  return state_ == RealtimeState::Done;
}

bool RealtimeReader::Midway() const {
  if (state_ == RealtimeState::Done) return false;
  return count_ > 0 || (frame_left_ > 0 && !frame_stale_);
}

unsigned RealtimeFlagBits(const std::uint8_t* r) {
  unsigned bits = 0;
  for (const RealtimeRule& rule : kRealtimeRules) {
    const bool any = (r[rule.reply] & rule.mask) != 0;
    if (rule.set_when_clear ? !any : any) bits |= 1u << rule.bit;
  }
  return bits;
}

void RealtimeFromStatus(const std::uint8_t* status, std::uint8_t* r) {
  const unsigned flags = FlagBits(status);
  for (int i = 0; i < kRealtimeReplies; ++i) r[i] = kFixed;
  for (const RealtimeRule& rule : kRealtimeRules) {
    const bool set = (flags >> rule.bit) & 1u;
    if (set != rule.set_when_clear) r[rule.reply] |= rule.mask;
  }
  // One bit stands for a roll end when read, but printers set both.
  if (flags & (1u << static_cast<int>(Flag::PaperEnd))) r[3] |= 0x40;
}

}  // namespace orvan::status
