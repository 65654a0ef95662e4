// Builds without the renderer (its fonts or libraries missing) still serve
// the API; only the pictures are missing.
#include "preview.h"

namespace orvan::agent {

bool PreviewPng(const std::string&, std::string*) { return false; }

}  // namespace orvan::agent
