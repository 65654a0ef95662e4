// Server-sent events: every job and printer change goes to each open
// /v1/events stream. A subscriber that falls behind by more than its queue
// holds is dropped, not waited for: a stalled dashboard must never slow the
// committer or a printer's worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Response;
}

namespace orvan::service {

class Subscriber {
 public:
  enum class Wait { Event, Timeout, Closed };
  // The next event text, ready to write ("event: job\ndata: {...}\n\n"), or
  // why there is none within LIMIT.
  Wait Next(std::chrono::milliseconds limit, std::string* event);
  bool dropped() const;

 private:
  friend class EventHub;
  explicit Subscriber(std::size_t capacity) : capacity_(capacity) {}
  // False when the queue was full and the subscriber is now dropped.
  bool Push(const std::string& event);
  void Close();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool dropped_ = false;
};

class EventHub {
 public:
  explicit EventHub(std::size_t queue_capacity = 1024, std::size_t max_subscribers = 64)
      : capacity_(queue_capacity), max_subscribers_(max_subscribers) {}
  // Null when the hub is closed or already serves max_subscribers.
  std::shared_ptr<Subscriber> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  // TYPE is "job" or "printer"; DATA one line of JSON.
  void Publish(const std::string& type, const std::string& data);
  // Ends every stream (shutdown); later subscriptions are refused.
  void Close();
  std::size_t subscribers() const;

 private:
  const std::size_t capacity_, max_subscribers_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  bool closed_ = false;
};

// Answers RES with a /v1/events stream from HUB: an opening line at once,
// each event as it comes, a ping after 15 s of quiet. A stream to a client
// that has gone ends within a second, freeing its thread. 503 when HUB
// takes no more streams.
void ServeEvents(EventHub& hub, httplib::Response& res);

}  // namespace orvan::service
