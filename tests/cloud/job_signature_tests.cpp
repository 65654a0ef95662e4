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

namespace orvan::cloud {
namespace {

using json = nlohmann::json;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fenced blocks of docs/cloud.md.
std::vector<std::string> DocBlocks() {
  const std::string doc = ReadText(ORVAN_CLOUD_DOC);
  std::vector<std::string> blocks;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = doc.find("\n```", at);
    if (open == std::string::npos) break;
    const std::size_t body = doc.find('\n', open + 4);
    const std::size_t close = doc.find("\n```", body);
    if (body == std::string::npos || close == std::string::npos) break;
    blocks.push_back(doc.substr(body + 1, close - body));  // with its last line feed
    at = close + 4;
  }
  return blocks;
}

// The one block that starts with START.
std::string DocBlock(const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& b : DocBlocks())
    if (b.rfind(start, 0) == 0) found.push_back(b);
  EXPECT_EQ(found.size(), 1u) << start;
  return found.empty() ? std::string() : found[0];
}

std::string Chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct Example {
  std::string private_file, public_file, message, canonical, sig;
};

Example DocExample() {
  Example e;
  for (const std::string& b : DocBlocks()) {
    if (b.rfind("Key-Id: chain-2027a\n-----BEGIN PRIVATE KEY-----", 0) == 0) e.private_file = b;
    if (b.rfind("Key-Id: chain-2027a\n-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11q", 0) == 0) e.public_file = b;
  }
  e.message = Chomp(DocBlock("{\"v\":2,"));
  e.canonical = DocBlock(std::string(kSignatureContext) + "\n");
  e.sig = Chomp(DocBlock("sGYZ"));
  return e;
}

const std::int64_t kIssued = 1799062200000LL;  // 2027-01-04T11:30:00Z
const std::int64_t kKeep = 7LL * 24 * 3600 * 1000;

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

// ---- the generated table of bad messages

struct Bad {
  std::string what;
  std::string payload;
  Topic topic;
  std::int64_t now;
  std::string code;  // the refusal's code
};

class Fixture {
 public:
  Fixture() {
    std::string why;
    const Example e = DocExample();
    std::string kid, pem;
    SplitKeyFile(e.private_file, &kid, &pem, &why);
    key = SigningKey::FromPem(pem, "chain-2027a", &why);
    std::string priv, pub, used;
    GenerateKeyPair("chain-2027b", &priv, &pub, &used, &why);
    SplitKeyFile(priv, &kid, &pem, &why);
    second = SigningKey::FromPem(pem, "chain-2027b", &why);
    GenerateKeyPair("outsider", &priv, &pub, &used, &why);
    SplitKeyFile(priv, &kid, &pem, &why);
    outsider = SigningKey::FromPem(pem, "outsider", &why);
    trust.AddPem(key->PublicPem(), "chain-2027a", &why);
    trust.AddPem(second->PublicPem(), "chain-2027b", &why);
  }

  SignedFields Fields(bool receipt = true) const {
    JobMessage job;
    job.key = "order-1001";
    job.expires_ms = kIssued + 30 * 60 * 1000;
    job.receipt = receipt;
    job.body = receipt ? R"({"elements":[{"text":"Table 4"},{"cut":"partial"}]})" : std::string("\x1b@Hi\n\x1dV\x00", 8);
    return FieldsForJob("shop-0001", "front", job, kIssued, "chain-2027a");
  }

  std::string Sign(const SignedFields& f, const SigningKey& k) const {
    return SignedMessageJson(f, k.Sign(CanonicalBytes(f)));
  }

  std::unique_ptr<SigningKey> key, second, outsider;
  TrustedKeys trust;
};

const Topic kTopic{TopicKind::Jobs, "shop-0001", "front"};
const std::int64_t kNow = kIssued + 60000;

// Every character of TEXT replaced in turn by each of REPLACEMENTS that
// differs from it.
std::vector<std::string> OneCharChanges(const std::string& text, const std::string& replacements) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i)
    for (char r : replacements)
      if (r != text[i]) {
        std::string t = text;
        t[i] = r;
        out.push_back(t);
      }
  return out;
}

