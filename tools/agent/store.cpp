#include "store.h"

#include "platform.h"
#include "sqlite_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

namespace orvan::agent {
namespace platform = service::platform;
namespace {

using sqlite::BindMaybe;
using sqlite::BindText;
using sqlite::Exec;
using sqlite::MaybeInt;
using sqlite::OneShot;
using sqlite::OpenConnection;
using sqlite::Step;
using sqlite::Text;

const char* const kStateNames[] = {"queued", "held", "sending", "printed", "failed", "canceled", "expired"};

// Each step takes the file from version N to N + 1, inside the one
// transaction that opening runs, so a crash half-way leaves the old version.
// A new file takes every step from 0, the same path an old file takes.
const char* const kMigrations[] = {
    // 0 -> 1: the first release. Times in whole seconds.
    "CREATE TABLE jobs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " printer TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '',"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " data BLOB NOT NULL,"
    " created INTEGER NOT NULL,"
    " updated INTEGER NOT NULL);"
    "CREATE INDEX jobs_by_printer ON jobs(printer, state, id);",
    // 1 -> 2: milliseconds (two jobs in one second must keep their order in
    // a listing by time too), the size kept beside the bytes so that
    // listings never read them, the idempotency key, and the mark of a send
    // that a fault or a crash interrupted.
    "UPDATE jobs SET created = created * 1000, updated = updated * 1000;"
    "ALTER TABLE jobs ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0;"
    "UPDATE jobs SET bytes = length(data);"
    "ALTER TABLE jobs ADD COLUMN sent_once INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE jobs ADD COLUMN idempotency_key TEXT;"
    "CREATE UNIQUE INDEX jobs_by_key ON jobs(printer, idempotency_key) WHERE idempotency_key IS NOT NULL;",
    // 2 -> 3: jobs from the broker. Where each came from, the time after
    // which it is not sent, and for the broker's jobs the version of their
    // state and the last version the broker acknowledged: the trigger
    // counts every change, whichever statement makes it, so that no move
    // can forget to.
    "ALTER TABLE jobs ADD COLUMN via TEXT NOT NULL DEFAULT 'http';"
    "ALTER TABLE jobs ADD COLUMN expires INTEGER;"
    "ALTER TABLE jobs ADD COLUMN state_seq INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE jobs ADD COLUMN state_acked INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX jobs_unacked ON jobs(id) WHERE via = 'mqtt' AND state_acked < state_seq;"
    "CREATE INDEX jobs_expiring ON jobs(printer, expires) WHERE expires IS NOT NULL;"
    "CREATE TRIGGER jobs_state_seq AFTER UPDATE OF state, reason, sent_once ON jobs"
    " WHEN NEW.via = 'mqtt' AND (NEW.state IS NOT OLD.state OR NEW.reason IS NOT OLD.reason"
    " OR NEW.sent_once IS NOT OLD.sent_once)"
    " BEGIN UPDATE jobs SET state_seq = OLD.state_seq + 1 WHERE id = NEW.id; END;",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion, "one step per version");

constexpr const char* kJobColumns =
    "id, printer, state, reason, attempts, bytes, created, updated, sent_once, idempotency_key, via, expires,"
    " state_seq, state_acked";

Job JobFromRow(sqlite3_stmt* s) {
  Job j;
  j.id = sqlite3_column_int64(s, 0);
  j.printer = Text(s, 1);
  ParseJobState(Text(s, 2), &j.state);
  j.reason = Text(s, 3);
  j.attempts = sqlite3_column_int(s, 4);
  j.bytes = sqlite3_column_int64(s, 5);
  j.created_ms = sqlite3_column_int64(s, 6);
  j.updated_ms = sqlite3_column_int64(s, 7);
  j.sent_once = sqlite3_column_int(s, 8) != 0;
  if (sqlite3_column_type(s, 9) != SQLITE_NULL) j.idempotency_key = Text(s, 9);
  j.via = Text(s, 10);
  j.expires_ms = MaybeInt(s, 11);
  j.state_seq = sqlite3_column_int64(s, 12);
  j.state_acked = sqlite3_column_int64(s, 13);
  return j;
}

// A job found half-sent may have reached the paper: its next send is a
// second copy, and the record says so.
bool MarkHalfSent(sqlite3* db, std::string* why) {
  return Exec(db, "UPDATE jobs SET sent_once = 1 WHERE state = 'sending'", why);
}

}  // namespace

const char* StateName(JobState state) { return kStateNames[static_cast<int>(state)]; }

bool ParseJobState(const std::string& text, JobState* state) {
  for (int i = 0; i < static_cast<int>(sizeof kStateNames / sizeof kStateNames[0]); ++i) {
    if (text == kStateNames[i]) {
      *state = static_cast<JobState>(i);
      return true;
    }
  }
  return false;
}

std::int64_t Store::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Rfc3339(std::int64_t ms) {
  std::tm tm = {};
  platform::UtcCalendar(ms / 1000, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// How long a lazy write (a job marked printed) may wait for company.
constexpr int kLazyMs = 2;

// Enough that the workers of a small fleet and a page or two rarely wait.
constexpr std::size_t kReaders = 6;

struct Reader {
  explicit Reader(sqlite3* connection) : db(connection), statements(connection) {}
  sqlite3* db;
  std::mutex mu;
  sqlite::StatementCache statements;
};

Store::Reading::Reading(Store& store) {
  // A free one if there is one; else wait for one, taken in turn.
  for (auto& r : store.readers_) {
    std::unique_lock<std::mutex> lock(r->mu, std::try_to_lock);
    if (lock.owns_lock()) {
      reader_ = r.get();
      lock_ = std::move(lock);
      return;
    }
  }
  reader_ = store.readers_[store.next_reader_.fetch_add(1) % store.readers_.size()].get();
  lock_ = std::unique_lock<std::mutex>(reader_->mu);
}

sqlite3* Store::Reading::db() const { return reader_->db; }

sqlite3_stmt* Store::Reading::Prepare(const std::string& sql) {
  sqlite3_stmt* found = reader_->statements.Get(sql);
  if (!found) return nullptr;
  used_.push_back(found);
  return found;
}

Store::Reading::~Reading() {
  // Reset before the reader is free again: a statement left stepped holds
  // its snapshot, and no checkpoint can pass it.
  for (sqlite3_stmt* st : used_) sqlite3_reset(st);
}

std::unique_ptr<Store> Store::Open(const std::string& path, std::string* error) {
  // Two agents on one file would each print every job: the second refuses.
  const std::string lock_path = path + ".lock";
  bool another = false;
  std::string lock_error;
  const platform::LockHandle lock_fd = platform::Lock(lock_path, &another, &lock_error);
  if (lock_fd == platform::kNoLock) {
    if (error) *error = another ? path + ": another agent has it open" : lock_error;
    return nullptr;
  }
  sqlite3* writer = OpenConnection(path, error);
  if (!writer) {
    platform::Unlock(lock_fd);
    return nullptr;
  }
  std::string why;
  bool ok = true;
  {
    // A newer agent's database is refused before anything is written to it,
    // the journal mode included, so that the newer agent finds it as it was.
    const int version = sqlite::SchemaVersion(writer);
    if (version > kSchemaVersion) {
      why = sqlite::TooNew(version, kSchemaVersion, "agent");
      ok = false;
    }
  }
  if (ok) {
    // WAL lets the API read while the committer writes; FULL syncs the log
    // at every commit, so an answered post survives a power cut.
    ok = sqlite::UseWal(writer);
    if (!ok) why = "cannot switch to WAL mode: " + std::string(sqlite3_errmsg(writer));
  }
  // The log is copied into the database by a thread of its own, never by a
  // commit: a checkpoint syncs the database file too, and a post or a send
  // waiting behind it would wait for that as well.
  ok = ok && Exec(writer, "PRAGMA synchronous = FULL", &why) && Exec(writer, "PRAGMA wal_autocheckpoint = 0", &why) &&
       sqlite::Migrate(writer, kMigrations, kSchemaVersion, "agent", MarkHalfSent, &why);
  std::vector<sqlite3*> readers;
  for (std::size_t i = 0; ok && i < kReaders; ++i) {
    sqlite3* reader = OpenConnection(path, &why);
    if (!reader) break;
    readers.push_back(reader);
  }
  sqlite3* checkpointer = readers.size() == kReaders ? OpenConnection(path, &why) : nullptr;
  if (checkpointer && !Exec(checkpointer, "PRAGMA synchronous = FULL", &why)) {
    sqlite3_close(checkpointer);
    checkpointer = nullptr;
  }
  if (!checkpointer) {
    if (error) *error = path + ": " + why;
    for (sqlite3* reader : readers) sqlite3_close(reader);
    sqlite3_close(writer);
    platform::Unlock(lock_fd);
    return nullptr;
  }
  return std::unique_ptr<Store>(new Store(writer, std::move(readers), checkpointer, lock_fd));
}

Store::Store(sqlite3* writer, std::vector<sqlite3*> readers, sqlite3* checkpointer, std::intptr_t lock_fd)
    : writer_(writer), checkpointer_(checkpointer), lock_fd_(lock_fd), statements_(writer), transactions_(writer) {
  for (sqlite3* db : readers) readers_.push_back(std::make_unique<Reader>(db));
  service::GroupCommit::Options options;
  // A job marked printed waits for the next write that must be synced (its
  // printer's next send, a post), which its commit then serves as well.
  options.lazy_wait = std::chrono::milliseconds(kLazyMs);
  options.after_commit = [this](const std::vector<std::int64_t>& changed) { return AfterCommit(changed); };
  options.timed = [this](std::uint64_t micros) {
    std::function<void(std::uint64_t)> timer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      timer = commit_timer_;
    }
    if (timer) timer(micros);
  };
  group_ = std::make_unique<service::GroupCommit>(transactions_, std::move(options));
  checkpoints_ = std::thread([this] { CheckpointLoop(); });
}

Store::~Store() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  checkpoint_wake_.notify_all();
  group_->Stop();
  checkpoints_.join();
  statements_.Clear();
  transactions_.Clear();
  sqlite3_close(checkpointer_);
  for (auto& reader : readers_) {
    reader->statements.Clear();
    sqlite3_close(reader->db);
  }
  // The last connection to close copies the whole log into the database.
  sqlite3_close(writer_);
  platform::Unlock(lock_fd_);
}

void Store::CheckpointLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  std::uint64_t done = group_->Commits();
  while (!stop_) {
    checkpoint_wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_; });
    if (stop_ || group_->Commits() == done) continue;
    done = group_->Commits();
    lock.unlock();
    // Passive: it copies what no reader still needs and never makes a
    // writer wait; what it leaves, the next round takes.
    sqlite3_wal_checkpoint_v2(checkpointer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
}

