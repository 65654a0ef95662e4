// The API in process, against the simulator: every route's answers and
// refusals (a refused request stores nothing), receipts composed, the
// idempotency key under parallel posts, cancel and retry, the security
// checks (Host, Origin and CORS, the bearer token, an oversized body
// refused on its length, a slow or huge head), the event stream and the
// preview picture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "OrvanPrint.h"
#include "OrvanReceipt.h"
#include "delivery.h"
#include "events.h"
#include "http.h"
#include "run_tool.h"
#include "store.h"
#include "test_support.h"

// GCC 12 at -O2 warns that a copied HttpOptions' disengaged token (an
// std::optional<std::string>) may be read uninitialized once Start is
// inlined into a test: a known false positive of its, not of the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace orvan::agent {
namespace {

using json = nlohmann::json;
using test::Eventually;
using test::TempDir;
using service::EventHub;
using service::Subscriber;

// A plain client socket for what an HTTP library will not send; closed on
// every path by its destructor.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads until the peer closes, UNTIL is found, or the time runs out.
  std::string Read(int timeout_ms, const std::string& until = "") {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (!until.empty() && got.find(until) != std::string::npos) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

int StatusOf(const std::string& answer) {
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

class AgentHttp : public ::testing::Test {
 protected:
  void SetUp() override { printer_ = test::StartSim(); }

  void Start(HttpOptions options = HttpOptions()) {
    ASSERT_NE(printer_, nullptr);
    std::string error;
    store_ = Store::Open(dir_.File("agent.db"), &error);
    ASSERT_NE(store_, nullptr) << error;
    store_->SetListener([this](const Job& j) { events_.Publish("job", JobJson(j)); });
    DeliveryOptions d;
    d.poll_ms = 30;
    delivery_ = std::make_unique<Delivery>(
        *store_, std::vector<PrinterConfig>{{"bar", printer_->address() + ":9100", printer_->address() + ":4000"}}, d);
    delivery_->Start();
    options.host = "127.0.0.1";
    options.port = 0;
    http_ = std::make_unique<HttpServer>(*store_, *delivery_, events_, options);
    ASSERT_TRUE(http_->Bind(&error)) << error;
    serve_ = std::thread([this] { http_->Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", http_->port());
    client_->set_read_timeout(std::chrono::seconds(20));
  }

  void TearDown() override {
    client_.reset();
    if (http_) http_->Stop();
    if (serve_.joinable()) serve_.join();
    if (delivery_) delivery_->Stop();
    http_.reset();
    delivery_.reset();
    store_.reset();
  }

  httplib::Result PostJob(const std::string& body, const std::string& type = "application/octet-stream",
                          httplib::Headers headers = {}) {
    return client_->Post("/v1/printers/bar/jobs", headers, body, type.c_str());
  }

  json JobById(std::int64_t id) {
    auto r = client_->Get(("/v1/jobs/" + std::to_string(id)).c_str());
    return r && r->status == 200 ? json::parse(r->body) : json();
  }

  bool WaitJob(std::int64_t id, const std::string& state) {
    return Eventually([&] {
      const json j = JobById(id);
      return j.is_object() && j["state"] == state;
    });
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(http_->port()); }

  TempDir dir_;
  std::unique_ptr<sim::PrinterSim> printer_;
  std::unique_ptr<Store> store_;
  EventHub events_;
  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<HttpServer> http_;
  std::thread serve_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(AgentHttp, RefusalsAnswerJsonWithTheirCodeAndStoreNothing) {
  Start();
  struct Case {
    const char* method;
    const char* path;
    const char* type;  // null: none
    std::string body;
    int status;
    const char* error_part;
  };
  const Case cases[] = {
      {"POST", "/v1/printers/nobody/jobs", "application/octet-stream", "x", 404, "no printer nobody"},
      {"POST", "/v1/printers/bar/jobs", "application/octet-stream", "", 400, "empty"},
      {"POST", "/v1/printers/bar/jobs", "text/plain", "x", 415, "text/plain"},
      {"POST", "/v1/printers/bar/jobs", "application/json", "{\"elements\": [", 400, ""},
      {"POST", "/v1/printers/bar/jobs", "application/json", R"({"elements": [{"text": "a", "colour": "red"}]})", 400,
       "elements[0]"},
      {"POST", "/v1/printers/bar/jobs", "application/json",
       R"({"elements": [{"text": "a"}, {"image": "/etc/passwd"}]})", 400, "elements[1].image"},
      {"GET", "/v1/jobs/abc", nullptr, "", 404, "no job"},
      {"GET", "/v1/jobs/999", nullptr, "", 404, "no job 999"},
      {"GET", "/v1/jobs?state=lost", nullptr, "", 400, "state"},
      {"GET", "/v1/jobs?limit=0", nullptr, "", 400, "limit"},
      {"GET", "/v1/jobs?limit=1001", nullptr, "", 400, "limit"},
      {"GET", "/v1/jobs?printer=nobody", nullptr, "", 404, "no printer"},
      {"DELETE", "/v1/jobs/999", nullptr, "", 404, "no job"},
      {"POST", "/v1/jobs/999/retry", nullptr, "", 404, "no job"},
      {"GET", "/v1/jobs/999/preview.png", nullptr, "", 404, "no job"},
      {"PUT", "/v1/jobs/1", "application/octet-stream", "x", 405, "PUT"},
      {"DELETE", "/v1/printers", nullptr, "", 405, "DELETE"},
      {"GET", "/v1/nothing", nullptr, "", 404, "/v1/nothing"},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.body = c.body;
    if (c.type) req.set_header("Content-Type", c.type);
    auto r = client_->send(req);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << ": " << r->body;
    const json doc = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc.contains("error")) << c.path << ": " << r->body;
    EXPECT_NE(doc["error"].get<std::string>().find(c.error_part), std::string::npos) << c.path << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.path;
  }
  EXPECT_TRUE(store_->List("", std::nullopt, 10).empty());
  EXPECT_EQ(printer_->PrintAccepted(), 0);
}

TEST_F(AgentHttp, PostsRawBytesAndReceiptsAndPrintsThem) {
  Start();
  const std::string raw("\x1b@raw\0bytes\n", 12);
  auto r = PostJob(raw);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  const json raw_job = json::parse(r->body);
  for (const char* key : {"id", "printer", "state", "reason", "attempts", "bytes", "created", "updated", "sent_once",
                          "idempotency_key"})
    EXPECT_TRUE(raw_job.contains(key)) << key;
  EXPECT_EQ(raw_job["bytes"], 12);
  EXPECT_EQ(raw_job["printer"], "bar");
  EXPECT_EQ(raw_job["attempts"], 0);

  const std::string doc = R"({"elements": [{"text": "THE CORNER CAFE", "bold": true}, {"cut": "full"}]})";
  OrvanReceipt* receipt = nullptr;
  ASSERT_EQ(orvan_receipt_from_json(doc.data(), doc.size(), nullptr, &receipt, nullptr, 0), ORVAN_OK);
  std::size_t size = 0;
  const unsigned char* bytes = orvan_receipt_bytes(receipt, &size);
  const std::string composed(reinterpret_cast<const char*>(bytes), size);
  orvan_receipt_free(receipt);
  r = PostJob(doc, "application/json; charset=utf-8");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  const json receipt_job = json::parse(r->body);
  EXPECT_EQ(receipt_job["bytes"], composed.size());

  ASSERT_TRUE(WaitJob(receipt_job["id"], "printed"));
  ASSERT_TRUE(printer_->WaitFor([&] { return printer_->PrintClosed() >= 2; }, 10000));
  const auto connections = printer_->PrintConnections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(std::string(connections[0].begin(), connections[0].end()), raw);
  EXPECT_EQ(std::string(connections[1].begin(), connections[1].end()), composed);
  const json printed = JobById(receipt_job["id"]);
  EXPECT_EQ(printed["attempts"], 1);
  EXPECT_EQ(printed["reason"], "");

  auto list = client_->Get("/v1/jobs?printer=bar&state=printed&limit=1");
  ASSERT_TRUE(list);
  const json jobs = json::parse(list->body)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], receipt_job["id"]);
}

TEST_F(AgentHttp, OneKeyPostedTwentyTimesAtOncePrintsOnce) {
  Start();
  constexpr int kPosts = 20;
  std::vector<int> status(kPosts);
  std::vector<std::int64_t> ids(kPosts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPosts; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", http_->port());
      auto r = c.Post("/v1/printers/bar/jobs", {{"Idempotency-Key", "order-1042"}}, "order 1042\n",
                      "application/octet-stream");
      if (!r) return;
      status[i] = r->status;
      ids[i] = json::parse(r->body)["id"];
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 201), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), kPosts - 1);
  for (int i = 1; i < kPosts; ++i) EXPECT_EQ(ids[i], ids[0]) << i;
  ASSERT_TRUE(WaitJob(ids[0], "printed"));
  EXPECT_EQ(printer_->PrintAccepted(), 1);
  EXPECT_EQ(JobById(ids[0])["idempotency_key"], "order-1042");
}

TEST_F(AgentHttp, CancelAndRetryMoveOnlyFromTheirStates) {
  ASSERT_NE(printer_, nullptr);
  ASSERT_TRUE(printer_->SetState("paper-end"));
  Start();
  auto r = PostJob("held one");
  ASSERT_TRUE(r);
  const std::int64_t id = json::parse(r->body)["id"];
  ASSERT_TRUE(WaitJob(id, "held"));
  EXPECT_EQ(JobById(id)["reason"], "paper-end");
  const std::string path = "/v1/jobs/" + std::to_string(id);
  struct Step {
    const char* method;
    std::string path;
    int status;
    const char* state_or_error;
  };
  const Step steps[] = {
      {"DELETE", path, 200, "canceled"},
      {"DELETE", path, 409, "is canceled"},
      {"POST", path + "/retry", 200, "queued"},
      {"POST", path + "/retry", 409, "is "},
  };
  for (const Step& s : steps) {
    auto a = s.method == std::string("DELETE") ? client_->Delete(s.path.c_str()) : client_->Post(s.path.c_str());
    ASSERT_TRUE(a) << s.method << " " << s.path;
    EXPECT_EQ(a->status, s.status) << s.method << " " << s.path << ": " << a->body;
    const json doc = json::parse(a->body);
    if (s.status == 200) {
      EXPECT_EQ(doc["state"], s.state_or_error) << a->body;
    } else {
      EXPECT_NE(doc["error"].get<std::string>().find(s.state_or_error), std::string::npos) << a->body;
    }
  }
  ASSERT_TRUE(printer_->SetState("fine"));
  ASSERT_TRUE(WaitJob(id, "printed"));
  auto a = client_->Delete(path.c_str());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 409);
  EXPECT_EQ(json::parse(a->body)["error"], "job " + std::to_string(id) + " is printed");
  EXPECT_EQ(printer_->PrintAccepted(), 1);
}

