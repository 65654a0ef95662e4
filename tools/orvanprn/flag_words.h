// The ten status flags in words a shop assistant understands.
#pragma once

#include <string>
#include <vector>

namespace orvanprn {

struct FlagWords {
  unsigned bit;           // ORVAN_FLAG_*
  const char* name;       // the flag's name in JSON: the OrvanNetPrn function that answers it
  const char* label;      // what the row is about
  const char* when_set;   // the flag is set
  const char* when_clear;
  bool problem_when_set;  // set means the printer needs attention
  const char* problem;    // short name of that problem, for lists and JSON
};

// In the order of the rows of `orvanprn status`.
const std::vector<FlagWords>& AllFlagWords();

// The same rows and, last, the one that only real-time status over the print
// port can fill (ORVAN_FLAG_UNRECOVERABLE).
const std::vector<FlagWords>& RealtimeFlagWords();

// The problems among FLAGS (ORVAN_FLAG_* bits), in the order of WORDS.
std::vector<std::string> Problems(unsigned flags, const std::vector<FlagWords>& words = AllFlagWords());

}  // namespace orvanprn
