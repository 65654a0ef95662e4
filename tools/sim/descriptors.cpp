#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "printer_sim.h"

namespace orvan::sim {

namespace {

std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::set<int>& Registry() {
  static std::set<int> fds;
  return fds;
}

}  // namespace

namespace detail {

int TrackedSocket(int type) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd >= 0) Registry().insert(fd);
  return fd;
}

int TrackedAccept(int listener) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) Registry().insert(fd);
  return fd;
}

bool TrackedPipe(int fds[2]) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  Registry().insert(fds[0]);
  Registry().insert(fds[1]);
  return true;
}

void TrackedClose(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(fd);
  ::close(fd);
}

}  // namespace detail

std::set<int> ForeignDescriptors() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own || Registry().count(fd)) continue;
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
