#include "timed_connect.h"

#include <limits>

namespace orvan {

namespace {

Fault ConnectFault(net::SockErr kind) {
  switch (kind) {
    case net::SockErr::Refused: return Fault::ConnectRefused;
    case net::SockErr::WouldBlock: return Fault::ConnectTimedOut;
    default: return Fault::ConnectFailed;
  }
}

void Replace(net::Socket* holder, net::Socket s) {
  if (*holder != net::kNoSocket && *holder != s) net::CloseSocket(*holder);
  *holder = s;
}

}  // namespace

std::uint32_t SecondsToMs(std::int32_t seconds) {
  if (seconds <= 0) return 0;
  const std::uint64_t ms = static_cast<std::uint64_t>(seconds) * 1000u;
  const std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms > top ? top : ms);
}

std::int64_t SecondsToWaitMs(std::int32_t seconds) {
  return seconds > 0 ? static_cast<std::int64_t>(seconds) * 1000 : 0;
}

Outcome TimedConnect(const ConnectRequest& request, net::Socket* holder) {
  if (!net::StartLayer(kOperationLayerVersion)) {
    Outcome out;
    out.port = request.port;
    out.fault = Fault::LayerStart;
    out.os_error = net::LastError().code;
    return out;
  }
  // A text that does not convert would otherwise become 255.255.255.255 and
  // go out on the wire; refuse it before any socket exists. The holder's old
  // socket goes all the same, as it would have when the new one took its
  // place: a caller that reads the failure as "no printer" must not go on
  // printing to the previous one.
  std::uint32_t peer_addr = 0;
  if (!net::ParseAddress(request.address, &peer_addr)) {
    Replace(holder, net::kNoSocket);
    Outcome out;
    out.port = request.port;
    out.fault = Fault::BadAddress;
    return out;
  }
  return ConnectTo(request, peer_addr, holder);
}

Outcome ConnectTo(const ConnectRequest& request, std::uint32_t peer_addr, net::Socket* holder) {
  Outcome out;
  out.port = request.port;
  auto fail = [&](Fault f, int code) {
    out.fault = f;
    out.os_error = code;
    Replace(holder, net::kNoSocket);
    return out;
  };

  // Non-blocking from its creation, which spares a call of its own.
  const int type = request.kind == Kind::Stream ? SOCK_STREAM : SOCK_DGRAM;
  const net::Socket s = net::OpenSocket(type, request.protocol, net::Mode::NonBlocking);
  const int create_error = net::LastError().code;
  Replace(holder, s);
  if (s == net::kNoSocket) {
    out.fault = Fault::SocketCreate;
    out.os_error = create_error;
    return out;
  }

  if (!net::SetSendLimit(s, request.send_limit_ms)) return fail(Fault::SocketOption, net::LastError().code);
  if (request.has_receive_limit && !net::SetReceiveLimit(s, request.receive_limit_ms))
    return fail(Fault::SocketOption, net::LastError().code);
  (void)net::BindAny(s);  // the platform picks the local side either way

  const sockaddr_in peer = net::MakeAddress(peer_addr, request.port);
  const net::OsError attempt = net::Connect(s, peer);
  if (attempt.kind != net::SockErr::None) {
    // Only an attempt still under way is worth waiting for; anything else has
    // already failed, and an unconnected socket would read as writable.
    if (attempt.kind != net::SockErr::WouldBlock) return fail(ConnectFault(attempt.kind), attempt.code);
    const std::int64_t limit_ms = request.connect_limit_ms > 0 ? request.connect_limit_ms : 0;
    int pending = 0;
    switch (net::WaitConnected(s, limit_ms, &pending)) {
      case net::Ready::Yes: break;
      case net::Ready::TimedOut: return fail(Fault::ConnectTimedOut, 0);
      case net::Ready::Failed: return fail(Fault::ConnectFailed, net::LastError().code);
    }
    if (pending != 0) return fail(ConnectFault(net::Translate(pending).kind), pending);
  }

  if (!net::SetNonBlocking(s, false)) return fail(Fault::SocketOption, net::LastError().code);
  return out;
}

Outcome AwaitReply(net::Socket s, std::int64_t wait_ms) {
  Outcome out;
  switch (net::WaitReadable(s, wait_ms)) {
    case net::Ready::Yes: break;
    case net::Ready::TimedOut: out.fault = Fault::NoReply; break;
    case net::Ready::Failed:
      out.fault = Fault::WaitFailed;
      out.os_error = net::LastError().code;
      break;
  }
  return out;
}

}  // namespace orvan
