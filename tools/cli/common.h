// What the two programs share: exit codes, argument parsing, the wording of
// failures, and text made safe for a terminal or for JSON.
#pragma once

#include <cstdint>
#include <string>

#include "module/outcome.h"

namespace orvan::cli {

// Exit codes of orvanprn, as its --help lists them.
enum Exit : int {
  kExitOk = 0,
  kExitPrinterProblem = 1,  // the printer answered and reported a problem
  kExitUsage = 2,           // bad command line, or an address that is not IPv4
  kExitNoAnswer = 3,        // no answer, refused, or any other network failure
  kExitLocal = 4,           // a local file could not be read or written
};

// A time limit in whole seconds, not negative, within 32 bits: the meaning
// the library gives its limits. False (and *error set) otherwise.
bool ParseSeconds(const std::string& text, std::int32_t* out, std::string* error);
// A whole number in [min, max].
bool ParseNumber(const std::string& text, long long min, long long max, long long* out,
                 std::string* error);
// Strict dotted-quad IPv4 text, as inet_pton takes it; network byte order.
bool ParseIPv4(const std::string& text, std::uint32_t* net_order);
// Hex digits, two per byte; a leading 0x and spaces or colons between
// bytes are allowed.
bool ParseHex(const std::string& text, std::string* bytes);

struct Failure {
  std::string message;
  int exit_code = kExitNoAnswer;
};

// What failed and where, e.g. "connection refused by 127.0.0.5:9100".
// `limit_s` is the limit that ran out for a timed-out connect or send.
Failure Explain(const Outcome& outcome, const std::string& address, std::int32_t connect_limit_s,
                std::int32_t send_limit_s = 0);

// A printer's text for a terminal: control characters as \xNN, the rest as
// it is.
std::string Printable(const std::string& text);
// A JSON string literal; bytes that are not valid UTF-8 become \u00NN.
std::string JsonString(const std::string& text);

}  // namespace orvan::cli
