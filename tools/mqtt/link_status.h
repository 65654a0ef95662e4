// What a program's broker link is doing, for its /v1/health and its page,
// and which of its failures to put in the log. No socket and no broker
// library here: the client reports into it, and a test drives it by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace orvan::mqtt {

enum class LinkState { Off, Connecting, Connected };
const char* LinkStateName(LinkState state);

struct LinkView {
  LinkState state = LinkState::Off;
  std::string error;         // the last failure's cause, in words; empty once connected
  std::int64_t error_at_ms = 0;  // Unix time of that failure
};

// {"state": "connected"|"connecting"|"off", "error": TEXT|null, "error_at": RFC 3339|null}
nlohmann::json LinkJson(const LinkView& view);

// Thread-safe: the network thread writes, the HTTP threads read.
class LinkStatus {
 public:
  // A connection the broker accepted clears the error: it is mended.
  void Set(LinkState state);
  // A failed attempt, or a connection lost: connecting again, for CAUSE.
  void Fail(const std::string& cause, std::int64_t now_ms);
  LinkView View() const;

 private:
  mutable std::mutex mu_;
  LinkView view_;
};

// A link that keeps failing for one cause would write the same line every
// few seconds for days, and one that is never written leaves a shop with no
// jobs and no word why. So: a cause is said the first time, then again once
// EVERY while it stays; a new cause, or the first failure after a
// connection, is said at once.
class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatLimiter(std::chrono::milliseconds every = std::chrono::minutes(1)) : every_(every) {}
  bool ShouldSay(const std::string& cause, Clock::time_point now);
  void Reset();

 private:
  std::chrono::milliseconds every_;
  std::string cause_;
  Clock::time_point said_{};
  bool have_ = false;
};

}  // namespace orvan::mqtt
