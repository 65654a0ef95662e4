// The job store: a file of the first release is migrated (and one whose
// migration fails is left as it was), an answered write survives a kill,
// the idempotency key holds per printer, jobs come out in acceptance order,
// moves start only from their states, pruning takes only old printed jobs,
// and writes that arrive together share one commit.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"
#include "store.h"
#include "test_support.h"

namespace orvan::agent {
namespace {

using test::Eventually;
using test::TempDir;

// The first release's schema, as that release wrote it: times in seconds.
const char kSchemaV1[] =
    "CREATE TABLE jobs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " printer TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '',"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " data BLOB NOT NULL,"
    " created INTEGER NOT NULL,"
    " updated INTEGER NOT NULL);"
    "CREATE INDEX jobs_by_printer ON jobs(printer, state, id);"
    "PRAGMA user_version = 1;";

// Runs SQL on a file with SQLite alone, as another program would.
void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string why = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

std::string Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "open failed";
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        const unsigned char* t = sqlite3_column_text(s, c);
        out += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out += "\n";
    }
  } else {
    out = std::string("prepare failed: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

std::unique_ptr<Store> OpenOrFail(const std::string& path) {
  std::string error;
  auto store = Store::Open(path, &error);
  EXPECT_NE(store, nullptr) << error;
  return store;
}

Job AddJob(Store& store, const std::string& printer, const std::string& data,
           std::optional<std::string> key = std::nullopt, bool* created_out = nullptr) {
  Job job;
  bool created = false;
  std::string error;
  EXPECT_TRUE(store.Add(printer, data, key, &job, &created, &error)) << error;
  if (created_out) *created_out = created;
  return job;
}

TEST(AgentStore, MigratesAFileOfTheFirstRelease) {
  TempDir dir;
  const std::string db = dir.File("v1.db");
  Sql(db, kSchemaV1);
  Sql(db,
      "INSERT INTO jobs (printer, state, reason, attempts, data, created, updated) VALUES"
      " ('bar', 'printed', '', 1, X'1B4061', 1700000000, 1700000001),"
      " ('bar', 'sending', '', 1, X'0A0A0A0A', 1700000002, 1700000003),"
      " ('kitchen', 'held', 'paper-end', 0, 'hello', 1700000004, 1700000005);");
  auto store = OpenOrFail(db);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Query(db, "PRAGMA user_version"), std::to_string(kSchemaVersion) + "\n");

  struct Want {
    std::int64_t id;
    const char* printer;
    JobState state;
    const char* reason;
    std::int64_t bytes, created_ms, updated_ms;
    bool sent_once;  // a job found half-sent may be on paper already
  };
  const Want want[] = {
      {1, "bar", JobState::Printed, "", 3, 1700000000000, 1700000001000, false},
      {2, "bar", JobState::Sending, "", 4, 1700000002000, 1700000003000, true},
      {3, "kitchen", JobState::Held, "paper-end", 5, 1700000004000, 1700000005000, false},
  };
  for (const Want& w : want) {
    std::optional<Job> j = store->Get(w.id);
    ASSERT_TRUE(j) << w.id;
    EXPECT_EQ(j->printer, w.printer) << w.id;
    EXPECT_EQ(j->state, w.state) << w.id;
    EXPECT_EQ(j->reason, w.reason) << w.id;
    EXPECT_EQ(j->bytes, w.bytes) << w.id;
    EXPECT_EQ(j->created_ms, w.created_ms) << w.id;
    EXPECT_EQ(j->updated_ms, w.updated_ms) << w.id;
    EXPECT_EQ(j->sent_once, w.sent_once) << w.id;
    EXPECT_FALSE(j->idempotency_key) << w.id;
  }
  std::string data;
  ASSERT_TRUE(store->Data(3, &data));
  EXPECT_EQ(data, "hello");
  // The half-sent job is the first the worker takes, before a later one.
  AddJob(*store, "bar", "later");
  ASSERT_TRUE(store->Next("bar"));
  EXPECT_EQ(store->Next("bar")->id, 2);
  // New features work on the migrated file.
  bool created = false;
  const Job a = AddJob(*store, "bar", "k", std::string("key-1"), &created);
  EXPECT_TRUE(created);
  const Job b = AddJob(*store, "bar", "k", std::string("key-1"), &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(a.id, b.id);
  // Opening again migrates nothing more.
  store.reset();
  store = OpenOrFail(db);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Get(1)->created_ms, 1700000000000);
}

TEST(AgentStore, AFailedOrRefusedOpenLeavesTheFileAsItWas) {
  struct Case {
    const char* what;
    std::string schema;
    const char* error_part;
  };
  const Case cases[] = {
      // A step that cannot run (the column is there already) undoes the
      // steps before it: the times stay in seconds.
      {"failing migration",
       std::string(kSchemaV1) + "ALTER TABLE jobs ADD COLUMN sent_once INTEGER;", "migration to version 2"},
      {"newer schema", std::string(kSchemaV1) + "PRAGMA user_version = 99;", "newer than this agent"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db = dir.File("old.db");
    Sql(db, c.schema);
    Sql(db, "INSERT INTO jobs (printer, state, data, created, updated) VALUES ('bar', 'queued', 'x', 17, 18)");
    const std::string before = Query(db, "PRAGMA user_version") + Query(db, "SELECT * FROM jobs") +
                               Query(db, "SELECT sql FROM sqlite_master ORDER BY name");
    std::string error;
    EXPECT_EQ(Store::Open(db, &error), nullptr) << c.what;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
    const std::string after = Query(db, "PRAGMA user_version") + Query(db, "SELECT * FROM jobs") +
                              Query(db, "SELECT sql FROM sqlite_master ORDER BY name");
    EXPECT_EQ(before, after) << c.what;
  }
}

TEST(AgentStore, ASecondAgentOnTheSameFileIsRefused) {
  TempDir dir;
  auto first = OpenOrFail(dir.File("a.db"));
  std::string error;
  EXPECT_EQ(Store::Open(dir.File("a.db"), &error), nullptr);
  EXPECT_NE(error.find("another agent"), std::string::npos) << error;
  first.reset();
  EXPECT_NE(OpenOrFail(dir.File("a.db")), nullptr);
}

TEST(AgentStore, IdempotencyKeyIsUniquePerPrinter) {
  struct Post {
    const char* printer;
    std::optional<std::string> key;
    int same_as;  // index of the post whose job this one answers with, or -1 for a new job
  };
  const Post posts[] = {
      {"bar", std::string("A"), -1},
      {"bar", std::string("A"), 0},
      {"kitchen", std::string("A"), -1},  // another printer: another job
      {"bar", std::string("a"), -1},      // keys are exact
      {"bar", std::nullopt, -1},
      {"bar", std::nullopt, -1},          // no key, no deduplication
      {"kitchen", std::string("A"), 2},
      {"bar", std::string("A"), 0},
  };
  TempDir dir;
  auto store = OpenOrFail(dir.File("a.db"));
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < sizeof posts / sizeof posts[0]; ++i) {
    bool created = false;
    jobs.push_back(AddJob(*store, posts[i].printer, "data " + std::to_string(i), posts[i].key, &created));
    EXPECT_EQ(created, posts[i].same_as < 0) << i;
    if (posts[i].same_as >= 0) {
      EXPECT_EQ(jobs[i].id, jobs[posts[i].same_as].id) << i;
    } else {
      for (std::size_t k = 0; k < i; ++k) EXPECT_NE(jobs[i].id, jobs[k].id) << i << " " << k;
    }
  }
  // The repeat stored nothing: the first body is the job's.
  std::string data;
  ASSERT_TRUE(store->Data(jobs[1].id, &data));
  EXPECT_EQ(data, "data 0");
  EXPECT_EQ(store->List("bar", std::nullopt, 1000).size(), 4u);
}

TEST(AgentStore, MovesStartOnlyFromTheirStates) {
  using Move = Change (*)(Store&, std::int64_t);
  struct MoveCase {
    const char* name;
    Move move;
    std::set<JobState> from;
    JobState to;
  };
  const MoveCase moves[] = {
      {"cancel", [](Store& s, std::int64_t id) { return s.Cancel(id, nullptr); }, {JobState::Queued, JobState::Held},
       JobState::Canceled},
      {"retry", [](Store& s, std::int64_t id) { return s.Retry(id, nullptr); },
       {JobState::Failed, JobState::Canceled}, JobState::Queued},
      {"begin send", [](Store& s, std::int64_t id) { return s.BeginSend(id, nullptr); },
       {JobState::Queued, JobState::Held, JobState::Sending}, JobState::Sending},
      {"printed", [](Store& s, std::int64_t id) { return s.Printed(id); }, {JobState::Sending}, JobState::Printed},
      {"hold", [](Store& s, std::int64_t id) { return s.Hold(id, "paper-end", false); },
       {JobState::Queued, JobState::Held, JobState::Sending}, JobState::Held},
      {"requeue", [](Store& s, std::int64_t id) { return s.Requeue(id, "connection refused"); },
       {JobState::Sending}, JobState::Queued},
      {"fail", [](Store& s, std::int64_t id) { return s.Fail(id, "max-attempts: x"); },
       {JobState::Queued, JobState::Held, JobState::Sending}, JobState::Failed},
      {"expire", [](Store& s, std::int64_t id) { return s.Expire(id, false); },
       {JobState::Queued, JobState::Held, JobState::Sending}, JobState::Expired},
  };
  // Each start state reached through the store's own moves.
  auto make = [](Store& s, JobState state) {
    const Job j = AddJob(s, "bar", "x");
    switch (state) {
      case JobState::Queued: break;
      case JobState::Held: s.Hold(j.id, "cover-open", false); break;
      case JobState::Sending: s.BeginSend(j.id, nullptr); break;
      case JobState::Printed: s.BeginSend(j.id, nullptr); s.Printed(j.id); break;
      case JobState::Failed: s.Fail(j.id, "max-attempts: y"); break;
      case JobState::Canceled: s.Cancel(j.id, nullptr); break;
      case JobState::Expired: s.Expire(j.id, false); break;
    }
    EXPECT_EQ(s.Get(j.id)->state, state);
    return j.id;
  };
  TempDir dir;
  auto store = OpenOrFail(dir.File("a.db"));
  const JobState all[] = {JobState::Queued,  JobState::Held,   JobState::Sending, JobState::Printed,
                          JobState::Failed, JobState::Canceled, JobState::Expired};
  for (const MoveCase& m : moves) {
    for (JobState from : all) {
      const std::int64_t id = make(*store, from);
      const bool allowed = m.from.count(from) > 0;
      EXPECT_EQ(m.move(*store, id), allowed ? Change::Done : Change::WrongState) << m.name << " from " << StateName(from);
      EXPECT_EQ(store->Get(id)->state, allowed ? m.to : from) << m.name << " from " << StateName(from);
    }
    EXPECT_EQ(m.move(*store, 999999), Change::NotFound) << m.name;
  }
}

TEST(AgentStore, SendsAreCountedAndAnInterruptedSendIsMarked) {
  TempDir dir;
  auto store = OpenOrFail(dir.File("a.db"));
  const Job j = AddJob(*store, "bar", "x");
  Job sending;
  ASSERT_EQ(store->BeginSend(j.id, &sending), Change::Done);
  EXPECT_EQ(sending.attempts, 1);
  EXPECT_FALSE(sending.sent_once);
  // A fault after the send: held, and marked as sent once.
  ASSERT_EQ(store->Hold(j.id, "paper-end", true), Change::Done);
  // Held again before the resend (the fault still there): the mark stays.
  ASSERT_EQ(store->Hold(j.id, "paper-end", false), Change::Done);
  EXPECT_TRUE(store->Get(j.id)->sent_once);
  ASSERT_EQ(store->BeginSend(j.id, &sending), Change::Done);
  EXPECT_EQ(sending.attempts, 2);
  EXPECT_EQ(sending.reason, "");
  ASSERT_EQ(store->Printed(j.id), Change::Done);
  const Job done = *store->Get(j.id);
  EXPECT_EQ(done.state, JobState::Printed);
  EXPECT_EQ(done.attempts, 2);
  EXPECT_TRUE(done.sent_once);
  EXPECT_GE(done.updated_ms, done.created_ms);
}

TEST(AgentStore, NextIsTheOldestUnfinishedJobOfThePrinter) {
  TempDir dir;
  auto store = OpenOrFail(dir.File("a.db"));
  std::vector<std::int64_t> bar;
  for (int i = 0; i < 5; ++i) {
    bar.push_back(AddJob(*store, "bar", "b" + std::to_string(i)).id);
    AddJob(*store, "kitchen", "k" + std::to_string(i));
  }
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
  EXPECT_EQ(store->Next("bar")->id, bar[0]);
  store->Cancel(bar[0], nullptr);
  EXPECT_EQ(store->Next("bar")->id, bar[1]);
  store->Hold(bar[1], "paper-end", false);
  // A held job keeps its place: later jobs wait behind it.
  EXPECT_EQ(store->Next("bar")->id, bar[1]);
  store->Fail(bar[1], "max-attempts: x");
  EXPECT_EQ(store->Next("bar")->id, bar[2]);
  store->Retry(bar[1], nullptr);
  EXPECT_EQ(store->Next("bar")->id, bar[1]);
  EXPECT_EQ(store->Pending("bar"), 4);
  EXPECT_EQ(store->Pending("kitchen"), 5);
  EXPECT_FALSE(store->Next("nobody"));
  // Listings are newest first and filtered.
  const auto listed = store->List("bar", JobState::Queued, 2);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, bar[4]);
  EXPECT_EQ(listed[1].id, bar[3]);
}

