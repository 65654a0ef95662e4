#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "printer_sim.h"

namespace orvan::sim {

namespace {

// Opening and closing hold the census off (shared, side by side: a global
// lock around every accept and close made the accept loop wait for each
// worker's close).
std::shared_mutex& CensusMutex() {
  static std::shared_mutex m;
  return m;
}

// Which descriptors are the simulators': a bit each, set and cleared without
// a lock; the rare descriptor past the bits is kept in a set.
constexpr int kBitDescriptors = 1 << 20;
std::atomic<std::uint64_t> g_bits[kBitDescriptors / 64];
std::mutex g_beyond_mu;
std::set<int> g_beyond;

void Mark(int fd, bool ours) {
  if (fd < 0) return;
  if (fd < kBitDescriptors) {
    const std::uint64_t bit = std::uint64_t{1} << (fd % 64);
    if (ours) {
      g_bits[fd / 64].fetch_or(bit, std::memory_order_relaxed);
    } else {
      g_bits[fd / 64].fetch_and(~bit, std::memory_order_relaxed);
    }
    return;
  }
  std::lock_guard<std::mutex> lock(g_beyond_mu);
  if (ours) {
    g_beyond.insert(fd);
  } else {
    g_beyond.erase(fd);
  }
}

bool Ours(int fd) {
  if (fd < 0) return false;
  if (fd < kBitDescriptors) return (g_bits[fd / 64].load(std::memory_order_relaxed) >> (fd % 64)) & 1;
  std::lock_guard<std::mutex> lock(g_beyond_mu);
  return g_beyond.count(fd) != 0;
}

void Register(int fd) { Mark(fd, true); }

}  // namespace

namespace detail {

int TrackedSocket(int type) {
  std::shared_lock<std::shared_mutex> census(CensusMutex());
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  Register(fd);
  return fd;
}

int TrackedAccept(int listener) {
  std::shared_lock<std::shared_mutex> census(CensusMutex());
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  Register(fd);
  return fd;
}

bool TrackedPipe(int fds[2]) {
  std::shared_lock<std::shared_mutex> census(CensusMutex());
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  Register(fds[0]);
  Register(fds[1]);
  return true;
}

void TrackedClose(int fd) {
  if (fd < 0) return;
  std::shared_lock<std::shared_mutex> census(CensusMutex());
  // Unmarked before the number is free: another thread's open may take it
  // the moment it is closed, and that one is not ours.
  Mark(fd, false);
  ::close(fd);
}

}  // namespace detail

std::set<int> ForeignDescriptors() {
  std::unique_lock<std::shared_mutex> census(CensusMutex());
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own || Ours(fd)) continue;
    // Only sockets: that is all the library opens, and runtimes such as the
    // sanitizers open and close files of their own at any moment.
    char target[64] = "";
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // Gone between the listing and the look: closed meanwhile by whoever
    // held it, so not open. (Sanitizer runtimes open and close files on
    // threads of their own at any moment; counting such a descriptor as a
    // socket made the census fail by chance.)
    if (n < 0 && errno == ENOENT) continue;
    if (n > 0 && std::strncmp(target, "socket:", 7) != 0) continue;
    out.insert(fd);
  }
  ::closedir(d);
  return out;
}

}  // namespace orvan::sim
