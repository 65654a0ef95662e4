// The end of a print job, against printers that talk back: through the
// legacy exports, orvan_print and a channel, the printer keeps every byte
// exactly once and the call says OK only then. A printer that never closes
// its side ends the call at the send limit with ORVAN_E_TIMEOUT and loses
// nothing; one that resets, in the middle of the job or after its last
// byte, is ORVAN_E_CLOSED, never OK. No descriptor is left behind.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "OrvanPrint.h"
#include "print_end_cases.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

enum class Path { Legacy, Print, Channel };
const Path kPaths[] = {Path::Legacy, Path::Print, Path::Channel};

const char* Name(Path p) {
  switch (p) {
    case Path::Legacy: return "legacy exports";
    case Path::Print: return "orvan_print";
    case Path::Channel: return "channel";
  }
  return "?";
}

// What one path made of a job: the library's answer and the bytes that
// should have reached the printer.
struct Sent {
  int result = ORVAN_OK;   // the legacy path: ORVAN_OK when every call said 1
  int close_result = ORVAN_OK;  // the channel's orvan_close alone
  Bytes expected;
  std::int64_t end_ms = 0;  // the close's own time (the whole call for orvan_print)
};

// The channel sends in parts of uneven sizes, so that its job crosses
// sends at many offsets.
Sent SendJob(Path path, const std::string& address, const Bytes& job, int send_ms) {
  Sent s;
  s.expected = job;
  switch (path) {
    case Path::Legacy: {
      // KasoNetWrite's own rules: the character before the first NUL becomes
      // a line feed in place, and the NUL after the counted bytes goes too.
      Bytes text = Cat(job, Bytes{0x00});
      const int opened = KasoNetWriteOpen(address.c_str(), 3, std::max(1, send_ms / 1000));
      const int wrote = KasoNetWrite(reinterpret_cast<char*>(text.data()), static_cast<std::int32_t>(job.size()));
      Stopwatch end;
      const int closed = KasoNetWriteClose();
      s.end_ms = end.ms();
      s.result = opened == 1 && wrote == 1 && closed == 1 ? ORVAN_OK : ORVAN_E_SYSTEM;
      s.expected = text;
      break;
    }
    case Path::Print: {
      Stopwatch call;
      s.result = orvan_print(address.c_str(), job.data(), job.size(), 3000, send_ms);
      s.end_ms = call.ms();
      break;
    }
    case Path::Channel: {
      OrvanChannel* ch = nullptr;
      s.result = orvan_open(address.c_str(), 3000, send_ms, &ch);
      if (s.result != ORVAN_OK) return s;
      static const std::size_t kParts[] = {1, 4093, 7, 65536, 100000};
      std::size_t at = 0;
      for (std::size_t i = 0; at < job.size() && s.result == ORVAN_OK; ++i) {
        const std::size_t n = std::min(kParts[i % 5], job.size() - at);
        s.result = orvan_send(ch, job.data() + at, n);
        at += n;
      }
      Stopwatch end;
      s.close_result = orvan_close(ch);
      s.end_ms = end.ms();
      if (s.result == ORVAN_OK) s.result = s.close_result;
      break;
    }
  }
  return s;
}


class PrintEnd : public ::testing::TestWithParam<EndCase> {};

