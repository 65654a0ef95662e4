// One subcommand of orvanprn. Each lives in a file of its own and registers
// itself, so adding one touches no other.
#pragma once

#include <memory>
#include <vector>

namespace CLI {
class App;
}

namespace orvanprn {

class Command {
 public:
  virtual ~Command() = default;
  virtual const char* Name() const = 0;
  // What follows the name in the usage line, e.g. "[--json] ADDR".
  virtual const char* Synopsis() const = 0;
  // The paragraph under the usage line: lines indented by six spaces, each
  // ending with a line feed.
  virtual const char* Description() const = 0;
  // Place in the help text; lower comes first.
  virtual int Order() const = 0;
  // Whether the command takes operands (addresses, files), for the wording
  // of a surplus one.
  virtual bool TakesOperands() const { return true; }
  // Declares the options and operands on the command's parser.
  virtual void Define(CLI::App& app) = 0;
  // Runs with what the parser filled in; the exit status.
  virtual int Run() = 0;
};

// The registered commands, in help order.
std::vector<Command*> Commands();

void Register(std::unique_ptr<Command> command);

// At namespace scope in a command's file: `const Registration<Status> kRegistered;`
template <typename T>
struct Registration {
  Registration() { Register(std::make_unique<T>()); }
};

}  // namespace orvanprn
