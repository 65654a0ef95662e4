// A job's picture, drawn by the renderer as the printer would print it.
#pragma once

#include <string>

namespace orvan::agent {

// DATA drawn at 576 dots, as a 1-bit PNG in *PNG. False when the renderer
// is not in this build or the page cannot be encoded.
bool PreviewPng(const std::string& data, std::string* png);

}  // namespace orvan::agent
