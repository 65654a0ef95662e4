#include "link_status.h"

#include "cloud_protocol.h"

namespace orvan::mqtt {

const char* LinkStateName(LinkState state) {
  switch (state) {
    case LinkState::Off:
      return "off";
    case LinkState::Connecting:
      return "connecting";
    case LinkState::Connected:
      return "connected";
  }
  return "off";
}

nlohmann::json LinkJson(const LinkView& view) {
  nlohmann::json j{{"state", LinkStateName(view.state)}, {"error", nullptr}, {"error_at", nullptr}};
  if (!view.error.empty()) {
    j["error"] = view.error;
    j["error_at"] = cloud::FormatRfc3339(view.error_at_ms);
  }
  return j;
}

void LinkStatus::Set(LinkState state) {
  std::lock_guard<std::mutex> lock(mu_);
  view_.state = state;
  if (state == LinkState::Connected) {
    view_.error.clear();
    view_.error_at_ms = 0;
  }
}

void LinkStatus::Fail(const std::string& cause, std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  view_.state = LinkState::Connecting;
  view_.error = cause;
  view_.error_at_ms = now_ms;
}

LinkView LinkStatus::View() const {
  std::lock_guard<std::mutex> lock(mu_);
  return view_;
}

bool RepeatLimiter::ShouldSay(const std::string& cause, Clock::time_point now) {
  if (have_ && cause == cause_ && now - said_ < every_) return false;
  have_ = true;
  cause_ = cause;
  said_ = now;
  return true;
}

void RepeatLimiter::Reset() { have_ = false; }

}  // namespace orvan::mqtt
