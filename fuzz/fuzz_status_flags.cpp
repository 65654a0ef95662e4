// The ten flags over the first three status bytes, however the printer set
// them. The bytes live in a heap block of exactly three, so a read of byte 3
// or beyond is an ASan report.
#include "fuzz_check.h"
#include "status/status_codec.h"

namespace {

using orvan::status::Flag;

// The flags as callers are told they read: byte, mask, and whether the
// answer is 1 when the masked bits are clear.
struct Expected {
  Flag flag;
  const char* name;
  int byte;
  std::uint8_t mask;
  bool one_when_clear;
};
constexpr Expected kExpected[] = {
    {Flag::Singularity, "IsSingularity", 0, 0x10, true},
    {Flag::PaperEnd, "IsPaperEnd", 2, 0x0C, false},
    {Flag::PaperNearEnd, "IsPaperNearEnd", 2, 0x03, false},
    {Flag::CoverOpen, "IsCoverOpen", 0, 0x20, false},
    {Flag::CashdrawerOpen, "IsCashdrawerOpen", 0, 0x04, true},
    {Flag::CuterError, "IsCuterError", 1, 0x08, false},
    {Flag::PrinterBusy, "PrinterBusy", 0, 0x08, false},
    {Flag::RunFeedKey, "RunFeedKey", 0, 0x40, false},
    {Flag::ExistRestoreError, "ExistRestoreError", 1, 0x20, false},
    {Flag::ExistAutoRestoreError, "ExistAutoRestoreError", 1, 0x40, false},
};
static_assert(sizeof kExpected / sizeof kExpected[0] == orvan::status::kFlagCount, "every flag");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  // A reply shorter than three bytes leaves the rest of the buffer zero.
  std::uint8_t first[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3 && i < size; ++i) first[i] = input[i];
  const auto status = orvan::fuzz::ExactCopy(first, 3);

  const orvan::status::FlagRule* rules = orvan::status::AllFlags();
  for (int i = 0; i < orvan::status::kFlagCount; ++i) {
    const Expected& e = kExpected[i];
    FUZZ_CHECK(rules[i].flag == e.flag);
    FUZZ_CHECK(std::strcmp(rules[i].name, e.name) == 0);
    const int answer = orvan::status::Evaluate(e.flag, status.get());
    FUZZ_CHECK(answer == 0 || answer == 1);
    const bool any = (first[e.byte] & e.mask) != 0;
    FUZZ_CHECK(answer == ((e.one_when_clear ? !any : any) ? 1 : 0));
  }
  // Reading changes nothing.
  FUZZ_CHECK(std::memcmp(status.get(), first, 3) == 0);
  return 0;
}
