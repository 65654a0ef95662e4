// How `auto` finds a printer's status source: port 4000 first, then the
// print port; it keeps to what answered, one lost answer changes nothing,
// and after repeated failures it tries both again from the start. A set
// source is asked alone whatever happens.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status_source.h"

namespace orvan::agent {
namespace {

using S = StatusSource;

TEST(AgentStatusSource, NamesReadBackAndNothingElseIsTaken) {
  for (S s : {S::Auto, S::Port4000, S::PrintPort, S::None}) {
    S back = s == S::Auto ? S::None : S::Auto;
    ASSERT_TRUE(ParseStatusSource(SourceName(s), &back)) << SourceName(s);
    EXPECT_EQ(back, s) << SourceName(s);
  }
  for (const char* bad : {"", "Auto", "port-4000", "4000", "print_port", "none ", "printport"}) {
    S out = S::PrintPort;
    EXPECT_FALSE(ParseStatusSource(bad, &out)) << bad;
    EXPECT_EQ(out, S::PrintPort) << bad;
  }
}

// Each step: what the chooser plans to ask, what answered of it (Auto for
// nothing), and what it then says is in use.
struct Step {
  std::vector<S> plan;
  bool probing;
  S answered;
  S in_use_after;
};

void Walk(SourceChooser chooser, const std::vector<Step>& steps, const char* what) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(chooser.Plan(), s.plan) << what << ", step " << i;
    EXPECT_EQ(chooser.Probing(), s.probing) << what << ", step " << i;
    if (s.answered == S::Auto) {
      chooser.Failed();
    } else {
      chooser.Answered(s.answered);
    }
    EXPECT_EQ(chooser.InUse(), s.in_use_after) << what << ", step " << i;
  }
}

const std::vector<S> kBoth = {S::Port4000, S::PrintPort};

TEST(AgentStatusSource, AutoKeepsWhatAnsweredAndStartsAgainAfterRepeatedFailures) {
  static_assert(SourceChooser::kForgetAfter == 3, "the steps below count three failures");
  Walk(SourceChooser(S::Auto),
      {
          // Nothing answers yet: both, every time, and nothing is in use.
          {kBoth, true, S::Auto, S::Auto},
          {kBoth, true, S::Auto, S::Auto},
          {kBoth, true, S::Auto, S::Auto},
          {kBoth, true, S::Auto, S::Auto},
          // The print port answers: from now on it alone.
          {kBoth, true, S::PrintPort, S::PrintPort},
          {{S::PrintPort}, false, S::Auto, S::PrintPort},
          {{S::PrintPort}, false, S::Auto, S::PrintPort},
          // An answer between failures starts the count again.
          {{S::PrintPort}, false, S::PrintPort, S::PrintPort},
          {{S::PrintPort}, false, S::Auto, S::PrintPort},
          {{S::PrintPort}, false, S::Auto, S::PrintPort},
          // The third in a row: forgotten, both are asked again.
          {{S::PrintPort}, false, S::Auto, S::Auto},
          {kBoth, true, S::Port4000, S::Port4000},
          {{S::Port4000}, false, S::Port4000, S::Port4000},
      },
      "auto");
}

TEST(AgentStatusSource, ASetSourceIsAskedAloneWhateverHappens) {
  for (S set : {S::Port4000, S::PrintPort}) {
    std::vector<Step> steps;
    for (int i = 0; i < 2 * SourceChooser::kForgetAfter; ++i) steps.push_back({{set}, false, S::Auto, set});
    steps.push_back({{set}, false, set, set});
    Walk(SourceChooser(set), steps, SourceName(set));
  }
  Walk(SourceChooser(S::None), {{{}, false, S::Auto, S::None}, {{}, false, S::Auto, S::None}}, "none");
}

}  // namespace
}  // namespace orvan::agent
