// A print job kept as a file: written under a hidden temporary name in the
// jobs' folder and renamed into place when the connection ends, so that a
// reader of the folder sees a job whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvan::sim {

// "job-0001.bin" for number 1 and extension "bin"; past 9999 the number
// grows wider.
std::string JobFileName(int number, const std::string& extension);

class JobFile {
 public:
  JobFile(const std::string& dir, int number);  // creates the temporary file
  ~JobFile();                                   // removes what was not kept
  JobFile(const JobFile&) = delete;
  JobFile& operator=(const JobFile&) = delete;

  void Append(const std::uint8_t* data, std::size_t size);
  // Renames the job into place; with `render`, its picture and text first.
  // The paths kept, the .bin last. error() tells of anything that failed.
  std::vector<std::string> Finish(bool render, int paper);
  // Keeps nothing: what was written is removed.
  void Discard();
  // The first failure, or empty.
  const std::string& error() const { return error_; }

 private:
  std::string Path(const std::string& extension, bool temporary) const;
  bool WriteWhole(const std::string& extension, const std::uint8_t* data, std::size_t size);
  bool Keep(const std::string& extension);  // renames into place
  void Fail(const std::string& what);

  std::string dir_;
  int number_;
  int fd_ = -1;
  std::string error_;
  std::vector<std::string> temporaries_;  // still to rename or remove
};

}  // namespace orvan::sim
