// The one group-commit loop under the agent's store and the dispatcher's
// outbox: over a real SQLite file, and over a database whose commit fails.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "group_commit.h"
#include "sqlite_store.h"
#include "run_tool.h"

namespace orvan::service {
namespace {

class SqliteGroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = sqlite::OpenConnection(dir_.path() + "/t.db", &why);
    ASSERT_NE(db_, nullptr) << why;
    ASSERT_TRUE(sqlite::Exec(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)", &why)) << why;
    tx_ = std::make_unique<sqlite::Transactions>(db_);
  }
  void TearDown() override {
    group_.reset();
    tx_.reset();
    sqlite3_close(db_);
  }
  void Start(std::chrono::milliseconds lazy_wait = std::chrono::milliseconds(2)) {
    GroupCommit::Options options;
    options.lazy_wait = lazy_wait;
    options.after_commit = [this](const std::vector<std::int64_t>& changed) {
      seen_.push_back(changed);
      return std::function<void()>();
    };
    group_ = std::make_unique<GroupCommit>(*tx_, std::move(options));
  }
  // A write that inserts V and marks ID changed.
  GroupCommit::Run Insert(const std::string& v, std::int64_t id) {
    return [this, v, id](std::string* why) {
      if (!sqlite::Exec(db_, ("INSERT INTO t (id, v) VALUES (" + std::to_string(id) + ", '" + v + "')").c_str(), why))
        return false;
      group_->Changed(id);
      return true;
    };
  }
  int Rows() {
    sqlite::OneShot s(db_, "SELECT count(*) FROM t");
    return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : -1;
  }

  test::TempDir dir_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite::Transactions> tx_;
  std::unique_ptr<GroupCommit> group_;
  std::vector<std::vector<std::int64_t>> seen_;  // the committer's only, read once it is idle
};

TEST_F(SqliteGroupCommit, WritesQueuedTogetherShareOneCommitAndARefusedOneIsUndoneAlone) {
  Start();
  group_->Hold(true);
  auto a = group_->Submit(Insert("a", 1));
  auto dup = group_->Submit(Insert("a", 2));  // the UNIQUE column refuses it
  auto b = group_->Submit(Insert("b", 3));
  EXPECT_EQ(group_->Queued(), 3u);
  EXPECT_EQ(group_->Commits(), 0u);
  group_->Hold(false);
  std::string why;
  EXPECT_TRUE(group_->Await(a));
  EXPECT_FALSE(group_->Await(dup, &why));
  EXPECT_NE(why.find("UNIQUE"), std::string::npos) << why;
  EXPECT_TRUE(group_->Await(b));
  EXPECT_EQ(group_->Commits(), 1u);
  EXPECT_EQ(Rows(), 2);
  group_->Stop();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], (std::vector<std::int64_t>{1, 3}));  // the undone write's mark gone with it
}

TEST_F(SqliteGroupCommit, AWriteAloneHasATransactionOfItsOwnInItsPlace) {
  Start();
  group_->Hold(true);
  auto a = group_->Submit(Insert("a", 1));
  auto b = group_->Submit(Insert("b", 2));
  auto alone = group_->Submit(Insert("alone", 3), false, {}, true);
  auto c = group_->Submit(Insert("c", 4));
  group_->Hold(false);
  for (auto& t : {a, b, alone, c}) EXPECT_TRUE(group_->Await(t));
  EXPECT_EQ(group_->Commits(), 3u);
  group_->Stop();
  EXPECT_EQ(seen_, (std::vector<std::vector<std::int64_t>>{{1, 2}, {3}, {4}}));
}

TEST_F(SqliteGroupCommit, ALazyWriteWaitsForCompanyButNotLongerThanItsWait) {
  Start(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  auto lazy = group_->Submit(Insert("lazy", 1), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Not yet committed: it waits for a write that someone waits for.
  EXPECT_EQ(group_->Commits(), 0u);
  EXPECT_TRUE(group_->Apply(Insert("eager", 2)));
  EXPECT_TRUE(group_->Await(lazy));
  EXPECT_EQ(group_->Commits(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  // Alone, it is committed once its wait is over.
  auto alone = group_->Submit(Insert("alone", 3), true);
  EXPECT_TRUE(group_->Await(alone));
  EXPECT_EQ(group_->Commits(), 2u);
}

TEST_F(SqliteGroupCommit, StopCommitsWhatIsQueuedAndRefusesLaterWrites) {
  Start();
  group_->Hold(true);
  bool settled = false;
  auto queued = group_->Submit(Insert("q", 1), false, [&] { settled = true; });
  group_->Stop();
  EXPECT_TRUE(group_->Await(queued));
  EXPECT_TRUE(settled);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(group_->Submit(Insert("late", 2)), nullptr);
  std::string why;
  EXPECT_FALSE(group_->Apply(Insert("late", 2), &why));
  EXPECT_EQ(why, "the store is closing");
}

// A database whose commit fails: every write of the batch fails with it,
// and nothing is reported changed.
class FailingCommit final : public Transactions {
 public:
  bool Begin(std::string*) override { return true; }
  bool Commit(std::string* error) override {
    *error = "disk I/O error";
    return false;
  }
  void Rollback() override { ++rollbacks; }
  void Savepoint() override {}
  void UndoToSavepoint() override {}
  void ReleaseSavepoint() override {}
  int rollbacks = 0;
};

TEST(GroupCommit, AFailedCommitFailsEveryWriteOfItsBatchAndReportsNothingChanged) {
  FailingCommit tx;
  bool after = false;
  GroupCommit::Options options;
  options.after_commit = [&](const std::vector<std::int64_t>&) {
    after = true;
    return std::function<void()>();
  };
  GroupCommit group(tx, options);
  group.Hold(true);
  std::vector<GroupCommit::Ticket> tickets;
  int settled = 0;
  for (int i = 0; i < 3; ++i)
    tickets.push_back(group.Submit(
        [&group, i](std::string*) {
          group.Changed(i);
          return true;
        },
        false, [&] { ++settled; }));
  group.Hold(false);
  for (auto& t : tickets) {
    std::string why;
    EXPECT_FALSE(group.Await(t, &why));
    EXPECT_EQ(why, "commit: disk I/O error");
  }
  group.Stop();
  EXPECT_EQ(tx.rollbacks, 1);
  EXPECT_EQ(settled, 3);
  EXPECT_FALSE(after);
  EXPECT_EQ(group.Commits(), 0u);
}

}  // namespace
}  // namespace orvan::service