void Store::SetListener(Listener listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listener_ = std::move(listener);
}

void Store::SetCommitTimer(std::function<void(std::uint64_t)> timer) {
  std::lock_guard<std::mutex> lock(mu_);
  commit_timer_ = std::move(timer);
}

sqlite3_stmt* Store::Statement(const std::string& sql) { return statements_.Get(sql); }

void Store::HoldCommits(bool hold) { group_->Hold(hold); }

std::size_t Store::QueuedWrites() const { return group_->Queued(); }

bool Store::Write(std::function<bool(std::string*)> fn, std::string* error) { return group_->Apply(std::move(fn), error); }

std::shared_ptr<Store::Op> Store::Submit(std::function<bool(std::string*)> fn) { return group_->Submit(std::move(fn)); }

bool Store::Await(const std::shared_ptr<Op>& op, std::string* error) { return group_->Await(op, error); }

std::function<void()> Store::AfterCommit(const std::vector<std::int64_t>& changed) {
  Listener listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listener = listener_;
  }
  if (!listener) return nullptr;
  // The jobs as committed, read before anyone is told: a writer told its
  // job is done may write it again before the events go out.
  std::vector<Job> jobs;
  sqlite3_stmt* read = Statement(std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = ?1");
  for (std::int64_t id : changed) {
    if (!read) break;
    sqlite3_reset(read);
    sqlite3_bind_int64(read, 1, id);
    if (sqlite3_step(read) == SQLITE_ROW) jobs.push_back(JobFromRow(read));
  }
  if (read) sqlite3_reset(read);
  return [listener = std::move(listener), jobs = std::move(jobs)] {
    for (const Job& job : jobs) listener(job);
  };
}

