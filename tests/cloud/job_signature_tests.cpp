// Signed job messages: the worked example of docs/cloud.md byte for byte,
// the raw-span reader against the full JSON parser, a generated table of
// well over a thousand bad messages each refused with its code by the
// agent's intake check, rotation, and the key files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_protocol.h"
#include "job_keys.h"
#include "job_signature.h"
#include "signature_cases.h"

namespace orvan::cloud {
namespace {

using json = nlohmann::json;
using namespace cases;

TEST(JobSignature, TheWorkedExampleByteForByte) {
  const Example e = DocExample();
  ASSERT_FALSE(e.private_file.empty());
  ASSERT_FALSE(e.public_file.empty());
  SignedJob s;
  std::string reason;
  ASSERT_TRUE(ParseSignedJobMessage(e.message, &s, &reason)) << reason;
  EXPECT_EQ(s.fields.body, R"({"elements":[{"text":"Table 4"},{"cut":"partial"}]})");
  EXPECT_EQ(CanonicalBytes(s.fields), e.canonical);
  EXPECT_EQ(s.issued_ms, kIssued);

  std::string kid, pem, why;
  ASSERT_TRUE(SplitKeyFile(e.private_file, &kid, &pem, &why)) << why;
  EXPECT_EQ(kid, "chain-2027a");
  std::unique_ptr<SigningKey> key = SigningKey::FromPem(pem, kid, &why);
  ASSERT_TRUE(key) << why;
  // Deterministic: the documented signature exactly, and the message's.
  EXPECT_EQ(EncodeBase64(key->Sign(e.canonical)), e.sig);
  EXPECT_EQ(EncodeBase64(s.signature), e.sig);
  // The public file is the private key's public half.
  ASSERT_TRUE(SplitKeyFile(e.public_file, &kid, &pem, &why)) << why;
  EXPECT_EQ(pem, key->PublicPem());

  // The dispatcher writes exactly the documented message for that job.
  JobMessage job;
  job.key = "order-1001";
  job.expires_ms = kIssued + 30 * 60 * 1000;
  job.receipt = true;
  job.body = "{ \"elements\": [ {\"text\": \"Table 4\"}, {\"cut\": \"partial\"} ] }";
  EXPECT_EQ(SignedJobJson(*key, FieldsForJob("shop-0001", "front", job, kIssued, "")), e.message);

  // And the agent takes it on its topic.
  TrustedKeys trust;
  ASSERT_TRUE(trust.AddPem(pem, kid, &why)) << why;
  const IntakeRules rules{&trust, kKeep};
  JobMessage out;
  std::string key_seen;
  ASSERT_TRUE(ReadJobMessage(e.message, Topic{TopicKind::Jobs, "shop-0001", "front"}, rules, kIssued + 60000, &out,
                             &key_seen, &reason))
      << reason;
  EXPECT_EQ(out.key, "order-1001");
  EXPECT_TRUE(out.receipt);
  EXPECT_EQ(out.body, s.fields.body);
  EXPECT_EQ(out.expires_ms, job.expires_ms);
}

TEST(JobSignature, ScanFindsTheRawSpans) {
  std::vector<JsonMember> m;
  const std::string text = " {\"a\" : { \"x\" : [1, 2.5e-3, \"}\"] } ,\"b\":\"q\\\"\\u00e9\", \"c\":[],\"d\":{}, \"e\":-0}\n";
  ASSERT_TRUE(ScanObjectMembers(text, &m));
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].name, "a");
  EXPECT_EQ(m[0].value, "{ \"x\" : [1, 2.5e-3, \"}\"] }");
  EXPECT_EQ(m[1].value, "\"q\\\"\\u00e9\"");
  EXPECT_EQ(m[2].value, "[]");
  EXPECT_EQ(m[3].value, "{}");
  EXPECT_EQ(m[4].value, "-0");
  ASSERT_TRUE(ScanObjectMembers("{}", &m));
  EXPECT_TRUE(m.empty());
  for (const char* bad : {"", "[]", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":tru}",
                          "{\"a\":\"\\x\"}", "{\"a\":\"\\u12g4\"}", "{\"a\":[1,]}", "{\"a\":[1}", "{\"a\":{\"b\"}}",
                          "{\"a\":1} x", "{\"a\":1}{}", "{a:1}", "{\"a\":\"tab\there\"}"})
    EXPECT_FALSE(ScanObjectMembers(bad, &m)) << bad;
  // Deep nesting without recursion.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  ASSERT_TRUE(ScanObjectMembers(deep, &m));
  EXPECT_EQ(m[0].value.size(), 200000u);
}

