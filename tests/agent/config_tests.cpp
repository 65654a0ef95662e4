// The command line and the config file: each setting from either, the
// command line winning, printers merged by name, and every bad value
// refused with the option it belongs to.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "run_tool.h"

namespace orvan::agent {
namespace {

Parsed Parse(std::vector<std::string> args, Config* config, std::string* message) {
  args.insert(args.begin(), "orvan-agent");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), config, message);
}

TEST(AgentConfig, TheCommandLineWinsOverTheFile) {
  test::TempDir dir;
  const std::string file = dir.Write("agent.json", R"({
    "db": "/file.db", "listen": "127.0.0.5:9000", "poll": "2s", "keep_days": 3, "max_attempts": 4,
    "max_body": 1000, "printers": {"bar": "127.0.0.21", "kitchen": "127.0.0.22:9101"},
    "status_ports": {"kitchen": 4100}, "host_names": ["till.local"], "allow_origins": ["http://a.example"],
    "backoff_max_ms": 5000, "log_level": "quiet"})");
  Config c;
  std::string message;
  ASSERT_EQ(Parse({"--config", file, "--poll", "250", "--db", "/cli.db", "--printer", "kitchen=127.0.0.30",
                   "--printer", "door=127.0.0.31:9200", "--allow-origin", "http://b.example"},
                  &c, &message),
            Parsed::Run)
      << message;
  EXPECT_EQ(c.db, "/cli.db");
  EXPECT_EQ(c.listen_host, "127.0.0.5");
  EXPECT_EQ(c.listen_port, 9000);
  EXPECT_EQ(c.poll_ms, 250);
  EXPECT_EQ(c.keep_days, 3);
  EXPECT_EQ(c.max_attempts, 4);
  EXPECT_EQ(c.max_body, 1000u);
  EXPECT_EQ(c.backoff_max_ms, 5000);
  EXPECT_TRUE(c.quiet);
  EXPECT_EQ(c.host_names, std::vector<std::string>{"till.local"});
  EXPECT_EQ(c.allow_origins, std::vector<std::string>{"http://b.example"});
  ASSERT_EQ(c.printers.size(), 3u);
  struct Want {
    const char* name;
    const char* print;
    const char* status;
  };
  const Want want[] = {{"bar", "127.0.0.21:9100", "127.0.0.21:4000"},
                       {"kitchen", "127.0.0.30:9100", "127.0.0.30:4100"},
                       {"door", "127.0.0.31:9200", "127.0.0.31:4000"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.printers[i].name, want[i].name);
    EXPECT_EQ(c.printers[i].print_address, want[i].print) << want[i].name;
    EXPECT_EQ(c.printers[i].status_address, want[i].status) << want[i].name;
  }
}

TEST(AgentConfig, DefaultsWithoutAnySetting) {
  Config c;
  std::string message;
  ASSERT_EQ(Parse({}, &c, &message), Parsed::Run) << message;
  EXPECT_EQ(c.listen_host, "127.0.0.1");
  EXPECT_EQ(c.listen_port, 8631);
  EXPECT_EQ(c.poll_ms, 2000);
  EXPECT_EQ(c.keep_days, 7);
  EXPECT_EQ(c.max_attempts, 0);
  EXPECT_EQ(c.max_body, 8u << 20);
  EXPECT_TRUE(c.printers.empty());
  EXPECT_TRUE(c.db.empty());
}

