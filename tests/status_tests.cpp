// The status query and the ten flags: the pure codec, then the exports
// against the simulator, reading StatusBuffer through the flags.
#include <dlfcn.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "module/shared_state.h"
#include "status/status_codec.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;
using FlagFn = std::int32_t(ORVAN_CALL*)(std::int32_t);

// The ten exports in the order of status::Flag.
const FlagFn kFlagExports[status::kFlagCount] = {
    IsSingularity, IsPaperEnd,   IsPaperNearEnd, IsCoverOpen,       IsCashdrawerOpen,
    IsCuterError,  PrinterBusy,  RunFeedKey,     ExistRestoreError, ExistAutoRestoreError,
};

// Answers of the ten flags, in the same order, as a string like "1000100000".
std::string FlagAnswers(std::int32_t arg = 0) {
  std::string s;
  for (FlagFn f : kFlagExports) {
    // An answer other than 0 or 1 becomes '?', which matches no expected string, so a flag that
    // returned its raw bit, say 8, would fail the comparison instead of passing as true.
    const int v = f(arg);
    s += v == 1 ? '1' : v == 0 ? '0' : '?';
  }
  return s;
}

// Takes ints so that hex literals and characters such as 'o' can share one list; each is narrowed
// to a byte by the cast.
Bytes Reply(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// Stricter than comparing the flags with kAfterLoad: bytes 83 97 F0 give those same answers
// because they set only unread bits, while this looks at each byte of the array.
bool StatusBufferIsZero() {
  for (std::uint8_t b : StatusBuffer)
    if (b != 0) return false;
  return true;
}

//                          Sing PEnd PNear Cover Drawer Cutter Busy Feed Rest AutoRest
const char kAfterLoad[] = "1000100000";

// -------------------------------------------------------------- pure codec

TEST(StatusHex, Table) {
  struct {
    Bytes bytes;
    std::string text;
  } const cases[] = {
      {Reply({0x16, 0x00, 0x00, 0x0F}), "1600000F"},
      {Reply({0xA5}), "A5"},
      {Reply({0x0A}), "0A"},
      {Reply({0x00, 0xFF, 0x9B}), "00FF9B"},
      {Reply({}), ""},
  };
  for (const auto& c : cases) {
    char out[16];
    // The filler makes a stray terminator visible: after "A5" the third character must still be
    // '#', so HexEncode writes two characters per byte and no NUL. The longest text here is 8
    // characters, which keeps the check after it inside the 16.
    std::memset(out, '#', sizeof out);
    status::HexEncode(c.bytes.data(), c.bytes.size(), out);
    EXPECT_EQ(std::string(out, c.text.size()), c.text);
    EXPECT_EQ(out[c.text.size()], '#') << "wrote past " << c.text.size() << " characters";
  }
}

// Two flags are inverted: IsSingularity is 1 while bit 4 of byte 0 is clear, and IsCashdrawerOpen
// is 1 while bit 2 is clear. That is why all-zero bytes answer "1000100000" and 0x16, which has
// both bits set, answers all zeros. The other eight are 1 when a bit they read is set, for
// instance 0x68 in byte 1 turns on IsCuterError and the two restore errors.
TEST(StatusFlags, EvaluateTable) {
  struct {
    std::uint8_t b0, b1, b2;
    const char* answers;
  } const cases[] = {
      {0x00, 0x00, 0x00, kAfterLoad},
      {0x16, 0x00, 0x00, "0000000000"},
      {0x00, 0x00, 0x01, "1010100000"},
      {0x00, 0x00, 0x08, "1100100000"},
      {0x00, 0x00, 0x0F, "1110100000"},
      {0x7C, 0x00, 0x00, "0001001100"},
      {0x00, 0x68, 0x00, "1000110011"},
      {0x83, 0x97, 0xF0, "1000100000"},  // only unread bits set
  };
  for (const auto& c : cases) {
    const std::uint8_t bytes[3] = {c.b0, c.b1, c.b2};
    std::string got;
    for (int i = 0; i < status::kFlagCount; ++i)
      got += static_cast<char>('0' + status::Evaluate(static_cast<status::Flag>(i), bytes));
    EXPECT_EQ(got, c.answers) << std::hex << int(c.b0) << " " << int(c.b1) << " " << int(c.b2);
  }
}

// The flags are addressed by index throughout, so the order of AllFlags() must match the order of
// kFlagExports and of the answer strings. A reordering on one side would shift the answers without
// any compile error.
TEST(StatusFlags, RuleNamesMatchExports) {
  const char* names[] = {"IsSingularity", "IsPaperEnd",   "IsPaperNearEnd", "IsCoverOpen",       "IsCashdrawerOpen",
                         "IsCuterError",  "PrinterBusy",  "RunFeedKey",     "ExistRestoreError", "ExistAutoRestoreError"};
  for (int i = 0; i < status::kFlagCount; ++i) EXPECT_STREQ(status::AllFlags()[i].name, names[i]);
}

// ------------------------------------------------------------ the exports

// Read from a fresh copy of the shared library: this process's own copy of
// the module (the static core) has served the tests before this one.
TEST(StatusQuery, FlagsRightAfterLoad) {
  const char* const names[status::kFlagCount] = {
      "IsSingularity", "IsPaperEnd",  "IsPaperNearEnd", "IsCoverOpen",       "IsCashdrawerOpen",
      "IsCuterError",  "PrinterBusy", "RunFeedKey",     "ExistRestoreError", "ExistAutoRestoreError",
  };
  // The library is loaded as its own module and the flags are looked up by name, so these calls
  // reach its untouched status bytes and also prove that the ten names are exported.
  void* lib = dlopen(ORVAN_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The exports take an argument that must not influence the answer, so extreme and negative
  // values have to give the same string as 0.
  for (std::int32_t arg : {0, 1, -1, 0x7FFFFFFF}) {
    std::string answers;
    for (const char* name : names) {
      auto f = reinterpret_cast<FlagFn>(dlsym(lib, name));
      ASSERT_NE(f, nullptr) << name;
      const int v = f(arg);
      answers += v == 1 ? '1' : v == 0 ? '0' : '?';
    }
    EXPECT_EQ(answers, kAfterLoad) << arg;
  }
  EXPECT_EQ(dlclose(lib), 0);
}

// Each reply through the network: the text written, what it leaves in the
// caller's buffer after it, and the flags read from StatusBuffer afterwards.
TEST(StatusQuery, RepliesTextAndFlags) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  Bytes big(1500);
  // Because 7 is odd, any 256 consecutive bytes are all different, so text shifted by fewer than
  // 256 bytes would not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // Worked example: 0x0A has bits 1 and 3 set. Bit 3 turns on PrinterBusy, bit 1 is unread, and
  // the clear bits 4 and 2 turn on IsSingularity and IsCashdrawerOpen, giving "1000101000". The
  // text keeps its leading zero, "0A".
  struct {
    const char* name;
    Bytes reply;
    std::string text;
    const char* flags;
  } const cases[] = {
      {"four bytes", Reply({0x16, 0x00, 0x00, 0x0F}), "1600000F", "0000000000"},
      {"upper case", Reply({0xA5}), "A5", "1001000000"},
      {"leading zero", Reply({0x0A}), "0A", "1000101000"},
      {"paper near end", Reply({0x16, 0x00, 0x01}), "160001", "0010000000"},
      {"paper end", Reply({0x16, 0x00, 0x08}), "160008", "0100000000"},
      {"both paper", Reply({0x16, 0x00, 0x0F}), "16000F", "0110000000"},
      {"byte 0 bits", Reply({0x7C, 0x00, 0x00}), "7C0000", "0001001100"},
      {"byte 1 bits", Reply({0x16, 0x68, 0x00}), "166800", "0000010011"},
      {"one byte after bytes 1 and 2 were set", Reply({0x10}), "10", "0000100000"},
  };
  for (const auto& c : cases) {
    // A reply with bytes 1 and 2 set first, so that a short reply shows they
    // were cleared.
    printer->SetStatusReply(Reply({0x00, 0xFF, 0xFF}));
    // Three reply bytes become six characters without a NUL, so eight are enough.
    char scratch[8];
    ASSERT_EQ(KasoNetGetStatus(printer->address().c_str(), scratch, 2, 2), 1);

    printer->SetStatusReply(c.reply);
    std::vector<char> out(4096, '#');
    // Taken after the priming query, so the comparison below covers just the query under test,
    // which must close its socket.
    const auto fds = OpenFds();
    ASSERT_EQ(KasoNetGetStatus(printer->address().c_str(), out.data(), 2, 2), 1) << c.name;
    EXPECT_EQ(std::string(out.data(), c.text.size()), c.text) << c.name;
    EXPECT_EQ(out[c.text.size()], '#') << c.name << ": no NUL and nothing past the pairs";
    EXPECT_EQ(FlagAnswers(), c.flags) << c.name;
    EXPECT_EQ(FlagAnswers(-7), c.flags) << c.name;
    // Compares only as many bytes as the reply had. That the bytes behind a short reply are zero
    // shows in the flags: for the one-byte reply 0x10, leftover 0xFF bytes would turn on the
    // paper, cutter and restore flags.
    EXPECT_EQ(std::memcmp(StatusBuffer, c.reply.data(), c.reply.size()), 0) << c.name;
    EXPECT_EQ(OpenFds(), fds) << c.name;
  }

  // A reply of more than 1024 bytes: exactly 1024 taken, 2048 characters.
  printer->SetStatusReply(big);
  std::vector<char> out(4096, '#');
  // The receive limit of 0 is accepted here, unlike the negative limits, which are refused before
  // connecting.
  ASSERT_EQ(KasoNetGetStatus(printer->address().c_str(), out.data(), 2, 0), 1);
  std::vector<char> expect(2048);
  // The expected text comes from the codec itself, which the StatusHex table checks separately;
  // this step is about how many bytes are taken, 1024 of the 1500.
  status::HexEncode(big.data(), 1024, expect.data());
  EXPECT_EQ(std::string(out.data(), 2048), std::string(expect.data(), 2048));
  EXPECT_EQ(out[2048], '#');
  EXPECT_EQ(std::memcmp(StatusBuffer, big.data(), 1024), 0);
}

TEST(StatusQuery, RequestBytesOnTheWire) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  char out[64];
  ASSERT_EQ(KasoNetGetStatus(printer->address().c_str(), out, 2, 2), 1);
  // Polls for up to two seconds for the simulator to record the request. A fatal check is needed
  // because the next line indexes the first entry.
  ASSERT_TRUE(printer->WaitFor([&] { return printer->StatusRequests().size() == 1; }, 2000));
  EXPECT_EQ(printer->StatusRequests()[0], Reply({0x1B, 0x76}));
}

