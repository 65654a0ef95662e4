/*
 * Reads a path or standard input as raw bytes through a file descriptor, with same-named helpers
 * hiding the difference between Windows and POSIX. Open must succeed before Read: it picks the
 * descriptor, notes whether this object has to close it, and records what kind of input it is.
 * Read then hands out blocks until it returns 0.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace orvanprn {

namespace {

#ifdef _WIN32
int OpenRead(const char* path) { return ::_open(path, _O_RDONLY | _O_BINARY); }
long ReadSome(int fd, char* buffer, std::size_t size) {
  // _read takes an unsigned count and returns an int, so a request is capped at 1 GiB; the caller
  // just sees a shorter read.
  return ::_read(fd, buffer, static_cast<unsigned>(size > (1u << 30) ? (1u << 30) : size));
}
void CloseFd(int fd) { ::_close(fd); }
bool Stat(int fd, bool* directory, bool* regular, std::uint64_t* size) {
  struct _stati64 st;
  if (::_fstati64(fd, &st) != 0) return false;
  *directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
  *regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}
// Standard input carries bytes: no line-end translation, no end at ^Z.
void StdinBinary() { ::_setmode(0, _O_BINARY); }
#else
int OpenRead(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }
long ReadSome(int fd, char* buffer, std::size_t size) { return static_cast<long>(::read(fd, buffer, size)); }
void CloseFd(int fd) { ::close(fd); }
bool Stat(int fd, bool* directory, bool* regular, std::uint64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *directory = S_ISDIR(st.st_mode);
  *regular = S_ISREG(st.st_mode);
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}
void StdinBinary() {}
#endif

}  // namespace

InputFile::~InputFile() {
  // Standard input is used without being owned, so descriptor 0 stays open.
  if (own_ && fd_ >= 0) CloseFd(fd_);
}

bool InputFile::Open(const std::string& path, std::string* error) {
  if (path == "-") {
    StdinBinary();
    fd_ = 0;
    name_ = "standard input";
  } else {
    fd_ = OpenRead(path.c_str());
    if (fd_ < 0) {
      *error = std::strerror(errno);
      return false;
    }
    own_ = true;
    name_ = path;
  }
  // A failed stat does not fail Open: the input counts as no directory and of unknown size.
  if (!Stat(fd_, &directory_, &regular_, &size_)) directory_ = regular_ = false;
  return true;
}

long InputFile::Read(char* buffer, std::size_t size, std::string* error) {
  for (;;) {
    const long n = ReadSome(fd_, buffer, size);
    // A signal arrived before any byte did; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = std::strerror(errno);
    return n;
  }
}

}  // namespace orvanprn
