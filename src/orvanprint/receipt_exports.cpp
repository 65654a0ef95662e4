// The composer's C face: argument checks that need the C types, and no
// exception ever crossing into the caller.
#include <memory>
#include <new>
#include <string>

#include "OrvanReceipt.h"
#include "receipt/composer.h"
#include "receipt_file.h"

// Pairs the composer with an error text of this layer. A non-empty own_error hides the composer's
// error, so it has to be cleared before the composer is asked again.
struct OrvanReceipt {
  explicit OrvanReceipt(int dots) : composer(dots) {}
  orvan::receipt::Composer composer;
  std::string own_error;  // for failures the composer never saw
};

namespace {

using orvan::receipt::Composer;

const char kNoReceipt[] = "no receipt (NULL)";

// Runs one element; memory running out refuses it like any bad value.
template <typename F>
int Run(OrvanReceipt* r, F&& f) {
  if (r == nullptr) return ORVAN_E_ARGUMENT;
  // Clears what an earlier call left; otherwise orvan_receipt_error would go on showing that text
  // instead of the composer's reason for this call.
  r->own_error.clear();
  try {
    return f(r->composer) ? ORVAN_OK : ORVAN_E_ARGUMENT;
  } catch (const std::bad_alloc&) {
    r->own_error = "out of memory";
    return ORVAN_E_ARGUMENT;
  }
}

// Records a missing pointer without involving the composer, so the receipt's content stays as it
// was. A null receipt has nowhere to keep the text and gets the code alone.
int Null(OrvanReceipt* r, const char* what) {
  if (r == nullptr) return ORVAN_E_ARGUMENT;
  r->own_error = std::string(what) + " is NULL";
  return ORVAN_E_ARGUMENT;
}

}  // namespace

