#include "config.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cloud_protocol.h"
#include "origin.h"
#include "platform.h"

namespace orvan::agent {
namespace platform = service::platform;
namespace {

using json = nlohmann::json;

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Splits "NAME=VALUE".
bool SplitPair(const std::string& text, std::string* name, std::string* value) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) return false;
  *name = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

// A JSON value as the text its option would take: "2s" and 2000 alike.
std::string AsText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

bool ToInt(const std::string& text, long long low, long long high, long long* out) {
  if (text.empty() || text.size() > 12) return false;
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (...) {
    return false;
  }
  if (used != text.size() || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

std::string DefaultDbPath() { return platform::DataDir() + platform::PathSeparator() + "agent.db"; }

Parsed ParseCommandLine(int argc, char** argv, Config* config, std::string* message) {
  CLI::App app("orvan-agent: a durable print queue with an HTTP API for network receipt printers", "orvan-agent");
  std::string config_file, db, listen, discover, poll, token_file, log_level, send_limit;
  std::string mqtt, shop, shop_name, mqtt_ca, mqtt_cert, mqtt_key, mqtt_user, mqtt_password_file;
  std::vector<std::string> printers, status_ports, host_names, origins, status_of, trust_keys;
  long long keep_days = 0, max_attempts = 0, max_body = 0, backoff_max = 0;
  const std::string default_config = platform::DefaultConfigFile();
  app.add_option("--config", config_file,
                 "a JSON file of these settings (keys: the long names, _ for -)" +
                     (default_config.empty() ? std::string() : "; default " + default_config + " if it exists"));
  app.add_option("--db", db, "the job database (default " + DefaultDbPath() + ")");
  app.add_option("--listen", listen, "ADDR:PORT to serve HTTP on (default 127.0.0.1:8631; port 0: any)");
  app.add_option("--printer", printers, "NAME=ADDR[:PORT] of a printer's print port (9100 by default)");
  app.add_option("--status-port-of", status_ports, "NAME=PORT of a printer's status port (4000 by default)");
  app.add_option("--status-of", status_of,
                 "NAME=auto|port4000|print-port|none: where that printer's status is asked (default auto)");
  app.add_option("--send-limit", send_limit,
                 "the longest wait for a printer to take more of a job: 500 (ms) or 10s (default 10s)");
  app.add_option("--discover", discover, "find printers at start by broadcasting to this address");
  app.add_option("--poll", poll, "status poll while a printer is held or idle: 200 (ms) or 2s (default 2s)");
  app.add_option("--keep-days", keep_days, "keep printed jobs this many days (default 7)");
  app.add_option("--max-attempts", max_attempts, "sends before a job fails (default 0: never)");
  app.add_option("--max-body", max_body, "the largest job body in bytes (default 8388608)");
  app.add_option("--token-file", token_file, "a file holding the bearer token every request must carry");
  app.add_option("--host-name", host_names, "another name the Host header may give");
  app.add_option("--allow-origin", origins, "an origin (http://till.example) whose pages may call the API");
  app.add_option("--backoff-max-ms", backoff_max, "the longest wait between connection retries (default 60000)");
  app.add_option("--log-level", log_level, "quiet or info (default info)");
  app.add_option("--mqtt", mqtt, "take jobs from this MQTT broker too: mqtt://HOST:PORT or mqtts://HOST:PORT");
  app.add_option("--shop", shop, "this shop's name on the broker (with --mqtt)");
  app.add_option("--shop-name", shop_name, "what staff call this shop (\"Corner Cafe\"), for the cloud's alerts (with --mqtt)");
  app.add_option("--mqtt-ca", mqtt_ca, "the CA certificate that signed the broker's (mqtts://)");
  app.add_option("--mqtt-cert", mqtt_cert, "this shop's client certificate (mqtts://)");
  app.add_option("--mqtt-key", mqtt_key, "the client certificate's key");
  app.add_option("--mqtt-user", mqtt_user, "a user name for the broker");
  app.add_option("--mqtt-password-file", mqtt_password_file, "a file whose first line is that user's password");
  app.add_option("--trust-key", trust_keys,
                 "a public key file of the chain's dispatcher (repeatable): with any, only jobs it signed are taken");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    *message = app.help();
    return Parsed::Exit0;
  } catch (const CLI::ParseError& e) {
    *message = e.what();
    return Parsed::Usage;
  }

  json file = json::object();
  if (config_file.empty() && !default_config.empty() && platform::FileExists(default_config))
    config_file = default_config;
  if (!config_file.empty()) {
    std::string text;
    if (!platform::ReadFile(config_file, &text)) {
      *message = config_file + ": cannot read";
      return Parsed::Usage;
    }
    file = json::parse(text, nullptr, false);
    if (file.is_discarded() || !file.is_object()) {
      *message = config_file + ": not a JSON object";
      return Parsed::Usage;
    }
    static const char* const kKeys[] = {"db",          "listen",     "printers",   "status_ports",   "discover",
                                        "poll",        "keep_days",  "max_attempts", "max_body",     "token_file",
                                        "host_names",  "allow_origins", "backoff_max_ms", "log_level",
                                        "status_of",   "send_limit",
                                        "mqtt",        "shop",       "shop_name",  "mqtt_ca",    "mqtt_cert",      "mqtt_key",
                                        "mqtt_user",   "mqtt_password_file", "trust_keys"};
    for (auto it = file.begin(); it != file.end(); ++it) {
      bool known = false;
      for (const char* k : kKeys) known = known || it.key() == k;
      if (!known) {
        *message = config_file + ": unknown key \"" + it.key() + "\"";
        return Parsed::Usage;
      }
    }
  }
  // The command line wins; then the file; then the default.
  auto pick = [&](const char* option, const char* key, const std::string& given) -> std::optional<std::string> {
    if (app.count(option) > 0) return given;
    if (file.contains(key)) return AsText(file[key]);
    return std::nullopt;
  };
  auto pick_number = [&](const char* option, const char* key, long long given) -> std::optional<std::string> {
    return pick(option, key, std::to_string(given));
  };
  auto bad = [&](const std::string& what) {
    *message = what;
    return Parsed::Usage;
  };

  if (auto v = pick("--db", "db", db)) config->db = *v;
  if (auto v = pick("--listen", "listen", listen)) {
    if (!ParseHostPort(*v, -1, true, &config->listen_host, &config->listen_port) || config->listen_port < 0)
      return bad("--listen takes ADDR:PORT (IPv4), not " + *v);
  }
  if (auto v = pick("--discover", "discover", discover)) config->discover = *v;
  if (auto v = pick("--poll", "poll", poll)) {
    if (!ParseDuration(*v, &config->poll_ms)) return bad("--poll takes milliseconds (200) or seconds (2s), not " + *v);
  }
  if (auto v = pick("--send-limit", "send_limit", send_limit)) {
    if (!ParseDuration(*v, &config->send_ms))
      return bad("--send-limit takes milliseconds (500) or seconds (10s), not " + *v);
  }
  long long n = 0;
  if (auto v = pick_number("--keep-days", "keep_days", keep_days)) {
    if (!ToInt(*v, 0, 36500, &n)) return bad("--keep-days takes 0 to 36500, not " + *v);
    config->keep_days = static_cast<int>(n);
  }
  if (auto v = pick_number("--max-attempts", "max_attempts", max_attempts)) {
    if (!ToInt(*v, 0, 1000000, &n)) return bad("--max-attempts takes 0 to 1000000, not " + *v);
    config->max_attempts = static_cast<int>(n);
  }
  if (auto v = pick_number("--max-body", "max_body", max_body)) {
    if (!ToInt(*v, 1, 1LL << 30, &n)) return bad("--max-body takes 1 to 1073741824, not " + *v);
    config->max_body = static_cast<std::size_t>(n);
  }
  if (auto v = pick_number("--backoff-max-ms", "backoff_max_ms", backoff_max)) {
    if (!ToInt(*v, 1, 3600000, &n)) return bad("--backoff-max-ms takes 1 to 3600000, not " + *v);
    config->backoff_max_ms = static_cast<int>(n);
  }
  if (auto v = pick("--token-file", "token_file", token_file)) config->token_file = *v;
  if (auto v = pick("--log-level", "log_level", log_level)) {
    if (*v != "quiet" && *v != "info") return bad("--log-level is quiet or info, not " + *v);
    config->quiet = *v == "quiet";
  }
  if (auto v = pick("--mqtt", "mqtt", mqtt)) config->mqtt = *v;
  if (auto v = pick("--shop", "shop", shop)) config->shop = *v;
  if (auto v = pick("--shop-name", "shop_name", shop_name)) config->shop_name = *v;
  if (auto v = pick("--mqtt-ca", "mqtt_ca", mqtt_ca)) config->mqtt_ca = *v;
  if (auto v = pick("--mqtt-cert", "mqtt_cert", mqtt_cert)) config->mqtt_cert = *v;
  if (auto v = pick("--mqtt-key", "mqtt_key", mqtt_key)) config->mqtt_key = *v;
  if (auto v = pick("--mqtt-user", "mqtt_user", mqtt_user)) config->mqtt_user = *v;
  if (auto v = pick("--mqtt-password-file", "mqtt_password_file", mqtt_password_file))
    config->mqtt_password_file = *v;
  if (config->mqtt.empty()) {
    const bool broker_options = !config->shop.empty() || !config->shop_name.empty() || !config->mqtt_ca.empty() || !config->mqtt_cert.empty() ||
                                !config->mqtt_key.empty() || !config->mqtt_user.empty() ||
                                !config->mqtt_password_file.empty();
    if (broker_options) return bad("--shop and the --mqtt-* options are for a broker: give --mqtt");
  } else {
#ifndef ORVAN_AGENT_MQTT
    return bad("this build of the agent has no MQTT: --mqtt cannot be used");
#endif
    if (!cloud::ValidName(config->shop))
      return bad("--mqtt needs --shop: 1 to 64 letters, digits, '-', '_' or '.', not \"" + config->shop + "\"");
    if (!cloud::ValidDisplayName(config->shop_name))
      return bad("--shop-name is up to 100 characters of UTF-8 text without control characters");
  }
  auto list = [&](const char* option, const char* key, const std::vector<std::string>& given,
                  std::vector<std::string>* out) -> bool {
    if (app.count(option) > 0) {
      *out = given;
      return true;
    }
    if (!file.contains(key)) return true;
    if (!file[key].is_array()) return false;
    for (const auto& e : file[key]) {
      if (!e.is_string()) return false;
      out->push_back(e.get<std::string>());
    }
    return true;
  };
  if (!list("--host-name", "host_names", host_names, &config->host_names))
    return bad("host_names is a list of names");
  if (!list("--allow-origin", "allow_origins", origins, &config->allow_origins))
    return bad("allow_origins is a list of origins");
  for (const std::string& origin : config->allow_origins) {
    const std::string problem = OriginProblem(origin);
    if (!problem.empty()) return bad("--allow-origin " + origin + ": " + problem);
  }
  if (!list("--trust-key", "trust_keys", trust_keys, &config->trust_keys))
    return bad("trust_keys is a list of public key files");
  if (!config->trust_keys.empty()) {
    if (config->mqtt.empty()) return bad("--trust-key checks the jobs from a broker: give --mqtt");
    // A signed job is refused once older than the agent's memory of keys:
    // with none, every one would be.
    if (config->keep_days < 1) return bad("--trust-key needs --keep-days of at least 1");
    for (std::string& path : config->trust_keys)
      if (!path.empty() && path[0] != '/' && path[0] != '\\' && !(path.size() > 1 && path[1] == ':'))
        path = platform::DataDir() + platform::PathSeparator() + path;
  }

  // Printers: the file's, then the command line's, a name given again
  // taking the later address.
  std::vector<std::pair<std::string, std::string>> entries;
  std::map<std::string, std::string> ports;
  if (file.contains("printers")) {
    if (!file["printers"].is_object()) return bad("printers is an object of NAME: \"ADDR[:PORT]\"");
    for (auto it = file["printers"].begin(); it != file["printers"].end(); ++it) {
      if (!it.value().is_string()) return bad("printers." + it.key() + " is an address text");
      entries.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  if (file.contains("status_ports")) {
    if (!file["status_ports"].is_object()) return bad("status_ports is an object of NAME: PORT");
    for (auto it = file["status_ports"].begin(); it != file["status_ports"].end(); ++it)
      ports[it.key()] = AsText(it.value());
  }
  for (const std::string& p : printers) {
    std::string name, value;
    if (!SplitPair(p, &name, &value)) return bad("--printer takes NAME=ADDR[:PORT], not " + p);
    entries.emplace_back(name, value);
  }
  for (const std::string& p : status_ports) {
    std::string name, value;
    if (!SplitPair(p, &name, &value)) return bad("--status-port-of takes NAME=PORT, not " + p);
    ports[name] = value;
  }
  for (const auto& entry : entries) {
    if (!ValidName(entry.first))
      return bad("a printer's name is 1 to 64 letters, digits, '-', '_' or '.', not \"" + entry.first + "\"");
    std::string host;
    int port = 0;
    if (!ParseHostPort(entry.second, 9100, false, &host, &port))
      return bad("printer " + entry.first + ": ADDR[:PORT] is dotted-decimal IPv4, not " + entry.second);
    PrinterConfig pc;
    pc.name = entry.first;
    pc.print_address = host + ":" + std::to_string(port);
    pc.status_address = host + ":4000";
    pc.status_of = StatusSource::Auto;
    bool replaced = false;
    for (auto& existing : config->printers) {
      if (existing.name == pc.name) {
        existing = pc;
        replaced = true;
      }
    }
    if (!replaced) config->printers.push_back(pc);
  }
  for (const auto& [name, value] : ports) {
    int port = 0;
    if (!ParsePort(value, false, &port)) return bad("status port of " + name + ": 1 to 65535, not " + value);
    bool found = false;
    for (auto& p : config->printers) {
      if (p.name != name) continue;
      p.status_address = p.print_address.substr(0, p.print_address.rfind(':')) + ":" + std::to_string(port);
      found = true;
    }
    if (!found) return bad("status port given for " + name + ", which is not a printer");
  }
  // Status sources: the file's, then the command line's.
  std::map<std::string, std::string> sources;
  if (file.contains("status_of")) {
    if (!file["status_of"].is_object()) return bad("status_of is an object of NAME: \"auto|port4000|print-port|none\"");
    for (auto it = file["status_of"].begin(); it != file["status_of"].end(); ++it) sources[it.key()] = AsText(it.value());
  }
  for (const std::string& p : status_of) {
    std::string name, value;
    if (!SplitPair(p, &name, &value)) return bad("--status-of takes NAME=auto|port4000|print-port|none, not " + p);
    sources[name] = value;
  }
  for (const auto& [name, value] : sources) {
    StatusSource source = StatusSource::Auto;
    if (!ParseStatusSource(value, &source))
      return bad("status source of " + name + ": auto, port4000, print-port or none, not " + value);
    bool found = false;
    for (auto& p : config->printers) {
      if (p.name != name) continue;
      p.status_of = source;
      found = true;
    }
    if (!found) return bad("status source given for " + name + ", which is not a printer");
  }
  return Parsed::Run;
}

}  // namespace orvan::agent
