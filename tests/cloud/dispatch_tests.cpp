// The dispatcher's pure parts and its store: the Expires header's two
// forms (every truncated prefix refused), the backoff and the message
// expiry, the reading of a shop's state record, and the store's record of a
// job: one job per shop and key, the order of the shop's records, the final
// word, what is due, and a store that survives its process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_protocol.h"
#include "outbox.h"
#include "run_tool.h"
#include "store.h"

namespace orvan::dispatch {
namespace {

using cloud::ParseExpires;
using test::TempDir;

constexpr std::int64_t kT = 1798197600000;  // 2026-12-25T11:20:00Z

TEST(DispatchExpires, ReadsBothFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t ms;
  };
  const Case cases[] = {
      {"2026-12-25T11:20:00Z", true, kT},
      {"2026-12-25T11:20:00.250Z", true, kT + 250},
      {"2026-12-25T12:20:00+01:00", true, kT},
      {"2026-12-25T11:20:00-00:30", true, kT + 1800000},
      {"Fri, 25 Dec 2026 11:20:00 GMT", true, kT},
      {"Thu, 29 Feb 2024 00:00:00 GMT", true, 1709164800000},
      {"Thu, 25 Dec 2026 11:20:00 GMT", false, 0},   // the weekday is not the date's
      {"Fri, 25 Dec 2026 11:20:00 UTC", false, 0},
      {"Fri, 25 Dex 2026 11:20:00 GMT", false, 0},
      {"Fri, 30 Feb 2026 11:20:00 GMT", false, 0},
      {"Fri, 25 Dec 2026 24:00:00 GMT", false, 0},
      {"Friday, 25-Dec-26 11:20:00 GMT", false, 0},  // the obsolete forms
      {"Fri Dec 25 11:20:00 2026", false, 0},
      {"2026-12-25 11:20:00Z", false, 0},
      {"2026-12-25T11:20:00", false, 0},
      {"1798200000", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::int64_t ms = -1;
    EXPECT_EQ(ParseExpires(c.text, &ms), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

TEST(DispatchExpires, EveryTruncatedPrefixIsRefused) {
  for (const std::string whole : {"Fri, 25 Dec 2026 11:20:00 GMT", "2026-12-25T11:20:00.250+01:00"}) {
    std::int64_t ms = 0;
    ASSERT_TRUE(ParseExpires(whole, &ms));
    for (std::size_t n = 0; n < whole.size(); ++n) {
      // "...11:20:00.2" and "...:00" are whole RFC 3339 times only with a zone.
      EXPECT_FALSE(ParseExpires(whole.substr(0, n), &ms)) << whole.substr(0, n);
    }
  }
}

TEST(DispatchOutbox, BackoffDoublesFromTheFirstWaitToTheLongest) {
  const std::vector<std::int64_t> want = {5000, 10000, 20000, 40000, 60000, 60000};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Backoff(static_cast<int>(i + 1), 5000, 60000), want[i]);
  EXPECT_EQ(Backoff(1000, 5000, 60000), 60000);
  EXPECT_EQ(Backoff(3, 400, 1600), 1600);
}

TEST(DispatchOutbox, MessageExpiryIsTheSecondsLeftRoundedUp) {
  EXPECT_EQ(ExpiryInterval(std::nullopt, kT), std::nullopt);
  EXPECT_EQ(ExpiryInterval(kT + 600000, kT), 600u);
  EXPECT_EQ(ExpiryInterval(kT + 600001, kT), 601u);
  EXPECT_EQ(ExpiryInterval(kT + 1500, kT), 2u);
  // Due now or past: the shortest there is, not none (which would keep it).
  EXPECT_EQ(ExpiryInterval(kT + 1, kT), 1u);
  EXPECT_EQ(ExpiryInterval(kT - 5000, kT), 1u);
}

TEST(DispatchOutbox, ReadsAShopsStateRecords) {
  StateRecord r;
  std::string why;
  ASSERT_TRUE(ParseStateRecord(R"({"key":"k1","printer":"bar","id":7,"state":"held","reason":"paper-end",)"
                               R"("attempts":2,"sent_once":true,"updated":"2026-12-25T11:20:00.000Z"})",
                               &r, &why))
      << why;
  EXPECT_EQ(r.key, "k1");
  EXPECT_EQ(r.state, State::Held);
  EXPECT_EQ(r.reason, "paper-end");
  EXPECT_EQ(r.printer, std::optional<std::string>("bar"));
  EXPECT_EQ(r.id, std::optional<std::int64_t>(7));
  EXPECT_EQ(r.attempts, std::optional<int>(2));
  EXPECT_EQ(r.sent_once, std::optional<bool>(true));
  EXPECT_EQ(r.updated_ms, std::optional<std::int64_t>(kT));
  // A job the shop never stored says nothing of attempts or copies.
  ASSERT_TRUE(ParseStateRecord(R"({"key":"k2","printer":"bar","state":"rejected","reason":"unknown printer"})", &r,
                               &why));
  EXPECT_EQ(r.state, State::Rejected);
  EXPECT_EQ(r.id, std::nullopt);
  EXPECT_EQ(r.attempts, std::nullopt);
  EXPECT_EQ(r.sent_once, std::nullopt);
  for (const char* bad : {"", "[]", "not json", R"({"printer":"bar","state":"queued"})",
                          R"({"key":null,"printer":"bar","state":"rejected"})",
                          R"({"key":"k","printer":"bar","state":"pending"})",
                          R"({"key":"k","printer":"bar","state":"lost"})", R"({"key":"k","printer":"bar"})"}) {
    EXPECT_FALSE(ParseStateRecord(bad, &r, &why)) << bad;
  }
}

class DispatchStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = Store::Open(path_, &error);
    ASSERT_TRUE(store_) << error;
  }
  Job Add(const std::string& key, std::optional<std::int64_t> expires = std::nullopt, const std::string& shop = "s1") {
    Job job;
    bool created = false;
    std::string error;
    EXPECT_TRUE(store_->Add(shop, "bar", key, "{\"v\":1}", expires, kT, &job, &created, &error)) << error;
    EXPECT_TRUE(created) << key;
    return job;
  }
  static StateRecord Record(const std::string& key, State state, std::int64_t updated, const std::string& reason = "") {
    StateRecord r;
    r.key = key;
    r.state = state;
    r.reason = reason;
    r.printer = "bar";
    r.id = 3;
    r.attempts = 1;
    r.sent_once = false;
    r.updated_ms = updated;
    return r;
  }

  TempDir dir_;
  std::string path_ = dir_.File("dispatch.db");
  std::unique_ptr<Store> store_;
};

TEST_F(DispatchStore, AKeyIsOneJobPerShop) {
  const Job first = Add("k1");
  Job again;
  bool created = true;
  std::string error;
  ASSERT_TRUE(store_->Add("s1", "kitchen", "k1", "other", std::nullopt, kT + 5, &again, &created, &error));
  EXPECT_FALSE(created);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.printer, "bar");
  std::string message;
  ASSERT_TRUE(store_->Message(first.id, &message));
  EXPECT_EQ(message, "{\"v\":1}");
  // The same key in another shop is another job.
  EXPECT_NE(Add("k1", std::nullopt, "s2").id, first.id);
  EXPECT_EQ(store_->List("s1", std::nullopt, 10).size(), 1u);
  EXPECT_EQ(store_->List("", std::nullopt, 10).size(), 2u);
}

TEST_F(DispatchStore, TheShopsRecordsAreTakenInTheirOrderAndTheFinalWordStands) {
  Add("k1");
  struct Step {
    State state;
    std::int64_t updated;
    Applied applied;
    State after;
  };
  const Step steps[] = {
      {State::Queued, kT + 10, Applied::Changed, State::Queued},
      {State::Queued, kT + 10, Applied::Unchanged, State::Queued},    // a repeat
      {State::Sending, kT + 30, Applied::Changed, State::Sending},
      {State::Held, kT + 20, Applied::Ignored, State::Sending},       // overtaken
      {State::Queued, kT + 30, Applied::Ignored, State::Sending},     // same moment, behind
      {State::Printed, kT + 30, Applied::Changed, State::Printed},    // same moment, ahead
      {State::Queued, kT + 40, Applied::Ignored, State::Printed},     // after the final word
      {State::Failed, kT + 50, Applied::Ignored, State::Printed},
  };
  for (const Step& s : steps) {
    Job job;
    EXPECT_EQ(store_->Apply("s1", Record("k1", s.state, s.updated), kT + 100, &job), s.applied) << StateName(s.state);
    EXPECT_EQ(store_->Get("s1", "k1")->state, s.after) << StateName(s.state);
  }
  Job job;
  EXPECT_EQ(store_->Apply("s1", Record("nobody", State::Queued, kT), kT, &job), Applied::NotFound);
  EXPECT_EQ(store_->Apply("s2", Record("k1", State::Failed, kT + 99), kT, &job), Applied::NotFound);
  StateRecord other = Record("k1", State::Failed, kT + 99);
  other.printer = "kitchen";
  Add("k2");
  other.key = "k2";
  EXPECT_EQ(store_->Apply("s1", other, kT, &job), Applied::Ignored);
}

TEST_F(DispatchStore, PendingJobsAreDueUntilTheShopSpeaks) {
  const Job a = Add("a");
  const Job b = Add("b");
  ASSERT_EQ(store_->Due(kT, 10).size(), 2u);
  EXPECT_EQ(store_->NextWake(), std::optional<std::int64_t>(kT));
  store_->RecordPublishes({{a.id, kT, kT + 5000}, {b.id, kT, kT + 5000}});
  EXPECT_TRUE(store_->Due(kT + 4999, 10).empty());
  EXPECT_EQ(store_->Due(kT + 5000, 10).size(), 2u);
  EXPECT_EQ(store_->Get("s1", "a")->publishes, 1);
  Job job;
  ASSERT_EQ(store_->Apply("s1", Record("a", State::Held, kT + 1, "paper-end"), kT + 2, &job), Applied::Changed);
  EXPECT_EQ(job.next_publish_ms, std::nullopt);
  // Held: not due again; only b is.
  const auto due = store_->Due(kT + 10000, 10);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].key, "b");
  // The shop online again: pending b at once, and a (held there) asked for
  // once more; a printed job never.
  const Job c = Add("c");
  store_->Apply("s1", Record("c", State::Printed, kT + 1), kT + 2, &job);
  EXPECT_EQ(store_->DueNow("s1", kT + 100, false), 1);  // b
  EXPECT_EQ(store_->DueNow("s1", kT + 100, true), 1);   // a
  std::vector<std::string> keys;
  for (const Job& j : store_->Due(kT + 100, 10)) keys.push_back(j.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  // A job asked for again is not due again after its publish.
  store_->RecordPublishes({{a.id, kT + 100, kT + 5100}});
  EXPECT_EQ(store_->Get("s1", "a")->next_publish_ms, std::nullopt);
  EXPECT_EQ(store_->Get("s1", "c")->publishes, 0);
}

