// What the agent's job store and the dispatcher's outbox do alike with
// SQLite: their connections, their statements, the numbered steps that
// take an older file to the schema a build writes, and the transactions
// their group commit runs.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "group_commit.h"

namespace orvan::sqlite {

bool Exec(sqlite3* db, const char* sql, std::string* error);

// A column as text: empty for NULL.
std::string Text(sqlite3_stmt* s, int column);
std::optional<std::int64_t> MaybeInt(sqlite3_stmt* s, int column);
void BindMaybe(sqlite3_stmt* s, int index, const std::optional<std::int64_t>& v);
void BindText(sqlite3_stmt* s, int index, const std::string& text);

// Runs a prepared statement that returns no rows, and resets it.
void Step(sqlite3_stmt* s);

// A statement prepared for one use and finalized on every path.
class OneShot {
 public:
  OneShot(sqlite3* db, const std::string& sql);
  ~OneShot();
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Statements of one connection, each prepared once: a query parsed again at
// every job costs more than the query itself. Not locked: its connection's
// user keeps it to one thread at a time.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // SQL's statement, reset and its bindings cleared; null when it cannot
  // be prepared.
  sqlite3_stmt* Get(const std::string& sql);
  // Finalizes them all: before the connection closes, which it cannot
  // while one is left.
  void Clear();

 private:
  sqlite3* db_;
  std::vector<std::pair<std::string, sqlite3_stmt*>> statements_;
};

// PATH opened read-write (created if missing) for use by one thread at a
// time, waiting up to five seconds for a lock; null with *error when not.
sqlite3* OpenConnection(const std::string& path, std::string* error);

// The file's user_version; -1 when it cannot be read.
int SchemaVersion(sqlite3* db);
// Why a file of schema VERSION is refused by OWNER ("agent"), whose own is
// LATEST.
std::string TooNew(int version, int latest, const char* owner);

// Switches DB to WAL mode; false when SQLite would not.
bool UseWal(sqlite3* db);

// Takes DB from its version to LATEST in one transaction, STEPS[n] taking
// it from n to n + 1, so that a crash half-way, or a failed step, leaves the
// old version. AFTER, when given, runs in the same transaction once the
// schema is current. A file newer than LATEST is refused (TooNew, OWNER).
bool Migrate(sqlite3* db, const char* const* steps, int latest, const char* owner,
             const std::function<bool(sqlite3*, std::string*)>& after, std::string* error);

// The group commit's transactions on a writer connection: BEGIN IMMEDIATE,
// so that a batch never fails half-way on a lock it could not upgrade.
class Transactions final : public service::Transactions {
 public:
  explicit Transactions(sqlite3* writer);
  ~Transactions() override;
  Transactions(const Transactions&) = delete;
  Transactions& operator=(const Transactions&) = delete;
  bool Begin(std::string* error) override;
  bool Commit(std::string* error) override;
  void Rollback() override;
  void Savepoint() override;
  void UndoToSavepoint() override;
  void ReleaseSavepoint() override;
  // Finalizes its statements: before the connection closes.
  void Clear();

 private:
  sqlite3* db_;
  sqlite3_stmt* savepoint_ = nullptr;
  sqlite3_stmt* undo_ = nullptr;
  sqlite3_stmt* release_ = nullptr;
};

}  // namespace orvan::sqlite
