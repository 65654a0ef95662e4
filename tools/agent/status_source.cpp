/*
 * Names the status sources and decides which to ask next. For auto, Plan offers both until
 * Answered records one, then that one alone until Failed has counted enough misses.
 */
#include "status_source.h"

namespace orvan::agent {

const char* SourceName(StatusSource source) {
  switch (source) {
    case StatusSource::Auto:
      return "auto";
    case StatusSource::Port4000:
      return "port4000";
    case StatusSource::PrintPort:
      return "print-port";
    case StatusSource::None:
      return "none";
  }
  return "auto";
}

// Matches against SourceName, so each spelling lives in one place; on no match *source is
// unchanged.
bool ParseStatusSource(const std::string& text, StatusSource* source) {
  for (StatusSource s : {StatusSource::Auto, StatusSource::Port4000, StatusSource::PrintPort, StatusSource::None}) {
    if (text == SourceName(s)) {
      *source = s;
      return true;
    }
  }
  return false;
}

std::vector<StatusSource> SourceChooser::Plan() const {
  switch (configured_) {
    case StatusSource::None:
      return {};
    case StatusSource::Port4000:
    case StatusSource::PrintPort:
      return {configured_};
    case StatusSource::Auto:
      break;
  }
  if (found_ != StatusSource::Auto) return {found_};
  // Port 4000 first: a printer that has it answers there as it always has,
  // and its print port is left to the jobs.
  return {StatusSource::Port4000, StatusSource::PrintPort};
}

void SourceChooser::Answered(StatusSource source) {
  // Only misses in a row count: miss, miss, answer, miss leaves 1.
  failures_ = 0;
  if (configured_ == StatusSource::Auto) found_ = source;
}

void SourceChooser::Failed() {
  // Nothing to forget when the source is set or none was found.
  if (configured_ != StatusSource::Auto || found_ == StatusSource::Auto) return;
  if (++failures_ >= kForgetAfter) {
    found_ = StatusSource::Auto;
    failures_ = 0;
  }
}

}  // namespace orvan::agent
