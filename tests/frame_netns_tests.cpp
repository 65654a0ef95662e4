// Connection failures that only a network of the test's own can show.
#include <cstdlib>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "module/shared_state.h"
#include "net/timed_connect.h"
#include "test_support.h"

namespace orvan::test {
namespace {

// With no route to the printer, connect fails at once with "unreachable".
// That error must end the open then and there: the socket was never
// connected, and waiting for writability would pass at once on it and report
// a dead channel as open.
TEST(ImmediateConnectError, FailsAtOnce) {
  ORVAN_REQUIRE_NAMESPACE();
  RouteRemoved no_route("192.0.2.0/24 dev veth0 proto kernel scope link src 192.0.2.1");
  ASSERT_TRUE(no_route.ok());
  const auto fds = OpenFds();

  Stopwatch t;
  EXPECT_EQ(KasoNetWriteOpen("192.0.2.9", 5, 5), 0);
  EXPECT_LT(t.ms(), 1000);
  EXPECT_EQ(PrintSocket, net::kNoSocket);

  char hex[8] = {'#'};
  EXPECT_EQ(KasoNetGetStatus("192.0.2.9", hex, 5, 5), 0);
  EXPECT_EQ(hex[0], '#');

  ConnectRequest r;
  r.address = "192.0.2.9";
  r.port = RawPrintPort;
  r.connect_limit_ms = 5000;
  net::Socket s = net::kNoSocket;
  EXPECT_EQ(TimedConnect(r, &s).fault, Fault::ConnectFailed);
  EXPECT_EQ(s, net::kNoSocket);
  EXPECT_LT(t.ms(), 2000);
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace orvan::test