// A known reply in StatusBuffer, to show that later failures keep it.
void PrimeStatus(sim::PrinterSim& printer) {
  // The reply mode is set here as well, so tests must choose a failing mode after calling this, or
  // it would be overwritten. A failed ASSERT leaves only this helper, not the calling test.
  printer.SetStatusReply(Reply({0x3C, 0x28, 0x05}));
  printer.SetStatusMode(sim::StatusMode::Reply);
  char out[8];
  ASSERT_EQ(KasoNetGetStatus(printer.address().c_str(), out, 2, 2), 1);
}
// From 3C 28 05: in byte 0 bits 4 and 2 switch off IsSingularity and IsCashdrawerOpen, and bits 5
// and 3 switch on IsCoverOpen and PrinterBusy. Byte 1 gives IsCuterError and ExistRestoreError,
// byte 2 both paper flags. Eight of the ten answers differ from kAfterLoad, so a cleared buffer
// cannot be mistaken for a kept one.
const char kPrimed[] = "0111011010";

TEST(StatusQuery, ArgumentChecksFailAtOnceWithoutTraffic) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  PrimeStatus(*printer);
  ASSERT_EQ(FlagAnswers(), kPrimed);
  // Counted after priming, since that query makes a connection of its own.
  const int accepted = printer->StatusAccepted();
  // Held in a named string so that the c_str() pointers in the table stay valid through the loop.
  const std::string addr = printer->address();
  struct {
    const char* address;
    bool null_buffer;
    int connect_s, receive_s;
  } const cases[] = {
      {"", false, 2, 2},         {nullptr, false, 2, 2},        {addr.c_str(), false, 2, -1},
      {addr.c_str(), false, -1, 2}, {addr.c_str(), true, 2, 2}, {"255.255.255.255", false, 2, 2},
      {"localhost", false, 2, 2},
  };
  for (const auto& c : cases) {
    char out[8];
    std::memset(out, '#', sizeof out);
    const auto fds = OpenFds();
    Stopwatch t;
    EXPECT_EQ(KasoNetGetStatus(c.address, c.null_buffer ? nullptr : out, c.connect_s, c.receive_s), 0);
    // Far below the two-second limits in the table, so a call that tried to connect and ran into
    // its limit would be noticed.
    EXPECT_LT(t.ms(), 200);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(FlagAnswers(), kPrimed);
    EXPECT_EQ(OpenFds(), fds);
  }
  EXPECT_EQ(printer->StatusAccepted(), accepted) << "an argument check let a connection through";
}

