// orvanprn info: a printer's two manufacturer texts.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "OrvanPrint.h"
#include "command.h"
#include "common.h"
#include "info_query.h"

namespace orvanprn {
namespace {

// Asks once through QueryInfo and prints either two plain lines or one JSON object; on failure
// standard output stays empty.
class Info : public Command {
 public:
  const char* Name() const override { return "info"; }
  const char* Synopsis() const override { return "[--connect S] [--json] ADDR"; }
  const char* Description() const override {
    return "      Print ADDR's two manufacturer texts, one per line. Here --connect is\n"
           "      the longest wait for the reply (default 5; 0: the default).\n";
  }
  int Order() const override { return 30; }

  void Define(CLI::App& app) override {
    AddLimit(app, "--connect", &limit_s_);
    app.add_flag("--json", json_);
    app.add_option("ADDR", operands_);
  }

  int Run() override {
    // operands_ is a vector, so the parser takes more than one address and the count is judged
    // here, in the command's own words.
    if (operands_.size() != 1)
      return UsageError(operands_.empty() ? "info: missing printer address" : "info: too many arguments");
    const std::string& address = operands_[0];
    // QueryInfo needs a limit above 0, so --connect 0 waits 5 s while --connect 8 waits 8 s. The
    // failure message gets this same value and names the wait really used.
    const std::int32_t limit_s = limit_s_ > 0 ? limit_s_ : kDefault;
    const InfoResult r = QueryInfo(address, limit_s);
    if (r.error != ORVAN_OK) return Fail("info", ExplainInfo(r.error, address, limit_s));
    if (json_) {
      nlohmann::ordered_json j;
      // dump() throws on a string that is not valid UTF-8, so each text goes through Utf8Text
      // first.
      j["address"] = Utf8Text(address);
      j["first"] = Utf8Text(r.first);
      j["second"] = Utf8Text(r.second);
      std::printf("%s\n", j.dump().c_str());
    } else {
      std::printf("%s\n%s\n", Printable(r.first).c_str(), Printable(r.second).c_str());
    }
    return kExitOk;
  }

 private:
  static constexpr std::int32_t kDefault = 5;
  std::int32_t limit_s_ = kDefault;
  bool json_ = false;
  std::vector<std::string> operands_;
};

const Registration<Info> kRegistered;

}  // namespace
}  // namespace orvanprn
