/*
 * Wraps the platform's IPv4 socket calls in one set of functions, with a Winsock half and a POSIX
 * half chosen at build time, so that callers can treat both alike. System error codes are sorted
 * into a few kinds, with the system's own code kept beside the kind. Waits turn a millisecond
 * limit into a steady-clock deadline and loop towards it, since a single system wait may be capped
 * or end early. The POSIX half also retries after signals, suppresses SIGPIPE and turns a cut
 * datagram into an error.
 */
#include "socket_layer.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace orvan::net {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so the last fraction of a millisecond counts as 0 and the wait loops take it as
// time run out. A passed deadline must give 0 as well: poll() would take a negative timeout as no
// limit.
std::int64_t MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? left : 0;
}

}  // namespace

// The address is expected in network order and stored unchanged, while the port is in host order
// and swapped here. Clearing the structure first also zeroes its padding field.
sockaddr_in MakeAddress(std::uint32_t net_order, std::uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = net_order;
  return a;
}

// inet_addr gives INADDR_NONE both for bad text and for the all-ones broadcast address, so that
// address is refused as text and has to be passed as a number. On failure *net_order is untouched.
bool ParseAddress(const char* text, std::uint32_t* net_order) {
  if (text == nullptr || *text == '\0') return false;
  const auto v = static_cast<std::uint32_t>(inet_addr(text));
  if (v == static_cast<std::uint32_t>(INADDR_NONE)) return false;
  *net_order = v;
  return true;
}

// Each platform half defines this. It has to run before the bind, whose choice of port it affects.
static void DeferPortChoice(Socket s);

bool BindAny(Socket s) {
  DeferPortChoice(s);
  const sockaddr_in any = MakeAddress(htonl(INADDR_ANY), 0);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
}

#ifdef _WIN32
// ---------------------------------------------------------------- Winsock

OsError Translate(int code) {
  switch (code) {
    case 0: return {SockErr::None, 0};
    // A blocking send or receive that outlasts the socket's limit fails with WSAETIMEDOUT here and
    // with EAGAIN on POSIX. Both map to WouldBlock, so an expired limit looks the same to callers
    // on either platform.
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSAEALREADY:
    case WSAETIMEDOUT: return {SockErr::WouldBlock, code};
    case WSAEINTR: return {SockErr::Interrupted, code};
    case WSAECONNREFUSED: return {SockErr::Refused, code};
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
    case WSAENOTCONN: return {SockErr::Reset, code};
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN: return {SockErr::Unreachable, code};
    case WSAEMSGSIZE: return {SockErr::TooLong, code};
    default: return {SockErr::Other, code};
  }
}

OsError LastError() { return Translate(WSAGetLastError()); }

static void DeferPortChoice(Socket) {}

const char* OsErrorText(int code, char* buf, std::size_t size) {
  std::snprintf(buf, size, "socket error %d", code);
  return buf;
}

// WSAStartup can succeed with a lower version than the one asked for, so a caller that needs an
// exact version must compare the granted one. Each success has to be balanced by one StopLayer to
// release the layer.
bool StartLayer(std::uint16_t version, std::uint16_t* granted) {
  WSADATA data;
  if (WSAStartup(version, &data) != 0) return false;
  if (granted != nullptr) *granted = data.wVersion;
  return true;
}

void StopLayer() { WSACleanup(); }

Socket OpenSocket(int type, int protocol) { return ::socket(AF_INET, type, protocol); }

void CloseSocket(Socket s) {
  if (s != kNoSocket) ::closesocket(s);
}

bool SetSendLimit(Socket s, std::uint32_t ms) {
  // Winsock takes this limit as a DWORD of milliseconds, where POSIX takes a timeval. Zero means
  // no limit on both.
  DWORD v = ms;
  return ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

bool SetReceiveLimit(Socket s, std::uint32_t ms) {
  DWORD v = ms;
  return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

bool SetNonBlocking(Socket s, bool on) {
  u_long v = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &v) == 0;
}

static bool SetFlag(Socket s, int option, bool on) {
  BOOL v = on ? TRUE : FALSE;
  return ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

bool SetBroadcast(Socket s, bool on) { return SetFlag(s, SO_BROADCAST, on); }

// Tells how a non-blocking connect ended once the socket has become ready: 0 in *code means
// connected. False means the question itself failed and *code is unchanged. Reading SO_ERROR
// clears it, so the answer can be had once.
bool PendingError(Socket s, int* code) {
  int v = 0;
  int len = sizeof v;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&v), &len) != 0) return false;
  *code = v;
  return true;
}

