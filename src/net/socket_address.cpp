// What both platforms' socket layers share: IPv4 socket addresses and the
// platform's own dotted-decimal conversion, which both spell alike.
#include <cstring>

#include "socket_layer.h"

namespace orvan::net {

sockaddr_in MakeAddress(std::uint32_t net_order, std::uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = net_order;
  return a;
}

bool ParseAddress(const char* text, std::uint32_t* net_order) {
  if (text == nullptr || *text == '\0') return false;
  const auto v = static_cast<std::uint32_t>(inet_addr(text));
  if (v == static_cast<std::uint32_t>(INADDR_NONE)) return false;
  *net_order = v;
  return true;
}

}  // namespace orvan::net
