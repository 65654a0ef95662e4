// A receipt file (JSON) read and composed for a command, with the tool's
// exit codes for what can go wrong.
#pragma once

#include <string>

namespace orvanprn {

// Composes the receipt file PATH ("-": standard input, its images relative
// to the current folder) into *BYTES. kExitOk, or the exit code after the
// message "orvanprn: COMMAND: ..." is written: kExitLocal for a file that
// cannot be read (the document or an image), kExitUsage for a document the
// composer refuses.
int ComposeReceiptFile(const char* command, const std::string& path, std::string* bytes);

// Writes BYTES to PATH ("-": standard output) exactly as they are.
int WriteOutput(const char* command, const std::string& path, const std::string& bytes);

}  // namespace orvanprn
