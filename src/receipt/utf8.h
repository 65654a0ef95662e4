// UTF-8 to code points, strictly: overlong forms, surrogates, values past
// U+10FFFF and cut sequences are errors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::receipt {

// Appends the code points of TEXT to *OUT; false, with *BAD the offset of
// the first byte that is not valid UTF-8, when TEXT is not.
bool DecodeUtf8(std::string_view text, std::vector<char32_t>* out, std::size_t* bad);

// Appends the UTF-8 form of CP to *OUT; a surrogate or a value past
// U+10FFFF, which UTF-8 cannot hold, as U+FFFD.
void AppendUtf8(char32_t cp, std::string* out);

}  // namespace orvan::receipt
