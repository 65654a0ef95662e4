#include "shops.h"

#include "cloud_protocol.h"

namespace orvan::dispatch {

using json = nlohmann::json;

bool Shops::SetPresence(const std::string& shop, const std::string& payload, std::int64_t now_ms) {
  json doc = json::parse(payload, nullptr, false);
  const bool online = doc.is_object() && doc.value("online", false) == true;
  if (!doc.is_object()) doc = json{{"unparsed", payload}};
  std::lock_guard<std::mutex> lock(mu_);
  Shop& s = shops_[shop];
  s.online = online;
  s.agent = doc;
  s.seen_ms = now_ms;
  return online;
}

void Shops::SetStatus(const std::string& shop, const std::string& printer, const std::string& payload,
                      std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Shop& s = shops_[shop];
  if (payload.empty()) {
    s.printers.erase(printer);
    return;
  }
  json doc = json::parse(payload, nullptr, false);
  if (doc.is_discarded()) doc = json{{"unparsed", true}};
  s.printers[printer] = doc;
  if (!s.seen_ms || *s.seen_ms < now_ms) s.seen_ms = now_ms;
}

std::optional<bool> Shops::Online(const std::string& shop) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = shops_.find(shop);
  if (it == shops_.end()) return std::nullopt;
  return it->second.online;
}

json Shops::Describe(const std::string& name, const Shop& shop) const {
  json printers = json::object();
  for (const auto& [printer, status] : shop.printers) printers[printer] = status;
  return json{{"shop", name},
              {"online", shop.online ? json(*shop.online) : json(nullptr)},
              {"agent", shop.agent.is_null() ? json(nullptr) : shop.agent},
              {"seen", shop.seen_ms ? json(cloud::FormatRfc3339(*shop.seen_ms)) : json(nullptr)},
              {"printers", printers}};
}

json Shops::Describe(const std::string& shop) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = shops_.find(shop);
  if (it == shops_.end()) return Describe(shop, Shop());
  return Describe(shop, it->second);
}

json Shops::DescribeAll() const {
  std::lock_guard<std::mutex> lock(mu_);
  json all = json::array();
  for (const auto& [name, shop] : shops_) all.push_back(Describe(name, shop));
  return all;
}

}  // namespace orvan::dispatch
