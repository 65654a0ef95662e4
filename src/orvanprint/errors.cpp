#include "errors.h"

#include "OrvanPrint.h"
#include "net/socket_layer.h"

namespace orvan::modern {

namespace {

// What the platform's own code says, for the faults that only it can tell
// apart (a connection that failed: refused, unreachable, reset...).
int FromPlatform(int os_error, int when_would_block) {
  switch (net::Translate(os_error).kind) {
    case net::SockErr::Refused: return ORVAN_E_REFUSED;
    case net::SockErr::Unreachable: return ORVAN_E_UNREACHABLE;
    case net::SockErr::Reset: return ORVAN_E_CLOSED;
    case net::SockErr::WouldBlock: return when_would_block;
    default: return ORVAN_E_SYSTEM;
  }
}

}  // namespace

int ErrorOf(const Outcome& o) {
  switch (o.fault) {
    case Fault::None: return ORVAN_OK;
    case Fault::NullPointer:
    case Fault::NegativeLimit: return ORVAN_E_ARGUMENT;
    case Fault::EmptyAddress:
    case Fault::BadAddress: return ORVAN_E_ADDRESS;
    case Fault::ConnectRefused: return ORVAN_E_REFUSED;
    case Fault::ConnectTimedOut:
    case Fault::SendTimedOut:
    case Fault::EndNotConfirmed: return ORVAN_E_TIMEOUT;
    case Fault::NotOpen:
    case Fault::PeerClosed: return ORVAN_E_CLOSED;
    case Fault::NoReply: return ORVAN_E_NO_REPLY;
    case Fault::ConnectFailed:
    case Fault::SendFailed: return FromPlatform(o.os_error, ORVAN_E_TIMEOUT);
    case Fault::ReceiveFailed: return FromPlatform(o.os_error, ORVAN_E_NO_REPLY);
    case Fault::LayerStart:
    case Fault::SocketCreate:
    case Fault::SocketOption:
    case Fault::WaitFailed: return ORVAN_E_SYSTEM;
    case Fault::ReplyTooLong:
    case Fault::BadReply: return ORVAN_E_PROTOCOL;
  }
  return ORVAN_E_SYSTEM;
}

const char* ErrorText(int error) {
  switch (error) {
    case ORVAN_OK: return "success";
    case ORVAN_E_ARGUMENT: return "invalid argument";
    case ORVAN_E_ADDRESS: return "not a dotted-decimal IPv4 address with an optional :port";
    case ORVAN_E_REFUSED: return "connection refused";
    case ORVAN_E_UNREACHABLE: return "no route to the printer";
    case ORVAN_E_TIMEOUT: return "timed out";
    case ORVAN_E_CLOSED: return "connection closed";
    case ORVAN_E_NO_REPLY: return "no reply from the printer";
    case ORVAN_E_SYSTEM: return "system error";
    case ORVAN_E_PROTOCOL: return "the printer's reply breaks the protocol";
    case ORVAN_E_FILE: return "a local file could not be read";
    default: return "unknown error";
  }
}

}  // namespace orvan::modern
