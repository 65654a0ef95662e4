// orvanprn render, run as a program: the picture it writes (wherever it is
// told to) holds the very dots the renderer draws, --text prints the text
// layer and the report, a job drawn only in part still exits 0 and says
// where it was cut or skipped, and each refusal has its exit code. Also:
// docs/receipt.png is a fresh render of examples/receipt.json.
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render.h"
#include "refusals.h"
#include "run_tool.h"

namespace orvan::test {
namespace {

// A picture decoded to one grey byte a dot (0 black, 255 white).
struct Picture {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<std::uint8_t> grey;
};

Picture Decode(const std::string& png) {
  Picture p;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return p;
  image.format = PNG_FORMAT_GRAY;
  p.grey.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.grey.data(), 0, nullptr)) {
    png_image_free(&image);
    return Picture();
  }
  p.ok = true;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  return p;
}

// The page the renderer draws in this process, as the picture would show it.
Picture Drawn(const std::string& job, int paper) {
  render::Options options;
  options.paper = paper;
  const render::Result r = render::Render(reinterpret_cast<const std::uint8_t*>(job.data()), job.size(), options);
  Picture p;
  p.ok = true;
  p.width = r.page.width;
  p.height = r.page.height;
  for (std::uint8_t dot : r.page.dots) p.grey.push_back(dot ? 0 : 255);
  return p;
}

// The text layer and the report as --text prints them.
std::string DrawnText(const std::string& job, int paper = 576) {
  render::Options options;
  options.paper = paper;
  const render::Result r = render::Render(reinterpret_cast<const std::uint8_t*>(job.data()), job.size(), options);
  std::string s;
  for (const std::string& line : r.text) s += line + "\n";
  s += "--- report ---\n";
  for (const std::string& line : render::ReportLines(r)) s += line + "\n";
  return s;
}

// "" when the two pictures hold the same dots; else where they first differ.
std::string Difference(const Picture& got, const Picture& want) {
  if (!got.ok) return "the picture does not decode as a PNG";
  if (got.width != want.width || got.height != want.height) {
    std::ostringstream s;
    s << "the picture is " << got.width << " x " << got.height << " dots, not " << want.width << " x " << want.height;
    return s.str();
  }
  for (std::size_t i = 0; i < got.grey.size(); ++i) {
    // Black and white only: any grey is read as the side it is nearer to.
    if ((got.grey[i] < 128) == (want.grey[i] < 128)) continue;
    std::ostringstream s;
    s << "first differing dot at x " << i % got.width << ", y " << i / got.width << ": "
      << (got.grey[i] < 128 ? "black" : "white") << " where " << (want.grey[i] < 128 ? "black" : "white")
      << " was drawn";
    return s.str();
  }
  return "";
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> PngsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".png") out.push_back(e.path().filename().string());
  return out;
}

std::string RegexEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// The example receipt, composed by the tool into DIR/receipt.bin.
std::string ComposeExample(const TempDir& dir) {
  const std::string job = dir.File("receipt.bin");
  const RunResult r = RunProgram({OrvanprnPath(), "compose", ORVAN_EXAMPLES_DIR "/receipt.json", "-o", job});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return job;
}

std::string Fill(std::string s, const TempDir& dir, const std::string& job) {
  for (std::size_t at; (at = s.find("{job}")) != std::string::npos;) s.replace(at, 5, job);
  for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir.path());
  return s;
}

// ------------------------------------------------------------ the picture

