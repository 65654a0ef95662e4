// A kept print job rendered: the picture and text of job-NNNN.png and
// job-NNNN.txt. job_render.cpp calls the renderer (orvan_render);
// job_render_stub.cpp stands in where the build has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvan::sim {

struct RenderedJob {
  std::vector<std::uint8_t> png;  // empty: no picture
  std::string text;               // the text layer, then the report
};

RenderedJob RenderJob(const std::uint8_t* job, std::size_t size, int paper);

// Whether RenderJob draws the jobs (false: the stand-in, which only says so).
bool RendererBuiltIn();

}  // namespace orvan::sim