// An add on its way through the committer: what it stores and what it
// found.
struct Adding {
  std::string printer;
  std::string data;
  std::optional<std::string> key;
  JobOrigin origin;
  std::int64_t id = 0;
  bool fresh = false;
  Job made;
};

Store::AddTicket Store::AddSoon(const std::string& printer, std::string data, const std::optional<std::string>& key,
                                const JobOrigin& origin) {
  auto adding = std::make_shared<Adding>();
  adding->printer = printer;
  adding->data = std::move(data);
  adding->key = key;
  adding->origin = origin;
  AddTicket ticket;
  ticket.adding = adding;
  // The write holds its own share: a caller that drops the ticket does not
  // free the bytes under it.
  ticket.op = Submit([this, adding](std::string* why) {
    Adding* a = adding.get();
    if (a->key) {
      sqlite3_stmt* find = Statement("SELECT id FROM jobs WHERE printer = ?1 AND idempotency_key = ?2");
      if (!find) {
        *why = sqlite3_errmsg(writer_);
        return false;
      }
      BindText(find, 1, a->printer);
      BindText(find, 2, *a->key);
      const int rc = sqlite3_step(find);
      if (rc == SQLITE_ROW) {
        a->id = sqlite3_column_int64(find, 0);
        sqlite3_reset(find);
        return true;
      }
      sqlite3_reset(find);
    }
    sqlite3_stmt* insert = Statement(
        "INSERT INTO jobs (printer, state, reason, attempts, data, bytes, created, updated, sent_once,"
        " idempotency_key, via, expires, state_seq, state_acked)"
        " VALUES (?1, 'queued', '', 0, ?2, ?3, ?4, ?4, 0, ?5, ?6, ?7, ?8, 0)");
    if (!insert) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    const std::int64_t now = NowMs();
    // A job from the broker starts at version 1 of its state, which the
    // broker has not heard yet.
    const std::int64_t seq = a->origin.via == "mqtt" ? 1 : 0;
    BindText(insert, 1, a->printer);
    sqlite3_bind_blob64(insert, 2, a->data.data(), a->data.size(), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(a->data.size()));
    sqlite3_bind_int64(insert, 4, now);
    if (a->key)
      BindText(insert, 5, *a->key);
    else
      sqlite3_bind_null(insert, 5);
    BindText(insert, 6, a->origin.via);
    BindMaybe(insert, 7, a->origin.expires_ms);
    sqlite3_bind_int64(insert, 8, seq);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc != SQLITE_DONE) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    a->id = sqlite3_last_insert_rowid(writer_);
    a->fresh = true;
    group_->Changed(a->id);
    a->made.id = a->id;
    a->made.printer = a->printer;
    a->made.bytes = static_cast<std::int64_t>(a->data.size());
    a->made.created_ms = a->made.updated_ms = now;
    a->made.idempotency_key = a->key;
    a->made.via = a->origin.via;
    a->made.expires_ms = a->origin.expires_ms;
    a->made.state_seq = seq;
    return true;
  });
  return ticket;
}

