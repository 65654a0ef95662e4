// The delivery workers against the simulator: jobs print in acceptance
// order; a fault before the send holds the job with its reason until it
// clears, paper near end does not; a fault after the send holds the job as
// sent once and sends it again; a refused connection requeues with backoff
// and fails after --max-attempts; a job found half-sent at start is sent
// again; a cancel takes a held job out of the line.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvanPrint.h"
#include "delivery.h"
#include "run_tool.h"
#include "store.h"
#include "test_support.h"

namespace orvan::agent {
namespace {

using test::Eventually;
using test::TempDir;

DeliveryOptions Fast() {
  DeliveryOptions o;
  o.poll_ms = 30;
  o.backoff_first_ms = 20;
  o.backoff_max_ms = 80;
  o.status_ms = 1000;
  o.connect_ms = 1000;
  o.send_ms = 3000;
  return o;
}

PrinterConfig At(const std::string& name, const std::string& address) {
  return {name, address + ":9100", address + ":4000"};
}

std::string Bytes(const sim::Bytes& b) { return std::string(b.begin(), b.end()); }

class AgentDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = Store::Open(dir_.File("agent.db"), &error);
    ASSERT_NE(store_, nullptr) << error;
  }
  void TearDown() override {
    if (delivery_) delivery_->Stop();
    delivery_.reset();
    store_.reset();
  }

  void StartDelivery(std::vector<PrinterConfig> printers, DeliveryOptions options = Fast()) {
    delivery_ = std::make_unique<Delivery>(*store_, std::move(printers), options);
    delivery_->Start();
  }

  Job Post(const std::string& printer, const std::string& data) {
    Job job;
    bool created = false;
    std::string error;
    EXPECT_TRUE(store_->Add(printer, data, std::nullopt, &job, &created, &error)) << error;
    if (delivery_) delivery_->Wake(printer);
    return job;
  }

  bool WaitState(std::int64_t id, JobState state, const std::string& reason = "*") {
    return Eventually([&] {
      auto j = store_->Get(id);
      return j && j->state == state && (reason == "*" || j->reason == reason);
    });
  }

  std::string Describe(std::int64_t id) {
    auto j = store_->Get(id);
    if (!j) return "no job";
    return std::string(StateName(j->state)) + " (" + j->reason + "), attempts " + std::to_string(j->attempts);
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Delivery> delivery_;
};

TEST_F(AgentDelivery, PrintsEachJobOnceInAcceptanceOrder) {
  auto printer = test::StartSim();
  ASSERT_NE(printer, nullptr);
  StartDelivery({At("bar", printer->address())});
  std::vector<std::int64_t> ids;
  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) {
    // NULs and high bytes go out untouched.
    bodies.push_back("job " + std::to_string(i) + std::string("\0\x1b\x40\xff", 4) + std::string(i * 100, 'x'));
    ids.push_back(Post("bar", bodies.back()).id);
  }
  ASSERT_TRUE(WaitState(ids.back(), JobState::Printed)) << Describe(ids.back());
  for (std::int64_t id : ids) {
    ASSERT_TRUE(WaitState(id, JobState::Printed)) << Describe(id);
    EXPECT_EQ(store_->Get(id)->attempts, 1) << id;
    EXPECT_FALSE(store_->Get(id)->sent_once) << id;
  }
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 20; }, 10000));
  const auto connections = printer->PrintConnections();
  ASSERT_EQ(connections.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(Bytes(connections[i]), bodies[i]) << i;
  // Each job had a status query before and after it.
  EXPECT_GE(printer->StatusAccepted(), 40);
}

