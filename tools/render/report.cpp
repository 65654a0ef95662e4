// The report in words, one event a line.
#include "render.h"

namespace orvan::render {

// Keeps the report's order, and an empty report gives an empty list. A Cut event at offset 12 with
// no bytes starts "offset 12: cut: ".
std::vector<std::string> ReportLines(const Result& result) {
  std::vector<std::string> lines;
  lines.reserve(result.report.size());
  for (const Event& e : result.report) {
    // Note needs no assignment in its case, because the verb starts out as "note".
    const char* verb = "note";
    switch (e.kind) {
      case Event::Kind::Skipped:
        verb = "skipped";
        break;
      case Event::Kind::Cut:
        verb = "cut";
        break;
      case Event::Kind::Request:
        verb = "request";
        break;
      case Event::Kind::Mark:
        verb = "mark";
        break;
      case Event::Kind::Note:
        break;
    }
    std::string line = "offset " + std::to_string(e.offset) + ": " + verb;
    if (!e.bytes.empty()) line += " " + e.bytes;
    line += ": " + e.what;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace orvan::render