bool Store::AwaitAdd(const AddTicket& ticket, Job* job, bool* created, std::string* error) {
  if (!Await(ticket.op, error)) return false;
  const Adding& a = *ticket.adding;
  if (a.fresh) {
    // As inserted: reading it back would cost a reader for what is known.
    *job = a.made;
    *created = true;
    return true;
  }
  std::optional<Job> stored = Get(a.id);
  if (!stored) {
    if (error) *error = "the job was stored but cannot be read back";
    return false;
  }
  *job = *stored;
  *created = false;
  return true;
}

bool Store::Add(const std::string& printer, const std::string& data, const std::optional<std::string>& key, Job* job,
                bool* created, std::string* error, const JobOrigin& origin) {
  return AwaitAdd(AddSoon(printer, data, key, origin), job, created, error);
}

std::optional<Job> Store::FindByKey(const std::string& printer, const std::string& key) {
  Reading r(*this);
  sqlite3_stmt* st =
      r.Prepare(std::string("SELECT ") + kJobColumns + " FROM jobs WHERE printer = ?1 AND idempotency_key = ?2");
  if (!st) return std::nullopt;
  BindText(st, 1, printer);
  BindText(st, 2, key);
  if (sqlite3_step(st) != SQLITE_ROW) return std::nullopt;
  return JobFromRow(st);
}