TEST_F(AgentDelivery, AFaultBeforeTheSendHoldsTheJobUntilItClears) {
  struct Case {
    const char* state;
    const char* reason;
    const char* flag_words;
  };
  const Case cases[] = {
      {"paper-end", "paper-end", "paper end"},
      {"cover-open", "cover-open", "cover open"},
      {"cutter-error", "cutter-error", "cutter error"},
  };
  std::vector<std::unique_ptr<sim::PrinterSim>> printers;
  std::vector<PrinterConfig> configs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    printers.push_back(test::StartSim());
    ASSERT_NE(printers.back(), nullptr);
    ASSERT_TRUE(printers.back()->SetState(cases[i].state));
    configs.push_back(At("p" + std::to_string(i), printers.back()->address()));
  }
  StartDelivery(configs);
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) ids.push_back(Post("p" + std::to_string(i), "held job").id);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(WaitState(ids[i], JobState::Held, cases[i].reason)) << cases[i].state << ": " << Describe(ids[i]);
    const auto view = delivery_->Printer("p" + std::to_string(i));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, "held") << cases[i].state;
    EXPECT_EQ(view->reason, cases[i].reason);
    const auto words = FlagWordsOf(view->flags);
    EXPECT_NE(std::find(words.begin(), words.end(), cases[i].flag_words), words.end()) << cases[i].state;
  }
  // Held for several polls: nothing reached the paper.
  const int polls = printers[0]->StatusAccepted();
  ASSERT_TRUE(printers[0]->WaitFor([&] { return printers[0]->StatusAccepted() >= polls + 3; }, 10000));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(printers[i]->PrintAccepted(), 0) << cases[i].state;
    EXPECT_EQ(store_->Get(ids[i])->attempts, 0) << cases[i].state;
    ASSERT_TRUE(printers[i]->SetState("fine"));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(WaitState(ids[i], JobState::Printed)) << cases[i].state << ": " << Describe(ids[i]);
    const Job j = *store_->Get(ids[i]);
    EXPECT_EQ(j.attempts, 1);
    EXPECT_FALSE(j.sent_once);
    ASSERT_TRUE(printers[i]->WaitFor([&] { return printers[i]->PrintClosed() >= 1; }, 10000));
    EXPECT_EQ(Bytes(printers[i]->Printed()), "held job");
  }
}

TEST_F(AgentDelivery, PaperNearEndIsShownAndDoesNotHold) {
  auto printer = test::StartSim();
  ASSERT_NE(printer, nullptr);
  ASSERT_TRUE(printer->SetState("paper-near-end"));
  StartDelivery({At("bar", printer->address())});
  const Job j = Post("bar", "low paper");
  ASSERT_TRUE(WaitState(j.id, JobState::Printed)) << Describe(j.id);
  const auto view = delivery_->Printer("bar");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->online);
  EXPECT_EQ(view->hex, "16000300");
  EXPECT_EQ(FlagWordsOf(view->flags), std::vector<std::string>{"paper near end"});
  EXPECT_EQ(HoldReason(view->flags), "");
}

TEST_F(AgentDelivery, NoStatusAnswerHoldsTheJobAsOffline) {
  struct Case {
    const char* what;
    sim::StatusMode mode;
  };
  const Case cases[] = {{"silent", sim::StatusMode::Silent},
                        {"closes", sim::StatusMode::CloseWithoutReply},
                        {"resets", sim::StatusMode::Reset}};
  for (const Case& c : cases) {
    auto printer = test::StartSim();
    ASSERT_NE(printer, nullptr);
    printer->SetStatusMode(c.mode);
    DeliveryOptions o = Fast();
    o.status_ms = 200;
    StartDelivery({At("bar", printer->address())}, o);
    const Job j = Post("bar", c.what);
    ASSERT_TRUE(WaitState(j.id, JobState::Held, "offline")) << c.what << ": " << Describe(j.id);
    EXPECT_EQ(delivery_->Printer("bar")->state, "offline") << c.what;
    EXPECT_FALSE(delivery_->Printer("bar")->online) << c.what;
    EXPECT_EQ(printer->PrintAccepted(), 0) << c.what;
    printer->SetStatusMode(sim::StatusMode::Reply);
    ASSERT_TRUE(WaitState(j.id, JobState::Printed)) << c.what << ": " << Describe(j.id);
    EXPECT_TRUE(delivery_->Printer("bar")->online) << c.what;
    delivery_->Stop();
    delivery_.reset();
  }
}

