// The dispatcher's outbox: one SQLite file (WAL, synchronous=FULL) holding
// every job posted to it, the message it publishes for the job, and the
// latest state its shop reported. A post is answered only once its job is
// on disk; writes waiting at the same moment share one commit.
#pragma once

#include <sqlite3.h>

#include "sqlite_store.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvan::dispatch {

// "pending" until the shop reports the job; then the shop's own word.
enum class State { Pending, Queued, Held, Sending, Printed, Failed, Rejected, Expired, Canceled };

const char* StateName(State state);
bool ParseState(const std::string& text, State* state);
// Printed, failed, rejected, expired and canceled: nothing changes them.
bool IsFinal(State state);

struct Job {
  std::int64_t id = 0;  // the dispatcher's own, for ordering only
  std::string shop, printer, key;
  State state = State::Pending;
  std::string reason;
  int attempts = 0;                     // the shop's sends of it
  bool sent_once = false;               // the shop's mark of a possible second copy
  std::optional<std::int64_t> shop_id;  // the job's id in the shop's agent
  std::optional<std::int64_t> shop_updated_ms;  // the time of the shop's latest record
  std::int64_t bytes = 0;               // the message's size
  std::optional<std::int64_t> expires_ms;
  std::int64_t created_ms = 0, updated_ms = 0;
  int publishes = 0;
  std::optional<std::int64_t> last_published_ms;
  std::optional<std::int64_t> next_publish_ms;  // none: not to be published again
  // Expired by the dispatcher, the shop having said nothing of it: the
  // shop's own later word replaces it, since a message already on its way
  // may have been taken in time.
  bool expired_here = false;
};

// A state record from the shop (orvan/v1/shops/{shop}/states).
struct StateRecord {
  std::string key;
  State state = State::Queued;
  std::string reason;
  std::optional<std::string> printer;
  std::optional<std::int64_t> id;
  std::optional<int> attempts;
  std::optional<bool> sent_once;
  std::optional<std::int64_t> updated_ms;
};

enum class Applied { Changed, Unchanged, Ignored, NotFound, StoreError };

// A publish made, to be recorded.
struct Publish {
  std::int64_t id = 0;
  std::int64_t at_ms = 0;
  std::optional<std::int64_t> next_ms;
};

constexpr int kSchemaVersion = 1;

class Store {
 public:
  // After each commit, on the committer's thread, each job it changed.
  using Listener = std::function<void(const Job&)>;

  // Null, with *error, when PATH cannot be opened, migrated, or is held by
  // another dispatcher.
  static std::unique_ptr<Store> Open(const std::string& path, std::string* error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void SetListener(Listener listener);

  // A new job with MESSAGE as what is published for it, due at NOW; or,
  // when SHOP already has KEY, that job and *created false.
  bool Add(const std::string& shop, const std::string& printer, const std::string& key, const std::string& message,
           std::optional<std::int64_t> expires_ms, std::int64_t now_ms, Job* job, bool* created, std::string* error);

  std::optional<Job> Get(const std::string& shop, const std::string& key);
  // Newest first; empty SHOP: every shop.
  std::vector<Job> List(const std::string& shop, std::optional<State> state, int limit);
  bool Message(std::int64_t id, std::string* message);

  // Pending jobs whose next publish is due at NOW, oldest due first.
  std::vector<Job> Due(std::int64_t now_ms, int limit);
  // The earliest next publish or expiry among pending jobs.
  std::optional<std::int64_t> NextWake();
  void RecordPublishes(const std::vector<Publish>& publishes);
  // Pending jobs past their expiry become expired; how many.
  int ExpireDue(std::int64_t now_ms);
  // Every job of SHOP still pending is due at NOW; with ASK_AGAIN also
  // those the shop holds unfinished (queued, held, sending), so that a
  // state record lost on the way is asked for again: the shop answers a
  // key it has with the job's current state, and stores nothing.
  int DueNow(const std::string& shop, std::int64_t now_ms, bool ask_again);
  // The same for every shop (the dispatcher's own connection is back).
  int AllDueNow(std::int64_t now_ms, bool ask_again);

  Applied Apply(const std::string& shop, const StateRecord& record, std::int64_t now_ms, Job* job);
  // Each (shop, record) in turn, in one commit: the shops' records arrive
  // by the thousand when a broker hands over what it held.
  std::vector<Applied> ApplyAll(const std::vector<std::pair<std::string, StateRecord>>& records, std::int64_t now_ms);

  // Jobs of each shop by state, for the shop list.
  std::vector<std::pair<std::string, std::vector<std::pair<State, std::int64_t>>>> Counts();

  // When the oldest job still pending was posted (for /metrics).
  std::optional<std::int64_t> OldestPendingMs();

  std::uint64_t Commits();

 private:
  Store(sqlite3* writer, sqlite3* reader, std::intptr_t lock);
  bool Write(std::function<bool(std::string*)> fn, std::string* error = nullptr);
  // The jobs a batch changed, read as committed; the events they make.
  std::function<void()> AfterCommit(const std::vector<std::int64_t>& changed);
  sqlite3_stmt* Statement(const std::string& sql);  // the writer's, prepared once
  sqlite3_stmt* ReadStatement(const std::string& sql);  // the reader's; under read_mu_
  std::vector<Job> ReadJobs(const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind);
  std::optional<Job> WriterJob(std::int64_t id);
  // Inside a write: one record applied.
  bool ApplyOne(const std::string& shop, const StateRecord& record, std::int64_t now_ms, Job* job, Applied* result,
                std::string* why);

  sqlite3* writer_;
  sqlite3* reader_;
  std::intptr_t lock_;
  sqlite::StatementCache statements_, read_statements_;
  std::mutex read_mu_;

  sqlite::Transactions transactions_;  // the writer's, for the group commit

  std::mutex mu_;
  Listener listener_;
  std::unique_ptr<service::GroupCommit> group_;
};

// The wait before the next publish of a job published PUBLISHES times:
// FIRST_MS, doubling, at most MAX_MS.
std::int64_t Backoff(int publishes, std::int64_t first_ms, std::int64_t max_ms);

std::int64_t NowMs();

}  // namespace orvan::dispatch
