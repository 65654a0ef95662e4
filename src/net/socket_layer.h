// The one place where POSIX sockets and Winsock differ. Everything above this
// header reads as plain sockets code; OS error codes are turned into a
// portable `SockErr` here and nowhere else. socket_layer_posix.cpp and
// socket_layer_win.cpp implement it, one of them per build;
// socket_address.cpp holds what both share.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace orvan::net {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline const Socket kNoSocket = -1;
#endif

// What an OS error means to the callers; the raw code travels beside it only
// for messages.
enum class SockErr {
  None,
  WouldBlock,    // in progress / would block / a send or receive limit ran out
  Interrupted,
  Refused,
  Reset,         // reset, broken pipe, aborted: the peer is gone
  Unreachable,
  TooLong,       // a datagram did not fit the buffer
  Other,
};

struct OsError {
  SockErr kind = SockErr::None;
  int code = 0;
};

// The last error of the calling thread, translated.
OsError LastError();
OsError Translate(int code);
const char* OsErrorText(int code, char* buf, std::size_t size);

// Winsock counts starts per process; POSIX needs none, so this always
// succeeds there. `version` is the word the caller asks for (0x0202, 0x0101).
bool StartLayer(std::uint16_t version, std::uint16_t* granted = nullptr);
void StopLayer();

enum class Mode { Blocking, NonBlocking };

// A new IPv4 socket that no child process inherits (close-on-exec on POSIX,
// not inheritable on Windows), in the given mode from the start where the
// platform can create it so. kNoSocket on failure, with nothing left open.
Socket OpenSocket(int type, int protocol, Mode mode = Mode::Blocking);
void CloseSocket(Socket s);
// Ends the sending side of a connection (the peer reads an end after what
// is already queued) and leaves the receiving side open. False when the
// connection is no longer there to end, a reset among the causes.
bool ShutdownSend(Socket s);
// Small writes go out at once, and so does what waits behind an unanswered
// segment. False only when the system refuses it.
bool SendAtOnce(Socket s);

// Send and receive limits in milliseconds; 0 means no limit on both platforms.
bool SetSendLimit(Socket s, std::uint32_t ms);
bool SetReceiveLimit(Socket s, std::uint32_t ms);
bool SetNonBlocking(Socket s, bool on);
bool SetBroadcast(Socket s, bool on);
// The connection attempt's own error (SO_ERROR); false when it cannot be read.
bool PendingError(Socket s, int* code);

bool BindAny(Socket s);
// 0 on immediate success, otherwise the translated error of the attempt.
OsError Connect(Socket s, const sockaddr_in& peer);

enum class Ready { Yes, TimedOut, Failed };
// Waits measure their own limit on a monotonic clock and go on after a
// signal for the time that is left. A connection wait reports Yes also for a
// failed attempt (the pending error tells which).
Ready WaitWritable(Socket s, std::int64_t limit_ms);
Ready WaitReadable(Socket s, std::int64_t limit_ms);

// Waits for a connection attempt under way to end, then reads its pending
// error into *pending (0: connected). Yes means the attempt ended and
// *pending tells how; the pending error is read only where the wait itself
// cannot tell a completed connection from a failed one.
Ready WaitConnected(Socket s, std::int64_t limit_ms, int* pending);

// One send call: never raises SIGPIPE; retried when a signal interrupts it
// before any byte moved. Returns bytes taken or -1 (then *err says why).
long SendSome(Socket s, const void* data, std::size_t size, OsError* err);
long SendTo(Socket s, const void* data, std::size_t size, const sockaddr_in& to,
            OsError* err);
// One receive call (retried on an early signal). For datagram sockets, a
// datagram longer than `size` fails with TooLong on every platform.
long Receive(Socket s, void* data, std::size_t size, OsError* err);

// Dotted-decimal conversion as the platform's inet_addr does it; false for a
// text it rejects, which is also what it returns for 255.255.255.255.
bool ParseAddress(const char* text, std::uint32_t* net_order);
sockaddr_in MakeAddress(std::uint32_t net_order, std::uint16_t port);

}  // namespace orvan::net
