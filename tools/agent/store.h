// The agent's job store: one SQLite file, written by one committer thread
// that puts every write waiting at the same moment into one transaction, so
// that thirty-two tills posting together pay for one fsync, not thirty-two.
// A write returns only once its transaction is on disk.
#pragma once

#include <sqlite3.h>

#include "sqlite_store.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvan::agent {

enum class JobState { Queued, Held, Sending, Printed, Failed, Canceled, Expired };

const char* StateName(JobState state);
bool ParseJobState(const std::string& text, JobState* state);

struct Job {
  std::int64_t id = 0;
  std::string printer;
  JobState state = JobState::Queued;
  std::string reason;
  int attempts = 0;
  std::int64_t bytes = 0;
  std::int64_t created_ms = 0;  // Unix time in milliseconds
  std::int64_t updated_ms = 0;
  bool sent_once = false;
  std::optional<std::string> idempotency_key;
  std::string via = "http";              // how it came: "http" or "mqtt"
  std::optional<std::int64_t> expires_ms;  // not sent after this
  // A job from the broker: its state's version (one more at each change of
  // state, reason or sent_once) and the last version the broker
  // acknowledged; the two differ until the cloud has heard its latest state.
  std::int64_t state_seq = 0;
  std::int64_t state_acked = 0;
};

// What a new job carries besides its printer, bytes and key.
struct JobOrigin {
  std::string via = "http";
  std::optional<std::int64_t> expires_ms;
};

// The schema this build writes; older files are migrated when opened.
constexpr int kSchemaVersion = 3;

// What a conditional change found.
enum class Change { Done, NotFound, WrongState, StoreError };

class Store {
  using Op = service::GroupCommit::Write;  // a write waiting for its commit

 public:
  // Called on the committer thread after each commit, once for every job
  // the transaction changed, in the order of the changes.
  using Listener = std::function<void(const Job&)>;

