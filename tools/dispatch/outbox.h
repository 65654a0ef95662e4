// The outbox's worker: publishes each job until its shop reports it, with
// backoff, at once when the shop comes online and when the dispatcher's own
// connection returns; expires the jobs no shop confirmed in time; and turns
// the shops' messages into records.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shops.h"
#include "store.h"

namespace orvan::dispatch {

class DispatchMetrics;

struct OutboxOptions {
  std::int64_t first_ms = 5000;  // the wait after a job's first publish
  std::int64_t max_ms = 60000;   // the longest wait between publishes
  int batch = 256;               // publishes between two records of them
  DispatchMetrics* metrics = nullptr;  // told of each publish after a job's first
};

// Publishes PAYLOAD to TOPIC at QoS 1, with the message-expiry interval
// when EXPIRY_S is set; false when it could not be handed to the client.
using PublishFn = std::function<bool(const std::string& topic, const std::string& payload,
                                     std::optional<std::uint32_t> expiry_s)>;

// A state record's payload as the shop publishes it. False, with *WHY,
// for anything else.
bool ParseStateRecord(const std::string& payload, StateRecord* record, std::string* why);

// The MQTT message-expiry interval for a job expiring at EXPIRES_MS, seen
// at NOW_MS: the seconds left, rounded up, at least 1; none without expiry.
std::optional<std::uint32_t> ExpiryInterval(std::optional<std::int64_t> expires_ms, std::int64_t now_ms);

class Outbox {
 public:
  // ON_SHOP is told of every change of a shop's presence or printers.
  Outbox(Store& store, Shops& shops, OutboxOptions options, PublishFn publish,
         std::function<void(const std::string& shop)> on_shop);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void Start();
  void Stop();
  // A new job is due.
  void Wake();
  // The dispatcher's connection to the broker. Once it is back, every job
  // not yet final is published again: the broker may have lost both the
  // jobs and the shops' answers.
  void Connected(bool up);
  // A message on one of the subscribed topics; queued, and handled in the
  // order of arrival on a thread of the outbox's own, since the client's
  // network thread must not wait for the disk.
  void OnMessage(const std::string& topic, const std::string& payload);
  // Waits until every message queued so far is handled (tests).
  void Drain();

  std::uint64_t publishes() const;
  std::uint64_t refused_records() const;

 private:
  void Loop();
  void PublishDue();
  void InboxLoop();
  void Handle(std::vector<std::pair<std::string, std::string>>& messages);

  Store& store_;
  Shops& shops_;
  const OutboxOptions options_;
  PublishFn publish_;
  std::function<void(const std::string&)> on_shop_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool woken_ = false, stop_ = false, connected_ = false;
  std::uint64_t publishes_ = 0, refused_ = 0;
  std::thread thread_;

  std::mutex inbox_mu_;
  std::condition_variable inbox_cv_, handled_cv_;
  std::vector<std::pair<std::string, std::string>> inbox_;
  std::uint64_t received_ = 0, handled_ = 0;
  bool inbox_stop_ = false;
  std::thread inbox_thread_;
};

}  // namespace orvan::dispatch
