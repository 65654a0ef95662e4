// orvanprn cloud-print: a job posted to orvan-dispatch for a shop's
// printer, and followed until the shop reports the state waited for. The
// post carries an idempotency key, so a post whose answer was lost is
// simply made again; every wait is bounded by --timeout.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "common.h"
#include "input_file.h"

namespace orvanprn {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kExitEnded = 1;      // the job ended failed, rejected, expired or canceled
constexpr int kExitRefused = 2;    // the dispatcher refused it (4xx)
constexpr int kExitUnreached = 3;  // no dispatcher, or the timeout passed

std::string RandomKey() {
  std::random_device device;
  std::string key = "cloud-print-";
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    const unsigned v = device();
    for (int n = 0; n < 4; ++n) key += kHex[(v >> (n * 4)) & 15];
  }
  return key;
}

// A path segment: everything but the unreserved characters escaped.
std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool ReadWhole(const std::string& path, std::string* data, std::string* why) {
  InputFile in;
  if (!in.Open(path, why)) return false;
  if (in.is_directory()) {
    *why = "a folder";
    return false;
  }
  char block[64 * 1024];
  for (;;) {
    const long n = in.Read(block, sizeof block, why);
    if (n < 0) return false;
    if (n == 0) return true;
    data->append(block, static_cast<std::size_t>(n));
  }
}

// Where the job is against what is waited for.
enum class Reached { No, Yes, Ended };

Reached Judge(const std::string& state, const std::string& wait) {
  if (state == "failed" || state == "rejected" || state == "expired" || state == "canceled") return Reached::Ended;
  if (state == "printed") return Reached::Yes;
  if (wait == "queued" && (state == "queued" || state == "held" || state == "sending")) return Reached::Yes;
  return Reached::No;
}

// httplib's errors by name ("Connection"), in words.
std::string ErrorWords(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "no connection could be made (refused: nothing listens there; or no answer from the host)";
    case httplib::Error::ConnectionTimeout:
      return "the connection was not made within 5 s";
    case httplib::Error::Read:
      return "the connection broke, or went quiet, before the whole answer came";
    case httplib::Error::Write:
      return "the connection broke while the job was sent";
    case httplib::Error::SSLConnection:
      return "the TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "the CA certificates could not be loaded";
    case httplib::Error::SSLServerVerification:
      return "the server's certificate was not accepted";
    case httplib::Error::Canceled:
      return "the request was canceled";
    default:
      return "the request failed (" + httplib::to_string(error) + ")";
  }
}

class CloudPrint : public Command {
 public:
  const char* Name() const override { return "cloud-print"; }
  const char* Synopsis() const override {
    return "--dispatch URL --shop S --printer P (FILE|--receipt FILE.json) [--key K] [--wait printed|queued]\n"
           "      [--timeout S] [--expires T] [--token-file FILE] [--quiet]";
  }
  const char* Description() const override {
    return "      Post FILE (raw bytes; - for standard input) or a receipt to orvan-dispatch\n"
           "      for shop S's printer P, and follow it until the shop reports it printed\n"
           "      (or queued: the shop has it). Prints \"key K\" first (a random key when\n"
           "      --key is not given), then the job's last record as JSON; each change\n"
           "      of its state (held, with why) goes to standard error unless --quiet.\n"
           "      Exit 1 when it ended failed, rejected, expired or canceled, 2 when the\n"
           "      dispatcher refused it, 3 when it cannot be reached or --timeout (60)\n"
           "      passed.\n";
  }
  int Order() const override { return 70; }

  void Define(CLI::App& app) override {
    app.add_option("--dispatch", dispatch_);
    app.add_option("--shop", shop_);
    app.add_option("--printer", printer_);
    app.add_option("--receipt", receipt_);
    app.add_option("--key", key_);
    app.add_option("--wait", wait_);
    app.add_option("--timeout", timeout_s_);
    app.add_option("--expires", expires_);
    app.add_option("--token-file", token_file_);
    app.add_flag("--quiet", quiet_);
    app.add_option("FILE", operands_);
  }