TEST(AgentConfig, BadValuesAreRefusedNamingTheirOption) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* part;
  };
  const Case cases[] = {
      {{"--listen", "localhost:80"}, "--listen"},
      {{"--listen", "127.0.0.1"}, "--listen"},
      {{"--listen", "127.0.0.1:65536"}, "--listen"},
      {{"--printer", "bar"}, "--printer"},
      {{"--printer", "bar=printer.local"}, "printer bar"},
      {{"--printer", "bar=127.0.0.010"}, "printer bar"},
      {{"--printer", "bar=127.0.0.1:0"}, "printer bar"},
      {{"--printer", "b@r=127.0.0.1"}, "name"},
      {{"--status-port-of", "ghost=4000"}, "ghost"},
      {{"--printer", "bar=127.0.0.1", "--status-port-of", "bar=70000"}, "status port of bar"},
      {{"--poll", "2m"}, "--poll"},
      {{"--keep-days", "-1"}, "--keep-days"},
      {{"--max-body", "0"}, "--max-body"},
      {{"--log-level", "loud"}, "--log-level"},
      {{"--config", dir.Write("a.json", "[1]")}, "not a JSON object"},
      {{"--config", dir.Write("b.json", R"({"pol": "2s"})")}, "unknown key \"pol\""},
      {{"--config", dir.Write("c.json", R"({"printers": ["bar"]})")}, "printers"},
      {{"--config", dir.File("missing.json")}, "cannot read"},
      {{"--status-of", "ghost=auto"}, "ghost"},
      {{"--printer", "bar=127.0.0.1", "--status-of", "bar"}, "--status-of"},
      {{"--printer", "bar=127.0.0.1", "--status-of", "bar=port-4000"}, "status source of bar"},
      {{"--config", dir.Write("d.json", R"({"printers": {"bar": "127.0.0.1"}, "status_of": ["bar"]})")}, "status_of"},
      {{"--send-limit", "0"}, "--send-limit"},
      // Origins a browser never sends, and one that any site can send.
      {{"--allow-origin", "https://till.example.com/"}, "no path"},
      {{"--allow-origin", "till.example.com"}, "http:// or https://"},
      {{"--allow-origin", "https://Till.example.com"}, "lower case"},
      {{"--allow-origin", "https://till.example.com:443"}, "default port"},
      {{"--allow-origin", "http://till.example.com:8o"}, "port"},
      {{"--allow-origin", "*"}, "wildcard"},
      {{"--allow-origin", "null"}, "sandboxed"},
      {{"--config", dir.Write("e.json", R"({"allow_origins": ["https://till.example.com/pos"]})")}, "no path"},
      {{"--shop", "shop-1"}, "give --mqtt"},
      {{"--mqtt-user", "u"}, "give --mqtt"},
      {{"--shop-name", "Corner Cafe"}, "give --mqtt"},
      {{"--trust-key", "/etc/orvan/chain.pub"}, "give --mqtt"},
      {{"--config", dir.Write("t.json", R"({"trust_keys": "/etc/orvan/chain.pub"})")}, "trust_keys is a list"},
#ifdef ORVAN_AGENT_MQTT
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--shop", "s", "--trust-key", "/k.pub", "--keep-days", "0"},
       "--keep-days of at least 1"},
      {{"--mqtt", "mqtt://127.0.0.1:1883"}, "--mqtt needs --shop"},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--shop", "shop/1"}, "--mqtt needs --shop"},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--shop", std::string(65, 's')}, "--mqtt needs --shop"},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--shop", "s1", "--shop-name", "two\nlines"}, "--shop-name"},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--shop", "s1", "--shop-name", std::string(101, 'n')}, "--shop-name"},
#else
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--shop", "s"}, "no MQTT"},
#endif
  };
  for (const Case& c : cases) {
    Config config;
    std::string message;
    EXPECT_EQ(Parse(c.args, &config, &message), Parsed::Usage) << c.args[0] << " " << c.args.back();
    EXPECT_NE(message.find(c.part), std::string::npos) << c.args.back() << ": " << message;
  }
}

// Origins as a browser writes them: with or without a port, a name, an
// address or an IPv6 literal.
TEST(AgentConfig, OriginsAsBrowsersSendThem) {
  for (const char* origin : {"http://localhost:8000", "https://till.example.com", "https://till.example.com:8443",
                             "http://127.0.0.2:8000", "http://[::1]:8000", "https://pos_1.example"}) {
    Config config;
    std::string message;
    EXPECT_EQ(Parse({"--allow-origin", origin}, &config, &message), Parsed::Run) << origin << ": " << message;
    EXPECT_EQ(config.allow_origins, std::vector<std::string>{origin});
  }
}