TEST_F(AgentHttp, AJobBehindAHeldOneSaysWhatItWaitsFor) {
  ASSERT_NE(printer_, nullptr);
  ASSERT_TRUE(printer_->SetState("paper-end"));
  Start();
  auto first = PostJob("held one");
  ASSERT_TRUE(first);
  const std::int64_t head = json::parse(first->body)["id"];
  ASSERT_TRUE(WaitJob(head, "held"));
  auto second = PostJob("waits behind it");
  ASSERT_TRUE(second);
  const json posted = json::parse(second->body);
  const std::string behind = "behind job " + std::to_string(head) + " (held: paper-end)";
  EXPECT_EQ(posted["state"], "queued");
  EXPECT_EQ(posted["reason"], behind);
  const std::int64_t id = posted["id"];
  EXPECT_EQ(JobById(id)["reason"], behind);
  auto list = client_->Get("/v1/jobs?printer=bar");
  ASSERT_TRUE(list);
  std::string listed;
  const json jobs = json::parse(list->body)["jobs"];
  for (const json& j : jobs)
    if (j["id"].get<std::int64_t>() == id) listed = j["reason"].get<std::string>();
  EXPECT_EQ(listed, behind) << list->body;
  // The head itself keeps its own reason; once it prints, nothing waits.
  EXPECT_EQ(JobById(head)["reason"], "paper-end");
  ASSERT_TRUE(printer_->SetState("fine"));
  ASSERT_TRUE(WaitJob(id, "printed"));
  EXPECT_EQ(JobById(id)["reason"], "");
}