// No reply within the fixed five seconds, whatever the receive limit: 0,
// StatusBuffer and the caller's buffer as they were.
class NoReply : public ::testing::TestWithParam<int> {};

// The limits 0, 1 and 30 lie on both sides of the fixed wait. The window of 4.9 to 7 seconds
// therefore rules out both giving up after 1 second and waiting the full 30.
TEST_P(NoReply, FailsAfterFiveSecondsKeepingStatus) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  PrimeStatus(*printer);
  printer->SetStatusMode(sim::StatusMode::Silent);
  const auto fds = OpenFds();
  char out[8];
  std::memset(out, '#', sizeof out);
  Stopwatch t;
  EXPECT_EQ(KasoNetGetStatus(printer->address().c_str(), out, 2, GetParam()), 0);
  EXPECT_GE(t.ms(), 4900);
  EXPECT_LT(t.ms(), 7000);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(FlagAnswers(), kPrimed);
  EXPECT_EQ(OpenFds(), fds);
}

INSTANTIATE_TEST_SUITE_P(ReceiveLimits, NoReply, ::testing::Values(0, 1, 30));

// An orderly close before any byte counts as success with zero bytes received. The old status is
// not kept: the buffer is zeroed, and zero bytes read as IsSingularity and IsCashdrawerOpen
// because those two flags are inverted.
TEST(StatusQuery, CloseWithoutReplySucceedsWithEmptyStatus) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  PrimeStatus(*printer);
  printer->SetStatusMode(sim::StatusMode::CloseWithoutReply);
  char out[8];
  std::memset(out, '#', sizeof out);
  const auto fds = OpenFds();
  EXPECT_EQ(KasoNetGetStatus(printer->address().c_str(), out, 2, 2), 1);
  EXPECT_EQ(out[0], '#') << "nothing is written for an empty reply";
  EXPECT_TRUE(StatusBufferIsZero());
  EXPECT_EQ(FlagAnswers(), kAfterLoad);
  EXPECT_EQ(OpenFds(), fds);
}