  // Opens (creating and migrating as needed) the database at PATH. Null,
  // with *error, when it cannot: an unreadable file, a schema newer than
  // this build, a failed migration (which leaves the file as it was).
  static std::unique_ptr<Store> Open(const std::string& path, std::string* error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void SetListener(Listener listener);
  // Told, on the committer thread, how long each commit took (writes and
  // sync), in microseconds.
  void SetCommitTimer(std::function<void(std::uint64_t micros)> timer);

  // Queues DATA for PRINTER. With a key that PRINTER already has a job for,
  // nothing is stored and *job is that job, *created false.
  bool Add(const std::string& printer, const std::string& data, const std::optional<std::string>& key, Job* job,
           bool* created, std::string* error, const JobOrigin& origin = {});
  // Add, queued for the next commit without waiting for it: jobs that
  // arrive together share one commit, in the order they were queued.
  struct AddTicket {
    std::shared_ptr<Op> op;
    std::shared_ptr<struct Adding> adding;
  };
  AddTicket AddSoon(const std::string& printer, std::string data, const std::optional<std::string>& key,
                    const JobOrigin& origin = {});
  bool AwaitAdd(const AddTicket& ticket, Job* job, bool* created, std::string* error);
  // PRINTER's job with KEY, if any.
  std::optional<Job> FindByKey(const std::string& printer, const std::string& key);

  std::optional<Job> Get(std::int64_t id);
  // Newest first. Empty PRINTER or no STATE: any.
  std::vector<Job> List(const std::string& printer, std::optional<JobState> state, int limit);
  bool Data(std::int64_t id, std::string* data);
  // The oldest job of PRINTER still to print (queued, held or sending, but
  // not held as blocked, which waits for a person), other than those of
  // EXCEPT; with DATA, its bytes too (none when they
  // cannot be read).
  std::optional<Job> Next(const std::string& printer, const std::vector<std::int64_t>& except = {},
                          std::string* data = nullptr);
  // Jobs of PRINTER not yet printed, failed or canceled.
  std::int64_t Pending(const std::string& printer);
  // PRINTER's waiting jobs by state, and when the oldest of them came (for
  // /metrics).
  struct WaitingJobs {
    std::int64_t queued = 0, held = 0, sending = 0;
    std::optional<std::int64_t> oldest_created_ms;
  };
  WaitingJobs Waiting(const std::string& printer);

  // The worker's moves. Each changes the job only while it is still in a
  // state the move starts from, so a cancel that came first wins.
  // queued/held/sending -> sending, attempts + 1.
  Change BeginSend(std::int64_t id, Job* job);
  // A move queued for the next commit; AwaitMove waits for that commit and
  // says what the move found (and, with JOB, reads the job after it).
  struct MoveTicket {
    std::int64_t id = 0;
    std::shared_ptr<Op> op;
    std::shared_ptr<Change> result;
  };
  Change AwaitMove(const MoveTicket& ticket, Job* job);
  // BeginSend, queued without waiting: the worker asks the printer's status
  // while it commits, and sends only once both are in.
  MoveTicket BeginSendSoon(std::int64_t id);
  // Takes a job moved by BeginSendSoon for its send, right before it; false
  // when a cancel took it first (the cancel then settles its record).
  bool Claim(std::int64_t id);
  // sending -> held (REASON), or queued with no reason, attempts - 1: a
  // move to sending whose send did not begin (the status asked meanwhile
  // showed a fault, the job before it did not print, the agent stops).
  Change Unsend(std::int64_t id, const std::string& reason);
  // sending -> printed.
  Change Printed(std::int64_t id);
  // The same, queued without waiting for its commit: the worker goes on to
  // its next job, whose own move to sending commits after it (the writes
  // commit in order), so one sync serves both. Until it is committed, Next
  // passes the job over rather than find it still sending.
  void PrintedSoon(std::int64_t id);
  // queued/held/sending -> held (REASON); SENT marks a send that a fault
  // interrupted.
  Change Hold(std::int64_t id, const std::string& reason, bool sent);
  // sending -> queued with the failure's words as its reason.
  Change Requeue(std::int64_t id, const std::string& reason);
  // queued/held/sending -> failed.
  Change Fail(std::int64_t id, const std::string& reason);

  // queued/held (or sending, found so at start) -> expired; with AHEAD, a
  // job moved to sending ahead of a send that will now not be made (its
  // attempt taken off).
  Change Expire(std::int64_t id, bool ahead);
  // Every queued or held job of PRINTER whose time is past NOW_MS ->
  // expired; how many.
  int ExpireDue(const std::string& printer, std::int64_t now_ms);

  // The broker acknowledged version SEQ of the job's state. Queued without
  // waiting, to share the next commit: lost in a crash, it only makes the
  // state be published once more.
  void MarkAcked(std::int64_t id, std::int64_t seq);
  // Jobs from the broker whose latest state the broker has not
  // acknowledged, oldest first.
  std::vector<Job> Unacked(int limit);

  // The API's moves: queued/held -> canceled (also a job moved to sending
  // ahead whose send was not claimed); failed/canceled, or held as
  // blocked, -> queued.
  Change Cancel(std::int64_t id, Job* job);
  Change Retry(std::int64_t id, Job* job);

  // Deletes printed jobs last changed before CUTOFF_MS; how many.
  int Prune(std::int64_t cutoff_ms);

  // Transactions committed since the store opened: with synchronous=FULL in
  // WAL mode, one fsync of the log each.
  std::uint64_t Commits() const { return group_->Commits(); }
  // Where the committer's time went since the store opened, in
  // microseconds: running the batches' writes, and their COMMIT (the sync of
  // the log, with synchronous=FULL).
  std::uint64_t WriteMicros() const { return group_->WriteMicros(); }
  std::uint64_t SyncMicros() const { return group_->SyncMicros(); }

  // While held, writes queue up and none is committed; releasing commits
  // them together. Lets a test see a group form without racing the disk.
  void HoldCommits(bool hold);
  // Writes waiting for the committer.
  std::size_t QueuedWrites() const;

  static std::int64_t NowMs();

 private:
  Store(sqlite3* writer, std::vector<sqlite3*> readers, sqlite3* checkpointer, std::intptr_t lock_fd);
  // A reader connection of its own for as long as it lives: the workers,
  // the API and the event stream read side by side, not one after another.
  class Reading {
   public:
    explicit Reading(Store& store);
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    sqlite3* db() const;
    // SQL prepared once for this reader, reset, its bindings cleared; reset
    // again when the reading ends. Null when it cannot be prepared.
    sqlite3_stmt* Prepare(const std::string& sql);

   private:
    struct Reader* reader_;
    std::unique_lock<std::mutex> lock_;
    std::vector<sqlite3_stmt*> used_;
  };
  static bool ReadData(Reading& r, std::int64_t id, std::string* data);
  void CheckpointLoop();
  sqlite3_stmt* Statement(const std::string& sql);  // the writer's, prepared once
  // Runs FN in the next batch and waits for its commit; false when the
  // batch could not be committed.
  bool Write(std::function<bool(std::string*)> fn, std::string* error = nullptr);
  std::shared_ptr<Op> Submit(std::function<bool(std::string*)> fn);
  bool Await(const std::shared_ptr<Op>& op, std::string* error = nullptr);
  MoveTicket SubmitMove(std::int64_t id, std::string sql, std::function<void(sqlite3_stmt*)> bind);
  // The jobs a batch changed, read as committed; the events they make.
  std::function<void()> AfterCommit(const std::vector<std::int64_t>& changed);
  // One UPDATE ... WHERE id = ?1 AND state IN (...) through the committer.
  Change Move(std::int64_t id, const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind, Job* job);

  sqlite3* writer_;  // the committer's only
  std::vector<std::unique_ptr<struct Reader>> readers_;
  std::atomic<std::size_t> next_reader_{0};
  sqlite3* checkpointer_;  // the checkpoint thread's only

  mutable std::mutex mu_;
  std::condition_variable checkpoint_wake_;
  std::vector<std::int64_t> settling_;  // PrintedSoon's jobs not yet committed
  std::set<std::int64_t> ahead_;         // BeginSendSoon's jobs not yet claimed
  bool stop_ = false;
  Listener listener_;
  std::function<void(std::uint64_t)> commit_timer_;
  std::intptr_t lock_fd_;  // a platform::LockHandle
  sqlite::StatementCache statements_;  // the writer's
  sqlite::Transactions transactions_;  // the writer's, for the group commit
  std::unique_ptr<service::GroupCommit> group_;
  std::thread checkpoints_;
};

std::string Rfc3339(std::int64_t ms);

}  // namespace orvan::agent
