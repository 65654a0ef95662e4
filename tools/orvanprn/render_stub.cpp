// The stand-in for render.cpp in a build without the renderer: the Windows
// one, and a POSIX one that lacked the renderer's fonts or libraries (its
// glyphs are rasterised from Debian's fonts at build time). The command is
// still there, so that a job file meets a reason, not "unknown command".
#include <CLI/CLI.hpp>

#include "command.h"
#include "common.h"

namespace orvanprn {
namespace {

class RenderStub : public Command {
 public:
  const char* Name() const override { return "render"; }
  const char* Synopsis() const override { return "FILE.bin [-o OUT.png] [--paper DOTS] [--text]"; }
  const char* Description() const override {
    return "      Not in this build, which has no renderer (it is not built for Windows,\n"
           "      and elsewhere needs what scripts/install-deps.sh installs). Where it is\n"
           "      built, this draws a job file as a PNG, or prints its text. Exits 2.\n";
  }
  int Order() const override { return 50; }

  // The options of the real command, so that any use of it gets the reason.
  void Define(CLI::App& app) override {
    app.add_option("-o,--output", ignored_);
    app.add_option("--paper", ignored_);
    app.add_flag("--text");
    app.add_option("FILE", operands_);
  }

  int Run() override { return UsageError("render: not in this build: orvanprn was built without the renderer"); }

 private:
  std::string ignored_;
  std::vector<std::string> operands_;
};

const Registration<RenderStub> kRegistered;

}  // namespace
}  // namespace orvanprn
