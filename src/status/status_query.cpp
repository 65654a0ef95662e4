#include "status_query.h"

#include <cstring>

#include "../module/shared_state.h"
#include "status_codec.h"

namespace orvan::status {

static_assert(kReplySize == kStatusBufferSize, "one reply fills StatusBuffer at most");

namespace {

const std::uint8_t kStatusRequest[2] = {0x1B, 0x76};

}  // namespace

ConnectRequest QueryRequest(std::uint16_t port, std::int64_t connect_limit_ms, std::uint32_t receive_limit_ms) {
  ConnectRequest req;
  req.port = port;
  req.kind = Kind::Stream;
  req.protocol = 6;
  req.connect_limit_ms = connect_limit_ms;
  req.send_limit_ms = kStatusSendLimitMs;
  req.has_receive_limit = true;
  req.receive_limit_ms = receive_limit_ms;
  return req;
}

Outcome Exchange(net::Socket s, std::int64_t wait_ms, std::uint8_t (&reply)[kReplySize],
                 std::size_t* received) {
  Outcome out;
  out.port = StatusPort;
  auto fail = [&](Fault f, int code) {
    net::CloseSocket(s);
    out.fault = f;
    out.os_error = code;
    return out;
  };

  net::OsError err;
  if (net::SendSome(s, kStatusRequest, sizeof kStatusRequest, &err) < 0)
    return fail(err.kind == net::SockErr::WouldBlock ? Fault::SendTimedOut : Fault::SendFailed, err.code);

  const Outcome ready = AwaitReply(s, wait_ms);
  if (!ready.ok()) return fail(ready.fault, ready.os_error);

  std::memset(reply, 0, sizeof reply);
  const long n = net::Receive(s, reply, sizeof reply, &err);
  if (n < 0) return fail(Fault::ReceiveFailed, err.code);
  *received = static_cast<std::size_t>(n);
  net::CloseSocket(s);
  return out;
}

Outcome Query(const char* address, char* hex, std::int32_t connect_limit_s,
              std::int32_t receive_limit_s, std::size_t* received) {
  Outcome out;
  out.port = StatusPort;
  if (address == nullptr || hex == nullptr) out.fault = Fault::NullPointer;
  else if (*address == '\0') out.fault = Fault::EmptyAddress;
  else if (receive_limit_s < 0 || connect_limit_s < 0) out.fault = Fault::NegativeLimit;
  if (!out.ok()) return out;

  ConnectRequest req = QueryRequest(StatusPort, SecondsToWaitMs(connect_limit_s), SecondsToMs(receive_limit_s));
  req.address = address;
  net::Socket s = net::kNoSocket;
  out = TimedConnect(req, &s);
  if (!out.ok()) return out;

  // The reply is taken and encoded in this call's own buffer and only then
  // kept for the flags: StatusBuffer is the whole process's, and a query on
  // another thread may be storing its own reply there meanwhile.
  std::uint8_t reply[kReplySize];
  std::size_t n = 0;
  out = Exchange(s, kReplyWaitMs, reply, &n);
  if (out.fault == Fault::ReceiveFailed) StoreStatus(reply, 0);
  if (!out.ok()) return out;
  StoreStatus(reply, n);

  HexEncode(reply, n, hex);
  if (received != nullptr) *received = n;
  return out;
}

}  // namespace orvan::status
