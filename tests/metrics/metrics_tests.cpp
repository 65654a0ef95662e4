// The Prometheus text writer: label values escaped exactly as the format
// says (every scrape checked by promtool too), values written so that they
// read back the same, histograms cumulative with le inclusive. And the
// agent's counters: each outcome a job's change means, counted once, and a
// refusal naming no printer of the agent counted without the client's name.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery.h"
#include "metrics.h"
#include "metrics_text.h"
#include "printer_conditions.h"
#include "run_tool.h"
#include "store.h"

namespace orvan {
namespace {

using metrics::EscapeLabelValue;
using metrics::FormatValue;

// promtool's verdict on a scrape's text; "" when it passes.
std::string PromtoolRefusal(const std::string& text) {
  test::TempDir dir;
  test::RunOptions o;
  o.input = text;
  const test::RunResult r = test::RunProgram({ORVAN_PROMTOOL, "check", "metrics"}, o);
  if (!r.started) return "promtool did not start";
  return r.exit_code == 0 ? "" : r.out + r.err;
}

TEST(MetricsText, LabelValuesAreEscapedAsTheFormatSays) {
  struct Case {
    std::string value, written;
  };
  const Case cases[] = {
      {"front", "front"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\till", "C:\\\\till"},
      {"two\nlines", "two\\nlines"},
      {"\\n is not a newline", "\\\\n is not a newline"},
      {"\"\\\n", "\\\"\\\\\\n"},
      {"tab\tand\rreturn", "tab\tand\rreturn"},  // the format escapes only those three
      {"Café ☕", "Café ☕"},
      {"", ""},
  };
  std::string text = "# HELP t_x A test.\n# TYPE t_x gauge\n";
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.value), c.written) << c.value;
    metrics::TextWriter w;
    w.Sample("t_x", {{"v", c.value}, {"n", std::to_string(n)}}, 1);
    EXPECT_EQ(w.text(), "t_x{v=\"" + c.written + "\",n=\"" + std::to_string(n) + "\"} 1\n");
    text += w.text();
    ++n;
  }
  EXPECT_EQ(PromtoolRefusal(text), "");
  // The same lines unescaped would be refused: the check can fail.
  EXPECT_NE(PromtoolRefusal("# TYPE t_x gauge\nt_x{v=\"say \"hi\"\"} 1\n"), "");
}

TEST(MetricsText, HelpIsEscaped) {
  metrics::TextWriter w;
  w.Family("t_help", "counter", "a \\ b\nc \"d\"");
  EXPECT_EQ(w.text(), "# HELP t_help a \\\\ b\\nc \"d\"\n# TYPE t_help counter\n");
  w.Sample("t_help_total", {}, 3);
}

TEST(MetricsText, ValuesReadBackTheSame) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* written;
  };
  const Case cases[] = {{0, "0"},          {3, "3"},          {-2, "-2"},        {1234567, "1234567"},
                        {0.25, "0.25"},    {0.1, "0.1"},      {0.005, "0.005"},  {1.0 / 3, "0.3333333333333333"},
                        {1e20, "1e+20"},   {inf, "+Inf"},     {-inf, "-Inf"},    {std::nan(""), "NaN"}};
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.value), c.written) << c.value;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::stod(FormatValue(c.value)), c.value);
    }
  }
}

TEST(MetricsText, HistogramBucketsAreCumulativeAndInclusive) {
  metrics::Histogram h({0.1, 1, 10});
  for (double v : {0.05, 0.1, 0.5, 1.0, 1.5, 100.0}) h.Observe(v);
  metrics::TextWriter w;
  w.Family("t_seconds", "histogram", "A test.");
  w.Histogram("t_seconds", {{"printer", "front"}}, h.Read());
  EXPECT_EQ(w.text(),
            "# HELP t_seconds A test.\n# TYPE t_seconds histogram\n"
            "t_seconds_bucket{printer=\"front\",le=\"0.1\"} 2\n"
            "t_seconds_bucket{printer=\"front\",le=\"1\"} 4\n"
            "t_seconds_bucket{printer=\"front\",le=\"10\"} 5\n"
            "t_seconds_bucket{printer=\"front\",le=\"+Inf\"} 6\n"
            "t_seconds_sum{printer=\"front\"} 103.15\n"
            "t_seconds_count{printer=\"front\"} 6\n");
  EXPECT_EQ(PromtoolRefusal(w.text()), "");
}

