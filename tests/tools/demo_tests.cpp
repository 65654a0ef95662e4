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

RunResult RunDemo() {
  RunOptions o;
  o.env["ORVAN_DEMO_BIN"] = ORVAN_DEMO_BIN;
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
    {"simulator log", "127\\.77\\.0\\.1 print: connection 1 closed by client, [0-9]+ bytes\n"
                      "(.*\n)*.*127\\.77\\.0\\.1 status: request 1B76, replied 16000000 \\(4 bytes\\)\n"},
};

TEST(Demo, ShowsEverySection) {
  ORVAN_REQUIRE_NAMESPACE();
  const RunResult r = RunDemo();
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  EXPECT_EQ(r.err, "");
  for (const Shown& s : kShown) {
    EXPECT_TRUE(std::regex_search(r.out, std::regex(s.pattern))) << "the " << s.what << " section does not show /"
                                                                << s.pattern << "/\n" << r.out;
  }
}

// A fleet address that is taken stops the demo with a message that says so.
TEST(DemoFleet, TakenAddressFailsClearly) {
  ORVAN_REQUIRE_NAMESPACE();
  sim::Config cfg;
  cfg.address = "127.77.0.2";
  auto squatter = StartSim(cfg);
  ASSERT_TRUE(squatter);
  const RunResult r = RunDemo();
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
