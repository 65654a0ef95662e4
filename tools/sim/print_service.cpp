// Raw print (TCP 9100): each connection read to its end as the print mode
// says, counted, recorded and kept as a job file when asked. While the
// state stops printing, a connection is read only into the receive buffer;
// real-time status queries are answered as they arrive, and GS a and ESC @
// turn automatic status on and off when they are printed. A printer with a
// session limit meets one connection more as its busy mode says.
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "command_scanner.h"
#include "job_files.h"
#include "sim_impl.h"

namespace orvan::sim {

namespace {

constexpr std::uint8_t kXoff = 0x13;

void ResetOnClose(int c) {
  linger l = {1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::string QueryList(const std::vector<int>& queries) {
  std::string s;
  for (int q : queries) s += (s.empty() ? "" : " ") + std::to_string(q);
  return s;
}

}  // namespace

void PrinterSim::Impl::PrintLoop() {
  for (;;) {
    if (print_listener < 0 && !Relisten()) return;
    int r = Wait(print_listener, POLLIN, -1);
    if (r < 0) return;
    if (cfg->print_mode == PrintMode::StallHandshake) {
      // Never accept; only a stop ends this.
      Sleep(1000000000);
      return;
    }
    // Accepted while paused too: a printer that is out of paper still
    // takes connections, it only stops reading them. Whatever the queue
    // holds is taken at each wake, recorded and handed to the workers a
    // batch at a time: the loop must outrun a burst of connects, or the
    // queue overflows and every handshake it drops costs its client a
    // retransmission a second later.
    for (;;) {
      int accepted[256];
      std::size_t n = 0;
      // One at a time when a connect is to be refused once the sessions
      // are full: a batch would take, and reset, what the limit refuses.
      const std::size_t most =
          cfg->print_sessions > 0 && cfg->busy_mode == BusyMode::Refuse ? 1 : sizeof accepted / sizeof *accepted;
      while (n < most && (accepted[n] = detail::TrackedAccept(print_listener)) >= 0) ++n;
      if (n == 0) break;
      Accepted(accepted, n);
      if (n < most || print_listener < 0) break;
    }
  }
}

void PrinterSim::Impl::Accepted(const int* accepted, std::size_t n) {
  const int limit = cfg->print_sessions;
  std::vector<int> served;
  std::vector<int> turned_away;
  std::size_t first;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (std::size_t i = 0; i < n; ++i) {
      if (limit > 0 && cfg->busy_mode != BusyMode::Wait && open_sessions >= limit) {
        turned_away.push_back(accepted[i]);
        continue;
      }
      if (limit == 0 || cfg->busy_mode != BusyMode::Wait) ++open_sessions;
      served.push_back(accepted[i]);
    }
    first = print_conns.size();
    print_conns.resize(first + served.size());
    if (limit > 0 && cfg->busy_mode == BusyMode::Wait)
      for (std::size_t i = 0; i < served.size(); ++i) session_queue.push_back(first + i);
    print_turned_away += static_cast<int>(turned_away.size());
    // Closed before anyone can see the sessions full: a connect made after
    // that is refused. What the queue still held is reset by the system.
    if (limit > 0 && cfg->busy_mode == BusyMode::Refuse && open_sessions >= limit) {
      detail::TrackedClose(print_listener);
      print_listener = -1;
      Log("print: sessions full (" + std::to_string(open_sessions) + " of " + std::to_string(limit) +
          "): not listening");
    }
    changed.notify_all();
  }
  for (int c : turned_away) {
    Log("print: sessions full (" + std::to_string(limit) + " of " + std::to_string(limit) +
        "): a connection reset");
    ResetOnClose(c);
    detail::TrackedClose(c);
  }
  std::vector<std::function<void()>> work;
  work.reserve(served.size());
  for (std::size_t i = 0; i < served.size(); ++i) {
    // Logged here, when it is accepted, not when a worker takes it up:
    // whoever reads the log's times sees the moment the printer took the
    // connection.
    Log("print: connection " + std::to_string(first + i + 1) + " accepted");
    const int c = served[i];
    // Small enough for the function to hold without an allocation.
    const auto index = static_cast<std::uint32_t>(first + i);
    work.emplace_back([this, c, index] { PrintConnection(c, index); });
  }
  if (!work.empty()) Spawn(std::move(work));
}

// The listener of a printer whose sessions were full, opened again at the
// same address and port once one has ended.
bool PrinterSim::Impl::Relisten() {
  {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [this] { return stopping || open_sessions < cfg->print_sessions; });
    if (stopping) return false;
  }
  for (;;) {
    std::string error;
    const int fd = Listen(cfg->address, cfg->print_port, 16, &error);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(mu);
      print_listener = fd;
      Log("print: a session ended: listening again");
      changed.notify_all();
      return true;
    }
    Log("print: cannot listen again: " + error);
    if (!Sleep(50)) return false;
  }
}