TEST_F(AgentDelivery, AFaultAfterTheSendHoldsTheJobAsSentOnceAndSendsItAgain) {
  auto printer = test::StartSim();
  ASSERT_NE(printer, nullptr);
  // The paper runs out once the job's move to sending is committed: its
  // status before was clean, the one after is not. The flip comes from the
  // store's event, which goes out after the worker is told of the commit, so
  // now and then the worker has sent and asked again before it: such a trial
  // prints, and is run again with a new job.
  sim::PrinterSim* p = printer.get();
  std::atomic<bool> armed{false};
  store_->SetListener([&](const Job& job) {
    if (job.state == JobState::Sending && armed.exchange(false)) p->SetState("paper-end");
  });
  StartDelivery({At("bar", printer->address())});
  for (int trial = 1; trial <= 5; ++trial) {
    const std::string body = "the kitchen's order " + std::to_string(trial);
    ASSERT_TRUE(printer->SetState("fine"));
    const std::size_t before = printer->PrintConnections().size();
    armed = true;
    const Job j = Post("bar", body);
    ASSERT_TRUE(Eventually([&] {
      auto now = store_->Get(j.id);
      return now && (now->state == JobState::Printed || now->state == JobState::Held);
    })) << Describe(j.id);
    if (store_->Get(j.id)->state == JobState::Printed) {
      // Wait for the late flip before the next trial begins.
      ASSERT_TRUE(Eventually([&] { return !armed.load(); }));
      continue;
    }
    const Job held = *store_->Get(j.id);
    EXPECT_EQ(held.reason, "paper-end");
    EXPECT_TRUE(held.sent_once);
    EXPECT_EQ(held.attempts, 1);
    ASSERT_TRUE(printer->SetState("fine"));
    ASSERT_TRUE(WaitState(j.id, JobState::Printed)) << Describe(j.id);
    const Job done = *store_->Get(j.id);
    EXPECT_EQ(done.attempts, 2);
    EXPECT_TRUE(done.sent_once);
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= static_cast<int>(before) + 2; }, 10000));
    const auto connections = printer->PrintConnections();
    ASSERT_EQ(connections.size(), before + 2);
    for (std::size_t c = before; c < connections.size(); ++c) EXPECT_EQ(Bytes(connections[c]), body);
    return;
  }
  FAIL() << "in five trials the paper end never came between the send and the status after it";
}

// On the print port, an answer after the job that reports a fault means the
// printer read the whole job before the question: it holds the rest and
// prints it when the fault clears, so the job is blocked, not sent again.
// The paper runs out once the job's move to sending is committed, after its
// question before; a trial in which the printer took everything first
// prints, and is run again.
TEST_F(AgentDelivery, OnThePrintPortAFaultAfterTheJobBlocksItAndNothingIsSentTwice) {
  sim::Config generic;
  generic.serve_status = false;
  auto printer = test::StartSim(generic);
  ASSERT_NE(printer, nullptr);
  sim::PrinterSim* p = printer.get();
  std::atomic<bool> armed{false};
  store_->SetListener([&](const Job& job) {
    if (job.state == JobState::Sending && armed.exchange(false)) p->SetState("paper-end");
  });
  PrinterConfig c = At("bar", printer->address());
  c.status_of = StatusSource::PrintPort;
  StartDelivery({c});
  const std::string query = "\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04";
  for (int trial = 1; trial <= 5; ++trial) {
    const std::string body = "the kitchen's order " + std::to_string(trial);
    ASSERT_TRUE(printer->SetState("fine"));
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintHeld() == 0; }, 10000));
    armed = true;
    const Job j = Post("bar", body);
    ASSERT_TRUE(Eventually([&] {
      auto now = store_->Get(j.id);
      return now && (now->state == JobState::Printed || now->state == JobState::Held);
    })) << Describe(j.id);
    if (store_->Get(j.id)->state == JobState::Printed) {
      ASSERT_TRUE(Eventually([&] { return !armed.load(); }));
      continue;
    }
    const Job held = *store_->Get(j.id);
    EXPECT_EQ(held.reason, kBlocked);
    EXPECT_TRUE(held.sent_once);
    EXPECT_EQ(held.attempts, 1);
    const Job behind = Post("bar", "behind it");
    ASSERT_TRUE(WaitState(behind.id, JobState::Held, "paper-end")) << Describe(behind.id);
    ASSERT_TRUE(printer->SetState("fine"));
    ASSERT_TRUE(WaitState(behind.id, JobState::Printed)) << Describe(behind.id);
    // The printer printed what it held, once; the agent sent it once.
    ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintHeld() == 0; }, 10000));
    int copies = 0;
    for (const auto& connection : printer->PrintConnections())
      if (Bytes(connection).find(body) != std::string::npos) {
        ++copies;
        EXPECT_EQ(Bytes(connection), query + body + query);
      }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(store_->Get(j.id)->state, JobState::Held);
    EXPECT_EQ(store_->Get(j.id)->attempts, 1);
    return;
  }
  FAIL() << "in five trials the paper end never came between the question before the job and the one after it";
}

