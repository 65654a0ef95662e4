#include "intake.h"

#include <nlohmann/json.hpp>

#include "OrvanPrint.h"
#include "OrvanReceipt.h"

namespace orvan::service {
namespace {

using json = nlohmann::json;

// An absolute path in a receipt would read any file the agent can: images
// are refused before the composer sees the document.
bool NamesAnImage(const std::string& body, std::string* where) {
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const auto elements = doc.find("elements");
  if (elements == doc.end() || !elements->is_array()) return false;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const json& e = (*elements)[i];
    if (e.is_object() && e.contains("image")) {
      *where = "elements[" + std::to_string(i) + "].image";
      return true;
    }
  }
  return false;
}

}  // namespace

bool ComposeJob(bool receipt, std::string body, std::string* bytes, std::string* error) {
  if (body.empty()) {
    *error = "the body is empty";
    return false;
  }
  if (!receipt) {
    *bytes = std::move(body);
    return true;
  }
  std::string where;
  if (NamesAnImage(body, &where)) {
    *error = where + ": a receipt sent to the agent cannot name an image file";
    return false;
  }
  OrvanReceipt* r = nullptr;
  char why[512] = "";
  const int rc = orvan_receipt_from_json(body.data(), body.size(), nullptr, &r, why, sizeof why);
  if (rc != ORVAN_OK) {
    orvan_receipt_free(r);
    *error = why[0] ? why : orvan_error_text(rc);
    return false;
  }
  std::size_t size = 0;
  const unsigned char* composed = orvan_receipt_bytes(r, &size);
  bytes->assign(reinterpret_cast<const char*>(composed), size);
  orvan_receipt_free(r);
  return true;
}

}  // namespace orvan::service
