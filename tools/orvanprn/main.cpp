// orvanprn: discovery, status, device information and raw printing from the
// command line, over OrvanPrint, so that a failure can say what went wrong
// and where. Each command is a file of its own (command.h).
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"
#include "common.h"

#ifndef ORVAN_VERSION
#define ORVAN_VERSION "unknown"
#endif

namespace orvanprn {
namespace {

std::string Usage() {
  std::string s =
      "Usage: orvanprn COMMAND [OPTIONS] [ARGUMENTS]\n"
      "\n"
      "Network receipt printers over IPv4: discovery (UDP 3000), status (TCP 4000),\n"
      "device information (UDP 3000) and raw printing (TCP 9100).\n"
      "\n"
      "Commands:\n";
  for (const Command* c : Commands()) s += std::string("  ") + c->Name() + " " + c->Synopsis() + "\n" + c->Description();
  s +=
      "  help\n"
      "      Show this text.\n"
      "\n"
      "ADDR is dotted-decimal IPv4, such as 192.0.2.10; ADDR:PORT reaches a\n"
      "service on another port than its own.\n"
      "\n";
  s += kLimitsHelp;
  s +=
      "\n"
      "Other options:\n"
      "  --json        machine-readable output on standard output\n"
      "  -h, --help    show this text;  --version  show the version\n"
      "\n"
      "Exit status:\n"
      "  0  success; for status, the printer is fine\n"
      "  1  the printer answered and reported a problem (status)\n"
      "  2  usage error, or an address that is not IPv4\n"
      "  3  no answer, connection refused or another network failure\n"
      "  4  a local file could not be read\n";
  return s;
}

// "--name" of an option token ("--send=1" gives "--send").
std::string OptionName(const std::string& arg) { return arg.substr(0, arg.find('=')); }

bool LooksLikeOption(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-' && arg != "--"; }

int Main(int argc, char** argv) {
  if (argc < 2) return UsageError("missing command");

  CLI::App app("orvanprn");
  app.set_help_flag("-h,--help");
  bool version = false;
  app.add_flag("--version", version);
  app.require_subcommand(0, 1);
  // What the parser does not know is worded here, as the commands' own
  // errors are.
  app.allow_extras();

  struct Entry {
    Command* command;
    CLI::App* app;
  };
  std::vector<Entry> entries;
  for (Command* c : Commands()) {
    CLI::App* sub = app.add_subcommand(c->Name());
    sub->allow_extras();
    c->Define(*sub);
    entries.push_back({c, sub});
  }
  CLI::App* help = app.add_subcommand("help");

  const std::string first = argv[1];
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(Usage().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::ArgumentMismatch& e) {
    // "--receive: 1 required S missing": the option came last, without its value.
    const std::string what = e.what();
    const std::string name = what.substr(0, what.find(':'));
    return UsageError(first + ": " + (LooksLikeOption(name) ? name + " needs a value" : what));
  } catch (const CLI::ParseError& e) {
    return UsageError(first + ": " + e.what());
  }

  if (help->parsed()) {
    std::fputs(Usage().c_str(), stdout);
    return kExitOk;
  }
  for (const Entry& e : entries) {
    if (!e.app->parsed()) continue;
    const std::string name = e.command->Name();
    for (const std::string& arg : e.app->remaining()) {
      if (LooksLikeOption(arg)) return UsageError(name + ": unknown option '" + OptionName(arg) + "'");
    }
    for (const std::string& arg : e.app->remaining()) {
      if (arg == "--") continue;
      return UsageError(name + (e.command->TakesOperands() ? ": too many arguments" : ": unexpected argument '" + arg + "'"));
    }
    return e.command->Run();
  }
  if (version) {
    std::printf("orvanprn %s\n", ORVAN_VERSION);
    return kExitOk;
  }
  for (const std::string& arg : app.remaining()) {
    if (LooksLikeOption(arg)) return UsageError("unknown option '" + OptionName(arg) + "'");
    return UsageError("unknown command '" + arg + "'");
  }
  return UsageError("missing command");
}

}  // namespace
}  // namespace orvanprn

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // Output to a reader that has gone is reported as an error, not a reason
  // to die.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  return orvanprn::Main(argc, argv);
}
