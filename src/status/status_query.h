// The status exchange, and the legacy query that keeps its reply for the
// flag functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../net/outcome.h"
#include "../net/socket_layer.h"
#include "../net/timed_connect.h"

namespace orvan::status {

constexpr std::size_t kReplySize = 1024;  // one receive takes at most this
constexpr std::uint32_t kStatusSendLimitMs = 2000;

// The connection a status query asks for: a stream to PORT (protocol 6), the
// connect limit, the fixed send limit and the given receive limit.
ConnectRequest QueryRequest(std::uint16_t port, std::int64_t connect_limit_ms, std::uint32_t receive_limit_ms);

// On a socket that QueryRequest's connection has made: sends the request,
// waits up to WAIT_MS for the reply and takes what one receive returns into
// REPLY, which is zeroed first (also when the receive fails). Closes S in
// every case. *received is the reply's length on success. A failed receive is
// Fault::ReceiveFailed, whatever the platform's reason (os_error has it).
Outcome Exchange(net::Socket s, std::int64_t wait_ms, std::uint8_t (&reply)[kReplySize],
                 std::size_t* received);

// One status exchange with ADDRESS:4000. On success the reply is in
// StatusBuffer, its hex text in `hex`, and *received (if given) its length.
Outcome Query(const char* address, char* hex, std::int32_t connect_limit_s,
              std::int32_t receive_limit_s, std::size_t* received = nullptr);

}  // namespace orvan::status
