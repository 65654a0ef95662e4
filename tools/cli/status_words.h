// The ten status flags in words a shop assistant understands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "status/status_codec.h"

namespace orvan::cli {

struct FlagWords {
  status::Flag flag;
  const char* label;     // what the row is about
  const char* when_set;  // the flag answers 1
  const char* when_clear;
  bool problem_when_set;  // a 1 means the printer needs attention
  const char* problem;    // short name of that problem, for lists and JSON
};

// In the order of the rows of `orvanprn status`.
const std::vector<FlagWords>& AllFlagWords();

struct Decoded {
  std::vector<int> answers;            // one per row of AllFlagWords()
  std::vector<std::string> problems;   // the problems among them
};

// Answers as the flag exports give them for a status reply of `size` bytes
// (bytes it does not reach read as zero).
Decoded Decode(const std::uint8_t* reply, std::size_t size);

}  // namespace orvan::cli
