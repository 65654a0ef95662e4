// The process's one raw print connection.
#pragma once

#include <cstdint>

#include "../module/outcome.h"

namespace orvan::print {

Outcome Open(const char* address, std::int32_t connect_limit_s, std::int32_t send_limit_s);
// Makes the in-place line feed, then sends length + 1 bytes as the channel's
// callers expect (see the export's comment in the public header).
Outcome Write(char* text, std::int32_t length);
void Close();
bool IsOpen();

}  // namespace orvan::print