TEST(JobSignature, ScanAgreesWithTheFullParserOnEveryPrefix) {
  const Example e = DocExample();
  const std::string spaced = "{ \"v\" : 2 , \"receipt\" : {\"elements\":[{\"text\":\"a\\u00e9\\n\"}, {\"cut\":\"full\"}]},"
                             " \"n\": [true, false, null, -1.5E+2], \"s\": \"\\\\\"}";
  for (const std::string& text : {e.message, spaced}) {
    for (std::size_t n = 0; n <= text.size(); ++n) {
      const std::string prefix = text.substr(0, n);
      const json doc = json::parse(prefix, nullptr, false);
      std::vector<JsonMember> m;
      const bool scanned = ScanObjectMembers(prefix, &m);
      ASSERT_EQ(scanned, !doc.is_discarded() && doc.is_object()) << prefix;
      if (!scanned) continue;
      ASSERT_EQ(m.size(), doc.size());
      for (const JsonMember& member : m)
        EXPECT_EQ(json::parse(member.value), doc.at(std::string(member.name))) << member.name;
    }
  }
}

TEST(JobSignature, AThousandBadMessagesEachRefusedWithItsCode) {
  const Fixture fx;
  const std::vector<Bad> bad = BadMessages(fx);
  ASSERT_GE(bad.size(), 1000u);
  const IntakeRules rules{&fx.trust, kKeep};
  std::map<std::string, int> codes;
  for (const Bad& b : bad) {
    JobMessage job;
    std::string key_seen, reason;
    const bool taken = ReadJobMessage(b.payload, b.topic, rules, b.now, &job, &key_seen, &reason);
    EXPECT_FALSE(taken) << b.what << "\n" << b.payload;
    EXPECT_EQ(RefusalCode(reason), b.code) << b.what << ": " << reason << "\n" << b.payload;
    ++codes[b.code];
  }
  for (const char* code : {"signature", "unknown-key", "wrong-shop", "too-old", "clock"})
    EXPECT_GT(codes[code], 0) << code;
}

TEST(JobSignature, GoodMessagesAreTaken) {
  const Fixture fx;
  const IntakeRules rules{&fx.trust, kKeep};
  struct Good {
    std::string what, payload;
    std::int64_t now;
  };
  std::vector<Good> good;
  for (bool receipt : {true, false}) {
    const SignedFields f = fx.Fields(receipt);
    good.push_back({"as signed", fx.Sign(f, *fx.key), kNow});
    // Rotation: the next key beside the old one.
    SignedFields g = f;
    g.kid = "chain-2027b";
    good.push_back({"by the next key", fx.Sign(g, *fx.second), kNow});
    // The bounds of the window.
    good.push_back({"just inside the memory", fx.Sign(f, *fx.key), kIssued + kKeep - kClockAllowanceMs - 1});
    SignedFields ahead = f;
    ahead.issued = FormatRfc3339(kNow + kClockAllowanceMs);
    good.push_back({"issued 5 minutes ahead", fx.Sign(ahead, *fx.key), kNow});
    SignedFields open = f;
    open.expires.clear();
    good.push_back({"without expires", fx.Sign(open, *fx.key), kNow});
    // Its members in another order, spaced: the fields are the same.
    json doc = json::parse(fx.Sign(f, *fx.key));
    std::string reordered = "{ \"sig\" : " + doc["sig"].dump() + ",\n \"kid\": \"chain-2027a\", ";
    reordered += receipt ? "\"receipt\": " + f.body : "\"data_b64\": \"" + f.body + "\"";
    reordered += ", \"issued\": " + doc["issued"].dump() + ", \"expires\": " + doc["expires"].dump() +
                 ", \"key\": \"order-1001\", \"printer\": \"front\", \"shop\": \"shop-0001\", \"v\": 2 }";
    good.push_back({"reordered", reordered, kNow});
  }
  for (const Good& g : good) {
    JobMessage job;
    std::string key_seen, reason;
    EXPECT_TRUE(ReadJobMessage(g.payload, kTopic, rules, g.now, &job, &key_seen, &reason)) << g.what << ": " << reason;
    EXPECT_EQ(job.key, "order-1001") << g.what;
  }
  // Past its expires it is still a good message: the agent answers it
  // expired, as it does a v1 job.
  JobMessage job;
  std::string key_seen, reason;
  ASSERT_TRUE(ReadJobMessage(fx.Sign(fx.Fields(), *fx.key), kTopic, rules, kIssued + 40 * 60 * 1000, &job, &key_seen,
                             &reason));
  EXPECT_LT(*job.expires_ms, kIssued + 40 * 60 * 1000);
  // Raw bytes come out decoded.
  ASSERT_TRUE(ReadJobMessage(fx.Sign(fx.Fields(false), *fx.key), kTopic, rules, kNow, &job, &key_seen, &reason));
  EXPECT_EQ(job.body, std::string("\x1b@Hi\n\x1dV\x00", 8));
}

TEST(JobSignature, WithoutTrustedKeysBothVersionsAreTaken) {
  const Fixture fx;
  const IntakeRules none;
  JobMessage job;
  std::string key_seen, reason;
  EXPECT_TRUE(ReadJobMessage(R"({"v":1,"key":"k","data_b64":"QQ=="})", kTopic, none, kNow, &job, &key_seen, &reason))
      << reason;
  EXPECT_TRUE(ReadJobMessage(fx.Sign(fx.Fields(), *fx.outsider), kTopic, none, kNow, &job, &key_seen, &reason))
      << reason;
  // Still read strictly.
  std::string m = fx.Sign(fx.Fields(), *fx.key);
  m.insert(m.size() - 1, ",\"x\":1");
  EXPECT_FALSE(ReadJobMessage(m, kTopic, none, kNow, &job, &key_seen, &reason));
  EXPECT_EQ(RefusalCode(reason), "signature");
  EXPECT_EQ(key_seen, "order-1001");
}

