// Pure functions over status bytes: no sockets, so tests and fuzzers reach
// them directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::status {

// Writes 2 * n upper-case hex characters, high nibble first, and no NUL.
void HexEncode(const std::uint8_t* bytes, std::size_t n, char* out);

enum class Flag {
  Singularity,
  PaperEnd,
  PaperNearEnd,
  CoverOpen,
  CashdrawerOpen,
  CuterError,
  PrinterBusy,
  RunFeedKey,
  ExistRestoreError,
  ExistAutoRestoreError,
};
constexpr int kFlagCount = 10;

struct FlagRule {
  Flag flag;
  const char* name;      // the export's name
  int byte;              // 0, 1 or 2
  std::uint8_t mask;
  bool set_when_clear;   // answers 1 when no masked bit is set
};

const FlagRule& RuleOf(Flag flag);
const FlagRule* AllFlags();  // kFlagCount rules, in the order of `Flag`

// Reads bytes 0..2 of a status reply (the caller provides at least three).
int Evaluate(Flag flag, const std::uint8_t* status);
// All ten answers at once: bit i is Evaluate(Flag(i)).
unsigned FlagBits(const std::uint8_t* status);

}  // namespace orvan::status
