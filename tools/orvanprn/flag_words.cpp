/*
 * Turns a printer's status bits into wording and JSON names, and picks out of a status value the
 * problems worth reporting. The base table is built on first use; the real-time table starts as a
 * copy of it and gains one row, so an edit to a shared row reaches both. Problems walks whichever
 * table it is given, so row order is output order and a bit without a row adds nothing.
 */
#include "flag_words.h"

#include "OrvanPrint.h"

namespace orvanprn {

const std::vector<FlagWords>& AllFlagWords() {
  // Drawer, busy and feed key are part of normal work at a till; the others
  // stop the printer or will soon.
  static const std::vector<FlagWords> kWords = {
      {ORVAN_FLAG_PAPER_END, "IsPaperEnd", "Paper", "OUT OF PAPER - load a new roll", "loaded", true, "paper end"},
      {ORVAN_FLAG_PAPER_NEAR_END, "IsPaperNearEnd", "Paper roll", "RUNNING LOW - change the roll soon",
       "enough paper", true, "paper near end"},
      {ORVAN_FLAG_COVER_OPEN, "IsCoverOpen", "Cover", "OPEN - close the printer's cover", "closed", true,
       "cover open"},
      {ORVAN_FLAG_CUTTER_ERROR, "IsCuterError", "Cutter", "ERROR - check the cutter for jammed paper", "working",
       true, "cutter error"},
      {ORVAN_FLAG_DRAWER_OPEN, "IsCashdrawerOpen", "Cash drawer", "open", "closed", false, ""},
      {ORVAN_FLAG_BUSY, "PrinterBusy", "Printer", "busy", "ready", false, ""},
      {ORVAN_FLAG_FEED_KEY, "RunFeedKey", "Feed button", "held - feeding paper", "not pressed", false, ""},
      {ORVAN_FLAG_RECOVERABLE, "ExistRestoreError", "Fault", "YES - clear the cause, then carry on", "none", true,
       "recoverable error"},
      {ORVAN_FLAG_AUTO_RECOVERABLE, "ExistAutoRestoreError", "Self-clearing fault",
       "YES - wait, it clears by itself", "none", true, "auto-recoverable error"},
      {ORVAN_FLAG_UNUSUAL, "IsSingularity", "Status reply", "UNUSUAL - not a normal printer status", "normal", true,
       "unusual status"},
  };
  return kWords;
}

const std::vector<FlagWords>& RealtimeFlagWords() {
  static const std::vector<FlagWords> kWords = [] {
    // A copy, so that the extra row does not show up for callers of AllFlagWords.
    std::vector<FlagWords> w = AllFlagWords();
    // No OrvanNetPrn function answers it; its JSON name says what it is.
    w.push_back({ORVAN_FLAG_UNRECOVERABLE, "Unrecoverable", "Serious fault",
                 "YES - switch the printer off and on; if it stays, call for repair", "none", true,
                 "unrecoverable error"});
    return w;
  }();
  return kWords;
}

std::vector<std::string> Problems(unsigned flags, const std::vector<FlagWords>& words) {
  std::vector<std::string> out;
  // With paper end and drawer open both set, the result is just "paper end": the drawer's row has
  // problem_when_set false, so its empty problem text is not listed.
  for (const FlagWords& w : words)
    if ((flags & w.bit) != 0 && w.problem_when_set) out.push_back(w.problem);
  return out;
}

}  // namespace orvanprn
