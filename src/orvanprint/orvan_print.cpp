// The handle-based interface: each function checks its arguments, parses its
// address strictly, and runs the same core steps as the legacy exports with
// its own limits and its own per-call state. Nothing here outlives a call
// but a channel, which belongs to its caller.
#include "OrvanPrint.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "discovery/device_info.h"
#include "discovery/reply_text.h"
#include "errors.h"
#include "net/deadline.h"
#include "net/socket_layer.h"
#include "net/strict_address.h"
#include "net/timed_connect.h"
#include "print/print_channel.h"
#include "status/realtime_codec.h"
#include "status/status_codec.h"
#include "status/status_query.h"

#ifndef ORVAN_VERSION_TEXT
// Used when the build defines no version text of its own.
#define ORVAN_VERSION_TEXT "0.0.0"
#endif

using orvan::Outcome;
namespace net = orvan::net;

struct OrvanChannel {
  net::Socket socket = net::kNoSocket;
  // The send limit, which also bounds the wait at the end, counted from
  // the last send that returned (or the open).
  std::uint32_t send_ms = 0;
  net::Clock::time_point last_send;
  // The real-time queries sent (in jobs too) whose answers have not been
  // seen: orvan_channel_status expects them ahead of its own.
  orvan::status::RealtimeQueryCounter queries;
};

