// Where a printer's worker learns the printer's state: the status service on
// TCP 4000 that one family of printers has, the real-time status query on
// the print port that every ESC/POS printer answers, or nowhere. For `auto`,
// a SourceChooser finds which one answers and keeps to it while it does.
#pragma once

#include <string>
#include <vector>

namespace orvan::agent {

enum class StatusSource { Auto, Port4000, PrintPort, None };

// "auto", "port4000", "print-port", "none".
const char* SourceName(StatusSource source);
bool ParseStatusSource(const std::string& text, StatusSource* source);

// Pure logic, no sockets: the worker asks Plan() before each status query,
// tries the sources in that order until one answers, and reports the
// outcome.
class SourceChooser {
 public:
  // After this many failed queries in a row of the source that once
  // answered, `auto` forgets it and tries every source again from the start:
  // a printer replaced by one of another kind, or a status service switched
  // off, is found again within a few polls, while one lost answer (a
  // printer busy printing, a dropped packet) changes nothing.
  static constexpr int kForgetAfter = 3;

  explicit SourceChooser(StatusSource configured = StatusSource::Auto) : configured_(configured) {}

  // The sources to ask, in order. A set source alone; for `auto`, the one
  // that answered, or port 4000 and then the print port while none has.
  // Empty for `none`.
  std::vector<StatusSource> Plan() const;
  // Whether SOURCE is asked as a try of `auto` that has not found its
  // source: then the port-4000 connect gets a short limit, since a printer
  // without that service refuses or ignores it.
  bool Probing() const { return configured_ == StatusSource::Auto && found_ == StatusSource::Auto; }
  void Answered(StatusSource source);
  // No source of the plan answered.
  void Failed();

  StatusSource configured() const { return configured_; }
  // The source in use: the set one, or what `auto` found (Auto while it has
  // found nothing, or has forgotten it).
  StatusSource InUse() const { return configured_ == StatusSource::Auto ? found_ : configured_; }

 private:
  StatusSource configured_;
  StatusSource found_ = StatusSource::Auto;
  int failures_ = 0;
};

}  // namespace orvan::agent
