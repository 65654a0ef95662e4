#include "store_pg.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "group_commit.h"
#include "platform.h"

namespace orvan::dispatch {
namespace {

// One step per version, each run in the transaction that holds the
// migration lock. Times are Unix milliseconds, as in the SQLite store.
const char* const kMigrations[] = {
    // 0 -> 1: the first release.
    "CREATE TABLE outbox_jobs ("
    " id BIGSERIAL PRIMARY KEY,"
    " shop TEXT NOT NULL,"
    " printer TEXT NOT NULL,"
    " key TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '',"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " sent_once BOOLEAN NOT NULL DEFAULT false,"
    " shop_id BIGINT,"
    " shop_updated BIGINT,"
    " message BYTEA NOT NULL,"
    " bytes BIGINT NOT NULL,"
    " expires BIGINT,"
    " created BIGINT NOT NULL,"
    " updated BIGINT NOT NULL,"
    " publishes INTEGER NOT NULL DEFAULT 0,"
    " last_published BIGINT,"
    " next_publish BIGINT,"
    " expired_here BOOLEAN NOT NULL DEFAULT false,"
    " asks INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE (shop, key));"
    "CREATE INDEX outbox_jobs_by_shop ON outbox_jobs (shop, state, id);"
    "CREATE INDEX outbox_jobs_due ON outbox_jobs (shop, printer, next_publish) WHERE next_publish IS NOT NULL;"
    "CREATE INDEX outbox_jobs_expiring ON outbox_jobs (expires) WHERE state = 'pending' AND expires IS NOT NULL;"
    // A printer's lease: the dispatcher that publishes its jobs, until when.
    "CREATE TABLE outbox_printers ("
    " shop TEXT NOT NULL,"
    " printer TEXT NOT NULL,"
    " owner TEXT NOT NULL DEFAULT '',"
    " lease_until BIGINT NOT NULL DEFAULT 0,"
    " PRIMARY KEY (shop, printer));"
    // Every change of a job, to every dispatcher's event stream, at commit.
    // Not a new job's insert: a commit that notifies holds the database's
    // one notification lock until it is synced, so the posts' commits,
    // which are synced, announce their jobs in a commit after (AfterPosts).
    "CREATE FUNCTION outbox_notify() RETURNS trigger LANGUAGE plpgsql AS"
    " $$ BEGIN PERFORM pg_notify('outbox_jobs', NEW.id::text); RETURN NULL; END $$;"
    "CREATE TRIGGER outbox_jobs_changed AFTER UPDATE ON outbox_jobs"
    " FOR EACH ROW EXECUTE FUNCTION outbox_notify();",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kPgSchemaVersion, "one step per version");

// The migrations' lock, one number for every dispatcher of this schema.
constexpr long long kMigrationLock = 0x6f7276616e6f62;  // "orvanob"

std::string Columns(const std::string& p) {
  std::string out;
  for (const char* c : {"id", "shop", "printer", "key", "state", "reason", "attempts", "sent_once", "shop_id",
                        "shop_updated", "bytes", "expires", "created", "updated", "publishes", "last_published",
                        "next_publish", "expired_here"}) {
    if (!out.empty()) out += ", ";
    out += p + c;
  }
  return out;
}

// libpq's messages, on one line.
std::string OneLine(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s)
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::string out;
  for (char c : s)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
  return out;
}

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  bool ok() const {
    const ExecStatusType s = PQresultStatus(r_);
    return r_ && (s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK);
  }
  std::string error() const { return OneLine(r_ ? PQresultErrorMessage(r_) : "no answer"); }
  std::string sqlstate() const {
    const char* s = r_ ? PQresultErrorField(r_, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
  }
  int rows() const { return PQntuples(r_); }
  std::int64_t affected() const {
    const char* n = PQcmdTuples(r_);
    return n && *n ? std::stoll(n) : 0;
  }
  bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
  }
  std::int64_t integer(int row, int col) const { return null(row, col) ? 0 : std::stoll(PQgetvalue(r_, row, col)); }
  std::optional<std::int64_t> maybe(int row, int col) const {
    if (null(row, col)) return std::nullopt;
    return integer(row, col);
  }
  bool boolean(int row, int col) const { return !null(row, col) && PQgetvalue(r_, row, col)[0] == 't'; }
  std::string command() const { return r_ ? PQcmdStatus(r_) : ""; }

 private:
  PGresult* r_;
};

