#include "mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace orvan::mqtt {
namespace {

std::once_flag g_lib_init;

bool ParsePortText(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  const int p = std::stoi(text);
  if (p < 1 || p > 65535) return false;
  *port = p;
  return true;
}

bool ReadFirstLine(const std::string& path, std::string* line) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  *line = text;
  return true;
}

// A property list freed on every path.
class Properties {
 public:
  Properties() = default;
  ~Properties() { mosquitto_property_free_all(&list_); }
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;
  bool Int32(int id, std::uint32_t value) { return mosquitto_property_add_int32(&list_, id, value) == MOSQ_ERR_SUCCESS; }
  mosquitto_property* get() const { return list_; }

 private:
  mosquitto_property* list_ = nullptr;
};

// The broker's certificate is checked here rather than by the library,
// whose check says only "certificate verify failed", and whose own index
// into the TLS state is not made for a context it did not create: the
// handshake's start puts OpenSSL's own check of the chain and of the name
// in its place, and the check keeps OpenSSL's reason ("unable to get local
// issuer certificate", a name that does not match). The handshake runs on
// the network thread, which reads the reason there.
thread_local std::string t_host;
thread_local std::string t_verify_reason;
thread_local bool t_name_checked = false;
// The attempt's story is the network thread's: a line the library logs on
// a publisher's thread belongs to no attempt.
thread_local bool t_network_thread = false;

int OnVerify(int ok, X509_STORE_CTX* store) {
  if (!t_name_checked) {
    if (t_verify_reason.empty()) t_verify_reason = "the broker's name could not be checked";
    return 0;
  }
  if (!ok && t_verify_reason.empty()) {
    const int err = X509_STORE_CTX_get_error(store);
    t_verify_reason = err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH
                          ? "the broker's certificate does not name " + t_host + " (as DNS: or IP: in its subjectAltName)"
                          : X509_verify_cert_error_string(err);
  }
  return ok;
}

void OnTlsInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  SSL* s = const_cast<SSL*>(ssl);
  SSL_set_verify(s, SSL_VERIFY_PEER, &OnVerify);
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP: names, a name
  // against its DNS: names.
  t_name_checked = X509_VERIFY_PARAM_set1_ip_asc(param, t_host.c_str()) == 1 ||
                   X509_VERIFY_PARAM_set1_host(param, t_host.c_str(), 0) == 1;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

bool ParseUrl(const std::string& text, Url* url, std::string* error) {
  Url u;
  std::string rest;
  if (text.rfind("mqtt://", 0) == 0) {
    rest = text.substr(7);
  } else if (text.rfind("mqtts://", 0) == 0) {
    u.tls = true;
    rest = text.substr(8);
  } else {
    if (error) *error = "the broker's URL is mqtt://HOST:PORT or mqtts://HOST:PORT, not " + text;
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const auto colon = rest.rfind(':');
  std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
  u.port = u.tls ? 8883 : 1883;
  if (colon != std::string::npos && !ParsePortText(rest.substr(colon + 1), &u.port)) {
    if (error) *error = "the broker's port is 1 to 65535 in " + text;
    return false;
  }
  const bool host_ok = !host.empty() && host.size() <= 253 && host.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
  if (!host_ok) {
    if (error) *error = "the broker's host is a name or an IPv4 address in " + text;
    return false;
  }
  u.host = host;
  *url = u;
  return true;
}

bool CertificateName(const std::string& path, std::string* name, std::string* error) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (!file) {
    if (error) *error = path + ": cannot be read";
    return false;
  }
  X509* cert = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
  BIO_free(file);
  if (!cert) {
    if (error) *error = path + ": not a PEM certificate";
    return false;
  }
  char cn[256] = {0};
  const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  if (n <= 0) {
    if (error) *error = path + ": the certificate's subject has no name (CN)";
    return false;
  }
  *name = std::string(cn, static_cast<std::size_t>(n));
  return true;
}

struct Client::Impl {
  Options options;
  Url url;
  std::string password;
  mosquitto* mosq = nullptr;
  ConnectHandler on_connect;
  DisconnectHandler on_disconnect;
  MessageHandler on_message;
  ProblemHandler on_problem;
  LinkStatus link;
  std::atomic<bool> connected{false};
  std::atomic<bool> had_connection{false};  // since the thread last looked
  bool started = false;

