// Raw print (TCP 9100): each connection read to its end as the print mode
// says, counted, recorded and kept as a job file when asked; not read at all
// while the state stops printing.
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <vector>

#include "job_files.h"
#include "sim_impl.h"

namespace orvan::sim {

void PrinterSim::Impl::PrintLoop() {
  for (;;) {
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
      while (n < 256 && (accepted[n] = detail::TrackedAccept(print_listener)) >= 0) ++n;
      if (n == 0) break;
      std::size_t first;
      {
        std::lock_guard<std::mutex> lock(mu);
        first = print_conns.size();
        print_conns.resize(first + n);
        changed.notify_all();
      }
      std::vector<std::function<void()>> work;
      work.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Logged here, when it is accepted, not when a worker takes it up:
        // whoever reads the log's times sees the moment the printer took
        // the connection.
        Log("print: connection " + std::to_string(first + i + 1) + " accepted");
        const int c = accepted[i];
        // Small enough for the function to hold without an allocation.
        const auto index = static_cast<std::uint32_t>(first + i);
        work.emplace_back([this, c, index] { PrintConnection(c, index); });
      }
      Spawn(std::move(work));
      if (n < 256) break;
    }
  }
}

bool PrinterSim::Impl::WaitWhilePaused() {
  std::unique_lock<std::mutex> lock(mu);
  changed.wait(lock, [this] { return stopping || !print_paused; });
  return !stopping;
}

void PrinterSim::Impl::PrintConnection(int c, std::size_t index) {
  PrintMode mode;
  std::size_t limit;
  {
    std::lock_guard<std::mutex> lock(mu);
    mode = cfg->print_mode;
    limit = cfg->close_after;
  }
  const int number = static_cast<int>(index + 1);
  const std::string name = "print: connection " + std::to_string(number);
  std::unique_ptr<JobFile> job;
  if (!cfg->jobs_dir.empty()) job = std::make_unique<JobFile>(cfg->jobs_dir, number);
  std::size_t total = 0;
  std::uint8_t buf[65536];
  bool peer_closed = false;
  std::string ending;  // how the connection ended, for the log
  for (;;) {
    if (mode == PrintMode::NeverRead) {
      // Watch only for the peer going away, leaving its bytes unread.
      int r = Wait(c, POLLRDHUP, -1);
      if (r < 0) break;
      peer_closed = true;
      break;
    }
    if (!WaitWhilePaused()) break;
    int r = Wait(c, POLLIN, -1);
    if (r < 0) break;
    std::size_t want = sizeof buf;
    if (mode == PrintMode::SlowRead) want = 1;
    if ((mode == PrintMode::CloseAfter || mode == PrintMode::ResetAfter) && limit - total < want)
      want = limit - total;
    ssize_t n = 0;
    {
      // From the check to the count, no state change comes between: once a
      // pause is in force, not one byte more is taken.
      std::shared_lock<std::shared_mutex> reading(state_mu);
      if (print_paused) continue;
      n = want ? ::recv(c, buf, want, MSG_DONTWAIT) : 0;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0 && want) {
        peer_closed = true;
        break;
      }
      std::lock_guard<std::mutex> lock(mu);
      print_bytes += static_cast<std::uint64_t>(n);
      if (cfg->record_print) print_conns[index].insert(print_conns[index].end(), buf, buf + n);
      changed.notify_all();
    }
    if (n > 0 && cfg->on_print) cfg->on_print(number, buf, static_cast<std::size_t>(n));
    if (n > 0 && job) job->Append(buf, static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
    if ((mode == PrintMode::CloseAfter || mode == PrintMode::ResetAfter) && total >= limit) {
      if (mode == PrintMode::ResetAfter) {
        linger l = {1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ending = std::string(mode == PrintMode::ResetAfter ? " reset" : " closed") + " after " + std::to_string(total) +
               " bytes";
      break;
    }
    if (mode == PrintMode::SlowRead && !Sleep(cfg->slow_read_interval_ms)) break;
  }
  if (peer_closed) ending = " closed by client, " + std::to_string(total) + " bytes";
  // The files are in place before the connection is seen to end, so that
  // whoever waits for the end finds them.
  std::string kept;
  if (job) {
    for (const std::string& path : job->Finish(cfg->render_jobs, cfg->render_paper))
      kept += (kept.empty() ? ", kept as " : ", ") + path;
    if (!job->error().empty()) Log(name + ": " + job->error());
    // Cut short by the stop: still a job, and its line says where it is.
    if (ending.empty()) ending = " ended by the stop, " + std::to_string(total) + " bytes";
  }
  if (!ending.empty()) Log(name + ending + kept);
  detail::TrackedClose(c);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (peer_closed) ++print_closed;
    changed.notify_all();
  }
}

}  // namespace orvan::sim
