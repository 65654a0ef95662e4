// Runs the built programs as child processes: standard input from a file,
// output captured, every wait bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvan::test {

// A scratch directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to a file of this directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);

struct RunResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string out, err;
  std::int64_t ms = 0;
};

struct RunOptions {
  std::string input;          // standard input (through a file)
  bool stderr_tty = false;    // standard error on a pseudo-terminal
  int timeout_ms = 30000;
  std::map<std::string, std::string> env;  // added to the environment
  // Standard output on a pseudo-terminal (with stderr_tty: the same one, in
  // both out and err). Last, so that brace-initialised options keep their
  // meaning.
  bool stdout_tty = false;
};

// Runs argv[0] (a path) to its end, or kills it when the limit runs out.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = RunOptions());

// A long-running child (a simulator), its output in files.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(const std::vector<std::string>& argv, const TempDir& dir, const std::string& tag);
  // Sends `sig` and waits, bounded; the exit code, or -1.
  int Stop(int sig, int timeout_ms = 5000);
  // Waits for the child to end by itself, bounded; the exit code, or -1.
  int Wait(int timeout_ms);
  bool running() const { return pid_ > 0; }
  std::string Out() const { return ReadAll(out_path_); }
  std::string Err() const { return ReadAll(err_path_); }

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// A simulator program at a free loopback address, started with --address
// auto and --ready-file; `address()` is what it reports.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> extra_args);
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }
  int Stop(int sig = 15) { return child_.Stop(sig); }
  std::string Err() const { return child_.Err(); }
  std::string Out() const { return child_.Out(); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  Child child_;
  std::string address_, error_;
};

// Paths of the built programs, from the build.
const char* OrvanprnPath();
const char* SimPath();

// Replaces every "{addr}" in the arguments.
std::vector<std::string> WithAddress(const std::vector<std::string>& args, const std::string& address);

}  // namespace orvan::test
