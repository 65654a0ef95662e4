/* The MinGW build of libmosquitto under Wine, against a broker on this
 * host: an MQTT 5 session, with a password or over TLS, a subscription, a
 * QoS 1 publish that the broker acknowledges and the client receives back,
 * with the message-expiry property it was sent with. The loop runs on the
 * library's own thread (winpthreads), as the agent runs it.
 *
 *   mqtt_probe HOST PORT USER|- PASSWORD TOPIC [CAFILE [CERTFILE KEYFILE]]
 *
 * With CAFILE the session is TLS, the broker's certificate checked against
 * it (and its name against HOST), with CERTFILE and KEYFILE the client's;
 * CAFILE "-" takes the CAs that OpenSSL looks for by default (and no client
 * certificate).
 * Says key=value lines (connect when it failed at once, connack, suback,
 * puback, message, expiry, disconnect, log, done) and "FAIL what" for each check of its own that
 * fails; exits 0 only when the message came back unchanged. Every wait is
 * bounded. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

enum { kWaitMs = 10000, kExpiry = 600 };

static const char kPayload[] = "orvan \x01\x02 probe";

struct probe {
  const char* topic;
  CRITICAL_SECTION lock;
  int connack;     /* -1 until the CONNACK */
  int suback;      /* granted QoS, -1 until the SUBACK */
  int mid;         /* of our publish */
  int puback;      /* 1 once the broker acknowledged it */
  int received;    /* 1 once it came back */
  int dropped;     /* 1 once the connection ended before a CONNACK */
  int failures;
};

static void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("\n");
  fflush(stdout);
}

static void fail(struct probe* p, const char* what) {
  say("FAIL %s", what);
  p->failures++;
}

static void on_connect(struct mosquitto* mosq, void* obj, int rc, int flags, const mosquitto_property* props) {
  struct probe* p = obj;
  (void)flags;
  (void)props;
  EnterCriticalSection(&p->lock);
  p->connack = rc;
  LeaveCriticalSection(&p->lock);
  say("connack=%d", rc);
  if (rc == 0 && mosquitto_subscribe_v5(mosq, NULL, p->topic, 1, 0, NULL) != MOSQ_ERR_SUCCESS)
    fail(p, "subscribe");
}

static void on_disconnect(struct mosquitto* mosq, void* obj, int rc, const mosquitto_property* props) {
  struct probe* p = obj;
  (void)mosq;
  (void)props;
  say("disconnect=%d", rc);
  EnterCriticalSection(&p->lock);
  if (p->connack < 0) p->dropped = 1;
  LeaveCriticalSection(&p->lock);
}

/* The library's own errors, a TLS failure's reason among them. An error
 * before the CONNACK ends the session: the library would only try again. */
static void on_log(struct mosquitto* mosq, void* obj, int level, const char* text) {
  struct probe* p = obj;
  (void)mosq;
  if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))) return;
  say("log=%s", text);
  EnterCriticalSection(&p->lock);
  if (p->connack < 0 && (level & MOSQ_LOG_ERR)) p->dropped = 1;
  LeaveCriticalSection(&p->lock);
}

static void on_subscribe(struct mosquitto* mosq, void* obj, int mid, int count, const int* granted,
                         const mosquitto_property* props) {
  struct probe* p = obj;
  mosquitto_property* out = NULL;
  int pub_mid = 0;
  (void)mid;
  (void)props;
  say("suback=%d", count == 1 ? granted[0] : -1);
  if (count != 1 || granted[0] != 1) {
    fail(p, "subscription not granted at QoS 1");
    return;
  }
  if (mosquitto_property_add_int32(&out, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, kExpiry) != MOSQ_ERR_SUCCESS) {
    fail(p, "property");
    return;
  }
  /* The mid is stored under the lock before the PUBACK can be looked at. */
  EnterCriticalSection(&p->lock);
  p->suback = granted[0];
  if (mosquitto_publish_v5(mosq, &pub_mid, p->topic, (int)sizeof kPayload - 1, kPayload, 1, false, out) !=
      MOSQ_ERR_SUCCESS)
    fail(p, "publish");
  p->mid = pub_mid;
  LeaveCriticalSection(&p->lock);
  mosquitto_property_free_all(&out);
}

static void on_publish(struct mosquitto* mosq, void* obj, int mid, int reason, const mosquitto_property* props) {
  struct probe* p = obj;
  (void)mosq;
  (void)props;
  EnterCriticalSection(&p->lock);
  if (mid == p->mid && reason == 0) p->puback = 1;
  LeaveCriticalSection(&p->lock);
  say("puback=%d", reason);
}