TEST_F(AgentHttp, HostOriginAndTokenAreCheckedBeforeAnyRoute) {
  HttpOptions o;
  o.token = "s3cret-token-0123456789";
  o.allow_origins = {"http://till.example"};
  o.host_names = {"till-pc.local"};
  Start(o);
  const std::string bearer = "Bearer s3cret-token-0123456789";
  const std::string port = std::to_string(http_->port());
  struct Case {
    const char* what;
    std::string host, origin, auth;
    const char* method;
    int status;
    const char* cors;  // the Access-Control-Allow-Origin expected, or ""
  };
  const Case cases[] = {
      {"own address", "127.0.0.1:" + port, "", bearer, "POST", 201, ""},
      {"localhost", "localhost:" + port, "", bearer, "POST", 201, ""},
      {"a given name", "till-pc.local:" + port, "", bearer, "POST", 201, ""},
      {"a rebound name", "evil.example:" + port, "", bearer, "POST", 403, ""},
      {"another port", "127.0.0.1:1", "", bearer, "POST", 403, ""},
      {"no token", "127.0.0.1:" + port, "", "", "POST", 401, ""},
      {"a wrong token", "127.0.0.1:" + port, "", "Bearer s3cret-token-012345678", "POST", 401, ""},
      {"a foreign origin", "127.0.0.1:" + port, "http://evil.example", bearer, "POST", 403, ""},
      {"an allowed origin", "127.0.0.1:" + port, "http://till.example", bearer, "POST", 201, "http://till.example"},
      {"its own origin", "127.0.0.1:" + port, "http://127.0.0.1:" + port, bearer, "POST", 201,
       "http://127.0.0.1:"},
      {"a preflight, no token", "127.0.0.1:" + port, "http://till.example", "", "OPTIONS", 204,
       "http://till.example"},
      {"a foreign preflight", "127.0.0.1:" + port, "http://evil.example", "", "OPTIONS", 403, ""},
  };
  int created = 0;
  for (const Case& c : cases) {
    Raw raw(http_->port());
    ASSERT_TRUE(raw.ok());
    std::string head = std::string(c.method) + " /v1/printers/bar/jobs HTTP/1.1\r\nHost: " + c.host +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: 2\r\nConnection: close\r\n";
    if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
    if (!c.auth.empty()) head += "Authorization: " + c.auth + "\r\n";
    ASSERT_TRUE(raw.Send(head + "\r\nhi"));
    const std::string answer = raw.Read(10000);
    EXPECT_EQ(StatusOf(answer), c.status) << c.what << ": " << answer;
    const bool has_cors = answer.find("Access-Control-Allow-Origin: " + std::string(c.cors)) != std::string::npos;
    if (c.cors[0]) {
      EXPECT_TRUE(has_cors) << c.what << ": " << answer;
    } else {
      EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << c.what;
    }
    if (c.status == 204) {
      EXPECT_NE(answer.find("Idempotency-Key"), std::string::npos) << c.what;
    }
    created += c.status == 201;
  }
  // Only the accepted posts were stored.
  EXPECT_EQ(store_->List("", std::nullopt, 100).size(), static_cast<std::size_t>(created));
}

