// The MQTT connection's checks before anything connects: the broker's URL,
// and the option sets that cannot work (TLS files for a plain broker, a
// certificate without its key, a password file without a user or that
// cannot be read).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt_client.h"
#include "run_tool.h"

namespace orvan::mqtt {
namespace {

// Two tables drive the first tests: URL texts go to ParseUrl and option sets to Client::Create,
// with the expected outcome in each row. Both calls signal refusal by their return value and
// explain it in an error string, and the tests check the two together. The last test takes one
// client through Create, OnConnect, Start, a publish that fails and Stop. None of them needs a
// running broker.
TEST(MqttClient, Urls) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"mqtt://127.0.0.1:1883", true, false, "127.0.0.1", 1883},
      {"mqtts://broker.example:8884", true, true, "broker.example", 8884},
      {"mqtt://broker", true, false, "broker", 1883},
      {"mqtts://broker/", true, true, "broker", 8883},
      {"mqtt://127.0.0.1:0", false, false, "", 0},
      {"mqtt://127.0.0.1:65536", false, false, "", 0},
      {"mqtt://127.0.0.1:18x3", false, false, "", 0},
      {"mqtt://:1883", false, false, "", 0},
      {"mqtt://user@host:1883", false, false, "", 0},
      {"mqtt://host/path", false, false, "", 0},
      {"tcp://host:1883", false, false, "", 0},
      {"http://host", false, false, "", 0},
      {"host:1883", false, false, "", 0},
      {"", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Url url;
    std::string error;
    // A wrong verdict ends the whole test here, because the fields of url are compared below only
    // for a text that was accepted.
    ASSERT_EQ(ParseUrl(c.text, &url, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
  }
}

TEST(MqttClient, OptionsThatCannotWorkAreRefusedBeforeAnyConnection) {
  test::TempDir dir;
  const std::string password = dir.Write("pw", "secret\n");
  struct Case {
    const char* name;
    Options options;
    const char* words;  // empty: accepted
  };
  // Starts from a client id and the given URL, then applies the row's change last, so a row can
  // also take away a default, as "no client id" does.
  auto with = [](std::string url, auto change) {
    Options o;
    o.url = std::move(url);
    o.client_id = "orvan-test";
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"plain", with("mqtt://127.0.0.1:1", [](Options&) {}), ""},
      {"user and password", with("mqtt://127.0.0.1:1", [&](Options& o) { o.user = "u"; o.password_file = password; }),
       ""},
      {"bad url", with("mqtt:/127.0.0.1", [](Options&) {}), "mqtt://HOST:PORT"},
      {"no client id", with("mqtt://127.0.0.1:1", [](Options& o) { o.client_id.clear(); }), "client id"},
      {"a CA for a plain broker", with("mqtt://127.0.0.1:1", [](Options& o) { o.ca_file = "/ca"; }), "mqtts://"},
      {"a certificate without its key", with("mqtts://127.0.0.1:1", [](Options& o) { o.cert_file = "/c"; }),
       "go together"},
      {"TLS with the system's CAs", with("mqtts://127.0.0.1:1", [](Options&) {}), ""},
      {"a client certificate without a CA", with("mqtts://127.0.0.1:1", [](Options& o) {
         o.cert_file = "/c";
         o.key_file = "/k";
       }),
       "CA file"},
      {"a password without a user", with("mqtt://127.0.0.1:1", [&](Options& o) { o.password_file = password; }),
       "needs a user"},
      {"an unreadable password file",
       with("mqtt://127.0.0.1:1", [&](Options& o) { o.user = "u"; o.password_file = dir.File("missing"); }),
       "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto client = Client::Create(c.options, &error);
    if (std::string(c.words).empty()) {
      EXPECT_NE(client, nullptr) << error;
      // EXPECT_NE lets the test go on after a failure, so a null client must be kept from the call
      // below.
      if (client) {
        EXPECT_FALSE(client->Connected());
      }
    } else {
      EXPECT_EQ(client, nullptr);
      // Matching a fragment of the message ties the refusal to the intended check; a null client
      // alone could come from any other one.
      EXPECT_NE(error.find(c.words), std::string::npos) << error;
    }
  }
}

// Started against a port where nothing listens, it keeps trying and stops
// promptly when asked, with nothing published and no answer invented.
TEST(MqttClient, NoBrokerMeansNoAnswerAndAPromptStop) {
  Options o;
  o.url = "mqtt://127.0.0.1:1";
  o.client_id = "orvan-test-nobroker";
  std::string error;
  auto client = Client::Create(o, &error);
  ASSERT_NE(client, nullptr) << error;
  int connects = 0;
  client->OnConnect([&](bool) { ++connects; });
  // Start succeeds although nothing listens on the port: an unreachable broker is not a start
  // error, and shows only in the failed publish and in Connected.
  ASSERT_TRUE(client->Start(&error)) << error;
  EXPECT_FALSE(client->PublishAndWait("t", "x", false, 300));
  client->Stop();
  // The callback counts through a reference to this local, so the count is read only after Stop.
  EXPECT_EQ(connects, 0);
  EXPECT_FALSE(client->Connected());
}

}  // namespace
}  // namespace orvan::mqtt
