// The connection procedure shared by the print channel, the status query and
// the device-information query, and the fixed wait for a reply.
#pragma once

#include <cstdint>

#include "outcome.h"
#include "socket_layer.h"

namespace orvan {

constexpr std::uint16_t RawPrintPort = 9100;
constexpr std::uint16_t StatusPort = 4000;
constexpr std::uint16_t InfoPort = 3000;

// Every printer operation asks the socket layer for version 2.2.
constexpr std::uint16_t kOperationLayerVersion = 0x0202;
constexpr std::int64_t kReplyWaitMs = 5000;

enum class Kind { Stream, Datagram };

struct ConnectRequest {
  const char* address = nullptr;
  std::uint16_t port = 0;
  Kind kind = Kind::Stream;
  int protocol = 0;
  std::int32_t connect_limit_s = 0;
  std::uint32_t send_limit_ms = 0;
  bool has_receive_limit = false;
  std::uint32_t receive_limit_ms = 0;
};

// Seconds to milliseconds in 32 bits, clamped instead of overflowing.
std::uint32_t SecondsToMs(std::int32_t seconds);

// Connects as the request says. The socket is stored in *holder as soon as it
// is created (kNoSocket when creation fails), so that a holder such as the
// print channel always names the socket being worked on; every failure after
// creation closes the socket and leaves kNoSocket there. A socket that
// *holder held before is closed when the new one takes its place, and also
// when the address text is rejected (no socket is made for it then). Only a
// failed start of the socket layer leaves *holder alone.
Outcome TimedConnect(const ConnectRequest& request, net::Socket* holder);

// Waits the fixed five seconds for a reply on a socket that has just sent its
// request.
Outcome AwaitReply(net::Socket s);

}  // namespace orvan
