// What a QR code (model 2) holds: the densest mode for some data, the
// capacity of each version and level, and the size of the symbol.
#pragma once

#include <cstddef>

namespace orvan::receipt {

enum class QrLevel { L, M, Q, H };
enum class QrMode { Numeric, Alphanumeric, Byte };

// The densest single mode that holds all of DATA.
QrMode DensestMode(const unsigned char* data, std::size_t size);

// The most characters (digits, alphanumeric characters or bytes) of MODE
// that VERSION (1-40) holds at LEVEL in one segment.
std::size_t QrCapacity(int version, QrLevel level, QrMode mode);

// The smallest version that holds SIZE characters of MODE at LEVEL, or 0
// when none does.
int QrVersionFor(QrLevel level, QrMode mode, std::size_t size);

// Modules on a side of VERSION: 17 + 4 * VERSION.
inline int QrModules(int version) { return 17 + 4 * version; }

// "L", "M", "Q", "H".
const char* QrLevelName(QrLevel level);

}  // namespace orvan::receipt
