#include "print_channel.h"

#include <cstring>

#include "../module/shared_state.h"
#include "../module/timed_connect.h"
#include "OrvanNetPrn.h"

namespace orvan::print {

namespace {

Fault SendFault(net::SockErr kind) {
  switch (kind) {
    case net::SockErr::WouldBlock: return Fault::SendTimedOut;
    case net::SockErr::Reset: return Fault::PeerClosed;
    default: return Fault::SendFailed;
  }
}

// Sends on the channel until COUNT bytes from DATA are gone, each send
// offering the bytes still counted plus EXTRA; a send that fails (or takes
// nothing of its offer, which cannot make progress) closes the channel.
// *sent, if given, counts what the platform took.
Outcome SendCounted(const char* data, std::int64_t count, std::size_t extra, std::size_t* sent) {
  Outcome out;
  out.port = RawPrintPort;
  if (PrintSocket == net::kNoSocket) {
    out.fault = Fault::NotOpen;
    return out;
  }
  const char* next = data;
  std::int64_t left = count;
  while (left > 0) {
    net::OsError err;
    const long taken = net::SendSome(PrintSocket, next, static_cast<std::size_t>(left) + extra, &err);
    if (taken <= 0) {
      out.fault = taken < 0 ? SendFault(err.kind) : Fault::SendFailed;
      out.os_error = err.code;
      Close();
      return out;
    }
    left -= taken;
    next += taken;
    if (sent != nullptr) *sent += static_cast<std::size_t>(taken);
  }
  return out;
}

}  // namespace

Outcome Open(const char* address, std::int32_t connect_limit_s, std::int32_t send_limit_s) {
  Outcome out;
  out.port = RawPrintPort;
  if (address == nullptr) out.fault = Fault::NullPointer;
  else if (*address == '\0') out.fault = Fault::EmptyAddress;
  else if (send_limit_s < 0 || connect_limit_s < 0) out.fault = Fault::NegativeLimit;
  if (!out.ok()) return out;

  ConnectRequest req;
  req.address = address;
  req.port = RawPrintPort;
  req.kind = Kind::Stream;
  req.protocol = 0;
  req.connect_limit_s = connect_limit_s;
  req.send_limit_ms = SecondsToMs(send_limit_s);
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
  // offer; the loop ends once the count reaches zero, so the extra byte goes
  // out only when a send takes all it was offered.
  if (length <= 0) return Outcome{Fault::None, 0, RawPrintPort};
  return SendCounted(text, length, 1, nullptr);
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
  return SendCounted(static_cast<const char*>(data), static_cast<std::int64_t>(size), 0, sent);
}

void Close() {
  if (PrintSocket != net::kNoSocket) net::CloseSocket(PrintSocket);
  PrintSocket = net::kNoSocket;
}

bool IsOpen() { return PrintSocket != net::kNoSocket; }

}  // namespace orvan::print

extern "C" {

ORVAN_EXPORT std::int32_t ORVAN_CALL KasoNetWriteOpen(const char* address, std::int32_t connectSeconds,
                                                      std::int32_t sendSeconds) {
  return orvan::print::Open(address, connectSeconds, sendSeconds).ok() ? 1 : 0;
}

ORVAN_EXPORT std::int32_t ORVAN_CALL KasoNetWrite(char* text, std::int32_t length) {
  return orvan::print::Write(text, length).ok() ? 1 : 0;
}

ORVAN_EXPORT std::int32_t ORVAN_CALL KasoNetWriteClose(void) {
  orvan::print::Close();
  return 1;
}

}  // extern "C"
