#include "http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <regex>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cloud_protocol.h"
#include "http_connection.h"
#include "intake.h"
#include "job_keys.h"
#include "job_signature.h"
#include "metrics.h"
#include "metrics_text.h"

namespace orvan::dispatch {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using service::Lower;
using service::Trim;

json MaybeTime(const std::optional<std::int64_t>& ms) { return ms ? json(cloud::FormatRfc3339(*ms)) : json(nullptr); }

const char kNameRule[] = "1 to 64 letters, digits, '-', '_' or '.'";

}  // namespace

std::string JobJson(const Job& job) {
  json j = {{"key", job.key},
            {"shop", job.shop},
            {"printer", job.printer},
            {"state", StateName(job.state)},
            {"reason", job.reason},
            {"attempts", job.attempts},
            {"sent_once", job.sent_once},
            {"shop_job_id", job.shop_id ? json(*job.shop_id) : json(nullptr)},
            {"message_bytes", job.bytes},
            {"created", cloud::FormatRfc3339(job.created_ms)},
            {"updated", cloud::FormatRfc3339(job.updated_ms)},
            {"shop_updated", MaybeTime(job.shop_updated_ms)},
            {"expires", MaybeTime(job.expires_ms)},
            {"publishes", job.publishes},
            {"last_published", MaybeTime(job.last_published_ms)},
            {"next_publish", MaybeTime(job.next_publish_ms)}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct HttpServer::Impl {
  Impl(Store& s, Shops& sh, Outbox& o, service::EventHub& e, HttpOptions opts)
      : store(s), shops(sh), outbox(o), events(e), options(std::move(opts)) {}

  Store& store;
  Shops& shops;
  Outbox& outbox;
  service::EventHub& events;
  HttpOptions options;
  service::GuardedServer server{service::ConnectionLimits{}};
  int port = 0;
  std::atomic<std::uint64_t> posts{0};

  static void Answer(httplib::Response& res, int status, const std::string& body,
                     const char* type = "application/json") {
    service::Answer(res, status, body, type);
  }
  static void Error(httplib::Response& res, int status, const std::string& message) {
    service::AnswerError(res, status, message);
  }

  httplib::Server::HandlerResponse Guard(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (options.token && !service::BearerTokenGiven(req, res, *options.token)) return R::Handled;
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
      service::CloseAfterAnswer();
      res.set_header("Allow", "GET, POST");
      Error(res, 405, "method " + req.method + " not allowed");
      return R::Handled;
    }
    const service::BodyLength length = service::CheckBodyLength(req, kMaxMessage);
    if (length != service::BodyLength::Fine) {
      service::CloseAfterAnswer();
      if (length == service::BodyLength::Bad) {
        Error(res, 400, "bad Content-Length");
      } else {
        Error(res, 413, "the body is over " + std::to_string(kMaxMessage) +
                            " bytes, the most a shop takes in one message; a large image belongs in the receipt "
                            "at a smaller size");
      }
      return R::Handled;
    }
    return R::Unhandled;
  }

  void Health(const httplib::Request&, httplib::Response& res) {
    Answer(res, 200,
           json{{"ok", true},
                {"commits", store.Commits()},
                {"posts", posts.load()},
                {"publishes", outbox.publishes()},
                {"refused_records", outbox.refused_records()},
                {"broker", mqtt::LinkJson(options.broker ? options.broker() : mqtt::LinkView{})}}
               .dump(-1, ' ', false, json::error_handler_t::replace));
  }

  void PostJob(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    posts.fetch_add(1);
    const std::string shop = req.matches[1];
    const std::string printer = req.matches[2];
    if (!cloud::ValidName(shop) || !cloud::ValidName(printer)) {
      service::CloseAfterAnswer();
      return Error(res, 400, std::string("a shop's and a printer's names are ") + kNameRule);
    }
    const std::string content_type = req.get_header_value("Content-Type");
    const std::string type = Lower(Trim(content_type.substr(0, content_type.find(';'))));
    const bool receipt = type == "application/json";
    if (!receipt && !type.empty() && type != "application/octet-stream") {
      service::CloseAfterAnswer();
      return Error(res, 415, "the body is application/octet-stream (raw bytes) or application/json (a receipt), not " +
                                 type);
    }
    const std::string key = req.get_header_value("Idempotency-Key");
    if (!req.has_header("Idempotency-Key") || !cloud::ValidKey(key)) {
      service::CloseAfterAnswer();
      return Error(res, 400,
                   "an Idempotency-Key of 1 to 200 visible ASCII characters is required: it is the job's name at "
                   "the shop, and what makes a repeated post the same job");
    }
    std::optional<std::int64_t> expires;
    if (req.has_header("Expires")) {
      std::int64_t ms = 0;
      if (!cloud::ParseExpires(Trim(req.get_header_value("Expires")), &ms)) {
        service::CloseAfterAnswer();
        return Error(res, 400, "Expires is an RFC 3339 time (2026-12-24T18:30:00Z) or an HTTP date, not \"" +
                                   req.get_header_value("Expires") + "\"");
      }
      expires = ms;
    }
    std::string body;
    bool too_big = false;
    const bool read = reader([&](const char* data, std::size_t size) {
      if (body.size() + size > kMaxMessage) {
        too_big = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (too_big) {
      service::CloseAfterAnswer();
      return Error(res, 413, "the body is over " + std::to_string(kMaxMessage) + " bytes");
    }
    if (!read) {
      service::CloseAfterAnswer();
      return Error(res, 400, "the body could not be read");
    }
    // A key the shop already has is that job, whatever this post holds:
    // a backend retrying after a timeout gets the job it made.
    if (auto existing = store.Get(shop, key)) return Answer(res, 200, JobJson(*existing));
    if (body.empty()) return Error(res, 400, "the body is empty");
    const std::int64_t now = NowMs();
    if (expires && *expires <= now)
      return Error(res, 400, "Expires (" + cloud::FormatRfc3339(*expires) + ") has passed: the job would never print");
    // Checked as the shop will check it (the agent's own intake), so that
    // a job every shop would refuse is refused to its sender now rather
    // than reported rejected later.
    std::string composed, why;
    if (!service::ComposeJob(receipt, body, &composed, &why)) return Error(res, 400, why);
    cloud::JobMessage m;
    m.key = key;
    m.expires_ms = expires;
    m.receipt = receipt;
    m.body = std::move(body);
    const std::string message = options.signer ? cloud::SignedJobJson(*options.signer,
                                                                       cloud::FieldsForJob(shop, printer, m, now, ""))
                                               : cloud::JobMessageJson(m);
    if (message.size() > kMaxMessage)
      return Error(res, 413, "the job's message would be " + std::to_string(message.size()) + " bytes, over " +
                                 std::to_string(kMaxMessage) +
                                 " (raw bytes travel as base64, a third larger); a large image belongs in the "
                                 "receipt at a smaller size");
    Job job;
    bool created = false;
    std::string error;
    if (!store.Add(shop, printer, key, message, expires, now, &job, &created, &error))
      return Error(res, 503, "not stored: " + error);
    if (created) outbox.Wake();
    Answer(res, created ? 201 : 200, JobJson(job));
  }

  void Metrics(const httplib::Request&, httplib::Response& res) {
    if (!options.metrics) return Error(res, 404, "no such path /metrics");
    res.set_header("Cache-Control", "no-store");
    Answer(res, 200, options.metrics->Render(ReadQueue(store), shops), metrics::kContentType);
  }

  void GetJob(const httplib::Request& req, httplib::Response& res) {
    const std::string shop = req.matches[1];
    const std::string key = req.matches[2];
    std::optional<Job> job;
    if (cloud::ValidName(shop)) job = store.Get(shop, key);
    if (!job) return Error(res, 404, "shop " + shop + " has no job " + key);
    Answer(res, 200, JobJson(*job));
  }

  void ListJobs(const httplib::Request& req, httplib::Response& res) {
    const std::string shop = req.matches[1];
    if (!cloud::ValidName(shop)) return Error(res, 404, "no shop " + shop);
    std::optional<State> state;
    if (req.has_param("state") && !req.get_param_value("state").empty()) {
      State s;
      if (!ParseState(req.get_param_value("state"), &s))
        return Error(res, 400,
                     "state is pending, queued, held, sending, printed, failed, rejected, expired or canceled");
      state = s;
    }
    int limit = 100;
    if (req.has_param("limit")) {
      const std::string text = req.get_param_value("limit");
      const bool digits = !text.empty() && text.size() <= 4 &&
                          std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
      const int n = digits ? std::stoi(text) : 0;
      if (n < 1 || n > 1000) return Error(res, 400, "limit is 1 to 1000");
      limit = n;
    }
    std::string body = "{\"jobs\":[";
    bool first = true;
    for (const Job& j : store.List(shop, state, limit)) {
      if (!first) body += ',';
      body += JobJson(j);
      first = false;
    }
    body += "]}";
    Answer(res, 200, body);
  }

  void ListShops(const httplib::Request&, httplib::Response& res) {
    // The shops heard from, and those with jobs that have not been.
    json list = shops.DescribeAll();
    std::map<std::string, json*> by_name;
    for (auto& s : list) by_name[s["shop"].get<std::string>()] = &s;
    const auto counts = store.Counts();
    for (const auto& [shop, states] : counts) {
      if (!by_name.count(shop)) {
        list.push_back(shops.Describe(shop));
        by_name.clear();
        for (auto& s : list) by_name[s["shop"].get<std::string>()] = &s;
      }
      json c = json::object();
      for (const auto& [state, n] : states) c[StateName(state)] = n;
      (*by_name[shop])["jobs"] = c;
    }
    for (auto& s : list)
      if (!s.contains("jobs")) s["jobs"] = json::object();
    std::sort(list.begin(), list.end(), [](const json& a, const json& b) { return a["shop"] < b["shop"]; });
    Answer(res, 200, json{{"shops", list}}.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  void Events(const httplib::Request&, httplib::Response& res) { service::ServeEvents(events, res); }

  void OnError(const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 400 || res.status == 414) service::CloseAfterAnswer();
    if (res.status == 404) {
      static const std::regex kKnown[] = {std::regex(R"(/v1/health)"), std::regex(R"(/v1/shops)"),
                                          std::regex(R"(/v1/shops/[^/]+/printers/[^/]+/jobs)"),
                                          std::regex(R"(/v1/shops/[^/]+/jobs(/.+)?)"), std::regex(R"(/v1/events)"),
                                          std::regex(R"(/metrics)")};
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
    s.Get("/v1/shops", [this](const auto& q, auto& r) { ListShops(q, r); });
    s.Post(R"(/v1/shops/([^/]+)/printers/([^/]+)/jobs)",
           [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) { PostJob(q, r, c); });
    s.Get(R"(/v1/shops/([^/]+)/jobs)", [this](const auto& q, auto& r) { ListJobs(q, r); });
    // A key may hold a '/': the rest of the path is the key.
    s.Get(R"(/v1/shops/([^/]+)/jobs/(.+))", [this](const auto& q, auto& r) { GetJob(q, r); });
    s.Get("/v1/events", [this](const auto& q, auto& r) { Events(q, r); });
    s.Get("/metrics", [this](const auto& q, auto& r) { Metrics(q, r); });

    s.set_pre_routing_handler([this](const auto& q, auto& r) { return Guard(q, r); });
    s.set_error_handler([this](const auto& q, auto& r) { OnError(q, r); });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& r, std::exception_ptr) {
      Error(r, 500, "internal error");
    });
    s.set_payload_max_length(kMaxMessage);
  }
};

HttpServer::HttpServer(Store& store, Shops& shops, Outbox& outbox, service::EventHub& events, HttpOptions options)
    : impl_(new Impl(store, shops, outbox, events, std::move(options))) {
  impl_->Routes();
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Bind(std::string* error) {
  impl_->port = impl_->server.Bind(impl_->options.host, impl_->options.port, error);
  return impl_->port > 0;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::Serve() { impl_->server.listen_after_bind(); }

void HttpServer::Stop() {
  impl_->events.Close();
  impl_->server.stop();
}

}  // namespace orvan::dispatch