// A job blocked in the printer waits for a person: the queue passes over
// it, a cancel dismisses it, a retry puts it back in its place. A job held
// for any other reason is no retry's to take.
TEST(AgentStore, ABlockedJobIsPassedOverUntilAPersonRetriesOrCancelsIt) {
  TempDir dir;
  auto store = OpenOrFail(dir.File("a.db"));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(AddJob(*store, "bar", "b" + std::to_string(i)).id);
  ASSERT_EQ(store->BeginSend(ids[0], nullptr), Change::Done);
  ASSERT_EQ(store->Hold(ids[0], "blocked", true), Change::Done);
  EXPECT_EQ(store->Next("bar")->id, ids[1]);
  EXPECT_EQ(store->Pending("bar"), 3);
  store->Hold(ids[1], "paper-end", false);
  Job job;
  EXPECT_EQ(store->Retry(ids[1], &job), Change::WrongState);
  EXPECT_EQ(store->Next("bar")->id, ids[1]);
  ASSERT_EQ(store->Retry(ids[0], &job), Change::Done);
  EXPECT_EQ(job.state, JobState::Queued);
  EXPECT_EQ(job.reason, "");
  EXPECT_TRUE(job.sent_once);
  EXPECT_EQ(job.attempts, 1);
  EXPECT_EQ(store->Next("bar")->id, ids[0]);
  ASSERT_EQ(store->BeginSend(ids[0], nullptr), Change::Done);
  ASSERT_EQ(store->Hold(ids[0], "blocked", true), Change::Done);
  ASSERT_EQ(store->Cancel(ids[0], &job), Change::Done);
  EXPECT_EQ(job.state, JobState::Canceled);
  EXPECT_EQ(store->Next("bar")->id, ids[1]);
}