std::optional<Job> Store::Get(std::int64_t id) {
  Reading r(*this);
  sqlite3_stmt* st = r.Prepare(std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = ?1");
  if (!st) return std::nullopt;
  sqlite3_bind_int64(st, 1, id);
  if (sqlite3_step(st) != SQLITE_ROW) return std::nullopt;
  return JobFromRow(st);
}

std::vector<Job> Store::List(const std::string& printer, std::optional<JobState> state, int limit) {
  std::string sql = std::string("SELECT ") + kJobColumns + " FROM jobs WHERE (?1 = '' OR printer = ?1)" +
                    (state ? " AND state = ?2" : "") + " ORDER BY id DESC LIMIT ?3";
  std::vector<Job> jobs;
  Reading r(*this);
  OneShot s(r.db(), sql);
  if (!s.get()) return jobs;
  BindText(s.get(), 1, printer);
  if (state) sqlite3_bind_text(s.get(), 2, StateName(*state), -1, SQLITE_STATIC);
  sqlite3_bind_int(s.get(), 3, limit);
  while (sqlite3_step(s.get()) == SQLITE_ROW) jobs.push_back(JobFromRow(s.get()));
  return jobs;
}

bool Store::Data(std::int64_t id, std::string* data) {
  Reading r(*this);
  return ReadData(r, id, data);
}

bool Store::ReadData(Reading& r, std::int64_t id, std::string* data) {
  sqlite3_stmt* st = r.Prepare("SELECT data FROM jobs WHERE id = ?1");
  if (!st) return false;
  sqlite3_bind_int64(st, 1, id);
  if (sqlite3_step(st) != SQLITE_ROW) return false;
  const void* blob = sqlite3_column_blob(st, 0);
  const int size = sqlite3_column_bytes(st, 0);
  data->assign(static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(size));
  return true;
}

std::optional<Job> Store::Next(const std::string& printer, const std::vector<std::int64_t>& except,
                               std::string* data) {
  // Taken before the read: a job that leaves the list after this is
  // committed printed before the read sees it.
  std::vector<std::int64_t> settling;
  {
    std::lock_guard<std::mutex> lock(mu_);
    settling = settling_;
  }
  // Passed over as settling jobs are.
  settling.insert(settling.end(), except.begin(), except.end());
  Reading r(*this);
  // One index range a state, each in id order: with the states in one IN,
  // SQLite sorts every waiting job of the printer to find the first, at
  // every job, which a deep queue makes slower the deeper it is.
  sqlite3_stmt* st = r.Prepare(std::string("SELECT ") + kJobColumns +
                         " FROM jobs WHERE id IN ("
                         "SELECT id FROM (SELECT id FROM jobs WHERE printer = ?1 AND state = 'queued' ORDER BY id LIMIT ?2)"
                         " UNION ALL "
                         "SELECT id FROM (SELECT id FROM jobs WHERE printer = ?1 AND state = 'held' AND reason <> 'blocked'"
                         " ORDER BY id LIMIT ?2)"
                         " UNION ALL "
                         "SELECT id FROM (SELECT id FROM jobs WHERE printer = ?1 AND state = 'sending' ORDER BY id LIMIT ?2))"
                         " ORDER BY id LIMIT ?2");
  if (!st) return std::nullopt;
  BindText(st, 1, printer);
  sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(settling.size()) + 1);
  while (sqlite3_step(st) == SQLITE_ROW) {
    Job job = JobFromRow(st);
    if (std::find(settling.begin(), settling.end(), job.id) != settling.end()) continue;
    // Its bytes from the same reading: one reader taken a job, not two.
    if (data && !ReadData(r, job.id, data)) return std::nullopt;
    return job;
  }
  return std::nullopt;
}

