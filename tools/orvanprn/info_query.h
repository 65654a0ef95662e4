// The device-information query, which info and discover both make.
#pragma once

#include <cstdint>
#include <string>

#include "common.h"

namespace orvanprn {

struct InfoResult {
  int error = 0;  // an OrvanPrint code
  std::string first, second;
};

// Asks ADDRESS for its two texts, waiting at most LIMIT_S (more than 0) seconds.
InfoResult QueryInfo(const std::string& address, std::int32_t limit_s);

// A failed query's message, e.g. "no reply from 192.0.2.10:3000 within 5 s".
Failure ExplainInfo(int error, const std::string& address, std::int32_t limit_s);

}  // namespace orvanprn
