// Key files on POSIX: a private key others may read, or any key others may
// change, is refused, as ssh refuses a key file others can reach.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "job_keys.h"

namespace orvan::cloud {

bool KeyFilePrivate(const std::string& path, bool read, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = std::string("cannot read it: ") + std::strerror(errno);
    return false;
  }
  const mode_t others = read ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
  if ((st.st_mode & others) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = std::string("its mode is ") + mode + ": " +
           (read ? "others may read a private key (chmod 600 it)" : "others may change a trusted key (chmod go-w it)");
    return false;
  }
  return true;
}

bool WriteNewPrivateFile(const std::string& path, const std::string& content, std::string* why) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = errno == EEXIST ? std::string("exists already: a key is never written over")
                           : std::string("cannot create it: ") + std::strerror(errno);
    return false;
  }
  // Whatever the umask: the owner's alone.
  bool ok = fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = fsync(fd) == 0 && ok;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    *why = std::string("cannot write it: ") + std::strerror(errno);
    unlink(path.c_str());
  }
  return ok;
}

std::FILE* OpenKeyFile(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

}  // namespace orvan::cloud
