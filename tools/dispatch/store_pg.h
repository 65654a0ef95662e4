// The outbox store on PostgreSQL, shared by several dispatchers: any of
// them takes any post, each printer's pending jobs are published by the one
// dispatcher that holds the printer's lease (claimed with FOR UPDATE SKIP
// LOCKED, taken over once it runs out), every commit is announced to all of
// them (LISTEN/NOTIFY), and numbered migrations run at start under an
// advisory lock. Through libpq.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store.h"

namespace orvan::dispatch {

struct PgOptions {
  std::string url;                // postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE[?...]
  std::int64_t lease_ms = 10000;  // how long a claim of a printer lasts unrenewed
  // The wait before a job the shop holds unfinished (queued, held,
  // sending) is asked for again, doubling to MAX_MS: a record handed to a
  // dispatcher that died is never applied, and the shop answers again.
  std::int64_t ask_first_ms = 5000, ask_max_ms = 60000;
};

// URL as it may be shown: its password left out.
std::string RedactedUrl(const std::string& url);

// Null, with *error (one line, never the password), for a malformed URL,
// a database that cannot be reached, a refused login, a missing database
// or a schema newer than this build; within some 10 s.
std::unique_ptr<Store> OpenPgStore(const PgOptions& options, std::string* error);

// The schema version this build writes.
constexpr int kPgSchemaVersion = 1;

}  // namespace orvan::dispatch
