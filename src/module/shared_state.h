// The two objects that live as long as the module is loaded. Neither is
// locked: callers use each from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "socket_layer.h"

namespace orvan {

constexpr std::size_t kStatusBufferSize = 1024;

// The raw print channel's socket, or kNoSocket.
extern net::Socket PrintSocket;
// The last status reply, zero past its received bytes.
extern std::uint8_t StatusBuffer[kStatusBufferSize];

}  // namespace orvan
