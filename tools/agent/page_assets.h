// The dashboard's files, compiled into the agent by page/embed.cmake: the
// page works on a till with no folder beside the binary and nothing to fetch.
#pragma once

#include <cstddef>
#include <string>

namespace orvan::agent {

struct Asset {
  const char* path;          // as requested, "/app.js"
  const char* content_type;  // the Content-Type header's value
  const unsigned char* data;
  std::size_t size;
};

// "/" is "/index.html". The path is compared as it is: the server strips a
// query string and decodes nothing, so no request reaches beyond the table.
// nullptr when no file has that path.
const Asset* FindAsset(const std::string& path);

}  // namespace orvan::agent
