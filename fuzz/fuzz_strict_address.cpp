// The handle-based interface's address text: whatever a caller (or a
// configuration file, or a user at a prompt) passes. An accepted text has
// exactly one spelling, so writing the parsed address back out must give
// the input again; and the two uses differ only in the limited broadcast.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "net/strict_address.h"

namespace {

using orvan::AddressUse;
using orvan::ParseStrictAddress;
using orvan::StrictAddress;

constexpr std::uint16_t kDefault = 4000;

std::string Spell(const StrictAddress& a, bool with_port) {
  unsigned char b[4];
  std::memcpy(b, &a.net_order, 4);
  char text[32];
  if (with_port)
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], static_cast<unsigned>(a.port));
  else
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  // The text as a caller holds it: exactly its bytes and a NUL, so that a
  // read past the NUL is an ASan report. An embedded NUL ends it early.
  std::unique_ptr<char[]> copy(new char[input_size + 1]);
  if (input_size) std::memcpy(copy.get(), input, input_size);
  copy[input_size] = '\0';
  const char* text = copy.get();
  const std::string as_string(text);

  StrictAddress printer, broadcast;
  printer.net_order = broadcast.net_order = 0x12345678;
  printer.port = broadcast.port = 7;
  const bool p = ParseStrictAddress(text, kDefault, AddressUse::Printer, &printer);
  const bool b = ParseStrictAddress(text, kDefault, AddressUse::Broadcast, &broadcast);

  if (!b) {
    FUZZ_CHECK(!p);
    FUZZ_CHECK(broadcast.net_order == 0x12345678 && broadcast.port == 7);  // untouched when refused
    return 0;
  }
  const bool has_port = as_string.find(':') != std::string::npos;
  FUZZ_CHECK(Spell(broadcast, has_port) == as_string);
  FUZZ_CHECK(has_port ? broadcast.port != 0 : broadcast.port == kDefault);
  if (p) {
    FUZZ_CHECK(printer.net_order == broadcast.net_order && printer.port == broadcast.port);
  } else {
    FUZZ_CHECK(broadcast.net_order == 0xFFFFFFFFu);  // refused only as the limited broadcast
    FUZZ_CHECK(printer.net_order == 0x12345678 && printer.port == 7);
  }
  return 0;
}