  int Run() override {
    if (dispatch_.empty()) return UsageError("cloud-print: missing --dispatch URL");
    if (!ValidName(shop_)) return UsageError("cloud-print: --shop is 1 to 64 letters, digits, '-', '_' or '.'");
    if (!ValidName(printer_)) return UsageError("cloud-print: --printer is 1 to 64 letters, digits, '-', '_' or '.'");
    if (wait_ != "printed" && wait_ != "queued") return UsageError("cloud-print: --wait is printed or queued");
    if (timeout_s_ < 1 || timeout_s_ > kMaxLimitSeconds) return UsageError("cloud-print: --timeout is 1 or more seconds");
    if (operands_.size() > 1) return UsageError("cloud-print: too many arguments");
    if (operands_.empty() == receipt_.empty())
      return UsageError("cloud-print: give a FILE or --receipt FILE.json, not both or neither");
    const bool http = dispatch_.rfind("http://", 0) == 0, https = dispatch_.rfind("https://", 0) == 0;
    std::string base = dispatch_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if ((!http && !https) || base.find('/', https ? 8 : 7) != std::string::npos)
      return UsageError("cloud-print: --dispatch is http://HOST:PORT or https://HOST:PORT, not " + dispatch_);
    std::string token;
    if (!token_file_.empty()) {
      std::string why;
      if (!ReadWhole(token_file_, &token, &why)) {
        std::fprintf(stderr, "orvanprn: cloud-print: cannot read %s: %s\n", token_file_.c_str(), why.c_str());
        return kExitLocal;
      }
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    }
    const std::string path = receipt_.empty() ? operands_[0] : receipt_;
    std::string body, why;
    if (!ReadWhole(path, &body, &why)) {
      std::fprintf(stderr, "orvanprn: cloud-print: cannot read %s: %s\n", path.c_str(), why.c_str());
      return kExitLocal;
    }
    const std::string key = key_.empty() ? RandomKey() : key_;
    // First, so that a script has the key even if what follows fails.
    std::printf("key %s\n", key.c_str());
    std::fflush(stdout);

    const auto deadline = Clock::now() + std::chrono::seconds(timeout_s_);
    httplib::Client client(base);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(10));
    client.set_write_timeout(std::chrono::seconds(10));
    httplib::Headers headers = {{"Idempotency-Key", key}};
    if (!expires_.empty()) headers.emplace("Expires", expires_);
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const std::string type = receipt_.empty() ? "application/octet-stream" : "application/json";
    const std::string jobs = "/v1/shops/" + shop_ + "/printers/" + printer_ + "/jobs";
    const std::string job_path = "/v1/shops/" + shop_ + "/jobs/" + Escape(key);

