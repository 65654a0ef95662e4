// scripts/demo.sh end to end, inside this process's own network namespace so
// that its fleet, its broadcast and its agent's port meet nothing else on the
// machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"
#include "test_support.h"

namespace orvan::test {
namespace {

// The demo's scratch folder is made under TMP, so that every program it
// starts names TMP on its command line (the simulators' output, the agent's
// database).
RunResult RunDemo(const TempDir& out, const TempDir& tmp) {
  // The two folders must differ. What the demo produces stays in OUT for the tests to read, while
  // TMP has to be empty once the demo ends.
  RunOptions o;
  o.env["ORVAN_DEMO_BIN"] = ORVAN_DEMO_BIN;
  o.env["ORVAN_DEMO_OUT"] = out.path();
  o.env["TMPDIR"] = tmp.path();
  // A demo that hangs is cut off after a minute; callers check timed_out before they look at the
  // exit code.
  o.timeout_ms = 60000;
  return RunProgram({"/bin/bash", ORVAN_DEMO_SCRIPT}, o);
}

// The processes whose command line names PATH: what the demo left running.
std::vector<std::string> StartedUnder(const std::string& path) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  // A list that is not empty, so that the caller's check fails instead of passing when nothing
  // could be inspected.
  if (!proc) return {"(no /proc)"};
  while (const dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    // Process folders have names made of digits alone; this skips entries such as "self" and
    // "meminfo".
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadAll("/proc/" + pid + "/cmdline");
    // The kernel separates the arguments with NULs. Spaces make the line readable in a failure
    // message, and a path inside one argument is found either way.
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(path) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  ::closedir(proc);
  return found;
}

// Everything the demo started has stopped, and its scratch folder is gone.
void ExpectNothingLeft(const TempDir& tmp) {
  // The callers' TempDir is still alive at this point, so whatever is found in the folder was left
  // by the demo and not yet removed by the destructor.
  const std::vector<std::string> left = StartedUnder(tmp.path());
  EXPECT_TRUE(left.empty()) << "left running: " << ::testing::PrintToString(left);
  DIR* dir = ::opendir(tmp.path().c_str());
  // This returns from the helper only; the calling test goes on, already marked as failed.
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> files;
  while (const dirent* e = ::readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") files.push_back(e->d_name);
  ::closedir(dir);
  EXPECT_TRUE(files.empty()) << "left in " << tmp.path() << ": " << ::testing::PrintToString(files);
}

// A row pairs a name for the failure message with an ECMAScript regular expression, where "{out}"
// stands for the output folder. The test puts in the real path before compiling, so a row must
// write it exactly so. Repeat counts such as {4,} are not affected.
struct Shown {
  const char* what;
  // "." does not match a line break, so "(.*\n)*?" skips whole lines, as few as possible. "[^$]*"
  // does cross lines but stops at the next "$", which keeps a status row from finding its text in
  // the output of a later command.
  const char* pattern;
};

// What each section must show. One run of the demo serves every row: it
// waits out a discovery. Runs of lines are matched lazily: the library's
// matcher recurses once a character, and a greedy run over the whole output
// overflowed the stack of an instrumented build.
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
    {"receipt", "  \\{\"paper\": 576, \"encoding\": \"cp858\",\n(  .*\n)*?\n"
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
                   "12 Harbour Street · Table 4\n-{48}\nFlat white +3\\.40 €\n(.*\n)*?Thank you, come again!\n"
                   "(.*\n)*?--- report ---\n(offset [0-9]+: .*\n)*offset [0-9]+: mark 1D 56 [^\n]*partial cut"},
#else
    {"no picture", "\nThe simulator kept the job as {out}/job-0001\\.bin but drew no picture:\n"
                   "  not rendered: this simulator was built without the renderer"},
#endif
    {"agent listening", "\n== The print queue: orvan-agent on the same fleet, at 127\\.0\\.0\\.1:8631\n"
                        "\\$ orvan-agent --listen 127\\.0\\.0\\.1:8631 --db [^ ]+/agent\\.db --poll 200 "
                        "--printer front=127\\.77\\.0\\.1 --printer kitchen=127\\.77\\.0\\.2 --printer bar=127\\.77\\.0\\.3\n"
                        "orvan-agent: listening on http://127\\.0\\.0\\.1:8631\n"},
    {"agent's fleet", "\\$ curl -s http://127\\.0\\.0\\.1:8631/v1/printers\n"
                      "  front +127\\.77\\.0\\.1:9100 +ready +16000000\n"
                      "  kitchen +127\\.77\\.0\\.2:9100 +ready +16000300 \\(paper near end\\)\n"
                      "  bar +127\\.77\\.0\\.3:9100 +held \\(cover-open\\) +36000000 \\(cover open\\)\n"},
    {"paper out", "\\$ echo paper-end > [^\n]+/state-127\\.77\\.0\\.1\n"
                  "The agent sees it at its next status poll:\n"
                  "\\$ curl -s http://127\\.0\\.0\\.1:8631/v1/printers\n"
                  "  front +127\\.77\\.0\\.1:9100 +held \\(paper-end\\) +16000C00 \\(paper end\\)\n"},
    {"held job", "\\$ curl -s -H 'Content-Type: application/octet-stream' --data-binary @receipt\\.bin "
                 "http://127\\.0\\.0\\.1:8631/v1/printers/front/jobs\n"
                 "\\{\"attempts\":0,\"bytes\":[0-9]{4,},[^\n]*\"id\":1,[^\n]*\"state\":\"queued\"[^\n]*\n"
                 "The agent has job 1 on disk\\. It asks the printer's status before it sends:\n"
                 "\\$ curl -s http://127\\.0\\.0\\.1:8631/v1/jobs/1\n"
                 "\\{[^\n]*\"reason\":\"paper-end\"[^\n]*\"state\":\"held\"[^\n]*\n"
                 "Job 1 is held \\(paper-end\\), and nothing reached the printer: there is no "
                 "{out}/job-0002\\.bin\\.\n"},
    {"printed job", "\n== The paper is back, and the agent prints the job by itself\n"
                    "\\$ echo fine > [^\n]+/state-127\\.77\\.0\\.1\n"
                    "\\$ curl -s http://127\\.0\\.0\\.1:8631/v1/jobs/1\n"
                    "\\{[^\n]*\"reason\":\"\"[^\n]*\"state\":\"printed\"[^\n]*\n"
                    "Job 1 is printed: "},
#if ORVAN_DEMO_RENDERS
    {"second job kept and drawn", "\nThe simulator kept it as {out}/job-0002\\.bin, the same [0-9]{4,} bytes as "
                                  "compose wrote, and drew it:\n"
                                  "  {out}/job-0002\\.png, the same picture as job-0001\\.png\n"},
#else
    {"second job kept", "\nThe simulator kept it as {out}/job-0002\\.bin, the same [0-9]{4,} bytes as "
                        "compose wrote, but drew no picture:\n"
                        "  not rendered: this simulator was built without the renderer"},
#endif
    {"agent log", "\nWhat the agent logged:\n(  .*\n)*?"
                  "  orvan-agent: job 1 for front held \\(paper-end\\)\n"
                  "  orvan-agent: job 1 for front printed\n"},
    {"dashboard", "\n== The dashboard\nThe agent's dashboard is at http://127\\.0\\.0\\.1:8631/\n"
                  "[^\n]*\nStopping the agent and the fleet\\.\n$"},
    {"simulator log", "127\\.77\\.0\\.1 print: connection 1 closed by client, [0-9]+ bytes, kept as "
                      "{out}/job-0001\\.bin[^\n]*\n"
                      "(.*\n)*?.*127\\.77\\.0\\.1 status: request 1B76, replied 16000000 \\(4 bytes\\)\n"},
};

// Makes a path match literally by putting a backslash before each special character, $& being the
// character matched: "/tmp/a.b" becomes "/tmp/a\.b". Without it a dot in the folder's name would
// match any character, and a "+" would not match itself.
std::string RegexEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

TEST(Demo, ShowsEverySection) {
  // Comes first because the demo uses fixed addresses and ports, which could clash with the
  // machine's own outside a namespace. The macro skips or fails by returning, so it has to stand
  // in the test body and not in a helper.
  ORVAN_REQUIRE_NAMESPACE();
  const TempDir out, tmp;
  const RunResult r = RunDemo(out, tmp);
  // These two checks end the test, since after a timeout or a failed run each row below would only
  // repeat the same failure.
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  EXPECT_EQ(r.err, "");
  for (const Shown& s : kShown) {
    std::string pattern = s.pattern;
    // Replaces every "{out}", five characters long, until none is left. With the folder /tmp/x.1,
    // "{out}/job-0001\.bin" becomes "/tmp/x\.1/job-0001\.bin". The loop ends whatever the folder
    // is called, because escaping puts a backslash before each brace and so cannot bring "{out}"
    // back.
    for (std::size_t at; (at = pattern.find("{out}")) != std::string::npos;)
      pattern.replace(at, 5, RegexEscape(out.path()));
    // Each row searches the output from its start, so the rows show that a section is present, not
    // that the sections come in the table's order. Order is checked only within one pattern.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(pattern))) << "the " << s.what << " section does not show /"
                                                              << pattern << "/\n" << r.out;
  }
  // The picture it names is there, after the demo, and is a PNG.
#if ORVAN_DEMO_RENDERS
  const std::string png = ReadAll(out.File("job-0001.png"));
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << out.File("job-0001.png") << " is not a PNG";
#endif
  // The receipt opens with ESC @, so two bytes are enough to tell it from an empty or unrelated
  // file.
  EXPECT_EQ(ReadAll(out.File("job-0001.bin")).substr(0, 2), "\x1b@") << "the kept job is not the receipt";
  // The agent's job is the same receipt, drawn the same.
  EXPECT_EQ(ReadAll(out.File("job-0002.bin")), ReadAll(out.File("job-0001.bin")));
#if ORVAN_DEMO_RENDERS
  // The same bytes have to give the same picture, so the PNG files are compared whole, byte for
  // byte.
  EXPECT_EQ(ReadAll(out.File("job-0002.png")), png);
#endif
  ExpectNothingLeft(tmp);
}

// A fleet address that is taken stops the demo with a message that says so.
TEST(DemoFleet, TakenAddressFailsClearly) {
  ORVAN_REQUIRE_NAMESPACE();
  sim::Config cfg;
  // The middle one of the three fleet addresses. The simulator holding it belongs to the test, not
  // to the demo.
  cfg.address = "127.77.0.2";
  auto squatter = StartSim(cfg);
  ASSERT_TRUE(squatter);
  const TempDir out, tmp;
  const RunResult r = RunDemo(out, tmp);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  // The demo's own message and the system's reason must be on consecutive lines: the first ".*"
  // ends at the line break, and the second cannot go beyond the line after it.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("demo: cannot start the simulated printer at 127\\.77\\.0\\.2 \\(is it taken.*\n"
                        ".*Address already in use")))
      << r.err;
  // The section heading must be missing, which shows that the demo stopped before discovery and
  // did not carry on with part of a fleet.
  EXPECT_EQ(r.out.find("== Discovery"), std::string::npos) << "it went on";
  // A failed start has to clean up as thoroughly as a full run, including any simulator that was
  // already up.
  ExpectNothingLeft(tmp);
}

