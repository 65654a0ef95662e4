/*
 * Holds the process-wide print socket and last status reply; the reply's bytes are stored with
 * relaxed atomics, which set no order between them.
 */
#include "shared_state.h"

namespace orvan {

net::Socket PrintSocket = net::kNoSocket;
std::uint8_t StatusBuffer[kStatusBufferSize] = {};

void StoreStatus(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < kStatusBufferSize; ++i)
    __atomic_store_n(&StatusBuffer[i], i < n ? bytes[i] : std::uint8_t{0}, __ATOMIC_RELAXED);
}

std::uint8_t StatusByte(std::size_t i) { return __atomic_load_n(&StatusBuffer[i], __ATOMIC_RELAXED); }

}  // namespace orvan