// With no status, only a send that stops says the printer is stopped: the
// job is blocked, and the next waits as after a refused connection.
TEST_F(AgentDelivery, WithNoStatusASendThatStopsBlocksTheJobAndTheNextWaits) {
  sim::Config blind;
  blind.serve_status = false;
  blind.realtime_mode = sim::RealtimeMode::Silent;
  blind.print_buffer = 0;
  auto printer = test::StartSim(blind);
  ASSERT_NE(printer, nullptr);
  ASSERT_TRUE(printer->SetState("paper-end"));
  PrinterConfig c = At("bar", printer->address());
  c.status_of = StatusSource::None;
  DeliveryOptions o = Fast();
  o.send_ms = 300;
  o.backoff_first_ms = 1500;
  o.backoff_max_ms = 1500;
  StartDelivery({c}, o);
  EXPECT_EQ(delivery_->Printer("bar")->status_source, "none");
  // More than any socket buffers take.
  const Job big = Post("bar", std::string(32u << 20, 'x'));
  ASSERT_TRUE(WaitState(big.id, JobState::Held, kBlocked)) << Describe(big.id);
  EXPECT_TRUE(store_->Get(big.id)->sent_once);
  EXPECT_TRUE(Eventually([&] {
    const auto view = delivery_->Printer("bar");
    return view->state == "offline" && view->reason == kBlocked;
  }));
  ASSERT_TRUE(printer->SetState("fine"));
  const Job next = Post("bar", "after the roll");
  ASSERT_TRUE(WaitState(next.id, JobState::Printed)) << Describe(next.id);
  EXPECT_EQ(store_->Get(big.id)->state, JobState::Held);
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 2; }, 20000));
  const auto connections = printer->PrintConnections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(Bytes(connections[1]), "after the roll");
}

// While a job prints, the ones behind it are moved to sending ahead of their
// turn. Each is still a job that has not gone out: a cancel takes it, it is
// never sent, and the one behind it prints in its place.
TEST_F(AgentDelivery, AJobMovedAheadOfItsTurnCanStillBeCanceled) {
  sim::Config slow;
  slow.status_delay_ms = 300;  // each status answer: the window of the test
  auto printer = test::StartSim(slow);
  ASSERT_NE(printer, nullptr);
  DeliveryOptions options = Fast();
  options.status_ms = 3000;
  StartDelivery({At("bar", printer->address())}, options);
  const Job a = Post("bar", "first");
  const Job b = Post("bar", "second");
  const Job c = Post("bar", "third");
  ASSERT_TRUE(WaitState(b.id, JobState::Sending)) << Describe(b.id);
  ASSERT_LT(printer->PrintAccepted(), 2) << "the second job went out before the test could cancel it";
  Job canceled;
  ASSERT_EQ(store_->Cancel(b.id, &canceled), Change::Done) << Describe(b.id);
  EXPECT_EQ(canceled.state, JobState::Canceled);
  EXPECT_EQ(canceled.attempts, 0);
  EXPECT_FALSE(canceled.sent_once);
  ASSERT_TRUE(WaitState(a.id, JobState::Printed)) << Describe(a.id);
  ASSERT_TRUE(WaitState(c.id, JobState::Printed)) << Describe(c.id);
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 2; }, 10000));
  const auto connections = printer->PrintConnections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(Bytes(connections[0]), "first");
  EXPECT_EQ(Bytes(connections[1]), "third");
  EXPECT_EQ(store_->Get(b.id)->state, JobState::Canceled);
  EXPECT_EQ(store_->Get(c.id)->attempts, 1);
}

TEST_F(AgentDelivery, ARefusedConnectionRequeuesWithBackoffUntilThePrinterIsBack) {
  sim::Config no_print;
  no_print.serve_print = false;
  auto status_only = test::StartSim(no_print);
  ASSERT_NE(status_only, nullptr);
  const std::string address = status_only->address();
  StartDelivery({At("bar", address)});
  const Job j = Post("bar", "retried");
  ASSERT_TRUE(Eventually([&] {
    auto now = store_->Get(j.id);
    return now && now->attempts >= 2 && now->state == JobState::Queued;
  })) << Describe(j.id);
  EXPECT_EQ(store_->Get(j.id)->reason, orvan_error_text(ORVAN_E_REFUSED));
  EXPECT_TRUE(Eventually([&] {
    const auto view = delivery_->Printer("bar");
    return view->state == "offline" && view->reason == orvan_error_text(ORVAN_E_REFUSED);
  }));
  status_only->Stop();
  sim::Config full;
  full.address = address;
  auto printer = test::StartSim(full);
  ASSERT_NE(printer, nullptr);
  ASSERT_TRUE(WaitState(j.id, JobState::Printed)) << Describe(j.id);
  EXPECT_GE(store_->Get(j.id)->attempts, 3);
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 1; }, 10000));
  EXPECT_EQ(Bytes(printer->Printed()), "retried");
  EXPECT_TRUE(Eventually([&] { return delivery_->Printer("bar")->state == "ready"; }));
}