// With a token, the page's files come without one (a browser opening the
// page has none to send), and everything under /v1 still needs it.
TEST_F(AgentHttp, ThePageIsServedWithoutTheTokenAndTheApiNever) {
  HttpOptions o;
  o.token = "s3cret-token-0123456789";
  o.allow_origins = {"https://till.example"};
  Start(o);
  struct Case {
    const char* method;
    const char* path;
    std::string extra;  // more header lines
    int status;
    bool private_network;  // the answer allows a public page to reach a private address
  };
  const Case cases[] = {
      {"GET", "/", "", 200, false},
      {"GET", "/index.html", "", 200, false},
      {"HEAD", "/app.js", "", 200, false},
      {"GET", "/no-such-file", "", 404, false},
      {"GET", "/v1", "", 401, false},
      {"GET", "/v1/printers", "", 401, false},
      {"GET", "/v1/jobs/1/preview.png", "", 401, false},
      {"GET", "/v1/events", "", 401, false},
      {"POST", "/index.html", "", 401, false},
      {"GET", "/v1/printers", "Authorization: Bearer s3cret-token-0123456789\r\n", 200, false},
      {"OPTIONS", "/v1/printers/bar/jobs",
       "Origin: https://till.example\r\nAccess-Control-Request-Method: POST\r\n"
       "Access-Control-Request-Private-Network: true\r\n",
       204, true},
      {"OPTIONS", "/v1/printers/bar/jobs",
       "Origin: https://till.example\r\nAccess-Control-Request-Method: POST\r\n", 204, false},
  };
  for (const Case& c : cases) {
    Raw raw(http_->port());
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.Send(std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: " + Host() +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n" + c.extra + "\r\n"));
    const std::string answer = raw.Read(10000);
    EXPECT_EQ(StatusOf(answer), c.status) << c.method << " " << c.path << ": " << answer;
    EXPECT_EQ(answer.find("Access-Control-Allow-Private-Network: true") != std::string::npos, c.private_network)
        << c.method << " " << c.path << ": " << answer;
  }
}

