// The receipt file: any document, its images made up from their paths by a
// loader that also fails for some of them. Either a receipt that starts with
// ESC @ comes out and no error, or nothing and an error that names where.
#include <string>

#include "fuzz_check.h"
#include "receipt/json_reader.h"

namespace {

using orvan::receipt::Composer;
using orvan::receipt::ComposeJson;
using orvan::receipt::Grey;
using orvan::receipt::ImageLoader;
using orvan::receipt::JsonStatus;

// Pixels handed out per input: a document of many images stays fast.
constexpr std::size_t kPixelBudget = std::size_t{1} << 19;

std::uint32_t Hash(const std::string& s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "elements[N]" followed by ": " or ".".
bool NamesAnElement(const std::string& e) {
  if (!StartsWith(e, "elements[")) return false;
  std::size_t i = 9;
  const std::size_t digits = i;
  while (i < e.size() && e[i] >= '0' && e[i] <= '9') ++i;
  if (i == digits || i >= e.size() || e[i] != ']') return false;
  return e.compare(i + 1, 2, ": ") == 0 || e.compare(i + 1, 1, ".") == 0;
}

bool NamesAPlace(const std::string& e) {
  static const char* const kPlaces[] = {"elements: ", "paper: ", "encoding: ", "the document: ", "not valid JSON: "};
  for (const char* p : kPlaces)
    if (StartsWith(e, p)) return true;
  // An unknown key at the top is its own place.
  return NamesAnElement(e) || EndsWith(e, ": unknown key (paper, encoding, elements)");
}

// What the loader did, for the checks after.
struct LoaderLog {
  std::size_t pixels_left = kPixelBudget;
  bool refused = false;      // returned false, or a picture shorter than its size
  bool last_failed = false;  // the last call returned false
  std::string last_why;
};

// A grey picture that depends only on PATH. Of sixteen paths two cannot be
// read (one with a reason, one with none), one gives fewer pixels than its
// size, one a picture of no size; the others a picture up to 1200 x 160,
// wider than the paper for about half of them.
bool MakeImage(LoaderLog* log, const std::string& path, Grey* image, std::string* why) {
  const std::uint32_t h = Hash(path);
  log->last_failed = false;
  auto fail = [&](std::string text) {
    log->refused = log->last_failed = true;
    log->last_why = text;
    *why = std::move(text);
    return false;
  };
  switch (h % 16) {
    case 0:
      return fail(path + ": no such file");
    case 1:
      return fail("");
    case 2:
      image->width = 40;
      image->height = 30;
      image->pixels.assign(40 * 29, 0x80);
      log->refused = true;
      return true;
    case 3:
      image->width = 0;
      image->height = static_cast<int>(h >> 8) % 3;
      return true;
    default:
      break;
  }
  const int w = 1 + static_cast<int>((h >> 4) % 1200), ht = 1 + static_cast<int>((h >> 16) % 160);
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(ht);
  if (n > log->pixels_left) return fail(path + ": too large for this run");
  log->pixels_left -= n;
  image->width = w;
  image->height = ht;
  image->pixels.resize(n);
  for (int y = 0; y < ht; ++y)
    for (int x = 0; x < w; ++x)
      image->pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          static_cast<unsigned char>((x * 7 + y * 13) ^ (h >> 24));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  const auto copy = orvan::fuzz::ExactCopy(input, input_size);
  const std::string_view doc(reinterpret_cast<const char*>(copy.get()), input_size);

  LoaderLog log;
  const ImageLoader load = [&log](const std::string& path, Grey* image, std::string* why) {
    return MakeImage(&log, path, image, why);
  };
  std::unique_ptr<Composer> receipt;
  std::string error = "not cleared";
  const JsonStatus status = ComposeJson(doc, load, &receipt, &error);

  if (status == JsonStatus::kOk) {
    FUZZ_CHECK(receipt != nullptr);
    FUZZ_CHECK(error.empty());
    FUZZ_CHECK(receipt->bytes().compare(0, 2, "\x1B@") == 0);
    FUZZ_CHECK(receipt->error().empty());
    FUZZ_CHECK(Composer::ValidPaper(receipt->paper()));
    return 0;
  }
  FUZZ_CHECK(receipt == nullptr);
  FUZZ_CHECK(!error.empty());
  FUZZ_CHECK(NamesAPlace(error));
  if (status == JsonStatus::kUnreadable) {
    // Only a picture the loader could not give makes a document unreadable,
    // and the document stops at the first: the reason is the loader's own.
    FUZZ_CHECK(log.refused);
    FUZZ_CHECK(NamesAnElement(error));
    if (log.last_failed && !log.last_why.empty()) FUZZ_CHECK(EndsWith(error, ": " + log.last_why));
  } else {
    FUZZ_CHECK(status == JsonStatus::kInvalid);
  }
  return 0;
}
