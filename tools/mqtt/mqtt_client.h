// One MQTT 5 connection over libmosquitto, as the agent and the dispatcher
// both hold it: a session that outlives a disconnect (clean start off,
// expiry 7 days), keepalive 30 s, TCP_NODELAY, reconnects with backoff from
// 1 s to 30 s, QoS 1 publishes whose broker acknowledgement is reported,
// and a 1 MiB limit on the packets the broker may send.
//
// The library runs its network loop on a thread of its own, and every
// handler below is called on that thread: a handler must return quickly and
// must not wait for anything that waits for the network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link_status.h"

namespace orvan::mqtt {

struct Url {
  bool tls = false;
  std::string host;
  int port = 0;
};
// "mqtt://HOST:PORT" or "mqtts://HOST:PORT" (the port 1883 or 8883 when
// left out). HOST is a name or an IPv4 address; no user, path or query.
bool ParseUrl(const std::string& text, Url* url, std::string* error);

struct Will {
  std::string topic;
  std::string payload;
  bool retain = true;
};

struct Options {
  std::string url;
  std::string client_id;
  // TLS (mqtts:// only): the CA that signed the broker's certificate, and a
  // client certificate and its key when the broker asks for one.
  std::string ca_file, cert_file, key_file;
  // A user name, with its password read from the first line of a file.
  std::string user, password_file;
  int keepalive_s = 30;
  std::uint32_t session_expiry_s = 7 * 24 * 3600;
  int reconnect_min_s = 1;
  int reconnect_max_s = 30;
  std::uint32_t max_packet = 1024 * 1024;
  std::optional<Will> will;
};

// The name (CN) in the subject of the PEM certificate at PATH; false with
// *ERROR when it cannot be read or has none.
bool CertificateName(const std::string& path, std::string* name, std::string* error);

class Client {
 public:
  // Once per connection the broker accepted, before anything else is
  // delivered on it: subscribe there, since a broker that lost the session
  // has lost the subscriptions too.
  using ConnectHandler = std::function<void(bool session_present)>;
  // The connection went (RC 0 for a disconnect we asked for).
  using DisconnectHandler = std::function<void(int rc, const std::string& why)>;
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload, bool retained)>;
  // The broker's answer to one publish: OK false when it refused it with a
  // reason code (not authorised, quota, ...).
  using AckHandler = std::function<void(bool ok, int reason_code)>;
  // A line for the program's log: a connect that failed or a connection
  // lost, with its cause in words (the TLS check that failed and why, the
  // broker's reason for refusing the CONNECT, a refused TCP connection, a
  // name with no address). Each cause once, then once a minute while it
  // stays.
  using ProblemHandler = std::function<void(const std::string& line)>;

  // Checks the options and reads the password file; null with *ERROR when
  // they are wrong. Nothing connects yet.
  static std::unique_ptr<Client> Create(const Options& options, std::string* error);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Start.
  void OnConnect(ConnectHandler handler);
  void OnDisconnect(DisconnectHandler handler);
  void OnMessage(MessageHandler handler);
  void OnProblem(ProblemHandler handler);

  // Starts the network thread and the first connection attempt; a broker
  // that is not there yet is tried again with the backoff. False only when
  // the library cannot start at all.
  bool Start(std::string* error);
  // Disconnects cleanly (no will is sent) and joins the network thread.
  void Stop();

  bool Connected() const;
  // The link as /v1/health shows it: off before Start and after Stop.
  LinkView Link() const;
  bool Subscribe(const std::string& filter, int qos = 1);
  // QoS 1. EXPIRY_S > 0 sets the message expiry interval. Returns the
  // message id (> 0), or 0 when the library refused it; ON_ACK (on the
  // network thread) once the broker answered it. A publish made while the
  // connection is down (or before its CONNACK) is refused (0), and one made
  // just before the connection goes may be lost: the caller keeps what must
  // arrive, and publishes it again from its connect handler.
  int Publish(const std::string& topic, const std::string& payload, bool retain, std::uint32_t expiry_s,
              AckHandler on_ack = nullptr);
  // Publishes and waits up to MS for the broker's answer; true once it
  // accepted the message.
  bool PublishAndWait(const std::string& topic, const std::string& payload, bool retain, int ms);

  const Options& options() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvan::mqtt