bool PrinterSim::Impl::WaitForSession(std::size_t index) {
  std::unique_lock<std::mutex> lock(mu);
  if (session_queue.front() != index || open_sessions >= cfg->print_sessions)
    Log("print: connection " + std::to_string(index + 1) + " waits for a session");
  changed.wait(lock, [&] {
    return stopping || (session_queue.front() == index && open_sessions < cfg->print_sessions);
  });
  if (stopping) {
    session_queue.erase(std::find(session_queue.begin(), session_queue.end(), index));
    changed.notify_all();
    return false;
  }
  session_queue.pop_front();
  ++open_sessions;
  changed.notify_all();
  return true;
}

bool PrinterSim::Impl::WaitWhilePaused() {
  std::unique_lock<std::mutex> lock(mu);
  changed.wait(lock, [this] { return stopping || !print_paused; });
  return !stopping;
}

bool PrinterSim::Impl::SendReply(PrintSession& s, const std::uint8_t* data, std::size_t size, int wait_ms) {
  std::lock_guard<std::mutex> lock(s.send_mu);
  while (size > 0) {
    const ssize_t n = ::send(s.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (wait_ms <= 0 || Wait(s.fd, POLLOUT, wait_ms) != 1) return false;
  }
  return true;
}

void PrinterSim::Impl::AnswerQueries(PrintSession& s, const std::vector<int>& queries) {
  // Every query sees the state file as it is now.
  if (!cfg->state_file.empty()) ReadStateFile();
  RealtimeMode mode;
  int delay, trickle;
  Bytes state;
  {
    std::lock_guard<std::mutex> lock(mu);
    mode = cfg->realtime_mode;
    delay = cfg->status_delay_ms;
    trickle = cfg->trickle_interval_ms;
    state = cfg->status_reply;
    realtime_queries += static_cast<int>(queries.size());
    changed.notify_all();
  }
  const std::string name = "print: connection " + std::to_string(s.number) + ": DLE EOT " + QueryList(queries);
  Bytes out;
  for (int q : queries) {
    out.push_back(RealtimeStatusByte(state, q));
    if (mode == RealtimeMode::Garbage) out.back() |= 0x80;
    if (mode == RealtimeMode::AsbBetween && q == 1) {
      const Bytes frame = AutomaticStatusFrame(state);
      out.insert(out.end(), frame.begin(), frame.end());
      out.push_back(kXoff);
    }
  }
  switch (mode) {
    case RealtimeMode::Silent:
      Log(name + ", kept silent");
      return;
    case RealtimeMode::Split:
      for (std::size_t i = 0; i < out.size(); ++i) {
        if ((i > 0 && !Sleep(trickle)) || !SendReply(s, &out[i], 1)) break;
      }
      Log(name + ", replied " + detail::Hex(out) + " a byte a write");
      return;
    case RealtimeMode::Slow:
      out.clear();
      for (int q : queries) {
        if (!Sleep(delay)) return;
        // The state as it is after the wait.
        const std::uint8_t b = RealtimeStatusByte(StatusReplyNow(), q);
        out.push_back(b);
        if (!SendReply(s, &b, 1)) break;
      }
      Log(name + ", replied " + detail::Hex(out) + " after " + std::to_string(delay) + " ms each");
      return;
    default:
      SendReply(s, out.data(), out.size());
      Log(name + ", replied " + detail::Hex(out));
      return;
  }
}

// Under mu: from now on the state's changes reach this connection, or no
// longer do.
void PrinterSim::Impl::SwitchAutomaticStatus(PrintSession& s, bool on) {
  auto it = std::find(automatic_status.begin(), automatic_status.end(), &s);
  if (on && it == automatic_status.end()) automatic_status.push_back(&s);
  if (!on && it != automatic_status.end()) automatic_status.erase(it);
  if (!on && s.automatic_status) Log("print: connection " + std::to_string(s.number) + ": automatic status off");
  s.automatic_status = on;
}

// The frame that GS a asks for at once: the state as it is when it goes,
// after any frame of a change already on its way.
void PrinterSim::Impl::SendAutomaticStatus(PrintSession& s) {
  std::lock_guard<std::mutex> framing(frames_mu);
  Bytes frame;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!s.automatic_status) return;
    frame = AutomaticStatusFrame(cfg->status_reply);
  }
  SendReply(s, frame.data(), frame.size());
  Log("print: connection " + std::to_string(s.number) + ": automatic status on, sent " + detail::Hex(frame));
}

