// The simulator program's exit codes and argument parsing.
#pragma once

#include <cstdint>
#include <string>

namespace orvan::cli {

enum Exit : int {
  kExitOk = 0,
  kExitUsage = 2,  // bad command line
  kExitLocal = 4,  // a local file could not be read or written
};

// A whole number in [min, max]. False (and *error set) otherwise.
bool ParseNumber(const std::string& text, long long min, long long max, long long* out,
                 std::string* error);
// Strict dotted-quad IPv4 text, as inet_pton takes it; network byte order.
bool ParseIPv4(const std::string& text, std::uint32_t* net_order);
// Hex digits, two per byte; a leading 0x and spaces or colons between
// bytes are allowed.
bool ParseHex(const std::string& text, std::string* bytes);

}  // namespace orvan::cli
