#include "print_channel.h"

#include <chrono>
#include <cstring>

#include "../module/shared_state.h"
#include "../net/deadline.h"
#include "../status/realtime_codec.h"

namespace orvan::print {

namespace {

Fault SendFault(net::SockErr kind) {
  switch (kind) {
    case net::SockErr::WouldBlock: return Fault::SendTimedOut;
    case net::SockErr::Reset: return Fault::PeerClosed;
    default: return Fault::SendFailed;
  }
}

// What the process's channel needs at its end, beside PrintSocket.
std::uint32_t channel_send_limit_ms = 0;
net::Clock::time_point channel_last_send;

}  // namespace

ConnectRequest ChannelRequest(std::uint16_t port, std::int64_t connect_limit_ms, std::uint32_t send_limit_ms) {
  ConnectRequest req;
  req.port = port;
  req.kind = Kind::Stream;
  req.protocol = 0;
  req.connect_limit_ms = connect_limit_ms;
  req.send_limit_ms = send_limit_ms;
  return req;
}

Outcome SendOn(net::Socket* holder, const char* data, std::size_t count, std::size_t extra,
               std::size_t* sent) {
  Outcome out;
  out.port = RawPrintPort;
  if (*holder == net::kNoSocket) {
    out.fault = Fault::NotOpen;
    return out;
  }
  const char* next = data;
  std::size_t left = count;
  while (left > 0) {
    net::OsError err;
    const long taken = net::SendSome(*holder, next, left + extra, &err);
    if (taken <= 0) {
      out.fault = taken < 0 ? SendFault(err.kind) : Fault::SendFailed;
      out.os_error = taken < 0 ? err.code : 0;
      net::CloseSocket(*holder);
      *holder = net::kNoSocket;
      return out;
    }
    const auto n = static_cast<std::size_t>(taken);
    left = n >= left ? 0 : left - n;
    next += n;
    if (sent != nullptr) *sent += n;
  }
  return out;
}

Outcome EndOn(net::Socket* holder, std::uint32_t wait_ms, net::Clock::time_point from) {
  Outcome out;
  out.port = RawPrintPort;
  const net::Socket s = *holder;
  if (s == net::kNoSocket) {
    out.fault = Fault::NotOpen;
    return out;
  }
  *holder = net::kNoSocket;
  const auto deadline = from + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : kDefaultEndWaitMs);
  auto end = [&](Fault f, int code) {
    net::CloseSocket(s);
    out.fault = f;
    out.os_error = code;
    return out;
  };
  // Fails only when the connection is gone: the printer reset it.
  if (!net::ShutdownSend(s)) return end(Fault::PeerClosed, net::LastError().code);
  char buf[4096];
  net::OsError err;
  for (;;) {
    // Checked before each wait, so that a printer that never stops sending
    // cannot hold the call past its limit.
    const std::int64_t left = net::MsLeft(deadline);
    const net::Ready r = left > 0 ? net::WaitReadable(s, left) : net::Ready::TimedOut;
    if (r == net::Ready::Failed) return end(Fault::WaitFailed, net::LastError().code);
    if (r == net::Ready::TimedOut) {
      // Whatever came in since the last look is taken too (a few reads at
      // most), so that the close finds nothing unread and ends the
      // connection without a reset.
      for (int i = 0; i < 16 && net::WaitReadable(s, 0) == net::Ready::Yes; ++i) {
        const long n = net::Receive(s, buf, sizeof buf, &err);
        if (n == 0) return end(Fault::None, 0);
        if (n < 0) return end(err.kind == net::SockErr::Reset ? Fault::PeerClosed : Fault::ReceiveFailed, err.code);
      }
      return end(Fault::EndNotConfirmed, 0);
    }
    const long n = net::Receive(s, buf, sizeof buf, &err);
    if (n == 0) return end(Fault::None, 0);
    if (n < 0 && err.kind != net::SockErr::WouldBlock)
      return end(err.kind == net::SockErr::Reset ? Fault::PeerClosed : Fault::ReceiveFailed, err.code);
  }
}

