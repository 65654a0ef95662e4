#include "print_channel.h"

#include <cstring>

#include "../module/shared_state.h"

namespace orvan::print {

namespace {

Fault SendFault(net::SockErr kind) {
  switch (kind) {
    case net::SockErr::WouldBlock: return Fault::SendTimedOut;
    case net::SockErr::Reset: return Fault::PeerClosed;
    default: return Fault::SendFailed;
  }
}

}  // namespace

ConnectRequest ChannelRequest(std::uint16_t port, std::int64_t connect_limit_ms, std::uint32_t send_limit_ms) {
  ConnectRequest req;
  req.port = port;
  req.kind = Kind::Stream;
  req.protocol = 0;
  req.connect_limit_ms = connect_limit_ms;
  req.send_limit_ms = send_limit_ms;
  return req;
}

Outcome SendOn(net::Socket* holder, const char* data, std::size_t count, std::size_t extra,
               std::size_t* sent) {
  Outcome out;
  out.port = RawPrintPort;
  if (*holder == net::kNoSocket) {
    out.fault = Fault::NotOpen;
    return out;
  }
  const char* next = data;
  std::size_t left = count;
  while (left > 0) {
    net::OsError err;
    const long taken = net::SendSome(*holder, next, left + extra, &err);
    if (taken <= 0) {
      out.fault = taken < 0 ? SendFault(err.kind) : Fault::SendFailed;
      out.os_error = taken < 0 ? err.code : 0;
      net::CloseSocket(*holder);
      *holder = net::kNoSocket;
      return out;
    }
    const auto n = static_cast<std::size_t>(taken);
    left = n >= left ? 0 : left - n;
    next += n;
    if (sent != nullptr) *sent += n;
  }
  return out;
}

Outcome Open(const char* address, std::int32_t connect_limit_s, std::int32_t send_limit_s) {
  Outcome out;
  out.port = RawPrintPort;
  if (address == nullptr) out.fault = Fault::NullPointer;
  else if (*address == '\0') out.fault = Fault::EmptyAddress;
  else if (send_limit_s < 0 || connect_limit_s < 0) out.fault = Fault::NegativeLimit;
  if (!out.ok()) return out;

  ConnectRequest req = ChannelRequest(RawPrintPort, SecondsToWaitMs(connect_limit_s), SecondsToMs(send_limit_s));
  req.address = address;
  return TimedConnect(req, &PrintSocket);
}

Outcome Write(char* text, std::int32_t length) {
  if (text == nullptr) {
    Outcome out;
    out.port = RawPrintPort;
    out.fault = Fault::NullPointer;
    return out;
  }
  const std::size_t text_len = std::strlen(text);
  if (text_len > 0) text[text_len - 1] = '\n';
  // Straight from the caller's buffer, one byte more than counted in each
  // offer.
  if (length <= 0) return Outcome{Fault::None, 0, RawPrintPort};
  return SendOn(&PrintSocket, text, static_cast<std::size_t>(length), 1, nullptr);
}

Outcome Send(const void* data, std::size_t size, std::size_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (data == nullptr && size > 0) {
    Outcome out;
    out.port = RawPrintPort;
    out.fault = Fault::NullPointer;
    return out;
  }
  if (size == 0) return Outcome{Fault::None, 0, RawPrintPort};
  return SendOn(&PrintSocket, static_cast<const char*>(data), size, 0, sent);
}

void Close() {
  if (PrintSocket != net::kNoSocket) net::CloseSocket(PrintSocket);
  PrintSocket = net::kNoSocket;
}

bool IsOpen() { return PrintSocket != net::kNoSocket; }

}  // namespace orvan::print
