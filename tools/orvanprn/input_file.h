// A file or standard input read as bytes, whatever the platform makes of
// text.
#pragma once

#include <cstdint>
#include <string>

namespace orvanprn {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens PATH, or standard input for "-". False with the system's reason
  // in *error.
  bool Open(const std::string& path, std::string* error);
  // Up to SIZE bytes as soon as some are there; 0 at the end, -1 on an
  // error (the reason in *error).
  long Read(char* buffer, std::size_t size, std::string* error);

  bool is_directory() const { return directory_; }
  // The size when the input is a regular file, whose end is known.
  bool size_known() const { return regular_; }
  std::uint64_t size() const { return size_; }
  // "standard input" or the path.
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  bool own_ = false;
  bool directory_ = false;
  bool regular_ = false;
  std::uint64_t size_ = 0;
  std::string name_;
};

}  // namespace orvanprn