// Every printer's status is found by itself unless told; the file names a
// source per printer, the command line wins for a name it gives.
TEST(AgentConfig, StatusSourcesFromTheFileAndTheCommandLine) {
  test::TempDir dir;
  const std::string file = dir.Write("agent.json", R"({
    "printers": {"bar": "127.0.0.21", "kitchen": "127.0.0.22", "door": "127.0.0.23", "yard": "127.0.0.24"},
    "status_of": {"kitchen": "print-port", "door": "port4000"}, "send_limit": "2s"})");
  Config c;
  std::string message;
  ASSERT_EQ(Parse({"--config", file, "--status-of", "door=none", "--status-of", "yard=print-port"}, &c, &message),
            Parsed::Run)
      << message;
  EXPECT_EQ(c.send_ms, 2000);
  struct Want {
    const char* name;
    StatusSource source;
  };
  const Want want[] = {{"bar", StatusSource::Auto},
                       {"kitchen", StatusSource::PrintPort},
                       {"door", StatusSource::None},
                       {"yard", StatusSource::PrintPort}};
  ASSERT_EQ(c.printers.size(), std::size(want));
  for (const Want& w : want) {
    bool found = false;
    for (const PrinterConfig& p : c.printers) {
      if (p.name != w.name) continue;
      found = true;
      EXPECT_EQ(SourceName(p.status_of), std::string(SourceName(w.source))) << w.name;
    }
    EXPECT_TRUE(found) << w.name;
  }
  Config defaults;
  ASSERT_EQ(Parse({}, &defaults, &message), Parsed::Run) << message;
  EXPECT_EQ(defaults.send_ms, 10000);
}

// The address reader is the agent's own on every platform: only the
// canonical dotted-decimal form is taken, so "010" is never read as octal
// on one system and decimal on another.
TEST(AgentConfig, AddressesAreStrictDottedDecimal) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0x7F000001u},   {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFFu}, {"192.0.2.21", true, 0xC0000215u},
      {"127.0.0.010", false, 0},          {"01.2.3.4", false, 0},
      {"1.2.3", false, 0},                {"1.2.3.4.5", false, 0},
      {"256.1.1.1", false, 0},            {"1.2.3.1234", false, 0},
      {"1..2.3", false, 0},               {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},             {"+1.2.3.4", false, 0},
      {"1.2.3.", false, 0},               {"", false, 0},
      {"0x7f.0.0.1", false, 0},           {"1.2.3.4:80", false, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t value = 12345;
    EXPECT_EQ(ParseDottedQuad(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.text;
  }
}

#ifdef ORVAN_AGENT_MQTT
TEST(AgentConfig, TheBrokerSettingsFromEitherPlace) {
  test::TempDir dir;
  const std::string file = dir.Write("agent.json", R"({
    "mqtt": "mqtts://broker.example:8883", "shop": "shop-0042", "mqtt_ca": "/etc/ca.crt",
    "mqtt_cert": "/etc/shop.crt", "mqtt_key": "/etc/shop.key", "mqtt_user": "file-user",
    "mqtt_password_file": "/etc/pw"})");
  Config c;
  std::string message;
  ASSERT_EQ(Parse({"--config", file, "--mqtt-user", "cli-user"}, &c, &message), Parsed::Run) << message;
  EXPECT_EQ(c.mqtt, "mqtts://broker.example:8883");
  EXPECT_EQ(c.shop, "shop-0042");
  EXPECT_EQ(c.mqtt_ca, "/etc/ca.crt");
  EXPECT_EQ(c.mqtt_cert, "/etc/shop.crt");
  EXPECT_EQ(c.mqtt_key, "/etc/shop.key");
  EXPECT_EQ(c.mqtt_user, "cli-user");
  EXPECT_EQ(c.mqtt_password_file, "/etc/pw");
  Config plain;
  ASSERT_EQ(Parse({}, &plain, &message), Parsed::Run) << message;
  EXPECT_TRUE(plain.mqtt.empty());
  EXPECT_TRUE(plain.trust_keys.empty());
}

// The trusted keys: a list in the file, replaced by the command line's; a
// relative path is read in the agent's folder.
TEST(AgentConfig, TrustedKeysFromEitherPlace) {
  test::TempDir dir;
  const std::string file = dir.Write("agent.json", R"({"mqtt": "mqtt://127.0.0.1:1883", "shop": "s",
    "trust_keys": ["/etc/orvan/a.pub", "keys/b.pub"]})");
  Config c;
  std::string message;
  ASSERT_EQ(Parse({"--config", file}, &c, &message), Parsed::Run) << message;
  const std::string folder = DefaultDbPath().substr(0, DefaultDbPath().size() - std::string("agent.db").size());
  EXPECT_EQ(c.trust_keys, (std::vector<std::string>{"/etc/orvan/a.pub", folder + "keys/b.pub"}));
  Config cli;
  ASSERT_EQ(Parse({"--config", file, "--trust-key", "/x.pub", "--trust-key", "/y.pub"}, &cli, &message), Parsed::Run)
      << message;
  EXPECT_EQ(cli.trust_keys, (std::vector<std::string>{"/x.pub", "/y.pub"}));
}
#endif

}  // namespace
}  // namespace orvan::agent