// Returns 0 like the timeout, but with a different effect on shared state: after a reset the
// primed status is gone and the buffer is zero, so a caller cannot read the previous status
// through the flags.
TEST(StatusQuery, ReceiveErrorLeavesStatusZero) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  PrimeStatus(*printer);
  printer->SetStatusMode(sim::StatusMode::Reset);
  char out[8];
  std::memset(out, '#', sizeof out);
  const auto fds = OpenFds();
  EXPECT_EQ(KasoNetGetStatus(printer->address().c_str(), out, 2, 2), 0);
  EXPECT_EQ(out[0], '#');
  EXPECT_TRUE(StatusBufferIsZero());
  EXPECT_EQ(FlagAnswers(), kAfterLoad);
  EXPECT_EQ(OpenFds(), fds);
}

// Two simulators are needed: the stalled one never completes a connection, so the known status
// must come from the other. The elapsed time has to follow the connect limit of 1 second, not the
// receive limit of 2, and a failure at this stage must leave StatusBuffer alone.
TEST(StatusQuery, UnreachableFailsAtConnectLimitKeepingStatus) {
  auto printer = StartSim();
  sim::Config c;
  c.status_mode = sim::StatusMode::StallHandshake;
  auto stalled = StartSim(c);
  ASSERT_TRUE(printer && stalled);
  PrimeStatus(*printer);
  const auto fds = OpenFds();
  char out[8];
  std::memset(out, '#', sizeof out);
  Stopwatch t;
  EXPECT_EQ(KasoNetGetStatus(stalled->address().c_str(), out, 1, 2), 0);
  EXPECT_GE(t.ms(), 950);
  EXPECT_LT(t.ms(), 3000);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(FlagAnswers(), kPrimed);
  EXPECT_EQ(OpenFds(), fds);
}