// Before the connection's socket closes: no frame is on its way to it then.
void PrinterSim::Impl::EndAutomaticStatus(PrintSession& s) {
  std::lock_guard<std::mutex> framing(frames_mu);
  std::lock_guard<std::mutex> lock(mu);
  auto it = std::find(automatic_status.begin(), automatic_status.end(), &s);
  if (it != automatic_status.end()) automatic_status.erase(it);
  s.automatic_status = false;
}

void PrinterSim::Impl::PrintConnection(int c, std::size_t index) {
  PrintMode mode;
  std::size_t limit, buffer;
  bool waits, talks, stale, after_end, never_close;
  int frames_ms;
  {
    std::lock_guard<std::mutex> lock(mu);
    mode = cfg->print_mode;
    limit = cfg->close_after;
    buffer = cfg->print_buffer;
    waits = cfg->print_sessions > 0 && cfg->busy_mode == BusyMode::Wait;
    // Automatic status, like the real-time replies, is only for a printer
    // that talks back on its print port.
    talks = cfg->realtime_mode != RealtimeMode::Silent;
    stale = cfg->realtime_mode == RealtimeMode::Stale;
    frames_ms = talks ? cfg->talk_frames_ms : 0;
    after_end = talks && cfg->talk_after_end;
    never_close = cfg->talk_never_close;
  }
  const int number = static_cast<int>(index + 1);
  const std::string name = "print: connection " + std::to_string(number);
  if (waits && !WaitForSession(index)) {
    Log(name + " ended by the stop while waiting for a session");
    detail::TrackedClose(c);
    return;
  }
  // Replies of one byte go out at once, not held back for the next.
  detail::SetInt(c, IPPROTO_TCP, TCP_NODELAY, 1);
  PrintSession session;
  session.fd = c;
  session.number = number;
  std::unique_ptr<JobFile> job;
  if (!cfg->jobs_dir.empty()) job = std::make_unique<JobFile>(cfg->jobs_dir, number);
  RealtimeScanner realtime;
  CommandScanner commands;
  std::vector<int> queries;
  std::vector<CommandScanner::Event> events;
  Bytes held;             // received while stopped, not yet printed
  std::size_t total = 0;  // printed
  std::uint8_t buf[65536];
  bool peer_closed = false;
  bool done = false;  // close-after or reset-after has its bytes
  std::string ending;  // how the connection ended, for the log

  if (stale) {
    // An answer left over from an earlier question, waiting before any.
    const std::uint8_t b = RealtimeStatusByte(StatusReplyNow(), 4);
    SendReply(session, &b, 1);
    Log(name + ": sent a stale reply " + detail::Hex(Bytes{b}));
  }
  // Frames on a clock of their own, whatever the connection is doing:
  // reading, full, or waiting for the paper. One that does not fit the
  // sender's window is dropped, as a printer's would be, so that a sender
  // that never reads cannot hold this connection up.
  std::atomic<bool> ticking{frames_ms > 0};
  std::thread ticker;
  if (frames_ms > 0) {
    Log(name + ": a status frame every " + std::to_string(frames_ms) + " ms");
    ticker = std::thread([&] {
      while (ticking && Sleep(frames_ms)) {
        const Bytes frame = AutomaticStatusFrame(StatusReplyNow());
        SendReply(session, frame.data(), frame.size(), 0);
      }
    });
  }

  // Printed bytes: counted and recorded, and their commands obeyed, all at
  // once for whoever looks. Called with state_mu held shared, the state
  // not stopping printing; true when GS a asks for a frame.
  auto count = [&](const std::uint8_t* data, std::size_t n) {
    events.clear();
    if (talks) commands.Feed(data, n, &events);
    bool frame = false;
    std::lock_guard<std::mutex> lock(mu);
    print_bytes += static_cast<std::uint64_t>(n);
    if (cfg->record_print) print_conns[index].insert(print_conns[index].end(), data, data + n);
    for (const auto& e : events) {
      const bool on = e.kind == CommandScanner::Event::Kind::AutomaticStatus && e.n != 0;
      SwitchAutomaticStatus(session, on);
      frame = frame || on;
    }
    changed.notify_all();
    return frame;
  };
  // Then, outside the lock, kept, and the frame sent.
  auto printed = [&](const std::uint8_t* data, std::size_t n, bool frame) {
    if (n > 0 && cfg->on_print) cfg->on_print(number, data, n);
    if (n > 0 && job) job->Append(data, n);
    total += n;
    if (frame) SendAutomaticStatus(session);
  };

  for (;;) {
    if (mode == PrintMode::NeverRead) {
      // Watch only for the peer going away, leaving its bytes unread.
      int r = Wait(c, POLLRDHUP, -1);
      if (r < 0) break;
      peer_closed = true;
      break;
    }
    if (!held.empty()) {
      Bytes out;
      bool frame = false;
      {
        std::shared_lock<std::shared_mutex> reading(state_mu);
        if (!print_paused) {
          out.swap(held);
          frame = count(out.data(), out.size());
          std::lock_guard<std::mutex> lock(mu);
          print_held -= out.size();
        }
      }
      if (!out.empty()) {
        printed(out.data(), out.size(), frame);
        continue;
      }
    }
    // Nothing more to read: what is held waits for the state to clear.
    if (peer_closed || done) {
      if (held.empty() || !WaitWhilePaused()) break;
      continue;
    }
    const bool paused = print_paused;
    // Resumed since the held bytes were looked at: they go out first, or a
    // read now would print its bytes ahead of them.
    if (!paused && !held.empty()) continue;
    std::size_t want = sizeof buf;
    if (paused) {
      const std::size_t room = buffer > held.size() ? buffer - held.size() : 0;
      if (room == 0) {
        if (!WaitWhilePaused()) break;
        continue;
      }
      want = std::min(want, room);
    }
    if (mode == PrintMode::SlowRead) want = 1;
    const std::size_t received = total + held.size();
    if ((mode == PrintMode::CloseAfter || mode == PrintMode::ResetAfter) && limit - received < want)
      want = limit - received;
    // While stopped, the state is looked at again now and then: what the
    // buffer holds is printed once it clears, with no byte more to wake us.
    int r = Wait(c, POLLIN, paused ? 10 : -1);
    if (r < 0) break;
    if (r == 0) continue;
    ssize_t n = 0;
    bool frame = false;
    {
      // From the check to the count, no state change comes between: once a
      // pause is in force, not one byte more is printed.
      std::shared_lock<std::shared_mutex> reading(state_mu);
      if (print_paused != paused) continue;
      n = want ? ::recv(c, buf, want, MSG_DONTWAIT) : 0;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0 && want) {
        peer_closed = true;
        continue;
      }
      if (!paused) {
        frame = count(buf, static_cast<std::size_t>(n));
      } else {
        held.insert(held.end(), buf, buf + n);
        std::lock_guard<std::mutex> lock(mu);
        print_held += static_cast<std::size_t>(n);
        changed.notify_all();
      }
    }
    queries.clear();
    realtime.Feed(buf, static_cast<std::size_t>(n), &queries);
    if (!queries.empty()) AnswerQueries(session, queries);
    if (!paused) printed(buf, static_cast<std::size_t>(n), frame);
    if ((mode == PrintMode::CloseAfter || mode == PrintMode::ResetAfter) && total + held.size() >= limit) {
      if (mode == PrintMode::ResetAfter) ResetOnClose(c);
      done = true;
      continue;
    }
    if (mode == PrintMode::SlowRead && !Sleep(cfg->slow_read_interval_ms)) break;
  }
  if (peer_closed && held.empty() && after_end) {
    const std::uint8_t xon = 0x11;
    SendReply(session, &xon, 1);
    Log(name + ": sent XON after the end of the job");
  }
  if (done && held.empty())
    ending = std::string(mode == PrintMode::ResetAfter ? " reset" : " closed") + " after " + std::to_string(total) +
             " bytes";
  else if (peer_closed && held.empty())
    ending = " closed by client, " + std::to_string(total) + " bytes";
  if (!held.empty()) {
    // Ended by the stop with bytes never printed: they are lost.
    std::lock_guard<std::mutex> lock(mu);
    print_held -= held.size();
  }
  EndAutomaticStatus(session);
  // The files are in place before the connection is seen to end, so that
  // whoever waits for the end finds them.
  std::string kept;
  if (job && realtime.OnlyQueries()) {
    // A till or an agent that only asked how the printer is sent no job.
    job->Discard();
    if (!ending.empty()) ending += ", only real-time queries, not kept";
  } else if (job) {
    for (const std::string& path : job->Finish(cfg->render_jobs, cfg->render_paper))
      kept += (kept.empty() ? ", kept as " : ", ") + path;
    if (!job->error().empty()) Log(name + ": " + job->error());
    // Cut short by the stop: still a job, and its line says where it is.
    if (ending.empty()) ending = " ended by the stop, " + std::to_string(total) + " bytes";
  }
  if (!ending.empty()) Log(name + ending + kept);
  if (never_close && peer_closed) {
    Log(name + ": kept open after the client's end, until the stop");
    while (Sleep(1000)) {
    }
  }
  ticking = false;
  if (ticker.joinable()) ticker.join();
  detail::TrackedClose(c);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (peer_closed) ++print_closed;
    --open_sessions;
    changed.notify_all();
  }
}

}  // namespace orvan::sim
