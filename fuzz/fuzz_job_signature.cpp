// A signed job message (v 2) from the broker: any payload. The raw-span
// reader agrees with the full JSON parser on every object it accepts; a
// message read as signed writes back to the same fields and the same signed
// text, whose lines are exactly the fields (nothing a field holds can add
// a line); and the agent's intake, holding the documented test key, takes
// nothing whose signature is not that key's.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_protocol.h"
#include "fuzz_check.h"
#include "job_keys.h"
#include "job_signature.h"

namespace {

const char kTestPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";

const orvan::cloud::TrustedKeys& Trust() {
  static orvan::cloud::TrustedKeys* trust = [] {
    auto* t = new orvan::cloud::TrustedKeys;
    std::string error;
    FUZZ_CHECK(t->AddPem(kTestPublicKey, "chain-2027a", &error));
    return t;
  }();
  return *trust;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  using namespace orvan::cloud;
  using json = nlohmann::json;
  const auto copy = orvan::fuzz::ExactCopy(input, size);
  const std::string_view payload(reinterpret_cast<const char*>(copy.get()), size);

  // The raw spans against the full parser.
  std::vector<JsonMember> members;
  const bool scanned = ScanObjectMembers(payload, &members);
  const json doc = json::parse(payload.begin(), payload.end(), nullptr, false);
  // nlohmann-json takes a NUL byte for the end of its input; the scan does
  // not, and refuses what follows it.
  const bool nul = payload.find('\0') != std::string_view::npos;
  if (!doc.is_discarded() && doc.is_object() && !nul) {
    FUZZ_CHECK(scanned);
    FUZZ_CHECK(members.size() >= doc.size());
  }
  if (scanned) {
    for (const JsonMember& m : members) {
      FUZZ_CHECK(m.value.data() >= payload.data() && m.value.data() + m.value.size() <= payload.data() + size);
      FUZZ_CHECK(!m.value.empty());
      if (!doc.is_discarded() && !nul) {
        const json value = json::parse(m.value, nullptr, false);
        FUZZ_CHECK(!value.is_discarded());
        // A name written without escapes, given once: the parser's value.
        bool once = true;
        for (const JsonMember& other : members) once = once && (&other == &m || other.name != m.name);
        if (once && m.name.find('\\') == std::string_view::npos) FUZZ_CHECK(doc.at(std::string(m.name)) == value);
      }
    }
  }

  SignedJob s;
  std::string reason;
  if (ParseSignedJobMessage(payload, &s, &reason)) {
    FUZZ_CHECK(s.signature.size() == kSignatureBytes);
    // The signed text: ten lines, each exactly its field.
    const std::string text = CanonicalBytes(s.fields);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      FUZZ_CHECK(nl != std::string::npos);
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    FUZZ_CHECK(lines.size() == 10);
    FUZZ_CHECK(lines[2] == "shop=" + s.fields.shop && lines[3] == "printer=" + s.fields.printer);
    FUZZ_CHECK(lines[4] == "key=" + s.fields.key && lines[5] == "expires=" + s.fields.expires);
    FUZZ_CHECK(lines[6] == "issued=" + s.fields.issued && lines[7] == "kid=" + s.fields.kid);
    // Written again, read the same.
    SignedJob again;
    std::string reason2;
    FUZZ_CHECK(ParseSignedJobMessage(SignedMessageJson(s.fields, s.signature), &again, &reason2));
    FUZZ_CHECK(CanonicalBytes(again.fields) == text && again.signature == s.signature);
    FUZZ_CHECK(again.job.body == s.job.body && again.job.key == s.job.key);
  } else {
    FUZZ_CHECK(!reason.empty());
  }

  // The intake with the test key: only that key's signature passes.
  Topic topic{TopicKind::Jobs, "shop-0001", "front"};
  const IntakeRules rules{&Trust(), 7LL * 24 * 3600 * 1000};
  JobMessage job;
  std::string key_seen;
  const std::int64_t now = 1799062260000LL;  // a minute after the documented example's issue
  if (ReadJobMessage(payload, topic, rules, now, &job, &key_seen, &reason)) {
    SignedJob checked;
    FUZZ_CHECK(ParseSignedJobMessage(payload, &checked, &reason));
    FUZZ_CHECK(Trust().Verify(checked.fields.kid, CanonicalBytes(checked.fields), checked.signature));
    FUZZ_CHECK(checked.fields.shop == topic.shop && checked.fields.printer == topic.printer);
    FUZZ_CHECK(ValidKey(job.key) && !job.body.empty());
  } else {
    FUZZ_CHECK(!reason.empty());
  }
  return 0;
}