// The agent's port, taken: by a listener, which the demo finds before it
// begins, or by a socket that is only bound, which only the agent's own
// start finds, with the fleet up.
struct TakenPort {
  // The first flag says how the test holds the port, the second how far the demo is expected to
  // get: whether its output reaches the discovery section before the failure.
  const char* what;
  bool listening;
  bool reaches_agent;
};
// A connection to a port that is bound but not listening is refused, just as on a free port, so
// trying to connect does not reveal it. Binding the port fails in both cases.
const TakenPort kTakenPorts[] = {
    {"listening", true, false},
    {"bound only", false, true},
};

TEST(DemoAgent, TakenPortFailsClearly) {
  ORVAN_REQUIRE_NAMESPACE();
  for (const TakenPort& t : kTakenPorts) {
    // Names the row in each failure, as both rows go through the same checks.
    SCOPED_TRACE(t.what);
    const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(squatter, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(8631);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The row's flag decides whether listen() is called, and && keeps it from being called when
    // bind() has failed. For the "bound only" row a successful bind is enough.
    const bool bound = ::bind(squatter, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                       (!t.listening || ::listen(squatter, 1) == 0);
    if (!bound) {
      ::close(squatter);
      // FAIL returns from the test, which is why the socket is closed before it.
      FAIL() << "cannot take 127.0.0.1:8631";
    }
    const TempDir out, tmp;
    // The socket stays open for the whole run and is closed right after it, ahead of the
    // assertions: a failed ASSERT would return without closing it, and the next row needs the same
    // port.
    const RunResult r = RunDemo(out, tmp);
    ::close(squatter);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    // Both rows expect the same message, and "^" ties it to the start of standard error, so
    // nothing may be printed there before it.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("^demo: cannot start the agent at 127\\.0\\.0\\.1:8631: it is taken")))
        << r.err;
    // Compares two booleans: the listening row must not show the discovery section, and the
    // bound-only row must.
    EXPECT_EQ(r.out.find("== Discovery") != std::string::npos, t.reaches_agent) << r.out;
    // In neither row may the agent claim to be listening, even where the demo got as far as
    // starting it.
    EXPECT_EQ(r.out.find("orvan-agent: listening"), std::string::npos) << r.out;
    // Matters most for the bound-only row, where the fleet is already running when the agent fails
    // and has to be stopped.
    ExpectNothingLeft(tmp);
  }
}

}  // namespace
}  // namespace orvan::test
