#include "outcome.h"

namespace orvan {

const char* Describe(Fault fault) {
  switch (fault) {
    case Fault::None: return "success";
    case Fault::NullPointer: return "null pointer argument";
    case Fault::EmptyAddress: return "empty printer address";
    case Fault::NegativeLimit: return "negative time limit";
    case Fault::BadAddress: return "not an IPv4 address";
    case Fault::LayerStart: return "socket layer did not start";
    case Fault::SocketCreate: return "socket could not be created";
    case Fault::SocketOption: return "socket option could not be set";
    case Fault::ConnectRefused: return "connection refused";
    case Fault::ConnectTimedOut: return "connection timed out";
    case Fault::ConnectFailed: return "connection failed";
    case Fault::NotOpen: return "print channel not open";
    case Fault::SendTimedOut: return "send timed out";
    case Fault::PeerClosed: return "connection closed by printer";
    case Fault::SendFailed: return "send failed";
    case Fault::NoReply: return "no reply";
    case Fault::WaitFailed: return "wait for reply failed";
    case Fault::ReceiveFailed: return "receive failed";
    case Fault::ReplyTooLong: return "reply longer than 1024 bytes";
    case Fault::BadReply: return "reply breaks the protocol";
    case Fault::EndNotConfirmed: return "the printer did not confirm the end of the job";
  }
  return "unknown failure";
}

}  // namespace orvan
