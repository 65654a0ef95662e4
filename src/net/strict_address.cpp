#include "strict_address.h"

#include <cstring>

namespace orvan {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at most MAX_DIGITS digits with no leading zero, at *p;
// moves *p past it.
bool Number(const char** p, int max_digits, std::uint32_t* value) {
  const char* s = *p;
  if (!IsDigit(*s)) return false;
  if (*s == '0' && IsDigit(s[1])) return false;
  std::uint32_t v = 0;
  int digits = 0;
  while (IsDigit(*s)) {
    if (++digits > max_digits) return false;
    v = v * 10 + static_cast<std::uint32_t>(*s - '0');
    ++s;
  }
  *p = s;
  *value = v;
  return true;
}

}  // namespace

bool ParseStrictAddress(const char* text, std::uint16_t default_port, AddressUse use, StrictAddress* out) {
  if (text == nullptr) return false;
  const char* p = text;
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return false;
    std::uint32_t v = 0;
    if (!Number(&p, 3, &v) || v > 255) return false;
    bytes[i] = static_cast<std::uint8_t>(v);
  }
  std::uint32_t port = default_port;
  if (*p == ':') {
    ++p;
    if (!Number(&p, 5, &port) || port == 0 || port > 65535) return false;
  }
  if (*p != '\0') return false;
  const bool all_ones = bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255;
  if (all_ones && use != AddressUse::Broadcast) return false;
  // The four numbers in the order they are written are the address's bytes
  // in network order.
  std::memcpy(&out->net_order, bytes, sizeof bytes);
  out->port = static_cast<std::uint16_t>(port);
  return true;
}

}  // namespace orvan