std::int64_t Store::Pending(const std::string& printer) {
  Reading r(*this);
  sqlite3_stmt* st = r.Prepare("SELECT count(*) FROM jobs WHERE printer = ?1 AND state IN ('queued', 'held', 'sending')");
  if (!st) return 0;
  BindText(st, 1, printer);
  return sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
}

Store::WaitingJobs Store::Waiting(const std::string& printer) {
  WaitingJobs w;
  Reading r(*this);
  sqlite3_stmt* st = r.Prepare(
      "SELECT state, count(*), min(created) FROM jobs WHERE printer = ?1 AND state IN ('queued', 'held', 'sending')"
      " GROUP BY state");
  if (!st) return w;
  BindText(st, 1, printer);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const std::int64_t n = sqlite3_column_int64(st, 1), oldest = sqlite3_column_int64(st, 2);
    (state == "queued" ? w.queued : state == "held" ? w.held : w.sending) = n;
    if (!w.oldest_created_ms || oldest < *w.oldest_created_ms) w.oldest_created_ms = oldest;
  }
  return w;
}

Store::MoveTicket Store::SubmitMove(std::int64_t id, std::string sql, std::function<void(sqlite3_stmt*)> bind) {
  MoveTicket ticket;
  ticket.id = id;
  ticket.result = std::make_shared<Change>(Change::StoreError);
  auto result = ticket.result;
  ticket.op = Submit([this, id, sql = std::move(sql), bind = std::move(bind), result](std::string* why) {
    sqlite3_stmt* s = Statement(sql);
    if (!s) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, NowMs());
    if (bind) bind(s);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    if (sqlite3_changes(writer_) > 0) {
      *result = Change::Done;
      group_->Changed(id);
      return true;
    }
    sqlite3_stmt* exists = Statement("SELECT 1 FROM jobs WHERE id = ?1");
    if (!exists) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    sqlite3_bind_int64(exists, 1, id);
    *result = sqlite3_step(exists) == SQLITE_ROW ? Change::WrongState : Change::NotFound;
    sqlite3_reset(exists);
    return true;
  });
  return ticket;
}

Change Store::AwaitMove(const MoveTicket& ticket, Job* job) {
  if (!Await(ticket.op)) return Change::StoreError;
  const Change result = *ticket.result;
  if (job && result != Change::NotFound) {
    if (auto j = Get(ticket.id)) *job = *j;
  }
  return result;
}

Change Store::Move(std::int64_t id, const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind, Job* job) {
  return AwaitMove(SubmitMove(id, sql, bind), job);
}

constexpr const char* kBeginSendSql =
    "UPDATE jobs SET state = 'sending', attempts = attempts + 1, reason = '', updated = ?2"
    " WHERE id = ?1 AND state IN ('queued', 'held', 'sending')";

Change Store::BeginSend(std::int64_t id, Job* job) { return Move(id, kBeginSendSql, nullptr, job); }

Store::MoveTicket Store::BeginSendSoon(std::int64_t id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ahead_.insert(id);
  }
  return SubmitMove(id, kBeginSendSql, nullptr);
}