extern "C" {

// Zero chooses the default paper. Null is returned both for a width the composer does not accept
// and for a failed allocation.
ORVAN_EXPORT OrvanReceipt* ORVAN_CALL orvan_receipt_new(int dots) {
  if (dots == 0) dots = orvan::receipt::kDefaultPaper;
  if (!Composer::ValidPaper(dots)) return nullptr;
  return new (std::nothrow) OrvanReceipt(dots);
}

// Null is allowed. Pointers obtained from orvan_receipt_error or orvan_receipt_bytes end with the
// receipt.
ORVAN_EXPORT void ORVAN_CALL orvan_receipt_free(OrvanReceipt* r) { delete r; }

ORVAN_EXPORT const char* ORVAN_CALL orvan_receipt_error(const OrvanReceipt* r) {
  if (r == nullptr) return kNoReceipt;
  // The pointer refers to a string inside the receipt, so a later call on the receipt can change
  // or invalidate it; copy the text to keep it.
  return r->own_error.empty() ? r->composer.error().c_str() : r->own_error.c_str();
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_encoding(OrvanReceipt* r, const char* name) {
  // Tested outside Run so that the message can name the missing argument. The functions below that
  // take pointers follow the same pattern.
  if (name == nullptr) return Null(r, "encoding name");
  return Run(r, [&](Composer& c) { return c.SetEncoding(name); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_style(OrvanReceipt* r, unsigned style) {
  return Run(r, [&](Composer& c) { return c.SetStyle(style); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_size(OrvanReceipt* r, int width, int height) {
  return Run(r, [&](Composer& c) { return c.SetSize(width, height); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_align(OrvanReceipt* r, int align) {
  return Run(r, [&](Composer& c) { return c.SetAlign(align); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_text(OrvanReceipt* r, const char* utf8) {
  if (utf8 == nullptr) return Null(r, "text");
  return Run(r, [&](Composer& c) { return c.Text(utf8); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_line(OrvanReceipt* r, const char* left, const char* right) {
  if (left == nullptr) return Null(r, "line's left text");
  if (right == nullptr) return Null(r, "line's right text");
  return Run(r, [&](Composer& c) { return c.Line(left, right); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_rule(OrvanReceipt* r, const char* utf8_char) {
  if (utf8_char == nullptr) return Null(r, "rule character");
  return Run(r, [&](Composer& c) { return c.Rule(utf8_char); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_feed(OrvanReceipt* r, int lines) {
  return Run(r, [&](Composer& c) { return c.Feed(lines); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_barcode(OrvanReceipt* r, int symbology, const char* data, int height_dots,
                                                  int module_dots, int text_position) {
  if (data == nullptr) return Null(r, "barcode data");
  return Run(r, [&](Composer& c) { return c.Barcode(symbology, data, height_dots, module_dots, text_position); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_qr(OrvanReceipt* r, const void* data, size_t size, int module_dots,
                                             int level) {
  // Null is refused even when size is zero, unlike in orvan_send.
  if (data == nullptr) return Null(r, "QR data");
  return Run(r, [&](Composer& c) {
    return c.Qr(static_cast<const unsigned char*>(data), size, module_dots, level);
  });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_image(OrvanReceipt* r, const unsigned char* grey, int width, int height,
                                                int stride, unsigned flags) {
  if (grey == nullptr) return Null(r, "image pixels");
  // Tested before the conversion to std::size_t, which would turn -1 into an enormous row length.
  if (stride < 0) {
    if (r != nullptr) r->own_error = "image stride is negative";
    return ORVAN_E_ARGUMENT;
  }
  orvan::receipt::GreyView view;
  // The view borrows the caller's pixels, which must stay valid during the call.
  view.pixels = grey;
  view.width = width;
  view.height = height;
  // A stride of zero means rows without padding: width 384 with stride 0 gives 384 bytes a row,
  // while stride 400 is kept as 400.
  view.stride = static_cast<std::size_t>(stride == 0 ? width : stride);
  return Run(r, [&](Composer& c) { return c.Image(view, flags); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_cut(OrvanReceipt* r, int partial) {
  return Run(r, [&](Composer& c) { return c.Cut(partial != 0); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_drawer(OrvanReceipt* r, int pin, int on_ms) {
  return Run(r, [&](Composer& c) { return c.Drawer(pin, on_ms); });
}

ORVAN_EXPORT int ORVAN_CALL orvan_receipt_raw(OrvanReceipt* r, const void* bytes, size_t size) {
  if (bytes == nullptr) return Null(r, "raw bytes");
  return Run(r, [&](Composer& c) { return c.Raw(bytes, size); });
}

// Lends the composed bytes without copying them. They may contain zero bytes, so take the length
// from size, not from strlen. Adding to the receipt can move the buffer, so ask again afterwards.
// A null result means a null receipt; an empty one gives a pointer and size zero.
ORVAN_EXPORT const unsigned char* ORVAN_CALL orvan_receipt_bytes(const OrvanReceipt* r, size_t* size) {
  if (r == nullptr) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  const std::string& bytes = r->composer.bytes();
  if (size != nullptr) *size = bytes.size();
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

ORVAN_EXPORT unsigned ORVAN_CALL orvan_receipt_unmapped(const OrvanReceipt* r) {
  return r == nullptr ? 0u : r->composer.unmapped();
}

// Composes a whole receipt from JSON and hands it to the caller, who releases it with
// orvan_receipt_free. There is no receipt to hold a message on failure, so the reason goes to the
// caller's buffer, which may be omitted.
ORVAN_EXPORT int ORVAN_CALL orvan_receipt_from_json(const char* json, size_t size, const char* folder,
                                                    OrvanReceipt** receipt, char* error, size_t error_size) {
  auto tell = [&](const std::string& message) {
    if (error == nullptr || error_size == 0) return;
    // Cuts the message to leave room for the NUL: a 20-character message in a buffer of 8 copies 7
    // characters and puts the NUL in error[7].
    const std::size_t n = message.size() < error_size - 1 ? message.size() : error_size - 1;
    message.copy(error, n);
    error[n] = '\0';
  };
  // Cleared first, so the failures below leave null in the caller's pointer.
  if (receipt != nullptr) *receipt = nullptr;
  if (json == nullptr || receipt == nullptr) {
    tell(json == nullptr ? "the JSON text is NULL" : "the receipt pointer is NULL");
    return ORVAN_E_ARGUMENT;
  }
  try {
    std::string why;
    std::unique_ptr<Composer> composed;
    // The view takes its length from size, so the JSON needs no terminating NUL. A null folder is
    // passed on as an empty one.
    const int code = orvan::receipt_file::ComposeJsonFile(std::string_view(json, size), folder ? folder : "",
                                                         &composed, &why);
    if (code != ORVAN_OK) {
      tell(why);
      return code;
    }
    // The handle is made for the same paper as the composed receipt, then its empty composer is
    // replaced by the finished one. This new throws on failure, unlike the one in
    // orvan_receipt_new, and the handler below turns that into a message.
    auto* r = new OrvanReceipt(composed->paper());
    r->composer = std::move(*composed);
    *receipt = r;
    // Empties the buffer, so no old message remains beside a success.
    tell("");
    return ORVAN_OK;
  } catch (const std::bad_alloc&) {
    tell("out of memory");
    return ORVAN_E_ARGUMENT;
  }
}

}  // extern "C"
