// Signed job messages (v 2): what a chain's dispatcher signs and a shop's
// agent checks, so that whoever holds the broker can delay a job but never
// print one. The signed bytes are one canonical text built from the
// message's own fields (docs/cloud.md gives it byte for byte); the body is
// covered by the SHA-256 of its bytes exactly as they stand in the message,
// which is why the reader below finds the raw span of each member.
//
// Everything here is a pure function over bytes (the hash and the
// signature come from OpenSSL's libcrypto, through job_keys.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_protocol.h"

namespace orvan::cloud {

class TrustedKeys;

constexpr int kSignedVersion = 2;
// The first line of every signed text: a signature made for anything else
// (another program's, another format's) can never be one of ours.
constexpr std::string_view kSignatureContext = "orvan-cloud-job";
constexpr std::size_t kSignatureBytes = 64;
// How far ahead of the agent's clock a job may have been issued.
constexpr std::int64_t kClockAllowanceMs = 5 * 60 * 1000;

// ---- the raw members of one JSON object

struct JsonMember {
  std::string_view name;   // between its quotes, escapes as written
  std::string_view value;  // the value's bytes, from its first to its last
};
// Reads TEXT as one JSON object (white space around it allowed) and gives
// each top-level member's name and value as the byte spans they occupy in
// TEXT, in order, duplicates kept. Checks the JSON grammar throughout,
// without recursion (any depth); false for anything else. The spans point
// into TEXT.
bool ScanObjectMembers(std::string_view text, std::vector<JsonMember>* members);

// ---- the signed text

struct SignedFields {
  std::string shop, printer, key;
  std::string expires;  // the message's text; empty when it has none
  std::string issued;   // the message's text
  std::string kid;
  bool receipt = false;  // BODY is the receipt value's JSON, or the data_b64 text
  std::string body;      // exactly as it stands in the message
};

// The bytes that are signed: the context, the version, the fields one per
// line, and the SHA-256 of the body in lower-case hex.
std::string CanonicalBytes(const SignedFields& fields);
std::string Sha256Hex(std::string_view data);

// The fields a dispatcher signs for JOB to SHOP's PRINTER, issued at
// ISSUED_MS: the times as FormatRfc3339 writes them, a receipt's body as
// JobMessageJson would write it (compact), raw bytes as their base64.
SignedFields FieldsForJob(const std::string& shop, const std::string& printer, const JobMessage& job,
                          std::int64_t issued_ms, const std::string& kid);

// A v2 message for FIELDS and SIGNATURE (64 bytes): the members in the
// documented order, the body as it is.
std::string SignedMessageJson(const SignedFields& fields, std::string_view signature);

// A v2 message, read but not yet checked against any key.
struct SignedJob {
  SignedFields fields;
  std::int64_t issued_ms = 0;
  std::string signature;  // 64 bytes
  JobMessage job;         // what the agent stores when the checks pass
};

// Reads a v2 message strictly: every member the format names and no other,
// none twice, names written without escapes, data_b64 without escapes, sig
// standard base64 of exactly 64 bytes. False with *REASON otherwise.
bool ParseSignedJobMessage(std::string_view payload, SignedJob* out, std::string* reason);

// ---- the agent's intake

// What the agent holds its jobs to: with no trusted key (TRUST null or
// empty), v1 and v2 messages are both taken as they are; with one or more,
// only a v2 message signed by one of them, for this topic, issued within
// the agent's memory and not ahead of its clock.
struct IntakeRules {
  const TrustedKeys* trust = nullptr;
  std::int64_t keep_ms = 0;  // how long the agent remembers a printed job's key
};

// A job message that came on TOPIC (a jobs topic) at NOW_MS: its job, or
// false with *REASON. A refusal by a signature rule gives a reason that
// starts with its code and a colon: "signature:", "unknown-key:",
// "wrong-shop:", "too-old:", "clock:". *KEY_SEEN as ParseJobMessage gives it.
bool ReadJobMessage(std::string_view payload, const Topic& topic, const IntakeRules& rules, std::int64_t now_ms,
                    JobMessage* out, std::string* key_seen, std::string* reason);

// The code a reason from ReadJobMessage starts with, or "" for another
// refusal.
std::string_view RefusalCode(std::string_view reason);

}  // namespace orvan::cloud
