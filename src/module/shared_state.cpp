#include "shared_state.h"

namespace orvan {

net::Socket PrintSocket = net::kNoSocket;
std::uint8_t StatusBuffer[kStatusBufferSize] = {};

}  // namespace orvan
