#include "status_query.h"

#include <cstring>

#include "../module/shared_state.h"
#include "../module/timed_connect.h"
#include "OrvanNetPrn.h"
#include "status_codec.h"

namespace orvan::status {

namespace {

const std::uint8_t kStatusRequest[2] = {0x1B, 0x76};
constexpr std::uint32_t kStatusSendLimitMs = 2000;

}  // namespace

Outcome Query(const char* address, char* hex, std::int32_t connect_limit_s,
              std::int32_t receive_limit_s, std::size_t* received) {
  Outcome out;
  out.port = StatusPort;
  if (address == nullptr || hex == nullptr) out.fault = Fault::NullPointer;
  else if (*address == '\0') out.fault = Fault::EmptyAddress;
  else if (receive_limit_s < 0 || connect_limit_s < 0) out.fault = Fault::NegativeLimit;
  if (!out.ok()) return out;

  ConnectRequest req;
  req.address = address;
  req.port = StatusPort;
  req.kind = Kind::Stream;
  req.protocol = 6;
  req.connect_limit_s = connect_limit_s;
  req.send_limit_ms = kStatusSendLimitMs;
  req.has_receive_limit = true;
  req.receive_limit_ms = SecondsToMs(receive_limit_s);
  net::Socket s = net::kNoSocket;
  out = TimedConnect(req, &s);
  if (!out.ok()) return out;

  auto fail = [&](Fault f, int code) {
    net::CloseSocket(s);
    out.fault = f;
    out.os_error = code;
    return out;
  };

  net::OsError err;
  if (net::SendSome(s, kStatusRequest, sizeof kStatusRequest, &err) < 0)
    return fail(err.kind == net::SockErr::WouldBlock ? Fault::SendTimedOut : Fault::SendFailed, err.code);

  const Outcome ready = AwaitReply(s);
  if (!ready.ok()) return fail(ready.fault, ready.os_error);

  // The reply is taken and encoded in this call's own buffer and only then
  // kept for the flags: StatusBuffer is the whole process's, and a query on
  // another thread may be storing its own reply there meanwhile.
  std::uint8_t reply[kStatusBufferSize];
  std::memset(reply, 0, sizeof reply);
  const long n = net::Receive(s, reply, sizeof reply, &err);
  if (n < 0) {
    StoreStatus(reply, 0);
    return fail(Fault::ReceiveFailed, err.code);
  }
  StoreStatus(reply, static_cast<std::size_t>(n));

  HexEncode(reply, static_cast<std::size_t>(n), hex);
  if (received != nullptr) *received = static_cast<std::size_t>(n);
  net::CloseSocket(s);
  return out;
}

}  // namespace orvan::status

namespace {

std::int32_t FlagAnswer(orvan::status::Flag flag) {
  const std::uint8_t first[3] = {orvan::StatusByte(0), orvan::StatusByte(1), orvan::StatusByte(2)};
  return orvan::status::Evaluate(flag, first);
}

}  // namespace

extern "C" {

ORVAN_EXPORT std::int32_t ORVAN_CALL KasoNetGetStatus(const char* address, char* statusHex,
                                                      std::int32_t connectSeconds,
                                                      std::int32_t receiveSeconds) {
  return orvan::status::Query(address, statusHex, connectSeconds, receiveSeconds).ok() ? 1 : 0;
}

using orvan::status::Flag;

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

}  // extern "C"
