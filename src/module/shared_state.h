// The two objects that live as long as the module is loaded. Neither is
// locked: callers use each from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/socket_layer.h"

namespace orvan {

constexpr std::size_t kStatusBufferSize = 1024;

// The raw print channel's socket, or kNoSocket.
extern net::Socket PrintSocket;
// The last status reply, zero past its received bytes.
extern std::uint8_t StatusBuffer[kStatusBufferSize];

// Replaces the last status reply with N bytes (at most kStatusBufferSize),
// zero after them. Each byte is stored and read atomically, without a lock:
// queries running on several threads at once leave one reply or a mix of
// theirs, as callers are told, but never a data race.
void StoreStatus(const std::uint8_t* bytes, std::size_t n);
std::uint8_t StatusByte(std::size_t i);

}  // namespace orvan