  // The network thread: the library's loop, and around it a connect again
  // after the errors the loop gives up on (a refused handshake, a protocol
  // error), with the same backoff, until Stop.
  std::thread thread;
  std::mutex run_mu;
  std::condition_variable run_cv;
  bool stopping = false;
  bool finished = false;  // the thread has left its loop

  // The publishes waiting for the broker's answer. The answer may come
  // before Publish has recorded the id (the network thread is quick), so an
  // answer for an id not yet recorded is kept until it is.
  std::mutex mu;
  std::map<int, AckHandler> waiting;
  std::map<int, int> early;  // mid -> reason code

  // One attempt's story, told once it ends (the network thread's only):
  // the library's error lines, the broker's refusal, why the connection
  // went, and whether it had been up.
  RepeatLimiter limiter;
  std::vector<std::string> errors;
  std::string refusal, lost_why;
  bool up = false;

  void BeginAttempt() {
    errors.clear();
    refusal.clear();
    lost_why.clear();
    up = false;
    t_host = url.host;
    t_verify_reason.clear();
    t_name_checked = false;
  }

  // The library's error lines, less their wrapping: "OpenSSL Error[0]:
  // error:0A000086:SSL routines::certificate verify failed" says
  // "certificate verify failed".
  std::string Clean(std::string text) const {
    if (text.rfind("OpenSSL Error[", 0) == 0) {
      const auto colon = text.rfind(':');
      if (colon != std::string::npos) text = text.substr(colon + 1);
    }
    if (text.rfind("Error: ", 0) == 0) text = text.substr(7);
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  static void Log(mosquitto*, void* obj, int level, const char* text) {
    Impl* self = Of(obj);
    if ((level & MOSQ_LOG_ERR) == 0 || !text || !t_network_thread || self->errors.size() >= 8) return;
    std::string line = self->Clean(text);
    if (!line.empty() && std::find(self->errors.begin(), self->errors.end(), line) == self->errors.end())
      self->errors.push_back(std::move(line));
  }

  // The TLS and certificate errors of this attempt, in words.
  std::string ErrorCause() const {
    std::string joined;
    bool client_refused = false;
    for (const std::string& e : errors) {
      joined += (joined.empty() ? "" : "; ") + e;
      client_refused = client_refused || Contains(e, "alert unknown ca") || Contains(e, "alert bad certificate") ||
                       Contains(e, "alert certificate") || Contains(e, "alert handshake failure") || Contains(e, "alert decrypt error");
    }
    if (!t_verify_reason.empty()) joined += " (" + t_verify_reason + ")";
    if (client_refused) return "TLS: the broker refused this client's certificate (" + joined + ")";
    return "TLS: " + joined;
  }

  // Why the connect call itself failed.
  std::string ConnectCause(int rc) const {
    if (rc == MOSQ_ERR_EAI) return "DNS: no address found for " + url.host;
    if (rc == MOSQ_ERR_TLS || !errors.empty()) return ErrorCause();
    if (rc == MOSQ_ERR_ERRNO) return std::string("TCP: ") + mosquitto_strerror(rc);
    return mosquitto_strerror(rc);
  }

  // Why a connection that got as far as the loop ended.
  std::string LossCause() const {
    if (!refusal.empty()) return refusal;
    if (!errors.empty()) return ErrorCause();
    return lost_why.empty() ? std::string("the connection ended") : lost_why;
  }

  void Report(const std::string& cause, bool lost) {
    link.Fail(cause, NowMs());
    if (!on_problem || !limiter.ShouldSay(cause, RepeatLimiter::Clock::now())) return;
    on_problem(lost ? "lost the broker " + options.url + " (" + cause + "); connecting again"
                    : "cannot connect to the broker " + options.url + ": " + cause + "; trying again");
  }

  static Impl* Of(void* obj) { return static_cast<Impl*>(obj); }

  static void Connected(mosquitto*, void* obj, int rc, int flags, const mosquitto_property*) {
    Impl* self = Of(obj);
    if (rc != 0) {
      // Refused: the loop tries again, and says why.
      self->refusal = std::string("the broker refused the CONNECT: ") + mosquitto_reason_string(rc) +
                      " (reason code " + std::to_string(rc) + ")";
      return;
    }
    {
      // A disconnect asked for while the handshake was under way is undone
      // by the broker's answer, which makes the connection active again.
      std::lock_guard<std::mutex> lock(self->run_mu);
      if (self->stopping) {
        mosquitto_disconnect_v5(self->mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        return;
      }
    }
    self->connected = true;
    self->had_connection = true;
    self->up = true;
    self->limiter.Reset();
    self->link.Set(LinkState::Connected);
    if (self->on_connect) self->on_connect((flags & 1) != 0);
  }

  static void Disconnected(mosquitto*, void* obj, int rc, const mosquitto_property*) {
    Impl* self = Of(obj);
    self->connected = false;
    if (rc != 0) self->lost_why = mosquitto_strerror(rc);
    if (self->up) self->link.Set(LinkState::Connecting);
    if (self->on_disconnect) self->on_disconnect(rc, rc == 0 ? "disconnected" : mosquitto_strerror(rc));
  }

  static void Message(mosquitto*, void* obj, const mosquitto_message* m, const mosquitto_property*) {
    Impl* self = Of(obj);
    if (!self->on_message || !m->topic) return;
    const std::string payload(static_cast<const char*>(m->payload ? m->payload : ""),
                              static_cast<std::size_t>(m->payloadlen));
    self->on_message(m->topic, payload, m->retain);
  }

  static void Published(mosquitto*, void* obj, int mid, int reason_code, const mosquitto_property*) {
    Impl* self = Of(obj);
    AckHandler handler;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      auto it = self->waiting.find(mid);
      if (it == self->waiting.end()) {
        self->early[mid] = reason_code;
        return;
      }
      handler = std::move(it->second);
      self->waiting.erase(it);
    }
    if (handler) handler(reason_code < 0x80, reason_code);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  Stop();
  if (impl_->mosq) mosquitto_destroy(impl_->mosq);
}

std::unique_ptr<Client> Client::Create(const Options& options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (!ParseUrl(options.url, &impl->url, error)) return nullptr;
  if (options.client_id.empty() || options.client_id.size() > 200) {
    if (error) *error = "the client id is 1 to 200 characters";
    return nullptr;
  }
  const bool tls_files = !options.ca_file.empty() || !options.cert_file.empty() || !options.key_file.empty();
  if (tls_files && !impl->url.tls) {
    if (error) *error = "a CA, certificate or key is for an mqtts:// broker";
    return nullptr;
  }
  if (options.cert_file.empty() != options.key_file.empty()) {
    if (error) *error = "a client certificate and its key go together";
    return nullptr;
  }
  // The library takes a client certificate only together with a CA file.
  if (!options.cert_file.empty() && options.ca_file.empty()) {
    if (error) *error = "a client certificate goes with the CA file that signed the broker's";
    return nullptr;
  }
  if (!options.password_file.empty() && options.user.empty()) {
    if (error) *error = "a password file needs a user name";
    return nullptr;
  }
  if (!options.password_file.empty() && !ReadFirstLine(options.password_file, &impl->password)) {
    if (error) *error = options.password_file + ": cannot read the password";
    return nullptr;
  }
  std::call_once(g_lib_init, [] { mosquitto_lib_init(); });
  // Clean start off: the broker keeps the subscriptions and the messages
  // queued for us while we are away, for the session's expiry.
  impl->mosq = mosquitto_new(options.client_id.c_str(), false, impl.get());
  if (!impl->mosq) {
    if (error) *error = "the MQTT library could not make a client";
    return nullptr;
  }
  mosquitto* m = impl->mosq;
  auto fail = [&](const std::string& what, int rc) -> std::unique_ptr<Client> {
    if (error) *error = what + ": " + mosquitto_strerror(rc);
    mosquitto_destroy(m);
    impl->mosq = nullptr;
    return nullptr;
  };
  int rc = mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (rc != MOSQ_ERR_SUCCESS) return fail("MQTT 5", rc);
  // Without it a small publish waits for the broker's delayed ACK: tens of
  // milliseconds a message instead of a fraction of one.
  rc = mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  if (rc != MOSQ_ERR_SUCCESS) return fail("TCP_NODELAY", rc);
  rc = mosquitto_reconnect_delay_set(m, static_cast<unsigned>(options.reconnect_min_s),
                                     static_cast<unsigned>(options.reconnect_max_s), true);
  if (rc != MOSQ_ERR_SUCCESS) return fail("reconnect delay", rc);
  if (!options.user.empty()) {
    rc = mosquitto_username_pw_set(m, options.user.c_str(),
                                   options.password_file.empty() ? nullptr : impl->password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fail("user name", rc);
  }
  if (impl->url.tls) {
    if (options.ca_file.empty()) {
      // With no CA named, the system's store; the library refuses a
      // mosquitto_tls_set without a CA file.
      rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      if (rc != MOSQ_ERR_SUCCESS) return fail("the system's CA certificates", rc);
    } else {
      // A context of our own, with the library's settings applied to it,
      // so that the broker's certificate is checked as OnTlsInfo says.
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      if (!ctx) return fail("TLS", MOSQ_ERR_TLS);
      SSL_CTX_set_info_callback(ctx, &OnTlsInfo);
      rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, ctx);
      SSL_CTX_free(ctx);  // the library holds its own reference
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 1);
      if (rc != MOSQ_ERR_SUCCESS) return fail("TLS", rc);
      rc = mosquitto_tls_set(m, options.ca_file.c_str(), nullptr,
                             options.cert_file.empty() ? nullptr : options.cert_file.c_str(),
                             options.key_file.empty() ? nullptr : options.key_file.c_str(), nullptr);
      if (rc != MOSQ_ERR_SUCCESS) return fail("TLS", rc);
    }
  }
  if (options.will) {
    rc = mosquitto_will_set_v5(m, options.will->topic.c_str(), static_cast<int>(options.will->payload.size()),
                               options.will->payload.data(), 1, options.will->retain, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail("the last will", rc);
  }
  mosquitto_connect_v5_callback_set(m, &Impl::Connected);
  mosquitto_disconnect_v5_callback_set(m, &Impl::Disconnected);
  mosquitto_message_v5_callback_set(m, &Impl::Message);
  mosquitto_publish_v5_callback_set(m, &Impl::Published);
  mosquitto_log_callback_set(m, &Impl::Log);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

void Client::OnConnect(ConnectHandler handler) { impl_->on_connect = std::move(handler); }
void Client::OnDisconnect(DisconnectHandler handler) { impl_->on_disconnect = std::move(handler); }
void Client::OnMessage(MessageHandler handler) { impl_->on_message = std::move(handler); }
void Client::OnProblem(ProblemHandler handler) { impl_->on_problem = std::move(handler); }
LinkView Client::Link() const { return impl_->link.View(); }
const Options& Client::options() const { return impl_->options; }
bool Client::Connected() const { return impl_->connected.load(); }

bool Client::Start(std::string* error) {
  if (impl_->started) return true;
  Properties props;
  // The session outlives the connection; and the broker sends us nothing
  // larger than we take, so that a job over the message limit still comes
  // whole and is rejected by name.
  if (!props.Int32(MQTT_PROP_SESSION_EXPIRY_INTERVAL, impl_->options.session_expiry_s) ||
      !props.Int32(MQTT_PROP_MAXIMUM_PACKET_SIZE, impl_->options.max_packet)) {
    if (error) *error = "the connect properties could not be made";
    return false;
  }
  // Publishes come from other threads than the loop's.
  mosquitto_threaded_set(impl_->mosq, true);
  impl_->started = true;
  impl_->stopping = false;
  impl_->finished = false;
  Impl* self = impl_.get();
  // The properties are copied for the thread, which connects with them
  // every time: the library keeps them for its own reconnects too.
  mosquitto_property* copy = nullptr;
  mosquitto_property_copy_all(&copy, props.get());
  impl_->link.Set(LinkState::Connecting);
  impl_->thread = std::thread([self, copy]() mutable {
    t_network_thread = true;
    int delay_s = self->options.reconnect_min_s;
    for (;;) {
      self->BeginAttempt();
      // The connect and the loop run on this one thread: a TLS handshake
      // begun on one thread and carried on by a loop on another went wrong.
      const int rc = mosquitto_connect_bind_v5(self->mosq, self->url.host.c_str(), self->url.port,
                                               self->options.keepalive_s, nullptr, copy);
      const std::string connect_cause = rc == MOSQ_ERR_SUCCESS ? std::string() : self->ConnectCause(rc);
      bool stop = false;
      {
        // A Stop during the connect came before the connection it would
        // have ended.
        std::lock_guard<std::mutex> lock(self->run_mu);
        stop = self->stopping;
      }
      if (stop) {
        if (rc == MOSQ_ERR_SUCCESS) mosquitto_disconnect_v5(self->mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        break;
      }
      if (rc == MOSQ_ERR_SUCCESS) {
        // The library's own loop would reconnect by itself, and say nothing
        // of the attempts that fail: every attempt is made here instead.
        int loop_rc = MOSQ_ERR_SUCCESS;
        while (loop_rc == MOSQ_ERR_SUCCESS) loop_rc = mosquitto_loop(self->mosq, 1000, 1);
        {
          std::lock_guard<std::mutex> lock(self->run_mu);
          stop = self->stopping;
        }
        if (!stop) self->Report(self->LossCause(), self->up);
      } else {
        self->Report(connect_cause, false);
        if (self->on_disconnect) self->on_disconnect(rc, mosquitto_strerror(rc));
      }
      if (stop) break;
      if (self->had_connection.exchange(false)) delay_s = self->options.reconnect_min_s;
      std::unique_lock<std::mutex> lock(self->run_mu);
      if (self->run_cv.wait_for(lock, std::chrono::seconds(delay_s), [&] { return self->stopping; })) break;
      delay_s = std::min(delay_s * 2, self->options.reconnect_max_s);
    }
    mosquitto_property_free_all(&copy);
    std::lock_guard<std::mutex> lock(self->run_mu);
    self->finished = true;
    self->run_cv.notify_all();
  });
  return true;
}

void Client::Stop() {
  if (!impl_->started) return;
  impl_->started = false;
  {
    std::lock_guard<std::mutex> lock(impl_->run_mu);
    impl_->stopping = true;
  }
  impl_->run_cv.notify_all();
  // With a disconnect asked for, the loop ends after sending it. Asked
  // again until it does: one asked during a connect can be overtaken by it.
  for (int tries = 0; tries < 100; ++tries) {
    mosquitto_disconnect_v5(impl_->mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    std::unique_lock<std::mutex> lock(impl_->run_mu);
    if (impl_->run_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return impl_->finished; })) break;
  }
  impl_->thread.join();
  impl_->connected = false;
  impl_->link.Set(LinkState::Off);
}

bool Client::Subscribe(const std::string& filter, int qos) {
  return mosquitto_subscribe_v5(impl_->mosq, nullptr, filter.c_str(), qos, 0, nullptr) == MOSQ_ERR_SUCCESS;
}

int Client::Publish(const std::string& topic, const std::string& payload, bool retain, std::uint32_t expiry_s,
                    AckHandler on_ack) {
  // Nothing before the broker's CONNACK: a publish queued while a TLS
  // handshake and its CONNECT were still going out made the broker drop the
  // connection as a protocol error.
  if (!impl_->connected) return 0;
  Properties props;
  if (expiry_s > 0 && !props.Int32(MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry_s)) return 0;
  int mid = 0;
  const int rc = mosquitto_publish_v5(impl_->mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), 1, retain, props.get());
  if (rc != MOSQ_ERR_SUCCESS || mid <= 0) return 0;
  std::optional<int> answered;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto early = impl_->early.find(mid);
    if (early != impl_->early.end()) {
      answered = early->second;
      impl_->early.erase(early);
    } else {
      // An id reused while its earlier message is still unanswered: that
      // message's answer will not come now, and its owner publishes again.
      impl_->waiting[mid] = std::move(on_ack);
    }
  }
  if (answered && on_ack) on_ack(*answered < 0x80, *answered);
  return mid;
}

bool Client::PublishAndWait(const std::string& topic, const std::string& payload, bool retain, int ms) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  auto wait = std::make_shared<Wait>();
  const int mid = Publish(topic, payload, retain, 0, [wait](bool ok, int) {
    std::lock_guard<std::mutex> lock(wait->mu);
    wait->done = true;
    wait->ok = ok;
    wait->cv.notify_all();
  });
  if (mid == 0) return false;
  std::unique_lock<std::mutex> lock(wait->mu);
  wait->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return wait->done; });
  return wait->done && wait->ok;
}

}  // namespace orvan::mqtt
