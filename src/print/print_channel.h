// Raw printing: the send loop that every channel uses, and the process's one
// print connection that the legacy exports keep in PrintSocket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../net/deadline.h"
#include "../net/outcome.h"
#include "../net/socket_layer.h"
#include "../net/timed_connect.h"

namespace orvan::status {
class RealtimeQueryCounter;
}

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

// How long the end of a job waits for the printer when its caller gave no
// send limit.
constexpr std::uint32_t kDefaultEndWaitMs = 10000;

// Ends the print connection in *holder without losing what it carried.
// Closing a socket with received bytes unread makes the system reset the
// connection, and a reset throws away what the printer has not read yet,
// the end of the job with it. So: end our sending side, read and throw
// away whatever the printer sends until it closes its side, and only then
// close. WAIT_MS (0: kDefaultEndWaitMs), counted from FROM (when the last
// send returned), bounds the wait; a printer that closes as soon as it has
// read the end costs one round trip. Always leaves kNoSocket in *holder.
// None: the printer read everything and closed. Fault::EndNotConfirmed:
// it had not closed when the limit ran out (the socket is closed then with
// nothing unread, so without a reset). Fault::PeerClosed: it reset the
// connection, before or after the last send returned. An empty holder is
// Fault::NotOpen.
Outcome EndOn(net::Socket* holder, std::uint32_t wait_ms, net::Clock::time_point from);

// Real-time status on the print connection in *holder: throws away what the
// printer sent before (so that a late answer to an earlier question is never
// read as this one's), sends DLE EOT 1 to 4 in one write and reads the four
// replies into REPLIES, all within WAIT_MS; the query's send is bounded by
// the socket's send limit as well. Nothing past the last reply expected is
// taken from the connection. A failed send, a close or reset, a reply that breaks
// the protocol, and a reply limit that runs out with part of the answer read
// close the socket and leave kNoSocket in *holder; a limit that runs out
// with nothing of the answer read (Fault::NoReply) leaves it open. A close
// is Fault::PeerClosed, a wrong byte Fault::BadReply.
// ASKED (if given) holds the queries sent on the connection before, still
// unanswered: that many replies are expected ahead of the four, replies
// thrown away or read settle them, and the answer is the last four read;
// when the limit runs out with four or more read but fewer than expected
// (a printer that left a query inside data unanswered), the last four are
// the answer still. It counts the query itself as well.
Outcome RealtimeExchange(net::Socket* holder, std::int64_t wait_ms, std::uint8_t (&replies)[4],
                         status::RealtimeQueryCounter* asked = nullptr);

// The process's channel (PrintSocket), in whole seconds as its exports take
// them.
Outcome Open(const char* address, std::int32_t connect_limit_s, std::int32_t send_limit_s);
// The channel's send limit (0: none) bounds its end as well, counted from
// the open or the last send that returned.
// Makes the in-place line feed, then sends length + 1 bytes as the channel's
// callers expect (see the export's comment in the public header).
Outcome Write(char* text, std::int32_t length);
// Sends SIZE bytes from DATA on the open channel exactly as they are: no
// line feed, no extra byte. For callers that print a file in blocks. *sent
// (if given) counts the bytes the platform took, also on failure. A failed
// send closes the channel, as a failed Write does.
Outcome Send(const void* data, std::size_t size, std::size_t* sent = nullptr);
// Ends the channel as EndOn does, under its send limit (kDefaultEndWaitMs
// when it has none); nothing to end is None.
Outcome Close();
bool IsOpen();

}  // namespace orvan::print
