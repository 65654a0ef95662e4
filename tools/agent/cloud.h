// The agent on a broker (--mqtt): jobs from the shop's jobs topics go
// through the same checks and the same store as the API's, and every state
// of those jobs goes back on the shop's states topic; the agent's presence
// and each printer's status are retained beside them.
//
// The broker's acknowledgement of an incoming job proves nothing (the
// library sends it before the job is seen), so the agent's own word is the
// state "queued", published only once the job is committed. Its states are
// kept in the store until the broker acknowledges them, and published again
// after every connection, so that none is lost on the way back.
#pragma once

#include <cstddef>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "delivery.h"
#include "link_status.h"
#include "store.h"

namespace orvan::agent {

class AgentMetrics;

struct CloudOptions {
  std::string url;
  std::string shop;
  std::string shop_name;  // in the presence, for the cloud's alerts
  std::string ca_file, cert_file, key_file;
  std::string user, password_file;
  std::size_t max_body = 8u << 20;
  bool quiet = false;
  AgentMetrics* metrics = nullptr;  // told of the jobs refused at the door
  // Public key files whose signatures the agent requires on every job
  // (none: signed and unsigned jobs alike are taken), and how long it
  // remembers a printed job's key (--keep-days), which bounds how old a
  // signed job may be.
  std::vector<std::string> trust_keys;
  std::int64_t keep_ms = 0;
};

class CloudLink {
 public:
  // Null with *ERROR when the options are wrong (a bad URL, an unreadable
  // password file). Nothing connects yet.
  static std::unique_ptr<CloudLink> Create(Store& store, Delivery& delivery, const CloudOptions& options,
                                           std::string* error);
  ~CloudLink();
  CloudLink(const CloudLink&) = delete;
  CloudLink& operator=(const CloudLink&) = delete;

  // Connects (and keeps reconnecting) on threads of its own.
  bool Start(std::string* error);
  // Takes no more jobs, publishes what is waiting and the agent's presence
  // as offline (a clean disconnect sends no will), and disconnects; bounded.
  void Stop();
  // The broker link as /v1/health and the page show it.
  mqtt::LinkView Link() const;

  // The store's listener and the workers' printer listener: they only queue
  // the news, never wait for the network.
  void JobChanged(const Job& job);
  void PrinterChanged(const PrinterView& printer);
  // Whether the broker connection is up now.
  bool Connected() const;

 private:
  struct Impl;
  explicit CloudLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvan::agent