namespace {

// Limits in milliseconds that stand in when a caller passes zero or less.
constexpr int kDefaultConnectMs = 3000;
constexpr int kDefaultSendMs = 10000;
constexpr int kDefaultReplyMs = 5000;
constexpr int kDefaultRealtimeMs = 1000;
constexpr int kDefaultInfoMs = 3000;
constexpr int kDefaultDiscoverMs = 3000;

// The status exchange writes straight into OrvanStatus.reply, so the public array and the core's
// reply size have to agree.
static_assert(sizeof(OrvanStatus::reply) == orvan::status::kReplySize, "a status reply fills OrvanStatus.reply");
static_assert(sizeof(OrvanStatus::hex) == 2 * orvan::status::kReplySize + 1, "two characters a byte and a NUL");
// The core's flag words are stored in OrvanStatus.flags without translation. That works just as
// long as the public masks and the core's numbering match; renumbering one side alone stops the
// build here.
static_assert(ORVAN_FLAG_UNUSUAL == 1u << static_cast<int>(orvan::status::Flag::Singularity) &&
                  ORVAN_FLAG_PAPER_END == 1u << static_cast<int>(orvan::status::Flag::PaperEnd) &&
                  ORVAN_FLAG_PAPER_NEAR_END == 1u << static_cast<int>(orvan::status::Flag::PaperNearEnd) &&
                  ORVAN_FLAG_COVER_OPEN == 1u << static_cast<int>(orvan::status::Flag::CoverOpen) &&
                  ORVAN_FLAG_DRAWER_OPEN == 1u << static_cast<int>(orvan::status::Flag::CashdrawerOpen) &&
                  ORVAN_FLAG_CUTTER_ERROR == 1u << static_cast<int>(orvan::status::Flag::CuterError) &&
                  ORVAN_FLAG_BUSY == 1u << static_cast<int>(orvan::status::Flag::PrinterBusy) &&
                  ORVAN_FLAG_FEED_KEY == 1u << static_cast<int>(orvan::status::Flag::RunFeedKey) &&
                  ORVAN_FLAG_RECOVERABLE == 1u << static_cast<int>(orvan::status::Flag::ExistRestoreError) &&
                  ORVAN_FLAG_AUTO_RECOVERABLE ==
                      1u << static_cast<int>(orvan::status::Flag::ExistAutoRestoreError),
              "each flag's bit is the core's flag number");
static_assert(ORVAN_FLAG_UNRECOVERABLE == 1u << orvan::status::kUnrecoverableBit, "the eleventh flag's bit");

// Zero and negative values both choose the fallback, so a caller cannot ask for no wait:
// OrDefault(0, 3000) and OrDefault(-1, 3000) give 3000, while OrDefault(250, 3000) gives 250. With
// the positive defaults above the result is positive, which lets callers cast it to an unsigned
// type without changing its value.
int OrDefault(int ms, int fallback) { return ms > 0 ? ms : fallback; }

// The socket layer is started once, on the first call that needs it, and
// left started for the life of the process. Winsock counts its starts, and
// the cleanup that brings the count to zero closes every socket the process
// has: a start and a cleanup around each call would leave the count to
// threads racing (Wine's count is not safe across threads, and one thread's
// cleanup there took another's socket mid-query). A failed start is tried
// again by the next call.
bool LayerReady() {
  static std::atomic<bool> started{false};
  // The common path takes no lock. The acquire load pairs with the release store below, so a
  // thread that reads true also sees the effects of the start.
  if (started.load(std::memory_order_acquire)) return true;
  static std::mutex starting;
  std::lock_guard<std::mutex> lock(starting);
  // Checked again under the lock, since another thread may have finished the start while this one
  // waited. The flag is set after a successful start, so a failure leaves it false for the next
  // caller. Relaxed loads are enough here because the mutex already orders them.
  if (!started.load(std::memory_order_relaxed) && net::StartLayer(orvan::kOperationLayerVersion))
    started.store(true, std::memory_order_release);
  return started.load(std::memory_order_relaxed);
}

// The state of one discovery: the address texts seen so far and where to
// report a new one.
struct Finds {
  // Owns the texts whose pointers go to the callback. A set's elements do not move when others are
  // added, so those pointers hold until the discovery returns.
  std::set<std::string> seen;
  OrvanFound found = nullptr;
  void* context = nullptr;
  bool out_of_memory = false;
};

// Called by Listen for a datagram, with the Finds that Discover passed as context. Returning true
// goes on with the search; false asks for it to stop.
bool OnReply(void* context, const orvan::discovery::DeviceInfoReply& datagram, std::size_t size) {
  auto* finds = static_cast<Finds*>(context);
  const orvan::discovery::Text t = orvan::discovery::ReplyText(datagram, size, orvan::discovery::kAddressOffset);
  if (t.size == 0) return true;  // a reply that names no address reports nothing
  try {
    // The set removes duplicates: a second datagram naming the same address leaves added.second
    // false, and the callback is not called again. The text is built from pointer and length, so
    // it needs no terminating NUL in the datagram. Without a callback the address is still stored,
    // and so counted.
    const auto added = finds->seen.emplace(t.data, t.size);
    if (added.second && finds->found != nullptr) finds->found(added.first->c_str(), finds->context);
  } catch (const std::bad_alloc&) {
    // The return value cannot carry a reason, so the flag tells Discover why the search stopped.
    finds->out_of_memory = true;
    return false;
  }
  return true;
}

int Open(const char* address, int connect_ms, int send_ms, OrvanChannel** channel) {
  if (channel == nullptr) return ORVAN_E_ARGUMENT;
  *channel = nullptr;
  if (address == nullptr) return ORVAN_E_ARGUMENT;
  orvan::StrictAddress peer;
  if (!orvan::ParseStrictAddress(address, orvan::RawPrintPort, orvan::AddressUse::Printer, &peer))
    return ORVAN_E_ADDRESS;

  auto* ch = new (std::nothrow) OrvanChannel;
  if (ch == nullptr) return ORVAN_E_SYSTEM;
  if (!LayerReady()) {
    delete ch;
    return ORVAN_E_SYSTEM;
  }
  const orvan::ConnectRequest req =
      orvan::print::ChannelRequest(peer.port, OrDefault(connect_ms, kDefaultConnectMs),
                                   static_cast<std::uint32_t>(OrDefault(send_ms, kDefaultSendMs)));
  const int error = orvan::modern::ErrorOf(orvan::ConnectTo(req, peer.net_order, &ch->socket));
  if (error != ORVAN_OK) {
    delete ch;  // ConnectTo has closed the socket
    return error;
  }
  ch->send_ms = req.send_limit_ms;
  ch->last_send = net::Clock::now();
  *channel = ch;
  return ORVAN_OK;
}

int Send(OrvanChannel* channel, const void* data, std::size_t size) {
  if (channel == nullptr || (data == nullptr && size > 0)) return ORVAN_E_ARGUMENT;
  if (channel->socket == net::kNoSocket) return ORVAN_E_CLOSED;
  if (size == 0) return ORVAN_OK;
  const int error = orvan::modern::ErrorOf(
      orvan::print::SendOn(&channel->socket, static_cast<const char*>(data), size, 0, nullptr));
  if (error == ORVAN_OK) {
    channel->last_send = net::Clock::now();
    channel->queries.Sent(static_cast<const std::uint8_t*>(data), size);
  }
  return error;
}

int Close(OrvanChannel* channel) {
  if (channel == nullptr) return ORVAN_OK;
  // A connection that an error closed earlier has nothing left to end: that
  // error was the call's answer.
  const int error = channel->socket == net::kNoSocket
                        ? ORVAN_OK
                        : orvan::modern::ErrorOf(
                              orvan::print::EndOn(&channel->socket, channel->send_ms, channel->last_send));
  delete channel;
  return error;
}

// Asks over a connection of its own, on port 4000 unless the address names another. The caller's
// structure is zeroed before the address is looked at, and zeroed again if the query fails, so an
// error never comes with old or partial status.
int Status(const char* address, int connect_ms, int reply_ms, OrvanStatus* status) {
  if (status == nullptr) return ORVAN_E_ARGUMENT;
  std::memset(status, 0, sizeof *status);
  if (address == nullptr) return ORVAN_E_ARGUMENT;
  orvan::StrictAddress peer;
  if (!orvan::ParseStrictAddress(address, orvan::StatusPort, orvan::AddressUse::Printer, &peer))
    return ORVAN_E_ADDRESS;
  if (!LayerReady()) return ORVAN_E_SYSTEM;

  // One limit serves twice: in the connection request and as the wait of the exchange.
  const int wait_ms = OrDefault(reply_ms, kDefaultReplyMs);
  const orvan::ConnectRequest req = orvan::status::QueryRequest(
      peer.port, OrDefault(connect_ms, kDefaultConnectMs), static_cast<std::uint32_t>(wait_ms));
  net::Socket s = net::kNoSocket;
  Outcome out = orvan::ConnectTo(req, peer.net_order, &s);
  std::size_t n = 0;
  if (out.ok()) out = orvan::status::Exchange(s, wait_ms, status->reply, &n);
  int error = orvan::modern::ErrorOf(out);
  // An exchange can succeed with no bytes at all. Without this line such a reply would be reported
  // as a valid status with no flags set.
  if (error == ORVAN_OK && n == 0) error = ORVAN_E_NO_REPLY;  // closed without a word
  if (error != ORVAN_OK) {
    // The exchange was given status->reply itself, so a failed one may have left bytes there.
    std::memset(status, 0, sizeof *status);
    return error;
  }
  status->reply_size = static_cast<int>(n);
  status->flags = orvan::status::FlagBits(status->reply);
  orvan::status::HexEncode(status->reply, n, status->hex);
  // The terminator follows two characters a byte: n = 2 fills hex[0] to hex[3] and puts the NUL in
  // hex[4]. A full reply puts it in the array's last element, as the assertion on the size of hex
  // ensures.
  status->hex[2 * n] = '\0';
  return ORVAN_OK;
}

// Shared by the two realtime queries, which have both zeroed the structure beforehand. The array
// is taken by reference so that sizeof counts its bytes; a plain pointer parameter would give the
// size of a pointer.
void FillRealtime(const std::uint8_t (&replies)[orvan::status::kRealtimeReplies], OrvanStatus* status) {
  std::memcpy(status->reply, replies, sizeof replies);
  status->reply_size = orvan::status::kRealtimeReplies;
  status->flags = orvan::status::RealtimeFlagBits(replies);
  orvan::status::HexEncode(replies, sizeof replies, status->hex);
  status->hex[2 * sizeof replies] = '\0';
}

// Uses the print port, 9100 by default, rather than the status port, and the same kind of
// connection request as a print channel. The replies go to a local array and are copied out after
// success, so a failure leaves the zeroed structure as it is.
int RealtimeStatus(const char* address, int connect_ms, int reply_ms, OrvanStatus* status) {
  if (status == nullptr) return ORVAN_E_ARGUMENT;
  std::memset(status, 0, sizeof *status);
  if (address == nullptr) return ORVAN_E_ARGUMENT;
  orvan::StrictAddress peer;
  if (!orvan::ParseStrictAddress(address, orvan::RawPrintPort, orvan::AddressUse::Printer, &peer))
    return ORVAN_E_ADDRESS;
  if (!LayerReady()) return ORVAN_E_SYSTEM;

  // The reply limit bounds the query's send too: on a fresh connection
  // twelve bytes go out at once unless the printer takes nothing at all.
  const int wait_ms = OrDefault(reply_ms, kDefaultRealtimeMs);
  const orvan::ConnectRequest req = orvan::print::ChannelRequest(
      peer.port, OrDefault(connect_ms, kDefaultConnectMs), static_cast<std::uint32_t>(wait_ms));
  net::Socket s = net::kNoSocket;
  Outcome out = orvan::ConnectTo(req, peer.net_order, &s);
  std::uint8_t replies[orvan::status::kRealtimeReplies];
  if (out.ok()) out = orvan::print::RealtimeExchange(&s, wait_ms, replies);
  // Closed before the outcome is examined, so success and failure share the same cleanup.
  net::CloseSocket(s);
  const int error = orvan::modern::ErrorOf(out);
  if (error != ORVAN_OK) return error;
  FillRealtime(replies, status);
  return ORVAN_OK;
}

int ChannelStatus(OrvanChannel* channel, int reply_ms, OrvanStatus* status) {
  if (status == nullptr) return ORVAN_E_ARGUMENT;
  std::memset(status, 0, sizeof *status);
  if (channel == nullptr) return ORVAN_E_ARGUMENT;
  if (channel->socket == net::kNoSocket) return ORVAN_E_CLOSED;
  std::uint8_t replies[orvan::status::kRealtimeReplies];
  const int error = orvan::modern::ErrorOf(
      orvan::print::RealtimeExchange(&channel->socket, OrDefault(reply_ms, kDefaultRealtimeMs), replies,
                                     &channel->queries));
  // The query is a send too: the end's wait counts from it.
  if (channel->socket != net::kNoSocket) channel->last_send = net::Clock::now();
  if (error != ORVAN_OK) return error;
  FillRealtime(replies, status);
  return ORVAN_OK;
}

int Info(const char* address, int limit_ms, char* first, std::size_t first_size, char* second,
         std::size_t second_size) {
  // A size of zero is refused because even an empty result needs room for its NUL. Both buffers
  // are then emptied, so a later failure leaves two empty strings.
  if (first == nullptr || second == nullptr || first_size == 0 || second_size == 0) return ORVAN_E_ARGUMENT;
  first[0] = '\0';
  second[0] = '\0';
  if (address == nullptr) return ORVAN_E_ARGUMENT;
  orvan::StrictAddress peer;
  if (!orvan::ParseStrictAddress(address, orvan::InfoPort, orvan::AddressUse::Printer, &peer))
    return ORVAN_E_ADDRESS;
  if (!LayerReady()) return ORVAN_E_SYSTEM;

  // The one limit covers both the connection request and the exchange.
  const int wait_ms = OrDefault(limit_ms, kDefaultInfoMs);
  net::Socket s = net::kNoSocket;
  Outcome out = orvan::ConnectTo(orvan::discovery::InfoRequest(peer.port, wait_ms), peer.net_order, &s);
  orvan::discovery::DeviceInfoReply reply;
  std::size_t n = 0;
  if (out.ok()) out = orvan::discovery::InfoExchange(s, wait_ms, reply, &n);
  const int error = orvan::modern::ErrorOf(out);
  if (error != ORVAN_OK) return error;
  using orvan::discovery::ReplyText;
  orvan::discovery::CopyTextCut(ReplyText(reply, n, orvan::discovery::kFirstTextOffset), first, first_size);
  orvan::discovery::CopyTextCut(ReplyText(reply, n, orvan::discovery::kSecondTextOffset), second, second_size);
  return ORVAN_OK;
}

// Sends one broadcast, then collects answers on the same socket until Listen ends. The callback
// runs inside this call, on the caller's thread if Listen starts none, and both it and the count
// are optional.
int Discover(const char* broadcast, int wait_ms, OrvanFound found, void* context, int* count) {
  if (count != nullptr) *count = 0;
  orvan::StrictAddress to;
  // A null address means the limited broadcast, which the parser accepts here because the use is
  // Broadcast; the other functions ask for Printer and have it refused.
  if (!orvan::ParseStrictAddress(broadcast != nullptr ? broadcast : "255.255.255.255", orvan::InfoPort,
                                 orvan::AddressUse::Broadcast, &to))
    return ORVAN_E_ADDRESS;
  if (!LayerReady()) return ORVAN_E_SYSTEM;

  net::Socket s = net::kNoSocket;
  const Outcome sent = orvan::discovery::SendBroadcast(net::MakeAddress(to.net_order, to.port), &s);
  if (!sent.ok()) return orvan::modern::ErrorOf(sent);

  Finds finds;
  finds.found = found;
  finds.context = context;
  orvan::discovery::ListenRules rules;
  rules.wait_ms = OrDefault(wait_ms, kDefaultDiscoverMs);
  rules.one_deadline = true;
  rules.skip_too_long = true;  // one device's oversized datagram does not end the search
  const Outcome ended = orvan::discovery::Listen(s, rules, OnReply, &finds);
  net::CloseSocket(s);
  // Written before the errors are considered, so a search that ended badly still tells how many
  // distinct addresses it found.
  if (count != nullptr) *count = static_cast<int>(finds.seen.size());
  // Tested first, because Listen's outcome does not know that OnReply ran out of memory.
  if (finds.out_of_memory) return ORVAN_E_SYSTEM;
  return orvan::modern::ErrorOf(ended);
}

}  // namespace

