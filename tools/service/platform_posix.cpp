#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvan::service::platform {
namespace {

int Fd(SocketHandle s) { return static_cast<int>(s); }

// poll, again after a signal; the revents, 0 on a timeout, -1 on an error.
int PollOne(SocketHandle s, short events, int ms) {
  for (;;) {
    pollfd p = {Fd(s), events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

bool StartSockets(std::string*) { return true; }

void ListenOptions(SocketHandle s) {
  const int yes = 1;
  ::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void WidenListenQueue(SocketHandle s) { ::listen(Fd(s), SOMAXCONN); }

void ConnectionOptions(SocketHandle s) {
  const int one = 1;
  ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Ready WaitReadable(SocketHandle s, int ms) {
  const int r = PollOne(s, POLLIN, ms);
  return r > 0 ? Ready::Yes : r == 0 ? Ready::Timeout : Ready::Error;
}

Ready WaitWritable(SocketHandle s, int ms) {
  const int r = PollOne(s, POLLOUT, ms);
  if (r < 0 || (r > 0 && (r & (POLLERR | POLLHUP)))) return Ready::Error;
  return r > 0 ? Ready::Yes : Ready::Timeout;
}

bool StillWanted(SocketHandle s, int ms) {
  const int r = PollOne(s, POLLOUT | POLLRDHUP, ms);
  return r > 0 && (r & POLLOUT) && !(r & (POLLERR | POLLHUP | POLLRDHUP));
}

Io SendSome(SocketHandle s, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(Fd(s), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {Io::Done, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WouldBlock, 0};
    return {Io::Failed, 0};
  }
}

Io ReceiveSome(SocketHandle s, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(Fd(s), data, size, MSG_DONTWAIT);
    if (n > 0) return {Io::Done, static_cast<std::size_t>(n)};
    if (n == 0) return {Io::Closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WouldBlock, 0};
    return {Io::Failed, 0};
  }
}

void ShutdownSend(SocketHandle s) { ::shutdown(Fd(s), SHUT_WR); }
void CloseSocket(SocketHandle s) { ::close(Fd(s)); }

void EndAddress(SocketHandle s, bool peer, std::string* ip, int* port) {
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(Fd(s), reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&a), &len);
  char text[INET_ADDRSTRLEN] = "";
  if (rc == 0 && a.sin_family == AF_INET) ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  *ip = text;
  *port = rc == 0 ? ntohs(a.sin_port) : -1;
}

LockHandle Lock(const std::string& path, bool* another, std::string* error) {
  *another = false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path + ": cannot open (" + std::strerror(errno) + ")";
    return kNoLock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *another = errno == EWOULDBLOCK;
    *error = path + ": cannot lock (" + std::strerror(errno) + ")";
    ::close(fd);
    return kNoLock;
  }
  return fd;
}

void Unlock(LockHandle lock) {
  if (lock != kNoLock) ::close(static_cast<int>(lock));
}

void PrepareStop() {
  // Blocked before any thread starts, so that every thread inherits the
  // mask and only WaitForStop takes these signals.
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool WaitForStop(int ms) {
  const sigset_t signals = StopSignals();
  const timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  const int sig = sigtimedwait(&signals, nullptr, &wait);
  return sig == SIGTERM || sig == SIGINT;
}

void RequestStop() { ::kill(::getpid(), SIGTERM); }

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void Announce(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void ReportRunning() {}
void ReportStopping(int) {}

int Main(int argc, char** argv, const AgentMain& agent_main) { return agent_main(argc, argv, false); }

std::string DataDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/orvan-agent";
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] ? home : ".") + "/.local/state/orvan-agent";
}

std::string DefaultConfigFile() { return ""; }

char PathSeparator() { return '/'; }

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool MakeParents(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool ReadFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  *content = text.str();
  return !in.bad();
}

bool UtcCalendar(std::int64_t seconds, std::tm* out) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  // A system whose time_t is 32 bits cannot name the date: no calendar
  // rather than one of 1901.
  if (static_cast<std::int64_t>(t) != seconds) return false;
  return gmtime_r(&t, out) != nullptr;
}

}  // namespace orvan::service::platform