std::vector<Bad> BadMessages(const Fixture& fx) {
  std::vector<Bad> bad;
  for (bool receipt : {true, false}) {
    const SignedFields good = fx.Fields(receipt);
    const std::string signature = fx.key->Sign(CanonicalBytes(good));
    const std::string kind = receipt ? "receipt " : "data ";
    // Every signed field changed in turn, the signature kept.
    auto changed = [&](const std::string& what, const std::function<void(SignedFields*)>& change,
                       const std::string& code = "signature") {
      SignedFields f = good;
      change(&f);
      bad.push_back({kind + what, SignedMessageJson(f, signature), kTopic, kNow, code});
    };
    for (const std::string& s : OneCharChanges(good.shop, "x9-"))
      changed("shop " + s, [&](SignedFields* f) { f->shop = s; });
    for (const std::string& s : OneCharChanges(good.printer, "x9_"))
      changed("printer " + s, [&](SignedFields* f) { f->printer = s; });
    for (const std::string& s : OneCharChanges(good.key, "x9."))
      changed("key " + s, [&](SignedFields* f) { f->key = s; });
    for (const std::string& s : OneCharChanges(good.expires.substr(0, 19), "1"))
      changed("expires " + s, [&](SignedFields* f) {
        f->expires = s + good.expires.substr(19);
      });
    changed("expires dropped", [](SignedFields* f) { f->expires.clear(); });
    changed("expires as another text of the same time", [](SignedFields* f) { f->expires = "2027-01-04T12:00:00Z"; });
    for (const std::string& s : OneCharChanges(good.issued.substr(0, 19), "0"))
      changed("issued " + s, [&](SignedFields* f) { f->issued = s + good.issued.substr(19); });
    changed("kid another trusted key's", [](SignedFields* f) { f->kid = "chain-2027b"; });
    changed("kid unknown", [](SignedFields* f) { f->kid = "chain-2027c"; }, "unknown-key");
    if (receipt) {
      // The body's bytes, not its meaning: white space is a change too.
      for (std::size_t i = 1; i < good.body.size(); ++i) {
        const char c = good.body[i - 1];
        if (c == '{' || c == '[' || c == ',' || c == ':')
          changed("receipt space at " + std::to_string(i), [&](SignedFields* f) { f->body.insert(i, " "); });
      }
      for (const std::string& s : OneCharChanges(good.body, "5x"))
        if (json::accept(s) && json::parse(s).is_object())
          changed("receipt " + s, [&](SignedFields* f) { f->body = s; });
      changed("receipt as data", [](SignedFields* f) { f->receipt = false; f->body = EncodeBase64(f->body); });
    } else {
      for (const std::string& s : OneCharChanges(good.body, "AQ+"))
        if (std::string d; DecodeBase64(s, &d) && !d.empty())
          changed("data " + s, [&](SignedFields* f) { f->body = s; });
    }
    // The signature cut, padded, and each of its bits flipped.
    auto with_sig = [&](const std::string& what, const std::string& sig_text) {
      std::string m = SignedMessageJson(good, signature);
      const std::size_t at = m.rfind("\"sig\":\"") + 7;
      m = m.substr(0, at) + sig_text + "\"}";
      bad.push_back({kind + what, m, kTopic, kNow, "signature"});
    };
    for (std::size_t n = 0; n < 64; n += 3) with_sig("sig cut to " + std::to_string(n), EncodeBase64(signature.substr(0, n)));
    for (std::size_t n = 65; n < 70; ++n)
      with_sig("sig padded to " + std::to_string(n), EncodeBase64(signature + std::string(n - 64, '\0')));
    with_sig("sig without its padding", EncodeBase64(signature).substr(0, 86));
    with_sig("sig in url-safe base64", std::regex_replace(EncodeBase64(std::string(63, '\xfb') + "\x01"), std::regex("\\+"), "-"));
    with_sig("sig with a line break", EncodeBase64(signature).insert(40, "\\n"));
    with_sig("sig empty", "");
    for (std::size_t i = 0; i < 64; ++i)
      for (int bit = 0; bit < 8; ++bit) {
        std::string s = signature;
        s[i] = static_cast<char>(s[i] ^ (1 << bit));
        with_sig("sig byte " + std::to_string(i) + " bit " + std::to_string(bit), EncodeBase64(s));
      }
    // Moved to another shop's or printer's topic, as it is...
    const std::string valid = SignedMessageJson(good, signature);
    for (const char* shop : {"shop-0002", "shop-00010", "Shop-0001"})
      bad.push_back({kind + "moved to " + shop, valid, Topic{TopicKind::Jobs, shop, "front"}, kNow, "wrong-shop"});
    for (const char* printer : {"kitchen", "front2", "bar"})
      bad.push_back({kind + "moved to printer " + std::string(printer), valid,
                     Topic{TopicKind::Jobs, "shop-0001", printer}, kNow, "wrong-shop"});
    // ...or with its fields changed to match.
    changed("moved with its shop changed to match", [](SignedFields* f) { f->shop = "shop-0002"; });
    bad.back().topic = Topic{TopicKind::Jobs, "shop-0002", "front"};
    changed("moved with its printer changed to match", [](SignedFields* f) { f->printer = "kitchen"; });
    bad.back().topic = Topic{TopicKind::Jobs, "shop-0001", "kitchen"};
    // Replays once the key may have been pruned: the same message later.
    for (std::int64_t late : {kKeep - kClockAllowanceMs, kKeep, kKeep + 1, 30 * kKeep})
      bad.push_back({kind + "replayed " + std::to_string(late) + " ms after it was issued", valid, kTopic,
                     kIssued + late, "too-old"});
    // Issued too far ahead of the agent's clock.
    for (std::int64_t ahead : {kClockAllowanceMs + 1, kClockAllowanceMs + 60000, std::int64_t{24} * 3600 * 1000}) {
      SignedFields f = good;
      f.issued = FormatRfc3339(kNow + ahead);
      bad.push_back({kind + "issued " + std::to_string(ahead) + " ms ahead", fx.Sign(f, *fx.key), kTopic, kNow,
                     "clock"});
    }
    // An unknown key, and a stranger's key under a trusted id.
    {
      SignedFields f = good;
      f.kid = "outsider";
      bad.push_back({kind + "signed by an unknown key", fx.Sign(f, *fx.outsider), kTopic, kNow, "unknown-key"});
      f.kid = "chain-2027a";
      bad.push_back({kind + "signed by a stranger under a trusted id",
                     SignedMessageJson(f, fx.outsider->Sign(CanonicalBytes(f))), kTopic, kNow, "signature"});
    }
    // v 1, and v 2 without a signature or with other members.
    JobMessage v1;
    v1.key = good.key;
    v1.receipt = receipt;
    v1.body = receipt ? good.body : std::string("\x1b@Hi\n\x1dV\x00", 8);
    bad.push_back({kind + "v1 while keys are required", JobMessageJson(v1), kTopic, kNow, "signature"});
    json doc = json::parse(valid);
    doc["v"] = 1;
    bad.push_back({kind + "a signed message called v1", doc.dump(), kTopic, kNow, "signature"});
    for (const char* member : {"sig", "kid", "issued", "shop", "printer", "key"}) {
      json d = json::parse(valid);
      d.erase(member);
      bad.push_back({kind + "without " + member, d.dump(), kTopic, kNow, "signature"});
    }
    for (const char* extra : {"\"trace\":\"x\"", "\"v\":2", "\"sig\":\"\"", "\"receipt\":{}", "\"data_b64\":\"QQ==\"",
                              "\"k\\u0065y\":\"a\""}) {
      std::string m = valid;
      m.insert(m.size() - 1, std::string(",") + extra);
      bad.push_back({kind + "with " + extra, m, kTopic, kNow, "signature"});
    }
    {
      std::string m = valid;
      m.replace(m.find("\"kid\""), 5, "\"k\\u0069d\"");
      bad.push_back({kind + "a member name escaped", m, kTopic, kNow, "signature"});
    }
  }
  return bad;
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
