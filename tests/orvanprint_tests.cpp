// The handle-based interface through the shared library, against the
// simulator on loopback.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanPrint.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;


TEST(OrvanPrint, SendsExactBytesWithNulsAtBothEnds) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  const Bytes data = {0x00, 0x1D, 0x28, 0x6B, 0x00, 0x0A, 0x41, 0x00};
  EXPECT_EQ(orvan_print(printer->address().c_str(), data.data(), data.size(), 2000, 2000), ORVAN_OK);
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 3000));
  EXPECT_EQ(printer->Printed(), data);
  EXPECT_EQ(OpenFds(), fds);
}

TEST(OrvanPrint, StatusFillsReplyHexAndFlags) {
  sim::Config c;
  c.status_reply = {0x16, 0x68, 0x0F, 0xA5};
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  OrvanStatus st;
  ASSERT_EQ(orvan_status(printer->address().c_str(), 2000, 2000, &st), ORVAN_OK);
  EXPECT_EQ(st.reply_size, 4);
  EXPECT_STREQ(st.hex, "16680FA5");
  EXPECT_EQ(st.flags, ORVAN_FLAG_PAPER_END | ORVAN_FLAG_PAPER_NEAR_END | ORVAN_FLAG_CUTTER_ERROR |
                          ORVAN_FLAG_RECOVERABLE | ORVAN_FLAG_AUTO_RECOVERABLE);
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace orvan::test
