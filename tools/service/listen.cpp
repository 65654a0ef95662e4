#include "listen.h"

#include <cctype>

#include "platform.h"

namespace orvan::service {

bool ParseDottedQuad(const std::string& text, std::uint32_t* address) {
  // Its own canonical form only: four decimal numbers 0-255, no leading
  // zeros (which some readers take as octal), no signs, no spaces.
  std::uint32_t value = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
    const std::size_t start = at;
    unsigned n = 0;
    while (at < text.size() && at - start < 4 && std::isdigit(static_cast<unsigned char>(text[at])))
      n = n * 10 + static_cast<unsigned>(text[at++] - '0');
    const std::size_t digits = at - start;
    if (digits == 0 || digits > 3 || n > 255 || (digits > 1 && text[start] == '0')) return false;
    value = (value << 8) | n;
  }
  if (at != text.size()) return false;
  *address = value;
  return true;
}

bool ParsePort(const std::string& text, bool allow_zero, int* port) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  const int p = std::stoi(text);
  if (p > 65535 || (p == 0 && !allow_zero)) return false;
  *port = p;
  return true;
}

bool ParseHostPort(const std::string& text, int default_port, bool allow_zero, std::string* host, int* port) {
  const auto colon = text.rfind(':');
  const std::string addr = colon == std::string::npos ? text : text.substr(0, colon);
  int p = default_port;
  if (colon != std::string::npos && !ParsePort(text.substr(colon + 1), allow_zero, &p)) return false;
  std::uint32_t a = 0;
  if (!ParseDottedQuad(addr, &a)) return false;
  *host = addr;
  *port = p;
  return true;
}

bool IsLoopback(const std::string& host) {
  std::uint32_t a = 0;
  return ParseDottedQuad(host, &a) && (a >> 24) == 127;
}

void AnnounceListening(const std::string& program, const std::string& host, int port) {
  platform::Announce(program + ": listening on http://" + host + ":" + std::to_string(port));
}

}  // namespace orvan::service
