#include "http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "OrvanPrint.h"
#include "OrvanReceipt.h"
#include "cloud_protocol.h"
#include "config.h"
#include "intake.h"
#include "platform.h"
#include "http_connection.h"
#include "metrics.h"
#include "metrics_text.h"
#include "preview.h"
#include "timing.h"
#include "waiting.h"
#ifdef ORVAN_AGENT_PAGE
#include "page_assets.h"
#endif

namespace orvan::agent {
using namespace service;  // the HTTP rules, the answers and the events both programs share
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

bool ParseId(const std::string& text, std::int64_t* id) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  *id = std::stoll(text);
  return true;
}

const char kFallbackPage[] =
    "<!doctype html><meta charset=utf-8><title>orvan-agent</title>"
    "<p>orvan-agent is running. The API is under <a href=/v1/printers>/v1</a>.";

}  // namespace

std::string JobJson(const Job& job) {
  json j = {{"id", job.id},
            {"printer", job.printer},
            {"state", StateName(job.state)},
            {"reason", job.reason},
            {"attempts", job.attempts},
            {"bytes", job.bytes},
            {"created", Rfc3339(job.created_ms)},
            {"updated", Rfc3339(job.updated_ms)},
            {"sent_once", job.sent_once},
            {"idempotency_key", nullptr},
            {"via", job.via},
            {"expires", nullptr}};
  if (job.idempotency_key) j["idempotency_key"] = *job.idempotency_key;
  if (job.expires_ms) j["expires"] = Rfc3339(*job.expires_ms);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {
json PrinterObject(const PrinterView& p, std::int64_t queued) {
  json status = {{"hex", nullptr},
                 {"flags", json::array()},
                 {"online", p.online},
                 {"last_answer", nullptr}};
  if (p.answered) {
    status["hex"] = p.hex;
    status["flags"] = FlagWordsOf(p.flags);
    status["last_answer"] = Rfc3339(p.last_answer_ms);
  }
  // online and the last answer's time stand beside the status as well as
  // in it: a till that asks only whether its printer is there reads one key.
  return {{"name", p.name},
          {"address", p.address},
          {"online", p.online},
          {"last_answer", status["last_answer"]},
          {"status", status},
          {"state", p.state},
          {"reason", p.reason},
          {"queued", queued},
          {"status_of", p.status_of},
          // null while `auto` has found no source that answers
          {"status_source", p.status_source.empty() ? json(nullptr) : json(p.status_source)}};
}
}  // namespace

std::string PrinterJson(const PrinterView& printer, std::int64_t queued) {
  return PrinterObject(printer, queued).dump(-1, ' ', false, json::error_handler_t::replace);
}

struct HttpServer::Impl {
  Impl(Store& s, Delivery& d, EventHub& e, HttpOptions o)
      : store(s), delivery(d), events(e), options(std::move(o)), server(options) {}

  Store& store;
  Delivery& delivery;
  EventHub& events;
  HttpOptions options;
  GuardedServer server;
  int port = 0;
  std::atomic<bool> stopping{false};
  // Serve's progress, for a Stop that may come before the server runs: the
  // library's stop is lost on a server that is not yet listening.
  std::atomic<bool> serve_began{false}, serve_ended{false};
  // Time in the post handler and, of it, in the store's Add, in
  // microseconds (for /v1/health).
  std::atomic<std::uint64_t> post_us{0}, post_store_us{0}, posts{0};

  static void Error(httplib::Response& res, int status, const std::string& message) {
    AnswerError(res, status, message);
  }

  bool HostAllowed(const std::string& host_header) const {
    const std::string host = Lower(Trim(host_header));
    if (host.empty()) return false;
    const std::string port_text = std::to_string(port);
    auto matches = [&](const std::string& name) {
      const std::string n = Lower(name);
      return host == n || host == n + ":" + port_text;
    };
    if (host == options.host + ":" + port_text) return true;
    if (IsLoopback(options.host) && (matches("localhost") || matches("127.0.0.1"))) return true;
    return std::any_of(options.host_names.begin(), options.host_names.end(), matches);
  }

  bool OriginAllowed(const std::string& origin, const std::string& host_header) const {
    if (origin == "http://" + Trim(host_header)) return true;
    return std::find(options.allow_origins.begin(), options.allow_origins.end(), origin) !=
           options.allow_origins.end();
  }

  // The checks every request passes before any route sees it.
  httplib::Server::HandlerResponse Guard(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    const std::string host = req.get_header_value("Host");
    if (!HostAllowed(host)) {
      CloseAfterAnswer();
      Error(res, 403, "host " + (host.empty() ? std::string("(none)") : host) + " not allowed");
      return R::Handled;
    }
    // On every answer, with an Origin or without: a browser that cached an
    // answer made for no origin (the preview, an image of the dashboard)
    // must not hand it to a till's fetch, which needs its own.
    res.set_header("Vary", "Origin");
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (!OriginAllowed(origin, host)) {
        CloseAfterAnswer();
        Error(res, 403, "origin " + origin + " not allowed");
        return R::Handled;
      }
      res.set_header("Access-Control-Allow-Origin", origin);
      if (req.method == "OPTIONS") {
        // A preflight carries no credentials; the request it announces will.
        res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, Idempotency-Key, Authorization");
        res.set_header("Access-Control-Max-Age", "600");
        // A browser asks before a public page may reach this loopback
        // agent; an origin allowed above may.
        if (req.get_header_value("Access-Control-Request-Private-Network") == "true")
          res.set_header("Access-Control-Allow-Private-Network", "true");
        res.status = 204;
        return R::Handled;
      }
    }
    // The page's own files hold nothing of the fleet, and a browser that
    // opens the page cannot send a token: they are served without one. The
    // page then sends the token with every call of the API.
    const bool page_file = (req.method == "GET" || req.method == "HEAD") && req.path != "/v1" &&
                           req.path.rfind("/v1/", 0) != 0 && req.path != "/metrics";
    if (options.token && !page_file && !BearerTokenGiven(req, res, *options.token)) return R::Handled;
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST" && req.method != "DELETE") {
      CloseAfterAnswer();
      res.set_header("Allow", "GET, POST, DELETE, OPTIONS");
      Error(res, 405, "method " + req.method + " not allowed");
      return R::Handled;
    }
    const BodyLength length = CheckBodyLength(req, options.max_body);
    if (length != BodyLength::Fine) {
      CloseAfterAnswer();
      if (length == BodyLength::Bad) {
        Error(res, 400, "bad Content-Length");
      } else {
        Error(res, 413, "the body is over " + std::to_string(options.max_body) + " bytes");
      }
      return R::Handled;
    }
    return R::Unhandled;
  }

  void Health(const httplib::Request&, httplib::Response& res) {
    const DeliveryTiming d = delivery.Timing();
    const json timing = {{"commit_writes", store.WriteMicros()}, {"commit_syncs", store.SyncMicros()},
                         {"status_queries", d.status_us},      {"sends", d.send_us},
                         {"begin_send", d.begin_send_us},      {"queue_reads", d.queue_us},
                         {"post_handler", post_us.load()},     {"post_store", post_store_us.load()}};
    Answer(res, 200,
           json{{"ok", true}, {"commits", store.Commits()}, {"sends_begun", d.jobs}, {"posts", posts.load()},
                {"timing_us", timing}, {"broker", mqtt::LinkJson(options.broker ? options.broker() : mqtt::LinkView{})}}
               .dump(-1, ' ', false, json::error_handler_t::replace));
  }

  void Metrics(const httplib::Request&, httplib::Response& res) {
    if (!options.metrics) return Error(res, 404, "no such path /metrics");
    res.set_header("Cache-Control", "no-store");
    Answer(res, 200, options.metrics->Render(store, delivery), metrics::kContentType);
  }

  void Printers(const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    for (const PrinterView& p : delivery.Printers()) list.push_back(PrinterObject(p, store.Pending(p.name)));
    Answer(res, 200, json{{"printers", list}}.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  void PostJob(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const auto started = Clock::now();
    struct Count {
      Impl& impl;
      Clock::time_point started;
      const std::string printer;
      const httplib::Response& res;
      ~Count() {
        impl.post_us.fetch_add(MicrosSince(started));
        impl.posts.fetch_add(1);
        if (res.status >= 400) CountRejected(impl.options.metrics, printer);
      }
    } count{*this, started, req.matches[1], res};
    const std::string& printer = count.printer;
    if (!delivery.Has(printer)) {
      CloseAfterAnswer();
      return Error(res, 404, "no printer " + printer);
    }
    const std::string type = Lower(Trim(req.get_header_value("Content-Type").substr(
        0, req.get_header_value("Content-Type").find(';'))));
    const bool receipt = type == "application/json";
    if (!receipt && !type.empty() && type != "application/octet-stream") {
      CloseAfterAnswer();
      return Error(res, 415, "the body is application/octet-stream (raw bytes) or application/json (a receipt), not " +
                                 type);
    }
    std::optional<std::string> key;
    if (req.has_header("Idempotency-Key")) {
      key = req.get_header_value("Idempotency-Key");
      if (!cloud::ValidKey(*key)) {
        CloseAfterAnswer();
        return Error(res, 400, "the Idempotency-Key is 1 to 200 visible ASCII characters");
      }
    }
    std::string body;
    bool too_big = false;
    const bool read = reader([&](const char* data, std::size_t size) {
      if (body.size() + size > options.max_body) {
        too_big = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (too_big) {
      CloseAfterAnswer();
      return Error(res, 413, "the body is over " + std::to_string(options.max_body) + " bytes");
    }
    if (!read) {
      CloseAfterAnswer();
      return Error(res, 400, "the body could not be read");
    }
    std::string bytes, refused;
    if (!ComposeJob(receipt, std::move(body), &bytes, &refused)) return Error(res, 400, refused);
    Job job;
    bool created = false;
    std::string error;
    const auto storing = Clock::now();
    const bool stored = store.Add(printer, bytes, key, &job, &created, &error);
    post_store_us.fetch_add(MicrosSince(storing));
    if (!stored) return Error(res, 503, "not stored: " + error);
    if (created) delivery.Wake(printer);
    Answer(res, created ? 201 : 200, JobJson(WaitReasons(store).Explain(job)));
  }

  void GetJob(const httplib::Request& req, httplib::Response& res) {
    std::int64_t id = 0;
    std::optional<Job> job;
    if (ParseId(req.matches[1], &id)) job = store.Get(id);
    if (!job) return Error(res, 404, "no job " + std::string(req.matches[1]));
    Answer(res, 200, JobJson(WaitReasons(store).Explain(*job)));
  }

  void ListJobs(const httplib::Request& req, httplib::Response& res) {
    const std::string printer = req.get_param_value("printer");
    if (!printer.empty() && !delivery.Has(printer)) return Error(res, 404, "no printer " + printer);
    std::optional<JobState> state;
    if (req.has_param("state") && !req.get_param_value("state").empty()) {
      JobState s;
      if (!ParseJobState(req.get_param_value("state"), &s))
        return Error(res, 400, "state is queued, held, sending, printed, failed, canceled or expired");
      state = s;
    }
    int limit = 100;
    if (req.has_param("limit")) {
      std::int64_t n = 0;
      if (!ParseId(req.get_param_value("limit"), &n) || n < 1 || n > 1000)
        return Error(res, 400, "limit is 1 to 1000");
      limit = static_cast<int>(n);
    }
    std::string body = "{\"jobs\":[";
    bool first = true;
    WaitReasons waiting(store);
    for (const Job& j : store.List(printer, state, limit)) {
      if (!first) body += ',';
      body += JobJson(waiting.Explain(j));
      first = false;
    }
    body += "]}";
    Answer(res, 200, body);
  }

  void Move(const httplib::Request& req, httplib::Response& res, bool cancel) {
    std::int64_t id = 0;
    if (!ParseId(req.matches[1], &id)) return Error(res, 404, "no job " + std::string(req.matches[1]));
    Job job;
    const Change c = cancel ? store.Cancel(id, &job) : store.Retry(id, &job);
    switch (c) {
      case Change::Done:
        delivery.Wake(job.printer);
        return Answer(res, 200, JobJson(job));
      case Change::NotFound:
        return Error(res, 404, "no job " + std::to_string(id));
      case Change::WrongState:
        return Error(res, 409, "job " + std::to_string(id) + " is " + StateName(job.state));
      case Change::StoreError:
        break;
    }
    Error(res, 503, "the store could not record the change");
  }

  void Preview(const httplib::Request& req, httplib::Response& res) {
    std::int64_t id = 0;
    std::string data;
    if (!ParseId(req.matches[1], &id) || !store.Data(id, &data))
      return Error(res, 404, "no job " + std::string(req.matches[1]));
    std::string png;
    if (!PreviewPng(data, &png)) return Error(res, 500, "the preview could not be drawn");
    res.set_header("Cache-Control", "max-age=3600");
    Answer(res, 200, png, "image/png");
  }

  void Events(const httplib::Request&, httplib::Response& res) { ServeEvents(events, res); }

  void Page(const httplib::Request& req, httplib::Response& res) {
#ifdef ORVAN_AGENT_PAGE
    if (const Asset* a = FindAsset(req.path)) {
      res.set_header("Cache-Control", "no-cache");
      res.set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
      return Answer(res, 200, std::string(reinterpret_cast<const char*>(a->data), a->size), a->content_type);
    }
#endif
    if (req.path == "/" || req.path == "/index.html") return Answer(res, 200, kFallbackPage, "text/html; charset=utf-8");
    Error(res, 404, "no such page " + req.path);
  }

  // Fills the answers the library makes itself (no route, a malformed
  // request) with the same JSON as ours, and tells a wrong method from a
  // wrong path.
  void OnError(const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    // What follows a head the library could not read is no request of its
    // own: the connection ends with this answer.
    if (res.status == 400 || res.status == 414) CloseAfterAnswer();
    if (res.status == 404) {
      static const std::regex kKnown[] = {
          std::regex(R"(/v1/health)"), std::regex(R"(/v1/printers)"), std::regex(R"(/v1/printers/[^/]+/jobs)"),
          std::regex(R"(/v1/jobs)"),   std::regex(R"(/v1/jobs/[^/]+)"), std::regex(R"(/v1/jobs/[^/]+/retry)"),
          std::regex(R"(/v1/jobs/[^/]+/preview\.png)"), std::regex(R"(/v1/events)"), std::regex(R"(/metrics)")};
      for (const auto& r : kKnown) {
        if (std::regex_match(req.path, r)) {
          res.status = 405;
          return Error(res, 405, "method " + req.method + " not allowed on " + req.path);
        }
      }
      return Error(res, 404, "no such path " + req.path);
    }
    Error(res, res.status, res.status == 400 ? "malformed request" : "request refused");
  }

  void Routes() {
    auto& s = server;
    s.Get("/v1/health", [this](const auto& q, auto& r) { Health(q, r); });
    s.Get("/v1/printers", [this](const auto& q, auto& r) { Printers(q, r); });
    s.Post(R"(/v1/printers/([^/]+)/jobs)",
           [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) { PostJob(q, r, c); });
    s.Get("/v1/jobs", [this](const auto& q, auto& r) { ListJobs(q, r); });
    s.Get(R"(/v1/jobs/([^/]+))", [this](const auto& q, auto& r) { GetJob(q, r); });
    s.Delete(R"(/v1/jobs/([^/]+))", [this](const auto& q, auto& r) { Move(q, r, true); });
    s.Post(R"(/v1/jobs/([^/]+)/retry)", [this](const auto& q, auto& r) { Move(q, r, false); });
    s.Get(R"(/v1/jobs/([^/]+)/preview\.png)", [this](const auto& q, auto& r) { Preview(q, r); });
    s.Get("/v1/events", [this](const auto& q, auto& r) { Events(q, r); });
    s.Get("/metrics", [this](const auto& q, auto& r) { Metrics(q, r); });
    s.Get(R"(/(?!v1/).*)", [this](const auto& q, auto& r) { Page(q, r); });

    s.set_pre_routing_handler([this](const auto& q, auto& r) { return Guard(q, r); });
    s.set_error_handler([this](const auto& q, auto& r) { OnError(q, r); });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& r, std::exception_ptr) {
      Error(r, 500, "internal error");
    });
    s.set_payload_max_length(options.max_body);
  }
};

HttpServer::HttpServer(Store& store, Delivery& delivery, service::EventHub& events, HttpOptions options)
    : impl_(new Impl(store, delivery, events, std::move(options))) {
  impl_->Routes();
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Bind(std::string* error) {
  impl_->port = impl_->server.Bind(impl_->options.host, impl_->options.port, error);
  return impl_->port > 0;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::Serve() {
  impl_->serve_began = true;
  if (!impl_->stopping) impl_->server.listen_after_bind();
  impl_->serve_ended = true;
}

void HttpServer::Stop() {
  impl_->stopping = true;
  impl_->events.Close();
  // Until Serve has returned: a stop asked for in the moment between its
  // start and the library's loop would otherwise leave it serving.
  for (int tries = 0; tries < 500; ++tries) {
    impl_->server.stop();
    if (!impl_->serve_began || impl_->serve_ended) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvan::agent