Job JobFromRow(const Result& r, int row) {
  Job j;
  j.id = r.integer(row, 0);
  j.shop = r.text(row, 1);
  j.printer = r.text(row, 2);
  j.key = r.text(row, 3);
  ParseState(r.text(row, 4), &j.state);
  j.reason = r.text(row, 5);
  j.attempts = static_cast<int>(r.integer(row, 6));
  j.sent_once = r.boolean(row, 7);
  j.shop_id = r.maybe(row, 8);
  j.shop_updated_ms = r.maybe(row, 9);
  j.bytes = r.integer(row, 10);
  j.expires_ms = r.maybe(row, 11);
  j.created_ms = r.integer(row, 12);
  j.updated_ms = r.integer(row, 13);
  j.publishes = static_cast<int>(r.integer(row, 14));
  j.last_published_ms = r.maybe(row, 15);
  j.next_publish_ms = r.maybe(row, 16);
  j.expired_here = r.boolean(row, 17);
  return j;
}

// A statement's parameters, as text (BYTEA's as binary).
class Params {
 public:
  Params& Text(std::string v) {
    values_.push_back(std::move(v));
    null_.push_back(false);
    binary_.push_back(0);
    return *this;
  }
  Params& Int(std::int64_t v) { return Text(std::to_string(v)); }
  Params& Maybe(const std::optional<std::int64_t>& v) {
    if (v) return Int(*v);
    Text("");
    null_.back() = true;
    return *this;
  }
  Params& Bool(bool b) { return Text(b ? "true" : "false"); }
  Params& Bytes(std::string v) {
    Text(std::move(v));
    binary_.back() = 1;
    return *this;
  }
  PGresult* Exec(PGconn* c, const std::string& sql, int result_format = 0) const {
    std::vector<const char*> v;
    std::vector<int> len;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      v.push_back(null_[i] ? nullptr : values_[i].data());
      len.push_back(static_cast<int>(values_[i].size()));
    }
    return PQexecParams(c, sql.c_str(), static_cast<int>(v.size()), nullptr, v.data(), len.data(), binary_.data(),
                        result_format);
  }

 private:
  std::vector<std::string> values_;
  std::vector<bool> null_;
  std::vector<int> binary_;
};

// TEXT as an element of a text[] literal.
std::string ArrayText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// {1,2,3}, for a bigint[] parameter.
std::string IdArray(const std::vector<std::int64_t>& ids) {
  std::string s = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s + "}";
}

// One connection, made again when it was lost: a restarted database
// costs the requests in flight, not a restart of the dispatcher.
class Connection {
 public:
  explicit Connection(std::string url) : url_(std::move(url)) {}
  ~Connection() { Drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connected, or null with *error. A failed attempt takes at most the
  // connect timeout: a post waits seconds for a database that is down,
  // not until it is back.
  PGconn* Get(std::string* error) {
    if (c_ && PQstatus(c_) == CONNECTION_OK) return c_;
    Drop();
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"5", "orvan-dispatch", url_.c_str(), nullptr};
    c_ = PQconnectdbParams(keys, values, 1);
    if (c_ && PQstatus(c_) == CONNECTION_OK) {
      // The server's notices (a table that already exists) are not ours to
      // print.
      PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
      return c_;
    }
    if (error) *error = OneLine(c_ ? PQerrorMessage(c_) : "out of memory");
    Drop();
    return nullptr;
  }
  PGconn* raw() const { return c_; }
  // After a failure: whether the connection itself is gone.
  bool Lost() const { return !c_ || PQstatus(c_) != CONNECTION_OK; }
  void Drop() {
    if (c_) PQfinish(c_);
    c_ = nullptr;
  }

 private:
  std::string url_;
  PGconn* c_ = nullptr;
};

// The group commit's transactions on the writer connection.
class PgTransactions final : public service::Transactions {
 public:
  explicit PgTransactions(Connection& c) : c_(c) {}
  bool Begin(std::string* error) override {
    // Once more on a fresh connection when the old one turns out gone (a
    // restarted database): the batch need not fail for it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      PGconn* c = c_.Get(error);
      if (!c) return false;
      Result r(PQexec(c, "BEGIN"));
      if (r.ok()) return true;
      if (error) *error = r.error();
      if (!c_.Lost()) return false;
      c_.Drop();
    }
    return false;
  }
  bool Commit(std::string* error) override {
    Result r(PQexec(c_.raw(), "COMMIT"));
    // A transaction that failed answers COMMIT with ROLLBACK.
    if (r.ok() && r.command() == "COMMIT") return true;
    if (error) *error = r.ok() ? "the transaction was rolled back" : r.error();
    if (c_.Lost()) c_.Drop();
    return false;
  }
  void Rollback() override {
    if (c_.Lost()) return c_.Drop();
    Result r(PQexec(c_.raw(), "ROLLBACK"));
  }
  void Savepoint() override { Simple("SAVEPOINT op"); }
  void UndoToSavepoint() override { Simple("ROLLBACK TO SAVEPOINT op"); }
  void ReleaseSavepoint() override { Simple("RELEASE SAVEPOINT op"); }

 private:
  void Simple(const char* sql) {
    if (c_.Lost()) return;
    Result r(PQexec(c_.raw(), sql));
  }
  Connection& c_;
};