Change Store::Unsend(std::int64_t id, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ahead_.erase(id);
  }
  return Move(id,
              "UPDATE jobs SET state = CASE WHEN ?3 = '' THEN 'queued' ELSE 'held' END, reason = ?3,"
              " attempts = attempts - 1, updated = ?2 WHERE id = ?1 AND state = 'sending'",
              [reason](sqlite3_stmt* s) {
                BindText(s, 3, reason);
              },
              nullptr);
}

constexpr const char* kPrintedSql =
    "UPDATE jobs SET state = 'printed', reason = '', updated = ?2 WHERE id = ?1 AND state = 'sending'";

Change Store::Printed(std::int64_t id) { return Move(id, kPrintedSql, nullptr, nullptr); }

void Store::PrintedSoon(std::int64_t id) {
  auto run = [this, id](std::string* why) {
    sqlite3_stmt* s = Statement(kPrintedSql);
    if (!s) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, NowMs());
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    if (sqlite3_changes(writer_) > 0) group_->Changed(id);
    return true;
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    settling_.push_back(id);
  }
  // After the commit: whoever no longer finds it in settling_ reads it
  // printed.
  auto settled = [this, id] {
    std::lock_guard<std::mutex> lock(mu_);
    settling_.erase(std::find(settling_.begin(), settling_.end(), id));
  };
  // A closing store takes no more writes: the job stays sending and goes
  // out again at the next start, marked, as after a crash.
  if (!group_->Submit(std::move(run), true, settled)) settled();
}

Change Store::Hold(std::int64_t id, const std::string& reason, bool sent) {
  return Move(id,
              "UPDATE jobs SET state = 'held', reason = ?3, sent_once = sent_once OR ?4, updated = ?2"
              " WHERE id = ?1 AND state IN ('queued', 'held', 'sending')",
              [&](sqlite3_stmt* s) {
                BindText(s, 3, reason);
                sqlite3_bind_int(s, 4, sent ? 1 : 0);
              },
              nullptr);
}

Change Store::Requeue(std::int64_t id, const std::string& reason) {
  return Move(id,
              "UPDATE jobs SET state = 'queued', reason = ?3, updated = ?2 WHERE id = ?1 AND state = 'sending'",
              [&](sqlite3_stmt* s) {
                BindText(s, 3, reason);
              },
              nullptr);
}

Change Store::Fail(std::int64_t id, const std::string& reason) {
  return Move(id,
              "UPDATE jobs SET state = 'failed', reason = ?3, updated = ?2"
              " WHERE id = ?1 AND state IN ('queued', 'held', 'sending')",
              [&](sqlite3_stmt* s) {
                BindText(s, 3, reason);
              },
              nullptr);
}

Change Store::Expire(std::int64_t id, bool ahead) {
  if (ahead) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ahead_.erase(id);
    }
    return Move(id,
                "UPDATE jobs SET state = 'expired', reason = '', attempts = attempts - 1, updated = ?2"
                " WHERE id = ?1 AND state = 'sending'",
                nullptr, nullptr);
  }
  return Move(id,
              "UPDATE jobs SET state = 'expired', reason = '', updated = ?2"
              " WHERE id = ?1 AND state IN ('queued', 'held', 'sending')",
              nullptr, nullptr);
}

