/*
 * Starts simulators for tests and ties signal handlers, a signal-sending thread and a removed
 * route to the lifetime of objects. The two signal classes count in file-level atomics, because a
 * handler receives no object pointer. A second object of the same class therefore resets and
 * shares the first one's count.
 */
#include "test_support.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>
#include <utility>

namespace orvan::test {

std::unique_ptr<sim::PrinterSim> StartSim(sim::Config config) {
  auto s = std::make_unique<sim::PrinterSim>(std::move(config));
  std::string error;
  if (!s->Start(&error)) {
    ADD_FAILURE() << "simulator did not start: " << error;
    return nullptr;
  }
  return s;
}

namespace {
std::atomic<int> g_sigpipes{0};
std::atomic<int> g_storm_hits{0};
void OnSigpipe(int) { g_sigpipes.fetch_add(1); }
void OnStorm(int) { g_storm_hits.fetch_add(1); }
}  // namespace

SigpipeCounter::SigpipeCounter() {
  g_sigpipes = 0;
  struct sigaction sa = {};
  sa.sa_handler = OnSigpipe;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

SigpipeCounter::~SigpipeCounter() { signal(SIGPIPE, SIG_DFL); }

int SigpipeCounter::count() const { return g_sigpipes.load(); }

struct SignalStorm::Impl {
  std::atomic<bool> stop{false};
  std::thread sender;
};

SignalStorm::SignalStorm(int interval_ms) : impl_(new Impl) {
  g_storm_hits = 0;
  struct sigaction sa = {};
  sa.sa_handler = OnStorm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted calls return EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  // Taken here, in the constructing thread; inside the lambda, pthread_self() would name the
  // sender itself.
  const pthread_t target = pthread_self();
  impl_->sender = std::thread([this, target, interval_ms] {
    while (!impl_->stop) {
      pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
  });
}

SignalStorm::~SignalStorm() {
  // The sender must be joined before the handler goes. Ignoring SIGUSR1 afterwards, rather than
  // restoring the default, keeps a late signal from ending the process.
  impl_->stop = true;
  impl_->sender.join();
  signal(SIGUSR1, SIG_IGN);
}

int SignalStorm::delivered() const { return g_storm_hits.load(); }

RouteRemoved::RouteRemoved(std::string route) : route_(std::move(route)) {
  removed_ = std::system(("ip route del " + route_ + " >/dev/null 2>&1").c_str()) == 0;
}

RouteRemoved::~RouteRemoved() {
  // A route that was never taken out must not be added.
  if (!removed_) return;
  if (std::system(("ip route add " + route_ + " >/dev/null 2>&1").c_str()) != 0)
    ADD_FAILURE() << "could not put back the route " << route_;
}

sim::Config StalledPrinter() {
  sim::Config c;
  c.print_mode = sim::PrintMode::StallHandshake;
  c.serve_status = false;
  c.serve_info = false;
  return c;
}

}  // namespace orvan::test
