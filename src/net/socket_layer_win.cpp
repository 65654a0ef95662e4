// The socket layer on Windows (Winsock 2).
#include "socket_layer.h"

#include "deadline.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace orvan::net {

OsError Translate(int code) {
  switch (code) {
    case 0: return {SockErr::None, 0};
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

bool BindAny(Socket s) {
  const sockaddr_in any = MakeAddress(htonl(INADDR_ANY), 0);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
}

const char* OsErrorText(int code, char* buf, std::size_t size) {
  std::snprintf(buf, size, "socket error %d", code);
  return buf;
}

bool StartLayer(std::uint16_t version, std::uint16_t* granted) {
  WSADATA data;
  if (WSAStartup(version, &data) != 0) return false;
  if (granted != nullptr) *granted = data.wVersion;
  return true;
}

void StopLayer() { WSACleanup(); }

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

// Not inheritable, so that a process the caller starts does not hold a
// printer's connection open after the caller has closed it. The flag makes
// that atomic; systems older than it refuse it, and there the handle is
// marked right after creation instead. Overlapped, as socket() makes them.
Socket OpenSocket(int type, int protocol, Mode mode) {
  Socket s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == kNoSocket && ::WSAGetLastError() == WSAEINVAL) {
    s = ::socket(AF_INET, type, protocol);
    if (s != kNoSocket &&
        !::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
      ::closesocket(s);
      ::WSASetLastError(WSAEINVAL);
      return kNoSocket;
    }
  }
  if (s != kNoSocket && mode == Mode::NonBlocking && !SetNonBlocking(s, true)) {
    const int saved = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(saved);
    return kNoSocket;
  }
  return s;
}

void CloseSocket(Socket s) {
  if (s != kNoSocket) ::closesocket(s);
}

bool ShutdownSend(Socket s) { return ::shutdown(s, SD_SEND) == 0; }

bool SendAtOnce(Socket s) {
  BOOL one = TRUE;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool SetSendLimit(Socket s, std::uint32_t ms) {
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

bool PendingError(Socket s, int* code) {
  int v = 0;
  int len = sizeof v;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&v), &len) != 0) return false;
  *code = v;
  return true;
}

OsError Connect(Socket s, const sockaddr_in& peer) {
  if (::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return {};
  return LastError();
}

// Winsock's select takes at most a timeval; chunk long limits and watch the
// exception set while connecting, where a refused attempt is reported.
static Ready SelectWait(Socket s, std::int64_t limit_ms, bool for_write) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    fd_set main_set, except_set;
    FD_ZERO(&main_set);
    FD_ZERO(&except_set);
    FD_SET(s, &main_set);
    if (for_write) FD_SET(s, &except_set);
    std::int64_t left = MsLeft(deadline);
    const std::int64_t chunk = left > 86400000 ? 86400000 : left;
    timeval tv;
    tv.tv_sec = static_cast<long>(chunk / 1000);
    tv.tv_usec = static_cast<long>((chunk % 1000) * 1000);
    int n = for_write ? ::select(0, nullptr, &main_set, &except_set, &tv)
                      : ::select(0, &main_set, nullptr, &except_set, &tv);
    if (n == SOCKET_ERROR) return Ready::Failed;
    if (n > 0) return Ready::Yes;
    if (MsLeft(deadline) == 0) return Ready::TimedOut;
  }
}

Ready WaitWritable(Socket s, std::int64_t limit_ms) { return SelectWait(s, limit_ms, true); }
Ready WaitReadable(Socket s, std::int64_t limit_ms) { return SelectWait(s, limit_ms, false); }

Ready WaitConnected(Socket s, std::int64_t limit_ms, int* pending) {
  const Ready r = SelectWait(s, limit_ms, true);
  if (r != Ready::Yes) return r;
  return PendingError(s, pending) ? Ready::Yes : Ready::Failed;
}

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

long Receive(Socket s, void* data, std::size_t size, OsError* err) {
  int n = ::recv(s, static_cast<char*>(data), ClampLength(size), 0);
  if (n == SOCKET_ERROR) {
    *err = LastError();
    return -1;
  }
  return n;
}


}  // namespace orvan::net
