#include "status_words.h"

namespace orvan::cli {

const std::vector<FlagWords>& AllFlagWords() {
  using status::Flag;
  // Drawer, busy and feed key are part of normal work at a till; the others
  // stop the printer or will soon.
  static const std::vector<FlagWords> kWords = {
      {Flag::PaperEnd, "Paper", "OUT OF PAPER - load a new roll", "loaded", true, "paper end"},
      {Flag::PaperNearEnd, "Paper roll", "RUNNING LOW - change the roll soon", "enough paper", true,
       "paper near end"},
      {Flag::CoverOpen, "Cover", "OPEN - close the printer's cover", "closed", true, "cover open"},
      {Flag::CuterError, "Cutter", "ERROR - check the cutter for jammed paper", "working", true, "cutter error"},
      {Flag::CashdrawerOpen, "Cash drawer", "open", "closed", false, ""},
      {Flag::PrinterBusy, "Printer", "busy", "ready", false, ""},
      {Flag::RunFeedKey, "Feed button", "held - feeding paper", "not pressed", false, ""},
      {Flag::ExistRestoreError, "Fault", "YES - clear the cause, then carry on", "none", true, "recoverable error"},
      {Flag::ExistAutoRestoreError, "Self-clearing fault", "YES - wait, it clears by itself", "none", true,
       "auto-recoverable error"},
      {Flag::Singularity, "Status reply", "UNUSUAL - not a normal printer status", "normal", true,
       "unusual status"},
  };
  return kWords;
}

Decoded Decode(const std::uint8_t* reply, std::size_t size) {
  std::uint8_t head[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3 && i < size; ++i) head[i] = reply[i];
  Decoded d;
  for (const FlagWords& w : AllFlagWords()) {
    const int a = status::Evaluate(w.flag, head);
    d.answers.push_back(a);
    if (a && w.problem_when_set) d.problems.push_back(w.problem);
  }
  return d;
}

}  // namespace orvan::cli