TEST(StatusQuery, RefusedFailsAtOnceKeepingStatus) {
  auto printer = StartSim();
  sim::Config c;
  c.serve_status = false;
  auto none = StartSim(c);
  ASSERT_TRUE(printer && none);
  PrimeStatus(*printer);
  char out[8];
  Stopwatch t;
  // The connect limit of 10 seconds is deliberately far above the 1 second allowed below, so a
  // refusal that was waited out would fail the test.
  EXPECT_EQ(KasoNetGetStatus(none->address().c_str(), out, 10, 2), 0);
  EXPECT_LT(t.ms(), 1000);
  EXPECT_EQ(FlagAnswers(), kPrimed);
}

// Signals while the reply is awaited do not fail the query.
TEST(StatusQuery, SignalsDoNotBreakTheReplyWait) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  printer->SetStatusReply(Reply({0x16, 0x00, 0x00}));
  printer->SetStatusMode(sim::StatusMode::Reply, 1000);
  char out[8];
  int result, hits;
  {
    // The storm lives only inside this block, so no signals disturb the checks after it; its count
    // has to be read before it is destroyed.
    SignalStorm storm(20);
    result = KasoNetGetStatus(printer->address().c_str(), out, 2, 2);
    hits = storm.delivered();
  }
  EXPECT_EQ(result, 1);
  // Guards the test itself: without delivered signals a successful query would prove nothing about
  // interrupted waits.
  EXPECT_GT(hits, 5);
  EXPECT_EQ(std::string(out, 6), "160000");
}

TEST(StatusQuery, LeavesOpenPrintChannelUsable) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  // The print channel is opened first and written to only after the query, so a query that closed
  // or replaced the print socket would make the write fail or lose its data.
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);
  char out[8];
  ASSERT_EQ(KasoNetGetStatus(printer->address().c_str(), out, 2, 2), 1);
  char text[] = "ok";
  EXPECT_EQ(KasoNetWrite(text, 2), 1);
  KasoNetWriteClose();
  // The received bytes are compared once the simulator has seen the close, when no more can
  // arrive.
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 3000));
  EXPECT_EQ(printer->Printed(), Reply({'o', '\n', 0}));
}

// A long-running caller can hold more descriptors than select() can watch;
// the waits must still work for a socket numbered above that.
TEST(StatusQuery, WorksWithDescriptorsAboveSelectLimit) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Room is needed for the 1200 fillers plus the sockets and files of the simulators and the test.
  if (lim.rlim_max < 1400) GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " too low";
  lim.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> filler;
  const int null_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  // dup() returns the lowest free number, so the fillers close the gaps from below and descriptors
  // opened afterwards get higher numbers.
  while (filler.size() < 1200) {
    const int fd = dup(null_fd);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
  }
  ASSERT_GT(filler.back(), FD_SETSIZE);

  // Started after the fillers, so the simulators' own sockets are numbered high as well.
  auto printer = StartSim();
  auto stalled = StartSim(StalledPrinter());
  ASSERT_TRUE(printer && stalled);
  // 0x0C sets bits 2 and 3 of byte 2, which IsPaperEnd reads, so its answer of 1 below shows that
  // this reply really arrived.
  printer->SetStatusReply(Reply({0x16, 0x00, 0x0C}));
  char out[8];
  EXPECT_EQ(KasoNetGetStatus(printer->address().c_str(), out, 2, 2), 1);
  EXPECT_EQ(IsPaperEnd(0), 1);
  ASSERT_EQ(KasoNetWriteOpen(printer->address().c_str(), 2, 2), 1);
  EXPECT_GT(PrintSocket, FD_SETSIZE);
  KasoNetWriteClose();
  // The successful calls do not show that a wait can expire, so a stalled connection checks that
  // the 1-second limit also holds for a high-numbered socket.
  Stopwatch t;
  EXPECT_EQ(KasoNetWriteOpen(stalled->address().c_str(), 1, 2), 0);
  EXPECT_GE(t.ms(), 950);

  for (int fd : filler) close(fd);
  close(null_fd);
}

}  // namespace
}  // namespace orvan::test
