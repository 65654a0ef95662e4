// The signed-job checks on the Windows build under Wine: signature_probe.exe
// (the same sources as the Windows agent's, over the MinGW build's OpenSSL)
// reproduces the worked example of docs/cloud.md byte for byte, and gives
// every case of the generated table (over a thousand bad messages, and good
// ones) exactly the Linux build's verdict and reason.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "signature_cases.h"
#include "wine_support.h"

namespace orvan::cloud {
namespace {

using json = nlohmann::json;
using namespace cases;

const std::string kProbe = std::string(ORVAN_WIN_BUILD_DIR) + "/signature_probe.exe";

// Runs the probe over REQUESTS; its answers, one a request.
std::vector<json> Probe(const std::vector<json>& requests) {
  test::WinePrefix& wine = test::WinePrefix::Get();
  const std::string dir = wine.Scratch("signature");
  {
    std::ofstream in(dir + "/in.jsonl", std::ios::binary);
    for (const json& r : requests) in << r.dump() << "\n";
  }
  const test::RunResult r =
      test::Run({ORVAN_WINE, kProbe, dir + "/in.jsonl", dir + "/out.jsonl"}, wine.Env(), dir, 240);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<json> answers;
  std::ifstream out(dir + "/out.jsonl", std::ios::binary);
  std::string line;
  while (std::getline(out, line)) answers.push_back(json::parse(line));
  return answers;
}

class SignatureUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(ORVAN_WIN_BUILD_DIR).empty() || !test::Executable(kProbe))
      ORVAN_SKIP_OR_FAIL("no signature_probe.exe in ORVAN_WIN_BUILD_DIR (" ORVAN_WIN_BUILD_DIR ")");
    if (const char* why = test::WinePrefix::Get().Unavailable()) ORVAN_SKIP_OR_FAIL(why);
  }
};

TEST_F(SignatureUnderWine, TheWorkedExampleAndTheTableAsOnLinux) {
  const Example e = DocExample();
  const Fixture fx;
  std::string kid, pem, why;
  ASSERT_TRUE(SplitKeyFile(e.private_file, &kid, &pem, &why)) << why;
  std::vector<json> requests = {{{"op", "canonical"}, {"payload", e.message}},
                                {{"op", "sign"}, {"pem", pem}, {"kid", kid}, {"text", e.canonical}},
                                {{"op", "trust"}, {"kid", "chain-2027a"}, {"pem", fx.key->PublicPem()}},
                                {{"op", "trust"}, {"kid", "chain-2027b"}, {"pem", fx.second->PublicPem()}}};
  // The table's bad messages, and good ones beside them.
  std::vector<Bad> cases = BadMessages(fx);
  ASSERT_GE(cases.size(), 1000u);
  cases.push_back({"the documented example", e.message, kTopic, kNow, ""});
  for (bool receipt : {true, false}) cases.push_back({"signed", fx.Sign(fx.Fields(receipt), *fx.key), kTopic, kNow, ""});
  for (const Bad& c : cases)
    requests.push_back({{"op", "read"}, {"payload", c.payload}, {"shop", c.topic.shop}, {"printer", c.topic.printer},
                        {"now", c.now}, {"keep", kKeep}});
  const std::vector<json> answers = Probe(requests);
  ASSERT_EQ(answers.size(), requests.size());
  EXPECT_EQ(answers[0]["text"], e.canonical);
  EXPECT_EQ(answers[1]["sig_b64"], e.sig);
  EXPECT_TRUE(answers[2]["ok"].get<bool>()) << answers[2];
  EXPECT_TRUE(answers[3]["ok"].get<bool>()) << answers[3];
  const IntakeRules rules{&fx.trust, kKeep};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Bad& c = cases[i];
    const json& a = answers[i + 4];
    JobMessage job;
    std::string key_seen, reason;
    const bool ok = ReadJobMessage(c.payload, c.topic, rules, c.now, &job, &key_seen, &reason);
    EXPECT_EQ(a["ok"].get<bool>(), ok) << c.what;
    EXPECT_EQ(a["reason"].get<std::string>(), reason) << c.what;
    EXPECT_EQ(std::string(RefusalCode(a["reason"].get<std::string>())), c.code) << c.what << ": " << a["reason"];
    if (ok) {
      EXPECT_EQ(a["body_b64"].get<std::string>(), EncodeBase64(job.body)) << c.what;
    }
  }
}

}  // namespace
}  // namespace orvan::cloud
