// One committer thread per store: every write waiting at the same moment
// goes into one transaction, so that thirty-two tills posting together pay
// for one sync, not thirty-two. A write is answered only once its
// transaction is committed. The agent's job store and the dispatcher's
// outbox both write through it; the database is behind Transactions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvan::service {

// A transaction's steps as one database takes them, on the committer's
// thread only.
class Transactions {
 public:
  virtual ~Transactions() = default;
  virtual bool Begin(std::string* error) = 0;
  virtual bool Commit(std::string* error) = 0;
  virtual void Rollback() = 0;
  // Around each write, so that one refused write does not undo the others.
  virtual void Savepoint() = 0;
  virtual void UndoToSavepoint() = 0;
  virtual void ReleaseSavepoint() = 0;
};

class GroupCommit {
 public:
  // Run inside the batch's transaction, under a savepoint of its own; false
  // (with the reason) undoes it alone.
  using Run = std::function<bool(std::string* why)>;
  // After a commit, on the committer's thread and before any writer is
  // told: CHANGED holds what the batch's writes marked (Changed), in order.
  // What it returns runs once the writers are told: a post or a send waits
  // for its commit, not for the pages that watch.
  using AfterCommit = std::function<std::function<void()>(const std::vector<std::int64_t>& changed)>;

  struct Options {
    // How long a lazy write, which no one waits for, may wait for a write
    // that is waited for, whose commit then serves it as well. Syncing it
    // at once would take the disk from the writes that are waited for.
    std::chrono::milliseconds lazy_wait{2};
    AfterCommit after_commit;
    // Told, on the committer's thread, how long each batch took: its writes
    // and its commit, in microseconds.
    std::function<void(std::uint64_t micros)> timed;
  };

  struct Write {
    Run run;
    bool lazy = false;
    bool alone = false;  // in a transaction of its own, in its place among the others
    std::function<void()> settled;  // once its batch is through, committed or not, before anyone is told
    bool done = false, ok = false;
    std::string error;
  };
  using Ticket = std::shared_ptr<Write>;

  // Starts the committer over TX, which must outlive it.
  GroupCommit(Transactions& tx, Options options);
  // Stop().
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Commits what is queued, then ends the committer; later writes are
  // refused ("the store is closing").
  void Stop();

  // RUN queued for the next batch; null once stopped. LAZY: no one waits
  // for it (see Options). SETTLED runs once its batch is through. ALONE:
  // a transaction of its own, for a write whose row locks must not pile up
  // with others' (a database that other writers share).
  Ticket Submit(Run run, bool lazy = false, std::function<void()> settled = {}, bool alone = false);
  // Waits for TICKET's commit; false, with *error, when its write or its
  // batch failed (a null ticket: the store is closing).
  bool Await(const Ticket& ticket, std::string* error = nullptr);
  // Submit and Await.
  bool Apply(Run run, std::string* error = nullptr, bool alone = false);

  // From inside a write, on the committer's thread: ID was changed, for
  // AfterCommit (forgotten if the write is undone).
  void Changed(std::int64_t id) { changed_.push_back(id); }

  // While held, writes queue up and none is committed; releasing commits
  // them together. Lets a test see a group form without racing the disk.
  void Hold(bool hold);
  // Writes waiting for the committer.
  std::size_t Queued() const;

  // Transactions committed.
  std::uint64_t Commits() const { return commits_.load(); }
  // Where the committer's time went, in microseconds: running the batches'
  // writes, and their commit (the sync of the log, for SQLite with
  // synchronous=FULL).
  std::uint64_t WriteMicros() const { return write_us_.load(); }
  std::uint64_t SyncMicros() const { return sync_us_.load(); }

 private:
  void Loop();
  // BATCH[FROM, TO) in one transaction, and its writers told.
  void Commit(std::deque<Ticket>& batch, std::size_t from, std::size_t to);

  Transactions& tx_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_, committed_;
  std::deque<Ticket> pending_;
  bool hold_ = false, stop_ = false;
  std::vector<std::int64_t> changed_;  // the committer's: in the batch being written
  std::atomic<std::uint64_t> commits_{0}, write_us_{0}, sync_us_{0};
  std::thread thread_;
};

}  // namespace orvan::service
