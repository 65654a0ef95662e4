// orvan-dispatch: the cloud side of the shops' print queues. A chain's
// backend posts each job here; it is on disk before the post is answered,
// and published to its shop's agent over MQTT until the shop reports it.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "cloud_protocol.h"
#include "events.h"
#include "http.h"
#include "job_keys.h"
#include "listen.h"
#include "metrics.h"
#include "mqtt_client.h"
#include "outbox.h"
#include "platform.h"
#include "shops.h"
#include "store.h"

namespace orvan::dispatch {
namespace {

namespace platform = service::platform;

constexpr int kExitUsage = 2;
constexpr int kExitStart = 1;

void Say(const std::string& line) { platform::Say("orvan-dispatch: " + line); }

bool ReadToken(const std::string& path, std::string* token, std::string* error) {
  std::string t;
  if (!platform::ReadFile(path, &t)) {
    *error = path + ": cannot read the token";
    return false;
  }
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
  if (t.size() < 16 || t.find_first_of(" \t\r\n") != std::string::npos) {
    *error = path + ": the token is one line of at least 16 characters without spaces";
    return false;
  }
  *token = t;
  return true;
}

struct Settings {
  std::string db, mqtt, listen = "127.0.0.1:8640", token_file, log_level = "info";
  std::string ca, cert, key, user, password_file, client_id = "orvan-dispatch", share_group = "orvan-dispatch";
  std::string sign_key, sign_key_id;
  long long first_ms = 5000, max_ms = 60000;
  std::string db_url_file;
  long long lease_ms = 10000;
};

// orvan-dispatch keygen --out FILE [--id NAME]: a signing key pair.
// Parses the command line: -1 to go on, else the exit code (0 after the
// help, or a usage error said).
int Parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    Say(e.what());
    return kExitUsage;
  }
  return -1;
}

int Keygen(int argc, char** argv) {
  std::string out, id;
  CLI::App app("orvan-dispatch keygen: makes an Ed25519 key pair for signing jobs; FILE (mode 0600) stays with the "
               "dispatcher, FILE.pub goes to the shops' agents (--trust-key)",
               "orvan-dispatch keygen");
  app.add_option("--out", out, "the private key file to write (never over an existing one)")->required();
  app.add_option("--id", id, "the key's id (default: ed25519- and 16 hex digits of its public key's hash)");
  if (const int rc = Parse(app, argc, argv); rc >= 0) return rc;
  std::string kid, message;
  if (!cloud::WriteKeyPair(out, id, &kid, &message)) {
    Say(message);
    return kExitStart;
  }
  std::fputs(("key " + kid + ": " + out + " and " + out + ".pub\n").c_str(), stdout);
  return 0;
}