// On a non-blocking socket an attempt that has only begun comes back as WouldBlock; WaitWritable
// and then PendingError tell how it ended.
OsError Connect(Socket s, const sockaddr_in& peer) {
  if (::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return {};
  return LastError();
}

// Winsock's select takes at most a timeval; chunk long limits and watch the
// exception set while connecting, where a refused attempt is reported.
static Ready SelectWait(Socket s, std::int64_t limit_ms, bool for_write) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // select() overwrites its sets with the result, so they are filled again on each pass.
    fd_set main_set, except_set;
    FD_ZERO(&main_set);
    FD_ZERO(&except_set);
    FD_SET(s, &main_set);
    if (for_write) FD_SET(s, &except_set);
    std::int64_t left = MsLeft(deadline);
    // One chunk is at most a day (86400000 ms): a limit of two and a half days takes three passes
    // of one day, one day and half a day.
    const std::int64_t chunk = left > 86400000 ? 86400000 : left;
    timeval tv;
    tv.tv_sec = static_cast<long>(chunk / 1000);
    // The part below a second goes in as microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = static_cast<long>((chunk % 1000) * 1000);
    // Winsock ignores the first argument, which on other systems is the highest descriptor plus
    // one.
    int n = for_write ? ::select(0, nullptr, &main_set, &except_set, &tv)
                      : ::select(0, &main_set, nullptr, &except_set, &tv);
    if (n == SOCKET_ERROR) return Ready::Failed;
    // The count includes the exception set, so in a write wait Yes can also mean a refused
    // connect.
    if (n > 0) return Ready::Yes;
    if (MsLeft(deadline) == 0) return Ready::TimedOut;
  }
}

Ready WaitWritable(Socket s, std::int64_t limit_ms) { return SelectWait(s, limit_ms, true); }
Ready WaitReadable(Socket s, std::int64_t limit_ms) { return SelectWait(s, limit_ms, false); }

