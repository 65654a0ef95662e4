#include "wine_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

extern char** environ;

namespace orvan::test {

namespace fs = std::filesystem;

namespace {
const std::string kWine = ORVAN_WINE;
const std::string kWineServer = ORVAN_WINESERVER;
}  // namespace

namespace {

void CloseFrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  for (int fd = first; fd < 65536; ++fd) close(fd);
}

}  // namespace

// Runs ARGV with extra environment, reading its output until it exits; past
// the limit its whole process group is killed. Children it leaves behind
// (Wine's own services) may keep the pipes open, so the end of the process,
// not the end of its output, ends the read. With LOG_FILE both streams go
// there instead: for daemons that outlive the call, the server and the
// services that wineboot starts.
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set,
              const std::string& cwd, int limit_s, const std::string& log_file) {
  RunResult r;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (env_set.count(key) || key == "DISPLAY" || key == "WAYLAND_DISPLAY") continue;
    env.push_back(entry);
  }
  for (const auto& kv : env_set) env.push_back(kv.first + "=" + kv.second);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  const int log_fd =
      log_file.empty() ? -1 : open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec: the simulators' threads
    // are running in the parent.
    setpgid(0, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    dup2(log_fd >= 0 ? log_fd : out_pipe[1], 1);
    dup2(log_fd >= 0 ? log_fd : err_pipe[1], 2);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    CloseFrom(3);  // no simulator socket may end up in a Wine process
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  r.started = true;
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

  auto drain = [&](int fd, std::string* into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into->append(buf, static_cast<std::size_t>(n));
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  int status = 0;
  for (;;) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    poll(fds, 2, 50);
    drain(out_pipe[0], &r.out);
    drain(err_pipe[0], &r.err);
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  drain(out_pipe[0], &r.out);
  drain(err_pipe[0], &r.err);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (log_fd >= 0) {
    std::error_code ec;
    const auto size = fs::file_size(log_file, ec);
    if (!ec) {
      std::string text(static_cast<std::size_t>(size), '\0');
      const int fd = open(log_file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        const ssize_t n = read(fd, &text[0], text.size());
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        close(fd);
        r.err = text;
      }
    }
  }
  return r;
}

bool Executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// -------------------------------------------------------------- the prefix

WinePrefix& WinePrefix::Get() {
  static WinePrefix* p = new WinePrefix;  // removed by the environment below
  return *p;
}

const char* WinePrefix::Unavailable() {
  if (!Executable(kWine) || !Executable(kWineServer)) return "wine is not installed";
  if (!tried_) {
    tried_ = true;
    Create();
  }
  return ready_ ? nullptr : why_.c_str();
}

std::map<std::string, std::string> WinePrefix::Env() const {
  return {{"WINEPREFIX", prefix_}, {"WINEDEBUG", "-all"},
          // No prompts to install .NET or the HTML engine into the prefix.
          {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"WINEARCH", "win32"}};
}

std::string WinePrefix::Scratch(const std::string& name) const {
  const std::string dir = base_ + "/" + name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return dir;
}

void WinePrefix::Remove() {
  if (base_.empty()) return;
  if (started_server_) Run({kWineServer, "-k"}, Env(), "", 60, base_ + "/wine.log");
  std::error_code ec;
  fs::remove_all(base_, ec);
  base_.clear();
}

void WinePrefix::Create() {
  char tmpl[] = "/tmp/orvan-wine-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    why_ = "cannot make a temporary directory";
    return;
  }
  base_ = tmpl;
  prefix_ = base_ + "/prefix";
  std::error_code ec;
  fs::create_directory(prefix_, ec);  // the server wants it to exist
  // A server that stays until it is told to go: the runs do not pay for
  // starting one each time.
  const std::string log = base_ + "/wine.log";
  const RunResult server = Run({kWineServer, "-p"}, Env(), "", 60, log);
  started_server_ = server.started;
  const RunResult boot = Run({kWine, "wineboot", "-i"}, Env(), "", 240, log);
  if (boot.timed_out || boot.exit_code != 0 || !fs::is_directory(prefix_ + "/drive_c/windows/system32")) {
    why_ = "could not create a Wine prefix (wineboot " +
           (boot.timed_out ? std::string("timed out") : "exit " + std::to_string(boot.exit_code)) + "): " +
           boot.err.substr(0, 2000);
    return;
  }
  ready_ = true;
}

namespace {

class WineEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { WinePrefix::Get().Remove(); }
};
::testing::Environment* const g_wine_environment = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

}  // namespace

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace orvan::test
