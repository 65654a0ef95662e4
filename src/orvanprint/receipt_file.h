// The receipt file's one bit of I/O: the images that a document names,
// read from disk and decoded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "receipt/composer.h"
#include "receipt/image.h"

namespace orvan::receipt_file {

// Reads PATH (relative to FOLDER unless absolute) as PNG, JPEG or BMP into
// grey pixels: colour by its luma, transparency over white paper. False
// with *ERROR naming the file when it cannot be read or decoded.
bool LoadImage(const std::string& folder, const std::string& path, receipt::Grey* image, std::string* error);

// ComposeJson with images read by LoadImage: ORVAN_OK, ORVAN_E_ARGUMENT or
// ORVAN_E_FILE.
int ComposeJsonFile(std::string_view json, const std::string& folder, std::unique_ptr<receipt::Composer>* out,
                    std::string* error);

}  // namespace orvan::receipt_file
