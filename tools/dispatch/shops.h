// What the dispatcher knows of each shop from its retained messages: the
// agent's presence (orvan/v1/shops/{shop}/agent) and each printer's status
// (orvan/v1/shops/{shop}/printers/{printer}/status). Kept in memory: the
// broker hands the retained messages over again at every subscription.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvan::dispatch {

class Shops {
 public:
  // The agent's presence document. True when it says online: the caller
  // then publishes the shop's waiting jobs at once. A document that is not
  // a JSON object is kept as offline, with its text.
  bool SetPresence(const std::string& shop, const std::string& payload, std::int64_t now_ms);
  // An empty payload clears a retained status (the printer is gone).
  void SetStatus(const std::string& shop, const std::string& printer, const std::string& payload,
                 std::int64_t now_ms);
  std::optional<bool> Online(const std::string& shop) const;
  // {"shop", "online", "agent", "seen", "printers": {name: status}}
  nlohmann::json Describe(const std::string& shop) const;
  nlohmann::json DescribeAll() const;

 private:
  struct Shop {
    std::optional<bool> online;
    nlohmann::json agent;  // the presence document as published
    std::optional<std::int64_t> seen_ms;
    std::map<std::string, nlohmann::json> printers;
  };
  nlohmann::json Describe(const std::string& name, const Shop& shop) const;

  mutable std::mutex mu_;
  std::map<std::string, Shop> shops_;
};

}  // namespace orvan::dispatch
