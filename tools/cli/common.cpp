#include "common.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace orvan::cli {

bool ParseNumber(const std::string& text, long long min, long long max, long long* out,
                 std::string* error) {
  if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) {
    *error = "'" + text + "' is not a whole number";
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) {
    *error = "'" + text + "' is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    return false;
  }
  *out = v;
  return true;
}

bool ParseIPv4(const std::string& text, std::uint32_t* net_order) {
  in_addr a;
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *net_order = a.s_addr;
  return true;
}

bool ParseHex(const std::string& text, std::string* bytes) {
  std::string digits;
  std::size_t from = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) from = 2;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == ':' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  bytes->clear();
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes->push_back(static_cast<char>(std::strtol(digits.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

}  // namespace orvan::cli
