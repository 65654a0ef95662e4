// Why a call failed. The exports collapse this to the 1/0 (or count) their
// callers rely on; the tools turn it into a message that says what and where.
#pragma once

#include <cstdint>

namespace orvan {

enum class Fault {
  None,
  NullPointer,     // a text or buffer pointer was null
  EmptyAddress,
  NegativeLimit,
  BadAddress,      // the dotted-decimal conversion rejected the text
  LayerStart,      // the socket layer did not start
  SocketCreate,
  SocketOption,    // a limit, a mode switch
  ConnectRefused,
  ConnectTimedOut,
  ConnectFailed,   // unreachable or any other connection error
  NotOpen,         // write without an open print channel
  SendTimedOut,
  PeerClosed,      // reset, broken pipe
  SendFailed,
  NoReply,         // the fixed reply wait ran out
  WaitFailed,
  ReceiveFailed,
  ReplyTooLong,    // a datagram longer than the 1024-byte reply buffer
  BadReply,        // a reply byte that breaks the protocol
  EndNotConfirmed, // every byte sent, but the printer did not close its side in time
};

struct Outcome {
  Fault fault = Fault::None;
  int os_error = 0;  // the platform's code, for messages only
  std::uint16_t port = 0;  // the printer port involved, when there was one

  bool ok() const { return fault == Fault::None; }
  explicit operator bool() const { return ok(); }
};

// A short English description of the fault, without address or port.
const char* Describe(Fault fault);

}  // namespace orvan
