// The print channel's exact send, which the command-line tool prints files
// with: the bytes go out as they are, and a failure closes the channel as a
// failed write does.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "print/print_channel.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

struct SendCase {
  const char* name;
  std::string data;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the data,
// which runs to megabytes for Big().
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

// 3145728 bytes with a period of 253, which does not divide block sizes such as 4096. Byte 4096 is
// 48, not 0, so a lost or swapped block changes the content and not just the length.
std::string Big() {
  std::string s(3 << 20, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 253);
  return s;
}

class SendExact : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendExact, BytesAsTheyAre) {
  const SendCase& c = GetParam();
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  // Taken after the simulator starts, so its own descriptors are in both lists and the last check
  // sees only what the channel left open.
  const auto fds = OpenFds();
  ASSERT_TRUE(print::Open(printer->address().c_str(), 2, 2).ok());
  const std::string before = c.data;
  // A starting value that no case's size equals, so even the empty case proves that Send stores
  // the count.
  std::size_t sent = 12345;
  const Outcome o = print::Send(c.data.data(), c.data.size(), &sent);
  EXPECT_TRUE(o.ok()) << Describe(o.fault);
  EXPECT_EQ(sent, c.data.size());
  EXPECT_EQ(c.data, before);  // the caller's bytes are left alone
  EXPECT_TRUE(print::IsOpen());
  EXPECT_EQ(KasoNetWriteClose(), 1);
  // The printer receives on its own schedule; reading Printed() before it has seen the close could
  // give only part of the bytes.
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 5000));
  const Bytes printed = printer->Printed();
  EXPECT_EQ(printed.size(), c.data.size());
  EXPECT_TRUE(printed == Bytes(c.data.begin(), c.data.end()));
  EXPECT_EQ(OpenFds(), fds);
}

// The explicit length 6 keeps the bytes after the leading NUL, which would otherwise end the
// string at once.
INSTANTIATE_TEST_SUITE_P(Cases, SendExact,
                         ::testing::Values(SendCase{"Empty", ""}, SendCase{"Abc", "ABC"},
                                           SendCase{"NulLineFeedAndHighBytes", std::string("\0\n\r\xff\x1b@", 6)},
                                           SendCase{"ManySends", Big()}),
                         [](const auto& p) { return std::string(p.param.name); });

// Send and the export's write share one channel, in call order.
TEST(SendExactMixed, InterleavesWithTheExportsWrite) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);
  ASSERT_TRUE(print::Send("raw", 3).ok());
  char text[] = "line";
  ASSERT_EQ(KasoNetWrite(text, 4), 1);
  ASSERT_TRUE(print::Send("!", 1).ok());
  KasoNetWriteClose();
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 5000));
  // The export turns the 4 bytes of "line" into "lin", a line feed and a NUL, while Send adds
  // nothing: 3 + 5 + 1 = 9 bytes.
  const std::string want("rawlin\n\0!", 9);
  EXPECT_TRUE(printer->Printed() == Bytes(want.begin(), want.end()));
}

struct FailCase {
  const char* name;
  sim::PrintMode mode;
  bool open_first;
  Fault fault;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SendExactFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(SendExactFailure, ClosesTheChannel) {
  const FailCase& c = GetParam();
  // Writing to a connection the peer has reset can raise SIGPIPE; the count must still be 0 at the
  // end.
  SigpipeCounter sigpipes;
  sim::Config cfg;
  cfg.print_mode = c.mode;
  cfg.close_after = 100;
  cfg.print_receive_buffer = 4096;
  auto printer = StartSim(cfg);
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  if (c.open_first) {
    ASSERT_TRUE(print::Open(printer->address().c_str(), 2, 1).ok());
  }
  // 32 MiB against a 4096-byte receive buffer, so the send cannot finish inside the socket buffers
  // and has to meet the printer's failure.
  const std::string data(32 << 20, 'p');
  std::size_t sent = 0;
  const Outcome o = print::Send(data.data(), data.size(), &sent);
  EXPECT_EQ(o.fault, c.fault) << Describe(o.fault);
  // The port is reported even in the NotOpen case, where no connection was made.
  EXPECT_EQ(o.port, 9100);
  EXPECT_LT(sent, data.size());
  EXPECT_FALSE(print::IsOpen());
  // Nothing here calls a close, so equal lists show that the failed Send released the socket
  // itself.
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_EQ(sigpipes.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendExactFailure,
    ::testing::Values(FailCase{"NotOpen", sim::PrintMode::Drain, false, Fault::NotOpen},
                      FailCase{"PrinterResets", sim::PrintMode::ResetAfter, true, Fault::PeerClosed},
                      FailCase{"PrinterTakesNothing", sim::PrintMode::NeverRead, true, Fault::SendTimedOut}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvan::test
