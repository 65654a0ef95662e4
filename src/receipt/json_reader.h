// The receipt file: a JSON document (docs/receipt-format.md) read into a
// composed receipt. Pure: the images that it names come through the
// caller's loader, which does the file reading.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "composer.h"
#include "image.h"

namespace orvan::receipt {

// Reads the image at PATH (as the document gives it) into *IMAGE; false,
// with *ERROR naming the file and the cause, when it cannot.
using ImageLoader = std::function<bool(const std::string& path, Grey* image, std::string* error)>;

enum class JsonStatus {
  kOk,
  kInvalid,     // malformed, an unknown key or element, a bad value
  kUnreadable,  // an image that the loader could not read
};

// Composes the document JSON. On kOk *OUT holds the receipt; otherwise
// *ERROR says where and why, as "elements[3].barcode: EAN-13 takes 12 or 13
// digits", and nothing was composed.
JsonStatus ComposeJson(std::string_view json, const ImageLoader& load, std::unique_ptr<Composer>* out,
                       std::string* error);

}  // namespace orvan::receipt