bool Retryable(const std::string& sqlstate) {
  // A deadlock or a serialization failure between two dispatchers' batches:
  // the write's savepoint let its locks go, and it goes again.
  return sqlstate == "40P01" || sqlstate == "40001";
}

// This process's name in the printers' leases.
std::string OwnerName() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> d;
  char text[40];
  std::snprintf(text, sizeof text, "%016llx", d(rd));
  return text;
}

class PgStore final : public Store {
 public:
  PgStore(PgOptions options, std::unique_ptr<Connection> writer)
      : options_(std::move(options)),
        owner_(OwnerName()),
        writer_(std::move(writer)),
        reader_(options_.url),
        transactions_(*writer_) {
    service::GroupCommit::Options commit_options;
    commit_options.after_commit = [this](const std::vector<std::int64_t>& made) { return AfterPosts(made); };
    group_ = std::make_unique<service::GroupCommit>(transactions_, std::move(commit_options));
    listen_thread_ = std::thread([this] { ListenLoop(); });
  }

  ~PgStore() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    listen_thread_.join();
    // The printers this one held go to the others at once, not when the
    // lease runs out.
    Write([this](std::string* why) {
      Result r(Params().Text(owner_).Exec(writer_->raw(),
                                          "UPDATE outbox_printers SET lease_until = 0 WHERE owner = $1"));
      return Check(r, why);
    });
    group_->Stop();
  }

  void SetListener(Listener listener) override {
    std::lock_guard<std::mutex> lock(mu_);
    listener_ = std::move(listener);
  }

  bool Add(const std::string& shop, const std::string& printer, const std::string& key, const std::string& message,
           std::optional<std::int64_t> expires_ms, std::int64_t now_ms, Job* job, bool* created,
           std::string* error) override {
    // A printer's row first, committed on its own: made inside the posts'
    // batch, two dispatchers' batches that each made one the other wants
    // would wait for each other.
    if (!KnownPrinter(shop, printer)) {
      const bool made = Write(
          [&](std::string* why) {
            Result r(Params().Text(shop).Text(printer).Exec(
                writer_->raw(), "INSERT INTO outbox_printers (shop, printer) VALUES ($1, $2) ON CONFLICT DO NOTHING"));
            return Check(r, why);
          },
          error);
      if (!made) return false;
      std::lock_guard<std::mutex> lock(mu_);
      printers_.insert(shop + '/' + printer);
    }
    bool fresh = false;
    Job got;
    const bool ok = Write(
        [&](std::string* why) {
          // Two dispatchers given one key at once: the second insert waits
          // for the first's commit, finds the key taken, and reads that job.
          Result ins(Params()
                         .Text(shop)
                         .Text(printer)
                         .Text(key)
                         .Bytes(message)
                         .Int(static_cast<std::int64_t>(message.size()))
                         .Maybe(expires_ms)
                         .Int(now_ms)
                         .Exec(writer_->raw(),
                               "INSERT INTO outbox_jobs (shop, printer, key, state, message, bytes, expires, created,"
                               " updated, next_publish) VALUES ($1, $2, $3, 'pending', $4, $5, $6, $7, $7, $7)"
                               " ON CONFLICT (shop, key) DO NOTHING RETURNING " +
                                   Columns("")));
          if (!Check(ins, why)) return false;
          if (ins.rows() == 1) {
            got = JobFromRow(ins, 0);
            fresh = true;
            group_->Changed(got.id);
            return true;
          }
          Result found(Params().Text(shop).Text(key).Exec(
              writer_->raw(), "SELECT " + Columns("") + " FROM outbox_jobs WHERE shop = $1 AND key = $2"));
          if (!Check(found, why)) return false;
          if (found.rows() != 1) {
            *why = "the key is taken but its job cannot be read";
            return false;
          }
          got = JobFromRow(found, 0);
          return true;
        },
        error, false);
    if (!ok) return false;
    *job = got;
    *created = fresh;
    return true;
  }

  std::optional<Job> Get(const std::string& shop, const std::string& key) override {
    auto jobs = ReadJobs("SELECT " + Columns("") + " FROM outbox_jobs WHERE shop = $1 AND key = $2",
                         Params().Text(shop).Text(key));
    if (jobs.empty()) return std::nullopt;
    return jobs.front();
  }

  std::vector<Job> List(const std::string& shop, std::optional<State> state, int limit) override {
    return ReadJobs("SELECT " + Columns("") +
                        " FROM outbox_jobs WHERE ($1 = '' OR shop = $1) AND ($2 = '' OR state = $2)"
                        " ORDER BY id DESC LIMIT $3",
                    Params().Text(shop).Text(state ? StateName(*state) : "").Int(limit));
  }

  bool Message(std::int64_t id, std::string* message) override {
    std::lock_guard<std::mutex> lock(read_mu_);
    bool found = false;
    Read([&](PGconn* c, std::string* why) {
      Result r(Params().Int(id).Exec(c, "SELECT message FROM outbox_jobs WHERE id = $1", 1));
      if (!CheckRead(r, why)) return false;
      found = r.rows() == 1;
      if (found) *message = r.text(0, 0);
      return true;
    });
    return found;
  }

  std::vector<Job> Due(std::int64_t now_ms, int limit) override {
    std::vector<Job> jobs;
    // Every dispatcher hears of every post: the one whose printer it is
    // not claims nothing, and asks the reader rather than the committer.
    if (!Any("SELECT 1 FROM outbox_printers p WHERE (p.owner = $1 OR p.lease_until <= $2) AND EXISTS (SELECT 1"
             " FROM outbox_jobs j WHERE j.shop = p.shop AND j.printer = p.printer AND j.next_publish IS NOT NULL"
             " AND j.next_publish <= $2) LIMIT 1",
             Params().Text(owner_).Int(now_ms)))
      return jobs;
    Write([&](std::string* why) {
      jobs.clear();
      // The printers with a job due whose lease is free, run out, or this
      // dispatcher's own, skipping those another is claiming right now;
      // then their due jobs in the order they were posted, so that a
      // printer's jobs go out in order whoever publishes them.
      Result r(Params()
                   .Text(owner_)
                   .Int(now_ms)
                   .Int(options_.lease_ms)
                   .Int(limit)
                   .Exec(writer_->raw(),
                         "WITH c AS (SELECT p.shop, p.printer FROM outbox_printers p"
                         " WHERE (p.owner = $1 OR p.lease_until <= $2) AND EXISTS (SELECT 1 FROM outbox_jobs j"
                         " WHERE j.shop = p.shop AND j.printer = p.printer AND j.next_publish IS NOT NULL"
                         " AND j.next_publish <= $2) LIMIT 1024 FOR UPDATE OF p SKIP LOCKED),"
                         " u AS (UPDATE outbox_printers p SET owner = $1, lease_until = $2 + $3 FROM c"
                         " WHERE p.shop = c.shop AND p.printer = c.printer RETURNING p.shop, p.printer)"
                         " SELECT " +
                             Columns("j.") +
                             " FROM outbox_jobs j JOIN u ON j.shop = u.shop AND j.printer = u.printer"
                             " WHERE j.next_publish IS NOT NULL AND j.next_publish <= $2 ORDER BY j.id LIMIT $4"));
      if (!Check(r, why)) return false;
      for (int i = 0; i < r.rows(); ++i) jobs.push_back(JobFromRow(r, i));
      return true;
    });
    return jobs;
  }

  std::optional<std::int64_t> NextWake() override {
    std::lock_guard<std::mutex> lock(read_mu_);
    std::optional<std::int64_t> at;
    Read([&](PGconn* c, std::string* why) {
      // A printer another dispatcher holds is its business until its lease
      // runs out: then this one may take it over.
      Result r(Params().Text(owner_).Exec(
          c,
          "SELECT min(t) FROM ("
          " SELECT CASE WHEN p.owner = $1 OR p.lease_until <= j.next_publish THEN j.next_publish"
          " ELSE p.lease_until END AS t"
          " FROM outbox_jobs j JOIN outbox_printers p ON p.shop = j.shop AND p.printer = j.printer"
          " WHERE j.next_publish IS NOT NULL"
          " UNION ALL SELECT min(expires) FROM outbox_jobs WHERE state = 'pending' AND expires IS NOT NULL) w"));
      if (!CheckRead(r, why)) return false;
      if (r.rows() == 1) at = r.maybe(0, 0);
      return true;
    });
    return at;
  }

  void RecordPublishes(const std::vector<Publish>& publishes) override {
    if (publishes.empty()) return;
    std::vector<std::int64_t> ids, at, next;
    std::string nexts = "{";
    for (std::size_t i = 0; i < publishes.size(); ++i) {
      ids.push_back(publishes[i].id);
      at.push_back(publishes[i].at_ms);
      nexts += (i ? "," : "") + (publishes[i].next_ms ? std::to_string(*publishes[i].next_ms) : std::string("NULL"));
    }
    nexts += "}";
    Write([&](std::string* why) {
      // A job the shop holds unfinished is asked for again with a backoff
      // of its own, counted in asks.
      Result r(Params()
                   .Text(IdArray(ids))
                   .Text(IdArray(at))
                   .Text(nexts)
                   .Int(options_.ask_first_ms)
                   .Int(options_.ask_max_ms)
                   .Exec(writer_->raw(),
                         "WITH l AS (SELECT id FROM outbox_jobs WHERE id = ANY($1::bigint[]) ORDER BY id FOR UPDATE)"
                         " UPDATE outbox_jobs j SET publishes = j.publishes + 1, last_published = p.at,"
                         " next_publish = CASE WHEN j.state = 'pending' THEN p.next"
                         " WHEN j.state IN ('queued', 'held', 'sending')"
                         " THEN p.at + LEAST($5::bigint, $4::bigint << LEAST(j.asks, 20)) ELSE NULL END,"
                         " asks = CASE WHEN j.state = 'pending' THEN j.asks ELSE j.asks + 1 END"
                         " FROM unnest($1::bigint[], $2::bigint[], $3::bigint[]) AS p(id, at, next)"
                         " WHERE j.id = p.id AND j.id IN (SELECT id FROM l)"));
      return Check(r, why);
    });
  }

  int ExpireDue(std::int64_t now_ms) override {
    // Asked of the reader first: a write at every round of every
    // dispatcher would cost the committer more than the expiries.
    if (!Any("SELECT 1 FROM outbox_jobs WHERE state = 'pending' AND expires IS NOT NULL AND expires <= $1 LIMIT 1",
             Params().Int(now_ms)))
      return 0;
    std::int64_t n = 0;
    Write([&](std::string* why) {
      Result r(Params().Int(now_ms).Exec(
          writer_->raw(),
          "WITH l AS (SELECT id FROM outbox_jobs WHERE state = 'pending' AND expires IS NOT NULL AND expires <= $1"
          " ORDER BY id FOR UPDATE SKIP LOCKED)"
          " UPDATE outbox_jobs SET state = 'expired', reason = 'expired before its shop confirmed it',"
          " next_publish = NULL, expired_here = true, updated = $1 WHERE id IN (SELECT id FROM l)"));
      if (!Check(r, why)) return false;
      n = r.affected();
      return true;
    });
    return static_cast<int>(n);
  }

  int DueNow(const std::string& shop, std::int64_t now_ms, bool ask_again) override {
    std::int64_t n = 0;
    Write([&](std::string* why) {
      Result r(Params().Text(shop).Int(now_ms).Bool(ask_again).Exec(
          writer_->raw(),
          "WITH l AS (SELECT id FROM outbox_jobs WHERE ($1 = '' OR shop = $1)"
          " AND (next_publish IS NULL OR next_publish > $2)"
          " AND (state = 'pending' OR ($3 AND state IN ('queued', 'held', 'sending')))"
          " AND (expires IS NULL OR expires > $2) ORDER BY id FOR UPDATE SKIP LOCKED)"
          " UPDATE outbox_jobs SET next_publish = $2 WHERE id IN (SELECT id FROM l)"));
      if (!Check(r, why)) return false;
      n = r.affected();
      return true;
    });
    return static_cast<int>(n);
  }

  int AllDueNow(std::int64_t now_ms, bool ask_again) override { return DueNow("", now_ms, ask_again); }

  Applied Apply(const std::string& shop, const StateRecord& record, std::int64_t now_ms, Job* job) override {
    Applied result = Applied::StoreError;
    const bool ok = Write([&](std::string* why) { return ApplyOne(shop, record, now_ms, job, &result, why); });
    return ok ? result : Applied::StoreError;
  }

  std::vector<Applied> ApplyAll(const std::vector<std::pair<std::string, StateRecord>>& records,
                                std::int64_t now_ms) override {
    std::vector<Applied> results(records.size(), Applied::StoreError);
    std::string shops = "{", keys = "{";
    for (std::size_t i = 0; i < records.size(); ++i) {
      shops += (i ? "," : "") + ArrayText(records[i].first);
      keys += (i ? "," : "") + ArrayText(records[i].second.key);
    }
    shops += "}";
    keys += "}";
    const bool ok = Write([&](std::string* why) {
      // Every row first, in the order of their ids, as every other write
      // here locks them.
      Result lock(Params().Text(shops).Text(keys).Exec(
          writer_->raw(),
          "SELECT j.id FROM outbox_jobs j JOIN unnest($1::text[], $2::text[]) AS r(shop, key)"
          " ON j.shop = r.shop AND j.key = r.key ORDER BY j.id FOR UPDATE OF j"));
      if (!Check(lock, why)) return false;
      for (std::size_t i = 0; i < records.size(); ++i) {
        Job job;
        if (!ApplyOne(records[i].first, records[i].second, now_ms, &job, &results[i], why)) return false;
      }
      return true;
    });
    if (!ok) std::fill(results.begin(), results.end(), Applied::StoreError);
    return results;
  }

  std::vector<std::pair<std::string, std::vector<std::pair<State, std::int64_t>>>> Counts() override {
    std::vector<std::pair<std::string, std::vector<std::pair<State, std::int64_t>>>> out;
    std::lock_guard<std::mutex> lock(read_mu_);
    Read([&](PGconn* c, std::string* why) {
      out.clear();
      Result r(PQexec(c, "SELECT shop, state, count(*) FROM outbox_jobs GROUP BY shop, state ORDER BY shop, state"));
      if (!CheckRead(r, why)) return false;
      for (int i = 0; i < r.rows(); ++i) {
        const std::string shop = r.text(i, 0);
        State state = State::Pending;
        ParseState(r.text(i, 1), &state);
        if (out.empty() || out.back().first != shop)
          out.emplace_back(shop, std::vector<std::pair<State, std::int64_t>>());
        out.back().second.emplace_back(state, r.integer(i, 2));
      }
      return true;
    });
    return out;
  }

  std::optional<std::int64_t> OldestPendingMs() override {
    std::lock_guard<std::mutex> lock(read_mu_);
    std::optional<std::int64_t> oldest;
    Read([&](PGconn* c, std::string* why) {
      Result r(PQexec(c, "SELECT min(created) FROM outbox_jobs WHERE next_publish IS NOT NULL AND state = 'pending'"));
      if (!CheckRead(r, why)) return false;
      if (r.rows() == 1) oldest = r.maybe(0, 0);
      return true;
    });
    return oldest;
  }

  std::uint64_t Commits() override { return group_->Commits(); }

 private:
  // On the committer's thread: the failure's SQLSTATE kept for Write.
  bool Check(const Result& r, std::string* why) {
    if (r.ok()) return true;
    if (why) *why = r.error();
    last_state_ = r.sqlstate();
    return false;
  }
  // On a reader's.
  static bool CheckRead(const Result& r, std::string* why) {
    if (r.ok()) return true;
    if (why) *why = r.error();
    return false;
  }

  // FN in the next batch, once more (up to a few times) when it lost a
  // deadlock to another dispatcher's batch.
  // ALONE: a transaction of its own (every write but a post's), so that the
  // row locks of one dispatcher's batch never wait, half-held, for
  // another's: each such write locks its rows in the order of their ids,
  // or skips those locked.
  //
  // Only a post's commit is waited for on the disk: the others (records
  // applied, publishes, claims) lost in a crash of the database are made
  // again (a record asked for again, a job published again, a printer
  // claimed again), so their commits need not wait for the log's sync.
  bool Write(const std::function<bool(std::string*)>& fn, std::string* error = nullptr, bool alone = true) {
    for (int attempt = 0;; ++attempt) {
      bool retry = false;
      std::string why;
      const bool ok = group_->Apply(
          [&](std::string* w) {
            last_state_.clear();
            if (alone) {
              Result async(PQexec(writer_->raw(), "SET LOCAL synchronous_commit = off"));
              if (!Check(async, w)) return false;
            }
            if (fn(w)) return true;
            retry = Retryable(last_state_) && attempt < 5;
            return false;
          },
          &why, alone);
      if (ok) return true;
      if (!retry) {
        if (error) *error = why;
        return false;
      }
    }
  }

  // FN on the reader connection, under read_mu_; once more on a fresh
  // connection when the old one was lost.
  bool Read(const std::function<bool(PGconn*, std::string*)>& fn) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string why;
      PGconn* c = reader_.Get(&why);
      if (!c) return false;
      if (fn(c, &why)) return true;
      if (!reader_.Lost()) return false;
      reader_.Drop();
    }
    return false;
  }

  // Whether SQL finds a row, on the reader; true when it cannot tell.
  bool Any(const std::string& sql, const Params& params) {
    std::lock_guard<std::mutex> lock(read_mu_);
    bool any = true;
    Read([&](PGconn* c, std::string* why) {
      Result r(params.Exec(c, sql));
      if (!CheckRead(r, why)) return false;
      any = r.rows() > 0;
      return true;
    });
    return any;
  }

  std::vector<Job> ReadJobs(const std::string& sql, const Params& params) {
    std::vector<Job> jobs;
    std::lock_guard<std::mutex> lock(read_mu_);
    Read([&](PGconn* c, std::string* why) {
      jobs.clear();
      Result r(params.Exec(c, sql));
      if (!CheckRead(r, why)) return false;
      for (int i = 0; i < r.rows(); ++i) jobs.push_back(JobFromRow(r, i));
      return true;
    });
    return jobs;
  }

  // Inside a write: one record applied, as the SQLite store applies it; a
  // job left unfinished is asked for again after ask_first_ms.
  bool ApplyOne(const std::string& shop, const StateRecord& record, std::int64_t now_ms, Job* job, Applied* result,
                std::string* why) {
    Result found(Params().Text(shop).Text(record.key).Exec(
        writer_->raw(), "SELECT " + Columns("") + " FROM outbox_jobs WHERE shop = $1 AND key = $2 FOR UPDATE"));
    if (!Check(found, why)) return false;
    if (found.rows() != 1) {
      *result = Applied::NotFound;
      return true;
    }
    const Job j = JobFromRow(found, 0);
    *job = j;
    Job after;
    *result = JudgeRecord(j, record, true, &after);
    if (*result != Applied::Changed) return true;
    const bool final_state = IsFinal(after.state);
    const std::optional<std::int64_t> next =
        final_state ? std::nullopt : std::optional<std::int64_t>(now_ms + options_.ask_first_ms);
    Result set(Params()
                   .Int(j.id)
                   .Text(StateName(after.state))
                   .Text(after.reason)
                   .Int(after.attempts)
                   .Bool(after.sent_once)
                   .Maybe(after.shop_id)
                   .Maybe(after.shop_updated_ms)
                   .Maybe(next)
                   .Int(now_ms)
                   .Exec(writer_->raw(),
                         "UPDATE outbox_jobs SET state = $2, reason = $3, attempts = $4, sent_once = $5, shop_id = $6,"
                         " shop_updated = $7, next_publish = $8, expired_here = false, updated = $9, asks = 0"
                         " WHERE id = $1"));
    if (!Check(set, why)) return false;
    after.next_publish_ms = next;
    after.updated_ms = now_ms;
    *job = after;
    *result = Applied::Changed;
    return true;
  }

  // After a batch of posts is committed (on the committer's thread, its
  // connection free): their new jobs announced to every dispatcher, in a
  // commit of their own that waits for no sync, once the posts are
  // answered.
  std::function<void()> AfterPosts(const std::vector<std::int64_t>& made) {
    if (made.empty()) return nullptr;
    std::string sql = "BEGIN; SET LOCAL synchronous_commit = off; SELECT pg_notify('outbox_jobs', id::text) FROM"
                      " unnest('" + IdArray(made) + "'::bigint[]) AS id; COMMIT";
    return [this, sql = std::move(sql)] {
      if (writer_->Lost()) return;
      Result r(PQexec(writer_->raw(), sql.c_str()));
      // A failure leaves the connection inside the transaction: out of it.
      if (!r.ok() && !writer_->Lost()) Result(PQexec(writer_->raw(), "ROLLBACK"));
    };
  }

  bool KnownPrinter(const std::string& shop, const std::string& printer) {
    std::lock_guard<std::mutex> lock(mu_);
    return printers_.count(shop + '/' + printer) > 0;
  }

  // Hears every dispatcher's commits (the jobs' trigger notifies at
  // commit), reads the jobs they changed and hands them to the listener.
  void ListenLoop() {
    Connection conn(options_.url);
    bool listening = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (stop_) return;
      }
      std::string why;
      PGconn* c = conn.Get(&why);
      if (c && !listening) {
        Result r(PQexec(c, "LISTEN outbox_jobs"));
        listening = r.ok();
      }
      if (!c || !listening) {
        listening = false;
        conn.Drop();
        std::unique_lock<std::mutex> lock(mu_);
        stop_cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop_; });
        continue;
      }
      const auto ready =
          service::platform::WaitReadable(static_cast<service::platform::SocketHandle>(PQsocket(c)), 250);
      if (ready == service::platform::Ready::Timeout) continue;
      if (ready == service::platform::Ready::Error || !PQconsumeInput(c)) {
        listening = false;
        conn.Drop();
        continue;
      }
      std::set<std::int64_t> ids;
      while (PGnotify* n = PQnotifies(c)) {
        try {
          ids.insert(std::stoll(n->extra));
        } catch (...) {
        }
        PQfreemem(n);
      }
      if (ids.empty()) continue;
      Listener listener;
      {
        std::lock_guard<std::mutex> lock(mu_);
        listener = listener_;
      }
      if (!listener) continue;
      Result r(Params()
                   .Text(IdArray(std::vector<std::int64_t>(ids.begin(), ids.end())))
                   .Exec(c, "SELECT " + Columns("") + " FROM outbox_jobs WHERE id = ANY($1::bigint[]) ORDER BY id"));
      if (!r.ok()) continue;
      for (int i = 0; i < r.rows(); ++i) listener(JobFromRow(r, i));
    }
  }

  const PgOptions options_;
  const std::string owner_;
  std::unique_ptr<Connection> writer_;  // the committer's
  Connection reader_;                   // under read_mu_
  std::mutex read_mu_;
  std::string last_state_;  // the committer's: the SQLSTATE of the last failed statement
  PgTransactions transactions_;
  std::unique_ptr<service::GroupCommit> group_;

  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  Listener listener_;
  std::set<std::string> printers_;  // "shop/printer" of the rows known made
  std::thread listen_thread_;
};

