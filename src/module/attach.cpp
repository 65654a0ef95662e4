#include "attach.h"

#include <memory>
#include <new>

namespace orvan::module {

namespace {

// Long enough for any path the loader hands out.
constexpr std::size_t kPathUnits = 32768;
constexpr std::size_t kTextUnits = 1024;

void ShowLoadFailure(const AttachHooks& hooks) {
  // Only reached when the load is already lost, so the buffers are not kept
  // around for the module's life; an allocation that fails costs the caption
  // or the text, never the message itself.
  std::unique_ptr<wchar_t[]> text(new (std::nothrow) wchar_t[kTextUnits]);
  std::unique_ptr<wchar_t[]> path(new (std::nothrow) wchar_t[kPathUnits]);
  wchar_t empty[1] = {L'\0'};

  const wchar_t* shown_text = empty;
  if (text && hooks.load_string) {
    text[0] = L'\0';
    const std::size_t n = hooks.load_string(hooks.context, kLoadFailureStringId, text.get(), kTextUnits);
    text[n < kTextUnits ? n : kTextUnits - 1] = L'\0';
    shown_text = text.get();
  }

  const wchar_t* caption = empty;
  if (path && hooks.module_path) {
    const std::size_t n = hooks.module_path(hooks.context, path.get(), kPathUnits);
    const std::size_t len = n < kPathUnits ? n : kPathUnits - 1;
    const std::wstring_view base = ModuleBaseName(std::wstring_view(path.get(), len));
    // The base name is a tail of the path up to its extension: move it to
    // the front and end it there.
    const std::size_t at = static_cast<std::size_t>(base.data() - path.get());
    for (std::size_t i = 0; i < base.size(); ++i) path[i] = path[at + i];
    path[base.size()] = L'\0';
    caption = path.get();
  }

  if (hooks.message_box)
    hooks.message_box(hooks.context, shown_text, caption, kMessageBoxOk | kMessageBoxIconExclamation);
}

}  // namespace

std::wstring_view ModuleBaseName(std::wstring_view path) {
  const std::size_t slash = path.find_last_of(L"\\/:");
  std::wstring_view name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind(L'.');
  if (dot != std::wstring_view::npos) name = name.substr(0, dot);
  return name;
}

bool Attach(const AttachHooks& hooks) {
  std::uint16_t granted = 0;
  bool started = hooks.start_layer != nullptr && hooks.start_layer(hooks.context, kLoadLayerVersion, &granted);
  if (started && granted != kLoadLayerVersion) {
    if (hooks.release_layer) hooks.release_layer(hooks.context);
    started = false;
  }
  if (started) return true;
  ShowLoadFailure(hooks);
  return false;
}

}  // namespace orvan::module
