// The broker link's record and its log limiter: a cause is said once, then
// once a minute while it stays; a new cause, or the first failure after a
// connection, at once. And what /v1/health shows of it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "link_status.h"

namespace orvan::mqtt {
namespace {

using std::chrono::seconds;

TEST(RepeatLimiter, SaysACauseOnceThenOnceAMinuteAndANewCauseAtOnce) {
  struct Step {
    int at_s;
    const char* cause;  // nullptr: a connection (Reset)
    bool said;
  };
  const Step steps[] = {
      {0, "TLS: certificate verify failed", true},
      {1, "TLS: certificate verify failed", false},
      {30, "TLS: certificate verify failed", false},
      {59, "TLS: certificate verify failed", false},
      {60, "TLS: certificate verify failed", true},
      {61, "TLS: certificate verify failed", false},
      {62, "TCP: Connection refused", true},  // a new cause
      {63, "TCP: Connection refused", false},
      {64, "TLS: certificate verify failed", true},  // back to the old one: new again
      {65, nullptr, false},
      {66, "TLS: certificate verify failed", true},  // the first after a connection
      {67, "TLS: certificate verify failed", false},
  };
  RepeatLimiter limiter(std::chrono::minutes(1));
  const auto start = RepeatLimiter::Clock::time_point{} + seconds(1000);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_s);
    if (!s.cause) {
      limiter.Reset();
      continue;
    }
    EXPECT_EQ(limiter.ShouldSay(s.cause, start + seconds(s.at_s)), s.said) << s.cause;
  }
}

TEST(LinkStatus, AFailureShowsUntilAConnectionMendsIt) {
  LinkStatus link;
  EXPECT_EQ(LinkJson(link.View()).dump(), R"({"error":null,"error_at":null,"state":"off"})");
  link.Set(LinkState::Connecting);
  EXPECT_EQ(LinkJson(link.View())["state"], "connecting");
  link.Fail("TCP: Connection refused", 1799020800123);  // 2027-01-04T00:00:00.123Z
  EXPECT_EQ(LinkJson(link.View()).dump(),
            R"({"error":"TCP: Connection refused","error_at":"2027-01-04T00:00:00.123Z","state":"connecting"})");
  // Connecting again keeps the cause: it is still why there is no link.
  link.Set(LinkState::Connecting);
  EXPECT_EQ(LinkJson(link.View())["error"], "TCP: Connection refused");
  link.Set(LinkState::Connected);
  EXPECT_EQ(LinkJson(link.View()).dump(), R"({"error":null,"error_at":null,"state":"connected"})");
  link.Set(LinkState::Off);
  EXPECT_EQ(LinkJson(link.View())["state"], "off");
}

}  // namespace
}  // namespace orvan::mqtt