TEST_F(AgentDelivery, MaxAttemptsFailsTheJobWithTheLastError) {
  struct Case {
    int max_attempts;
  };
  for (const Case c : {Case{1}, Case{3}}) {
    sim::Config no_print;
    no_print.serve_print = false;
    auto status_only = test::StartSim(no_print);
    ASSERT_NE(status_only, nullptr);
    DeliveryOptions o = Fast();
    o.max_attempts = c.max_attempts;
    StartDelivery({At("bar", status_only->address())}, o);
    const Job j = Post("bar", "never");
    const Job next = Post("bar", "behind it");
    ASSERT_TRUE(WaitState(j.id, JobState::Failed)) << Describe(j.id);
    const Job failed = *store_->Get(j.id);
    EXPECT_EQ(failed.attempts, c.max_attempts);
    EXPECT_EQ(failed.reason, std::string("max-attempts: ") + orvan_error_text(ORVAN_E_REFUSED));
    // The line moves on to the next job.
    ASSERT_TRUE(WaitState(next.id, JobState::Failed)) << Describe(next.id);
    delivery_->Stop();
    delivery_.reset();
  }
}

TEST_F(AgentDelivery, AJobFoundSendingAtStartIsSentAgainWithItsAttemptsRaised) {
  auto printer = test::StartSim();
  ASSERT_NE(printer, nullptr);
  const Job j = Post("bar", "interrupted");
  const Job later = Post("bar", "later");
  ASSERT_EQ(store_->BeginSend(j.id, nullptr), Change::Done);
  // As after a kill: the store opened afresh finds it sending.
  store_.reset();
  std::string error;
  store_ = Store::Open(dir_.File("agent.db"), &error);
  ASSERT_NE(store_, nullptr) << error;
  EXPECT_TRUE(store_->Get(j.id)->sent_once);
  StartDelivery({At("bar", printer->address())});
  ASSERT_TRUE(WaitState(later.id, JobState::Printed)) << Describe(later.id);
  const Job again = *store_->Get(j.id);
  EXPECT_EQ(again.state, JobState::Printed);
  EXPECT_EQ(again.attempts, 2);
  EXPECT_TRUE(again.sent_once);
  ASSERT_TRUE(printer->WaitFor([&] { return printer->PrintClosed() >= 2; }, 10000));
  const auto connections = printer->PrintConnections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(Bytes(connections[0]), "interrupted");
  EXPECT_EQ(Bytes(connections[1]), "later");
}

TEST_F(AgentDelivery, AHeldJobKeepsItsPlaceUntilCanceledAndOtherPrintersGoOn) {
  auto bar = test::StartSim();
  auto kitchen = test::StartSim();
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(kitchen, nullptr);
  ASSERT_TRUE(bar->SetState("cover-open"));
  StartDelivery({At("bar", bar->address()), At("kitchen", kitchen->address())});
  const Job first = Post("bar", "first");
  const Job second = Post("bar", "second");
  const Job other = Post("kitchen", "other");
  ASSERT_TRUE(WaitState(first.id, JobState::Held, "cover-open")) << Describe(first.id);
  ASSERT_TRUE(WaitState(other.id, JobState::Printed)) << Describe(other.id);
  EXPECT_EQ(store_->Get(second.id)->state, JobState::Queued);
  Job canceled;
  ASSERT_EQ(store_->Cancel(first.id, &canceled), Change::Done);
  delivery_->Wake("bar");
  // The second is now first in line, and held for the same cover.
  ASSERT_TRUE(WaitState(second.id, JobState::Held, "cover-open")) << Describe(second.id);
  ASSERT_TRUE(bar->SetState("fine"));
  ASSERT_TRUE(WaitState(second.id, JobState::Printed)) << Describe(second.id);
  EXPECT_EQ(store_->Get(first.id)->state, JobState::Canceled);
  ASSERT_TRUE(bar->WaitFor([&] { return bar->PrintClosed() >= 1; }, 10000));
  EXPECT_EQ(Bytes(bar->Printed()), "second");
}