static void on_message(struct mosquitto* mosq, void* obj, const struct mosquitto_message* m,
                       const mosquitto_property* props) {
  struct probe* p = obj;
  uint32_t expiry = 0;
  (void)mosq;
  say("message=%s qos %d len %d", m->topic, m->qos, m->payloadlen);
  if (strcmp(m->topic, p->topic) != 0) fail(p, "topic");
  if (m->qos != 1) fail(p, "qos");
  if (m->payloadlen != (int)sizeof kPayload - 1 || memcmp(m->payload, kPayload, sizeof kPayload - 1) != 0)
    fail(p, "payload");
  /* The broker passes the expiry on less the time the message waited. */
  if (!mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false)) {
    fail(p, "no message expiry");
  } else {
    say("expiry=%u", expiry);
    if (expiry == 0 || expiry > kExpiry) fail(p, "message expiry");
  }
  EnterCriticalSection(&p->lock);
  p->received = 1;
  LeaveCriticalSection(&p->lock);
}

int main(int argc, char** argv) {
  struct probe p;
  struct mosquitto* mosq;
  int major = 0, minor = 0, revision = 0, waited, done = 0, rc;
  if (argc != 6 && argc != 7 && argc != 9) {
    fprintf(stderr, "usage: mqtt_probe HOST PORT USER|- PASSWORD TOPIC [CAFILE [CERTFILE KEYFILE]]\n");
    return 2;
  }
  memset(&p, 0, sizeof p);
  InitializeCriticalSection(&p.lock);
  p.topic = argv[5];
  p.connack = -1;
  p.suback = -1;
  p.mid = -1;
  mosquitto_lib_version(&major, &minor, &revision);
  say("version=%d.%d.%d", major, minor, revision);
  mosquitto_lib_init();
  mosq = mosquitto_new("orvan-mqtt-probe", true, &p);
  if (!mosq) {
    say("FAIL mosquitto_new");
    return 1;
  }
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (strcmp(argv[3], "-") != 0) mosquitto_username_pw_set(mosq, argv[3], argv[4]);
  if (argc > 6) {
    /* The library takes a client certificate only with a CA file. */
    if (strcmp(argv[6], "-") == 0)
      rc = argc > 7 ? MOSQ_ERR_INVAL : mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    else
      rc = mosquitto_tls_set(mosq, argv[6], NULL, argc > 7 ? argv[7] : NULL, argc > 7 ? argv[8] : NULL, NULL);
    if (rc != MOSQ_ERR_SUCCESS) {
      say("FAIL tls_set: %s", mosquitto_strerror(rc));
      mosquitto_destroy(mosq);
      return 1;
    }
  }
  mosquitto_log_callback_set(mosq, on_log);
  mosquitto_disconnect_v5_callback_set(mosq, on_disconnect);
  mosquitto_connect_v5_callback_set(mosq, on_connect);
  mosquitto_subscribe_v5_callback_set(mosq, on_subscribe);
  mosquitto_publish_v5_callback_set(mosq, on_publish);
  mosquitto_message_v5_callback_set(mosq, on_message);
  /* The TLS handshake may fail here already or later on the loop's thread,
   * as the broker's answer comes: either way the session ended before a
   * CONNACK. */
  rc = mosquitto_connect_bind_v5(mosq, argv[1], atoi(argv[2]), 30, NULL, NULL);
  if (rc != MOSQ_ERR_SUCCESS) {
    say("connect=%s", mosquitto_strerror(rc));
    say("done=dropped");
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    DeleteCriticalSection(&p.lock);
    return 1;
  }
  rc = mosquitto_loop_start(mosq);
  if (rc != MOSQ_ERR_SUCCESS) {
    say("FAIL loop_start: %s", mosquitto_strerror(rc));
    mosquitto_destroy(mosq);
    return 1;
  }
  for (waited = 0; waited < kWaitMs; waited += 20) {
    EnterCriticalSection(&p.lock);
    /* A refused CONNACK or a connection that ends before one (a TLS
     * handshake that failed) ends the wait: the refusal is the result. */
    done = (p.received && p.puback) || p.connack > 0 || p.dropped;
    LeaveCriticalSection(&p.lock);
    if (done) break;
    Sleep(20);
  }
  mosquitto_disconnect_v5(mosq, 0, NULL);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  DeleteCriticalSection(&p.lock);
  if (p.connack != 0) {
    if (p.connack < 0 && !p.dropped) fail(&p, "no CONNACK");
    say("done=%s", p.dropped ? "dropped" : "refused");
    return 1;
  }
  if (!p.puback) fail(&p, "no PUBACK");
  if (!p.received) fail(&p, "the message did not come back");
  if (p.failures) return 1;
  say("done=echo");
  return 0;
}
