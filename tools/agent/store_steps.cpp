// The store's part of stations: a station's moves and holds, each made only
// while its job is still as the station saw it, all in one commit.
#include <nlohmann/json.hpp>

#include "sqlite_store.h"
#include "store.h"

namespace orvan::agent {
namespace {

using sqlite::BindText;
using sqlite::Text;

// Held so, a job waits for a person: nothing moves it by itself.
#define ORVAN_PERSON_HOLDS "('blocked', 'stale', 'send-failed')"

}  // namespace

std::vector<Change> Store::ApplySteps(const std::vector<StationStep>& steps) {
  std::vector<Change> results(steps.size(), Change::StoreError);
  if (steps.empty()) return results;
  const bool committed = Write([&](std::string* why) {
    // A move by itself: never a job that may already be on paper, never one
    // being sent (the worker's move to sending names its printer, so a move
    // that commits first makes that one find nothing).
    sqlite3_stmt* move = Statement(
        "UPDATE jobs SET printer = ?3, state = 'queued', reason = '', banner = ?4, moves = ?5, updated = ?2"
        " WHERE id = ?1 AND ((?6 = 0 AND printer = ?7 AND state IN ('queued', 'held') AND sent_once = 0"
        " AND reason NOT IN " ORVAN_PERSON_HOLDS ") OR (?6 = 1 AND state IN ('queued', 'held', 'failed', 'canceled')))");
    sqlite3_stmt* hold = Statement(
        "UPDATE jobs SET state = 'held', reason = ?3, updated = ?2 WHERE id = ?1 AND printer = ?4"
        " AND state IN ('queued', 'held') AND reason NOT IN " ORVAN_PERSON_HOLDS " AND reason <> ?3");
    sqlite3_stmt* release = Statement(
        "UPDATE jobs SET state = 'queued', reason = '', updated = ?2 WHERE id = ?1 AND state = 'held' AND reason = ?3");
    sqlite3_stmt* read = Statement("SELECT moves, state FROM jobs WHERE id = ?1");
    if (!move || !hold || !release || !read) {
      *why = sqlite3_errmsg(writer_);
      return false;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const StationStep& step = steps[i];
      const std::int64_t now = NowMs();
      sqlite3_bind_int64(read, 1, step.id);
      const bool found = sqlite3_step(read) == SQLITE_ROW;
      const std::string moves_text = found ? Text(read, 0) : "[]";
      sqlite3_reset(read);
      if (!found) {
        results[i] = Change::NotFound;
        continue;
      }
      sqlite3_stmt* s = nullptr;
      if (step.kind == StationStep::Move) {
        nlohmann::json moves = nlohmann::json::parse(moves_text, nullptr, false);
        if (!moves.is_array()) moves = nlohmann::json::array();
        moves.push_back({{"from", step.from}, {"to", step.to}, {"why", step.why}, {"when", Rfc3339(now)}});
        s = move;
        BindText(s, 3, step.to);
        if (step.banner.empty())
          sqlite3_bind_null(s, 4);
        else
          sqlite3_bind_blob64(s, 4, step.banner.data(), step.banner.size(), SQLITE_TRANSIENT);
        BindText(s, 5, moves.dump());
        sqlite3_bind_int(s, 6, step.by_person ? 1 : 0);
        BindText(s, 7, step.from);
      } else if (step.kind == StationStep::HoldFor) {
        s = hold;
        BindText(s, 3, step.reason);
        BindText(s, 4, step.from);
      } else {
        s = release;
        BindText(s, 3, step.reason);
      }
      sqlite3_bind_int64(s, 1, step.id);
      sqlite3_bind_int64(s, 2, now);
      const int rc = sqlite3_step(s);
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
      if (rc != SQLITE_DONE) {
        *why = sqlite3_errmsg(writer_);
        return false;
      }
      if (sqlite3_changes(writer_) > 0) {
        results[i] = Change::Done;
        group_->Changed(step.id);
      } else {
        results[i] = Change::WrongState;
      }
    }
    return true;
  });
  if (!committed) results.assign(steps.size(), Change::StoreError);
  return results;
}

}  // namespace orvan::agent