    // The post, made again (the key makes it the same job) while the
    // dispatcher cannot be reached or cannot store it, until the timeout.
    std::string last_error;
    json job;
    for (int attempt = 0;; ++attempt) {
      const httplib::Result r = client.Post(jobs, headers, body, type);
      if (r && r->status >= 400 && r->status < 500) {
        std::fprintf(stderr, "orvanprn: cloud-print: the dispatcher refused the job (%d): %s\n", r->status,
                     ErrorText(r->body).c_str());
        return kExitRefused;
      }
      if (r && (r->status == 200 || r->status == 201)) {
        job = json::parse(r->body, nullptr, false);
        break;
      }
      last_error = "the dispatcher at " + base +
                   (r ? " answered " + std::to_string(r->status) + ": " + ErrorText(r->body)
                      : " cannot be reached: " + ErrorWords(r.error()));
      if (!Pause(deadline, attempt)) return Unreached(last_error);
    }
    std::string said;
    for (int attempt = 0;; ++attempt) {
      if (job.is_object() && job.contains("state") && job["state"].is_string()) {
        Tell(key, job, &said);
        switch (Judge(job["state"].get<std::string>(), wait_)) {
          case Reached::Yes:
            std::printf("%s\n", job.dump().c_str());
            return kExitOk;
          case Reached::Ended:
            std::printf("%s\n", job.dump().c_str());
            std::fprintf(stderr, "orvanprn: cloud-print: the job ended %s%s\n", job["state"].get<std::string>().c_str(),
                         job.value("reason", "").empty() ? "" : (" (" + job.value("reason", "") + ")").c_str());
            return kExitEnded;
          case Reached::No:
            break;
        }
      }
      if (!Pause(deadline, attempt)) {
        if (job.is_object()) std::printf("%s\n", job.dump().c_str());
        const std::string state = job.is_object() ? job.value("state", std::string("?")) : "unknown";
        return Unreached("the job is " + state + " after " + std::to_string(timeout_s_) + " s" +
                         (state == "pending" ? ShopWords(client, token) : ""));
      }
      httplib::Headers get_headers;
      if (!token.empty()) get_headers.emplace("Authorization", "Bearer " + token);
      const httplib::Result r = client.Get(job_path, get_headers);
      if (r && r->status == 200) {
        const json fresh = json::parse(r->body, nullptr, false);
        if (fresh.is_object()) job = fresh;
      } else if (r && r->status >= 400 && r->status < 500) {
        std::fprintf(stderr, "orvanprn: cloud-print: the dispatcher refused to show the job (%d): %s\n", r->status,
                     ErrorText(r->body).c_str());
        return kExitRefused;
      }
    }
  }

 private:
  // Each change of the job's state and reason, as it comes.
  void Tell(const std::string& key, const json& job, std::string* said) const {
    const std::string state = job.value("state", std::string());
    const std::string reason = job.value("reason", std::string());
    const std::string line = state + (reason.empty() ? "" : " (" + reason + ")");
    if (line == *said) return;
    *said = line;
    if (!quiet_) std::fprintf(stderr, "orvanprn: cloud-print: job %s %s\n", key.c_str(), line.c_str());
  }

  // Why a job stays pending, as far as the dispatcher's view of the shop
  // tells: a shop it never heard from is most often a name mistyped, or an
  // agent not connected.
  std::string ShopWords(httplib::Client& client, const std::string& token) const {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const httplib::Result r = client.Get("/v1/shops", headers);
    if (!r || r->status != 200) return "";
    const json doc = json::parse(r->body, nullptr, false);
    if (!doc.is_object() || !doc.contains("shops") || !doc["shops"].is_array()) return "";
    for (const json& shop : doc["shops"]) {
      if (!shop.is_object() || shop.value("shop", std::string()) != shop_) continue;
      if (shop.contains("online") && shop["online"].is_boolean()) {
        if (shop["online"].get<bool>()) return "";
        const std::string seen = shop.contains("seen") && shop["seen"].is_string() ? shop["seen"].get<std::string>() : "";
        return ": shop " + shop_ + " is offline" + (seen.empty() ? "" : " (last heard from " + seen + ")");
      }
      break;
    }
    return ": the dispatcher has never seen shop " + shop_ +
           " online (is the name right, and is its agent connected to the broker with --shop " + shop_ + "?)";
  }

  static std::string ErrorText(const std::string& body) {
    const json doc = json::parse(body, nullptr, false);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) return doc["error"].get<std::string>();
    return body.substr(0, 200);
  }

  // Waits before the next try: 100 ms, growing to 1 s. False once the
  // deadline has passed.
  static bool Pause(Clock::time_point deadline, int attempt) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto wait = std::chrono::milliseconds(std::min(1000, 100 << std::min(attempt, 4)));
    std::this_thread::sleep_for(std::min<Clock::duration>(wait, deadline - now));
    return true;
  }

  static int Unreached(const std::string& why) {
    std::fprintf(stderr, "orvanprn: cloud-print: %s\n", why.c_str());
    return kExitUnreached;
  }

  std::string dispatch_, shop_, printer_, receipt_, key_, wait_ = "printed", expires_, token_file_;
  std::int32_t timeout_s_ = 60;
  bool quiet_ = false;
  std::vector<std::string> operands_;
};

const Registration<CloudPrint> kRegistered;

}  // namespace
}  // namespace orvanprn
