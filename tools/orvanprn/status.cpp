// orvanprn status: the status bytes and the ten flags in words, from the
// status service on port 4000 or, with --print-port, from real-time status
// over the print port (and then an eleventh flag).
#include <chrono>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "OrvanPrint.h"
#include "command.h"
#include "common.h"
#include "flag_words.h"

namespace orvanprn {
namespace {

// Asks one printer for its status and prints the answer as text or as one line of JSON. Define
// binds the options to the fields that Run reads, so Define has to come first. Run picks the
// service, makes one call, and then either explains a failure or reads the flags through one table
// of words, which serves the output and the exit code alike.
class Status : public Command {
 public:
  const char* Name() const override { return "status"; }
  const char* Synopsis() const override { return "[--print-port] [--connect S] [--receive S] [--json] ADDR"; }
  const char* Description() const override {
    return "      Ask ADDR for its status: the status bytes in hex and the ten flags in\n"
           "      words. Exit status 1 when the printer reports a problem (paper end or\n"
           "      near end, cover open, cutter error, a fault, an unusual status).\n"
           "      --print-port asks any ESC/POS printer over its print port (9100)\n"
           "      instead of the status service (4000): the four real-time status\n"
           "      bytes, the same flags and one more, a fault that does not clear\n"
           "      (--receive defaults to 1 there).\n";
  }
  int Order() const override { return 20; }

  void Define(CLI::App& app) override {
    AddLimit(app, "--connect", &connect_s_);
    AddLimit(app, "--receive", &receive_s_);
    receive_given_ = app.get_option("--receive");
    app.add_flag("--print-port", print_port_);
    app.add_flag("--json", json_);
    // The operands are taken as a list so that none, or two, still reach Run, which tells the two
    // mistakes apart in its own messages.
    app.add_option("ADDR", operands_);
  }

  int Run() override {
    if (operands_.size() != 1)
      return UsageError(operands_.empty() ? "status: missing printer address" : "status: too many arguments");
    Call call;
    call.address = operands_[0];
    call.port = print_port_ ? 9100 : 4000;
    call.connect_s = connect_s_;
    const std::int32_t receive_default = print_port_ ? kRealtimeDefault : kReceiveDefault;
    // The count tells a typed --receive from the field's initial value. With --print-port alone
    // the field still holds 5 but the limit is 1; with --receive 5 as well, the limit is 5.
    const std::int32_t receive_s = receive_given_->count() > 0 ? receive_s_ : receive_default;
    // The seconds kept for Explain: a limit of 0 or less becomes the default here, since a wait of
    // 0 is not what was asked of the printer.
    call.reply_s = receive_s > 0 ? receive_s : receive_default;
    const int reply_ms = LimitMs(receive_s, Zero::kDefault, receive_default);
    const int connect_ms = LimitMs(connect_s_, Zero::kAtOnce, 0);

    OrvanStatus st;
    const auto start = std::chrono::steady_clock::now();
    const int error = print_port_ ? orvan_realtime_status(call.address.c_str(), connect_ms, reply_ms, &st)
                                  : orvan_status(call.address.c_str(), connect_ms, reply_ms, &st);
    if (error != ORVAN_OK) {
      Failure f = Explain(error, call);
      // The same code for a printer that stayed silent and one that closed
      // without a word; only the second ends before the limit. (Over the
      // print port a close has a code of its own.)
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (!print_port_ && error == ORVAN_E_NO_REPLY && ms.count() < reply_ms)
        f.message = Where(call.address, call.port) + " closed the connection without a reply";
      return Fail("status", f);
    }

    const auto& words = print_port_ ? RealtimeFlagWords() : AllFlagWords();
    const std::vector<std::string> problems = Problems(st.flags, words);
    if (json_) {
      nlohmann::ordered_json j;
      // An address from the command line may hold any bytes, and dump throws on a string that is
      // not UTF-8.
      j["address"] = Utf8Text(call.address);
      j["hex"] = st.hex;
      j["bytes"] = st.reply_size;
      j["fine"] = problems.empty();
      j["problems"] = problems;
      j["flags"] = nlohmann::ordered_json::object();
      for (const FlagWords& w : words) j["flags"][w.name] = (st.flags & w.bit) != 0;
      std::printf("%s\n", j.dump().c_str());
    } else {
      std::string spaced;
      // Byte i is the two hex digits at 2i and 2i + 1, so 1612 prints as 16 12. The line stops at
      // 64 bytes, and the dots added next say that there were more.
      for (int i = 0; i < st.reply_size && i < 64; ++i) spaced += std::string(i ? " " : "") + st.hex[2 * i] + st.hex[2 * i + 1];
      if (st.reply_size > 64) spaced += " ...";
      std::printf("%-20s %s\n", "Status bytes", spaced.c_str());
      for (const FlagWords& w : words) {
        const bool set = (st.flags & w.bit) != 0;
        // The mark needs both a set flag and a table entry that calls the set state a problem;
        // other set flags print their words without it.
        std::printf("%-20s %s%s\n", w.label, set && w.problem_when_set ? "! " : "", set ? w.when_set : w.when_clear);
      }
      if (problems.empty()) {
        std::printf("%-20s %s\n", "Overall", "fine");
      } else {
        std::string list;
        for (std::size_t i = 0; i < problems.size(); ++i) list += (i ? ", " : "") + problems[i];
        std::printf("%-20s needs attention: %s\n", "Overall", list.c_str());
      }
    }
    return problems.empty() ? kExitOk : kExitPrinterProblem;
  }

 private:
  static constexpr std::int32_t kReceiveDefault = 5;
  static constexpr std::int32_t kRealtimeDefault = 1;
  std::int32_t connect_s_ = 5;
  std::int32_t receive_s_ = kReceiveDefault;
  // Points at the option inside the CLI::App given to Define, which owns it. Run dereferences it,
  // so the App must still exist then.
  const CLI::Option* receive_given_ = nullptr;
  bool print_port_ = false;
  bool json_ = false;
  std::vector<std::string> operands_;
};

const Registration<Status> kRegistered;

}  // namespace
}  // namespace orvanprn