TEST_F(DispatchStore, AJobNoShopConfirmedExpiresAndTheShopsLaterWordReplacesThat) {
  Add("soon", kT + 1000);
  const Job later = Add("later", kT + 100000);
  Add("held", kT + 1000);
  Job job;
  store_->Apply("s1", Record("held", State::Held, kT, "cover-open"), kT, &job);
  EXPECT_EQ(store_->NextWake(), std::optional<std::int64_t>(kT));
  EXPECT_EQ(store_->ExpireDue(kT + 999), 0);
  EXPECT_EQ(store_->ExpireDue(kT + 1000), 1);
  const Job expired = *store_->Get("s1", "soon");
  EXPECT_EQ(expired.state, State::Expired);
  EXPECT_TRUE(expired.expired_here);
  EXPECT_EQ(expired.next_publish_ms, std::nullopt);
  // The shop holds its own: the dispatcher does not expire it.
  EXPECT_EQ(store_->Get("s1", "held")->state, State::Held);
  // Not asked for again past its time: of the unfinished, "later" only.
  store_->RecordPublishes({{later.id, kT, kT + 60000}});
  EXPECT_EQ(store_->DueNow("s1", kT + 2000, true), 1);
  EXPECT_EQ(store_->Get("s1", "later")->next_publish_ms, std::optional<std::int64_t>(kT + 2000));
  ASSERT_EQ(store_->Apply("s1", Record("soon", State::Printed, kT + 500), kT + 3000, &job), Applied::Changed);
  EXPECT_EQ(job.state, State::Printed);
  EXPECT_FALSE(job.expired_here);
  EXPECT_EQ(store_->Apply("s1", Record("soon", State::Expired, kT + 600), kT + 3000, &job), Applied::Ignored);
}

