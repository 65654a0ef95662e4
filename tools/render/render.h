// The ESC/POS renderer: a job's bytes in, the page a printer would print out,
// with a text layer and a report of everything it skipped. Pure: no I/O, and
// no input stops the picture or reads past the job's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "symbols.h"

namespace orvan::render {

struct Options {
  int paper = 576;         // dots; any width the composer accepts (256-1024, a multiple of 8)
  int max_rows = 32000;    // 4 m of paper at 203 dpi; past it the page is cut, with a note
};

// One thing the report tells: a skipped or cut command, a request that
// prints nothing, a mark (cut, drawer pulse), a note.
struct Event {
  enum class Kind { Skipped, Cut, Request, Mark, Note };
  Kind kind = Kind::Note;
  std::size_t offset = 0;   // where in the job it starts
  std::string bytes;        // the bytes it covers, as hex ("1B 99"), at most 32 of them shown
  std::string what;         // in words: "unknown command", "GS v 0 header claims 65535 x 65535 dots, cut at 123 bytes", ...
};

struct Result {
  Bitmap page;                 // paper wide, as long as the job (at least one row)
  std::vector<std::string> text;  // one UTF-8 line per printed line
  std::vector<Event> report;
  bool cut_short = false;      // the page reached max_rows
};

Result Render(const std::uint8_t* job, std::size_t size, const Options& options = Options());

// The report as lines of text, one event a line: "offset 12: skipped 1B 99: unknown command".
std::vector<std::string> ReportLines(const Result& result);

// PAGE as a PNG (1-bit or 8-bit grey, black dots on white), in memory.
std::vector<std::uint8_t> EncodePng(const Bitmap& page, int bits);

}  // namespace orvan::render