TEST(AgentStore, PruneTakesOnlyPrintedJobsOlderThanTheCutoff) {
  TempDir dir;
  const std::string db = dir.File("a.db");
  std::map<JobState, std::int64_t> ids;
  {
    auto store = OpenOrFail(db);
    for (JobState s : {JobState::Queued, JobState::Printed, JobState::Failed, JobState::Canceled, JobState::Held}) {
      const Job j = AddJob(*store, "bar", "x");
      ids[s] = j.id;
      if (s == JobState::Printed) {
        store->BeginSend(j.id, nullptr);
        store->Printed(j.id);
      } else if (s == JobState::Failed) {
        store->Fail(j.id, "max-attempts: x");
      } else if (s == JobState::Canceled) {
        store->Cancel(j.id, nullptr);
      } else if (s == JobState::Held) {
        store->Hold(j.id, "offline", false);
      }
    }
  }
  // Everything a day old; one printed job recent.
  Sql(db, "UPDATE jobs SET updated = updated - 86400000");
  std::int64_t recent = 0;
  {
    auto store = OpenOrFail(db);
    const Job j = AddJob(*store, "bar", "y");
    store->BeginSend(j.id, nullptr);
    store->Printed(j.id);
    recent = j.id;
    EXPECT_EQ(store->Prune(Store::NowMs() - 3600 * 1000), 1);
    EXPECT_FALSE(store->Get(ids[JobState::Printed]));
    for (auto& [state, id] : ids) {
      if (state == JobState::Printed) continue;
      EXPECT_TRUE(store->Get(id)) << StateName(state);
    }
    EXPECT_TRUE(store->Get(recent));
    EXPECT_EQ(store->Prune(Store::NowMs() - 3600 * 1000), 0);
  }
}

