// The printer's state: the status names, the state file a person or a test
// writes while the simulator runs, and the pause of the print service while
// the paper is out or the cover open.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim_impl.h"

namespace orvan::sim {

namespace {

// The bits that stop a printer, as the status codec reads them: IsPaperEnd
// is byte 2 & 0x0C, IsCoverOpen byte 0 & 0x20. Kept here rather than taken
// from the codec so that the simulator stays independent of the library it
// tests; a test holds the two to agree.
constexpr std::size_t kPaperEndByte = 2;
constexpr std::uint8_t kPaperEndMask = 0x0C;
constexpr std::size_t kCoverOpenByte = 0;
constexpr std::uint8_t kCoverOpenMask = 0x20;

bool PaperOut(const Bytes& r) { return r.size() > kPaperEndByte && (r[kPaperEndByte] & kPaperEndMask) != 0; }
bool CoverOpen(const Bytes& r) { return r.size() > kCoverOpenByte && (r[kCoverOpenByte] & kCoverOpenMask) != 0; }

std::string WhyStopped(const Bytes& r) {
  if (PaperOut(r) && CoverOpen(r)) return "paper out, cover open";
  return PaperOut(r) ? "paper out" : "cover open";
}

// "paper-end (16000C00)" for a reply that has a name, else its hex.
std::string Describe(const Bytes& reply) {
  for (const auto& [name, bytes] : StatusPresets())
    if (bytes == reply) return name + " (" + detail::Hex(reply, 2048) + ")";
  return detail::Hex(reply);
}

std::string Trim(const std::string& s) {
  const char* space = " \t\r\n\f\v";
  const auto from = s.find_first_not_of(space);
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(space) - from + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A state file is a few bytes; anything much longer is not one.
constexpr std::size_t kStateFileMax = 16384;

// 0 with *text, or the errno of the failure (EFBIG when too long). Plain
// reads, so that a folder in the file's place fails as it should.
int ReadSmall(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string s;
  char buf[4096];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
    if (s.size() > kStateFileMax) {
      err = EFBIG;
      break;
    }
  }
  ::close(fd);
  if (err == 0) *text = std::move(s);
  return err;
}

}  // namespace

const std::map<std::string, Bytes>& StatusPresets() {
  static const std::map<std::string, Bytes> kPresets = {
      {"fine", {0x16, 0x00, 0x00, 0x00}},         {"paper-near-end", {0x16, 0x00, 0x03, 0x00}},
      {"paper-end", {0x16, 0x00, 0x0C, 0x00}},    {"cover-open", {0x36, 0x00, 0x00, 0x00}},
      {"cutter-error", {0x16, 0x08, 0x00, 0x00}}, {"drawer-open", {0x12, 0x00, 0x00, 0x00}},
      {"busy", {0x1E, 0x00, 0x00, 0x00}},
  };
  return kPresets;
}

bool ParseState(const std::string& text, Bytes* reply, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const std::string t = Trim(text);
  if (t.empty()) return fail("empty");
  const auto preset = StatusPresets().find(t);
  if (preset != StatusPresets().end()) {
    *reply = preset->second;
    return true;
  }
  std::size_t from = 0;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) from = 2;
  std::string digits;
  for (std::size_t i = from; i < t.size(); ++i) {
    const char c = t[i];
    if (c == ' ' || c == ':' || c == '\t') continue;
    if (HexDigit(c) < 0) return fail("'" + t + "' is neither a status name nor hex");
    digits += c;
  }
  Bytes out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(HexDigit(digits[i]) << 4 | HexDigit(digits[i + 1])));
  if (digits.size() % 2 != 0 || out.empty()) return fail("'" + t + "' is not hex, two digits a byte");
  if (out.size() > 2048) return fail("more than 2048 bytes");
  *reply = std::move(out);
  return true;
}

bool StopsPrinting(const Bytes& reply) { return PaperOut(reply) || CoverOpen(reply); }

