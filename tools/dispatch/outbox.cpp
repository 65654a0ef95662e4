#include "outbox.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_protocol.h"
#include "metrics.h"

namespace orvan::dispatch {

using json = nlohmann::json;

bool ParseStateRecord(const std::string& payload, StateRecord* record, std::string* why) {
  cloud::StateMessage m;
  if (!cloud::ParseStateMessage(payload, &m, why)) return false;
  StateRecord r;
  if (m.key.empty()) {
    *why = "no key";
    return false;
  }
  if (!ParseState(m.state, &r.state) || r.state == State::Pending) {
    *why = "no state a shop reports: " + m.state;
    return false;
  }
  r.key = m.key;
  r.reason = m.reason;
  if (!m.printer.empty()) r.printer = m.printer;
  // A job the shop never stored (rejected, or expired on arrival) has no
  // id, attempts or copies of its own there.
  if (m.id) {
    r.id = m.id;
    r.attempts = m.attempts;
    r.sent_once = m.sent_once;
  }
  if (m.updated_ms > 0) r.updated_ms = m.updated_ms;
  *record = r;
  return true;
}

std::optional<std::uint32_t> ExpiryInterval(std::optional<std::int64_t> expires_ms, std::int64_t now_ms) {
  if (!expires_ms) return std::nullopt;
  const std::int64_t left = *expires_ms - now_ms;
  if (left <= 1000) return 1;
  const std::int64_t seconds = (left + 999) / 1000;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(seconds, 0xFFFFFFFFll));
}

Outbox::Outbox(Store& store, Shops& shops, OutboxOptions options, PublishFn publish,
               std::function<void(const std::string&)> on_shop)
    : store_(store), shops_(shops), options_(options), publish_(std::move(publish)), on_shop_(std::move(on_shop)) {}

Outbox::~Outbox() { Stop(); }

void Outbox::Start() {
  thread_ = std::thread([this] { Loop(); });
  inbox_thread_ = std::thread([this] { InboxLoop(); });
}

void Outbox::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(inbox_mu_);
    inbox_stop_ = true;
  }
  inbox_cv_.notify_all();
  handled_cv_.notify_all();
  if (inbox_thread_.joinable()) inbox_thread_.join();
}

void Outbox::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

void Outbox::Connected(bool up) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = up;
  }
  if (up) store_.AllDueNow(NowMs(), true);
  Wake();
}

std::uint64_t Outbox::publishes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return publishes_;
}

std::uint64_t Outbox::refused_records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

void Outbox::OnMessage(const std::string& topic, const std::string& payload) {
  {
    std::lock_guard<std::mutex> lock(inbox_mu_);
    inbox_.emplace_back(topic, payload);
    ++received_;
  }
  inbox_cv_.notify_one();
}

void Outbox::Drain() {
  std::unique_lock<std::mutex> lock(inbox_mu_);
  const std::uint64_t target = received_;
  handled_cv_.wait(lock, [&] { return handled_ >= target || inbox_stop_; });
}

void Outbox::InboxLoop() {
  for (;;) {
    std::vector<std::pair<std::string, std::string>> messages;
    {
      std::unique_lock<std::mutex> lock(inbox_mu_);
      inbox_cv_.wait(lock, [&] { return inbox_stop_ || !inbox_.empty(); });
      if (inbox_.empty()) return;
      messages.swap(inbox_);
    }
    Handle(messages);
    {
      std::lock_guard<std::mutex> lock(inbox_mu_);
      handled_ += messages.size();
    }
    handled_cv_.notify_all();
  }
}

void Outbox::Handle(std::vector<std::pair<std::string, std::string>>& messages) {
  // The state records between two presence messages go in one commit; a
  // presence message is handled in its place among them, so that the jobs
  // a shop reported before it came online are not published again.
  std::vector<std::pair<std::string, StateRecord>> records;
  std::uint64_t refused = 0;
  auto flush = [&] {
    if (records.empty()) return;
    for (Applied a : store_.ApplyAll(records, NowMs()))
      if (a == Applied::StoreError) ++refused;
    records.clear();
  };
  for (const auto& [topic, payload] : messages) {
    cloud::Topic t;
    if (!cloud::ParseTopic(topic, &t)) continue;
    const std::int64_t now = NowMs();
    switch (t.kind) {
      case cloud::TopicKind::States: {
        StateRecord record;
        std::string why;
        if (ParseStateRecord(payload, &record, &why)) {
          records.emplace_back(t.shop, record);
        } else {
          ++refused;
        }
        break;
      }
      case cloud::TopicKind::Agent:
        flush();
        // Every word that the agent is online counts, not only a change: an
        // agent back after the broker was killed says online again, its
        // will never sent, and may have missed what came meanwhile.
        if (shops_.SetPresence(t.shop, payload, now) && store_.DueNow(t.shop, now, true) > 0) Wake();
        on_shop_(t.shop);
        break;
      case cloud::TopicKind::Status:
        shops_.SetStatus(t.shop, t.printer, payload, now);
        on_shop_(t.shop);
        break;
      case cloud::TopicKind::Jobs:
        break;
    }
  }
  flush();
  if (refused) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_ += refused;
  }
}

void Outbox::PublishDue() {
  for (;;) {
    const std::int64_t now = NowMs();
    store_.ExpireDue(now);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!connected_ || stop_) return;
    }
    const std::vector<Job> due = store_.Due(now, options_.batch);
    std::vector<Publish> done;
    for (const Job& job : due) {
      std::string message;
      if (!store_.Message(job.id, &message)) continue;
      if (!publish_(cloud::JobsTopic(job.shop, job.printer), message, ExpiryInterval(job.expires_ms, now))) break;
      CountRepublish(options_.metrics, job.publishes);
      Publish p;
      p.id = job.id;
      p.at_ms = now;
      p.next_ms = now + Backoff(job.publishes + 1, options_.first_ms, options_.max_ms);
      done.push_back(p);
    }
    store_.RecordPublishes(done);
    {
      std::lock_guard<std::mutex> lock(mu_);
      publishes_ += done.size();
    }
    // A full batch may have more behind it; a short one, or one the client
    // would not take, ends the round.
    if (due.size() < static_cast<std::size_t>(options_.batch) || done.size() < due.size()) return;
  }
}

void Outbox::Loop() {
  for (;;) {
    PublishDue();
    const std::int64_t now = NowMs();
    // At most a second between rounds: a publish the client refused is
    // tried again, and the clock of expiry keeps moving.
    std::int64_t wait = 1000;
    if (const auto next = store_.NextWake()) wait = std::clamp<std::int64_t>(*next - now, 0, 1000);
    std::unique_lock<std::mutex> lock(mu_);
    // Offline, nothing can go out: only the expiry clock runs, each second.
    if (!connected_) wait = 1000;
    wake_.wait_for(lock, std::chrono::milliseconds(wait), [&] { return stop_ || woken_; });
    if (stop_) return;
    woken_ = false;
  }
}

}  // namespace orvan::dispatch