// A child process adds jobs and reports each id once Add has returned; it
// is killed at some moment, and every reported job must be in the file.
TEST(AgentStore, AnAnsweredJobSurvivesAKill) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const std::string db = dir.File("k.db");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      std::string error;
      auto store = Store::Open(db, &error);
      if (!store) ::_exit(3);
      for (int i = 0; i < 100000; ++i) {
        Job j;
        bool created = false;
        if (!store->Add("bar", "job " + std::to_string(i), std::nullopt, &j, &created, &error)) ::_exit(4);
        if (i % 3 == 0) store->BeginSend(j.id, nullptr);
        std::int64_t report[2] = {j.id, i % 3 == 0 ? 1 : 0};
        if (::write(pipe_fds[1], report, sizeof report) != static_cast<ssize_t>(sizeof report)) ::_exit(5);
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::vector<std::pair<std::int64_t, bool>> answered;
    const std::size_t kill_after = 20 + static_cast<std::size_t>(round) * 37;
    while (answered.size() < kill_after) {
      std::int64_t report[2];
      if (::read(pipe_fds[0], report, sizeof report) != static_cast<ssize_t>(sizeof report)) break;
      answered.emplace_back(report[0], report[1] != 0);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    ASSERT_EQ(answered.size(), kill_after) << "the child stopped early";
    auto store = OpenOrFail(db);
    ASSERT_NE(store, nullptr);
    for (const auto& [id, sent] : answered) {
      std::optional<Job> j = store->Get(id);
      ASSERT_TRUE(j) << "job " << id << " was answered and is lost";
      if (sent) {
        EXPECT_EQ(j->state, JobState::Sending) << id;
        EXPECT_TRUE(j->sent_once) << id;
        EXPECT_EQ(j->attempts, 1) << id;
      } else {
        EXPECT_EQ(j->state, JobState::Queued) << id;
      }
    }
  }
}