Outcome RealtimeExchange(net::Socket* holder, std::int64_t wait_ms, std::uint8_t (&replies)[4],
                         status::RealtimeQueryCounter* asked) {
  Outcome out;
  out.port = RawPrintPort;
  std::memset(replies, 0, sizeof replies);
  if (*holder == net::kNoSocket) {
    out.fault = Fault::NotOpen;
    return out;
  }
  const net::Socket s = *holder;
  auto fail = [&](Fault f, int code) {
    net::CloseSocket(s);
    *holder = net::kNoSocket;
    out.fault = f;
    out.os_error = code;
    return out;
  };
  // A receive that failed: a reset is the printer gone, as on a send.
  auto failed_receive = [&](const net::OsError& err) {
    return fail(err.kind == net::SockErr::Reset ? Fault::PeerClosed : Fault::ReceiveFailed, err.code);
  };
  const auto deadline = net::Clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
  status::RealtimeQueryCounter fresh;
  status::RealtimeQueryCounter& open_queries = asked != nullptr ? *asked : fresh;
  status::RealtimeReader reader;
  std::uint8_t buf[512];
  net::OsError err;

  // Only what is already here: a look that does not wait, as often as it
  // finds bytes, and no longer than the limit.
  for (;;) {
    const net::Ready r = net::WaitReadable(s, 0);
    if (r == net::Ready::Failed) return fail(Fault::WaitFailed, net::LastError().code);
    if (r == net::Ready::TimedOut) break;
    const long n = net::Receive(s, buf, sizeof buf, &err);
    if (n < 0 && err.kind != net::SockErr::WouldBlock) return failed_receive(err);
    if (n == 0) return fail(Fault::PeerClosed, 0);
    if (n > 0) open_queries.Answered(reader.Discard(buf, static_cast<std::size_t>(n)));
    if (net::MsLeft(deadline) == 0) {
      out.fault = Fault::NoReply;  // nothing asked yet: the channel is as it was
      return out;
    }
  }

  // The job sent before may hold queries of its own that the printer has not
  // read yet: their answers come first.
  reader.ExpectEarlier(open_queries.pending());
  open_queries.Sent(status::kRealtimeQuery, status::kRealtimeQuerySize);
  // A question after a job would otherwise wait behind the job's last
  // segment until the printer acknowledges it, which a printer with
  // nothing to say does only on its delayed-ACK clock: some 40 ms a job.
  // Best effort: without it the question still goes, only later.
  net::SendAtOnce(s);
  const Outcome sent = SendOn(holder, reinterpret_cast<const char*>(status::kRealtimeQuery),
                              status::kRealtimeQuerySize, 0, nullptr);
  if (!sent.ok()) return sent;  // SendOn has closed the socket

  // Never more than the replies still missing: a read cannot then go past
  // the last one expected, and what the printer sends after the answer
  // stays on the connection for the next question's look to throw away.
  while (reader.state() == status::RealtimeState::NeedMore) {
    const net::Ready r = net::WaitReadable(s, net::MsLeft(deadline));
    if (r == net::Ready::Failed) return fail(Fault::WaitFailed, net::LastError().code);
    if (r == net::Ready::TimedOut) {
      // Some earlier query left unanswered: the printer answers in order,
      // so the last four replies are those to this question.
      if (reader.TakeLastFour()) break;
      // With part of the answer read, the rest may come at any time and
      // would be taken for the next answer.
      if (reader.Midway()) return fail(Fault::NoReply, 0);
      out.fault = Fault::NoReply;
      return out;
    }
    const std::uint64_t missing = reader.replies_missing();
    const auto want = static_cast<std::size_t>(missing < sizeof buf ? missing : sizeof buf);
    const long n = net::Receive(s, buf, want, &err);
    if (n < 0 && err.kind != net::SockErr::WouldBlock) return failed_receive(err);
    if (n == 0) return fail(Fault::PeerClosed, 0);
    if (n > 0) reader.Feed(buf, static_cast<std::size_t>(n));
  }
  if (reader.state() == status::RealtimeState::Protocol) return fail(Fault::BadReply, 0);
  open_queries.Settled();
  std::memcpy(replies, reader.replies(), sizeof replies);
  return out;
}

Outcome Open(const char* address, std::int32_t connect_limit_s, std::int32_t send_limit_s) {
  Outcome out;
  out.port = RawPrintPort;
  if (address == nullptr) out.fault = Fault::NullPointer;
  else if (*address == '\0') out.fault = Fault::EmptyAddress;
  else if (send_limit_s < 0 || connect_limit_s < 0) out.fault = Fault::NegativeLimit;
  if (!out.ok()) return out;

  ConnectRequest req = ChannelRequest(RawPrintPort, SecondsToWaitMs(connect_limit_s), SecondsToMs(send_limit_s));
  req.address = address;
  const Outcome opened = TimedConnect(req, &PrintSocket);
  if (opened.ok()) {
    channel_send_limit_ms = req.send_limit_ms;
    channel_last_send = net::Clock::now();
  }
  return opened;
}

namespace {

Outcome Sent(const Outcome& out) {
  if (out.ok()) channel_last_send = net::Clock::now();
  return out;
}

}  // namespace

Outcome Write(char* text, std::int32_t length) {
  if (text == nullptr) {
    Outcome out;
    out.port = RawPrintPort;
    out.fault = Fault::NullPointer;
    return out;
  }
  const std::size_t text_len = std::strlen(text);
  if (text_len > 0) text[text_len - 1] = '\n';
  // Straight from the caller's buffer, one byte more than counted in each
  // offer.
  if (length <= 0) return Outcome{Fault::None, 0, RawPrintPort};
  return Sent(SendOn(&PrintSocket, text, static_cast<std::size_t>(length), 1, nullptr));
}

Outcome Send(const void* data, std::size_t size, std::size_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (data == nullptr && size > 0) {
    Outcome out;
    out.port = RawPrintPort;
    out.fault = Fault::NullPointer;
    return out;
  }
  if (size == 0) return Outcome{Fault::None, 0, RawPrintPort};
  return Sent(SendOn(&PrintSocket, static_cast<const char*>(data), size, 0, sent));
}

Outcome Close() {
  if (PrintSocket == net::kNoSocket) return Outcome{Fault::None, 0, RawPrintPort};
  return EndOn(&PrintSocket, channel_send_limit_ms, channel_last_send);
}

bool IsOpen() { return PrintSocket != net::kNoSocket; }

}  // namespace orvan::print