struct PictureCase {
  const char* name;
  std::vector<std::string> args;  // "{job}": the composed receipt, "{dir}": the scratch folder
  bool job_on_stdin;
  std::string picture;  // where it must be: a path, or "-" for standard output
  int paper;            // the width it is drawn for
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class RenderPicture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(RenderPicture, HoldsTheRenderersDots) {
  const PictureCase& c = GetParam();
  TempDir dir;
  const std::string job = ComposeExample(dir);
  const std::string bytes = ReadAll(job);
  ASSERT_GT(bytes.size(), 1000u);
  std::vector<std::string> argv = {OrvanprnPath()};
  for (const std::string& a : c.args) argv.push_back(Fill(a, dir, job));
  RunOptions o;
  if (c.job_on_stdin) o.input = bytes;
  const RunResult r = RunProgram(argv, o);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "a whole receipt has nothing to warn of";
  const std::string where = Fill(c.picture, dir, job);
  if (where == "-") {
    EXPECT_EQ(PngsIn(dir.path()), std::vector<std::string>()) << "the picture went to standard output only";
  } else {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(PngsIn(dir.path()), std::vector<std::string>{std::filesystem::path(where).filename().string()});
  }
  const Picture got = Decode(where == "-" ? r.out : ReadAll(where));
  EXPECT_EQ(got.width, c.paper);
  EXPECT_EQ(Difference(got, Drawn(bytes, c.paper)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Where, RenderPicture,
    ::testing::Values(PictureCase{"BesideTheJob", {"render", "{job}"}, false, "{dir}/receipt.png", 576},
                      PictureCase{"NamedByO", {"render", "{job}", "-o", "{dir}/out.png"}, false, "{dir}/out.png", 576},
                      PictureCase{"LongOption", {"render", "--output={dir}/long.png", "{job}"}, false,
                                  "{dir}/long.png", 576},
                      PictureCase{"NarrowPaper", {"render", "--paper", "384", "{job}", "-o", "{dir}/narrow.png"}, false,
                                  "{dir}/narrow.png", 384},
                      PictureCase{"WidestPaper", {"render", "--paper=1024", "{job}"}, false, "{dir}/receipt.png", 1024},
                      PictureCase{"StandardInputToStandardOutput", {"render", "-"}, true, "-", 576},
                      PictureCase{"StandardInputToAFile", {"render", "-", "-o", "{dir}/in.png"}, true, "{dir}/in.png",
                                  576},
                      PictureCase{"FileToStandardOutput", {"render", "{job}", "-o", "-"}, false, "-", 576}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------ --text

TEST(RenderText, PrintsTheTextLayerThenTheReport) {
  TempDir dir;
  const std::string job = ComposeExample(dir);
  const std::string bytes = ReadAll(job);
  const std::size_t cut = bytes.rfind("\x1dV");
  const std::size_t drawer = bytes.rfind("\x1bp");
  ASSERT_NE(cut, std::string::npos);
  ASSERT_NE(drawer, std::string::npos);
  struct {
    const char* name;
    std::vector<std::string> args;
    bool job_on_stdin;
    int paper;
  } const cases[] = {
      {"file", {"render", job, "--text"}, false, 576},
      {"standard input", {"render", "--text", "-"}, true, 576},
      // Narrower paper wraps the lines that filled the 576 dots.
      {"narrow paper", {"render", "--text", "--paper", "512", job}, false, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {OrvanprnPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions o;
    if (c.job_on_stdin) o.input = bytes;
    const RunResult r = RunProgram(argv, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, DrawnText(bytes, c.paper));
    EXPECT_EQ(PngsIn(dir.path()), std::vector<std::string>()) << "--text writes no picture";
    if (c.paper != 576) continue;
    // The receipt's own words, in UTF-8, each on a line of its own, then the
    // report with the cut and the drawer pulse at the offsets of their bytes.
    for (const std::string& p :
         {std::string("\nTHE CORNER CAFE\n"), std::string("\n12 Harbour Street · Table 4\n"),
          std::string("\nFlat white +3\\.40 €\n"), std::string("\nAlmond croissant ×2 +5\\.80 €\n"),
          std::string("\nTOTAL +11\\.10 €\n"), std::string("\nThank you, come again!\n"),
          std::string("\n--- report ---\n(.*\n)*offset ") + std::to_string(cut) + ": mark 1D 56 [^\n]*partial cut",
          std::string("\noffset ") + std::to_string(drawer) + ": mark 1B 70 [^\n]*drawer pulse"}) {
      EXPECT_TRUE(std::regex_search(r.out, std::regex(p))) << "no /" << p << "/ in:\n" << r.out;
    }
    EXPECT_LT(r.out.find("Thank you"), r.out.find("--- report ---")) << "the text comes first";
  }
}

// ------------------------------------------------------ jobs drawn in part

struct PartialCase {
  const char* name;
  // The job made from the composed receipt, and the report line it must
  // bring (a pattern), both from the receipt's bytes.
  std::function<std::string(const std::string&)> job;
  std::function<std::string(const std::string&)> line;
  std::size_t lines_on_stderr;  // report lines repeated on standard error
  std::string more;             // the count of the rest, when some are left out
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

std::size_t Find(const std::string& job, const char* what, std::size_t n) {
  const std::size_t at = job.find(std::string(what, n));
  EXPECT_NE(at, std::string::npos) << "the receipt has no " << what;
  return at;
}

std::string Twelve(const std::string&) {
  std::string job = "\x1b@";
  for (int i = 0; i < 12; ++i) job += "line\x1b\x99\n";
  return job;
}

class RenderPartial : public ::testing::TestWithParam<PartialCase> {};

TEST_P(RenderPartial, ExitsZeroAndSaysWhatWasNotDrawn) {
  const PartialCase& c = GetParam();
  TempDir dir;
  const std::string full = ReadAll(ComposeExample(dir));
  const std::string bytes = c.job(full);
  const std::string job = dir.Write("part.bin", bytes);
  const std::string line = c.line(full);

  const RunResult picture = RunProgram({OrvanprnPath(), "render", job});
  ASSERT_EQ(picture.exit_code, 0) << picture.err;
  EXPECT_EQ(picture.out, "");
  EXPECT_EQ(Difference(Decode(ReadAll(dir.File("part.png"))), Drawn(bytes, 576)), "") << "drawn as far as it goes";
  const std::regex on_stderr("^orvanprn: render: " + RegexEscape(job) + ": " + line);
  EXPECT_TRUE(std::regex_search(picture.err, on_stderr)) << "no /" << line << "/ on stderr:\n" << picture.err;
  std::size_t lines = 0;
  for (char ch : picture.err) lines += ch == '\n';
  EXPECT_EQ(lines, c.lines_on_stderr + (c.more.empty() ? 0 : 1)) << picture.err;
  if (!c.more.empty()) {
    EXPECT_NE(picture.err.find(c.more), std::string::npos) << picture.err;
  }

  const RunResult text = RunProgram({OrvanprnPath(), "render", "--text", job});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, DrawnText(bytes));
  EXPECT_TRUE(std::regex_search(text.out, std::regex("\n--- report ---\n(.*\n)*" + line)))
      << "no /" << line << "/ in the report:\n" << text.out;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, RenderPartial,
    ::testing::Values(
        // Cut inside the logo's raster data: its header claims more rows.
        PartialCase{"CutInTheImage", [](const std::string& r) { return r.substr(0, Find(r, "\x1dv0", 3) + 300); },
                    [](const std::string& r) {
                      return "offset " + std::to_string(Find(r, "\x1dv0", 3)) + ": cut 1D 76 30 [^\n]*cut at";
                    },
                    1, ""},
        // Cut inside the QR code's stored data: nothing is stored to print.
        PartialCase{"CutInTheQrData", [](const std::string& r) { return r.substr(0, Find(r, "https://", 8) + 10); },
                    [](const std::string& r) {
                      const std::size_t store = r.rfind("\x1d(k", Find(r, "https://", 8));
                      return "offset " + std::to_string(store) + ": cut 1D 28 6B ";
                    },
                    1, ""},
        // An unknown command after the logo is skipped; the rest is drawn.
        PartialCase{"UnknownCommand",
                    [](const std::string& r) {
                      const std::size_t after = r.find("THE CORNER");
                      return r.substr(0, after) + "\x1b\x99" + r.substr(after);
                    },
                    [](const std::string& r) {
                      return "offset " + std::to_string(r.find("THE CORNER")) + ": skipped 1B 99: unknown command";
                    },
                    1, ""},
        // Standard error shows the first ten; --text lists all twelve.
        PartialCase{"ManySkips", Twelve, [](const std::string&) { return std::string("offset 6: skipped 1B 99: "); },
                    10, "2 more such lines (--text lists them all)"}),
    [](const auto& p) { return std::string(p.param.name); });

// -------------------------------------------------------------- refusals

TEST(RenderRefusals, ExitCodesAndNoPicture) {
  TempDir dir;
  const std::string job = ComposeExample(dir);
  const std::string missing = dir.File("none.bin");
  // Past the 64 MiB the tool reads: far more than a 4 m page holds.
  const std::string huge = dir.Write("huge.bin", "");
  std::filesystem::resize_file(huge, (64u << 20) + 1);
  ExpectRefusals({
      {{"render"}, 2, "orvanprn: render: missing job file\n"},
      {{"render", job, job}, 2, "orvanprn: render: too many arguments\n"},
      {{"render", "--paper", "100", job}, 2,
       "orvanprn: render: --paper: '100' is not a paper width: a multiple of 8 from 256 to 1024 dots\n"},
      {{"render", "--paper", "1028", job}, 2, "orvanprn: render: --paper: '1028' is not a paper width"},
      {{"render", "--paper", "580", job}, 2, "orvanprn: render: --paper: '580' is not a paper width"},
      {{"render", "--paper", "248", job}, 2, "orvanprn: render: --paper: '248' is not a paper width"},
      {{"render", "--paper", "-576", job}, 2, "orvanprn: render: --paper: '-576' is not a paper width"},
      {{"render", "--paper", "5760000000", job}, 2, "orvanprn: render: --paper: '5760000000' is not a paper width"},
      {{"render", "--paper=wide", job}, 2, "orvanprn: render: --paper: 'wide' is not a paper width"},
      {{"render", job, "--paper"}, 2, "orvanprn: render: --paper needs a value\n"},
      {{"render", job, "--text", "-o", dir.File("x.png")}, 2,
       "orvanprn: render: --text writes no picture, so -o names nothing\n"},
      {{"render", job, "--send", "1"}, 2, "orvanprn: render: unknown option '--send'\n"},
      {{"render", missing}, 4, "orvanprn: render: cannot open " + missing + ": No such file or directory\n"},
      {{"render", dir.path()}, 4, "orvanprn: render: cannot read " + dir.path() + ": Is a directory\n"},
      {{"render", huge}, 4, "orvanprn: render: cannot read " + huge + ": larger than 64 MiB, more than a page holds\n"},
      {{"render", job, "-o", dir.File("no/such/folder.png")}, 4,
       "orvanprn: render: cannot write " + dir.File("no/such/folder.png") + ": No such file or directory\n"},
  });
  EXPECT_EQ(PngsIn(dir.path()), std::vector<std::string>()) << "a refused render writes no picture";
}

// A PNG sent to a terminal helps nobody: refused before the job is read.
TEST(RenderRefusals, NoPictureOnATerminal) {
  TempDir dir;
  const std::string job = ComposeExample(dir);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"render", "-"},
                                               std::vector<std::string>{"render", job, "-o", "-"}}) {
    std::vector<std::string> argv = {OrvanprnPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.input = ReadAll(job);
    o.stdout_tty = true;
    const RunResult r = RunProgram(argv, o);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("orvanprn: render: standard output is a terminal; name the picture with -o OUT.png\n", 0), 0u)
        << r.err;
    EXPECT_EQ(r.out, "") << "something reached the terminal";
  }
}

// ------------------------------------------------- the README's picture

// docs/receipt.png is what scripts/regen-receipt-png.sh makes: the example
// receipt composed and rendered by the tool. When the composer or the
// renderer changes what it draws, this fails until the script is run again.
TEST(ReadmePicture, IsAFreshRenderOfTheExample) {
  TempDir dir;
  const std::string job = ComposeExample(dir);
  const RunResult r = RunProgram({OrvanprnPath(), "render", job, "-o", dir.File("fresh.png")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Picture fresh = Decode(ReadAll(dir.File("fresh.png")));
  ASSERT_TRUE(fresh.ok);
  ASSERT_TRUE(Exists(ORVAN_DOCS_PICTURE)) << ORVAN_DOCS_PICTURE " is missing: run scripts/regen-receipt-png.sh";
  EXPECT_EQ(Difference(Decode(ReadAll(ORVAN_DOCS_PICTURE)), fresh), "")
      << ORVAN_DOCS_PICTURE " is not the example's picture any more: run scripts/regen-receipt-png.sh";
  EXPECT_NE(ReadAll(ORVAN_README).find("(docs/receipt.png)"), std::string::npos) << "the README does not show it";
}

}  // namespace
}  // namespace orvan::test