TEST(AgentStore, WritesWaitingTogetherShareOneCommit) {
  TempDir dir;
  auto store = OpenOrFail(dir.File("a.db"));
  constexpr int kThreads = 32;
  store->HoldCommits(true);
  const std::uint64_t before = store->Commits();
  std::vector<std::thread> threads;
  std::vector<Job> jobs(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { jobs[t] = AddJob(*store, "bar", "t" + std::to_string(t)); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store->QueuedWrites() < kThreads && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(store->QueuedWrites(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(store->Commits(), before);  // none answered yet
  store->HoldCommits(false);
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->Commits(), before + 1);
  std::set<std::int64_t> ids;
  for (const Job& j : jobs) ids.insert(j.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(store->Pending("bar"), kThreads);
}

// A job marked printed without waiting is never handed out again while its
// commit is pending, rides on the next synced write's commit, and commits
// by itself soon when no write comes.
TEST(AgentStore, PrintedSoonIsPassedOverUntilItsCommitAndSharesTheNextOne) {
  TempDir dir;
  auto store = OpenOrFail(dir.File("a.db"));
  const Job a = AddJob(*store, "bar", "a");
  const Job b = AddJob(*store, "bar", "b");
  Job sending;
  ASSERT_EQ(store->BeginSend(a.id, &sending), Change::Done);
  store->HoldCommits(true);
  const std::uint64_t before = store->Commits();
  store->PrintedSoon(a.id);
  // Still sending on disk, yet the next job is the one after it.
  EXPECT_EQ(store->Get(a.id)->state, JobState::Sending);
  ASSERT_TRUE(store->Next("bar"));
  EXPECT_EQ(store->Next("bar")->id, b.id);
  std::thread send_b([&] {
    Job j;
    EXPECT_EQ(store->BeginSend(b.id, &j), Change::Done);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store->QueuedWrites() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(store->QueuedWrites(), 2u);
  store->HoldCommits(false);
  send_b.join();
  EXPECT_EQ(store->Commits(), before + 1);  // one sync for both
  EXPECT_EQ(store->Get(a.id)->state, JobState::Printed);
  EXPECT_EQ(store->Get(b.id)->state, JobState::Sending);
  EXPECT_EQ(store->Next("bar")->id, b.id);
  // Alone, it still reaches the disk without another write.
  store->PrintedSoon(b.id);
  while (store->Get(b.id)->state != JobState::Printed && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(store->Get(b.id)->state, JobState::Printed);
  EXPECT_FALSE(store->Next("bar"));
}

TEST(AgentStore, ThirtyTwoWritersLoseNothingAndKeepTheirOrder) {
  TempDir dir;
  auto store = OpenOrFail(dir.File("a.db"));
  constexpr int kThreads = 32, kEach = 50;
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::atomic<int> changes{0};
  store->SetListener([&](const Job&) { changes.fetch_add(1); });
  const std::uint64_t before = store->Commits();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every other thread posts with keys, half of them repeats.
        std::optional<std::string> key;
        if (t % 2 == 1) key = "t" + std::to_string(t) + "-" + std::to_string(i / 2);
        const Job j = AddJob(*store, "p" + std::to_string(t % 4), std::to_string(t) + ":" + std::to_string(i), key);
        ids[t].push_back(j.id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  int expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    // A thread's posts were accepted in its order.
    EXPECT_TRUE(std::is_sorted(ids[t].begin(), ids[t].end())) << t;
    const std::set<std::int64_t> mine(ids[t].begin(), ids[t].end());
    EXPECT_EQ(mine.size(), static_cast<std::size_t>(t % 2 == 1 ? kEach / 2 : kEach)) << t;
    expected += static_cast<int>(mine.size());
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(expected));
  // The events of a commit go out after its writers are answered: the last
  // may still be on their way.
  EXPECT_TRUE(Eventually([&] { return changes.load() == expected; })) << changes.load() << " of " << expected;
  std::int64_t stored = 0;
  for (int p = 0; p < 4; ++p) stored += store->Pending("p" + std::to_string(p));
  EXPECT_EQ(stored, expected);
  // Each job's body is its own.
  for (int t = 0; t < kThreads; t += 7) {
    std::string data;
    ASSERT_TRUE(store->Data(ids[t][0], &data));
    EXPECT_EQ(data, std::to_string(t) + ":0");
  }
  EXPECT_LE(store->Commits() - before, static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(AgentStore, TimesAreRfc3339InUtc) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1798092600123, "2026-12-24T06:10:00.123Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      // Past the end of a 32-bit time_t.
      {2147483648000, "2038-01-19T03:14:08.000Z"},
      {4102444800000, "2100-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rfc3339(c.ms), c.text) << c.ms;
}

// The second release's schema: before jobs came from a broker.
const char kSchemaV2[] =
    "CREATE TABLE jobs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, printer TEXT NOT NULL, state TEXT NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0, data BLOB NOT NULL,"
    " created INTEGER NOT NULL, updated INTEGER NOT NULL, bytes INTEGER NOT NULL DEFAULT 0,"
    " sent_once INTEGER NOT NULL DEFAULT 0, idempotency_key TEXT);"
    "CREATE INDEX jobs_by_printer ON jobs(printer, state, id);"
    "CREATE UNIQUE INDEX jobs_by_key ON jobs(printer, idempotency_key) WHERE idempotency_key IS NOT NULL;"
    "PRAGMA user_version = 2;";

JobOrigin FromBroker(std::optional<std::int64_t> expires = std::nullopt) {
  JobOrigin o;
  o.via = "mqtt";
  o.expires_ms = expires;
  return o;
}

Job AddFromBroker(Store& store, const std::string& printer, const std::string& key,
                  std::optional<std::int64_t> expires = std::nullopt) {
  Job job;
  bool created = false;
  std::string error;
  EXPECT_TRUE(store.Add(printer, "x", key, &job, &created, &error, FromBroker(expires))) << error;
  EXPECT_TRUE(created);
  return job;
}

TEST(AgentStore, MigratesAFileOfTheSecondRelease) {
  TempDir dir;
  const std::string db = dir.File("v2.db");
  Sql(db, kSchemaV2);
  Sql(db,
      "INSERT INTO jobs (printer, state, reason, attempts, data, created, updated, bytes, sent_once,"
      " idempotency_key) VALUES"
      " ('bar', 'printed', '', 1, X'1B4061', 1700000000000, 1700000001000, 3, 0, 'till-1'),"
      " ('bar', 'held', 'paper-end', 1, X'0A0A', 1700000002000, 1700000003000, 2, 1, NULL);");
  auto store = OpenOrFail(db);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Query(db, "PRAGMA user_version"), std::to_string(kSchemaVersion) + "\n");
  for (std::int64_t id : {1, 2}) {
    const Job j = *store->Get(id);
    EXPECT_EQ(j.via, "http") << id;
    EXPECT_FALSE(j.expires_ms) << id;
    EXPECT_EQ(j.state_seq, 0) << id;
  }
  EXPECT_EQ(store->Get(2)->reason, "paper-end");
  EXPECT_TRUE(store->Unacked(100).empty());
  // A job from the broker beside them; the old key still holds.
  const Job m = AddFromBroker(*store, "bar", "cloud-1", 4102444800000LL);
  EXPECT_EQ(store->Get(m.id)->via, "mqtt");
  EXPECT_EQ(store->Get(m.id)->expires_ms, 4102444800000LL);
  bool created = true;
  EXPECT_EQ(AddJob(*store, "bar", "again", std::string("till-1"), &created).id, 1);
  EXPECT_FALSE(created);
  // A state changed on the old job moves no version: it came over HTTP.
  ASSERT_EQ(store->Cancel(2, nullptr), Change::Done);
  EXPECT_EQ(store->Get(2)->state_seq, 0);
  ASSERT_EQ(store->Unacked(100).size(), 1u);
  EXPECT_EQ(store->Unacked(100)[0].id, m.id);
}

TEST(AgentStore, EveryStateOfABrokerJobIsUnacknowledgedUntilTheBrokerSaysSo) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  auto store = OpenOrFail(path);
  const Job j = AddFromBroker(*store, "bar", "k1");
  EXPECT_EQ(j.state_seq, 1);
  EXPECT_EQ(j.state_acked, 0);
  ASSERT_EQ(store->Unacked(10).size(), 1u);
  store->MarkAcked(j.id, 1);
  ASSERT_TRUE(Eventually([&] { return store->Unacked(10).empty(); }));

  // Each change of state, reason or the mark is a new version: held, held
  // for another reason, sending, held with the mark.
  ASSERT_EQ(store->Hold(j.id, "paper-end", false), Change::Done);
  EXPECT_EQ(store->Get(j.id)->state_seq, 2);
  ASSERT_EQ(store->Hold(j.id, "cover-open", false), Change::Done);
  EXPECT_EQ(store->Get(j.id)->state_seq, 3);
  ASSERT_EQ(store->Hold(j.id, "cover-open", false), Change::Done);
  EXPECT_EQ(store->Get(j.id)->state_seq, 3) << "the same state again is no change";
  ASSERT_EQ(store->BeginSend(j.id, nullptr), Change::Done);
  ASSERT_EQ(store->Hold(j.id, "cover-open", true), Change::Done);
  EXPECT_EQ(store->Get(j.id)->state_seq, 5);
  // The broker's answer to an older version does not cover the newest.
  store->MarkAcked(j.id, 4);
  ASSERT_TRUE(Eventually([&] { return store->Get(j.id)->state_acked == 4; }));
  ASSERT_EQ(store->Unacked(10).size(), 1u);
  EXPECT_EQ(store->Unacked(10)[0].state_seq, 5);
  // A late answer for an old version never takes the mark back.
  store->MarkAcked(j.id, 5);
  store->MarkAcked(j.id, 2);
  ASSERT_TRUE(Eventually([&] { return store->Unacked(10).empty(); }));
  AddJob(*store, "bar", "y");  // a write waited for: the lazy ones before it are committed
  EXPECT_EQ(store->Get(j.id)->state_acked, 5);

  // What is unacknowledged survives a reopen, in id order.
  const Job k = AddFromBroker(*store, "bar", "k2");
  const Job l = AddFromBroker(*store, "kitchen", "k3");
  store.reset();
  store = OpenOrFail(path);
  const std::vector<Job> left = store->Unacked(10);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, k.id);
  EXPECT_EQ(left[1].id, l.id);
  EXPECT_EQ(left[1].idempotency_key, std::string("k3"));
}

TEST(AgentStore, AJobPastItsTimeExpiresOnlyWhileWaiting) {
  TempDir dir;
  auto store = OpenOrFail(dir.File("a.db"));
  const std::int64_t now = Store::NowMs();
  const Job queued = AddFromBroker(*store, "bar", "q", now - 1);
  const Job held = AddFromBroker(*store, "bar", "h", now - 1);
  ASSERT_EQ(store->Hold(held.id, "paper-end", false), Change::Done);
  const Job sending = AddFromBroker(*store, "bar", "s", now - 1);
  ASSERT_EQ(store->BeginSend(sending.id, nullptr), Change::Done);
  const Job later = AddFromBroker(*store, "bar", "l", now + 3600 * 1000);
  const Job never = AddJob(*store, "bar", "plain");
  const Job other = AddFromBroker(*store, "kitchen", "o", now - 1);
  EXPECT_EQ(store->ExpireDue("bar", now), 2);
  EXPECT_EQ(store->Get(queued.id)->state, JobState::Expired);
  EXPECT_EQ(store->Get(held.id)->state, JobState::Expired);
  EXPECT_EQ(store->Get(held.id)->reason, "");
  EXPECT_EQ(store->Get(sending.id)->state, JobState::Sending);
  EXPECT_EQ(store->Get(later.id)->state, JobState::Queued);
  EXPECT_EQ(store->Get(never.id)->state, JobState::Queued);
  EXPECT_EQ(store->Get(other.id)->state, JobState::Queued);
  EXPECT_EQ(store->ExpireDue("bar", now), 0);
  EXPECT_EQ(store->Pending("bar"), 3);
  // Moved to sending ahead of a send that does not come: its attempt is
  // taken off.
  const Job ahead = AddFromBroker(*store, "kitchen", "a", now - 1);
  const Store::MoveTicket t = store->BeginSendSoon(ahead.id);
  ASSERT_EQ(store->AwaitMove(t, nullptr), Change::Done);
  ASSERT_TRUE(store->Claim(ahead.id));
  ASSERT_EQ(store->Expire(ahead.id, true), Change::Done);
  EXPECT_EQ(store->Get(ahead.id)->state, JobState::Expired);
  EXPECT_EQ(store->Get(ahead.id)->attempts, 0);
  // Expired is final: neither canceled nor retried.
  EXPECT_EQ(store->Cancel(queued.id, nullptr), Change::WrongState);
  EXPECT_EQ(store->Retry(queued.id, nullptr), Change::WrongState);
}

}  // namespace
}  // namespace orvan::agent

namespace orvan::agent {
namespace {

// The third release's schema: before stations.
const char kSchemaV3[] =
    "CREATE TABLE jobs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, printer TEXT NOT NULL, state TEXT NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0, data BLOB NOT NULL,"
    " created INTEGER NOT NULL, updated INTEGER NOT NULL, bytes INTEGER NOT NULL DEFAULT 0,"
    " sent_once INTEGER NOT NULL DEFAULT 0, idempotency_key TEXT, via TEXT NOT NULL DEFAULT 'http',"
    " expires INTEGER, state_seq INTEGER NOT NULL DEFAULT 0, state_acked INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX jobs_by_printer ON jobs(printer, state, id);"
    "CREATE UNIQUE INDEX jobs_by_key ON jobs(printer, idempotency_key) WHERE idempotency_key IS NOT NULL;"
    "CREATE INDEX jobs_unacked ON jobs(id) WHERE via = 'mqtt' AND state_acked < state_seq;"
    "CREATE TRIGGER jobs_state_seq AFTER UPDATE OF state, reason, sent_once ON jobs"
    " WHEN NEW.via = 'mqtt' AND (NEW.state IS NOT OLD.state OR NEW.reason IS NOT OLD.reason"
    " OR NEW.sent_once IS NOT OLD.sent_once)"
    " BEGIN UPDATE jobs SET state_seq = OLD.state_seq + 1 WHERE id = NEW.id; END;"
    "PRAGMA user_version = 3;";

TEST(AgentStore, MigratesAFileOfTheThirdReleaseKeepingEachKeyWhereItWasPosted) {
  TempDir dir;
  const std::string db = dir.File("v3.db");
  Sql(db, kSchemaV3);
  Sql(db,
      "INSERT INTO jobs (printer, state, data, created, updated, bytes, idempotency_key, via, state_seq) VALUES"
      " ('bar', 'queued', X'61', 1700000000000, 1700000000000, 1, 'till-1', 'mqtt', 1);");
  auto store = OpenOrFail(db);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Query(db, "PRAGMA user_version"), std::to_string(kSchemaVersion) + "\n");
  const Job old = *store->Get(1);
  EXPECT_FALSE(old.station);
  EXPECT_EQ(old.moves, "[]");
  // The old key is still bar's.
  EXPECT_EQ(store->FindByKey("bar", "till-1")->id, 1);
  bool created = true;
  Job again;
  std::string error;
  ASSERT_TRUE(store->Add("bar", "b", std::string("till-1"), &again, &created, &error)) << error;
  EXPECT_FALSE(created);
  // A move is news to the broker: its state's version goes up.
  StationStep move;
  move.id = 1;
  move.from = "bar";
  move.to = "door";
  move.why = "paper out";
  EXPECT_EQ(store->ApplySteps({move}), std::vector<Change>{Change::Done});
  EXPECT_EQ(store->Get(1)->printer, "door");
  EXPECT_EQ(store->Get(1)->state_seq, 2);
}

Job AddToStation(Store& store, const std::string& station, const std::string& printer, const std::string& data,
                 const std::optional<std::string>& key = std::nullopt) {
  JobOrigin o;
  o.station = station;
  Job job;
  bool created = false;
  std::string error;
  EXPECT_TRUE(store.Add(printer, data, key, &job, &created, &error, o)) << error;
  return job;
}

TEST(AgentStore, AStationsStepsMoveOnlyJobsStillAsTheStationSawThem) {
  TempDir dir;
  auto store = OpenOrFail(dir.File("a.db"));
  ASSERT_NE(store, nullptr);
  // The key is the station's: the same key on the same station is one job
  // wherever it waits, and on a printer of the same name space another.
  const Job queued = AddToStation(*store, "grill", "g1", "Q", std::string("k"));
  EXPECT_EQ(AddToStation(*store, "grill", "g2", "Q", std::string("k")).id, queued.id);
  EXPECT_NE(AddJob(*store, "g1", "Q", std::string("k")).id, queued.id);
  const Job sent_once = AddToStation(*store, "grill", "g1", "S");
  ASSERT_EQ(store->Hold(sent_once.id, "paper-end", true), Change::Done);
  const Job blocked = AddToStation(*store, "grill", "g1", "B");
  ASSERT_EQ(store->Hold(blocked.id, "blocked", true), Change::Done);
  const Job sending = AddToStation(*store, "grill", "g1", "X");
  Job ignored;
  ASSERT_EQ(store->BeginSend(sending.id, &ignored, "g1"), Change::Done);
  const Job elsewhere = AddToStation(*store, "grill", "g3", "E");

  auto move = [](const Job& j, bool by_person = false) {
    StationStep s;
    s.id = j.id;
    s.from = "g1";
    s.to = "g2";
    s.why = "paper out";
    s.banner = "BANNER\n";
    s.by_person = by_person;
    return s;
  };
  struct Case {
    const char* what;
    StationStep step;
    Change want;
  };
  const Case cases[] = {
      {"a queued job moves", move(queued), Change::Done},
      {"a job that may be on paper does not", move(sent_once), Change::WrongState},
      {"nor one blocked", move(blocked), Change::WrongState},
      {"nor one being sent", move(sending), Change::WrongState},
      {"nor one no longer on the printer it leaves", move(elsewhere), Change::WrongState},
      {"a person moves a blocked one", move(blocked, true), Change::Done},
      {"nor a person one being sent", move(sending, true), Change::WrongState},
  };
  for (const Case& c : cases) EXPECT_EQ(store->ApplySteps({c.step}), std::vector<Change>{c.want}) << c.what;
  const Job moved = *store->Get(queued.id);
  EXPECT_EQ((moved.printer + " " + StateName(moved.state)), "g2 queued");
  EXPECT_NE(moved.moves.find(R"("from":"g1")"), std::string::npos) << moved.moves;
  EXPECT_NE(moved.moves.find(R"("why":"paper out")"), std::string::npos) << moved.moves;
  // The banner goes first, the job's own bytes after it unchanged.
  std::string data;
  ASSERT_TRUE(store->Data(queued.id, &data));
  EXPECT_EQ(data, "BANNER\nQ");
  ASSERT_TRUE(store->Data(sent_once.id, &data));
  EXPECT_EQ(data, "S");
  // The worker's move to sending names its printer: after the move, the
  // old printer's worker finds nothing to send.
  EXPECT_EQ(store->BeginSend(queued.id, &ignored, "g1"), Change::WrongState);
  // A stale hold waits for a person: not sent, not found next.
  StationStep stale;
  stale.kind = StationStep::HoldFor;
  stale.id = queued.id;
  stale.from = "g2";
  stale.reason = kStale;
  EXPECT_EQ(store->ApplySteps({stale}), std::vector<Change>{Change::Done});
  EXPECT_EQ(store->BeginSend(queued.id, &ignored, "g2"), Change::WrongState);
  EXPECT_FALSE(store->Next("g2").has_value() && store->Next("g2")->id == queued.id);
  EXPECT_EQ(store->Retry(queued.id, &ignored), Change::Done);
  EXPECT_EQ(store->Next("g2")->id, std::min(queued.id, blocked.id));
  EXPECT_EQ(store->StationPending("grill"), 5);
}

}  // namespace
}  // namespace orvan::agent
