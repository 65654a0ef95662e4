// The dispatcher's outbox store: every job posted, the message published
// for it, and the latest state its shop reported. A post is answered only
// once its job is committed; writes waiting at the same moment share one
// commit.
#pragma once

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

// What the outbox and the API need of a store, with two behind it: SQLite
// (store_sqlite.h), one file for one dispatcher, and PostgreSQL
// (store_pg.h), one database for several. Each write is committed before it
// returns.
class Store {
 public:
  // Each job a commit changed, after the commit: on SQLite on the
  // committer's thread; on PostgreSQL on the thread that hears the
  // database's notices, for every dispatcher's commits.
  using Listener = std::function<void(const Job&)>;

  // SQLite at PATH (SqliteStore::Open).
  static std::unique_ptr<Store> Open(const std::string& path, std::string* error);
  virtual ~Store() = default;

  virtual void SetListener(Listener listener) = 0;

  // A new job with MESSAGE as what is published for it, due at NOW; or,
  // when SHOP already has KEY, that job and *created false.
  virtual bool Add(const std::string& shop, const std::string& printer, const std::string& key,
                   const std::string& message, std::optional<std::int64_t> expires_ms, std::int64_t now_ms, Job* job,
                   bool* created, std::string* error) = 0;

  virtual std::optional<Job> Get(const std::string& shop, const std::string& key) = 0;
  // Newest first; empty SHOP: every shop.
  virtual std::vector<Job> List(const std::string& shop, std::optional<State> state, int limit) = 0;
  virtual bool Message(std::int64_t id, std::string* message) = 0;

  // Jobs whose next publish is due at NOW that this dispatcher is to
  // publish now, each printer's in the order they were posted. On a store
  // shared by several dispatchers, their printers are claimed under a
  // lease, so that one dispatcher at a time publishes a printer's jobs.
  virtual std::vector<Job> Due(std::int64_t now_ms, int limit) = 0;
  // The earliest time Due may find more, or a pending job expires.
  virtual std::optional<std::int64_t> NextWake() = 0;
  virtual void RecordPublishes(const std::vector<Publish>& publishes) = 0;
  // Pending jobs past their expiry become expired; how many.
  virtual int ExpireDue(std::int64_t now_ms) = 0;
  // Every job of SHOP still pending is due at NOW; with ASK_AGAIN also
  // those the shop holds unfinished (queued, held, sending), so that a
  // state record lost on the way is asked for again: the shop answers a
  // key it has with the job's current state, and stores nothing.
  virtual int DueNow(const std::string& shop, std::int64_t now_ms, bool ask_again) = 0;
  // The same for every shop (the dispatcher's own connection is back).
  virtual int AllDueNow(std::int64_t now_ms, bool ask_again) = 0;

  virtual Applied Apply(const std::string& shop, const StateRecord& record, std::int64_t now_ms, Job* job) = 0;
  // Each (shop, record) in turn, in one commit: the shops' records arrive
  // by the thousand when a broker hands over what it held.
  virtual std::vector<Applied> ApplyAll(const std::vector<std::pair<std::string, StateRecord>>& records,
                                        std::int64_t now_ms) = 0;

  // Jobs of each shop by state, for the shop list.
  virtual std::vector<std::pair<std::string, std::vector<std::pair<State, std::int64_t>>>> Counts() = 0;

  // When the oldest job still pending was posted (for /metrics).
  virtual std::optional<std::int64_t> OldestPendingMs() = 0;

  virtual std::uint64_t Commits() = 0;
};

// What state record RECORD makes of job J, by the rules both stores keep.
// Ignored: a record for another printer under the key, one after the
// shop's final word, or one older than the record applied (by the shop's
// time; the same millisecond, by how far along it is). Unchanged: one
// that says what the job already says (and, unless ASKING, leaves no
// publish due: any word from the shop means it has the message). Changed:
// *AFTER is the job as it becomes, its next publish and time of change
// left to the store. ASKING: the store asks again for the jobs the shop
// holds unfinished, so a due ask is no change of its own.
Applied JudgeRecord(const Job& j, const StateRecord& record, bool asking, Job* after);

// What --db, --db-url-file and --lease-ms ask for: a file (SQLite, one
// dispatcher's), or a postgresql:// URL (a database several share), given
// or read from the first line of URL_FILE.
struct StoreChoice {
  std::string db, url_file;
  std::int64_t lease_ms = 10000;
  std::int64_t ask_first_ms = 5000, ask_max_ms = 60000;
};
bool NamesPostgres(const std::string& db);
// The store CHOICE names, *SHARED true for PostgreSQL; null with *error
// (one line, never a password) when it cannot be opened.
std::unique_ptr<Store> OpenStore(const StoreChoice& choice, bool* shared, std::string* error);

// The wait before the next publish of a job published PUBLISHES times:
// FIRST_MS, doubling, at most MAX_MS.
std::int64_t Backoff(int publishes, std::int64_t first_ms, std::int64_t max_ms);

std::int64_t NowMs();

}  // namespace orvan::dispatch
