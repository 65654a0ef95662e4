// The handle-based interface through its shared library, against simulators
// on loopback: exact bytes, an error code for each cause, flags that agree
// with the legacy exports, and buffers that are never overrun. (Threads are
// in orvanprint_concurrency_tests.cpp, what needs a network of its own in
// orvanprint_netns_tests.cpp.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanNetPrn.h"
#include "OrvanPrint.h"
#include "net/strict_address.h"
#include "test_support.h"

namespace orvan::test {
namespace {

using sim::Bytes;

// Takes the low eight bits of one generator draw per byte. The caller's generator moves on, so two
// calls in a row give different bytes, while a fixed seed repeats the whole sequence from run to
// run.
Bytes Random(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// N is a running total since the simulator started, not a count of new connections, so a test that
// prints repeatedly passes 1, then 2, and so on. Waiting here before reading PrintConnections()
// means the last connection has ended and its bytes are complete. False after three seconds
// without reaching N.
bool ClosedBy(const sim::PrinterSim& p, int n) {
  return p.WaitFor([&] { return p.PrintClosed() >= n; }, 3000);
}

// ------------------------------------------------------------ addresses

// An oracle written apart from the parser: split the text on '.' and ':'
// with the standard library, check each field's digits and range.
bool OracleAccepts(const std::string& text, AddressUse use, std::string* dotted, int* port) {
  std::string host = text;
  std::string port_text;
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // A colon with nothing behind it is refused, unlike a text with no colon at all, which also
    // leaves port_text empty but ends up as port 9100.
    if (port_text.empty()) return false;
  }
  // The order of the checks matters: length and digits come before std::stoul, which would
  // otherwise throw on an empty or non-numeric field, or on one too large for it. "4294967377" is
  // refused for its ten digits and never converted, so it cannot wrap round to 81.
  auto plain_number = [](const std::string& f, std::size_t max_digits, unsigned long max) {
    if (f.empty() || f.size() > max_digits) return false;
    if (!std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // A lone "0" passes, but "00", "010" and "09100" do not: a leading zero is refused, not read
    // as octal or skipped.
    if (f.size() > 1 && f[0] == '0') return false;
    return std::stoul(f) <= max;
  };
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Empty fields are kept, so stray dots show up afterwards: "1..3.4" gives four fields with an
  // empty second one, and "1.2.3.4." gives five. The first fails the field check, the other the
  // count of four.
  for (;;) {
    const std::size_t dot = host.find('.', start);
    fields.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (fields.size() != 4) return false;
  for (const auto& f : fields)
    if (!plain_number(f, 3, 255)) return false;
  // The conversion runs only once plain_number has accepted the text, since || stops at the first
  // true operand. Port 0 passes plain_number and needs its own test.
  if (colon != std::string::npos && (!plain_number(port_text, 5, 65535) || std::stoul(port_text) == 0)) return false;
  if (host == "255.255.255.255" && use != AddressUse::Broadcast) return false;
  *dotted = host;
  *port = port_text.empty() ? 9100 : static_cast<int>(std::stoul(port_text));
  return true;
}

// Parses TEXT from a heap block of exactly its length and NUL, so that a
// read past the end shows under the sanitizers.
bool Parse(const std::string& text, AddressUse use, StrictAddress* out) {
  std::vector<char> exact(text.begin(), text.end());
  exact.push_back('\0');
  return ParseStrictAddress(exact.data(), 9100, use, out);
}

// Runs parser and oracle on the same text and requires the same verdict. An accepted text must
// also give the same address and port, and a refused one must leave the output as it was.
void ExpectAsOracle(const std::string& text, AddressUse use) {
  std::string dotted;
  int port = 0;
  const bool expected = OracleAccepts(text, use, &dotted, &port);
  StrictAddress got;
  // A marker value that shows whether a refused parse wrote to the result anyway.
  got.net_order = 0xDEADBEEF;
  const bool ok = Parse(text, use, &got);
  // A fatal failure returns from this helper only. The calling loop goes on to its next text, so
  // one run can report several disagreements.
  ASSERT_EQ(ok, expected) << "'" << text << "'";
  if (!ok) {
    EXPECT_EQ(got.net_order, 0xDEADBEEFu) << "'" << text << "': written although refused";
    return;
  }
  // inet_pton serves as a third opinion on the address. It writes network byte order, as net_order
  // holds, so the two compare without swapping.
  in_addr a;
  ASSERT_EQ(inet_pton(AF_INET, dotted.c_str(), &a), 1) << text;
  EXPECT_EQ(got.net_order, a.s_addr) << text;
  EXPECT_EQ(got.port, port) << text;
}

// The texts here are only parsed, never connected or sent to: the parser is
// a pure function over the text.
TEST(StrictAddress, Table) {
  // The verdicts are written by hand, so a mistake shared by the parser and the oracle still
  // shows: the loop below holds the parser against this column first and against the oracle
  // second.
  struct {
    const char* text;
    AddressUse use;
    bool ok;
  } const cases[] = {
      {"192.0.2.10", AddressUse::Printer, true},
      {"0.0.0.0", AddressUse::Printer, true},
      {"127.0.0.1:1", AddressUse::Printer, true},
      {"127.0.0.1:65535", AddressUse::Printer, true},
      {"255.255.255.254", AddressUse::Printer, true},
      {"255.255.255.255", AddressUse::Printer, false},
      {"255.255.255.255", AddressUse::Broadcast, true},
      {"255.255.255.255:3000", AddressUse::Broadcast, true},
      {"127.255.255.255", AddressUse::Broadcast, true},
      {"", AddressUse::Printer, false},
      {"127.1", AddressUse::Printer, false},
      {"127.0.1", AddressUse::Printer, false},
      {"2130706433", AddressUse::Printer, false},
      {"0x7f.0.0.1", AddressUse::Printer, false},
      {"0177.0.0.1", AddressUse::Printer, false},
      {"010.0.0.1", AddressUse::Printer, false},
      {"1.2.3.00", AddressUse::Printer, false},
      {"256.0.0.1", AddressUse::Printer, false},
      {"1.2.3.1000", AddressUse::Printer, false},
      {"1.2.3.4.5", AddressUse::Printer, false},
      {"1..3.4", AddressUse::Printer, false},
      {".1.2.3", AddressUse::Printer, false},
      {"1.2.3.4.", AddressUse::Printer, false},
      {"+1.2.3.4", AddressUse::Printer, false},
      {"1.2.3.-4", AddressUse::Printer, false},
      {" 1.2.3.4", AddressUse::Printer, false},
      {"1.2.3.4 ", AddressUse::Printer, false},
      {"1.2.3.4\n", AddressUse::Printer, false},
      {"1.2.3.4:", AddressUse::Printer, false},
      {"1.2.3.4:0", AddressUse::Printer, false},
      {"1.2.3.4:65536", AddressUse::Printer, false},
      {"1.2.3.4:09100", AddressUse::Printer, false},
      {"1.2.3.4:+80", AddressUse::Printer, false},
      {"1.2.3.4:80x", AddressUse::Printer, false},
      {"1.2.3.4::80", AddressUse::Printer, false},
      {"1.2.3.4:80:81", AddressUse::Printer, false},
      {"1.2.3.4:4294967377", AddressUse::Printer, false},  // 2^32 + 81
      {"1.2.3.4/24", AddressUse::Printer, false},
      {"1,2,3,4", AddressUse::Printer, false},
      {"localhost", AddressUse::Printer, false},
      {"::1", AddressUse::Printer, false},
  };
  for (const auto& c : cases) {
    StrictAddress a;
    EXPECT_EQ(Parse(c.text, c.use, &a), c.ok) << "'" << c.text << "'";
    ExpectAsOracle(c.text, c.use);
  }
  StrictAddress a;
  EXPECT_FALSE(ParseStrictAddress(nullptr, 9100, AddressUse::Printer, &a));
  // The earlier cases all pass 9100 as the default, so a parser with that number built in would
  // get through them. A different default shows that the argument is what counts.
  ASSERT_TRUE(ParseStrictAddress("192.0.2.10", 4000, AddressUse::Printer, &a));
  EXPECT_EQ(a.port, 4000) << "no port: the default given";
}

// Every prefix of good texts, and each with one character changed: what a
// truncated or mistyped address looks like.
TEST(StrictAddress, PrefixesAndOneCharacterChanges) {
  // The texts cover one-digit to three-digit fields, the highest port and the lowest, and an
  // address with no port.
  const char* const good[] = {"192.0.2.10:9100", "255.255.255.255:65535", "0.0.0.0:1", "10.200.30.4",
                              "127.0.0.1:4000"};
  const char kAlphabet[] = "0123456789.:x -";
  for (const char* g : good) {
    const std::string text = g;
    for (std::size_t n = 0; n <= text.size(); ++n)
      for (AddressUse use : {AddressUse::Printer, AddressUse::Broadcast}) ExpectAsOracle(text.substr(0, n), use);
    for (std::size_t i = 0; i < text.size(); ++i)
      for (const char* c = kAlphabet; *c; ++c) {
        std::string changed = text;
        changed[i] = *c;
        ExpectAsOracle(changed, AddressUse::Printer);
      }
  }
}

// ------------------------------------------------------------ exports

TEST(OrvanPrintLibrary, ExportsExactlyTheOrvanNames) {
  // Reads the dynamic symbol table of the built library itself, so a helper that leaks out of it
  // fails the test just as a missing function does.
  const std::string cmd = std::string("nm -D --defined-only ") + ORVAN_PRINT_LIBRARY + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    // The widths in the format are one less than the arrays, leaving room for the NUL. A line
    // counts only when it has all three fields: address, type and name.
    char addr[64], type[8], name[256];
    if (sscanf(line, "%63s %7s %255s", addr, type, name) == 3) names.insert(name);
  }
  // A nonzero exit means nm itself failed, for example because the library is not where the build
  // said. That stops the test before it turns into a confusing difference between name sets.
  ASSERT_EQ(pclose(p), 0);
  const std::set<std::string> expected = {"orvan_error_text", "orvan_version", "orvan_open",
                                          "orvan_send",       "orvan_close",   "orvan_print",
                                          "orvan_status",     "orvan_info",    "orvan_discover",
                                          "orvan_realtime_status", "orvan_channel_status",
                                          // the receipt composer (OrvanReceipt.h)
                                          "orvan_receipt_new", "orvan_receipt_free", "orvan_receipt_error",
                                          "orvan_receipt_encoding", "orvan_receipt_style", "orvan_receipt_size",
                                          "orvan_receipt_align", "orvan_receipt_text", "orvan_receipt_line",
                                          "orvan_receipt_rule", "orvan_receipt_feed", "orvan_receipt_barcode",
                                          "orvan_receipt_qr", "orvan_receipt_image", "orvan_receipt_cut",
                                          "orvan_receipt_drawer", "orvan_receipt_raw", "orvan_receipt_bytes",
                                          "orvan_receipt_unmapped", "orvan_receipt_from_json"};
  EXPECT_EQ(names, expected);
}

TEST(OrvanPrintLibrary, ErrorTextsAndVersion) {
  std::set<std::string> texts;
  // Relies on the codes being consecutive from ORVAN_OK to ORVAN_E_FILE. A new code added after
  // ORVAN_E_FILE is not visited until this bound and the count of 11 below change with it.
  for (int code = ORVAN_OK; code <= ORVAN_E_FILE; ++code) {
    ASSERT_NE(orvan_error_text(code), nullptr) << code;
    EXPECT_GT(std::strlen(orvan_error_text(code)), 0u) << code;
    texts.insert(orvan_error_text(code));
  }
  EXPECT_EQ(texts.size(), 11u) << "two codes share a text";
  // Unknown codes must still give a text, since callers may print whatever they hold, and it must
  // differ from the eleven known ones. The two extremes would expose a table lookup that checks
  // only one end of its range.
  for (int code : {-1, 11, 100, INT_MIN, INT_MAX}) {
    ASSERT_NE(orvan_error_text(code), nullptr) << code;
    EXPECT_EQ(texts.count(orvan_error_text(code)), 0u) << code << " reads like a known code";
  }
  EXPECT_STREQ(orvan_error_text(ORVAN_E_REFUSED), "connection refused");
  ASSERT_NE(orvan_version(), nullptr);
  EXPECT_STREQ(orvan_version(), ORVAN_VERSION_EXPECTED);
}

// ------------------------------------------------------------ printing

// The bytes as given, NULs and all, in one call, in many sends on one
// channel, and nothing at all for size 0.
TEST(OrvanPrint, ExactBytes) {
  std::mt19937 rng(12);
  Bytes every_value(256);
  for (int i = 0; i < 256; ++i) every_value[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  struct {
    const char* name;
    Bytes data;
  } const cases[] = {
      {"NULs at both ends", {0x00, 0x1D, 0x28, 0x6B, 0x00, 0x0A, 0x41, 0x00}},
      {"one NUL", {0x00}},
      {"ABC without its NUL", {'A', 'B', 'C'}},
      {"every byte value", every_value},
      {"4 MiB at random", Random(rng, 4u << 20)},
      {"nothing", {}},
  };
  // One simulator serves all the cases, so the connection count carries on from one to the next. A
  // print of size 0 counts as well: it connects and closes without sending a byte.
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  int connections = 0;
  for (const auto& c : cases) {
    const auto fds = OpenFds();
    ASSERT_EQ(orvan_print(printer->address().c_str(), c.data.data(), c.data.size(), 2000, 2000), ORVAN_OK) << c.name;
    // Must come before the comparison: orvan_print can return while the printer is still reading,
    // and the last record would then be short or belong to the case before.
    ASSERT_TRUE(ClosedBy(*printer, ++connections)) << c.name;
    EXPECT_EQ(printer->PrintConnections().back(), c.data) << c.name;
    EXPECT_EQ(OpenFds(), fds) << c.name;
  }

  // One channel, sends of every size from 0 up, in order, and a port given.
  const auto fds = OpenFds();
  OrvanChannel* ch = nullptr;
  ASSERT_EQ(orvan_open((printer->address() + ":9100").c_str(), 2000, 2000, &ch), ORVAN_OK);
  ASSERT_NE(ch, nullptr);
  // 20100 bytes, the sum of the sizes 0 to 200, so the sends below use up the block exactly.
  const Bytes all = Random(rng, 200 * 201 / 2);
  std::size_t at = 0;
  // The offset moves on by the size just sent before the size grows: offsets 0, 0, 1, 3 go with
  // sizes 0, 1, 2, 3. The last send starts at 19900 and takes 200 bytes. With the two steps
  // swapped, bytes would be skipped and the final read would run past the block.
  for (std::size_t size = 0; size <= 200; at += size, ++size)
    ASSERT_EQ(orvan_send(ch, all.data() + at, size), ORVAN_OK) << size;
  // A null pointer is accepted when the size is 0, on a channel that is still open.
  EXPECT_EQ(orvan_send(ch, nullptr, 0), ORVAN_OK);
  EXPECT_EQ(orvan_close(ch), ORVAN_OK);
  ASSERT_TRUE(ClosedBy(*printer, ++connections));
  EXPECT_EQ(printer->PrintConnections().back(), all);
  EXPECT_EQ(OpenFds(), fds);
}

// A channel's socket is not inherited by programs the caller starts.
TEST(OrvanPrint, ChannelSocketIsCloseOnExec) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  const auto before = OpenFds();
  OrvanChannel* ch = nullptr;
  ASSERT_EQ(orvan_open(printer->address().c_str(), 2000, 2000, &ch), ORVAN_OK);
  // The channel is opaque to its caller, so its socket is found as the one descriptor that was not
  // open before.
  std::set<int> added;
  for (int fd : OpenFds())
    if (!before.count(fd)) added.insert(fd);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(fcntl(*added.begin(), F_GETFD) & FD_CLOEXEC);
  orvan_close(ch);
  EXPECT_EQ(OpenFds(), before);
}

// ------------------------------------------------------------ error codes

struct Printers {
  std::unique_ptr<sim::PrinterSim> nothing;   // serves no port: every connect refused
  std::unique_ptr<sim::PrinterSim> stalled;   // never completes a handshake
  std::unique_ptr<sim::PrinterSim> silent;    // status and info never answer
  std::unique_ptr<sim::PrinterSim> closing;   // status closes without a word
  std::unique_ptr<sim::PrinterSim> resetting; // print and status reset
  std::unique_ptr<sim::PrinterSim> never_reads;
  std::unique_ptr<sim::PrinterSim> long_info; // a 1500-byte info reply
};

// Starts one simulator for each kind of fault. A simulator that fails to start leaves its pointer
// null, so the caller has to check them all before asking for an address.
Printers StartPrinters() {
  Printers p;
  sim::Config none;
  none.serve_print = none.serve_status = none.serve_info = false;
  p.nothing = StartSim(none);
  sim::Config stalled = StalledPrinter();
  stalled.serve_status = true;
  stalled.status_mode = sim::StatusMode::StallHandshake;
  p.stalled = StartSim(stalled);
  sim::Config silent;
  silent.status_mode = sim::StatusMode::Silent;
  silent.info_silent = true;
  p.silent = StartSim(silent);
  sim::Config closing;
  closing.status_mode = sim::StatusMode::CloseWithoutReply;
  p.closing = StartSim(closing);
  sim::Config resetting;
  resetting.status_mode = sim::StatusMode::Reset;
  resetting.print_mode = sim::PrintMode::ResetAfter;
  // The print payload is 32 MiB, so a reset after 64 KiB arrives while most of it is still unsent.
  resetting.close_after = 64 * 1024;
  p.resetting = StartSim(resetting);
  sim::Config never;
  never.print_mode = sim::PrintMode::NeverRead;
  // A small receive buffer fills early, after which the sender can make no more progress and its
  // time limit decides.
  never.print_receive_buffer = 4096;
  p.never_reads = StartSim(never);
  sim::Config long_info;
  long_info.use_info_raw = true;
  long_info.info_raw = Bytes(1500, 'x');
  p.long_info = StartSim(long_info);
  return p;
}

// One row of the error table: which call to make, where, and what must come back. The address is a
// function because the simulators' addresses are known only once they run, and it lets a row
// append a port of its own.
struct Call {
  const char* name;
  std::string (*address)(const Printers&);
  enum { Print, Status, Info } what;
  int error;
  // The time allowed includes min_ms and excludes max_ms.
  std::int64_t min_ms, max_ms;
};

// Built on first use and kept for the rest of the run, so the print rows share one 32 MiB block.
// The size matters: a payload that fitted into the socket buffers would be accepted by the kernel,
// and a printer that never reads would look like a success.
const std::vector<Bytes>& BigPayload() {
  static const std::vector<Bytes> big{Bytes(32u << 20, 'x')};
  return big;
}

// Makes the call with limits of 300 ms and returns its code for the caller to judge. What it
// checks itself is that a failed call leaves its outputs blank instead of holding old data.
int RunCall(const Call& c, const std::string& address) {
  switch (c.what) {
    case Call::Print: {
      const Bytes& big = BigPayload().front();
      return orvan_print(address.c_str(), big.data(), big.size(), 300, 300);
    }
    case Call::Status: {
      OrvanStatus st;
      // Filled with a nonzero pattern first, so an all-zero block afterwards proves that the call
      // cleared it.
      std::memset(&st, 0x5A, sizeof st);
      const int r = orvan_status(address.c_str(), 300, 300, &st);
      if (r != ORVAN_OK) {
        const OrvanStatus zero{};
        EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0) << c.name << ": status not all zero after an error";
      }
      return r;
    }
    case Call::Info: {
      // Starts with text in both buffers for the same reason: an empty string after an error must
      // have been written by the call.
      char first[8] = "old", second[8] = "old";
      const int r = orvan_info(address.c_str(), 300, first, sizeof first, second, sizeof second);
      if (r != ORVAN_OK) {
        EXPECT_STREQ(first, "") << c.name;
        EXPECT_STREQ(second, "") << c.name;
      }
      return r;
    }
  }
  return -1;
}

// Each code from the cause it names, in the time the limits allow, and no
// socket left behind.
TEST(OrvanErrors, EachCodeFromItsCause) {
  // Sending on a connection the peer has reset raises SIGPIPE by default, which would end the
  // calling program. The count at the end must be 0, so the error reaches the caller as a code
  // only.
  SigpipeCounter pipes;
  const Printers p = StartPrinters();
  ASSERT_TRUE(p.nothing && p.stalled && p.silent && p.closing && p.resetting && p.never_reads && p.long_info);
  // Rows that must wait out a 300 ms limit have a minimum of 290, a little slack for timer
  // rounding. Rows whose cause shows at once have a minimum of 0 and a maximum that only rules out
  // a long wait.
  const Call calls[] = {
      {"print refused", [](const Printers& q) { return q.nothing->address(); }, Call::Print, ORVAN_E_REFUSED, 0, 1000},
      {"status refused", [](const Printers& q) { return q.nothing->address(); }, Call::Status, ORVAN_E_REFUSED, 0, 1000},
      {"info refused (port unreachable)", [](const Printers& q) { return q.nothing->address(); }, Call::Info,
       ORVAN_E_REFUSED, 0, 1000},
      {"print handshake stalls", [](const Printers& q) { return q.stalled->address(); }, Call::Print,
       ORVAN_E_TIMEOUT, 290, 1500},
      {"status handshake stalls", [](const Printers& q) { return q.stalled->address(); }, Call::Status,
       ORVAN_E_TIMEOUT, 290, 1500},
      {"printer never reads", [](const Printers& q) { return q.never_reads->address(); }, Call::Print,
       ORVAN_E_TIMEOUT, 290, 5000},
      {"reset mid-send", [](const Printers& q) { return q.resetting->address(); }, Call::Print, ORVAN_E_CLOSED, 0,
       2000},
      {"status reset", [](const Printers& q) { return q.resetting->address(); }, Call::Status, ORVAN_E_CLOSED, 0,
       1000},
      {"status silent", [](const Printers& q) { return q.silent->address(); }, Call::Status, ORVAN_E_NO_REPLY, 290,
       1500},
      {"status closes without a word", [](const Printers& q) { return q.closing->address(); }, Call::Status,
       ORVAN_E_NO_REPLY, 0, 1000},
      {"info silent", [](const Printers& q) { return q.silent->address(); }, Call::Info, ORVAN_E_NO_REPLY, 290, 1500},
      {"info reply too long", [](const Printers& q) { return q.long_info->address(); }, Call::Info, ORVAN_E_PROTOCOL,
       0, 1000},
      {"print to a port nothing serves", [](const Printers& q) { return q.nothing->address() + ":9"; }, Call::Print,
       ORVAN_E_REFUSED, 0, 1000},
  };
  for (const Call& c : calls) {
    // Taken anew for each call, so a leaked socket is reported under the name of the row that left
    // it.
    const auto fds = OpenFds();
    Stopwatch t;
    EXPECT_EQ(RunCall(c, c.address(p)), c.error) << c.name;
    EXPECT_GE(t.ms(), c.min_ms) << c.name;
    EXPECT_LT(t.ms(), c.max_ms) << c.name;
    EXPECT_EQ(OpenFds(), fds) << c.name;
  }
  EXPECT_EQ(pipes.count(), 0);
}

// Texts that are not addresses, and missing pointers: refused before any
// socket exists.
TEST(OrvanErrors, BadTextsAndArguments) {
  const auto fds = OpenFds();
  char first[4], second[4];
  OrvanStatus st;
  OrvanChannel* ch = reinterpret_cast<OrvanChannel*>(&st);  // must come back NULL
  for (const char* bad : {"", "127.1", "printer-by-name", "255.255.255.255", "127.0.0.1:0", "127.0.0.1:70000",
                          "127.0.0.01", " 127.0.0.1"}) {
    EXPECT_EQ(orvan_open(bad, 100, 100, &ch), ORVAN_E_ADDRESS) << bad;
    EXPECT_EQ(ch, nullptr) << bad;
    EXPECT_EQ(orvan_print(bad, "x", 1, 100, 100), ORVAN_E_ADDRESS) << bad;
    EXPECT_EQ(orvan_status(bad, 100, 100, &st), ORVAN_E_ADDRESS) << bad;
    EXPECT_EQ(orvan_info(bad, 100, first, sizeof first, second, sizeof second), ORVAN_E_ADDRESS) << bad;
  }
  for (const char* bad : {"", "127.255.255", "255.255.255.255:0", "broadcast"})
    EXPECT_EQ(orvan_discover(bad, 100, nullptr, nullptr, nullptr), ORVAN_E_ADDRESS) << bad;

  // Each call from here to the last orvan_info has a single bad argument and is otherwise well
  // formed, so the code returned can come only from that one.
  EXPECT_EQ(orvan_open(nullptr, 100, 100, &ch), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_open("127.0.0.1", 100, 100, nullptr), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_send(nullptr, "x", 1), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_print("127.0.0.1", nullptr, 1, 100, 100), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_print(nullptr, "x", 1, 100, 100), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_status("127.0.0.1", 100, 100, nullptr), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_status(nullptr, 100, 100, &st), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_info(nullptr, 100, first, sizeof first, second, sizeof second), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_info("127.0.0.1", 100, nullptr, 4, second, sizeof second), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_info("127.0.0.1", 100, first, sizeof first, nullptr, 4), ORVAN_E_ARGUMENT);
  // A size of 0 is an error even with a good pointer, since the buffer could not hold so much as
  // the closing NUL.
  EXPECT_EQ(orvan_info("127.0.0.1", 100, first, 0, second, sizeof second), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_info("127.0.0.1", 100, first, sizeof first, second, 0), ORVAN_E_ARGUMENT);
  EXPECT_EQ(orvan_close(nullptr), ORVAN_OK);
  EXPECT_EQ(OpenFds(), fds);
}

// After an error the channel is closed on the wire; every later send is
// ORVAN_E_CLOSED, whatever its size, and the close still frees it.
TEST(OrvanErrors, SendsAfterAnErrorAreClosed) {
  sim::Config c;
  c.print_mode = sim::PrintMode::ResetAfter;
  c.close_after = 1000;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  SigpipeCounter pipes;
  const auto fds = OpenFds();
  OrvanChannel* ch = nullptr;
  ASSERT_EQ(orvan_open(printer->address().c_str(), 2000, 2000, &ch), ORVAN_OK);
  const Bytes block(64 * 1024, 'y');
  int first_error = ORVAN_OK;
  // The first sends may still succeed: the kernel takes the bytes before the printer's reset comes
  // back. The loop therefore goes on to the first error, for at most 200 blocks or 12.5 MiB.
  for (int i = 0; i < 200 && first_error == ORVAN_OK; ++i) first_error = orvan_send(ch, block.data(), block.size());
  EXPECT_EQ(first_error, ORVAN_E_CLOSED);
  // Checked before orvan_close, because the failing send itself has to give up the socket; the
  // close afterwards only has the channel left to free.
  EXPECT_EQ(OpenFds(), fds) << "the failed send left its socket open";
  EXPECT_EQ(orvan_send(ch, block.data(), block.size()), ORVAN_E_CLOSED);
  EXPECT_EQ(orvan_send(ch, "z", 1), ORVAN_E_CLOSED);
  // On an open channel this same call returns ORVAN_OK, so the channel's state is looked at before
  // the size.
  EXPECT_EQ(orvan_send(ch, nullptr, 0), ORVAN_E_CLOSED);
  EXPECT_EQ(orvan_close(ch), ORVAN_OK);
  EXPECT_EQ(printer->PrintAccepted(), 1) << "a later send reconnected";
  EXPECT_EQ(pipes.count(), 0);
  EXPECT_EQ(OpenFds(), fds);
}

// Limits of 0 or less are the defaults, not "no wait": the connect default
// of three seconds, measured against a handshake that never completes.
TEST(OrvanErrors, LimitsOfZeroOrLessAreTheDefaults) {
  auto stalled = StartSim(StalledPrinter());
  ASSERT_TRUE(stalled);
  // The limit is passed for both connecting and sending, but the handshake never completes, so
  // only the connect default is measured.
  for (int limit : {0, -1}) {
    Stopwatch t;
    EXPECT_EQ(orvan_print(stalled->address().c_str(), "x", 1, limit, limit), ORVAN_E_TIMEOUT) << limit;
    EXPECT_GE(t.ms(), 2900) << limit;
    EXPECT_LT(t.ms(), 4500) << limit;
  }
}

// Signals do not cut a reply wait short, nor stretch it.
TEST(OrvanErrors, SignalsDuringTheReplyWaitKeepItsLimit) {
  sim::Config c;
  c.status_mode = sim::StatusMode::Silent;
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  OrvanStatus st;
  Stopwatch t;
  int result, hits;
  {
    // The storm lives only in this block, so its signals end with the call under test, and its
    // count is read before it goes.
    SignalStorm storm(5);
    result = orvan_status(printer->address().c_str(), 1000, 600, &st);
    hits = storm.delivered();
  }
  EXPECT_EQ(result, ORVAN_E_NO_REPLY);
  // Shows that signals really did arrive during the call; without them the time bounds below would
  // prove nothing about interruptions.
  EXPECT_GT(hits, 10);
  EXPECT_GE(t.ms(), 590);
  EXPECT_LT(t.ms(), 2000);
}

// ------------------------------------------------------------ status

// The flags, the hex and the reply agree with the legacy exports for the
// same reply, over many replies drawn at random (seeded, so a failure
// repeats).
TEST(OrvanStatusFlags, AgreeWithTheLegacyFlagFunctions) {
  using Legacy = std::int32_t(ORVAN_CALL*)(std::int32_t);
  const struct {
    unsigned bit;
    Legacy fn;
  } flags[] = {
      {ORVAN_FLAG_UNUSUAL, IsSingularity},       {ORVAN_FLAG_PAPER_END, IsPaperEnd},
      {ORVAN_FLAG_PAPER_NEAR_END, IsPaperNearEnd}, {ORVAN_FLAG_COVER_OPEN, IsCoverOpen},
      {ORVAN_FLAG_DRAWER_OPEN, IsCashdrawerOpen}, {ORVAN_FLAG_CUTTER_ERROR, IsCuterError},
      {ORVAN_FLAG_BUSY, PrinterBusy},            {ORVAN_FLAG_FEED_KEY, RunFeedKey},
      {ORVAN_FLAG_RECOVERABLE, ExistRestoreError}, {ORVAN_FLAG_AUTO_RECOVERABLE, ExistAutoRestoreError},
  };
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  const auto fds = OpenFds();
  std::mt19937 rng(20240612);
  const std::size_t sizes[] = {1, 2, 3, 4, 8, 64, 1023, 1024};
  // Collect the flags seen set and seen clear over all rounds. Both must end with all ten bits,
  // otherwise a flag that never changed would agree with its legacy function without being tested.
  unsigned seen_set = 0, seen_clear = 0;
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
    const Bytes reply = Random(rng, n);
    printer->SetStatusReply(reply);
    // Two hex digits for each of at most 1024 bytes, and the NUL.
    char legacy_hex[2 * 1024 + 1] = {};
    // Has to come before the flag functions in every round: they are given no reply, so they
    // answer from the one this call received. The number passed to them below is just the round,
    // and the answers must agree whatever it is.
    ASSERT_EQ(KasoNetGetStatus(printer->address().c_str(), legacy_hex, 2, 2), 1) << round;
    OrvanStatus st;
    ASSERT_EQ(orvan_status(printer->address().c_str(), 2000, 2000, &st), ORVAN_OK) << round;
    ASSERT_EQ(st.reply_size, static_cast<int>(n)) << round;
    EXPECT_EQ(Bytes(st.reply, st.reply + n), reply) << round;
    EXPECT_TRUE(std::all_of(st.reply + n, st.reply + sizeof st.reply, [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(std::string(st.hex), std::string(legacy_hex)) << round;
    for (const auto& f : flags) {
      EXPECT_EQ((st.flags & f.bit) != 0, f.fn(round) == 1) << "round " << round << ", flag " << f.bit;
      (st.flags & f.bit ? seen_set : seen_clear) |= f.bit;
    }
    // The ten flags fill bits 0 to 9, and no bit above them may be set.
    EXPECT_EQ(st.flags & ~0x3FFu, 0u) << round;
  }
  EXPECT_EQ(seen_set, 0x3FFu) << "some flag was never set";
  EXPECT_EQ(seen_clear, 0x3FFu) << "some flag was never clear";
  EXPECT_EQ(OpenFds(), fds);
}

// The status block is written within itself, whatever the reply's size; a
// reply longer than 1024 bytes fills it exactly.
TEST(OrvanStatusBuffers, NeverOverrun) {
  // Places the status block between two filled areas, so a write just before or just after it
  // changes a byte that is checked.
  struct Guarded {
    unsigned char before[64];
    OrvanStatus status;
    unsigned char after[64];
  };
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  std::mt19937 rng(7);
  // The sizes lie below, at and above the 1024 bytes the block can hold. A reply of 1500 bytes is
  // cut, not refused: reply_size is 1024 and the hex text is 2048 characters long.
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{511}, std::size_t{1023}, std::size_t{1024},
                        std::size_t{1500}, std::size_t{5000}}) {
    const Bytes reply = Random(rng, n);
    printer->SetStatusReply(reply);
    Guarded g;
    std::memset(&g, 0xC3, sizeof g);
    ASSERT_EQ(orvan_status(printer->address().c_str(), 2000, 2000, &g.status), ORVAN_OK) << n;
    const std::size_t got = std::min<std::size_t>(n, 1024);
    ASSERT_EQ(g.status.reply_size, static_cast<int>(got)) << n;
    EXPECT_EQ(Bytes(g.status.reply, g.status.reply + got), Bytes(reply.begin(), reply.begin() + static_cast<long>(got)));
    EXPECT_EQ(std::strlen(g.status.hex), 2 * got) << n;
    EXPECT_TRUE(std::all_of(std::begin(g.before), std::end(g.before), [](unsigned char b) { return b == 0xC3; })) << n;
    EXPECT_TRUE(std::all_of(std::begin(g.after), std::end(g.after), [](unsigned char b) { return b == 0xC3; })) << n;
  }
}

// ------------------------------------------------------------ device information

// A full-size reply with no NUL after the first text: the longest texts a
// reply can carry, 810 and 778 characters.
Bytes LongestTexts() {
  // The letters repeat every 26 bytes, so a text read from a slightly wrong offset starts with the
  // wrong letter: byte 214 is 'G' and byte 246 is 'M'.
  Bytes b(1024, 0);
  for (std::size_t i = 64; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>('A' + i % 26);
  return b;
}

// Every size, small and large, gets the texts cut to fit and a NUL, and
// nothing past it is written.
TEST(OrvanInfo, TextsCutToFitAndBuffersNeverOverrun) {
  sim::Config c;
  c.use_info_raw = true;
  c.info_raw = LongestTexts();
  auto printer = StartSim(c);
  ASSERT_TRUE(printer);
  // The texts start at bytes 214 and 246 of the reply. With no NUL between them the first runs on
  // through the second to the end, which gives 1024 - 214 = 810 and 1024 - 246 = 778 characters.
  const std::string first_full(c.info_raw.begin() + 214, c.info_raw.end());
  const std::string second_full(c.info_raw.begin() + 246, c.info_raw.end());
  ASSERT_EQ(first_full.size(), 810u);
  ASSERT_EQ(second_full.size(), 778u);
  constexpr std::size_t kGuard = 32;
  const auto fds = OpenFds();
  // Sizes are tried on both sides of each exact fit: 779 holds the 778 characters of the second
  // text and its NUL, 811 the 810 of the first. A size of 1 leaves room for the NUL alone.
  for (std::size_t size : {1, 2, 3, 16, 100, 777, 778, 779, 780, 810, 811, 812, 2000}) {
    // Size 1 goes with 2000 and size 2000 with 1, so a call that mixed up the two sizes would
    // overrun the smaller buffer or cut the wrong text.
    const std::size_t other = 2001 - size;  // the other buffer's size runs the other way
    std::vector<char> first(size + kGuard, '#'), second(other + kGuard, '#');
    ASSERT_EQ(orvan_info(printer->address().c_str(), 2000, first.data(), size, second.data(), other), ORVAN_OK)
        << size;
    EXPECT_EQ(std::string(first.data()), first_full.substr(0, size - 1)) << size;
    EXPECT_EQ(std::string(second.data()), second_full.substr(0, other - 1)) << size;
    // The first position the call must leave alone, just after the NUL. For size 100 that is 100,
    // where the guard begins; for size 2000 it is 811, so the unused rest of a large buffer must
    // keep its '#' too.
    const std::size_t first_end = std::min(size - 1, first_full.size()) + 1;
    const std::size_t second_end = std::min(other - 1, second_full.size()) + 1;
    EXPECT_TRUE(std::all_of(first.begin() + static_cast<long>(first_end), first.end(), [](char x) { return x == '#'; }))
        << size;
    EXPECT_TRUE(
        std::all_of(second.begin() + static_cast<long>(second_end), second.end(), [](char x) { return x == '#'; }))
        << size;
  }
  EXPECT_EQ(OpenFds(), fds);
}

// Short or texts-less replies are still answers: empty texts, ORVAN_OK.
TEST(OrvanInfo, ShortRepliesGiveEmptyTexts) {
  // The expected texts follow from where they start, bytes 214 and 246. A 100-byte reply reaches
  // neither, and one that ends at 230 holds the short first text but nothing of the second.
  struct {
    const char* name;
    Bytes reply;
    const char* first;
    const char* second;
  } const cases[] = {
      {"empty datagram", {}, "", ""},
      {"100 bytes", Bytes(100, 'q'), "", ""},
      {"ends inside the first text", sim::MakeInfoReply("192.0.2.7", "Orvan", "ORV-80", 230), "Orvan", ""},
      {"the usual texts", sim::MakeInfoReply("192.0.2.7", "Orvan", "ORV-80"), "Orvan", "ORV-80"},
  };
  for (const auto& c : cases) {
    sim::Config cfg;
    cfg.use_info_raw = true;
    cfg.info_raw = c.reply;
    auto printer = StartSim(cfg);
    ASSERT_TRUE(printer);
    char first[64], second[64];
    // With no NUL in either buffer beforehand, an empty result proves that the call wrote one.
    std::memset(first, '#', sizeof first);
    std::memset(second, '#', sizeof second);
    ASSERT_EQ(orvan_info(printer->address().c_str(), 2000, first, sizeof first, second, sizeof second), ORVAN_OK)
        << c.name;
    EXPECT_STREQ(first, c.first) << c.name;
    EXPECT_STREQ(second, c.second) << c.name;
    // The simulator is new for each case, so this is everything it was sent: a single two-byte
    // request. A short reply must not make the call ask again.
    EXPECT_EQ(printer->InfoRequestBytes(), std::vector<Bytes>{Bytes({'B', 'G'})}) << c.name;
  }
}

}  // namespace
}  // namespace orvan::test