// What a till's page may read: every answer to an allowed origin, refusals
// included (a page that cannot read a 401 or a 404 sees only "failed to
// fetch"), and nothing at all for any other origin. Every answer varies by
// Origin, so that a browser's cache never hands one origin's answer, or one
// made for no origin, to another.
TEST_F(AgentHttp, AnAllowedOriginReadsEveryAnswerAndNoOtherOriginAny) {
  HttpOptions o;
  o.token = "s3cret-token-0123456789";
  o.allow_origins = {"https://till.example.com"};
  o.max_body = 1000;
  Start(o);
  const std::string token = "Authorization: Bearer s3cret-token-0123456789\r\n";
  const std::string till = "Origin: https://till.example.com\r\n";
  const std::string evil = "Origin: https://evil.example\r\n";
  const std::string pna = "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Private-Network: true\r\n";
  struct Case {
    const char* what;
    std::string request;  // method and path
    std::string extra;    // more header lines
    int status;
    bool readable;        // Access-Control-Allow-Origin for the till
  };
  const Case cases[] = {
      {"printers", "GET /v1/printers", till + token, 200, true},
      {"no token", "GET /v1/printers", till, 401, true},
      {"an unknown printer", "POST /v1/printers/nosuch/jobs", till + token, 404, true},
      {"an unknown path", "GET /v1/nothing", till + token, 404, true},
      {"a wrong method", "DELETE /v1/printers", till + token, 405, true},
      {"a body over the limit", "POST /v1/printers/bar/jobs", till + token + "Content-Length: 5000\r\n", 413, true},
      {"a private-network preflight", "OPTIONS /v1/printers/bar/jobs", till + pna, 204, true},
      {"the page", "GET /", till, 200, true},
      {"another origin", "GET /v1/printers", evil + token, 403, false},
      {"another origin's preflight", "OPTIONS /v1/printers/bar/jobs", evil + pna, 403, false},
      {"a sandboxed frame", "GET /v1/printers", "Origin: null\r\n" + token, 403, false},
      {"no origin", "GET /v1/printers", token, 200, false},
  };
  for (const Case& c : cases) {
    Raw raw(http_->port());
    ASSERT_TRUE(raw.ok());
    std::string head = c.request + " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n" + c.extra;
    if (c.extra.find("Content-Length") == std::string::npos) head += "Content-Length: 0\r\n";
    ASSERT_TRUE(raw.Send(head + "\r\n"));
    const std::string answer = raw.Read(10000);
    const std::string answer_head = answer.substr(0, answer.find("\r\n\r\n"));
    EXPECT_EQ(StatusOf(answer), c.status) << c.what << ": " << answer;
    EXPECT_EQ(answer_head.find("Access-Control-Allow-Origin: https://till.example.com\r\n") != std::string::npos,
              c.readable)
        << c.what << ": " << answer_head;
    EXPECT_EQ(answer_head.find("Access-Control-Allow-Private-Network") != std::string::npos,
              c.readable && c.request.rfind("OPTIONS", 0) == 0)
        << c.what << ": " << answer_head;
    EXPECT_NE(answer_head.find("Vary: Origin"), std::string::npos) << c.what << ": " << answer_head;
  }
}

