// Bytes as a failure message shows them: printable ASCII as itself and every
// other byte as \xhh, so that NULs and control bytes in barcode data stay
// visible in the output.
#pragma once

#include <string>
#include <string_view>

namespace orvan::test {

inline std::string Escaped(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    }
  }
  return out;
}

}  // namespace orvan::test
