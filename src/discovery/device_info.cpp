/*
 * Sends a two-byte request to one printer or to a broadcast address and hands the reply datagrams
 * on as raw bytes, from which the reply-text helpers cut the wanted texts. The single query checks
 * its arguments, connects a datagram socket, exchanges one request and one reply, and writes to
 * the caller's buffers after all of that has succeeded. Discovery sends the broadcast first and
 * then listens on the same socket, because its port is the one the request left from. Outcomes
 * carry the fault and the system's code back up.
 */
#include "device_info.h"

#include <chrono>
#include <cstring>

#include "../net/deadline.h"

namespace orvan::discovery {

namespace {

Fault ReceiveFault(const net::OsError& err) {
  return err.kind == net::SockErr::TooLong ? Fault::ReplyTooLong : Fault::ReceiveFailed;
}

}  // namespace

ConnectRequest InfoRequest(std::uint16_t port, std::int64_t connect_limit_ms) {
  ConnectRequest req;
  req.port = port;
  req.kind = Kind::Datagram;
  req.protocol = 0;
  req.connect_limit_ms = connect_limit_ms;
  req.send_limit_ms = kInfoLimitMs;
  req.has_receive_limit = true;
  req.receive_limit_ms = kInfoLimitMs;
  return req;
}

Outcome InfoExchange(net::Socket s, std::int64_t wait_ms, DeviceInfoReply& reply, std::size_t* received) {
  Outcome out;
  out.port = InfoPort;
  // The code arrives by value, read before the socket is closed, because closing may replace the
  // platform's last error.
  auto fail = [&](Fault f, int code) {
    net::CloseSocket(s);
    out.fault = f;
    out.os_error = code;
    return out;
  };

  net::OsError err;
  if (net::SendSome(s, DeviceInfoRequest, sizeof DeviceInfoRequest, &err) < 0)
    return fail(Fault::SendFailed, err.code);

  const Outcome ready = AwaitReply(s, wait_ms);
  if (!ready.ok()) return fail(ready.fault, ready.os_error);

  std::memset(reply, 0, sizeof reply);
  const long n = net::Receive(s, reply, sizeof reply, &err);
  if (n < 0) return fail(ReceiveFault(err), err.code);
  net::CloseSocket(s);
  *received = static_cast<std::size_t>(n);
  return out;
}

Outcome QueryInfo(const char* address, char* first, char* second, std::int32_t connect_limit_s) {
  Outcome out;
  out.port = InfoPort;
  // The null test comes first because the next branch reads *address. A limit of 0 passes. No
  // socket exists yet, so there is nothing to close on these returns.
  if (address == nullptr || first == nullptr || second == nullptr) out.fault = Fault::NullPointer;
  else if (*address == '\0') out.fault = Fault::EmptyAddress;
  else if (connect_limit_s < 0) out.fault = Fault::NegativeLimit;
  if (!out.ok()) return out;

  ConnectRequest req = InfoRequest(InfoPort, SecondsToWaitMs(connect_limit_s));
  req.address = address;
  net::Socket s = net::kNoSocket;
  out = TimedConnect(req, &s);
  if (!out.ok()) return out;

  DeviceInfoReply reply;
  std::size_t size = 0;
  // From here the socket belongs to InfoExchange, which closes it on success and on failure, so a
  // close in this function would be a second one.
  out = InfoExchange(s, kReplyWaitMs, reply, &size);
  if (!out.ok()) return out;
  // A short reply is not a failure. With 230 bytes received, the first text can have up to 16
  // characters (230 - 214), while the second starts past the end and its buffer gets just a NUL.
  CopyText(ReplyText(reply, size, kFirstTextOffset), first);
  CopyText(ReplyText(reply, size, kSecondTextOffset), second);
  return out;
}

Outcome SendBroadcast(const sockaddr_in& to, net::Socket* s) {
  Outcome out;
  out.port = ntohs(to.sin_port);
  *s = net::OpenSocket(SOCK_DGRAM, 0);
  if (*s == net::kNoSocket) {
    out.fault = Fault::SocketCreate;
    out.os_error = net::LastError().code;
    return out;
  }
  (void)net::BindAny(*s);
  (void)net::SetBroadcast(*s, true);
  net::OsError err;
  // The results of the bind and of the broadcast permission are ignored above; a refused
  // permission shows up here, as a failed send with the system's code.
  if (net::SendTo(*s, DeviceInfoRequest, sizeof DeviceInfoRequest, to, &err) < 0) {
    net::CloseSocket(*s);
    *s = net::kNoSocket;
    out.fault = Fault::SendFailed;
    out.os_error = err.code;
  }
  return out;
}

Outcome Listen(net::Socket s, const ListenRules& rules, DatagramSink sink, void* context) {
  // Fixed once, before the loop, for the one_deadline rule. With wait_ms 10000 and datagrams at 4
  // s and 9 s, one deadline ends the listen at 10 s; without it each datagram restarts the wait
  // and the listen ends at 19 s.
  const auto deadline = net::Clock::now() + std::chrono::milliseconds(rules.wait_ms > 0 ? rules.wait_ms : 0);
  Outcome out;
  for (;;) {
    const std::int64_t wait_ms = rules.one_deadline ? net::MsLeft(deadline) : rules.wait_ms;
    const net::Ready ready = net::WaitReadable(s, wait_ms);
    if (ready == net::Ready::TimedOut) return out;
    if (ready == net::Ready::Failed) {
      out.fault = Fault::WaitFailed;
      out.os_error = net::LastError().code;
      return out;
    }
    DeviceInfoReply reply;
    std::memset(reply, 0, sizeof reply);
    net::OsError err;
    const long n = net::Receive(s, reply, sizeof reply, &err);
    if (n < 0) {
      // The sink does not see a skipped datagram, but under per-wait limits it still starts a
      // fresh wait.
      if (err.kind == net::SockErr::TooLong && rules.skip_too_long) continue;
      out.fault = ReceiveFault(err);
      out.os_error = err.code;
      return out;
    }
    if (!sink(context, reply, static_cast<std::size_t>(n))) return out;
  }
}

namespace {

// Travels through Listen's untyped context pointer. The options are borrowed, so they must outlive
// the listen.
struct ListSink {
  DiscoveryList entries;
  const DiscoverOptions* options;
};

// Add's answer can be ignored because the listen stops as soon as the list is full: the 63rd entry
// makes this return false. Two replies with the same address make two entries.
bool AddToList(void* context, const DeviceInfoReply& datagram, std::size_t size) {
  auto* sink = static_cast<ListSink*>(context);
  sink->entries.Add(datagram, size);
  if (sink->options->on_reply) sink->options->on_reply(sink->entries.count());
  return !sink->entries.full();
}

}  // namespace

DiscoverResult Discover(char* list, const DiscoverOptions& options) {
  DiscoverResult r;
  r.outcome.port = options.port;
  auto fail = [&](int result, const Outcome& why) {
    r.result = result;
    r.outcome = why;
    return r;
  };
  if (list == nullptr) return fail(-1, Outcome{Fault::NullPointer, 0, options.port});
  if (!net::StartLayer(kOperationLayerVersion))
    return fail(-1, Outcome{Fault::LayerStart, net::LastError().code, options.port});

  net::Socket s = net::kNoSocket;
  const Outcome sent = SendBroadcast(net::MakeAddress(options.broadcast, options.port), &s);
  if (!sent.ok()) return fail(-1, sent);

  // Making the list writes nothing. The caller's buffer is first touched when a reply is added, so
  // at a count of 0 it is as the caller left it.
  ListSink sink{DiscoveryList(list), &options};
  ListenRules rules;
  rules.wait_ms = options.quiet_ms;
  Outcome ended = Listen(s, rules, AddToList, &sink);
  ended.port = options.port;
  net::CloseSocket(s);
  // Set before the early return below, so five replies followed by a failed receive give listed 5
  // and result 0.
  r.listed = sink.entries.count();
  // A wait that fails ends the collection like one that runs out.
  if (ended.fault == Fault::ReceiveFailed || ended.fault == Fault::ReplyTooLong) return fail(0, ended);
  r.result = sink.entries.count();
  return r;
}

}  // namespace orvan::discovery
