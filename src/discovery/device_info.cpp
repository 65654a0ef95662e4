#include "device_info.h"

#include <cstring>

#include "../module/timed_connect.h"
#include "OrvanNetPrn.h"
#include "reply_text.h"

namespace orvan::discovery {

namespace {

constexpr std::uint32_t kInfoLimitMs = 2000;

}  // namespace

Outcome QueryInfo(const char* address, char* first, char* second, std::int32_t connect_limit_s) {
  Outcome out;
  out.port = InfoPort;
  if (address == nullptr || first == nullptr || second == nullptr) out.fault = Fault::NullPointer;
  else if (*address == '\0') out.fault = Fault::EmptyAddress;
  else if (connect_limit_s < 0) out.fault = Fault::NegativeLimit;
  if (!out.ok()) return out;

  ConnectRequest req;
  req.address = address;
  req.port = InfoPort;
  req.kind = Kind::Datagram;
  req.protocol = 0;
  req.connect_limit_s = connect_limit_s;
  req.send_limit_ms = kInfoLimitMs;
  req.has_receive_limit = true;
  req.receive_limit_ms = kInfoLimitMs;
  net::Socket s = net::kNoSocket;
  out = TimedConnect(req, &s);
  if (!out.ok()) return out;

  auto fail = [&](Fault f, int code) {
    net::CloseSocket(s);
    out.fault = f;
    out.os_error = code;
    return out;
  };

  net::OsError err;
  if (net::SendSome(s, DeviceInfoRequest, sizeof DeviceInfoRequest, &err) < 0)
    return fail(Fault::SendFailed, err.code);

  const Outcome ready = AwaitReply(s);
  if (!ready.ok()) return fail(ready.fault, ready.os_error);

  DeviceInfoReply reply;
  std::memset(reply, 0, sizeof reply);
  const long n = net::Receive(s, reply, sizeof reply, &err);
  if (n < 0) return fail(err.kind == net::SockErr::TooLong ? Fault::ReplyTooLong : Fault::ReceiveFailed, err.code);
  net::CloseSocket(s);

  const auto size = static_cast<std::size_t>(n);
  CopyText(ReplyText(reply, size, kFirstTextOffset), first);
  CopyText(ReplyText(reply, size, kSecondTextOffset), second);
  return out;
}

DiscoverResult Discover(char* list, const DiscoverOptions& options) {
  DiscoverResult r;
  r.outcome.port = options.port;
  auto fail = [&](int result, Fault f, int code) {
    r.result = result;
    r.outcome.fault = f;
    r.outcome.os_error = code;
    return r;
  };
  if (list == nullptr) return fail(-1, Fault::NullPointer, 0);
  if (!net::StartLayer(kOperationLayerVersion)) return fail(-1, Fault::LayerStart, net::LastError().code);

  const net::Socket s = net::OpenSocket(SOCK_DGRAM, 0);
  if (s == net::kNoSocket) return fail(-1, Fault::SocketCreate, net::LastError().code);
  (void)net::BindAny(s);
  (void)net::SetBroadcast(s, true);

  net::OsError err;
  const sockaddr_in to = net::MakeAddress(options.broadcast, options.port);
  if (net::SendTo(s, DeviceInfoRequest, sizeof DeviceInfoRequest, to, &err) < 0) {
    net::CloseSocket(s);
    return fail(-1, Fault::SendFailed, err.code);
  }

  DiscoveryList entries(list);
  while (!entries.full()) {
    // Each wait has its full period from its own start.
    const net::Ready ready = net::WaitReadable(s, options.quiet_ms);
    if (ready != net::Ready::Yes) break;
    DeviceInfoReply reply;
    std::memset(reply, 0, sizeof reply);
    const long n = net::Receive(s, reply, sizeof reply, &err);
    if (n < 0) {
      net::CloseSocket(s);
      r.listed = entries.count();
      return fail(0, err.kind == net::SockErr::TooLong ? Fault::ReplyTooLong : Fault::ReceiveFailed, err.code);
    }
    entries.Add(reply, static_cast<std::size_t>(n));
    if (options.on_reply) options.on_reply(entries.count());
  }
  net::CloseSocket(s);
  r.listed = entries.count();
  r.result = entries.count();
  return r;
}

}  // namespace orvan::discovery

extern "C" {

ORVAN_EXPORT std::int32_t ORVAN_CALL GetManufacturerInfo(const char* address, char* first, char* second,
                                                         std::int32_t connectSeconds) {
  return orvan::discovery::QueryInfo(address, first, second, connectSeconds).ok() ? 1 : 0;
}

ORVAN_EXPORT std::int32_t ORVAN_CALL NetGetPrinterIP(char* list) {
  return orvan::discovery::Discover(list, orvan::discovery::DiscoverOptions{}).result;
}

}  // extern "C"