// Takes the schema to kPgSchemaVersion, under the lock every dispatcher
// takes first: three started at once run the steps once.
bool Migrate(PGconn* c, std::string* error) {
  auto run = [&](const char* sql) {
    Result r(PQexec(c, sql));
    if (!r.ok()) *error = r.error();
    return r.ok();
  };
  if (!run("BEGIN")) return false;
  const std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")";
  bool ok = run(lock.c_str()) && run("CREATE TABLE IF NOT EXISTS outbox_schema (version INTEGER NOT NULL)");
  int version = 0;
  if (ok) {
    Result r(PQexec(c, "SELECT coalesce(max(version), 0) FROM outbox_schema"));
    ok = r.ok() && r.rows() == 1;
    if (ok) version = static_cast<int>(r.integer(0, 0));
    if (!ok) *error = r.error();
  }
  if (ok && version > kPgSchemaVersion) {
    *error = "the database has schema version " + std::to_string(version) + ", newer than this dispatcher's " +
             std::to_string(kPgSchemaVersion);
    ok = false;
  }
  for (int v = version; ok && v < kPgSchemaVersion; ++v) {
    if (!run(kMigrations[v])) {
      *error = "migration to version " + std::to_string(v + 1) + ": " + *error;
      ok = false;
    }
  }
  if (ok && version != kPgSchemaVersion) {
    const std::string set = "DELETE FROM outbox_schema; INSERT INTO outbox_schema VALUES (" +
                            std::to_string(kPgSchemaVersion) + ")";
    ok = run(set.c_str());
  }
  if (ok && run("COMMIT")) return true;
  Result r(PQexec(c, "ROLLBACK"));
  return false;
}

}  // namespace

