// The stand-in for job_render.cpp in a build without the renderer: jobs are
// still kept, with a .txt that says why there is no picture.
#include "job_render.h"

namespace orvan::sim {

RenderedJob RenderJob(const std::uint8_t*, std::size_t size, int) {
  RenderedJob out;
  out.text = "not rendered: this simulator was built without the renderer (" + std::to_string(size) +
             " bytes in the job)\n";
  return out;
}

bool RendererBuiltIn() { return false; }

}  // namespace orvan::sim