TEST_F(AgentDelivery, AStatusPortElsewhereIsAsked) {
  sim::Config c;
  c.status_port = 4711;
  auto printer = test::StartSim(c);
  ASSERT_NE(printer, nullptr);
  ASSERT_TRUE(printer->SetState("paper-end"));
  StartDelivery({{"bar", printer->address() + ":9100", printer->address() + ":4711"}});
  const Job j = Post("bar", "x");
  ASSERT_TRUE(WaitState(j.id, JobState::Held, "paper-end")) << Describe(j.id);
  ASSERT_TRUE(printer->SetState("fine"));
  ASSERT_TRUE(WaitState(j.id, JobState::Printed)) << Describe(j.id);
}

TEST(AgentDeliveryWords, DurationsAndHoldReasons) {
  struct Duration {
    const char* text;
    int ms;  // 0: refused
  };
  const Duration durations[] = {{"200", 200}, {"2s", 2000},  {"500ms", 500}, {"0", 0},  {"", 0},
                                {"2m", 0},    {"-5", 0},     {"1.5s", 0},    {"3601s", 0}, {"99999999", 0}};
  for (const Duration& d : durations) {
    int ms = 0;
    EXPECT_EQ(ParseDuration(d.text, &ms), d.ms != 0) << d.text;
    if (d.ms == 0) continue;
    EXPECT_EQ(ms, d.ms) << d.text;
  }
  struct Reason {
    unsigned flags;
    const char* reason;
  };
  const Reason reasons[] = {
      {0, ""},
      {ORVAN_FLAG_PAPER_NEAR_END | ORVAN_FLAG_DRAWER_OPEN | ORVAN_FLAG_BUSY, ""},
      {ORVAN_FLAG_PAPER_END | ORVAN_FLAG_PAPER_NEAR_END, "paper-end"},
      {ORVAN_FLAG_COVER_OPEN | ORVAN_FLAG_PAPER_END, "paper-end"},
      {ORVAN_FLAG_COVER_OPEN, "cover-open"},
      {ORVAN_FLAG_CUTTER_ERROR | ORVAN_FLAG_RECOVERABLE, "cutter-error"},
      {ORVAN_FLAG_RECOVERABLE, "recoverable-error"},
      {ORVAN_FLAG_AUTO_RECOVERABLE, "auto-recoverable-error"},
  };
  for (const Reason& r : reasons) EXPECT_EQ(HoldReason(r.flags), r.reason) << r.flags;
}

// A job that makes the printer talk back (DLE EOT at its start, answered at
// once) reaches the printer whole on every status source: the end of its
// connection reads the answers and waits for the printer's close, where an
// abrupt close would reset it and lose the job's end.
TEST_F(AgentDelivery, AJobThatMakesThePrinterTalkBackPrintsWholeOnEachStatusSource) {
  std::string job = "\x10\x04\x01";
  for (std::size_t i = 0; job.size() < (3u << 20); ++i) job += static_cast<char>(i * 131 + i / 977);
  const std::string query = "\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04";
  struct {
    StatusSource source;
    bool serve_status;
    std::string printed;  // what the job's connection carries
  } const cases[] = {
      {StatusSource::Port4000, true, job},
      {StatusSource::PrintPort, false, query + job + query},
      {StatusSource::None, true, job},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(SourceName(c.source));
    sim::Config config;
    config.serve_status = c.serve_status;
    auto printer = test::StartSim(config);
    ASSERT_NE(printer, nullptr);
    PrinterConfig pc = At("bar", printer->address());
    pc.status_of = c.source;
    // The question after the job waits behind its 3 MiB in the printer: on
    // a busy machine that takes longer than the fast tests' second, and the
    // job would be blocked as unanswered.
    DeliveryOptions o = Fast();
    o.status_ms = 10000;
    StartDelivery({pc}, o);
    const Job j = Post("bar", job);
    ASSERT_TRUE(WaitState(j.id, JobState::Printed)) << Describe(j.id);
    ASSERT_TRUE(printer->WaitFor(
        [&] {
          for (const auto& connection : printer->PrintConnections())
            if (connection.size() == c.printed.size()) return true;
          return false;
        },
        10000));
    bool whole = false;
    for (const auto& connection : printer->PrintConnections())
      whole = whole || std::string(connection.begin(), connection.end()) == c.printed;
    EXPECT_TRUE(whole) << "no connection carried the job whole";
    delivery_->Stop();
    delivery_.reset();
  }
}

}  // namespace
}  // namespace orvan::agent
