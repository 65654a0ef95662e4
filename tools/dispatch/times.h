// The times a job's Expires header may give, read without the C library's
// locale- and zone-dependent parsers: pure functions over the text.
#pragma once

#include <cstdint>
#include <string>

namespace orvan::dispatch {

// The HTTP date: "Thu, 24 Dec 2026 18:30:00 GMT" (IMF-fixdate).
bool ParseHttpDate(const std::string& text, std::int64_t* ms);

// An RFC 3339 time (the cloud protocol's reading) or an HTTP date; Unix
// milliseconds.
bool ParseExpires(const std::string& text, std::int64_t* ms);

}  // namespace orvan::dispatch
