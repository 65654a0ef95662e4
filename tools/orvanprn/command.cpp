#include "command.h"

#include <algorithm>

namespace orvanprn {
namespace {

// A function's static, so that registrations from other files' static
// objects find it built whatever the order of their initialisation.
std::vector<std::unique_ptr<Command>>& Registry() {
  static std::vector<std::unique_ptr<Command>> commands;
  return commands;
}

}  // namespace

void Register(std::unique_ptr<Command> command) { Registry().push_back(std::move(command)); }

std::vector<Command*> Commands() {
  std::vector<Command*> out;
  for (const auto& c : Registry()) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Order() < b->Order(); });
  return out;
}

}  // namespace orvanprn
