#include "store_sqlite.h"

#include <algorithm>
#include <chrono>

#include "platform.h"
#include "sqlite_store.h"

namespace orvan::dispatch {
namespace platform = service::platform;
namespace {

using sqlite::BindMaybe;
using sqlite::BindText;
using sqlite::Exec;
using sqlite::MaybeInt;
using sqlite::OpenConnection;
using sqlite::Step;
using sqlite::Text;

const char* const kStateNames[] = {"pending", "queued",   "held",    "sending", "printed",
                                   "failed",  "rejected", "expired", "canceled"};

// One step per version, each run inside the transaction that opening runs.
const char* const kMigrations[] = {
    // 0 -> 1: the first release. Times are Unix milliseconds.
    "CREATE TABLE jobs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " shop TEXT NOT NULL,"
    " printer TEXT NOT NULL,"
    " key TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '',"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " sent_once INTEGER NOT NULL DEFAULT 0,"
    " shop_id INTEGER,"
    " shop_updated INTEGER,"
    " message BLOB NOT NULL,"
    " bytes INTEGER NOT NULL,"
    " expires INTEGER,"
    " created INTEGER NOT NULL,"
    " updated INTEGER NOT NULL,"
    " publishes INTEGER NOT NULL DEFAULT 0,"
    " last_published INTEGER,"
    " next_publish INTEGER,"
    " expired_here INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX jobs_by_key ON jobs(shop, key);"
    "CREATE INDEX jobs_by_shop ON jobs(shop, state, id);"
    "CREATE INDEX jobs_due ON jobs(next_publish) WHERE next_publish IS NOT NULL;"
    "CREATE INDEX jobs_expiring ON jobs(expires) WHERE state = 'pending' AND expires IS NOT NULL;",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion, "one step per version");

constexpr const char* kColumns =
    "id, shop, printer, key, state, reason, attempts, sent_once, shop_id, shop_updated, bytes, expires, created,"
    " updated, publishes, last_published, next_publish, expired_here";

Job JobFromRow(sqlite3_stmt* s) {
  Job j;
  j.id = sqlite3_column_int64(s, 0);
  j.shop = Text(s, 1);
  j.printer = Text(s, 2);
  j.key = Text(s, 3);
  ParseState(Text(s, 4), &j.state);
  j.reason = Text(s, 5);
  j.attempts = sqlite3_column_int(s, 6);
  j.sent_once = sqlite3_column_int(s, 7) != 0;
  j.shop_id = MaybeInt(s, 8);
  j.shop_updated_ms = MaybeInt(s, 9);
  j.bytes = sqlite3_column_int64(s, 10);
  j.expires_ms = MaybeInt(s, 11);
  j.created_ms = sqlite3_column_int64(s, 12);
  j.updated_ms = sqlite3_column_int64(s, 13);
  j.publishes = sqlite3_column_int(s, 14);
  j.last_published_ms = MaybeInt(s, 15);
  j.next_publish_ms = MaybeInt(s, 16);
  j.expired_here = sqlite3_column_int(s, 17) != 0;
  return j;
}

// How far along a job is, for two records stamped the same millisecond.
int Rank(State s) {
  switch (s) {
    case State::Pending:
      return 0;
    case State::Queued:
    case State::Held:
      return 1;
    case State::Sending:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

const char* StateName(State state) { return kStateNames[static_cast<int>(state)]; }

bool ParseState(const std::string& text, State* state) {
  for (int i = 0; i < static_cast<int>(sizeof kStateNames / sizeof kStateNames[0]); ++i) {
    if (text == kStateNames[i]) {
      *state = static_cast<State>(i);
      return true;
    }
  }
  return false;
}

bool IsFinal(State state) { return Rank(state) == 3; }

Applied JudgeRecord(const Job& j, const StateRecord& record, bool asking, Job* after) {
  // A record for another printer under this key is not about this job.
  if (record.printer && *record.printer != j.printer) return Applied::Ignored;
  // The shop's final word stands; an older record (one published again
  // after a reconnect, overtaken on the way) changes nothing.
  if (IsFinal(j.state) && !j.expired_here) return Applied::Ignored;
  if (j.shop_updated_ms && record.updated_ms &&
      (*record.updated_ms < *j.shop_updated_ms ||
       (*record.updated_ms == *j.shop_updated_ms && Rank(record.state) < Rank(j.state))))
    return Applied::Ignored;
  Job a = j;
  a.state = record.state;
  a.reason = record.reason;
  a.attempts = record.attempts.value_or(j.attempts);
  a.sent_once = record.sent_once.value_or(j.sent_once);
  if (record.id) a.shop_id = record.id;
  if (record.updated_ms) a.shop_updated_ms = record.updated_ms;
  a.expired_here = false;
  const bool publish_due = j.next_publish_ms && !(asking && !IsFinal(record.state));
  if (j.state == a.state && j.reason == a.reason && j.attempts == a.attempts && j.sent_once == a.sent_once &&
      j.shop_id == a.shop_id && !publish_due)
    return Applied::Unchanged;
  *after = a;
  return Applied::Changed;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<Store> Store::Open(const std::string& path, std::string* error) {
  return SqliteStore::Open(path, error);
}

std::int64_t Backoff(int publishes, std::int64_t first_ms, std::int64_t max_ms) {
  std::int64_t wait = first_ms;
  for (int i = 1; i < publishes && wait < max_ms; ++i) wait *= 2;
  return std::min(wait, max_ms);
}

std::unique_ptr<Store> SqliteStore::Open(const std::string& path, std::string* error) {
  // Two dispatchers on one file would each publish every job and race on
  // its record: the second refuses.
  bool another = false;
  std::string why;
  const platform::LockHandle lock = platform::Lock(path + ".lock", &another, &why);
  if (lock == platform::kNoLock) {
    if (error) *error = another ? path + ": another dispatcher has it open" : why;
    return nullptr;
  }
  sqlite3* writer = OpenConnection(path, error);
  sqlite3* reader = nullptr;
  bool ok = writer != nullptr;
  const int version = ok ? sqlite::SchemaVersion(writer) : -1;
  if (version > kSchemaVersion) {
    why = sqlite::TooNew(version, kSchemaVersion, "dispatcher");
    ok = false;
  }
  if (ok) {
    // WAL: the API reads while the committer writes. FULL: every commit's
    // log is synced, so an answered post survives a power cut.
    ok = sqlite::UseWal(writer);
    if (!ok) why = "cannot switch to WAL mode";
  }
  ok = ok && Exec(writer, "PRAGMA synchronous = FULL", &why) &&
       sqlite::Migrate(writer, kMigrations, kSchemaVersion, "dispatcher", nullptr, &why);
  if (ok) {
    reader = OpenConnection(path, &why);
    ok = reader != nullptr;
  }
  if (!ok) {
    if (error && writer) *error = path + ": " + why;
    sqlite3_close(reader);
    sqlite3_close(writer);
    platform::Unlock(lock);
    return nullptr;
  }
  return std::unique_ptr<Store>(new SqliteStore(writer, reader, lock));
}

SqliteStore::SqliteStore(sqlite3* writer, sqlite3* reader, std::intptr_t lock)
    : writer_(writer), reader_(reader), lock_(lock), statements_(writer), read_statements_(reader),
      transactions_(writer) {
  service::GroupCommit::Options options;
  options.after_commit = [this](const std::vector<std::int64_t>& changed) { return AfterCommit(changed); };
  group_ = std::make_unique<service::GroupCommit>(transactions_, std::move(options));
}

SqliteStore::~SqliteStore() {
  group_->Stop();
  statements_.Clear();
  read_statements_.Clear();
  transactions_.Clear();
  sqlite3_close(reader_);
  sqlite3_close(writer_);
  platform::Unlock(lock_);
}

void SqliteStore::SetListener(Listener listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listener_ = std::move(listener);
}

std::uint64_t SqliteStore::Commits() { return group_->Commits(); }

sqlite3_stmt* SqliteStore::Statement(const std::string& sql) { return statements_.Get(sql); }

sqlite3_stmt* SqliteStore::ReadStatement(const std::string& sql) { return read_statements_.Get(sql); }

bool SqliteStore::Write(std::function<bool(std::string*)> fn, std::string* error) { return group_->Apply(std::move(fn), error); }

std::function<void()> SqliteStore::AfterCommit(const std::vector<std::int64_t>& changed) {
  Listener listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listener = listener_;
  }
  if (!listener) return nullptr;
  // Read as committed, before anyone is told: a writer told its job is
  // done may change it again before the events go out.
  std::vector<std::int64_t> ids = changed;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Job> jobs;
  for (std::int64_t id : ids)
    if (auto j = WriterJob(id)) jobs.push_back(*j);
  return [listener = std::move(listener), jobs = std::move(jobs)] {
    for (const Job& j : jobs) listener(j);
  };
}

std::optional<Job> SqliteStore::WriterJob(std::int64_t id) {
  sqlite3_stmt* s = Statement(std::string("SELECT ") + kColumns + " FROM jobs WHERE id = ?1");
  if (!s) return std::nullopt;
  sqlite3_bind_int64(s, 1, id);
  std::optional<Job> job;
  if (sqlite3_step(s) == SQLITE_ROW) job = JobFromRow(s);
  sqlite3_reset(s);
  return job;
}

bool SqliteStore::Add(const std::string& shop, const std::string& printer, const std::string& key,
                const std::string& message, std::optional<std::int64_t> expires_ms, std::int64_t now_ms, Job* job,
                bool* created, std::string* error) {
  std::optional<Job> found;
  bool fresh = false;
  const bool ok = Write(
      [&](std::string* why) {
        sqlite3_stmt* find = Statement(std::string("SELECT ") + kColumns + " FROM jobs WHERE shop = ?1 AND key = ?2");
        if (!find) {
          *why = sqlite3_errmsg(writer_);
          return false;
        }
        BindText(find, 1, shop);
        BindText(find, 2, key);
        if (sqlite3_step(find) == SQLITE_ROW) {
          found = JobFromRow(find);
          sqlite3_reset(find);
          return true;
        }
        sqlite3_reset(find);
        sqlite3_stmt* insert = Statement(
            "INSERT INTO jobs (shop, printer, key, state, message, bytes, expires, created, updated, next_publish)"
            " VALUES (?1, ?2, ?3, 'pending', ?4, ?5, ?6, ?7, ?7, ?7)");
        if (!insert) {
          *why = sqlite3_errmsg(writer_);
          return false;
        }
        BindText(insert, 1, shop);
        BindText(insert, 2, printer);
        BindText(insert, 3, key);
        sqlite3_bind_blob64(insert, 4, message.data(), message.size(), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 5, static_cast<std::int64_t>(message.size()));
        BindMaybe(insert, 6, expires_ms);
        sqlite3_bind_int64(insert, 7, now_ms);
        const int rc = sqlite3_step(insert);
        sqlite3_reset(insert);
        if (rc != SQLITE_DONE) {
          *why = sqlite3_errmsg(writer_);
          return false;
        }
        Job made;
        made.id = sqlite3_last_insert_rowid(writer_);
        made.shop = shop;
        made.printer = printer;
        made.key = key;
        made.bytes = static_cast<std::int64_t>(message.size());
        made.expires_ms = expires_ms;
        made.created_ms = made.updated_ms = now_ms;
        made.next_publish_ms = now_ms;
        found = made;
        fresh = true;
        group_->Changed(made.id);
        return true;
      },
      error);
  if (!ok || !found) return false;
  *job = *found;
  *created = fresh;
  return true;
}

std::vector<Job> SqliteStore::ReadJobs(const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind) {
  std::vector<Job> jobs;
  std::lock_guard<std::mutex> lock(read_mu_);
  sqlite3_stmt* s = ReadStatement(sql);
  if (!s) return jobs;
  bind(s);
  while (sqlite3_step(s) == SQLITE_ROW) jobs.push_back(JobFromRow(s));
  // Reset at once: a statement left stepped holds its snapshot, and no
  // checkpoint can pass it.
  sqlite3_reset(s);
  return jobs;
}

std::optional<Job> SqliteStore::Get(const std::string& shop, const std::string& key) {
  auto jobs = ReadJobs(std::string("SELECT ") + kColumns + " FROM jobs WHERE shop = ?1 AND key = ?2",
                       [&](sqlite3_stmt* s) {
                         BindText(s, 1, shop);
                         BindText(s, 2, key);
                       });
  if (jobs.empty()) return std::nullopt;
  return jobs.front();
}

std::vector<Job> SqliteStore::List(const std::string& shop, std::optional<State> state, int limit) {
  const std::string sql = std::string("SELECT ") + kColumns + " FROM jobs WHERE (?1 = '' OR shop = ?1)" +
                          (state ? " AND state = ?2" : "") + " ORDER BY id DESC LIMIT ?3";
  return ReadJobs(sql, [&](sqlite3_stmt* s) {
    BindText(s, 1, shop);
    if (state) sqlite3_bind_text(s, 2, StateName(*state), -1, SQLITE_STATIC);
    sqlite3_bind_int(s, 3, limit);
  });
}

bool SqliteStore::Message(std::int64_t id, std::string* message) {
  std::lock_guard<std::mutex> lock(read_mu_);
  sqlite3_stmt* s = ReadStatement("SELECT message FROM jobs WHERE id = ?1");
  if (!s) return false;
  sqlite3_bind_int64(s, 1, id);
  const bool found = sqlite3_step(s) == SQLITE_ROW;
  if (found) {
    const void* blob = sqlite3_column_blob(s, 0);
    message->assign(static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
  }
  sqlite3_reset(s);
  return found;
}

std::vector<Job> SqliteStore::Due(std::int64_t now_ms, int limit) {
  return ReadJobs(std::string("SELECT ") + kColumns +
                      " FROM jobs WHERE next_publish IS NOT NULL AND next_publish <= ?1 ORDER BY next_publish, id LIMIT ?2",
                  [&](sqlite3_stmt* s) {
                    sqlite3_bind_int64(s, 1, now_ms);
                    sqlite3_bind_int(s, 2, limit);
                  });
}

std::optional<std::int64_t> SqliteStore::NextWake() {
  std::lock_guard<std::mutex> lock(read_mu_);
  sqlite3_stmt* s = ReadStatement(
      "SELECT min((SELECT min(next_publish) FROM jobs WHERE next_publish IS NOT NULL),"
      " (SELECT min(expires) FROM jobs WHERE state = 'pending' AND expires IS NOT NULL)),"
      " (SELECT min(next_publish) FROM jobs WHERE next_publish IS NOT NULL),"
      " (SELECT min(expires) FROM jobs WHERE state = 'pending' AND expires IS NOT NULL)");
  if (!s) return std::nullopt;
  std::optional<std::int64_t> at;
  if (sqlite3_step(s) == SQLITE_ROW) {
    // SQLite's two-argument min is null when either is: take the one there is.
    at = MaybeInt(s, 0);
    if (!at) at = MaybeInt(s, 1);
    if (!at) at = MaybeInt(s, 2);
  }
  sqlite3_reset(s);
  return at;
}

void SqliteStore::RecordPublishes(const std::vector<Publish>& publishes) {
  if (publishes.empty()) return;
  Write([&](std::string* why) {
    sqlite3_stmt* s = Statement(
        "UPDATE jobs SET publishes = publishes + 1, last_published = ?2,"
        " next_publish = CASE WHEN state = 'pending' THEN ?3 ELSE NULL END WHERE id = ?1");
    if (!s) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    for (const Publish& p : publishes) {
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, p.id);
      sqlite3_bind_int64(s, 2, p.at_ms);
      BindMaybe(s, 3, p.next_ms);
      if (sqlite3_step(s) != SQLITE_DONE) {
        *why = sqlite3_errmsg(writer_);
        sqlite3_reset(s);
        return false;
      }
      group_->Changed(p.id);
    }
    sqlite3_reset(s);
    return true;
  });
}

int SqliteStore::ExpireDue(std::int64_t now_ms) {
  {
    // Asked of the reader first: a write would cost a sync every round.
    std::lock_guard<std::mutex> lock(read_mu_);
    sqlite3_stmt* s = ReadStatement(
        "SELECT 1 FROM jobs WHERE state = 'pending' AND expires IS NOT NULL AND expires <= ?1 LIMIT 1");
    if (!s) return 0;
    sqlite3_bind_int64(s, 1, now_ms);
    const bool any = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_reset(s);
    if (!any) return 0;
  }
  int expired = 0;
  Write([&](std::string* why) {
    sqlite3_stmt* find = Statement("SELECT id FROM jobs WHERE state = 'pending' AND expires IS NOT NULL AND expires <= ?1");
    sqlite3_stmt* set = Statement(
        "UPDATE jobs SET state = 'expired', reason = 'expired before its shop confirmed it', next_publish = NULL,"
        " expired_here = 1, updated = ?2 WHERE id = ?1 AND state = 'pending'");
    if (!find || !set) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    sqlite3_bind_int64(find, 1, now_ms);
    std::vector<std::int64_t> ids;
    while (sqlite3_step(find) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(find, 0));
    sqlite3_reset(find);
    for (std::int64_t id : ids) {
      sqlite3_reset(set);
      sqlite3_bind_int64(set, 1, id);
      sqlite3_bind_int64(set, 2, now_ms);
      if (sqlite3_step(set) != SQLITE_DONE) {
        *why = sqlite3_errmsg(writer_);
        sqlite3_reset(set);
        return false;
      }
      group_->Changed(id);
      ++expired;
    }
    sqlite3_reset(set);
    return true;
  });
  return expired;
}

int SqliteStore::DueNow(const std::string& shop, std::int64_t now_ms, bool ask_again) {
  int n = 0;
  Write([&](std::string* why) {
    // A job past its expiry is not asked for again: the shop would say
    // nothing new of one it has, and must not take one it has not.
    sqlite3_stmt* s = Statement(
        "UPDATE jobs SET next_publish = ?2 WHERE (?1 = '' OR shop = ?1) AND (next_publish IS NULL OR next_publish > ?2)"
        " AND (state = 'pending' OR (?3 AND state IN ('queued', 'held', 'sending')))"
        " AND (expires IS NULL OR expires > ?2)");
    if (!s) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    BindText(s, 1, shop);
    sqlite3_bind_int64(s, 2, now_ms);
    sqlite3_bind_int(s, 3, ask_again ? 1 : 0);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    n = sqlite3_changes(writer_);
    return true;
  });
  return n;
}

int SqliteStore::AllDueNow(std::int64_t now_ms, bool ask_again) { return DueNow("", now_ms, ask_again); }

bool SqliteStore::ApplyOne(const std::string& shop, const StateRecord& record, std::int64_t now_ms, Job* job,
                     Applied* result, std::string* why) {
  sqlite3_stmt* find = Statement(std::string("SELECT ") + kColumns + " FROM jobs WHERE shop = ?1 AND key = ?2");
  if (!find) {
    *why = sqlite3_errmsg(writer_);
    return false;
  }
  BindText(find, 1, shop);
  BindText(find, 2, record.key);
  if (sqlite3_step(find) != SQLITE_ROW) {
    sqlite3_reset(find);
    *result = Applied::NotFound;
    return true;
  }
  const Job j = JobFromRow(find);
  sqlite3_reset(find);
  *job = j;
  Job after;
  *result = JudgeRecord(j, record, false, &after);
  if (*result != Applied::Changed) return true;
  // Any word from the shop means it has the message: no more publishes.
  sqlite3_stmt* set = Statement(
      "UPDATE jobs SET state = ?2, reason = ?3, attempts = ?4, sent_once = ?5, shop_id = ?6, shop_updated = ?7,"
      " next_publish = NULL, expired_here = 0, updated = ?8 WHERE id = ?1");
  if (!set) {
    *why = sqlite3_errmsg(writer_);
    return false;
  }
  sqlite3_bind_int64(set, 1, j.id);
  sqlite3_bind_text(set, 2, StateName(after.state), -1, SQLITE_STATIC);
  BindText(set, 3, after.reason);
  sqlite3_bind_int(set, 4, after.attempts);
  sqlite3_bind_int(set, 5, after.sent_once ? 1 : 0);
  BindMaybe(set, 6, after.shop_id);
  BindMaybe(set, 7, after.shop_updated_ms);
  sqlite3_bind_int64(set, 8, now_ms);
  const int rc = sqlite3_step(set);
  sqlite3_reset(set);
  if (rc != SQLITE_DONE) {
    *why = sqlite3_errmsg(writer_);
    return false;
  }
  after.next_publish_ms.reset();
  after.updated_ms = now_ms;
  *job = after;
  group_->Changed(j.id);
  *result = Applied::Changed;
  return true;
}

Applied SqliteStore::Apply(const std::string& shop, const StateRecord& record, std::int64_t now_ms, Job* job) {
  Applied result = Applied::StoreError;
  const bool ok = Write([&](std::string* why) { return ApplyOne(shop, record, now_ms, job, &result, why); });
  return ok ? result : Applied::StoreError;
}

std::vector<Applied> SqliteStore::ApplyAll(const std::vector<std::pair<std::string, StateRecord>>& records,
                                     std::int64_t now_ms) {
  std::vector<Applied> results(records.size(), Applied::StoreError);
  const bool ok = Write([&](std::string* why) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      Job job;
      if (!ApplyOne(records[i].first, records[i].second, now_ms, &job, &results[i], why)) return false;
    }
    return true;
  });
  if (!ok) std::fill(results.begin(), results.end(), Applied::StoreError);
  return results;
}

std::vector<std::pair<std::string, std::vector<std::pair<State, std::int64_t>>>> SqliteStore::Counts() {
  std::vector<std::pair<std::string, std::vector<std::pair<State, std::int64_t>>>> out;
  std::lock_guard<std::mutex> lock(read_mu_);
  sqlite3_stmt* s = ReadStatement("SELECT shop, state, count(*) FROM jobs GROUP BY shop, state ORDER BY shop, state");
  if (!s) return out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    const std::string shop = Text(s, 0);
    State state = State::Pending;
    ParseState(Text(s, 1), &state);
    if (out.empty() || out.back().first != shop) out.emplace_back(shop, std::vector<std::pair<State, std::int64_t>>());
    out.back().second.emplace_back(state, sqlite3_column_int64(s, 2));
  }
  sqlite3_reset(s);
  return out;
}

std::optional<std::int64_t> SqliteStore::OldestPendingMs() {
  std::lock_guard<std::mutex> lock(read_mu_);
  // Every pending job has its next publish set: the due index finds them.
  sqlite3_stmt* s = ReadStatement("SELECT min(created) FROM jobs WHERE next_publish IS NOT NULL AND state = 'pending'");
  if (!s) return std::nullopt;
  std::optional<std::int64_t> oldest;
  if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL) oldest = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  return oldest;
}

}  // namespace orvan::dispatch
