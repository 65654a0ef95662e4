// The cloud protocol's pure functions: the job message against a table of
// good and malformed payloads (and every truncated prefix of the good ones),
// the topics, times and base64 that the agent and the dispatcher share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_protocol.h"

namespace orvan::cloud {
namespace {

struct JobCase {
  const char* name;
  std::string payload;
  bool ok;
  const char* reason;  // a part of the rejection's words
  std::string key_seen;
};

std::string Padded(std::size_t total) {
  // A valid message of exactly TOTAL bytes: raw data in base64, padded
  // with an ignored member.
  std::string head = R"({"v":1,"key":"big","data_b64":"QUJD","pad":")";
  std::string tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(CloudProtocol, JobMessageTable) {
  const std::string key200(200, 'k');
  const std::vector<JobCase> cases = {
      {"receipt", R"({"v":1,"key":"order-1","receipt":{"elements":[{"text":"hi"}]}})", true, "", "order-1"},
      {"raw bytes", R"({"v":1,"key":"k","data_b64":"G0BIaQo="})", true, "", "k"},
      {"expires with offset", R"({"v":1,"key":"k","expires":"2026-12-24T07:10:00+01:00","data_b64":"QQ=="})", true,
       "", "k"},
      {"expires null", R"({"v":1,"key":"k","expires":null,"data_b64":"QQ=="})", true, "", "k"},
      {"key of 200", R"({"v":1,"key":")" + key200 + R"(","data_b64":"QQ=="})", true, "", key200},
      {"unknown member ignored", R"({"v":1,"key":"k","data_b64":"QQ==","trace":"abc"})", true, "", "k"},
      {"exactly the limit", Padded(kMaxJobPayload), true, "", "big"},
      {"not JSON", "print this", false, "not JSON", ""},
      {"truncated JSON", R"({"v":1,"key":"k","data_b64":"QQ==")", false, "not JSON", ""},
      {"empty", "", false, "not JSON", ""},
      {"an array", R"([1,2])", false, "not a JSON object", ""},
      {"no version", R"({"key":"k","data_b64":"QQ=="})", false, "v is 1", "k"},
      {"version 2", R"({"v":2,"key":"k","data_b64":"QQ=="})", false, "v is 1", "k"},
      {"version as text", R"({"v":"1","key":"k","data_b64":"QQ=="})", false, "v is 1", "k"},
      {"no key", R"({"v":1,"data_b64":"QQ=="})", false, "no key", ""},
      {"key empty", R"({"v":1,"key":"","data_b64":"QQ=="})", false, "key is 1 to 200", ""},
      {"key too long", R"({"v":1,"key":")" + key200 + "x" + R"(","data_b64":"QQ=="})", false, "key is 1 to 200",
       key200 + "x"},
      {"key with a space", R"({"v":1,"key":"a b","data_b64":"QQ=="})", false, "key is 1 to 200", "a b"},
      {"key a number", R"({"v":1,"key":7,"data_b64":"QQ=="})", false, "key is 1 to 200", ""},
      {"both receipt and data", R"({"v":1,"key":"k","receipt":{"elements":[]},"data_b64":"QQ=="})", false,
       "exactly one of", "k"},
      {"neither", R"({"v":1,"key":"k"})", false, "exactly one of", "k"},
      {"receipt not an object", R"({"v":1,"key":"k","receipt":"text"})", false, "receipt is", "k"},
      {"bad base64 character", R"({"v":1,"key":"k","data_b64":"QQ*="})", false, "not base64", "k"},
      {"base64 without padding", R"({"v":1,"key":"k","data_b64":"QQ"})", false, "not base64", "k"},
      {"base64 padding inside", R"({"v":1,"key":"k","data_b64":"QQ==QUJD"})", false, "not base64", "k"},
      {"base64 stray bits", R"({"v":1,"key":"k","data_b64":"QR=="})", false, "not base64", "k"},
      {"base64 with a newline", R"({"v":1,"key":"k","data_b64":"QUJD\nQUJD"})", false, "not base64", "k"},
      {"base64 empty", R"({"v":1,"key":"k","data_b64":""})", false, "empty", "k"},
      {"data a number", R"({"v":1,"key":"k","data_b64":12})", false, "not base64", "k"},
      {"expires not a time", R"({"v":1,"key":"k","expires":"tomorrow","data_b64":"QQ=="})", false, "RFC 3339", "k"},
      {"expires a number", R"({"v":1,"key":"k","expires":1766556600,"data_b64":"QQ=="})", false, "RFC 3339", "k"},
      {"expires on 30 February", R"({"v":1,"key":"k","expires":"2026-02-30T00:00:00Z","data_b64":"QQ=="})", false,
       "RFC 3339", "k"},
      {"over the size limit", Padded(kMaxJobPayload + 1), false, "over 262144 bytes", "big"},
  };
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.name);
    JobMessage job;
    std::string key_seen = "not cleared", reason;
    const bool ok = ParseJobMessage(c.payload, &job, &key_seen, &reason);
    EXPECT_EQ(ok, c.ok) << reason;
    EXPECT_EQ(key_seen, c.key_seen);
    if (!c.ok) {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

TEST(CloudProtocol, JobMessageFields) {
  JobMessage job;
  std::string key, reason;
  ASSERT_TRUE(ParseJobMessage(R"({"v":1,"key":"k-1","expires":"2026-12-24T07:10:00.5+01:00","data_b64":"G0BIaQo="})",
                              &job, &key, &reason))
      << reason;
  EXPECT_EQ(job.key, "k-1");
  EXPECT_FALSE(job.receipt);
  EXPECT_EQ(job.body, "\x1b@Hi\n");
  ASSERT_TRUE(job.expires_ms.has_value());
  EXPECT_EQ(*job.expires_ms, 1798092600500LL);  // 2026-12-24T06:10:00.5Z

  ASSERT_TRUE(ParseJobMessage(R"({"v":1,"key":"r","receipt":{"elements":[{"text":"é"}]}})", &job, &key, &reason));
  EXPECT_TRUE(job.receipt);
  EXPECT_FALSE(job.expires_ms.has_value());
  EXPECT_EQ(job.body, R"({"elements":[{"text":"é"}]})");

  // What the dispatcher writes, the agent reads back the same.
  for (const JobMessage& in : {JobMessage{"a", 1798096200123LL, false, std::string("\0\xff\x1b@", 4)},
                               JobMessage{"b", std::nullopt, true, R"({"elements":[{"cut":"full"}]})"}}) {
    JobMessage out;
    ASSERT_TRUE(ParseJobMessage(JobMessageJson(in), &out, &key, &reason)) << reason;
    EXPECT_EQ(out.key, in.key);
    EXPECT_EQ(out.expires_ms, in.expires_ms);
    EXPECT_EQ(out.receipt, in.receipt);
    EXPECT_EQ(out.body, in.body);
  }
}

TEST(CloudProtocol, EveryPrefixOfAGoodMessageIsRefused) {
  const std::string good = R"({"v":1,"key":"order-1","expires":"2026-12-24T06:10:00Z","receipt":{"elements":[]}})";
  for (std::size_t n = 0; n < good.size(); ++n) {
    JobMessage job;
    std::string key, reason;
    EXPECT_FALSE(ParseJobMessage(good.substr(0, n), &job, &key, &reason)) << n;
    EXPECT_FALSE(reason.empty()) << n;
  }
}

TEST(CloudProtocol, Topics) {
  EXPECT_EQ(JobsTopic("shop-0042", "bar"), "orvan/v1/shops/shop-0042/printers/bar/jobs");
  EXPECT_EQ(StatesTopic("s"), "orvan/v1/shops/s/states");
  EXPECT_EQ(StatusTopic("s", "p.1"), "orvan/v1/shops/s/printers/p.1/status");
  EXPECT_EQ(AgentTopic("s"), "orvan/v1/shops/s/agent");
  EXPECT_EQ(ShopJobsFilter("s"), "orvan/v1/shops/s/printers/+/jobs");
  EXPECT_EQ(AllStatesFilter(), "orvan/v1/shops/+/states");
  EXPECT_EQ(AllAgentsFilter(), "orvan/v1/shops/+/agent");
  EXPECT_EQ(AllStatusFilter(), "orvan/v1/shops/+/printers/+/status");

  struct TopicCase {
    const char* topic;
    bool ok;
    TopicKind kind;
    const char* shop;
    const char* printer;
  };
  const TopicCase cases[] = {
      {"orvan/v1/shops/shop-1/printers/bar/jobs", true, TopicKind::Jobs, "shop-1", "bar"},
      {"orvan/v1/shops/shop-1/printers/bar/status", true, TopicKind::Status, "shop-1", "bar"},
      {"orvan/v1/shops/shop_1/states", true, TopicKind::States, "shop_1", ""},
      {"orvan/v1/shops/a.b/agent", true, TopicKind::Agent, "a.b", ""},
      {"orvan/v1/shops/shop-1/printers/bar/jobs/x", false, TopicKind::Jobs, "", ""},
      {"orvan/v1/shops/shop-1/printers//jobs", false, TopicKind::Jobs, "", ""},
      {"orvan/v1/shops/shop 1/states", false, TopicKind::Jobs, "", ""},
      {"orvan/v1/shops/+/states", false, TopicKind::Jobs, "", ""},
      {"orvan/v2/shops/s/states", false, TopicKind::Jobs, "", ""},
      {"orvan/v1/shops//states", false, TopicKind::Jobs, "", ""},
      {"orvan/v1/shops/s/printers/p/other", false, TopicKind::Jobs, "", ""},
      {"orvan/v1/shops/s", false, TopicKind::Jobs, "", ""},
  };
  for (const TopicCase& c : cases) {
    SCOPED_TRACE(c.topic);
    Topic t;
    ASSERT_EQ(ParseTopic(c.topic, &t), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.shop, c.shop);
    EXPECT_EQ(t.printer, c.printer);
  }
}

TEST(CloudProtocol, Names) {
  EXPECT_TRUE(ValidName("a"));
  EXPECT_TRUE(ValidName(std::string(64, 'z')));
  EXPECT_FALSE(ValidName(std::string(65, 'z')));
  EXPECT_FALSE(ValidName(""));
  for (const char* bad : {"a/b", "a+b", "a#", "a b", "é"}) EXPECT_FALSE(ValidName(bad)) << bad;
  EXPECT_TRUE(ValidKey("~!"));
  EXPECT_FALSE(ValidKey(std::string("a\x7f", 2)));
}

TEST(CloudProtocol, Rfc3339) {
  struct TimeCase {
    const char* text;
    bool ok;
    std::int64_t ms;
  };
  const TimeCase cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2026-12-24T06:10:00Z", true, 1798092600000LL},
      {"2026-12-24t06:10:00.123456z", true, 1798092600123LL},
      {"2026-12-24T06:10:00-00:30", true, 1798094400000LL},
      {"2024-02-29T00:00:00Z", true, 1709164800000LL},
      {"2100-01-01T00:00:00Z", true, 4102444800000LL},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2026-12-24T24:00:00Z", false, 0},
      {"2026-12-24T06:10:60Z", false, 0},
      {"2026-12-24T06:10:00", false, 0},
      {"2026-12-24 06:10:00Z", false, 0},
      {"2026-12-24T06:10:00.Z", false, 0},
      {"2026-12-24T06:10:00+0100", false, 0},
      {"2026-12-24T06:10:00Z ", false, 0},
      {"2026-13-01T00:00:00Z", false, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t ms = -1;
    ASSERT_EQ(ParseRfc3339(c.text, &ms), c.ok);
    if (c.ok) {
      EXPECT_EQ(ms, c.ms);
    }
  }
  EXPECT_EQ(FormatRfc3339(1798092600123LL), "2026-12-24T06:10:00.123Z");
  EXPECT_EQ(FormatRfc3339(4102444800000LL), "2100-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatRfc3339(-1), "1969-12-31T23:59:59.999Z");
}

TEST(CloudProtocol, Base64RoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 1) {
    const std::string data = all.substr(0, n);
    std::string back;
    ASSERT_TRUE(DecodeBase64(EncodeBase64(data), &back)) << n;
    EXPECT_EQ(back, data) << n;
  }
  EXPECT_EQ(EncodeBase64("ABC"), "QUJD");
  EXPECT_EQ(EncodeBase64("A"), "QQ==");
}

TEST(CloudProtocol, StatesAndPresence) {
  StateMessage s;
  s.key = "order-1";
  s.printer = "bar";
  s.id = 12;
  s.state = "held";
  s.reason = "paper-end";
  s.attempts = 1;
  s.sent_once = true;
  s.updated_ms = 1798092600123LL;
  EXPECT_EQ(StateJson(s),
            R"({"attempts":1,"id":12,"key":"order-1","printer":"bar","reason":"paper-end","sent_once":true,)"
            R"("state":"held","updated":"2026-12-24T06:10:00.123Z"})");
  StateMessage back;
  std::string reason;
  ASSERT_TRUE(ParseStateMessage(StateJson(s), &back, &reason)) << reason;
  EXPECT_EQ(back.key, s.key);
  EXPECT_EQ(back.id, s.id);
  EXPECT_EQ(back.state, s.state);
  EXPECT_EQ(back.reason, s.reason);
  EXPECT_EQ(back.sent_once, true);
  EXPECT_EQ(back.updated_ms, s.updated_ms);

  StateMessage rejected;
  rejected.printer = "bar";
  rejected.state = "rejected";
  rejected.reason = "the message is not JSON";
  ASSERT_TRUE(ParseStateMessage(StateJson(rejected), &back, &reason));
  EXPECT_TRUE(back.key.empty());
  EXPECT_FALSE(back.id.has_value());

  Presence p{true, {"bar", "kitchen"}, "1.2.0", ""};
  EXPECT_EQ(PresenceJson(p), R"({"online":true,"printers":["bar","kitchen"],"version":"1.2.0"})");
  Presence q;
  ASSERT_TRUE(ParsePresence(PresenceJson(p), &q, &reason));
  EXPECT_TRUE(q.online);
  EXPECT_EQ(q.printers, p.printers);
  EXPECT_FALSE(ParsePresence(R"({"printers":[]})", &q, &reason));
  // A shop's name for people travels with its presence; one with control
  // characters is not taken.
  Presence named = p;
  named.name = "Corner \"Cafe\" \\ 2";
  EXPECT_EQ(PresenceJson(named),
            R"({"name":"Corner \"Cafe\" \\ 2","online":true,"printers":["bar","kitchen"],"version":"1.2.0"})");
  ASSERT_TRUE(ParsePresence(PresenceJson(named), &q, &reason));
  EXPECT_EQ(q.name, named.name);
  ASSERT_TRUE(ParsePresence(R"({"online":true,"name":"two\nlines"})", &q, &reason));
  EXPECT_EQ(q.name, "");
  EXPECT_FALSE(ValidDisplayName(std::string(101, 'x')));
  EXPECT_TRUE(ValidDisplayName("Café ☕"));
  for (const char* f : {"printed", "failed", "canceled", "expired", "rejected"}) EXPECT_TRUE(FinalState(f)) << f;
  for (const char* f : {"queued", "held", "sending"}) EXPECT_FALSE(FinalState(f)) << f;
}

}  // namespace
}  // namespace orvan::cloud