TEST(JobSignature, EveryPrefixOfASignedMessageIsRefused) {
  const Fixture fx;
  const IntakeRules rules{&fx.trust, kKeep};
  const std::string m = fx.Sign(fx.Fields(), *fx.key);
  for (std::size_t n = 0; n < m.size(); ++n) {
    JobMessage job;
    std::string key_seen, reason;
    EXPECT_FALSE(ReadJobMessage(m.substr(0, n), kTopic, rules, kNow, &job, &key_seen, &reason)) << n;
    EXPECT_FALSE(reason.empty()) << n;
  }
}

// ---- key files

class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvan-keys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (const std::string& f : made) std::remove(f.c_str());
    rmdir(dir.c_str());
  }
  std::string Write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    made.push_back(path);
    return path;
  }
  std::string dir;
  std::vector<std::string> made;
};

TEST_F(KeyFiles, KeygenWritesBothHalvesWithTheId) {
  const std::string path = dir + "/sign.key";
  made = {path, path + ".pub"};
  std::string kid, error;
  ASSERT_TRUE(WriteKeyPair(path, "", &kid, &error)) << error;
  EXPECT_TRUE(std::regex_match(kid, std::regex("ed25519-[0-9a-f]{16}"))) << kid;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(path).rfind("Key-Id: " + kid + "\n-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(ReadText(path + ".pub").rfind("Key-Id: " + kid + "\n-----BEGIN PUBLIC KEY-----", 0), 0u);
  // Never over an existing key.
  std::string again;
  EXPECT_FALSE(WriteKeyPair(path, "other", &again, &error));
  EXPECT_NE(error.find("exists"), std::string::npos) << error;

  std::unique_ptr<SigningKey> key = SigningKey::Load(path, "", &error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(key->kid(), kid);
  TrustedKeys trust;
  ASSERT_TRUE(trust.AddFile(path + ".pub", &error)) << error;
  EXPECT_TRUE(trust.Verify(kid, "text", key->Sign("text")));
  EXPECT_FALSE(trust.Verify(kid, "text!", key->Sign("text")));
}

TEST_F(KeyFiles, BadFilesAreRefusedWithTheReason) {
  std::string priv, pub, kid, error;
  ASSERT_TRUE(GenerateKeyPair("k1", &priv, &pub, &kid, &error));
  const std::string bare_priv = priv.substr(priv.find("-----BEGIN"));
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    std::string kid_given;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"readable by others", priv, 0644, "", "others may read"},
      {"readable by the group", priv, 0640, "", "others may read"},
      {"not PEM", "Key-Id: k1\nhello\n", 0600, "", "no PEM block"},
      {"a broken block", "Key-Id: k1\n-----BEGIN PRIVATE KEY-----\nMC4CAQAw\n-----END PRIVATE KEY-----\n", 0600, "",
       "not a PEM private key"},
      {"a public key", pub, 0600, "", "not a PEM private key"},
      {"no id", bare_priv, 0600, "", "no id"},
      {"an id that disagrees", priv, 0600, "k2", "--sign-key-id says k2"},
      {"a bad id", "Key-Id: a b\n" + bare_priv, 0600, "", "Key-Id is"},
      {"two blocks", priv + bare_priv, 0600, "", "more than one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write("k", c.content, c.mode);
    EXPECT_FALSE(SigningKey::Load(path, c.kid_given, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.rfind(path, 0), 0u) << error;
  }
  // The id from the command line names a file without one.
  EXPECT_TRUE(SigningKey::Load(Write("bare", bare_priv, 0600), "k9", &error)) << error;

  TrustedKeys trust;
  EXPECT_FALSE(trust.AddFile(Write("w.pub", pub, 0666), &error));
  EXPECT_NE(error.find("others may change"), std::string::npos) << error;
  EXPECT_FALSE(trust.AddFile(Write("p.pub", priv, 0600), &error));
  EXPECT_NE(error.find("not a PEM public key"), std::string::npos) << error;
  EXPECT_FALSE(trust.AddFile(Write("n.pub", pub.substr(pub.find("-----")), 0644), &error));
  EXPECT_NE(error.find("no valid id"), std::string::npos) << error;
  ASSERT_TRUE(trust.AddFile(Write("ok.pub", pub, 0644), &error)) << error;
  ASSERT_TRUE(trust.AddFile(Write("again.pub", pub, 0644), &error)) << error;  // the same key twice
  std::string other_priv, other_pub;
  ASSERT_TRUE(GenerateKeyPair("k1", &other_priv, &other_pub, &kid, &error));
  EXPECT_FALSE(trust.AddFile(Write("clash.pub", other_pub, 0644), &error));
  EXPECT_NE(error.find("already has the id k1"), std::string::npos) << error;
  EXPECT_EQ(trust.size(), 1u);
}

}  // namespace
}  // namespace orvan::cloud
