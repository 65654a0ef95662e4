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
  const char* address = nullptr;  // for TimedConnect; ConnectTo takes the peer converted
  std::uint16_t port = 0;
  Kind kind = Kind::Stream;
  int protocol = 0;
  std::int64_t connect_limit_ms = 0;  // the longest wait for a handshake; 0: one look
  std::uint32_t send_limit_ms = 0;
  bool has_receive_limit = false;
  std::uint32_t receive_limit_ms = 0;
};

// Seconds to milliseconds in 32 bits, clamped instead of overflowing.
std::uint32_t SecondsToMs(std::int32_t seconds);
// Whole seconds of a connect limit as the wait's milliseconds (not negative).
std::int64_t SecondsToWaitMs(std::int32_t seconds);

// Connects as the request says. The socket is stored in *holder as soon as it
// is created (kNoSocket when creation fails), so that a holder such as the
// print channel always names the socket being worked on; every failure after
// creation closes the socket and leaves kNoSocket there. A socket that
// *holder held before is closed when the new one takes its place, and also
// when the address text is rejected (no socket is made for it then). Only a
// failed start of the socket layer leaves *holder alone.
Outcome TimedConnect(const ConnectRequest& request, net::Socket* holder);

// The same procedure from the socket's creation on, for a peer address that
// the caller has already converted (network order) and with the socket layer
// already started; request.address is not read. *holder as above.
Outcome ConnectTo(const ConnectRequest& request, std::uint32_t peer, net::Socket* holder);

// Waits up to WAIT_MS (the fixed five seconds unless told otherwise) for a
// reply on a socket that has just sent its request.
Outcome AwaitReply(net::Socket s, std::int64_t wait_ms = kReplyWaitMs);

}  // namespace orvan
