// A table of orvanprn command lines that must be refused: each exits with
// its code, says why first on standard error and writes nothing to
// standard output.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"

namespace orvan::test {

struct Refusal {
  std::vector<std::string> args;
  int exit_code;
  std::string err;  // the start of standard error
};

inline void ExpectRefusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    std::vector<std::string> argv = {OrvanprnPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.err << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << "stderr: " << r.err;
    EXPECT_EQ(r.out, "") << c.err;
  }
}

}  // namespace orvan::test
