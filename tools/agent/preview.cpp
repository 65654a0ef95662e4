/*
 * Draws a job's bytes on a page 576 wide and copies its PNG to the caller, leaving *png untouched
 * when encoding yields nothing.
 */
#include "preview.h"

#include <cstdint>

#include "render.h"

namespace orvan::agent {

bool PreviewPng(const std::string& data, std::string* png) {
  render::Options options;
  options.paper = 576;
  const render::Result page = render::Render(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), options);
  const std::vector<std::uint8_t> bytes = render::EncodePng(page.page, 1);
  if (bytes.empty()) return false;
  png->assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace orvan::agent
