// The socket layer on POSIX systems.
#include "socket_layer.h"

#include "deadline.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace orvan::net {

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
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT: return {SockErr::WouldBlock, code};
    case EINTR: return {SockErr::Interrupted, code};
    case ECONNREFUSED: return {SockErr::Refused, code};
    case ECONNRESET:
    case ECONNABORTED:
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

OsError LastError() { return Translate(errno); }

// A bind to port 0 makes the kernel pick the local port before it knows the
// peer, from the ports that no socket holds; a caller polling a printer
// quickly fills those with connections in TIME_WAIT, and then every bind
// scans the whole range. Where the platform can, leave the port to the
// connect, which picks it for the peer (the bind still asks for any address
// and port 0, as before).
bool BindAny(Socket s) {
#ifdef IP_BIND_ADDRESS_NO_PORT
  int one = 1;
  (void)::setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
  const sockaddr_in any = MakeAddress(htonl(INADDR_ANY), 0);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
}

const char* OsErrorText(int code, char* buf, std::size_t size) {
  std::snprintf(buf, size, "%s", std::strerror(code));
  return buf;
}

bool StartLayer(std::uint16_t version, std::uint16_t* granted) {
  if (granted != nullptr) *granted = version;
  return true;
}

void StopLayer() {}

// Close-on-exec from the start, so that no program the caller starts (fork
// and exec, system(), a spawned helper) holds a printer's connection open
// after the caller has closed it. Where the flags exist they are set in the
// same call, which leaves no moment for another thread's fork to copy the
// descriptor; elsewhere, right after.
Socket OpenSocket(int type, int protocol, Mode mode) {
  const bool non_blocking = mode == Mode::NonBlocking;
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  const Socket s = ::socket(AF_INET, type | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), protocol);
  if (s == kNoSocket) return s;
#else
  const Socket s = ::socket(AF_INET, type, protocol);
  if (s == kNoSocket) return s;
  const int fd_flags = ::fcntl(s, F_GETFD);
  if (fd_flags < 0 || ::fcntl(s, F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
      (non_blocking && !SetNonBlocking(s, true))) {
    const int saved = errno;
    ::close(s);
    errno = saved;
    return kNoSocket;
  }
#endif
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return s;
}

void CloseSocket(Socket s) {
  if (s != kNoSocket) ::close(s);
}

bool ShutdownSend(Socket s) { return ::shutdown(s, SHUT_WR) == 0; }

bool SendAtOnce(Socket s) {
  int one = 1;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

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
static Ready PollWait(Socket s, std::int64_t limit_ms, short events, short* revents) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    pollfd p;
    p.fd = s;
    p.events = events;
    p.revents = 0;
    const std::int64_t left = MsLeft(deadline);
    const int chunk = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
    int n = ::poll(&p, 1, chunk);
    if (n > 0) {
      if (revents != nullptr) *revents = p.revents;
      // POLLNVAL means no such descriptor: an error, not readiness.
      return (p.revents & POLLNVAL) ? Ready::Failed : Ready::Yes;
    }
    if (n < 0 && errno != EINTR) return Ready::Failed;
    if (MsLeft(deadline) == 0) return Ready::TimedOut;
  }
}

Ready WaitWritable(Socket s, std::int64_t limit_ms) { return PollWait(s, limit_ms, POLLOUT, nullptr); }
Ready WaitReadable(Socket s, std::int64_t limit_ms) { return PollWait(s, limit_ms, POLLIN, nullptr); }

// A connection that poll reports writable with no error or hang-up has been
// made: its pending error is 0, and reading it would only cost a call. A
// failed attempt always comes with POLLERR, and then the error is read.
Ready WaitConnected(Socket s, std::int64_t limit_ms, int* pending) {
  short revents = 0;
  const Ready r = PollWait(s, limit_ms, POLLOUT, &revents);
  if (r != Ready::Yes) return r;
  if ((revents & (POLLERR | POLLHUP)) == 0 && (revents & POLLOUT) != 0) {
    *pending = 0;
    return Ready::Yes;
  }
  return PendingError(s, pending) ? Ready::Yes : Ready::Failed;
}

// A send or receive that a signal interrupts before it moved a byte is tried
// again, but only within the socket's own limit: a caller signalled more often
// than that limit would otherwise retry for ever.
class RetryWindow {
 public:
  RetryWindow(Socket s, int option) : s_(s), option_(option) {}
  bool Again() {
    if (!started_) {
      started_ = true;
      timeval tv = {0, 0};
      socklen_t len = sizeof tv;
      if (::getsockopt(s_, SOL_SOCKET, option_, &tv, &len) != 0) tv = {0, 0};
      const std::int64_t ms = static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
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
    iovec iov;
    iov.iov_base = data;
    iov.iov_len = size;
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(s, &msg, 0);
    if (n >= 0) {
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


}  // namespace orvan::net
