// scripts/demo.sh end to end, inside this process's own network namespace so
// that its fleet and its broadcast meet nothing else on the machine.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"
#include "test_support.h"

namespace orvan::test {
namespace {

RunResult RunDemo(const TempDir& out) {
  RunOptions o;
  o.env["ORVAN_DEMO_BIN"] = ORVAN_DEMO_BIN;
  o.env["ORVAN_DEMO_OUT"] = out.path();
  o.timeout_ms = 60000;
  return RunProgram({"/bin/bash", ORVAN_DEMO_SCRIPT}, o);
}

struct Shown {
  const char* what;
  const char* pattern;
};

// What each section must show. One run of the demo serves every row: it
// waits out a discovery.
const Shown kShown[] = {
    {"fleet", "  127\\.77\\.0\\.1 +ORV-80 Front counter +status: fine\n"
              "  127\\.77\\.0\\.2 +ORV-80 Kitchen +status: paper-near-end\n"
              "  127\\.77\\.0\\.3 +ORV-80 Bar +status: cover-open\n"},
    {"discovery", "\\$ orvanprn discover --broadcast 127\\.255\\.255\\.255\n"
                  "127\\.77\\.0\\.1 +Orvan Systems +ORV-80 Front counter\n"
                  "127\\.77\\.0\\.2 +Orvan Systems +ORV-80 Kitchen\n"
                  "127\\.77\\.0\\.3 +Orvan Systems +ORV-80 Bar\n\n"},
    {"info", "\\$ orvanprn info 127\\.77\\.0\\.1\nOrvan Systems\nORV-80 Front counter\n"
             "\\$ orvanprn info 127\\.77\\.0\\.2\nOrvan Systems\nORV-80 Kitchen\n"
             "\\$ orvanprn info 127\\.77\\.0\\.3\nOrvan Systems\nORV-80 Bar\n"},
    {"receipt", "  \\{\"paper\": 576, \"encoding\": \"cp858\",\n(  .*\n)*\n"
                "\\$ orvanprn compose receipt\\.json -o receipt\\.bin\n"
                "\\$ orvanprn print 127\\.77\\.0\\.1 --receipt receipt\\.json\n"
                "The simulated printer received [0-9]{4,} bytes of ESC/POS, the same as compose wrote\\.\n"
                "Its first bytes:  1b 40 1b 61 01 1d 76 30 00 30 00 80 00"},
    {"status fine", "\\$ orvanprn status 127\\.77\\.0\\.1\nStatus bytes +16 00 00 00\n[^$]*Overall +fine\n"
                    "\\(exit status 0\\)\n"},
    {"status paper near end", "\\$ orvanprn status 127\\.77\\.0\\.2\nStatus bytes +16 00 03 00\n"
                              "[^$]*Paper roll +! RUNNING LOW[^$]*Overall +needs attention: paper near end\n"
                              "\\(exit status 1\\)\n"},
    {"status cover open", "\\$ orvanprn status 127\\.77\\.0\\.3\nStatus bytes +36 00 00 00\n"
                          "[^$]*Cover +! OPEN[^$]*Overall +needs attention: cover open\n\\(exit status 1\\)\n"},
#if ORVAN_DEMO_RENDERS
    {"picture", "\n== The receipt as the printer at 127\\.77\\.0\\.1 printed it\n"
                "The simulator kept the job as {out}/job-0001\\.bin and drew it:\n"
                "  {out}/job-0001\\.png \\(576 x [0-9]{3,} dots(, the README's docs/receipt\\.png)?\\)\n"},
    {"text layer", "\n\\$ orvanprn render job-0001\\.bin --text\n\\[image [0-9]+ x [0-9]+\\]\nTHE CORNER CAFE\n"
                   "12 Harbour Street · Table 4\n-{48}\nFlat white +3\\.40 €\n(.*\n)*Thank you, come again!\n"
                   "(.*\n)*--- report ---\n(offset [0-9]+: .*\n)*offset [0-9]+: mark 1D 56 [^\n]*partial cut"},
#else
    {"no picture", "\nThe simulator kept the job as {out}/job-0001\\.bin but drew no picture:\n"
                   "  not rendered: this simulator was built without the renderer"},
#endif
    {"simulator log", "127\\.77\\.0\\.1 print: connection 1 closed by client, [0-9]+ bytes, kept as "
                      "{out}/job-0001\\.bin[^\n]*\n"
                      "(.*\n)*.*127\\.77\\.0\\.1 status: request 1B76, replied 16000000 \\(4 bytes\\)\n"},
};

std::string RegexEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

TEST(Demo, ShowsEverySection) {
  ORVAN_REQUIRE_NAMESPACE();
  const TempDir out;
  const RunResult r = RunDemo(out);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  EXPECT_EQ(r.err, "");
  for (const Shown& s : kShown) {
    std::string pattern = s.pattern;
    for (std::size_t at; (at = pattern.find("{out}")) != std::string::npos;)
      pattern.replace(at, 5, RegexEscape(out.path()));
    EXPECT_TRUE(std::regex_search(r.out, std::regex(pattern))) << "the " << s.what << " section does not show /"
                                                              << pattern << "/\n" << r.out;
  }
  // The picture it names is there, after the demo, and is a PNG.
#if ORVAN_DEMO_RENDERS
  const std::string png = ReadAll(out.File("job-0001.png"));
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << out.File("job-0001.png") << " is not a PNG";
#endif
  EXPECT_EQ(ReadAll(out.File("job-0001.bin")).substr(0, 2), "\x1b@") << "the kept job is not the receipt";
}

// A fleet address that is taken stops the demo with a message that says so.
TEST(DemoFleet, TakenAddressFailsClearly) {
  ORVAN_REQUIRE_NAMESPACE();
  sim::Config cfg;
  cfg.address = "127.77.0.2";
  auto squatter = StartSim(cfg);
  ASSERT_TRUE(squatter);
  const TempDir out;
  const RunResult r = RunDemo(out);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("demo: cannot start the simulated printer at 127\\.77\\.0\\.2 \\(is it taken.*\n"
                        ".*Address already in use")))
      << r.err;
  EXPECT_EQ(r.out.find("== Discovery"), std::string::npos) << "it went on";
}

}  // namespace
}  // namespace orvan::test