// Every path, one after another, to the same printer: each connection holds
// exactly its job, and each call said OK.
TEST_P(PrintEnd, ThePrinterKeepsEveryByteAndTheCallSaysOk) {
  const EndCase& c = GetParam();
  auto printer = StartCasePrinter(c);
  ASSERT_TRUE(printer);
  std::mt19937 rng(28);
  const Bytes job = c.job(rng);
  std::size_t connections = 0;
  for (const Path path : kPaths) {
    SCOPED_TRACE(Name(path));
    const auto fds = OpenFds();
    Sent s;
    {
      PaperOut pause(*printer, c.paused_ms);
      s = SendJob(path, printer->address(), job, 5000);
    }
    EXPECT_EQ(s.result, ORVAN_OK) << orvan_error_text(s.result);
    ASSERT_TRUE(KeptLast(*printer, ++connections, s.expected, true));
    EXPECT_EQ(OpenFds(), fds);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintEnd, ::testing::ValuesIn(EndCases()), EndCaseName);

// A printer that reads everything, answers, and never closes its side: the
// call returns once the send limit has run out after the last send, with
// ORVAN_E_TIMEOUT (the legacy close still says 1), every byte in the
// printer, and nothing left open.
// One that also sends a frame every millisecond, on and on, cannot hold
// the call past its limit either.
TEST(PrintEndBounds, APrinterThatNeverClosesEndsTheCallAtTheLimit) {
  for (const int frames_ms : {0, 1}) {
    sim::Config config;
    config.talk_never_close = true;
    config.talk_frames_ms = frames_ms;
    auto printer = StartSim(config);
    ASSERT_TRUE(printer);
    std::mt19937 rng(2800);
    const Bytes job = Cat(Query(1), Random(rng, 256u << 10));
    std::size_t connections = 0;
    for (const Path path : kPaths) {
      SCOPED_TRACE(std::string(Name(path)) + (frames_ms > 0 ? ", frames every ms" : ""));
      const int limit_ms = path == Path::Legacy ? 1000 : 500;
      const auto fds = OpenFds();
      const Sent s = SendJob(path, printer->address(), job, limit_ms);
      EXPECT_EQ(s.result, path == Path::Legacy ? ORVAN_OK : ORVAN_E_TIMEOUT) << orvan_error_text(s.result);
      EXPECT_GE(s.end_ms, limit_ms - 100);
      EXPECT_LT(s.end_ms, limit_ms + 1500);
      EXPECT_EQ(OpenFds(), fds);
      ASSERT_TRUE(KeptLast(*printer, ++connections, s.expected, false));
    }
  }
}

// With no send limit given (0), the end waits the documented 10 s: the
// legacy exports and orvan_print side by side, against a printer that never
// closes its side.
TEST(PrintEndBounds, NoSendLimitGivenEndsAtTheDefaultTenSeconds) {
  sim::Config config;
  config.talk_never_close = true;
  auto printer = StartSim(config);
  ASSERT_TRUE(printer);
  const std::string address = printer->address();
  const auto fds = OpenFds();
  int print_result = -1;
  std::int64_t print_ms = 0;
  std::thread modern([&] {
    const Bytes job = Cat(Query(1), Text(1000));
    Stopwatch call;
    print_result = orvan_print(address.c_str(), job.data(), job.size(), 3000, 0);
    print_ms = call.ms();
  });
  char text[] = "\x10\x04\x01Total 12.50\n";
  ASSERT_EQ(KasoNetWriteOpen(address.c_str(), 3, 0), 1);
  EXPECT_EQ(KasoNetWrite(text, static_cast<std::int32_t>(sizeof text - 2)), 1);
  Stopwatch end;
  EXPECT_EQ(KasoNetWriteClose(), 1);
  const std::int64_t legacy_ms = end.ms();
  modern.join();
  EXPECT_EQ(print_result, ORVAN_E_TIMEOUT) << orvan_error_text(print_result);
  EXPECT_GE(legacy_ms, 9900);
  EXPECT_LT(legacy_ms, 11500);
  EXPECT_GE(print_ms, 9900);
  EXPECT_LT(print_ms, 11500);
  EXPECT_EQ(OpenFds(), fds);
}

struct ResetCase {
  const char* name;
  std::size_t after;  // bytes the printer reads before it resets
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class PrintEndReset : public ::testing::TestWithParam<ResetCase> {};

// A reset loses what the printer had not read: never OK, whether it comes
// while the job is still going out or after the printer has read its last
// byte. Nothing is left open on any path.
TEST_P(PrintEndReset, IsClosedNeverOk) {
  const ResetCase& c = GetParam();
  sim::Config config;
  config.print_mode = sim::PrintMode::ResetAfter;
  config.close_after = c.after;
  auto printer = StartSim(config);
  ASSERT_TRUE(printer);
  std::mt19937 rng(2801);
  const Bytes job = Random(rng, 1u << 20);
  for (const Path path : kPaths) {
    SCOPED_TRACE(Name(path));
    const auto fds = OpenFds();
    // The legacy job is one byte longer, its NUL: the reset comes before it.
    const Sent s = SendJob(path, printer->address(), job, 3000);
    // The legacy exports cannot tell: their close says 1 whatever came.
    if (path != Path::Legacy) {
      EXPECT_EQ(s.result, ORVAN_E_CLOSED) << orvan_error_text(s.result);
    }
    EXPECT_LT(s.end_ms, 3000);
    EXPECT_EQ(OpenFds(), fds);
  }
}

INSTANTIATE_TEST_SUITE_P(Resets, PrintEndReset,
                         ::testing::Values(ResetCase{"InTheMiddle", 300000}, ResetCase{"AfterTheLastByte", 1u << 20}),
                         [](const auto& p) { return std::string(p.param.name); });

// After a send that failed, the close does not wait again: it ends at once.
TEST(PrintEndBounds, AFailedSendClosesAtOnce) {
  sim::Config config;
  config.print_mode = sim::PrintMode::NeverRead;
  auto printer = StartSim(config);
  ASSERT_TRUE(printer);
  const Bytes job(8u << 20, 0x41);
  for (const Path path : kPaths) {
    SCOPED_TRACE(Name(path));
    const auto fds = OpenFds();
    const Sent s = SendJob(path, printer->address(), job, 300);
    if (path == Path::Print) {
      EXPECT_EQ(s.result, ORVAN_E_TIMEOUT);
    } else {
      EXPECT_NE(s.result, ORVAN_OK);
      EXPECT_LT(s.end_ms, 100);
      if (path == Path::Channel) {
        EXPECT_EQ(s.close_result, ORVAN_OK);
      }
    }
    EXPECT_EQ(OpenFds(), fds);
  }
}

}  // namespace
}  // namespace orvan::test
