/*
 * Loads the pictures a JSON receipt names and turns the outcome of composing it into the library's
 * result codes. ComposeJsonFile hands ComposeJson a callback bound to the receipt's folder; the
 * callback goes to LoadImage, which resolves the path, reads the file into memory, checks its size
 * and decodes it to one grey byte a pixel. Failures come back as false with a message in the error
 * string.
 */
#include "receipt_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "OrvanReceipt.h"
#include "receipt/json_reader.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb/stb_image.h>

namespace orvan::receipt_file {

namespace {

// A picture this large is no logo: decoding it would take gigabytes.
constexpr long long kMaxPixels = 50LL * 1000 * 1000;
constexpr long kMaxFileBytes = 256L * 1024 * 1024;

// Either slash counts on every platform, and so does a drive such as "C:/"; "C:logo.png" has no
// slash after the colon and is joined to the folder.
bool IsAbsolute(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() > 2 && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

bool ReadAll(const std::string& file, std::vector<unsigned char>* bytes, std::string* error) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot read \"" + file + "\": " + std::strerror(errno);
    return false;
  }
  unsigned char buf[65536];
  std::size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // Tested before the append, so the buffer never passes the limit; a file of exactly 256 MiB is
    // accepted.
    if (bytes->size() + n > static_cast<std::size_t>(kMaxFileBytes)) {
      *error = "\"" + file + "\" is larger than 256 MiB";
      ok = false;
      break;
    }
    bytes->insert(bytes->end(), buf, buf + n);
  }
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  if (ok && std::ferror(f)) {
    *error = "cannot read \"" + file + "\": " + std::strerror(errno);
    ok = false;
  }
  std::fclose(f);
  return ok;
}

}  // namespace

bool LoadImage(const std::string& folder, const std::string& path, receipt::Grey* image, std::string* error) {
  const std::string file = IsAbsolute(path) || folder.empty() ? path : folder + "/" + path;
  std::vector<unsigned char> bytes;
  if (!ReadAll(file, &bytes, error)) return false;
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    *error = "\"" + file + "\" is not a PNG, JPEG or BMP image (empty)";
    return false;
  }
  int w = 0, h = 0, channels = 0;
  const int len = static_cast<int>(bytes.size());
  // Reads just the header, so the pixel limit below is applied before memory for the decoded
  // picture is taken.
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &channels)) {
    *error = "\"" + file + "\" is not a PNG, JPEG or BMP image (" + stbi_failure_reason() + ")";
    return false;
  }
  // Widened before multiplying, as the product of two ints could overflow.
  if (w <= 0 || h <= 0 || static_cast<long long>(w) * h > kMaxPixels) {
    *error = "\"" + file + "\" is " + std::to_string(w) + " x " + std::to_string(h) +
             " pixels, more than a receipt can take (50 million)";
    return false;
  }
  // Asking for 4 channels gives RGBA whatever the file holds, which the stride of 4 below relies
  // on.
  unsigned char* rgba = stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, 4);
  if (rgba == nullptr) {
    *error = "\"" + file + "\" cannot be decoded (" + stbi_failure_reason() + ")";
    return false;
  }
  image->width = w;
  image->height = h;
  image->pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (std::size_t i = 0; i < image->pixels.size(); ++i) {
    const unsigned char* p = rgba + 4 * i;
    // Luma (BT.601), then the alpha over white paper.
    const unsigned luma = (77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8;
    const unsigned a = p[3];
    // The 127 rounds to nearest: black at alpha 128 gives (0 + 255 * 127 + 127) / 255 = 127, and
    // alpha 0 gives 255, plain paper.
    image->pixels[i] = static_cast<unsigned char>((luma * a + 255u * (255u - a) + 127u) / 255u);
  }
  stbi_image_free(rgba);
  return true;
}

int ComposeJsonFile(std::string_view json, const std::string& folder, std::unique_ptr<receipt::Composer>* out,
                    std::string* error) {
  // Holds folder by reference, so it must not be used after this call returns.
  const receipt::ImageLoader load = [&folder](const std::string& path, receipt::Grey* image, std::string* why) {
    return LoadImage(folder, path, image, why);
  };
  switch (receipt::ComposeJson(json, load, out, error)) {
    case receipt::JsonStatus::kOk: return ORVAN_OK;
    case receipt::JsonStatus::kUnreadable: return ORVAN_E_FILE;
    case receipt::JsonStatus::kInvalid: break;
  }
  return ORVAN_E_ARGUMENT;
}

}  // namespace orvan::receipt_file
