// The outbox store on SQLite: one file (WAL, synchronous=FULL) for one
// dispatcher, whose lock file keeps a second one off it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "group_commit.h"
#include "sqlite_store.h"
#include "store.h"

namespace orvan::dispatch {

constexpr int kSchemaVersion = 1;

class SqliteStore final : public Store {
 public:
  // Null, with *error, when PATH cannot be opened, migrated, or is held by
  // another dispatcher.
  static std::unique_ptr<Store> Open(const std::string& path, std::string* error);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // The Store interface (store.h).
  void SetListener(Listener listener) override;

  bool Add(const std::string& shop, const std::string& printer, const std::string& key, const std::string& message,
           std::optional<std::int64_t> expires_ms, std::int64_t now_ms, Job* job, bool* created, std::string* error) override;

  std::optional<Job> Get(const std::string& shop, const std::string& key) override;
  std::vector<Job> List(const std::string& shop, std::optional<State> state, int limit) override;
  bool Message(std::int64_t id, std::string* message) override;

  std::vector<Job> Due(std::int64_t now_ms, int limit) override;
  std::optional<std::int64_t> NextWake() override;
  void RecordPublishes(const std::vector<Publish>& publishes) override;
  int ExpireDue(std::int64_t now_ms) override;
  int DueNow(const std::string& shop, std::int64_t now_ms, bool ask_again) override;
  int AllDueNow(std::int64_t now_ms, bool ask_again) override;

  Applied Apply(const std::string& shop, const StateRecord& record, std::int64_t now_ms, Job* job) override;
  std::vector<Applied> ApplyAll(const std::vector<std::pair<std::string, StateRecord>>& records, std::int64_t now_ms) override;

  std::vector<std::pair<std::string, std::vector<std::pair<State, std::int64_t>>>> Counts() override;

  std::optional<std::int64_t> OldestPendingMs() override;
  std::uint64_t Commits() override;

 private:
  SqliteStore(sqlite3* writer, sqlite3* reader, std::intptr_t lock);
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

}  // namespace orvan::dispatch