TEST(PrinterConditions, FromTheFlagWords) {
  struct Case {
    bool online;
    std::vector<std::string> words;
    std::vector<std::string> held;
  };
  const Case cases[] = {
      {true, {}, {}},
      {true, {"paper end", "cover open"}, {"paper_end", "cover_open"}},
      {true, {"paper near end", "drawer open", "busy"}, {"paper_near_end"}},
      {true, {"auto-recoverable error", "unrecoverable error"}, {"auto_recoverable_error", "unrecoverable_error"}},
      {true, {"recoverable error", "cutter error"}, {"cutter_error", "recoverable_error"}},
      // Offline: the last answer's flags are old news.
      {false, {"paper end"}, {"offline"}},
  };
  for (const Case& c : cases) {
    const auto held = metrics::Conditions(c.online, c.words);
    std::vector<std::string> got;
    for (int i = 0; i < metrics::kConditionCount; ++i)
      if (held[i]) got.push_back(metrics::kConditionNames[i]);
    EXPECT_EQ(got, c.held);
  }
}

class AgentCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = agent::Store::Open(dir_.File("jobs.db"), &error);
    ASSERT_TRUE(store_) << error;
    agent::PrinterConfig p;
    p.name = "front";
    p.print_address = "127.0.0.1:9";
    p.status_address = "127.0.0.1:9";
    delivery_ = std::make_unique<agent::Delivery>(*store_, std::vector<agent::PrinterConfig>{p},
                                                  agent::DeliveryOptions());
  }
  std::string Render() { return metrics_.Render(*store_, *delivery_); }

  test::TempDir dir_;
  std::unique_ptr<agent::Store> store_;
  std::unique_ptr<agent::Delivery> delivery_;
  agent::AgentMetrics metrics_{{"front"}};
};

TEST_F(AgentCounters, EachChangeCountsItsOutcome) {
  struct Case {
    agent::JobState state;
    std::string reason;
  };
  const Case changes[] = {{agent::JobState::Queued, ""},          {agent::JobState::Sending, ""},
                          {agent::JobState::Printed, ""},         {agent::JobState::Held, "paper-end"},
                          {agent::JobState::Held, agent::kBlocked}, {agent::JobState::Failed, "max-attempts"},
                          {agent::JobState::Canceled, ""},        {agent::JobState::Expired, ""},
                          {agent::JobState::Printed, ""}};
  for (const Case& c : changes) {
    agent::Job job;
    job.printer = "front";
    job.state = c.state;
    job.reason = c.reason;
    job.created_ms = 1000;
    job.updated_ms = 1600;  // printed 0.6 s after it came
    metrics_.JobChanged(job);
  }
  metrics_.Rejected("front");
  metrics_.Rejected("till-typo");
  metrics_.Rejected("front", true);  // from the broker, past its time on arrival
  metrics_.SignatureRefused("unknown-key");
  metrics_.SignatureRefused("unknown-key");
  const std::string text = Render();
  for (const char* line : {"orvan_agent_jobs_total{printer=\"front\",outcome=\"printed\"} 2\n",
                           "orvan_agent_jobs_total{printer=\"front\",outcome=\"failed\"} 1\n",
                           "orvan_agent_jobs_total{printer=\"front\",outcome=\"canceled\"} 1\n",
                           "orvan_agent_jobs_total{printer=\"front\",outcome=\"expired\"} 2\n",
                           "orvan_agent_jobs_total{printer=\"front\",outcome=\"rejected\"} 1\n",
                           "orvan_agent_jobs_total{printer=\"front\",outcome=\"blocked\"} 1\n",
                           "orvan_agent_jobs_total{outcome=\"rejected\"} 1\n",
                           "orvan_agent_signature_refusals_total{code=\"unknown-key\"} 2\n",
                           "orvan_agent_job_print_seconds_bucket{printer=\"front\",le=\"0.5\"} 0\n",
                           "orvan_agent_job_print_seconds_bucket{printer=\"front\",le=\"1\"} 2\n",
                           "orvan_agent_job_print_seconds_sum{printer=\"front\"} 1.2\n",
                           "orvan_agent_jobs{printer=\"front\",state=\"queued\"} 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find("till-typo"), std::string::npos);
  EXPECT_EQ(PromtoolRefusal(text), "");
}

TEST_F(AgentCounters, WaitingJobsAndTheOldestAge) {
  agent::Job job;
  bool created = false;
  std::string error;
  ASSERT_TRUE(store_->Add("front", "a", std::nullopt, &job, &created, &error)) << error;
  ASSERT_TRUE(store_->Add("front", "b", std::nullopt, &job, &created, &error)) << error;
  ASSERT_EQ(store_->Hold(job.id, "paper-end", false), agent::Change::Done);
  const agent::Store::WaitingJobs w = store_->Waiting("front");
  EXPECT_EQ(w.queued, 1);
  EXPECT_EQ(w.held, 1);
  EXPECT_EQ(w.sending, 0);
  ASSERT_TRUE(w.oldest_created_ms);
  EXPECT_LE(*w.oldest_created_ms, job.created_ms);
  EXPECT_FALSE(store_->Waiting("other").oldest_created_ms);
  const std::string text = Render();
  EXPECT_NE(text.find("orvan_agent_jobs{printer=\"front\",state=\"held\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("orvan_agent_store_commit_seconds_count 0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvan
