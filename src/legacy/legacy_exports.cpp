// The sixteen exports of OrvanNetPrn: each hands its arguments to the core
// and turns the outcome into the 1/0 (or count) its callers rely on. The
// process-wide print channel and last status reply live in the core
// (shared_state), since the tools and tests reach them there too.
#include <cstdint>

#include "OrvanNetPrn.h"
#include "discovery/device_info.h"
#include "module/shared_state.h"
#include "print/print_channel.h"
#include "status/status_codec.h"
#include "status/status_query.h"

namespace {

// Answers from the first three bytes of the last stored status reply and contacts no printer, so
// the answer is as old as that reply. Until one is stored the bytes are zero.
std::int32_t FlagAnswer(orvan::status::Flag flag) {
  // The bytes are loaded one at a time, so a reply stored meanwhile by another thread can leave
  // these three from two different replies.
  const std::uint8_t first[3] = {orvan::StatusByte(0), orvan::StatusByte(1), orvan::StatusByte(2)};
  return orvan::status::Evaluate(flag, first);
}

}  // namespace

extern "C" {

// Both limits are plain integers in seconds, connect first; swapping them would still compile.
ORVAN_EXPORT std::int32_t ORVAN_CALL KasoNetWriteOpen(const char* address, std::int32_t connectSeconds,
                                                      std::int32_t sendSeconds) {
  return orvan::print::Open(address, connectSeconds, sendSeconds).ok() ? 1 : 0;
}

ORVAN_EXPORT std::int32_t ORVAN_CALL KasoNetWrite(char* text, std::int32_t length) {
  return orvan::print::Write(text, length).ok() ? 1 : 0;
}

// There is no failure answer: the caller gets 1 whatever the close found.
ORVAN_EXPORT std::int32_t ORVAN_CALL KasoNetWriteClose(void) {
  orvan::print::Close();
  return 1;
}

ORVAN_EXPORT std::int32_t ORVAN_CALL KasoNetGetStatus(const char* address, char* statusHex,
                                                      std::int32_t connectSeconds,
                                                      std::int32_t receiveSeconds) {
  return orvan::status::Query(address, statusHex, connectSeconds, receiveSeconds).ok() ? 1 : 0;
}

using orvan::status::Flag;

// The ten flag exports ignore their argument. It remains part of the exported signature, so
// removing it would break callers that pass one.
ORVAN_EXPORT std::int32_t ORVAN_CALL IsSingularity(std::int32_t) { return FlagAnswer(Flag::Singularity); }
ORVAN_EXPORT std::int32_t ORVAN_CALL IsPaperEnd(std::int32_t) { return FlagAnswer(Flag::PaperEnd); }
ORVAN_EXPORT std::int32_t ORVAN_CALL IsPaperNearEnd(std::int32_t) { return FlagAnswer(Flag::PaperNearEnd); }
ORVAN_EXPORT std::int32_t ORVAN_CALL IsCoverOpen(std::int32_t) { return FlagAnswer(Flag::CoverOpen); }
ORVAN_EXPORT std::int32_t ORVAN_CALL IsCashdrawerOpen(std::int32_t) { return FlagAnswer(Flag::CashdrawerOpen); }
ORVAN_EXPORT std::int32_t ORVAN_CALL IsCuterError(std::int32_t) { return FlagAnswer(Flag::CuterError); }
ORVAN_EXPORT std::int32_t ORVAN_CALL PrinterBusy(std::int32_t) { return FlagAnswer(Flag::PrinterBusy); }
ORVAN_EXPORT std::int32_t ORVAN_CALL RunFeedKey(std::int32_t) { return FlagAnswer(Flag::RunFeedKey); }
ORVAN_EXPORT std::int32_t ORVAN_CALL ExistRestoreError(std::int32_t) { return FlagAnswer(Flag::ExistRestoreError); }
ORVAN_EXPORT std::int32_t ORVAN_CALL ExistAutoRestoreError(std::int32_t) {
  return FlagAnswer(Flag::ExistAutoRestoreError);
}

// The two buffers are written just when the answer is 1; after a 0 they are as the caller left
// them.
ORVAN_EXPORT std::int32_t ORVAN_CALL GetManufacturerInfo(const char* address, char* first, char* second,
                                                         std::int32_t connectSeconds) {
  return orvan::discovery::QueryInfo(address, first, second, connectSeconds).ok() ? 1 : 0;
}

// Unlike the other exports this answers a count: -1 for a null list, a failed layer start or a
// failed broadcast, and 0 for no replies or a failed receive. With the default options it blocks
// until 10 seconds pass without a reply, unless the list fills or the listen fails first.
ORVAN_EXPORT std::int32_t ORVAN_CALL NetGetPrinterIP(char* list) {
  return orvan::discovery::Discover(list, orvan::discovery::DiscoverOptions{}).result;
}

}  // extern "C"
