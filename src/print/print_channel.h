// Raw printing: the send loop that every channel uses, and the process's one
// print connection that the legacy exports keep in PrintSocket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../net/outcome.h"
#include "../net/socket_layer.h"
#include "../net/timed_connect.h"

namespace orvan::print {

// The connection a print channel asks for: a stream to PORT, the given
// connect and send limits, no receive limit.
ConnectRequest ChannelRequest(std::uint16_t port, std::int64_t connect_limit_ms, std::uint32_t send_limit_ms);

// Sends on the socket in *holder until COUNT bytes from DATA are gone, each
// send offering the bytes still counted plus EXTRA (straight from DATA, no
// copy); the loop ends once the count reaches zero, so the extra bytes go out
// only when a send takes all it was offered. A send that fails, or takes
// nothing of its offer, closes the socket and leaves kNoSocket in *holder.
// An empty holder is Fault::NotOpen. *sent (if given) is raised by what the
// platform took, also on failure.
Outcome SendOn(net::Socket* holder, const char* data, std::size_t count, std::size_t extra,
               std::size_t* sent);

// Real-time status on the print connection in *holder: throws away what the
// printer sent before (so that a late answer to an earlier question is never
// read as this one's), sends DLE EOT 1 to 4 in one write and reads the four
// replies into REPLIES, all within WAIT_MS; the query's send is bounded by
// the socket's send limit as well. Nothing past the fourth reply is taken
// from the connection. A failed send, a close or reset, a reply that breaks
// the protocol, and a reply limit that runs out with part of the answer read
// close the socket and leave kNoSocket in *holder; a limit that runs out
// with nothing of the answer read (Fault::NoReply) leaves it open. A close
// is Fault::PeerClosed, a wrong byte Fault::BadReply.
Outcome RealtimeExchange(net::Socket* holder, std::int64_t wait_ms, std::uint8_t (&replies)[4]);

// The process's channel (PrintSocket), in whole seconds as its exports take
// them.
Outcome Open(const char* address, std::int32_t connect_limit_s, std::int32_t send_limit_s);
// Makes the in-place line feed, then sends length + 1 bytes as the channel's
// callers expect (see the export's comment in the public header).
Outcome Write(char* text, std::int32_t length);
// Sends SIZE bytes from DATA on the open channel exactly as they are: no
// line feed, no extra byte. For callers that print a file in blocks. *sent
// (if given) counts the bytes the platform took, also on failure. A failed
// send closes the channel, as a failed Write does.
Outcome Send(const void* data, std::size_t size, std::size_t* sent = nullptr);
void Close();
bool IsOpen();

}  // namespace orvan::print
