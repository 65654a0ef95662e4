// What orvanprn's commands share: exit codes, limit options, the wording of
// failures, and printer texts made safe for a terminal or for JSON.
#pragma once

#include <cstdint>
#include <string>

namespace CLI {
class App;
}

namespace orvanprn {

// Exit codes, as --help lists them.
enum Exit : int {
  kExitOk = 0,
  kExitPrinterProblem = 1,  // the printer answered and reported a problem
  kExitUsage = 2,           // bad command line, or an address that is not IPv4
  kExitNoAnswer = 3,        // no answer, refused, or any other network failure
  kExitLocal = 4,           // a local file could not be read
};

// Writes "orvanprn: MESSAGE" and the hint to standard error.
int UsageError(const std::string& message);

// ---------------------------------------------------------------- limits

// Limit options are whole seconds, not negative, small enough that their
// milliseconds fit the library's int.
constexpr std::int32_t kMaxLimitSeconds = 2147483;

// Adds the limit option NAME ("--connect") to APP, filling *SECONDS.
void AddLimit(CLI::App& app, const char* name, std::int32_t* seconds);

// What 0 seconds asks of a limit. The library takes 0 as "its default", so
// each option says what its 0 means and passes the milliseconds for that.
enum class Zero {
  kAtOnce,   // only what completes at once: 1 ms, the shortest the library takes
  kNoLimit,  // no limit: the longest the library takes (24 days)
  kDefault,  // the option's default
};
int LimitMs(std::int32_t seconds, Zero zero, std::int32_t default_seconds);

// The help text's section on the limit options.
extern const char kLimitsHelp[];

// --------------------------------------------------------------- failures

struct Failure {
  std::string message;
  int exit_code = kExitNoAnswer;
};

// One call to the library, as its failure is told.
struct Call {
  std::string address;    // as the user gave it, perhaps with ":port"
  int port = 0;           // the service's own, when the address names none
  bool datagram = false;  // device information: a request, not a connection
  bool sending = false;   // a timeout is the send limit's, not the connect limit's
  bool ending = false;    // every byte sent; the printer's end of the job is awaited
  std::int32_t connect_s = 0, send_s = 0, reply_s = 0;  // the limits in effect
};

// "ADDRESS:PORT", or ADDRESS itself when it names a port.
std::string Where(const std::string& address, int port);

// What failed and where, e.g. "connection refused by 192.0.2.10:9100", from
// an OrvanPrint error code.
Failure Explain(int error, const Call& call);

// Writes "orvanprn: COMMAND: MESSAGE" to standard error; the failure's exit code.
int Fail(const char* command, const Failure& failure);

// ------------------------------------------------------------------ texts

// A printer's text for a terminal: control characters and backslashes
// escaped (\xNN, \\), the rest as it is.
std::string Printable(const std::string& text);

// A printer's text as valid UTF-8 for JSON: valid UTF-8 sequences as they
// are, any other byte taken as the code point of the same value (Latin-1).
std::string Utf8Text(const std::string& text);

// Order of printer addresses in a list: dotted-decimal IPv4 by value, then
// anything else by its text.
bool AddressBefore(const std::string& a, const std::string& b);

// ---------------------------------------------------------------- console

bool StderrIsTerminal();

}  // namespace orvanprn