namespace {

// One flag of the status service's layout and where the real-time reply
// holds it: reply n's `to` bits are set when the state's byte `byte` has
// any of `mask` (or, with `when_clear`, none of them). Both readings of one
// state give the same flags; a test holds them to the status codec.
struct BitMove {
  std::size_t byte;
  std::uint8_t mask;
  bool when_clear;
  int reply;
  std::uint8_t to;
};

constexpr BitMove kRealtimeBits[] = {
    {0, 0x04, false, 1, 0x04},  // drawer pin 3, as it is: clear reads as the drawer open
    {0, 0x08, false, 1, 0x08},  // busy: offline
    {0, 0x10, true, 2, 0x40},   // unusual: an error state
    {0, 0x20, false, 2, 0x04},  // cover open
    {0, 0x40, false, 2, 0x08},  // paper fed by the feed key
    {1, 0x08, false, 3, 0x08},  // cutter error
    {1, 0x20, false, 3, 0x04},  // recoverable: a mechanical error
    {1, 0x40, false, 3, 0x40},  // automatically recoverable
    {2, 0x03, false, 4, 0x0C},  // paper near its end
    {2, 0x0C, false, 4, 0x20},  // paper end
};

std::uint8_t StateByte(const Bytes& reply, std::size_t i) { return i < reply.size() ? reply[i] : 0; }

}  // namespace

std::uint8_t RealtimeStatusByte(const Bytes& reply, int n) {
  std::uint8_t b = 0x12;
  for (const BitMove& m : kRealtimeBits) {
    const bool any = (StateByte(reply, m.byte) & m.mask) != 0;
    if (m.reply == n && any != m.when_clear) b |= m.to;
  }
  return b;
}

Bytes AutomaticStatusFrame(const Bytes& reply) {
  Bytes f(4);
  for (std::size_t i = 0; i < 4; ++i) f[i] = StateByte(reply, i);
  f[0] = static_cast<std::uint8_t>((f[0] & ~0x83) | 0x10);
  for (std::size_t i = 1; i < 4; ++i) f[i] = static_cast<std::uint8_t>(f[i] & ~0x90);
  return f;
}

void PrinterSim::Impl::ApplyState(const Bytes& reply, bool rule, const std::string& source) {
  // Held to the last frame's send: frames leave in the order of the states.
  std::lock_guard<std::mutex> framing(frames_mu);
  bool was = false, now = false;
  std::vector<PrintSession*> told;
  {
    // Alone: no print reader is between its check and its count.
    std::unique_lock<std::shared_mutex> alone(state_mu);
    std::lock_guard<std::mutex> lock(mu);
    if (rule) state_rules_print = true;
    if (cfg->status_reply != reply) told = automatic_status;
    cfg->status_reply = reply;
    was = print_paused;
    now = cfg->serve_print && state_rules_print && StopsPrinting(reply);
    // Logged before anyone can see the change, so that whoever sees the
    // service paused or resumed also finds the line that says so.
    if (!source.empty()) Log("state: " + Describe(reply) + ", " + source);
    if (now && !was) Log("print: " + WhyStopped(reply) + ": reading paused");
    if (was && !now) Log("print: reading resumed");
    print_paused = now;
    changed.notify_all();
  }
  if (told.empty()) return;
  // Every connection that asked for automatic status hears of the change;
  // one whose peer reads nothing does not hold up the others, nor the
  // change.
  const Bytes frame = AutomaticStatusFrame(reply);
  for (PrintSession* s : told) {
    SendReply(*s, frame.data(), frame.size(), 0);
    Log("print: connection " + std::to_string(s->number) + ": automatic status " + detail::Hex(frame));
  }
}

void PrinterSim::Impl::ReadStateFile() {
  const std::string& path = cfg->state_file;
  std::lock_guard<std::mutex> file_lock(file_mu);
  std::string text;
  const int err = ReadSmall(path, &text);
  if (err != 0) {
    if (!file_failed) {
      file_failed = true;
      Log("state: cannot read " + path + ": " + std::strerror(err) + "; keeping " + Describe(StatusReplyNow()));
    }
    return;
  }
  if (file_failed) {
    file_failed = false;
    // Read again: a state written while it was gone is taken afresh.
    file_applied.clear();
  }
  const std::string t = Trim(text);
  if (t == file_applied) return;
  Bytes reply;
  std::string why;
  if (!ParseState(t, &reply, &why)) {
    if (t != file_refused) {
      file_refused = t;
      Log("state: " + path + ": " + why + "; keeping " + Describe(StatusReplyNow()));
    }
    return;
  }
  file_applied = t;
  file_refused.clear();
  ApplyState(reply, true, "from " + path);
}

void PrinterSim::Impl::WatchStateFile() {
  const int every = cfg->state_poll_ms > 0 ? cfg->state_poll_ms : 50;
  while (Sleep(every)) ReadStateFile();
}

}  // namespace orvan::sim
