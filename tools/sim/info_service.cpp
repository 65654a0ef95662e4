// Device information (UDP 3000): a request datagram, answered with the
// reply built from the texts (or the raw reply), in the way the info fields
// say.
#include <poll.h>
#include <sys/socket.h>

#include "sim_impl.h"

namespace orvan::sim {

using detail::AddrText;
using detail::TrackedClose;

Bytes MakeInfoReply(const std::string& address, const std::string& maker1, const std::string& maker2,
                    std::size_t size) {
  std::size_t need = 246 + maker2.size() + 1;
  if (size == 0) size = need < 300 ? 300 : need;
  Bytes b(size, 0);
  auto put = [&](std::size_t at, const std::string& s) {
    for (std::size_t i = 0; i < s.size() && at + i < b.size(); ++i) b[at + i] = static_cast<std::uint8_t>(s[i]);
    if (at + s.size() < b.size()) b[at + s.size()] = 0;
  };
  put(64, address);
  put(214, maker1);
  put(246, maker2);
  return b;
}

void PrinterSim::Impl::InfoLoop() {
  for (;;) {
    pollfd p[3] = {{info_socket, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}, {info_broadcast, POLLIN, 0}};
    int n = ::poll(p, info_broadcast >= 0 ? 3 : 2, -1);
    if (stopping || (n > 0 && p[1].revents)) return;
    if (n <= 0) continue;
    for (int i : {0, 2}) {
      if (i == 2 && info_broadcast < 0) continue;
      if (!(p[i].revents & POLLIN)) continue;
      std::uint8_t buf[2048];
      sockaddr_in from;
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) continue;
      Bytes request(buf, buf + got);
      {
        std::lock_guard<std::mutex> lock(mu);
        info_requests.push_back(request);
        changed.notify_all();
      }
      Log("info: request " + detail::Hex(request) + " from " + AddrText(from) + (i == 2 ? " (broadcast)" : ""));
      Spawn([this, from] { InfoAnswer(from); });
    }
  }
}

void PrinterSim::Impl::InfoAnswer(sockaddr_in to) {
  Config c;
  {
    std::lock_guard<std::mutex> lock(mu);
    c = *cfg;
  }
  if (c.info_silent) return;
  const Bytes reply = c.use_info_raw
                          ? c.info_raw
                          : MakeInfoReply(c.info_address.empty() ? c.address : c.info_address, c.maker1, c.maker2);
  int other = -1;
  if (c.info_flood > 0 || c.info_from_other_port) {
    std::string err;
    other = BindUdp(c.address, 0, false, &err);
  }
  const Bytes& flood = c.info_flood_raw.empty() ? reply : c.info_flood_raw;
  for (int i = 0; i < c.info_flood && other >= 0; ++i)
    ::sendto(other, flood.data(), flood.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (!Sleep(c.info_delay_ms)) {
    TrackedClose(other);
    return;
  }
  const int from = c.info_from_other_port ? other : info_socket;
  for (int i = 0; i < c.info_answers && from >= 0; ++i) {
    if (i > 0 && !Sleep(c.info_interval_ms)) break;
    ::sendto(from, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    Log("info: answered " + AddrText(to) + " with " + std::to_string(reply.size()) + " bytes" +
        (c.info_from_other_port ? " from another port" : ""));
  }
  TrackedClose(other);
}

}  // namespace orvan::sim
