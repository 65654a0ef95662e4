// The cloud protocol between a chain's dispatcher and each shop's agent,
// over MQTT: the topic names and the messages, as pure functions over text
// and bytes. Nothing here touches a socket or the broker library, so that
// the agent, the dispatcher, the tests and a fuzzer share one reading.
//
//   orvan/v1/shops/{shop}/printers/{printer}/jobs    cloud -> agent, QoS 1
//   orvan/v1/shops/{shop}/states                     agent -> cloud, QoS 1
//   orvan/v1/shops/{shop}/printers/{printer}/status  agent -> cloud, QoS 1, retained
//   orvan/v1/shops/{shop}/agent                      agent -> cloud, QoS 1, retained; the will
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::cloud {

// The largest job message: larger pictures belong in the receipt as a
// smaller image.
constexpr std::size_t kMaxJobPayload = 256 * 1024;
// The largest packet a client takes from the broker: a job over the limit
// above still arrives, and is rejected rather than dropped unseen.
constexpr std::size_t kMaxPacket = 1024 * 1024;
constexpr std::size_t kMaxKey = 200;
constexpr int kVersion = 1;

// A shop's or a printer's name: 1 to 64 letters, digits, '-', '_', '.'.
bool ValidName(std::string_view name);
// An idempotency key: 1 to 200 visible ASCII characters (the agent's
// Idempotency-Key header takes the same).
bool ValidKey(std::string_view key);

std::string JobsTopic(const std::string& shop, const std::string& printer);
std::string StatesTopic(const std::string& shop);
std::string StatusTopic(const std::string& shop, const std::string& printer);
std::string AgentTopic(const std::string& shop);
// Subscriptions: every printer's jobs of one shop (the agent's); every
// shop's states, presence and printer status (the dispatcher's).
std::string ShopJobsFilter(const std::string& shop);
std::string AllStatesFilter();
std::string AllAgentsFilter();
std::string AllStatusFilter();

enum class TopicKind { Jobs, States, Status, Agent };
struct Topic {
  TopicKind kind = TopicKind::Jobs;
  std::string shop;
  std::string printer;  // Jobs and Status only
};
// One of the four topics with valid names; false for anything else.
bool ParseTopic(std::string_view topic, Topic* out);

// RFC 3339 date-times: "2026-12-24T06:10:00Z", with or without a fraction
// (milliseconds kept, finer digits dropped) and with "Z" or an offset
// ("+01:00"). The result is Unix time in milliseconds. Strict: a calendar
// date that does not exist, a leap second, a missing part, are refused.
bool ParseRfc3339(std::string_view text, std::int64_t* ms);
// "2026-12-24T06:10:00.123Z" (UTC, milliseconds).
std::string FormatRfc3339(std::int64_t ms);
// The HTTP date: "Thu, 24 Dec 2026 18:30:00 GMT" (IMF-fixdate), its
// weekday the date's; a leap second reads as the last second of its minute.
bool ParseHttpDate(std::string_view text, std::int64_t* ms);
// What a job's Expires header may give: an RFC 3339 time or an HTTP date.
// Read without the C library's locale- and zone-dependent parsers.
bool ParseExpires(std::string_view text, std::int64_t* ms);

// Standard base64 with its padding, strictly: length a multiple of four,
// only the alphabet, '=' only at the end, no bits set past the data.
bool DecodeBase64(std::string_view text, std::string* out);
std::string EncodeBase64(std::string_view data);

// A job message, read.
struct JobMessage {
  std::string key;
  std::optional<std::int64_t> expires_ms;
  bool receipt = false;  // BODY is a receipt document (JSON text) or raw bytes
  std::string body;
};

// Reads a job message: {"v":1, "key":K, "expires":T, "receipt":{...}} or
// {"v":1, "key":K, "expires":T, "data_b64":"..."}; other members are
// ignored. False with *REASON (words a person reads) for a payload over
// kMaxJobPayload, not a JSON object, a version other than 1, a missing or
// bad key, a bad "expires", neither or both of "receipt" and "data_b64", a
// receipt that is no object, bad or empty base64. *KEY_SEEN is the key as
// the payload gives it when it is a string of at most 1024 bytes, so that a
// rejection can name it, and empty otherwise.
bool ParseJobMessage(std::string_view payload, JobMessage* out, std::string* key_seen, std::string* reason);
// The payload for a job (the dispatcher's side). RECEIPT_JSON must be a JSON
// object's text when RECEIPT is set.
std::string JobMessageJson(const JobMessage& job);

// A job's state as the agent reports it on the states topic. A job the
// agent did not store (rejected, or expired before it arrived) has no id,
// attempts or sent_once.
struct StateMessage {
  std::string key;  // empty: the message had no readable key (null)
  std::string printer;
  std::optional<std::int64_t> id;
  std::string state;  // queued held sending printed failed canceled expired rejected
  std::string reason;
  int attempts = 0;
  bool sent_once = false;
  std::int64_t updated_ms = 0;
};
std::string StateJson(const StateMessage& state);
bool ParseStateMessage(std::string_view payload, StateMessage* out, std::string* reason);
// States after which a job never changes again.
bool FinalState(std::string_view state);

// The agent's presence, retained; the will is the same with ONLINE false.
struct Presence {
  bool online = false;
  std::vector<std::string> printers;
  std::string version;
  std::string name;  // what staff call the shop; left out when empty
};
// A shop's name for people: empty, or up to 100 bytes without control
// characters.
bool ValidDisplayName(const std::string& name);
std::string PresenceJson(const Presence& presence);
bool ParsePresence(std::string_view payload, Presence* out, std::string* reason);

}  // namespace orvan::cloud
