#include "group_commit.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "timing.h"

namespace orvan::service {

GroupCommit::GroupCommit(Transactions& tx, Options options) : tx_(tx), options_(std::move(options)) {
  thread_ = std::thread([this] { Loop(); });
}

GroupCommit::~GroupCommit() { Stop(); }

void GroupCommit::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

GroupCommit::Ticket GroupCommit::Submit(Run run, bool lazy, std::function<void()> settled, bool alone) {
  auto write = std::make_shared<Write>();
  write->run = std::move(run);
  write->lazy = lazy;
  write->alone = alone;
  write->settled = std::move(settled);
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) return nullptr;
  pending_.push_back(write);
  wake_.notify_one();
  return write;
}

bool GroupCommit::Await(const Ticket& ticket, std::string* error) {
  if (!ticket) {
    if (error) *error = "the store is closing";
    return false;
  }
  std::unique_lock<std::mutex> lock(mu_);
  committed_.wait(lock, [&] { return ticket->done; });
  if (!ticket->ok && error) *error = ticket->error;
  return ticket->ok;
}

bool GroupCommit::Apply(Run run, std::string* error, bool alone) {
  return Await(Submit(std::move(run), false, {}, alone), error);
}

void GroupCommit::Hold(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = hold;
  }
  wake_.notify_all();
}

std::size_t GroupCommit::Queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

void GroupCommit::Loop() {
  for (;;) {
    std::deque<Ticket> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Lazy writes alone wait for company, at most lazy_wait.
      std::optional<Clock::time_point> lazy_until;
      for (;;) {
        if (stop_) {
          if (pending_.empty()) return;
          break;
        }
        if (!hold_ && !pending_.empty()) {
          if (std::any_of(pending_.begin(), pending_.end(), [](const Ticket& w) { return !w->lazy; })) break;
          const auto now = Clock::now();
          if (!lazy_until) lazy_until = now + options_.lazy_wait;
          if (now >= *lazy_until) break;
          wake_.wait_until(lock, *lazy_until);
          continue;
        }
        wake_.wait(lock);
      }
      // Everything that arrived while the last batch was committing goes in
      // this one: the group commit.
      batch.swap(pending_);
    }
    for (std::size_t from = 0; from < batch.size();) {
      std::size_t to = from + 1;
      if (!batch[from]->alone)
        while (to < batch.size() && !batch[to]->alone) ++to;
      Commit(batch, from, to);
      from = to;
    }
  }
}

void GroupCommit::Commit(std::deque<Ticket>& batch, std::size_t from, std::size_t to) {
  const auto first = batch.begin() + static_cast<std::ptrdiff_t>(from);
  const auto last = batch.begin() + static_cast<std::ptrdiff_t>(to);
  changed_.clear();
  std::string why;
  const auto started = Clock::now();
  const bool began = tx_.Begin(&why);
  // A write alone needs no savepoint: refused, its transaction is rolled
  // back instead of committed.
  const bool single = to - from == 1;
  for (auto w = first; w != last; ++w) {
    if (!began) {
      (*w)->error = why;
      continue;
    }
    const std::size_t changes_before = changed_.size();
    if (!single) tx_.Savepoint();
    (*w)->ok = (*w)->run(&(*w)->error);
    if (!(*w)->ok) {
      if (!single) tx_.UndoToSavepoint();
      changed_.resize(changes_before);
    }
    if (!single) tx_.ReleaseSavepoint();
  }
  const auto written = Clock::now();
  const bool refused = single && began && !(*first)->ok;
  if (refused) tx_.Rollback();
  const bool committed = began && !refused && tx_.Commit(&why);
  write_us_.fetch_add(MicrosBetween(started, written));
  sync_us_.fetch_add(MicrosSince(written));
  if (options_.timed) options_.timed(MicrosSince(started));
  if (began && !refused && !committed) {
    tx_.Rollback();
    for (auto w = first; w != last; ++w) {
      (*w)->ok = false;
      (*w)->error = "commit: " + why;
    }
    changed_.clear();
  } else if (committed) {
    commits_.fetch_add(1);
  }
  for (auto w = first; w != last; ++w)
    if ((*w)->settled) (*w)->settled();
  // What the batch changed, read as committed before anyone is told: a
  // writer told its write is done may write again before the events go.
  std::function<void()> then;
  if (committed && options_.after_commit) then = options_.after_commit(changed_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto w = first; w != last; ++w) (*w)->done = true;
  }
  committed_.notify_all();
  if (then) then();
}

}  // namespace orvan::service