int Store::ExpireDue(const std::string& printer, std::int64_t now_ms) {
  {
    // Read first: a write at every poll would take the committer for
    // nothing nearly always.
    Reading r(*this);
    sqlite3_stmt* st = r.Prepare(
        "SELECT 1 FROM jobs WHERE printer = ?1 AND expires IS NOT NULL AND expires <= ?2"
        " AND state IN ('queued', 'held') LIMIT 1");
    if (!st) return 0;
    BindText(st, 1, printer);
    sqlite3_bind_int64(st, 2, now_ms);
    if (sqlite3_step(st) != SQLITE_ROW) return 0;
  }
  int expired = 0;
  Write([&](std::string* why) {
    sqlite3_stmt* due = Statement(
        "SELECT id FROM jobs WHERE printer = ?1 AND expires IS NOT NULL AND expires <= ?2"
        " AND state IN ('queued', 'held') ORDER BY id");
    sqlite3_stmt* move = Statement(
        "UPDATE jobs SET state = 'expired', reason = '', updated = ?2 WHERE id = ?1 AND state IN ('queued', 'held')");
    if (!due || !move) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    std::vector<std::int64_t> ids;
    BindText(due, 1, printer);
    sqlite3_bind_int64(due, 2, now_ms);
    while (sqlite3_step(due) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(due, 0));
    sqlite3_reset(due);
    for (std::int64_t id : ids) {
      sqlite3_bind_int64(move, 1, id);
      sqlite3_bind_int64(move, 2, NowMs());
      const int rc = sqlite3_step(move);
      sqlite3_reset(move);
      if (rc != SQLITE_DONE) {
        *why = sqlite3_errmsg(writer_);
        return false;
      }
      if (sqlite3_changes(writer_) > 0) {
        group_->Changed(id);
        ++expired;
      }
    }
    return true;
  });
  return expired;
}

void Store::MarkAcked(std::int64_t id, std::int64_t seq) {
  group_->Submit(
      [this, id, seq](std::string* why) {
        sqlite3_stmt* s = Statement("UPDATE jobs SET state_acked = ?2 WHERE id = ?1 AND state_acked < ?2");
        if (!s) {
          *why = sqlite3_errmsg(writer_);
          return false;
        }
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, seq);
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
      },
      true);
}

std::vector<Job> Store::Unacked(int limit) {
  std::vector<Job> jobs;
  Reading r(*this);
  sqlite3_stmt* st = r.Prepare(std::string("SELECT ") + kJobColumns +
                               " FROM jobs WHERE via = 'mqtt' AND state_acked < state_seq ORDER BY id LIMIT ?1");
  if (!st) return jobs;
  sqlite3_bind_int(st, 1, limit);
  while (sqlite3_step(st) == SQLITE_ROW) jobs.push_back(JobFromRow(st));
  return jobs;
}

Change Store::Cancel(std::int64_t id, Job* job) {
  bool ahead = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ahead = ahead_.erase(id) > 0;
  }
  if (ahead) {
    // Moved to sending ahead of its turn, its send not begun (the worker's
    // Claim would have taken it): canceled as a queued job is. The move
    // ahead was queued before this one, so it is committed first.
    return Move(id,
                "UPDATE jobs SET state = 'canceled', reason = '', attempts = attempts - 1, updated = ?2"
                " WHERE id = ?1 AND state = 'sending'",
                nullptr, job);
  }
  return Move(id,
              "UPDATE jobs SET state = 'canceled', reason = '', updated = ?2 WHERE id = ?1 AND state IN ('queued', 'held')",
              nullptr, job);
}

bool Store::Claim(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  return ahead_.erase(id) > 0;
}

Change Store::Retry(std::int64_t id, Job* job) {
  // A blocked job waits for a person; a retry is the person asking for it
  // to be printed again.
  return Move(id,
              "UPDATE jobs SET state = 'queued', reason = '', updated = ?2 WHERE id = ?1 AND"
              " (state IN ('failed', 'canceled') OR (state = 'held' AND reason = 'blocked'))",
              nullptr, job);
}

int Store::Prune(std::int64_t cutoff_ms) {
  int deleted = 0;
  Write([&](std::string* why) {
    sqlite3_stmt* s = Statement("DELETE FROM jobs WHERE state = 'printed' AND updated < ?1");
    if (!s) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    sqlite3_bind_int64(s, 1, cutoff_ms);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    deleted = rc == SQLITE_DONE ? sqlite3_changes(writer_) : 0;
    return rc == SQLITE_DONE;
  });
  return deleted;
}

}  // namespace orvan::agent