TEST_F(DispatchStore, ManyRecordsShareOneCommit) {
  for (int i = 0; i < 50; ++i) Add("k" + std::to_string(i));
  std::vector<std::pair<std::string, StateRecord>> records;
  for (int i = 0; i < 50; ++i) records.emplace_back("s1", Record("k" + std::to_string(i), State::Queued, kT + i));
  records.emplace_back("s1", Record("missing", State::Queued, kT));
  const std::uint64_t before = store_->Commits();
  const std::vector<Applied> applied = store_->ApplyAll(records, kT + 100);
  EXPECT_EQ(store_->Commits(), before + 1);
  ASSERT_EQ(applied.size(), 51u);
  EXPECT_EQ(applied.back(), Applied::NotFound);
  EXPECT_EQ(store_->List("s1", State::Queued, 1000).size(), 50u);
}

TEST_F(DispatchStore, AnAnsweredJobSurvivesAKillAndASecondStoreIsRefused) {
  store_.reset();
  // A child adds jobs and is killed the moment the last is answered.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    auto store = Store::Open(path_, &error);
    if (!store) _exit(3);
    for (int i = 0; i < 10; ++i) {
      Job job;
      bool created = false;
      if (!store->Add("s1", "bar", "kill-" + std::to_string(i), "m", std::nullopt, kT, &job, &created, &error))
        _exit(4);
    }
    kill(getpid(), SIGKILL);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  std::string error;
  store_ = Store::Open(path_, &error);
  ASSERT_TRUE(store_) << error;
  EXPECT_EQ(store_->List("s1", State::Pending, 100).size(), 10u);
  auto second = Store::Open(path_, &error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find("another dispatcher"), std::string::npos) << error;
}

}  // namespace
}  // namespace orvan::dispatch
