// The agent's settings: the command line, over a JSON file that --config
// names. Each key of the file is a long option's name with "_" for "-".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "delivery.h"
#include "listen.h"

namespace orvan::agent {

struct Config {
  std::string db;  // empty: the user's state folder
  std::string listen_host = "127.0.0.1";
  int listen_port = 8631;
  std::vector<PrinterConfig> printers;
  std::string discover;  // a broadcast address, or empty
  int poll_ms = 2000;
  int keep_days = 7;
  int max_attempts = 0;
  std::size_t max_body = 8u << 20;
  std::string token_file;
  std::vector<std::string> host_names;
  std::vector<std::string> allow_origins;
  int backoff_max_ms = 60000;
  int send_ms = 10000;  // each wait for a printer to take more bytes
  bool quiet = false;
  // The broker link: off while MQTT is empty.
  std::string mqtt;  // mqtt://HOST:PORT or mqtts://HOST:PORT
  std::string shop;
  std::string shop_name;  // what staff call the shop ("Corner Cafe"), in its presence and its alerts
  std::string mqtt_ca, mqtt_cert, mqtt_key;
  std::string mqtt_user, mqtt_password_file;
  // Public keys of the chain's dispatcher: with any, only signed jobs are
  // taken from the broker. A relative path is read in DataDir().
  std::vector<std::string> trust_keys;
};

// What ParseCommandLine found.
enum class Parsed { Run, Exit0, Usage };

// Fills *CONFIG from ARGV and the file --config names. On Exit0 *MESSAGE is
// the help text; on Usage it says what is wrong.
Parsed ParseCommandLine(int argc, char** argv, Config* config, std::string* message);

// Addresses as every server of ours reads them.
using service::IsLoopback;
using service::ParseDottedQuad;
using service::ParseHostPort;
using service::ParsePort;

// agent.db in the agent's folder: $XDG_STATE_HOME/orvan-agent (or
// ~/.local/state/orvan-agent), %ProgramData%\OrvanAgent on Windows.
std::string DefaultDbPath();

}  // namespace orvan::agent