// Winsock lengths are int. A request for 3000000000 bytes is offered as 2147483647, and the
// returned count tells the caller how far it got.
static int ClampLength(std::size_t size) {
  return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

long SendSome(Socket s, const void* data, std::size_t size, OsError* err) {
  int n = ::send(s, static_cast<const char*>(data), ClampLength(size), 0);
  if (n == SOCKET_ERROR) {
    *err = LastError();
    return -1;
  }
  return n;
}

long SendTo(Socket s, const void* data, std::size_t size, const sockaddr_in& to, OsError* err) {
  int n = ::sendto(s, static_cast<const char*>(data), ClampLength(size), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n == SOCKET_ERROR) {
    *err = LastError();
    return -1;
  }
  return n;
}

// A result of 0 is not an error: on a stream the peer has closed its side, on a datagram socket an
// empty datagram came in.
long Receive(Socket s, void* data, std::size_t size, OsError* err) {
  int n = ::recv(s, static_cast<char*>(data), ClampLength(size), 0);
  if (n == SOCKET_ERROR) {
    *err = LastError();
    return -1;
  }
  return n;
}

#else
// ------------------------------------------------------------------ POSIX

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // platforms without it use SO_NOSIGPIPE below
#endif

OsError Translate(int code) {
  switch (code) {
    case 0: return {SockErr::None, 0};
    case EINPROGRESS:
    case EALREADY:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Present just where the two codes differ; where they are equal, a second label with the same
    // value would not compile.
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT: return {SockErr::WouldBlock, code};
    case EINTR: return {SockErr::Interrupted, code};
    case ECONNREFUSED: return {SockErr::Refused, code};
    case ECONNRESET:
    case ECONNABORTED:
    // With SIGPIPE suppressed, a send on a connection the peer has closed fails with EPIPE, which
    // callers see as a reset.
    case EPIPE:
    case ENOTCONN:
    case ENETRESET: return {SockErr::Reset, code};
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN: return {SockErr::Unreachable, code};
    case EMSGSIZE: return {SockErr::TooLong, code};
    default: return {SockErr::Other, code};
  }
}

// Has to come straight after the failed call, since a later library call may change errno.
OsError LastError() { return Translate(errno); }

// A bind to port 0 makes the kernel pick the local port before it knows the
// peer, from the ports that no socket holds; a caller polling a printer
// quickly fills those with connections in TIME_WAIT, and then every bind
// scans the whole range. Where the platform can, leave the port to the
// connect, which picks it for the peer (the bind still asks for any address
// and port 0, as before).
static void DeferPortChoice(Socket s) {
#ifdef IP_BIND_ADDRESS_NO_PORT
  int one = 1;
  (void)::setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#else
  (void)s;
#endif
}

const char* OsErrorText(int code, char* buf, std::size_t size) {
  // strerror may return a buffer that its next call reuses, so the text is copied at once;
  // snprintf cuts it to size and ends it with a NUL.
  std::snprintf(buf, size, "%s", std::strerror(code));
  return buf;
}

// There is nothing to start here, so the version asked for is reported as granted and a caller's
// check for an exact version passes.
bool StartLayer(std::uint16_t version, std::uint16_t* granted) {
  if (granted != nullptr) *granted = version;
  return true;
}

void StopLayer() {}

Socket OpenSocket(int type, int protocol) {
  Socket s = ::socket(AF_INET, type, protocol);
#ifdef SO_NOSIGPIPE
  // Where send() has no flag against SIGPIPE, this option keeps a write to a closed connection
  // from ending the process.
  if (s != kNoSocket) {
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  }
#endif
  return s;
}

void CloseSocket(Socket s) {
  if (s != kNoSocket) ::close(s);
}

// Splits the limit for the kernel: 1500 ms becomes 1 s and 500000 us. A limit of 0 gives a zero
// timeval, which means none.
static bool SetLimit(Socket s, int option, std::uint32_t ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool SetSendLimit(Socket s, std::uint32_t ms) { return SetLimit(s, SO_SNDTIMEO, ms); }
bool SetReceiveLimit(Socket s, std::uint32_t ms) { return SetLimit(s, SO_RCVTIMEO, ms); }

bool SetNonBlocking(Socket s, bool on) {
  int v = on ? 1 : 0;
  return ::ioctl(s, FIONBIO, &v) == 0;
}

static bool SetFlag(Socket s, int option, bool on) {
  int v = on ? 1 : 0;
  return ::setsockopt(s, SOL_SOCKET, option, &v, sizeof v) == 0;
}

bool SetBroadcast(Socket s, bool on) { return SetFlag(s, SO_BROADCAST, on); }

bool PendingError(Socket s, int* code) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &v, &len) != 0) return false;
  *code = v;
  return true;
}

OsError Connect(Socket s, const sockaddr_in& peer) {
  if (::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return {};
  OsError e = LastError();
  // An interrupted connect goes on in the background, like one in progress.
  if (e.kind == SockErr::Interrupted) e.kind = SockErr::WouldBlock;
  return e;
}

// poll() and not select(): select() writes past its fd_set for a descriptor
// at or above FD_SETSIZE, which a long-running caller can reach.
static Ready PollWait(Socket s, std::int64_t limit_ms, short events) {
  // A limit of 0 still polls once, so a socket that is ready already answers Yes.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    pollfd p;
    p.fd = s;
    p.events = events;
    p.revents = 0;
    // Worked out again on each pass, so a signal that interrupts poll() does not restart the
    // limit.
    const std::int64_t left = MsLeft(deadline);
    // poll() takes its timeout as an int, so a limit above 2147483647 ms (almost 25 days) is
    // waited out in several passes.
    const int chunk = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
    int n = ::poll(&p, 1, chunk);
    // poll() reports errors and hang-ups even when not asked to, so Yes means that the next call
    // will not block, not that it will succeed.
    if (n > 0) {
      // POLLNVAL means no such descriptor: an error, not readiness.
      return (p.revents & POLLNVAL) ? Ready::Failed : Ready::Yes;
    }
    if (n < 0 && errno != EINTR) return Ready::Failed;
    if (MsLeft(deadline) == 0) return Ready::TimedOut;
  }
}

