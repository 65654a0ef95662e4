// orvanprn render: a job file drawn as the printer would print it, without a
// printer: a PNG of the page, or its text layer and the renderer's report.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"
#include "common.h"
#include "input_file.h"
#include "receipt_input.h"
#include "render.h"

namespace orvanprn {
namespace {

// Far more than a 4 m page can show (a whole page of raster is 2.3 MB at
// 576 dots): a larger input is not a job but a mistake, and is not read
// into memory.
constexpr std::size_t kMaxJob = 64u << 20;

// Lines of the report repeated on standard error for a picture; the rest
// are counted, and --text lists them all.
constexpr std::size_t kShownOnStderr = 10;

// FILE.png beside FILE: its extension replaced, or .png added when it has
// none (or is .png already, which would overwrite the job).
std::string PictureBeside(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  std::string out = path;
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string::npos && dot > name) out = path.substr(0, dot);
  out += ".png";
  if (out == path) out += ".png";
  return out;
}

// What a picture alone leaves unsaid: input skipped, cut short, or drawn
// otherwise than asked. Cut marks, drawer pulses and requests are what a
// receipt is made of, and only --text lists them.
bool Warns(const orvan::render::Event& e) {
  using Kind = orvan::render::Event::Kind;
  return e.kind == Kind::Skipped || e.kind == Kind::Cut || e.kind == Kind::Note;
}

class Render : public Command {
 public:
  const char* Name() const override { return "render"; }
  const char* Synopsis() const override { return "FILE.bin [-o OUT.png] [--paper DOTS] [--text]"; }
  const char* Description() const override {
    return "      Draw the ESC/POS job in FILE.bin (standard input for -) as a printer\n"
           "      would print it, and write the page as a PNG to OUT.png: by default\n"
           "      FILE.png beside FILE, or standard output for - (-o - for a file too).\n"
           "      --paper is the width in dots (256 to 1024, a multiple of 8; default\n"
           "      576). --text prints the job's text, a '--- report ---' line and the\n"
           "      report (what was skipped, cut, marked or requested, at which offset)\n"
           "      instead of a picture. A job drawn only in part still exits 0, what was\n"
           "      skipped or cut going to standard error.\n";
  }
  int Order() const override { return 50; }

  void Define(CLI::App& app) override {
    app.add_option("-o,--output", output_, "where the picture goes");
    app.add_option_function<std::string>(
           "--paper",
           [this](const std::string& text) {
             std::string error;
             if (!ParsePaper(text, &paper_, &error)) throw CLI::ValidationError("--paper", error);
           })
        ->type_name("DOTS");
    app.add_flag("--text", text_, "the text layer and the report instead of a picture");
    app.add_option("FILE", operands_);
  }

  int Run() override {
    if (operands_.empty()) return UsageError("render: missing job file");
    if (operands_.size() > 1) return UsageError("render: too many arguments");
    if (text_ && !output_.empty()) return UsageError("render: --text writes no picture, so -o names nothing");
    const std::string& path = operands_[0];
    const std::string out = !output_.empty() ? output_ : path == "-" ? "-" : PictureBeside(path);
    // Checked before the job is read, so that nothing is lost to a terminal.
    if (!text_ && out == "-" && ::isatty(STDOUT_FILENO) == 1)
      return UsageError("render: standard output is a terminal; name the picture with -o OUT.png");

    std::string job, name;
    const int read = ReadJob(path, &job, &name);
    if (read != kExitOk) return read;

    orvan::render::Result result;
    std::vector<std::uint8_t> png;
    try {
      orvan::render::Options options;
      options.paper = paper_;
      result = orvan::render::Render(reinterpret_cast<const std::uint8_t*>(job.data()), job.size(), options);
      if (!text_) png = orvan::render::EncodePng(result.page, 1);
    } catch (const std::exception& e) {
      // Memory, most likely: the renderer itself stops at nothing in a job.
      std::fprintf(stderr, "orvanprn: render: %s: cannot render: %s\n", name.c_str(), e.what());
      return kExitLocal;
    }
    const std::vector<std::string> report = orvan::render::ReportLines(result);

    if (text_) {
      std::string s;
      for (const std::string& line : result.text) s += line + "\n";
      s += "--- report ---\n";
      for (const std::string& line : report) s += line + "\n";
      return WriteOutput("render", "-", s);
    }

    const int wrote = WriteOutput("render", out, std::string(png.begin(), png.end()));
    if (wrote != kExitOk) return wrote;
    std::size_t warned = 0;
    for (std::size_t i = 0; i < result.report.size(); ++i) {
      if (!Warns(result.report[i])) continue;
      if (++warned <= kShownOnStderr) std::fprintf(stderr, "orvanprn: render: %s: %s\n", name.c_str(), Printable(report[i]).c_str());
    }
    if (warned > kShownOnStderr)
      std::fprintf(stderr, "orvanprn: render: %s: %zu more such lines (--text lists them all)\n", name.c_str(),
                   warned - kShownOnStderr);
    return kExitOk;
  }

 private:
  // The widths the composer accepts, so that a picture is of a paper a
  // receipt could be composed for.
  static bool ParsePaper(const std::string& text, int* out, std::string* error) {
    const bool digits = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    const int n = digits ? std::stoi(text) : 0;
    if (!digits || n < 256 || n > 1024 || n % 8 != 0) {
      *error = "'" + text + "' is not a paper width: a multiple of 8 from 256 to 1024 dots";
      return false;
    }
    *out = n;
    return true;
  }

  static int ReadJob(const std::string& path, std::string* job, std::string* name) {
    InputFile input;
    std::string why;
    if (!input.Open(path, &why)) {
      std::fprintf(stderr, "orvanprn: render: cannot open %s: %s\n", path.c_str(), why.c_str());
      return kExitLocal;
    }
    *name = input.name();
    if (input.is_directory()) {
      std::fprintf(stderr, "orvanprn: render: cannot read %s: %s\n", path.c_str(), std::strerror(EISDIR));
      return kExitLocal;
    }
    std::vector<char> block(64 * 1024);
    for (;;) {
      const long n = input.Read(block.data(), block.size(), &why);
      if (n < 0) {
        std::fprintf(stderr, "orvanprn: render: cannot read %s: %s\n", name->c_str(), why.c_str());
        return kExitLocal;
      }
      if (n == 0) return kExitOk;
      if (job->size() + static_cast<std::size_t>(n) > kMaxJob) {
        std::fprintf(stderr, "orvanprn: render: cannot read %s: larger than %zu MiB, more than a page holds\n",
                     name->c_str(), kMaxJob >> 20);
        return kExitLocal;
      }
      job->append(block.data(), static_cast<std::size_t>(n));
    }
  }

  std::string output_;
  int paper_ = 576;
  bool text_ = false;
  std::vector<std::string> operands_;
};

const Registration<Render> kRegistered;

}  // namespace
}  // namespace orvanprn
