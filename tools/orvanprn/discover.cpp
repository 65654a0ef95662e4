// orvanprn discover: one broadcast, then every printer that answers within
// the wait, with its two manufacturer texts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "OrvanPrint.h"
#include "command.h"
#include "common.h"
#include "info_query.h"

namespace orvanprn {
namespace {

constexpr std::int32_t kWaitDefault = 3;
constexpr std::int32_t kInfoLimit = 3;  // each found printer has just answered
constexpr unsigned kAskersAtMost = 32;

// Shows on a terminal that discovery is listening, how many have answered
// and how long it still listens.
class Progress {
 public:
  Progress(bool enabled, std::string where, std::int32_t wait_s)
      : enabled_(enabled), where_(std::move(where)), end_(std::chrono::steady_clock::now() + std::chrono::seconds(wait_s)) {
    if (!enabled_) return;
    Draw();
    ticker_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!done_) {
        wake_.wait_for(lock, std::chrono::milliseconds(250));
        if (!done_) DrawLocked();
      }
    });
  }
  ~Progress() { Finish(); }

  void Found(int count) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mu_);
    count_ = count;
    DrawLocked();
  }

  void Finish() {
    if (!enabled_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      done_ = true;
      wake_.notify_all();
    }
    ticker_.join();
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }

 private:
  void Draw() {
    std::lock_guard<std::mutex> lock(mu_);
    DrawLocked();
  }
  void DrawLocked() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    const long s = std::max<long>(0, static_cast<long>((left.count() + 999) / 1000));
    std::fprintf(stderr, "\r\033[Klistening on %s: %d answered, %ld s left", where_.c_str(), count_, s);
    std::fflush(stderr);
  }

  bool enabled_;
  std::string where_;
  std::chrono::steady_clock::time_point end_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::thread ticker_;
  bool done_ = false;
  int count_ = 0;
};

struct Found {
  std::vector<std::string> addresses;
  Progress* progress;
};

void ORVAN_CALL OnFound(const char* address, void* context) {
  auto* found = static_cast<Found*>(context);
  found->addresses.emplace_back(address);
  found->progress->Found(static_cast<int>(found->addresses.size()));
}

// Each printer's texts, several asked at once: silent ones cost their limit
// once, not once each.
std::vector<InfoResult> AskAll(const std::vector<std::string>& addresses) {
  std::vector<InfoResult> infos(addresses.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> askers;
  const std::size_t n = std::min<std::size_t>(addresses.size(), kAskersAtMost);
  for (std::size_t t = 0; t < n; ++t) {
    askers.emplace_back([&] {
      for (std::size_t i; (i = next++) < addresses.size();) infos[i] = QueryInfo(addresses[i], kInfoLimit);
    });
  }
  for (auto& t : askers) t.join();
  return infos;
}

class Discover : public Command {
 public:
  const char* Name() const override { return "discover"; }
  const char* Synopsis() const override { return "[--broadcast ADDR] [--wait S] [--json]"; }
  const char* Description() const override {
    return "      Broadcast the device-information request, listen for --wait seconds\n"
           "      (default 3) and list every printer that answered, with its two\n"
           "      manufacturer texts. The default broadcast address is 255.255.255.255;\n"
           "      --broadcast sends the same request to another one, such as a subnet's\n"
           "      or 127.255.255.255 for simulators on loopback. On a terminal, progress\n"
           "      is shown on standard error. Exit status 3 when no printer answers.\n";
  }
  int Order() const override { return 10; }
  bool TakesOperands() const override { return false; }

  void Define(CLI::App& app) override {
    broadcast_option_ = app.add_option("--broadcast", broadcast_)->type_name("ADDR");
    AddLimit(app, "--wait", &wait_s_);
    app.add_flag("--json", json_);
  }

  int Run() override {
    const bool given = broadcast_option_->count() > 0;
    const std::string target = given ? broadcast_ : "255.255.255.255";
    const std::int32_t wait_s = wait_s_ > 0 ? wait_s_ : kWaitDefault;
    const std::string where = Where(target, 3000);
    const bool terminal = StderrIsTerminal();

    Progress progress(terminal, where, wait_s);
    Found found{{}, &progress};
    int count = 0;
    const int error = orvan_discover(given ? target.c_str() : nullptr, wait_s * 1000, OnFound, &found, &count);
    progress.Finish();
    if (error == ORVAN_E_ADDRESS) return UsageError("discover: " + target + " is not an IPv4 address");

    // Sorted by address, so that a fleet reads the same every time.
    std::vector<std::string> addresses = found.addresses;
    std::stable_sort(addresses.begin(), addresses.end(), AddressBefore);
    const std::vector<InfoResult> infos = AskAll(addresses);

    if (json_) {
      nlohmann::ordered_json j;
      j["broadcast"] = Utf8Text(target);
      j["printers"] = nlohmann::ordered_json::array();
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        nlohmann::ordered_json p;
        p["address"] = Utf8Text(addresses[i]);
        if (infos[i].error == ORVAN_OK) {
          p["first"] = Utf8Text(infos[i].first);
          p["second"] = Utf8Text(infos[i].second);
        } else {
          p["error"] = ExplainInfo(infos[i].error, addresses[i], kInfoLimit).message;
        }
        j["printers"].push_back(p);
      }
      std::printf("%s\n", j.dump().c_str());
    } else {
      std::size_t width = 15, width1 = 0;
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        width = std::max(width, Printable(addresses[i]).size());
        width1 = std::max(width1, Printable(infos[i].first).size());
      }
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string shown = addresses[i].empty() ? "(empty)" : Printable(addresses[i]);
        if (infos[i].error == ORVAN_OK) {
          std::printf("%-*s  %-*s  %s\n", static_cast<int>(width), shown.c_str(), static_cast<int>(width1),
                      Printable(infos[i].first).c_str(), Printable(infos[i].second).c_str());
        } else {
          std::printf("%-*s  (no information)\n", static_cast<int>(width), shown.c_str());
          std::fflush(stdout);
          std::fprintf(stderr, "orvanprn: discover: info: %s\n",
                       ExplainInfo(infos[i].error, addresses[i], kInfoLimit).message.c_str());
        }
      }
    }
    std::fflush(stdout);
    if (terminal)
      std::fprintf(stderr, "%zu printer%s answered\n", addresses.size(), addresses.size() == 1 ? "" : "s");

    if (error != ORVAN_OK) {
      // What was found until the failure is shown above.
      Call call;
      call.address = target;
      call.port = 3000;
      call.datagram = true;
      call.reply_s = wait_s;
      Failure f = Explain(error, call);
      if (count > 0)
        f.message += "; discovery stopped after " + std::to_string(count) + " printer" + (count == 1 ? "" : "s");
      return Fail("discover", f);
    }
    if (addresses.empty()) {
      std::fprintf(stderr, "orvanprn: discover: no printer answered on %s within %d s\n", where.c_str(),
                   static_cast<int>(wait_s));
      return kExitNoAnswer;
    }
    return kExitOk;
  }

 private:
  std::string broadcast_;
  CLI::Option* broadcast_option_ = nullptr;
  std::int32_t wait_s_ = kWaitDefault;
  bool json_ = false;
};

const Registration<Discover> kRegistered;

}  // namespace
}  // namespace orvanprn
