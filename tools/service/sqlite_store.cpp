#include "sqlite_store.h"

namespace orvan::sqlite {

bool Exec(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error) *error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

std::string Text(sqlite3_stmt* s, int column) {
  const unsigned char* t = sqlite3_column_text(s, column);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
           : std::string();
}

std::optional<std::int64_t> MaybeInt(sqlite3_stmt* s, int column) {
  if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, column);
}

void BindMaybe(sqlite3_stmt* s, int index, const std::optional<std::int64_t>& v) {
  if (v)
    sqlite3_bind_int64(s, index, *v);
  else
    sqlite3_bind_null(s, index);
}

void BindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Step(sqlite3_stmt* s) {
  if (!s) return;
  sqlite3_step(s);
  sqlite3_reset(s);
}

OneShot::OneShot(sqlite3* db, const std::string& sql) {
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
}

OneShot::~OneShot() { sqlite3_finalize(s_); }

sqlite3_stmt* StatementCache::Get(const std::string& sql) {
  for (auto& s : statements_) {
    if (s.first == sql) {
      sqlite3_reset(s.second);
      sqlite3_clear_bindings(s.second);
      return s.second;
    }
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) return nullptr;
  statements_.emplace_back(sql, s);
  return s;
}

void StatementCache::Clear() {
  for (auto& s : statements_) sqlite3_finalize(s.second);
  statements_.clear();
}

sqlite3* OpenConnection(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  // Each connection is used by one thread at a time (a committer's, or a
  // reader's under its lock): SQLite's own mutexes would only cost.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

int SchemaVersion(sqlite3* db) {
  OneShot s(db, "PRAGMA user_version");
  return s.get() && sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : -1;
}

std::string TooNew(int version, int latest, const char* owner) {
  return "the database has schema version " + std::to_string(version) + ", newer than this " + owner + "'s " +
         std::to_string(latest);
}

bool UseWal(sqlite3* db) {
  OneShot s(db, "PRAGMA journal_mode = WAL");
  return s.get() && sqlite3_step(s.get()) == SQLITE_ROW && Text(s.get(), 0) == "wal";
}

bool Migrate(sqlite3* db, const char* const* steps, int latest, const char* owner,
             const std::function<bool(sqlite3*, std::string*)>& after, std::string* error) {
  if (!Exec(db, "BEGIN IMMEDIATE", error)) return false;
  const int version = SchemaVersion(db);
  std::string why;
  bool ok = true;
  if (version < 0) {
    why = "cannot read the schema version";
    ok = false;
  } else if (version > latest) {
    why = TooNew(version, latest, owner);
    ok = false;
  }
  for (int v = version; ok && v < latest; ++v) {
    if (!Exec(db, steps[v], &why)) {
      why = "migration to version " + std::to_string(v + 1) + ": " + why;
      ok = false;
    }
  }
  if (ok && version != latest) {
    const std::string set = "PRAGMA user_version = " + std::to_string(latest);
    ok = Exec(db, set.c_str(), &why);
  }
  if (ok && after) ok = after(db, &why);
  if (ok && Exec(db, "COMMIT", &why)) return true;
  Exec(db, "ROLLBACK", nullptr);
  if (error) *error = why;
  return false;
}

namespace {
sqlite3_stmt* Prepared(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  return s;
}
}  // namespace

Transactions::Transactions(sqlite3* writer)
    : db_(writer),
      savepoint_(Prepared(writer, "SAVEPOINT op")),
      undo_(Prepared(writer, "ROLLBACK TO op")),
      release_(Prepared(writer, "RELEASE op")) {}

Transactions::~Transactions() { Clear(); }

void Transactions::Clear() {
  for (sqlite3_stmt** s : {&savepoint_, &undo_, &release_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
}

bool Transactions::Begin(std::string* error) { return Exec(db_, "BEGIN IMMEDIATE", error); }
bool Transactions::Commit(std::string* error) { return Exec(db_, "COMMIT", error); }
void Transactions::Rollback() { Exec(db_, "ROLLBACK", nullptr); }
void Transactions::Savepoint() { Step(savepoint_); }
void Transactions::UndoToSavepoint() { Step(undo_); }
void Transactions::ReleaseSavepoint() { Step(release_); }

}  // namespace orvan::sqlite
