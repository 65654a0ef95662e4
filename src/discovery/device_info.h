// The device-information exchange with one printer, the broadcast and its
// listen loop, and the legacy query and discovery built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "../net/outcome.h"
#include "../net/socket_layer.h"
#include "../net/timed_connect.h"
#include "reply_text.h"

namespace orvan::discovery {

constexpr std::uint32_t kInfoLimitMs = 2000;

// The connection an information query asks for: a datagram socket connected
// to PORT, the fixed send and receive limits.
ConnectRequest InfoRequest(std::uint16_t port, std::int64_t connect_limit_ms);

// On a socket that InfoRequest's connection has made: sends the request,
// waits up to WAIT_MS for a datagram and receives one into REPLY, zeroed
// first. Closes S in every case. *received is the datagram's length on
// success. A datagram longer than REPLY is Fault::ReplyTooLong, any other
// failed receive Fault::ReceiveFailed (os_error says why: a refusal the
// network reported back, say).
Outcome InfoExchange(net::Socket s, std::int64_t wait_ms, DeviceInfoReply& reply, std::size_t* received);

// One device-information exchange with ADDRESS:3000; on success the two
// manufacturer texts with their NULs are in `first` and `second`.
Outcome QueryInfo(const char* address, char* first, char* second, std::int32_t connect_limit_s);

// A datagram socket with broadcast permission that has sent the request once
// to TO; *s is kNoSocket after a failure, which leaves nothing open.
Outcome SendBroadcast(const sockaddr_in& to, net::Socket* s);

// How Listen waits.
struct ListenRules {
  std::int64_t wait_ms = 10000;
  // false: each wait has the whole of wait_ms from its own start, so the
  // listen ends after that long without a datagram. true: wait_ms from the
  // start of the listen bounds all of it.
  bool one_deadline = false;
  // true: a datagram longer than the reply buffer is passed over; false: it
  // ends the listen as a failed receive.
  bool skip_too_long = false;
};

// Called with each datagram received (zero past its SIZE bytes in the
// 1024-byte buffer); false ends the listen.
using DatagramSink = bool (*)(void* context, const DeviceInfoReply& datagram, std::size_t size);

// Receives datagrams on S (which it does not close) until the rules end the
// wait, the sink says stop, or a receive fails. A wait that ends in time or
// the sink's stop is success; a failed wait is Fault::WaitFailed; a failed
// receive Fault::ReceiveFailed or Fault::ReplyTooLong.
Outcome Listen(net::Socket s, const ListenRules& rules, DatagramSink sink, void* context);

struct DiscoverOptions {
  std::uint32_t broadcast = 0xFFFFFFFFu;  // network order; all-ones is the same either way
  std::uint16_t port = 3000;
  std::int64_t quiet_ms = 10000;          // each wait for the next reply
  // Called after each listed reply with the count so far (for progress).
  std::function<void(int)> on_reply;
};

struct DiscoverResult {
  int result = 0;   // what the export returns: -1, the count, or 0
  int listed = 0;   // entries in the list, also when result is 0
  Outcome outcome;  // why it ended, when it ended on a failure
};

DiscoverResult Discover(char* list, const DiscoverOptions& options);

}  // namespace orvan::discovery
