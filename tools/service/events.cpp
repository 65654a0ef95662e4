#include "events.h"

#include <algorithm>

#include <httplib.h>

#include "http_connection.h"

namespace orvan::service {

Subscriber::Wait Subscriber::Next(std::chrono::milliseconds limit, std::string* event) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit, [&] { return closed_ || !queue_.empty(); });
  // What was queued before a drop is not sent: the stream ends, and the
  // client reconnects and reloads the state instead of trusting a gap.
  if (dropped_ || (closed_ && queue_.empty())) return Wait::Closed;
  if (queue_.empty()) return Wait::Timeout;
  *event = std::move(queue_.front());
  queue_.pop_front();
  return Wait::Event;
}

bool Subscriber::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

bool Subscriber::Push(const std::string& event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (queue_.size() >= capacity_) {
      dropped_ = true;
      closed_ = true;
      queue_.clear();
    } else {
      queue_.push_back(event);
    }
  }
  cv_.notify_all();
  return !dropped();
}

void Subscriber::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<Subscriber> EventHub::Subscribe() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || subscribers_.size() >= max_subscribers_) return nullptr;
  std::shared_ptr<Subscriber> s(new Subscriber(capacity_));
  subscribers_.push_back(s);
  return s;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard<std::mutex> lock(mu_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
}

void EventHub::Publish(const std::string& type, const std::string& data) {
  const std::string event = "event: " + type + "\ndata: " + data + "\n\n";
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subscribers_.begin();
  while (it != subscribers_.end()) {
    if ((*it)->Push(event)) {
      ++it;
    } else {
      it = subscribers_.erase(it);
    }
  }
}

void EventHub::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (auto& s : subscribers_) s->Close();
  subscribers_.clear();
}

std::size_t EventHub::subscribers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribers_.size();
}

void ServeEvents(EventHub& hub, httplib::Response& res) {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<Subscriber> sub = hub.Subscribe();
  if (!sub) return AnswerError(res, 503, "too many event streams");
  res.set_header("Cache-Control", "no-store");
  auto last_write = std::make_shared<Clock::time_point>(Clock::now());
  auto started = std::make_shared<bool>(false);
  EventHub* events = &hub;
  res.set_chunked_content_provider(
      "text/event-stream",
      [sub, last_write, started](std::size_t, httplib::DataSink& sink) {
        if (!*started) {
          // Sent at once, so the client knows the stream is open before
          // the first change.
          *started = true;
          const std::string hello = "retry: 2000\n: open\n\n";
          return sink.write(hello.data(), hello.size());
        }
        // Each call waits at most a second, so a client that has gone is
        // noticed within one and its thread freed.
        std::string event;
        switch (sub->Next(std::chrono::milliseconds(1000), &event)) {
          case Subscriber::Wait::Event:
            *last_write = Clock::now();
            return sink.write(event.data(), event.size());
          case Subscriber::Wait::Closed:
            sink.done();
            return true;
          case Subscriber::Wait::Timeout:
            break;
        }
        if (!sink.is_writable()) return false;
        if (Clock::now() - *last_write >= std::chrono::seconds(15)) {
          *last_write = Clock::now();
          const std::string ping = ": ping\n\n";
          return sink.write(ping.data(), ping.size());
        }
        return true;
      },
      [events, sub](bool) { events->Unsubscribe(sub); });
}

}  // namespace orvan::service
