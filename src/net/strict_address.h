// The printer address text of the handle-based interface: strict dotted
// decimal with an optional port. A pure function over the text, unlike the
// platform's conversion that the legacy exports keep (which also takes
// "127.1", hex and octal forms).
#pragma once

#include <cstdint>

namespace orvan {

enum class AddressUse {
  Printer,    // one device; the limited broadcast is refused
  Broadcast,  // where discovery sends; 255.255.255.255 allowed
};

struct StrictAddress {
  std::uint32_t net_order = 0;  // as sin_addr.s_addr holds it
  std::uint16_t port = 0;
};

// Accepts exactly four decimal numbers 0-255 joined by '.', each without a
// leading zero ("0" itself is fine), optionally followed by ':' and a port
// 1-65535, also without a leading zero; nothing before, between or after.
// DEFAULT_PORT stands in when no port is given. False for anything else, and
// for 255.255.255.255 unless USE is Broadcast; *out is then untouched.
bool ParseStrictAddress(const char* text, std::uint16_t default_port, AddressUse use, StrictAddress* out);

}  // namespace orvan
