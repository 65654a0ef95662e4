// orvanprn status: the status bytes and the ten flags in words.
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

class Status : public Command {
 public:
  const char* Name() const override { return "status"; }
  const char* Synopsis() const override { return "[--connect S] [--receive S] [--json] ADDR"; }
  const char* Description() const override {
    return "      Ask ADDR for its status: the status bytes in hex and the ten flags in\n"
           "      words. Exit status 1 when the printer reports a problem (paper end or\n"
           "      near end, cover open, cutter error, a fault, an unusual status).\n";
  }
  int Order() const override { return 20; }

  void Define(CLI::App& app) override {
    AddLimit(app, "--connect", &connect_s_);
    AddLimit(app, "--receive", &receive_s_);
    app.add_flag("--json", json_);
    app.add_option("ADDR", operands_);
  }

  int Run() override {
    if (operands_.size() != 1)
      return UsageError(operands_.empty() ? "status: missing printer address" : "status: too many arguments");
    Call call;
    call.address = operands_[0];
    call.port = 4000;
    call.connect_s = connect_s_;
    call.reply_s = receive_s_ > 0 ? receive_s_ : kReceiveDefault;
    const int reply_ms = LimitMs(receive_s_, Zero::kDefault, kReceiveDefault);

    OrvanStatus st;
    const auto start = std::chrono::steady_clock::now();
    const int error = orvan_status(call.address.c_str(), LimitMs(connect_s_, Zero::kAtOnce, 0), reply_ms, &st);
    if (error != ORVAN_OK) {
      Failure f = Explain(error, call);
      // The same code for a printer that stayed silent and one that closed
      // without a word; only the second ends before the limit.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (error == ORVAN_E_NO_REPLY && ms.count() < reply_ms)
        f.message = Where(call.address, call.port) + " closed the connection without a reply";
      return Fail("status", f);
    }

    const std::vector<std::string> problems = Problems(st.flags);
    const auto& words = AllFlagWords();
    if (json_) {
      nlohmann::ordered_json j;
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
      for (int i = 0; i < st.reply_size && i < 64; ++i) spaced += std::string(i ? " " : "") + st.hex[2 * i] + st.hex[2 * i + 1];
      if (st.reply_size > 64) spaced += " ...";
      std::printf("%-20s %s\n", "Status bytes", spaced.c_str());
      for (const FlagWords& w : words) {
        const bool set = (st.flags & w.bit) != 0;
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
  std::int32_t connect_s_ = 5;
  std::int32_t receive_s_ = kReceiveDefault;
  bool json_ = false;
  std::vector<std::string> operands_;
};

const Registration<Status> kRegistered;

}  // namespace
}  // namespace orvanprn
