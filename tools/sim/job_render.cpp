#include "job_render.h"

#include <exception>

#include "render/render.h"

namespace orvan::sim {

RenderedJob RenderJob(const std::uint8_t* job, std::size_t size, int paper) {
  RenderedJob out;
  try {
    render::Options options;
    options.paper = paper;
    const render::Result result = render::Render(job, size, options);
    out.png = render::EncodePng(result.page, 1);
    for (const std::string& line : result.text) out.text += line + "\n";
    out.text += "--- report ---\n";
    for (const std::string& line : render::ReportLines(result)) out.text += line + "\n";
  } catch (const std::exception& e) {
    // Memory, most likely: the job is kept all the same, without a picture.
    out.png.clear();
    out.text = std::string("the job could not be rendered: ") + e.what() + "\n";
  }
  return out;
}

bool RendererBuiltIn() { return true; }

}  // namespace orvan::sim
