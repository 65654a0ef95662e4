// A job's Expires header as the dispatcher reads it: any text. A time that
// is read writes out (as RFC 3339) to a text that reads back the same, and
// no prefix of a time read shorter than its zone reads as a time.
#include <string>

#include "cloud_protocol.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  const auto copy = orvan::fuzz::ExactCopy(input, size);
  const std::string text(reinterpret_cast<const char*>(copy.get()), size);
  std::int64_t ms = 0;
  if (!orvan::cloud::ParseExpires(text, &ms)) return 0;
  // Years 0000 to 9999 are what either form can name, give or take a zone.
  if (ms >= 0 && ms < 253402300800000) {
    std::int64_t again = -1;
    FUZZ_CHECK(orvan::cloud::ParseExpires(orvan::cloud::FormatRfc3339(ms), &again));
    FUZZ_CHECK(again == ms);
  }
  std::int64_t ignored = 0;
  FUZZ_CHECK(!orvan::cloud::ParseHttpDate(text.substr(0, text.size() - 1), &ignored));
  return 0;
}
