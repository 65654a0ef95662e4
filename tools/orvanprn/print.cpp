// orvanprn print: a file or standard input to the raw print port, exactly
// as it is.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "OrvanPrint.h"
#include "command.h"
#include "common.h"
#include "input_file.h"
#include "receipt_input.h"

namespace orvanprn {
namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::uint64_t kBarFrom = 256 * 1024;

std::string Size(std::uint64_t bytes) {
  char buf[32];
  if (bytes < 1024) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return buf;
}

class Progress {
 public:
  Progress(bool terminal, std::uint64_t total, bool total_known)
      : terminal_(terminal), total_(total), known_(total_known) {}

  void Update(std::uint64_t sent, bool final = false) {
    if (!terminal_) return;
    if (!shown_ && (known_ ? total_ < kBarFrom : sent < kBarFrom)) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && !final && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    if (known_ && total_ > 0) {
      const int width = 30;
      const int filled = static_cast<int>(sent * width / total_);
      std::fprintf(stderr, "\r\033[K[%s%s] %3d%% %s of %s", std::string(filled, '#').c_str(),
                   std::string(width - filled, ' ').c_str(), static_cast<int>(sent * 100 / total_), Size(sent).c_str(),
                   Size(total_).c_str());
    } else {
      std::fprintf(stderr, "\r\033[K%s sent", Size(sent).c_str());
    }
    std::fflush(stderr);
  }

  void End() {
    if (shown_) std::fprintf(stderr, "\n");
  }

 private:
  bool terminal_;
  std::uint64_t total_;
  bool known_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

// The channel is closed however the command ends; a command that sent its
// last byte ends it with End(), which waits for the printer's own end.
struct ChannelGuard {
  OrvanChannel* channel = nullptr;
  int End() {
    const int error = orvan_close(channel);
    channel = nullptr;
    return error;
  }
  ~ChannelGuard() { orvan_close(channel); }
};

// What the end of the job says: done only once the printer has confirmed it.
int Finish(ChannelGuard& guard, Call call, std::uint64_t sent) {
  const int error = guard.End();
  if (error == ORVAN_OK) return kExitOk;
  call.ending = true;
  Failure f = Explain(error, call);
  f.message += " (" + std::to_string(sent) + " bytes were sent)";
  return Fail("print", f);
}

class Print : public Command {
 public:
  const char* Name() const override { return "print"; }
  const char* Synopsis() const override { return "[--connect S] [--send S] ADDR [FILE|-|--receipt FILE.json]"; }
  const char* Description() const override {
    return "      Send FILE (standard input when absent or -) to ADDR's raw print port\n"
           "      exactly as it is, in blocks. A progress bar is shown on a terminal for\n"
           "      files of 256 KiB or more. With --receipt, compose FILE.json first (as\n"
           "      compose does) and print its bytes; nothing is sent when it is refused.\n";
  }
  int Order() const override { return 40; }

  void Define(CLI::App& app) override {
    AddLimit(app, "--connect", &connect_s_);
    AddLimit(app, "--send", &send_s_);
    app.add_option("--receipt", receipt_, "a receipt file (JSON) to compose and print");
    app.add_option("ADDR", operands_);
  }

  int Run() override {
    if (operands_.empty()) return UsageError("print: missing printer address");
    if (operands_.size() > 2) return UsageError("print: too many arguments");
    Call call;
    call.address = operands_[0];
    call.port = 9100;
    call.connect_s = connect_s_;
    call.send_s = send_s_;
    if (!receipt_.empty()) {
      if (operands_.size() > 1) return UsageError("print: a FILE and --receipt both given");
      return PrintReceipt(call);
    }
    const std::string path = operands_.size() == 2 ? operands_[1] : "-";

    InputFile input;
    std::string why;
    if (!input.Open(path, &why)) {
      std::fprintf(stderr, "orvanprn: print: cannot open %s: %s\n", path.c_str(), why.c_str());
      return kExitLocal;
    }
    if (input.is_directory()) {
      std::fprintf(stderr, "orvanprn: print: cannot read %s: %s\n", path.c_str(), std::strerror(EISDIR));
      return kExitLocal;
    }

    ChannelGuard guard;
    const int opened = orvan_open(call.address.c_str(), LimitMs(connect_s_, Zero::kAtOnce, 0),
                                  LimitMs(send_s_, Zero::kNoLimit, 0), &guard.channel);
    if (opened != ORVAN_OK) return Fail("print", Explain(opened, call));

    Progress progress(StderrIsTerminal(), input.size(), input.size_known());
    std::vector<char> block(kBlock);
    std::uint64_t sent = 0;
    for (;;) {
      const long n = input.Read(block.data(), block.size(), &why);
      if (n < 0) {
        progress.End();
        std::fprintf(stderr, "orvanprn: print: cannot read %s: %s (%llu bytes were sent)\n", input.name().c_str(),
                     why.c_str(), static_cast<unsigned long long>(sent));
        return kExitLocal;
      }
      if (n == 0) break;
      const int error = orvan_send(guard.channel, block.data(), static_cast<std::size_t>(n));
      if (error != ORVAN_OK) {
        progress.End();
        // A failed send tells nothing of how much of its block went out.
        call.sending = true;
        Failure f = Explain(error, call);
        f.message += " (at least " + std::to_string(sent) + " bytes were sent)";
        return Fail("print", f);
      }
      sent += static_cast<std::uint64_t>(n);
      progress.Update(sent);
    }
    progress.Update(sent, true);
    progress.End();
    return Finish(guard, call, sent);
  }

 private:
  int PrintReceipt(Call call) {
    std::string bytes;
    const int composed = ComposeReceiptFile("print", receipt_, &bytes);
    if (composed != kExitOk) return composed;
    ChannelGuard guard;
    const int opened = orvan_open(call.address.c_str(), LimitMs(connect_s_, Zero::kAtOnce, 0),
                                  LimitMs(send_s_, Zero::kNoLimit, 0), &guard.channel);
    if (opened != ORVAN_OK) return Fail("print", Explain(opened, call));
    const int error = orvan_send(guard.channel, bytes.data(), bytes.size());
    if (error != ORVAN_OK) {
      call.sending = true;
      return Fail("print", Explain(error, call));
    }
    return Finish(guard, call, bytes.size());
  }

  std::string receipt_;
  std::int32_t connect_s_ = 5;
  std::int32_t send_s_ = 10;
  std::vector<std::string> operands_;
};

const Registration<Print> kRegistered;

}  // namespace
}  // namespace orvanprn
