#include "job_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "job_render.h"

namespace orvan::sim {
namespace {

// All SIZE bytes to FD, or false.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string JobFileName(int number, const std::string& extension) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", number);
  return std::string("job-") + digits + "." + extension;
}

JobFile::JobFile(const std::string& dir, int number) : dir_(dir), number_(number) {
  const std::string tmp = Path("bin", true);
  fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    Fail("cannot create " + tmp);
    return;
  }
  temporaries_.push_back(tmp);
}

JobFile::~JobFile() {
  if (fd_ >= 0) ::close(fd_);
  for (const std::string& t : temporaries_) ::unlink(t.c_str());
}

std::string JobFile::Path(const std::string& extension, bool temporary) const {
  const std::string name = JobFileName(number_, extension);
  return dir_ + "/" + (temporary ? "." + name + ".tmp" : name);
}

void JobFile::Fail(const std::string& what) {
  if (error_.empty()) error_ = what + ": " + std::strerror(errno);
}

void JobFile::Append(const std::uint8_t* data, std::size_t size) {
  if (fd_ < 0 || WriteAll(fd_, data, size)) return;
  // The job is kept as far as it was written; the printer goes on reading.
  Fail("cannot write " + Path("bin", true));
  ::close(fd_);
  fd_ = -1;
}

bool JobFile::WriteWhole(const std::string& extension, const std::uint8_t* data, std::size_t size) {
  const std::string tmp = Path(extension, true);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Fail("cannot create " + tmp);
    return false;
  }
  temporaries_.push_back(tmp);
  bool ok = WriteAll(fd, data, size);
  if (::close(fd) != 0) ok = false;
  if (!ok) Fail("cannot write " + tmp);
  return ok;
}

bool JobFile::Keep(const std::string& extension) {
  const std::string tmp = Path(extension, true);
  if (std::rename(tmp.c_str(), Path(extension, false).c_str()) != 0) {
    Fail("cannot rename " + tmp);
    return false;
  }
  for (auto it = temporaries_.begin(); it != temporaries_.end(); ++it) {
    if (*it == tmp) {
      temporaries_.erase(it);
      break;
    }
  }
  return true;
}

void JobFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (const std::string& t : temporaries_) ::unlink(t.c_str());
  temporaries_.clear();
}

std::vector<std::string> JobFile::Finish(bool render, int paper) {
  std::vector<std::string> kept;
  if (temporaries_.empty()) return kept;  // never created
  const std::string bin_tmp = Path("bin", true);
  if (fd_ >= 0) {
    if (::close(fd_) != 0) Fail("cannot write " + bin_tmp);
    fd_ = -1;
  }
  if (render) {
    // Read back rather than kept in memory all along: most jobs are only
    // counted, and a long one is better on disk than in the simulator.
    std::ifstream in(bin_tmp, std::ios::binary);
    const std::vector<std::uint8_t> job((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const RenderedJob r = RenderJob(job.data(), job.size(), paper);
    if (r.png.empty())
      ::unlink(Path("png", false).c_str());  // an earlier run's picture is not this job's
    else if (WriteWhole("png", r.png.data(), r.png.size()) && Keep("png"))
      kept.push_back(Path("png", false));
    if (WriteWhole("txt", reinterpret_cast<const std::uint8_t*>(r.text.data()), r.text.size()) && Keep("txt"))
      kept.push_back(Path("txt", false));
  }
  // Last, so that a reader who sees the .bin finds the others in place.
  if (Keep("bin")) kept.insert(kept.begin(), Path("bin", false));
  return kept;
}

}  // namespace orvan::sim
