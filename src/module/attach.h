// What the module does when a process loads it: start the socket layer at
// version 1.1, and when that cannot be had, tell the person at the screen
// and refuse the load. The platform's calls come in as hooks so that every
// path runs in the Linux unit tests; the DLL's entry passes the real ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvan::module {

// The version word asked for at load (major in the low byte, minor in the
// high byte): 1.1, and only 1.1 is accepted back.
constexpr std::uint16_t kLoadLayerVersion = 0x0101;
// The string resource with the load-failure message.
constexpr unsigned kLoadFailureStringId = 101;
// Message box type bits, as the platform numbers them.
constexpr std::uint32_t kMessageBoxOk = 0x00000000;
constexpr std::uint32_t kMessageBoxIconExclamation = 0x00000030;

struct AttachHooks {
  void* context = nullptr;
  // Starts the socket layer asking for `version`; on success stores the
  // version granted.
  bool (*start_layer)(void* context, std::uint16_t version, std::uint16_t* granted) = nullptr;
  // Releases one start.
  void (*release_layer)(void* context) = nullptr;
  // Copies string resource `id` of the module, NUL-terminated and cut to
  // `size` units, into `buffer`; returns its length (0 when there is none).
  std::size_t (*load_string)(void* context, unsigned id, wchar_t* buffer, std::size_t size) = nullptr;
  // Copies the module's own file path like load_string does.
  std::size_t (*module_path)(void* context, wchar_t* buffer, std::size_t size) = nullptr;
  // Shows a modal message box and returns once it is closed.
  void (*message_box)(void* context, const wchar_t* text, const wchar_t* caption, std::uint32_t type) = nullptr;
};

// The file name of PATH without its folder and without its extension; this
// is the caption of the load-failure message. Folders end at '\\' or '/'
// (and a drive at ':'); the extension starts at the name's last '.'.
std::wstring_view ModuleBaseName(std::wstring_view path);

// Runs the load-time start. True: the module may load. False: the message
// has been shown and closed, and the load must fail. A start granted at a
// version other than 1.1 is released again before the message.
bool Attach(const AttachHooks& hooks);

}  // namespace orvan::module
