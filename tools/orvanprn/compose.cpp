// orvanprn compose: a receipt file (JSON) into the ESC/POS bytes it
// describes, without a printer.
#include <CLI/CLI.hpp>

#include "command.h"
#include "common.h"
#include "receipt_input.h"

namespace orvanprn {
namespace {

class Compose : public Command {
 public:
  const char* Name() const override { return "compose"; }
  const char* Synopsis() const override { return "FILE.json [-o OUT]"; }
  const char* Description() const override {
    return "      Compose the receipt that FILE.json describes (standard input for -; see\n"
           "      docs/receipt-format.md) and write its ESC/POS bytes to OUT, or to\n"
           "      standard output. Images are read relative to FILE.json's folder. A\n"
           "      document the composer refuses exits 2, an unreadable file 4.\n";
  }
  int Order() const override { return 45; }

  void Define(CLI::App& app) override {
    app.add_option("-o,--output", output_, "where the bytes go (default: standard output)");
    app.add_option("FILE", operands_);
  }

  int Run() override {
    if (operands_.empty()) return UsageError("compose: missing receipt file");
    if (operands_.size() > 1) return UsageError("compose: too many arguments");
    std::string bytes;
    const int composed = ComposeReceiptFile("compose", operands_[0], &bytes);
    if (composed != kExitOk) return composed;
    return WriteOutput("compose", output_, bytes);
  }

 private:
  std::string output_ = "-";
  std::vector<std::string> operands_;
};

const Registration<Compose> kRegistered;

}  // namespace
}  // namespace orvanprn
