#include "printer_conditions.h"

#include <algorithm>

namespace orvan::metrics {

const std::array<const char*, kConditionCount> kConditionNames = {
    "paper_end",         "paper_near_end",         "cover_open",          "cutter_error",
    "recoverable_error", "auto_recoverable_error", "unrecoverable_error", "offline"};

namespace {
// The flag words of each condition but offline, in kConditionNames' order.
const char* const kWords[kConditionCount - 1] = {
    "paper end",         "paper near end",         "cover open",         "cutter error",
    "recoverable error", "auto-recoverable error", "unrecoverable error"};
}  // namespace

std::array<bool, kConditionCount> Conditions(bool online, const std::vector<std::string>& flag_words) {
  std::array<bool, kConditionCount> out{};
  if (!online) {
    out[kConditionCount - 1] = true;
    return out;
  }
  for (int i = 0; i < kConditionCount - 1; ++i)
    out[i] = std::find(flag_words.begin(), flag_words.end(), kWords[i]) != flag_words.end();
  return out;
}

}  // namespace orvan::metrics
