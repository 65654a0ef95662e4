// The process's one raw print connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../module/outcome.h"

namespace orvan::print {

Outcome Open(const char* address, std::int32_t connect_limit_s, std::int32_t send_limit_s);
// Makes the in-place line feed, then sends length + 1 bytes as the channel's
// callers expect (see the export's comment in the public header).
Outcome Write(char* text, std::int32_t length);
// Sends SIZE bytes from DATA on the open channel exactly as they are: no
// line feed, no extra byte. For callers that print a file in blocks. *sent
// (if given) counts the bytes the platform took, also on failure. A failed
// send closes the channel, as a failed Write does.
Outcome Send(const void* data, std::size_t size, std::size_t* sent = nullptr);
void Close();
bool IsOpen();

}  // namespace orvan::print
