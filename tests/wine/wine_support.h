// What the Wine tests share: running a host program with a bounded wait,
// and a Wine prefix of the test process's own, made on first use and
// removed when the tests end.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvan::test {

struct RunResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs ARGV with extra environment, reading its output until it exits; past
// LIMIT_S seconds its whole process group is killed. With LOG_FILE both
// streams go there instead (r.err then holds the file).
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set,
              const std::string& cwd, int limit_s, const std::string& log_file = "");

bool Executable(const std::string& path);

class WinePrefix {
 public:
  static WinePrefix& Get();

  // Why Wine cannot run here, or null once the prefix is ready.
  const char* Unavailable();
  // The environment that runs programs in the prefix.
  std::map<std::string, std::string> Env() const;
  // A fresh folder inside this test's temporary tree.
  std::string Scratch(const std::string& name) const;
  void Remove();

 private:
  WinePrefix() = default;
  void Create();

  bool tried_ = false;
  bool ready_ = false;
  bool started_server_ = false;
  std::string why_;
  std::string base_;
  std::string prefix_;
};

// BYTES as upper-case hex, two digits a byte.
std::string Hex(const std::string& bytes);

}  // namespace orvan::test

// Skips the test, or fails it when ORVAN_REQUIRE_WINE is set (as CI sets it).
#define ORVAN_SKIP_OR_FAIL(why)                             \
  do {                                                      \
    if (std::getenv("ORVAN_REQUIRE_WINE")) FAIL() << (why); \
    GTEST_SKIP() << (why);                                  \
  } while (0)
