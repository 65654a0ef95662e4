#pragma once

#include <cstddef>
#include <cstdint>

#include "../module/outcome.h"

namespace orvan::status {

// One status exchange with ADDRESS:4000. On success the reply is in
// StatusBuffer, its hex text in `hex`, and *received (if given) its length.
Outcome Query(const char* address, char* hex, std::int32_t connect_limit_s,
              std::int32_t receive_limit_s, std::size_t* received = nullptr);

}  // namespace orvan::status
