/*
 * Spawns programs with posix_spawn and collects what they print, through files or a
 * pseudo-terminal, with a deadline on the wait for their end. RunProgram takes one child from
 * start to end, while Child keeps one running between calls and SimProcess wraps a Child whose
 * ready file supplies the address. Both spawn paths get their argument array from CStrings and
 * their signal state from SpawnAttr, and both reap through WaitUntil. In Child the shared state is
 * pid_: above zero it names a child not yet reaped, and Wait and Stop return -1 at once without
 * one.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvan::test {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t Since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The pointers lead into the strings of `v`, so `v` must stay alive and unchanged until the spawn
// call is done. The closing null ends the array, as posix_spawn expects.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Children start with no blocked signals and default dispositions, whatever
// the test process has set up for itself.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Inherited entries whose name is in `extra` are dropped first, so no name appears twice: LANG=de
// with an extra LANG of C gives only LANG=C.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra.count(name)) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Waits for `pid` until the deadline; true when it ended (status in *status).
bool WaitUntil(pid_t pid, Clock::time_point deadline, int* status) {
  for (;;) {
    // The child is checked before the clock, so a deadline already past still gets one look.
    // Wait(0) relies on this to poll without sleeping.
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    // Any other error, such as ECHILD, means there is nothing left to wait for.
    if (r < 0 && errno != EINTR) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Fields that do not apply keep their defaults: a child killed by SIGKILL gives exit_code -1 and
// signal 9.
void Decode(int status, RunResult* r) {
  if (WIFEXITED(status)) r->exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r->signal = WTERMSIG(status);
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, hence the writable string. On failure path_ stays empty,
  // and the destructor then removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvan-tools-test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = File(name);
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// A file that cannot be opened reads as an empty string, which lets SimProcess poll for its ready
// file before it exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult RunProgram(const std::vector<std::string>& argv_in, const RunOptions& o) {
  RunResult r;
  TempDir dir;
  const std::string in_path = dir.Write("stdin", o.input);
  const std::string out_path = dir.File("stdout"), err_path = dir.File("stderr");

  int master = -1, slave = -1;
  const bool tty = o.stderr_tty || o.stdout_tty;
  if (tty && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  if (o.stdout_tty) {
    posix_spawn_file_actions_adddup2(&fa, slave, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (o.stderr_tty) {
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = Environment(o.env);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(env);
  const auto start = Clock::now();
  pid_t pid = -1;
  SpawnAttr attr;
  const int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr.attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // Once the parent's copy is closed, the child's exit can hang up the terminal, and a read of the
  // master then fails instead of waiting.
  if (slave >= 0) ::close(slave);
  if (rc != 0) {
    if (master >= 0) ::close(master);
    // posix_spawn returns the error number rather than setting errno.
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  r.started = true;

  // The terminal has to be read while the child runs, or it blocks on a
  // full buffer.
  const auto deadline = start + std::chrono::milliseconds(o.timeout_ms);
  std::string terminal;
  int status = 0;
  bool ended = false;
  while (!ended) {
    if (master >= 0) {
      pollfd p = {master, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) terminal.append(buf, static_cast<std::size_t>(n));
      }
    }
    // With a terminal this is a single check, so the loop gets back to reading, paced by the 5 ms
    // poll. Without one it waits here up to the full deadline.
    ended = WaitUntil(pid, master >= 0 ? Clock::now() : deadline, &status);
    if (!ended && Clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      // Reaps the killed child, so that `status` holds the signal for Decode.
      WaitUntil(pid, Clock::now() + std::chrono::seconds(5), &status);
      break;
    }
  }
  if (master >= 0) {
    // Picks up what was still buffered when the child ended. The zero timeout never waits, and 100
    // reads of 4096 bytes cap it at 409600 bytes.
    for (int i = 0; i < 100; ++i) {
      pollfd p = {master, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      terminal.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
  }
  r.ms = Since(start);
  Decode(status, &r);
  r.out = o.stdout_tty ? terminal : ReadAll(out_path);
  r.err = o.stderr_tty ? terminal : ReadAll(err_path);
  return r;
}

Child::~Child() {
  if (pid_ > 0) Stop(SIGKILL);
}

bool Child::Start(const std::vector<std::string>& argv_in, const TempDir& dir, const std::string& tag) {
  // Only the paths are kept, so `dir` must outlive any later Out() or Err().
  out_path_ = dir.File(tag + ".out");
  err_path_ = dir.File(tag + ".err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = argv_in;
  auto cargv = CStrings(argv);
  SpawnAttr attr;
  const int rc = ::posix_spawn(&pid_, cargv[0], &fa, &attr.attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A failed spawn leaves the pid unspecified; -1 keeps running() false and the destructor from
  // signalling a stray process.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// A result of -1 can mean no child, a timeout or death by signal. After a timeout pid_ is kept, so
// running() stays true and the call can be repeated.
int Child::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!WaitUntil(pid_, Clock::now() + std::chrono::milliseconds(timeout_ms), &status)) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Child::Stop(int sig, int timeout_ms) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  const int code = Wait(timeout_ms);
  // Wait clears pid_ when the child ends, so a value still set means `sig` did not end it in time.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(5000);
    pid_ = -1;
    return -1;
  }
  return code;
}

SimProcess::SimProcess(std::vector<std::string> extra_args) {
  const std::string ready = dir_.File("ready");
  std::vector<std::string> argv = {SimPath(), "--address", "auto", "--ready-file", ready};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  if (!child_.Start(argv, dir_, "sim")) {
    error_ = "cannot start the simulator";
    return;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const std::string text = ReadAll(ready);
    if (!text.empty() && text.back() == '\n') {
      address_ = text.substr(0, text.size() - 1);
      return;
    }
    const int code = child_.Wait(0);
    // -1 with the child still running means it is starting up; -1 with it gone means a signal
    // ended it.
    if (code != -1 || !child_.running()) {
      error_ = "the simulator exited with " + std::to_string(code) + ": " + child_.Err();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "no ready file within 10 s: " + child_.Err();
}

const char* OrvanprnPath() { return ORVANPRN_PATH; }
const char* SimPath() { return ORVAN_SIM_PATH; }

std::vector<std::string> WithAddress(const std::vector<std::string>& args, const std::string& address) {
  std::vector<std::string> out;
  for (std::string a : args) {
    // Each search starts again from the front, so `address` must not itself contain "{addr}", or
    // the loop would not end.
    for (std::size_t at; (at = a.find("{addr}")) != std::string::npos;) a.replace(at, 6, address);
    out.push_back(a);
  }
  return out;
}

}  // namespace orvan::test