int Main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "keygen") return Keygen(argc - 1, argv + 1);
  Settings s;
  CLI::App app("orvan-dispatch: the durable outbox that publishes print jobs to shops' agents over MQTT",
               "orvan-dispatch");
  app.add_option("--db", s.db, "the job database: a file (made if missing), or postgresql://... shared by several");
  app.add_option("--db-url-file", s.db_url_file, "a file whose first line is the postgresql:// URL (instead of --db)");
  app.add_option("--lease-ms", s.lease_ms,
                 "on PostgreSQL: how long a printer claimed for publishing stays this one's unrenewed (default 10000)");
  app.add_option("--mqtt", s.mqtt, "the broker: mqtt://HOST:PORT or mqtts://HOST:PORT")->required();
  app.add_option("--listen", s.listen, "ADDR:PORT to serve HTTP on (default 127.0.0.1:8640; port 0: any)");
  app.add_option("--token-file", s.token_file, "a file holding the bearer token every request must carry");
  app.add_option("--mqtt-ca", s.ca, "the CA certificate that signed the broker's (mqtts://)");
  app.add_option("--mqtt-cert", s.cert, "the dispatcher's client certificate (its CN: orvan-dispatch)");
  app.add_option("--mqtt-key", s.key, "the key of --mqtt-cert");
  app.add_option("--mqtt-user", s.user, "a user name for the broker");
  app.add_option("--mqtt-password-file", s.password_file, "a file whose first line is that user's password");
  app.add_option("--mqtt-client-id", s.client_id, "the MQTT client id (default orvan-dispatch)");
  app.add_option("--mqtt-share-group", s.share_group,
                 "the shared subscription group for the states (default orvan-dispatch)");
  app.add_option("--republish-first-ms", s.first_ms, "the wait after a job's first publish (default 5000)");
  app.add_option("--republish-max-ms", s.max_ms, "the longest wait between publishes of a job (default 60000)");
  app.add_option("--log-level", s.log_level, "quiet or info (default info)");
  app.add_option("--sign-key", s.sign_key,
                 "an Ed25519 private key file (PEM; orvan-dispatch keygen makes one): every job is signed with it");
  app.add_option("--sign-key-id", s.sign_key_id, "the id of --sign-key, when its file has no Key-Id line");
  app.footer("orvan-dispatch keygen --out FILE [--id NAME] makes a signing key pair (FILE and FILE.pub).");
  if (const int rc = Parse(app, argc, argv); rc >= 0) return rc;
  if (s.db.empty() == s.db_url_file.empty()) {
    Say("give --db FILE, --db postgresql://... or --db-url-file FILE (one of them)");
    return kExitUsage;
  }
  if (s.lease_ms < 1000 || s.lease_ms > 3600000) {
    Say("--lease-ms is 1000 to 3600000");
    return kExitUsage;
  }
  const bool shared_store = !s.db_url_file.empty() || NamesPostgres(s.db);
  HttpOptions http_options;
  if (!service::ParseHostPort(s.listen, -1, true, &http_options.host, &http_options.port) || http_options.port < 0) {
    Say("--listen takes ADDR:PORT (IPv4), not " + s.listen);
    return kExitUsage;
  }
  if (!cloud::ValidName(s.share_group)) {
    Say("--mqtt-share-group is 1 to 64 letters, digits, '-', '_' or '.', not " + s.share_group);
    return kExitUsage;
  }
  if (s.log_level != "quiet" && s.log_level != "info") {
    Say("--log-level is quiet or info, not " + s.log_level);
    return kExitUsage;
  }
  const bool quiet = s.log_level == "quiet";
  if (s.first_ms < 100 || s.first_ms > 3600000 || s.max_ms < s.first_ms || s.max_ms > 3600000) {
    Say("--republish-first-ms is 100 to 3600000, and --republish-max-ms at least that and at most 3600000");
    return kExitUsage;
  }
  std::string message;
  if (!s.token_file.empty()) {
    std::string token;
    if (!ReadToken(s.token_file, &token, &message)) {
      Say(message);
      return kExitUsage;
    }
    http_options.token = token;
  } else if (!service::IsLoopback(http_options.host)) {
    Say("listening on " + http_options.host + " reaches beyond this computer: give --token-file");
    return kExitUsage;
  }
  std::unique_ptr<cloud::SigningKey> signer;
  if (!s.sign_key.empty()) {
    signer = cloud::SigningKey::Load(s.sign_key, s.sign_key_id, &message);
    if (!signer) {
      Say(message);
      return kExitUsage;
    }
    http_options.signer = signer.get();
    if (!quiet) Say("signing every new job with the key " + signer->kid());
  } else if (!s.sign_key_id.empty()) {
    Say("--sign-key-id names the key of --sign-key: give --sign-key");
    return kExitUsage;
  }
  mqtt::Options mqtt_options;
  mqtt_options.url = s.mqtt;
  mqtt_options.client_id = s.client_id;
  mqtt_options.ca_file = s.ca;
  mqtt_options.cert_file = s.cert;
  mqtt_options.key_file = s.key;
  mqtt_options.user = s.user;
  mqtt_options.password_file = s.password_file;
  // Dispatchers on one store share the states subscription: a session
  // kept after a dispatcher died would still take its share of the shops'
  // records, held until it came back. So it ends with the connection.
  if (shared_store) mqtt_options.session_expiry_s = 0;
  std::unique_ptr<mqtt::Client> client = mqtt::Client::Create(mqtt_options, &message);
  if (!client) {
    Say(message);
    return kExitUsage;
  }

  platform::PrepareStop();
  // Before the store, which outlives everything that reports to it.
  DispatchMetrics metrics;
  http_options.metrics = &metrics;
  StoreChoice choice;
  choice.db = s.db;
  choice.url_file = s.db_url_file;
  choice.lease_ms = s.lease_ms;
  choice.ask_first_ms = s.first_ms;
  choice.ask_max_ms = s.max_ms;
  bool shared = false;
  std::unique_ptr<Store> store = OpenStore(choice, &shared, &message);
  if (!store) {
    Say(message);
    return kExitStart;
  }
  service::EventHub events;
  store->SetListener([&events, &metrics, quiet](const Job& job) {
    metrics.JobChanged(job);
    events.Publish("job", JobJson(job));
    if (!quiet && job.state != State::Pending)
      Say("job " + job.key + " of " + job.shop + "/" + job.printer + " " + StateName(job.state) +
          (job.reason.empty() ? "" : " (" + job.reason + ")"));
  });
  Shops shops;
  std::atomic<std::uint64_t> refused_publishes{0};
  mqtt::Client* c = client.get();
  OutboxOptions outbox_options;
  outbox_options.first_ms = s.first_ms;
  outbox_options.max_ms = s.max_ms;
  outbox_options.metrics = &metrics;
  metrics.SetMqttConnected([c] { return c->Connected(); });
  Outbox outbox(
      *store, shops, outbox_options,
      [c, &refused_publishes, quiet](const std::string& topic, const std::string& payload,
                                     std::optional<std::uint32_t> expiry) {
        if (!c->Connected()) return false;
        return c->Publish(topic, payload, false, expiry.value_or(0), [&refused_publishes, quiet, topic](bool ok, int rc) {
          if (ok) return;
          // The broker's ACL refuses it: the job stays pending, and the
          // log says why no shop ever hears of it.
          if (refused_publishes.fetch_add(1) == 0 || !quiet)
            Say("the broker refused a publish to " + topic + " (reason code " + std::to_string(rc) + ")");
        }) > 0;
      },
      [&events, &shops](const std::string& shop) {
        events.Publish("shop", shops.Describe(shop).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      });
  const std::string states_filter = "$share/" + s.share_group + "/" + cloud::AllStatesFilter();
  client->OnConnect([c, &outbox, quiet, states_filter](bool session_present) {
    // Again after every CONNACK: a broker that was killed may have lost the
    // session and its subscriptions with it. The states are shared among
    // the dispatchers of one group; presence and status every one needs.
    c->Subscribe(states_filter, 1);
    c->Subscribe(cloud::AllAgentsFilter(), 1);
    c->Subscribe(cloud::AllStatusFilter(), 1);
    if (!quiet) Say(std::string("connected to the broker") + (session_present ? " (session kept)" : ""));
    outbox.Connected(true);
  });
  client->OnDisconnect([&outbox](int, const std::string&) { outbox.Connected(false); });
  // Quiet or not, as the agent: a link that fails is never silent.
  client->OnProblem([](const std::string& line) { Say(line); });
  client->OnMessage([&outbox](const std::string& topic, const std::string& payload, bool) {
    outbox.OnMessage(topic, payload);
  });

  http_options.broker = [c] { return c->Link(); };
  HttpServer http(*store, shops, outbox, events, http_options);
  if (!http.Bind(&message)) {
    Say(message);
    return kExitStart;
  }
  outbox.Start();
  if (!client->Start(&message)) {
    Say(message);
    outbox.Stop();
    return kExitStart;
  }
  std::thread serve([&http] { http.Serve(); });
  service::AnnounceListening("orvan-dispatch", http_options.host, http.port());
  while (!platform::WaitForStop(3600 * 1000)) {
  }
  if (!quiet) Say("stopping");
  http.Stop();
  serve.join();
  client->Stop();
  outbox.Stop();
  return 0;
}

}  // namespace
}  // namespace orvan::dispatch

int main(int argc, char** argv) { return orvan::dispatch::Main(argc, argv); }
