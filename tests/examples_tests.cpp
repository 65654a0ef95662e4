// The README's C examples: built from examples/, run against the
// simulator, and quoted in README.md exactly as they are in the files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tools/run_tool.h"

namespace orvan::test {
namespace {

using sim::Bytes;

struct Example {
  const char* name;
  const char* source;
  const char* program;
  Bytes printed;
};

const Example kExamples[] = {
    {"legacy", ORVAN_EXAMPLES_DIR "/legacy_receipt.c", ORVAN_LEGACY_EXAMPLE,
     Bytes({'C', 'o', 'f', 'f', 'e', 'e', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '2', '.', '4', '0', '\n'})},
    {"orvanprint", ORVAN_EXAMPLES_DIR "/orvanprint_receipt.c", ORVAN_PRINT_EXAMPLE,
     Bytes({'C', 'o', 'f', 'f', 'e', 'e', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '2', '.', '4', '0', '\n', 0x1D,
            0x56, 0x00})},
};

TEST(Examples, TheReadmeQuotesThemAsTheyAre) {
  const std::string readme = ReadAll(ORVAN_README);
  ASSERT_FALSE(readme.empty());
  std::vector<Example> all(std::begin(kExamples), std::end(kExamples));
  all.push_back({"composed", ORVAN_EXAMPLES_DIR "/composed_receipt.c", ORVAN_COMPOSED_EXAMPLE, {}});
  for (const Example& e : all) {
    const std::string source = ReadAll(e.source);
    ASSERT_FALSE(source.empty()) << e.source;
    EXPECT_NE(readme.find("```c\n" + source + "```\n"), std::string::npos)
        << "README.md does not quote " << e.source << " as it is";
  }
  // And the receipt file, whole.
  const std::string receipt = ReadAll(ORVAN_EXAMPLES_DIR "/receipt.json");
  ASSERT_FALSE(receipt.empty());
  EXPECT_NE(readme.find("```json\n" + receipt + "```\n"), std::string::npos)
      << "README.md does not quote examples/receipt.json as it is";
}

// Each prints its receipt and reads the status, as the README says.
TEST(Examples, RunAgainstThePrinter) {
  for (const Example& e : kExamples) {
    sim::Config c;
    c.status_reply = {0x16, 0x00, 0x03, 0x00};  // paper near its end
    auto printer = StartSim(c);
    ASSERT_TRUE(printer);
    const RunResult r = RunProgram({e.program, printer->address()});
    EXPECT_EQ(r.exit_code, 0) << e.name << ": " << r.err;
    EXPECT_EQ(r.out, "paper near its end\nstatus 16000300\n") << e.name;
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 3000)) << e.name;
    EXPECT_EQ(printer->Printed(), e.printed) << e.name;
  }
}

// Without a printer, each says so; the new one says why.
TEST(Examples, SayWhyWithoutAPrinter) {
  sim::Config none;
  none.serve_print = none.serve_status = none.serve_info = false;
  auto nothing = StartSim(none);
  ASSERT_TRUE(nothing);
  const RunResult legacy = RunProgram({ORVAN_LEGACY_EXAMPLE, nothing->address()});
  EXPECT_EQ(legacy.exit_code, 1);
  EXPECT_EQ(legacy.err, "no printer at " + nothing->address() + "\n");
  const RunResult modern = RunProgram({ORVAN_PRINT_EXAMPLE, nothing->address()});
  EXPECT_EQ(modern.exit_code, 1);
  EXPECT_EQ(modern.err, "printing on " + nothing->address() + ": connection refused\n");
}

// The composed receipt reaches the printer whole, as its parts encode.
TEST(Examples, TheComposedReceiptPrints) {
  auto printer = StartSim();
  ASSERT_TRUE(printer);
  const RunResult r = RunProgram({ORVAN_COMPOSED_EXAMPLE, printer->address()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() == 1; }, 3000));
  const Bytes b = printer->Printed();
  const std::string printed(b.begin(), b.end());
  EXPECT_EQ(r.out, "printed " + std::to_string(printed.size()) + " bytes\n");
  EXPECT_EQ(printed.rfind("\x1b@\x1b" "E\x01\x1d!\x11\x1b" "a\x01THE CORNER CAFE\n", 0), 0u);
  // The price's euro sign in code page 858, and the line flush right in 48 cells.
  EXPECT_NE(printed.find("Flat white" + std::string(32, ' ') + "3.40 \x1bt\x13\xd5\n"), std::string::npos);
  EXPECT_NE(printed.find(std::string("\x1dk\x43\x0d" "4006381333931")), std::string::npos);
  EXPECT_NE(printed.find(std::string("\x1d(k\x1d\x00\x31\x50\x30https://example.com/r/1042", 34)),
            std::string::npos);
  EXPECT_EQ(printed.substr(printed.size() - 4), std::string("\x1dV\x42\x00", 4));
}

}  // namespace
}  // namespace orvan::test
