// A printer's conditions as the agent's and the dispatcher's metrics show
// them: eight names, each 1 or 0, from the status's flag words (as
// `orvanprn status` and the API name them) and whether it answers. Both
// programs read the same words, the agent from its own status and the
// dispatcher from the retained status the agent published.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace orvan::metrics {

constexpr int kConditionCount = 8;
// paper_end, paper_near_end, cover_open, cutter_error, recoverable_error,
// auto_recoverable_error, unrecoverable_error, offline: every one always
// written, so that an alert sees a 0 before its 1.
extern const std::array<const char*, kConditionCount> kConditionNames;

// Whether each condition holds. A printer that does not answer is offline
// and nothing else: the flags of its last answer are old news.
std::array<bool, kConditionCount> Conditions(bool online, const std::vector<std::string>& flag_words);

}  // namespace orvan::metrics