std::string RedactedUrl(const std::string& url) {
  // scheme://user:password@host...: everything between the user's ':' and
  // the '@' goes.
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto at = url.find('@', scheme + 3);
  const auto slash = url.find('/', scheme + 3);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  const auto colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + url.substr(at);
}

namespace {

// MESSAGE with every copy of URL's password taken out, as written and as
// decoded: libpq quotes what it could not read.
std::string Scrub(std::string message, const std::string& url) {
  std::vector<std::string> secrets;
  const auto scheme = url.find("://");
  const auto at = scheme == std::string::npos ? std::string::npos : url.find('@', scheme + 3);
  if (at != std::string::npos) {
    const auto colon = url.find(':', scheme + 3);
    if (colon != std::string::npos && colon < at) secrets.push_back(url.substr(colon + 1, at - colon - 1));
  }
  if (PQconninfoOption* o = PQconninfoParse(url.c_str(), nullptr)) {
    for (PQconninfoOption* i = o; i->keyword; ++i)
      if (std::string(i->keyword) == "password" && i->val && *i->val) secrets.push_back(i->val);
    PQconninfoFree(o);
  }
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (auto pos = message.find(secret); pos != std::string::npos; pos = message.find(secret, pos))
      message.replace(pos, secret.size(), "***");
  }
  return message;
}

