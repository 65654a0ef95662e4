#include "status_codec.h"

namespace orvan::status {

namespace {

const FlagRule kRules[kFlagCount] = {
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

}  // namespace

void HexEncode(const std::uint8_t* bytes, std::size_t n, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
}

const FlagRule& RuleOf(Flag flag) { return kRules[static_cast<int>(flag)]; }
const FlagRule* AllFlags() { return kRules; }

int Evaluate(Flag flag, const std::uint8_t* status) {
  const FlagRule& r = RuleOf(flag);
  const bool any_set = (status[r.byte] & r.mask) != 0;
  return (r.set_when_clear ? !any_set : any_set) ? 1 : 0;
}

unsigned FlagBits(const std::uint8_t* status) {
  unsigned bits = 0;
  for (int i = 0; i < kFlagCount; ++i)
    if (Evaluate(static_cast<Flag>(i), status)) bits |= 1u << i;
  return bits;
}

}  // namespace orvan::status
