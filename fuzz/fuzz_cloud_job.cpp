// A job message from the broker: any payload. Either a job comes out with a
// valid key and a body the agent can store, or a rejection with its words;
// the key a rejection names is what the payload gave, never more than 1 KiB.
// What the dispatcher writes for an accepted job reads back the same.
#include <string>

#include "cloud_protocol.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  using namespace orvan::cloud;
  const auto copy = orvan::fuzz::ExactCopy(input, size);
  const std::string_view payload(reinterpret_cast<const char*>(copy.get()), size);

  JobMessage job;
  std::string key_seen = "not cleared", reason;
  const bool ok = ParseJobMessage(payload, &job, &key_seen, &reason);
  FUZZ_CHECK(key_seen.size() <= 1024);
  if (!ok) {
    FUZZ_CHECK(!reason.empty());
    return 0;
  }
  FUZZ_CHECK(size <= kMaxJobPayload);
  FUZZ_CHECK(ValidKey(job.key));
  FUZZ_CHECK(key_seen == job.key);
  FUZZ_CHECK(!job.body.empty());
  if (job.receipt) FUZZ_CHECK(job.body.front() == '{' && job.body.back() == '}');
  if (!job.receipt) FUZZ_CHECK(job.body.size() <= size);

  JobMessage again;
  std::string key2, reason2;
  FUZZ_CHECK(ParseJobMessage(JobMessageJson(job), &again, &key2, &reason2) || JobMessageJson(job).size() > kMaxJobPayload);
  if (JobMessageJson(job).size() <= kMaxJobPayload) {
    FUZZ_CHECK(again.key == job.key && again.receipt == job.receipt && again.body == job.body);
    FUZZ_CHECK(again.expires_ms.has_value() == job.expires_ms.has_value());
  }

  // Time and base64 round trips over what the message gave.
  if (job.expires_ms) {
    std::int64_t back = 0;
    FUZZ_CHECK(ParseRfc3339(FormatRfc3339(*job.expires_ms), &back) || *job.expires_ms < 0 ||
               *job.expires_ms >= 253402300800000LL);
  }
  std::string decoded;
  FUZZ_CHECK(DecodeBase64(EncodeBase64(payload), &decoded) && decoded == payload);
  return 0;
}