std::unique_ptr<Store> Open(const PgOptions& options, std::string* error) {
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(options.url.c_str(), &parse_error);
  if (!parsed) {
    if (error)
      *error = RedactedUrl(options.url) + ": not a PostgreSQL URL (" + OneLine(parse_error ? parse_error : "") + ")";
    PQfreemem(parse_error);
    return nullptr;
  }
  PQconninfoFree(parsed);
  auto writer = std::make_unique<Connection>(options.url);
  std::string why;
  PGconn* c = writer->Get(&why);
  if (!c) {
    // libpq's words say which: refused, no such database, the login.
    std::string what = "cannot reach the database";
    if (why.find("password authentication failed") != std::string::npos ||
        why.find("no password supplied") != std::string::npos ||
        why.find("authentication failed") != std::string::npos || why.find("role \"") != std::string::npos)
      what = "the database refused the login";
    else if (why.find("database \"") != std::string::npos && why.find("does not exist") != std::string::npos)
      what = "no such database";
    else if (why.find("invalid") != std::string::npos &&
             (why.find("connection option") != std::string::npos || why.find("URI") != std::string::npos))
      what = "not a PostgreSQL URL";
    if (error) *error = RedactedUrl(options.url) + ": " + what + ": " + why;
    return nullptr;
  }
  if (!Migrate(c, &why)) {
    if (error) *error = RedactedUrl(options.url) + ": " + why;
    return nullptr;
  }
  return std::make_unique<PgStore>(options, std::move(writer));
}

}  // namespace

std::unique_ptr<Store> OpenPgStore(const PgOptions& options, std::string* error) {
  std::string why;
  std::unique_ptr<Store> store = Open(options, &why);
  if (!store && error) *error = Scrub(why, options.url);
  return store;
}

}  // namespace orvan::dispatch