Ready WaitWritable(Socket s, std::int64_t limit_ms) { return PollWait(s, limit_ms, POLLOUT); }
Ready WaitReadable(Socket s, std::int64_t limit_ms) { return PollWait(s, limit_ms, POLLIN); }

// A send or receive that a signal interrupts before it moved a byte is tried
// again, but only within the socket's own limit: a caller signalled more often
// than that limit would otherwise retry for ever.
class RetryWindow {
 public:
  RetryWindow(Socket s, int option) : s_(s), option_(option) {}
  // The window opens at the first interruption, not at the start of the call, so an uninterrupted
  // call does not pay for the getsockopt. With a limit of 2000 ms and a first signal at 1500 ms,
  // retries may begin until 3500 ms, and each has the kernel's full limit again.
  bool Again() {
    if (!started_) {
      started_ = true;
      timeval tv = {0, 0};
      socklen_t len = sizeof tv;
      // An option that cannot be read counts as zero, the kernel's value for no limit, so retries
      // are then unbounded.
      if (::getsockopt(s_, SOL_SOCKET, option_, &tv, &len) != 0) tv = {0, 0};
      const std::int64_t ms = static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
      // The microseconds are tested too because a limit of 500 us also rounds to 0 ms and must not
      // pass for no limit.
      unlimited_ = ms == 0 && tv.tv_usec == 0;
      deadline_ = Clock::now() + std::chrono::milliseconds(ms);
    }
    return unlimited_ || Clock::now() < deadline_;
  }

 private:
  Socket s_;
  int option_;
  bool started_ = false;
  bool unlimited_ = false;
  Clock::time_point deadline_;
};

// A window that has run out is reported with the same kind as an expired socket limit, so callers
// need no separate case for signals.
static long Interrupted(OsError* err) {
  *err = {SockErr::WouldBlock, ETIMEDOUT};
  return -1;
}

long SendSome(Socket s, const void* data, std::size_t size, OsError* err) {
  RetryWindow window(s, SO_SNDTIMEO);
  for (;;) {
    ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);  // a partial send returns its count
    if (errno == EINTR) {
      // send() fails with EINTR only when no byte was taken, so offering the whole buffer again
      // cannot send anything twice.
      if (window.Again()) continue;
      return Interrupted(err);
    }
    *err = LastError();
    return -1;
  }
}

long SendTo(Socket s, const void* data, std::size_t size, const sockaddr_in& to, OsError* err) {
  RetryWindow window(s, SO_SNDTIMEO);
  for (;;) {
    ssize_t n = ::sendto(s, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) {
      if (window.Again()) continue;
      return Interrupted(err);
    }
    *err = LastError();
    return -1;
  }
}

long Receive(Socket s, void* data, std::size_t size, OsError* err) {
  // recvmsg reports a datagram cut short by the buffer (MSG_TRUNC); Winsock
  // fails such a receive outright, and so do we.
  RetryWindow window(s, SO_RCVTIMEO);
  for (;;) {
    // recvmsg() writes into the header it is given, so the header is built afresh for each try.
    iovec iov;
    iov.iov_base = data;
    iov.iov_len = size;
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(s, &msg, 0);
    if (n >= 0) {
      // A cut datagram counts as a success for recvmsg(), hence the check inside this branch. The
      // buffer already holds its first bytes and the kernel has dropped the rest, so the next
      // receive gets the following datagram.
      if (msg.msg_flags & MSG_TRUNC) {
        *err = {SockErr::TooLong, EMSGSIZE};
        return -1;
      }
      return static_cast<long>(n);
    }
    if (errno == EINTR) {
      if (window.Again()) continue;
      return Interrupted(err);
    }
    *err = LastError();
    return -1;
  }
}

#endif

}  // namespace orvan::net
