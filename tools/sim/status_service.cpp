// Status (TCP 4000): a two-byte request, answered with the status reply in
// the way the status mode says.
#include <poll.h>
#include <sys/socket.h>

#include "sim_impl.h"

namespace orvan::sim {

using detail::Hex;

void PrinterSim::Impl::StatusLoop() {
  for (;;) {
    if (Wait(status_listener, POLLIN, -1) < 0) return;
    if (cfg->status_mode == StatusMode::StallHandshake) {
      Sleep(1000000000);
      return;
    }
    for (int c; (c = detail::TrackedAccept(status_listener)) >= 0;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++status_accepted;
        changed.notify_all();
      }
      Spawn([this, c] { StatusConnection(c); });
    }
  }
}

void PrinterSim::Impl::StatusConnection(int c) {
  // Every request sees the state file as it is now.
  if (!cfg->state_file.empty()) ReadStateFile();
  StatusMode mode;
  Bytes reply;
  int delay, trickle;
  {
    std::lock_guard<std::mutex> lock(mu);
    mode = cfg->status_mode;
    reply = cfg->status_reply;
    delay = cfg->status_delay_ms;
    trickle = cfg->trickle_interval_ms;
  }
  // The request is two bytes; take what comes within a second.
  Bytes request;
  std::uint8_t buf[256];
  while (request.size() < 2 && Wait(c, POLLIN, 1000) == 1) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.insert(request.end(), buf, buf + n);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    status_requests.push_back(request);
    changed.notify_all();
  }
  std::string what;
  switch (mode) {
    case StatusMode::Reply:
      if (!Sleep(delay)) break;
      SendAll(c, reply.data(), reply.size());
      what = "replied " + Hex(reply) + " (" + std::to_string(reply.size()) + " bytes)";
      break;
    case StatusMode::Trickle:
      for (std::size_t i = 0; i < reply.size(); ++i) {
        if (!SendAll(c, &reply[i], 1) || !Sleep(trickle)) break;
      }
      what = "trickled " + std::to_string(reply.size()) + " bytes";
      break;
    case StatusMode::Silent: what = "kept silent"; break;
    case StatusMode::CloseWithoutReply: what = "closed without reply"; break;
    case StatusMode::StallHandshake: break;
    case StatusMode::Reset: {
      linger l = {1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      what = "reset";
      break;
    }
  }
  Log("status: request " + Hex(request) + ", " + what);
  if (mode == StatusMode::Reply || mode == StatusMode::Trickle || mode == StatusMode::Silent) {
    // Hold the connection until the client closes it (or a stop).
    while (Wait(c, POLLIN, -1) == 1) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
    }
  }
  detail::TrackedClose(c);
}

}  // namespace orvan::sim
