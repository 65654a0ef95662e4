// Where a server listens: the address its options give, read strictly, and
// the line that tells whoever started it where it serves.
#pragma once

#include <cstdint>
#include <string>

namespace orvan::service {

// A strict dotted-decimal IPv4 address (no leading zeros), as a number.
bool ParseDottedQuad(const std::string& text, std::uint32_t* address);
// 1-65535 (0 too when ALLOW_ZERO), decimal, no leading zero.
bool ParsePort(const std::string& text, bool allow_zero, int* port);
// "ADDR[:PORT]" with strict dotted-decimal IPv4; PORT 1-65535 (0 too when
// ALLOW_ZERO). False for anything else.
bool ParseHostPort(const std::string& text, int default_port, bool allow_zero, std::string* host, int* port);
// An address in 127.0.0.0/8.
bool IsLoopback(const std::string& host);

// "PROGRAM: listening on http://HOST:PORT" on standard output, the line the
// tests, the demo and a service manager's log wait for.
void AnnounceListening(const std::string& program, const std::string& host, int port);

}  // namespace orvan::service