// No C++ exception may cross into a C caller; the core throws none of its
// own, but memory can run out.
#define ORVAN_GUARD(call)        \
  try {                          \
    return call;                 \
  } catch (...) {                \
    return ORVAN_E_SYSTEM;       \
  }

extern "C" {

ORVAN_EXPORT const char* ORVAN_CALL orvan_error_text(int error) { return orvan::modern::ErrorText(error); }

ORVAN_EXPORT const char* ORVAN_CALL orvan_version(void) { return ORVAN_VERSION_TEXT; }

ORVAN_EXPORT int ORVAN_CALL orvan_open(const char* address, int connect_ms, int send_ms, OrvanChannel** channel) {
  // The macro expands to a complete try statement, so no semicolon follows.
  ORVAN_GUARD(Open(address, connect_ms, send_ms, channel))
}

ORVAN_EXPORT int ORVAN_CALL orvan_send(OrvanChannel* channel, const void* data, size_t size) {
  ORVAN_GUARD(Send(channel, data, size))
}

ORVAN_EXPORT int ORVAN_CALL orvan_close(OrvanChannel* channel) { ORVAN_GUARD(Close(channel)) }

ORVAN_EXPORT int ORVAN_CALL orvan_print(const char* address, const void* data, size_t size, int connect_ms,
                                        int send_ms) {
  if (data == nullptr && size > 0) return ORVAN_E_ARGUMENT;
  OrvanChannel* channel = nullptr;
  const int opened = orvan_open(address, connect_ms, send_ms, &channel);
  if (opened != ORVAN_OK) return opened;
  const int sent = orvan_send(channel, data, size);
  const int closed = orvan_close(channel);  // at once after a failed send: nothing is left to end
  return sent != ORVAN_OK ? sent : closed;
}

ORVAN_EXPORT int ORVAN_CALL orvan_status(const char* address, int connect_ms, int reply_ms, OrvanStatus* status) {
  ORVAN_GUARD(Status(address, connect_ms, reply_ms, status))
}

ORVAN_EXPORT int ORVAN_CALL orvan_realtime_status(const char* address, int connect_ms, int reply_ms,
                                                  OrvanStatus* status) {
  ORVAN_GUARD(RealtimeStatus(address, connect_ms, reply_ms, status))
}

ORVAN_EXPORT int ORVAN_CALL orvan_channel_status(OrvanChannel* channel, int reply_ms, OrvanStatus* status) {
  ORVAN_GUARD(ChannelStatus(channel, reply_ms, status))
}

ORVAN_EXPORT int ORVAN_CALL orvan_info(const char* address, int limit_ms, char* first, size_t first_size,
                                       char* second, size_t second_size) {
  ORVAN_GUARD(Info(address, limit_ms, first, first_size, second, second_size))
}

ORVAN_EXPORT int ORVAN_CALL orvan_discover(const char* broadcast, int wait_ms, OrvanFound found, void* context,
                                           int* count) {
  ORVAN_GUARD(Discover(broadcast, wait_ms, found, context, count))
}

}  // extern "C"