TEST_F(AgentHttp, OversizedBodiesAreRefusedWithoutBeingRead) {
  HttpOptions o;
  o.max_body = 1000;
  Start(o);
  // Announced too long: the answer comes before a byte of the body is sent.
  {
    Raw raw(http_->port());
    ASSERT_TRUE(raw.Send("POST /v1/printers/bar/jobs HTTP/1.1\r\nHost: " + Host() +
                         "\r\nContent-Type: application/octet-stream\r\nContent-Length: 1001\r\n\r\n"));
    const std::string answer = raw.Read(10000, "}");
    EXPECT_EQ(StatusOf(answer), 413) << answer;
  }
  // Chunked, so no length to refuse on: refused once it passes the cap.
  {
    Raw raw(http_->port());
    std::string chunks;
    for (int i = 0; i < 3; ++i) chunks += "190\r\n" + std::string(400, 'z') + "\r\n";
    ASSERT_TRUE(raw.Send("POST /v1/printers/bar/jobs HTTP/1.1\r\nHost: " + Host() +
                         "\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks +
                         "0\r\n\r\n"));
    const std::string answer = raw.Read(10000, "}");
    EXPECT_EQ(StatusOf(answer), 413) << answer;
  }
  // At the cap, accepted.
  auto r = PostJob(std::string(1000, 'k'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
  EXPECT_EQ(store_->List("", std::nullopt, 10).size(), 1u);
}

TEST_F(AgentHttp, ASlowOrHugeHeadIsCutAndOthersAreServed) {
  HttpOptions o;
  o.read_timeout_ms = 600;
  o.max_header = 4096;
  Start(o);
  struct Case {
    const char* what;
    int status;
  };
  // A dribbling head: one byte at a time, each well inside the limit of
  // one wait, the whole over the limit of the head.
  Raw slow(http_->port());
  ASSERT_TRUE(slow.ok());
  const std::string head = "GET /v1/health HTTP/1.1\r\nHost: " + Host() + "\r\nX-Slow: " + std::string(200, 's');
  std::string slow_answer;
  for (std::size_t i = 0; i < head.size() && !slow.closed(); ++i) {
    if (!slow.Send(head.substr(i, 1))) break;
    // Another client meanwhile is answered.
    if (i == 3) {
      auto h = client_->Get("/v1/health");
      ASSERT_TRUE(h);
      EXPECT_EQ(h->status, 200);
    }
    slow_answer += slow.Read(50);
    if (!slow_answer.empty()) break;
  }
  slow_answer += slow.Read(5000);
  EXPECT_EQ(StatusOf(slow_answer), 408) << slow_answer;

  const Case huge[] = {{"one long line", 431}, {"many short lines", 431}};
  for (const Case& c : huge) {
    Raw raw(http_->port());
    std::string lines = c.status && std::string(c.what) == "one long line"
                            ? "X-Big: " + std::string(5000, 'a') + "\r\n"
                            : [] {
                                std::string s;
                                for (int i = 0; i < 500; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
                                return s;
                              }();
    raw.Send("GET /v1/health HTTP/1.1\r\nHost: " + Host() + "\r\n" + lines + "\r\n");
    const std::string answer = raw.Read(10000);
    EXPECT_EQ(StatusOf(answer), c.status) << c.what << ": " << answer.substr(0, 200);
    EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << c.what << ": one answer, then the end";
  }
  auto h = client_->Get("/v1/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

TEST_F(AgentHttp, EventsStreamJobChanges) {
  Start();
  Raw stream(http_->port());
  ASSERT_TRUE(stream.Send("GET /v1/events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n"));
  const std::string opened = stream.Read(10000, ": open");
  ASSERT_NE(opened.find("text/event-stream"), std::string::npos) << opened;
  ASSERT_TRUE(Eventually([&] { return events_.subscribers() == 1; }));
  auto r = PostJob("evented");
  ASSERT_TRUE(r);
  const std::int64_t id = json::parse(r->body)["id"];
  std::string seen;
  ASSERT_TRUE(Eventually([&] {
    seen += stream.Read(100);
    return seen.find("\"state\":\"printed\"") != std::string::npos;
  })) << seen;
  // Queued, then sending, then printed, in that order, each a job event.
  const std::string tag = "\"id\":" + std::to_string(id);
  const auto queued = seen.find("\"state\":\"queued\"");
  const auto sending = seen.find("\"state\":\"sending\"");
  const auto printed = seen.find("\"state\":\"printed\"");
  ASSERT_NE(queued, std::string::npos) << seen;
  ASSERT_NE(sending, std::string::npos) << seen;
  EXPECT_LT(queued, sending);
  EXPECT_LT(sending, printed);
  EXPECT_NE(seen.find("event: job\ndata: {"), std::string::npos) << seen;
  EXPECT_NE(seen.find(tag), std::string::npos) << seen;
}

TEST(AgentEventHub, ASubscriberThatFallsBehindIsDroppedAndOthersKeepTheirEvents) {
  EventHub hub(4);
  auto slow = hub.Subscribe();
  auto fast = hub.Subscribe();
  ASSERT_TRUE(slow && fast);
  std::string event;
  for (int i = 0; i < 10; ++i) {
    hub.Publish("job", "{\"n\":" + std::to_string(i) + "}");
    ASSERT_EQ(fast->Next(std::chrono::milliseconds(1000), &event), Subscriber::Wait::Event) << i;
    EXPECT_EQ(event, "event: job\ndata: {\"n\":" + std::to_string(i) + "}\n\n");
  }
  EXPECT_TRUE(slow->dropped());
  EXPECT_EQ(slow->Next(std::chrono::milliseconds(10), &event), Subscriber::Wait::Closed);
  EXPECT_EQ(hub.subscribers(), 1u);
  EXPECT_EQ(fast->Next(std::chrono::milliseconds(10), &event), Subscriber::Wait::Timeout);
  hub.Close();
  EXPECT_EQ(fast->Next(std::chrono::milliseconds(1000), &event), Subscriber::Wait::Closed);
  EXPECT_EQ(hub.Subscribe(), nullptr);
}

TEST_F(AgentHttp, PreviewIsAPngAsWideAsThePaper) {
  Start();
  auto r = PostJob("Hello, preview\n\x1d\x56\x00");
  ASSERT_TRUE(r);
  const std::int64_t id = json::parse(r->body)["id"];
  auto p = client_->Get(("/v1/jobs/" + std::to_string(id) + "/preview.png").c_str());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->status, 200) << p->body;
  EXPECT_EQ(p->get_header_value("Content-Type"), "image/png");
  ASSERT_GT(p->body.size(), 24u);
  EXPECT_EQ(p->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto* ihdr = reinterpret_cast<const unsigned char*>(p->body.data() + 16);
  const unsigned width = (ihdr[0] << 24) | (ihdr[1] << 16) | (ihdr[2] << 8) | ihdr[3];
  EXPECT_EQ(width, 576u);
}

TEST_F(AgentHttp, PrintersShowTheirStatusInWordsAndTheirQueue) {
  ASSERT_NE(printer_, nullptr);
  ASSERT_TRUE(printer_->SetState("paper-end"));
  Start();
  PostJob("one");
  PostJob("two");
  json bar;
  ASSERT_TRUE(Eventually([&] {
    auto r = client_->Get("/v1/printers");
    if (!r || r->status != 200) return false;
    bar = json::parse(r->body)["printers"][0];
    return bar["state"] == "held";
  })) << bar.dump();
  EXPECT_EQ(bar["name"], "bar");
  EXPECT_EQ(bar["address"], printer_->address() + ":9100");
  EXPECT_EQ(bar["reason"], "paper-end");
  EXPECT_EQ(bar["queued"], 2);
  EXPECT_EQ(bar["status"]["hex"], "16000C00");
  EXPECT_EQ(bar["status"]["online"], true);
  EXPECT_EQ(bar["status"]["flags"], json::array({"paper end"}));
  EXPECT_TRUE(bar["status"]["last_answer"].is_string());
  auto h = client_->Get("/v1/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(json::parse(h->body)["ok"], true);
}

}  // namespace
}  // namespace orvan::agent
