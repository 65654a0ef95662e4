// The signed-job cases that the Linux tests and the Wine tests share: the
// worked example of docs/cloud.md (ORVAN_CLOUD_DOC), keys, and the
// generated table of bad messages with the code each must be refused with.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_protocol.h"
#include "job_keys.h"
#include "job_signature.h"

namespace orvan::cloud::cases {

using json = nlohmann::json;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fenced blocks of docs/cloud.md.
inline std::vector<std::string> DocBlocks() {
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
inline std::string DocBlock(const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& b : DocBlocks())
    if (b.rfind(start, 0) == 0) found.push_back(b);
  EXPECT_EQ(found.size(), 1u) << start;
  return found.empty() ? std::string() : found[0];
}

inline std::string Chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct Example {
  std::string private_file, public_file, message, canonical, sig;
};

inline Example DocExample() {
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

constexpr std::int64_t kIssued = 1799062200000LL;  // 2027-01-04T11:30:00Z
constexpr std::int64_t kKeep = 7LL * 24 * 3600 * 1000;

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

inline const Topic kTopic{TopicKind::Jobs, "shop-0001", "front"};
constexpr std::int64_t kNow = kIssued + 60000;

// Every character of TEXT replaced in turn by each of REPLACEMENTS that
// differs from it.
inline std::vector<std::string> OneCharChanges(const std::string& text, const std::string& replacements) {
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

inline std::vector<Bad> BadMessages(const Fixture& fx) {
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

}  // namespace orvan::cloud::cases
