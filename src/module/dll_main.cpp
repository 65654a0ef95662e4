// The DLL's entry. Built for Windows only. The load-time logic itself lives
// in attach.cpp; this file hands it the real socket start, the module's own
// resources and the system message box.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "attach.h"
#include "net/socket_layer.h"

namespace {

HMODULE Module(void* context) { return static_cast<HMODULE>(context); }

bool StartLayer(void*, std::uint16_t version, std::uint16_t* granted) {
  return orvan::net::StartLayer(version, granted);
}

void ReleaseLayer(void*) { orvan::net::StopLayer(); }

std::size_t LoadText(void* context, unsigned id, wchar_t* buffer, std::size_t size) {
  const int n = LoadStringW(Module(context), id, buffer, static_cast<int>(size));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t ModulePath(void* context, wchar_t* buffer, std::size_t size) {
  return GetModuleFileNameW(Module(context), buffer, static_cast<DWORD>(size));
}

void ShowMessage(void*, const wchar_t* text, const wchar_t* caption, std::uint32_t type) {
  MessageBoxW(nullptr, text, caption, type);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // Unloading runs nothing of the module's own: the load-time start stays
  // in force, and an open print channel stays with the process.
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  orvan::module::AttachHooks hooks;
  hooks.context = instance;
  hooks.start_layer = StartLayer;
  hooks.release_layer = ReleaseLayer;
  hooks.load_string = LoadText;
  hooks.module_path = ModulePath;
  hooks.message_box = ShowMessage;
  return orvan::module::Attach(hooks) ? TRUE : FALSE;
}
