#include "cloud.h"
#include "waiting.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cloud_protocol.h"
#include "http.h"
#include "intake.h"
#include "job_keys.h"
#include "job_signature.h"
#include "metrics.h"
#include "mqtt_client.h"
#include "platform.h"

namespace orvan::agent {
namespace platform = service::platform;
namespace {

// Job messages waiting for the intake. Past this the network thread waits
// for room: the broker then holds the rest, rather than the agent's memory.
constexpr std::size_t kInboxLimit = 4096;
// The unacknowledged states published again at each connection, at most.
constexpr int kRepublishLimit = 100000;
// How long a clean stop waits for the broker's answers.
constexpr int kStopWaitMs = 3000;

cloud::StateMessage StateOf(const Job& job) {
  cloud::StateMessage s;
  s.key = job.idempotency_key.value_or("");
  s.printer = job.printer;
  s.id = job.id;
  s.state = StateName(job.state);
  s.reason = job.reason;
  s.attempts = job.attempts;
  s.sent_once = job.sent_once;
  s.updated_ms = job.updated_ms;
  return s;
}

}  // namespace

struct CloudLink::Impl {
  Store& store;
  Delivery& delivery;
  CloudOptions options;
  std::unique_ptr<mqtt::Client> client;
  std::string states_topic;
  std::vector<std::string> printer_names;
  cloud::TrustedKeys trust;
  cloud::IntakeRules rules;

  // The intake: job messages as they came, for the thread that checks and
  // stores them (the network thread must not wait for a commit).
  std::mutex in_mu;
  std::condition_variable in_cv, in_room;
  std::deque<std::pair<std::string, std::string>> inbox;
  bool in_stop = false;
  std::thread intake;

  // The outbox: everything to publish, in order, for one thread, so that a
  // job's states leave in the order they were committed, and a state
  // published again after a connection never overtakes a newer one.
  struct Out {
    enum Kind { State, Reply, Printer, Connected } kind = State;
    Job job;
    cloud::StateMessage reply;
    PrinterView printer;
  };
  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<Out> outbox;
  bool out_stop = false;
  std::thread publisher;
  // The publisher's own: the latest state version of each job not yet
  // final that it published.
  std::map<std::int64_t, std::int64_t> sent_seq;
  // The publisher's own: each printer's status as last published, and its
  // queue then, so that a change of the queue alone is published too.
  std::map<std::string, PrinterView> views;
  std::map<std::string, std::int64_t> queued;

  // Publishes the broker has not answered yet, for the clean stop's wait.
  std::mutex ack_mu;
  std::condition_variable ack_cv;
  int unanswered = 0;

  Impl(Store& s, Delivery& d, CloudOptions o) : store(s), delivery(d), options(std::move(o)) {}

  void Say(const std::string& line) const {
    if (!options.quiet) platform::Say("orvan-agent: " + line);
  }

  void Post(Out out) {
    {
      std::lock_guard<std::mutex> lock(out_mu);
      if (out_stop) return;
      outbox.push_back(std::move(out));
    }
    out_cv.notify_one();
  }

  void PostReply(const std::string& key, const std::string& printer, const std::string& state,
                 const std::string& reason) {
    Out out;
    out.kind = Out::Reply;
    out.reply.key = key;
    out.reply.printer = printer;
    out.reply.state = state;
    out.reply.reason = reason;
    out.reply.updated_ms = Store::NowMs();
    Post(std::move(out));
  }

  // A job's state as it stands, for a repeated key: tracked like any state
  // when the job came from the broker, sent once when it came over HTTP.
  void PostCurrent(const Job& job) {
    Out out;
    out.kind = job.via == "mqtt" ? Out::State : Out::Reply;
    out.job = job;
    out.reply = StateOf(job);
    Post(std::move(out));
  }

  // ---- the network thread's handlers: quick, and never the store

  void OnConnect(bool) {
    // Every time: a broker that was killed may have lost the session and
    // its subscriptions with it.
    client->Subscribe(cloud::ShopJobsFilter(options.shop), 1);
    Out out;
    out.kind = Out::Connected;
    Post(std::move(out));
  }

  void OnMessage(const std::string& topic, const std::string& payload, bool) {
    // A retained job (a dispatcher's mistake) comes again at every
    // subscription; its key makes each coming the same job.
    std::unique_lock<std::mutex> lock(in_mu);
    in_room.wait(lock, [&] { return in_stop || inbox.size() < kInboxLimit; });
    if (in_stop) return;
    inbox.emplace_back(topic, payload);
    in_cv.notify_one();
  }

  // ---- the intake

  void IntakeLoop() {
    for (;;) {
      std::deque<std::pair<std::string, std::string>> batch;
      {
        std::unique_lock<std::mutex> lock(in_mu);
        in_cv.wait(lock, [&] { return in_stop || !inbox.empty(); });
        if (inbox.empty()) return;
        batch.swap(inbox);
      }
      in_room.notify_all();
      TakeJobs(batch);
    }
  }

  // Checks each job as a post is checked and queues the good ones for one
  // commit together; the store's listener publishes each "queued" once it
  // is committed.
  void TakeJobs(std::deque<std::pair<std::string, std::string>>& batch) {
    struct Stored {
      std::string printer;
      Store::AddTicket ticket;
    };
    std::vector<Stored> adds;
    for (auto& [topic, payload] : batch) {
      cloud::Topic t;
      if (!cloud::ParseTopic(topic, &t) || t.kind != cloud::TopicKind::Jobs || t.shop != options.shop) continue;
      cloud::JobMessage job;
      std::string key_seen, reason;
      if (!cloud::ReadJobMessage(payload, t, rules, Store::NowMs(), &job, &key_seen, &reason)) {
        // A job already stored is answered with its state whatever carries
        // its key, as a repeat is: the dispatcher asking again after its
        // signing key was retired must not hear "rejected" for a job the
        // shop holds. Nothing is stored either way.
        if (!cloud::RefusalCode(reason).empty() && cloud::ValidKey(key_seen)) {
          if (std::optional<Job> existing = store.FindByKey(t.printer, key_seen)) {
            PostCurrent(*existing);
            continue;
          }
        }
        Reject(key_seen, t.printer, reason);
        continue;
      }
      // The printer is one the agent was given: a message names no address.
      if (!delivery.Has(t.printer)) {
        Reject(job.key, t.printer, "no printer " + t.printer);
        continue;
      }
      if (std::optional<Job> existing = store.FindByKey(t.printer, job.key)) {
        PostCurrent(*existing);
        continue;
      }
      if (job.expires_ms && Store::NowMs() >= *job.expires_ms) {
        Say("job " + job.key + " for " + t.printer + " expired before it arrived");
        PostReply(job.key, t.printer, "expired", "expired before it arrived");
        CountRejected(options.metrics, t.printer, true);
        continue;
      }
      if (job.body.size() > options.max_body) {
        Reject(job.key, t.printer, "the body is over " + std::to_string(options.max_body) + " bytes");
        continue;
      }
      std::string bytes, refused;
      if (!service::ComposeJob(job.receipt, std::move(job.body), &bytes, &refused)) {
        Reject(job.key, t.printer, refused);
        continue;
      }
      JobOrigin origin;
      origin.via = "mqtt";
      origin.expires_ms = job.expires_ms;
      adds.push_back({t.printer, store.AddSoon(t.printer, std::move(bytes), job.key, origin)});
    }
    for (const Stored& a : adds) {
      Job job;
      bool created = false;
      std::string error;
      if (!store.AwaitAdd(a.ticket, &job, &created, &error)) {
        // Not the message's fault: nothing is said, and the dispatcher,
        // which has not heard "queued", sends the job again.
        Say("a job from the broker for " + a.printer + " was not stored: " + error);
        continue;
      }
      if (created) {
        delivery.Wake(a.printer);
      } else {
        PostCurrent(job);  // the same key twice in one batch
      }
    }
  }

  void Reject(const std::string& key, const std::string& printer, const std::string& reason) {
    Say("job " + (key.empty() ? std::string("without a key") : key) + " for " + printer + " rejected: " + reason);
    CountRejected(options.metrics, printer);
    CountSignatureRefused(options.metrics, cloud::RefusalCode(reason));
    PostReply(key, printer, "rejected", reason);
  }

  // ---- the publisher

  void PublisherLoop() {
    for (;;) {
      Out out;
      {
        std::unique_lock<std::mutex> lock(out_mu);
        out_cv.wait(lock, [&] { return out_stop || !outbox.empty(); });
        if (outbox.empty()) return;
        out = std::move(outbox.front());
        outbox.pop_front();
      }
      switch (out.kind) {
        case Out::State:
          PublishState(out.job);
          QueueChanged(out.job.printer);
          break;
        case Out::Reply:
          Publish(states_topic, cloud::StateJson(out.reply), false, nullptr);
          break;
        case Out::Printer:
          PublishPrinter(out.printer);
          break;
        case Out::Connected:
          Connected();
          break;
      }
    }
  }

  void Publish(const std::string& topic, const std::string& payload, bool retain, mqtt::Client::AckHandler then) {
    {
      std::lock_guard<std::mutex> lock(ack_mu);
      ++unanswered;
    }
    auto answered = [this, then = std::move(then)](bool ok, int rc) {
      if (then) then(ok, rc);
      {
        std::lock_guard<std::mutex> lock(ack_mu);
        --unanswered;
      }
      ack_cv.notify_all();
    };
    if (client->Publish(topic, payload, retain, 0, answered) == 0) {
      // Not sent (no connection): the next connection publishes what
      // matters again.
      std::lock_guard<std::mutex> lock(ack_mu);
      --unanswered;
    }
  }

  void PublishState(const Job& job) {
    if (job.via != "mqtt") return;
    auto it = sent_seq.find(job.id);
    if (it != sent_seq.end() && it->second > job.state_seq) return;  // a newer one went out already
    if (cloud::FinalState(StateName(job.state))) {
      sent_seq.erase(job.id);
    } else {
      sent_seq[job.id] = job.state_seq;
    }
    Store* s = &store;
    const std::int64_t id = job.id, seq = job.state_seq;
    Publish(states_topic, cloud::StateJson(StateOf(WaitReasons(store).Explain(job))), false, [s, id, seq](bool ok, int) {
      if (ok) s->MarkAcked(id, seq);
    });
  }

  void PublishPrinter(const PrinterView& p) { PublishPrinter(p, store.Pending(p.name)); }

  void PublishPrinter(const PrinterView& p, std::int64_t pending) {
    views[p.name] = p;
    queued[p.name] = pending;
    Publish(cloud::StatusTopic(options.shop, p.name), PrinterJson(p, pending), true, nullptr);
  }

  // At every change of a job: the count is read once, and published only
  // when it moved.
  void QueueChanged(const std::string& printer) {
    auto view = views.find(printer);
    if (view == views.end()) return;
    const std::int64_t pending = store.Pending(printer);
    if (pending != queued[printer]) PublishPrinter(view->second, pending);
  }

  cloud::Presence PresenceNow(bool online) const {
    cloud::Presence presence;
    presence.online = online;
    presence.printers = printer_names;
    presence.version = ORVAN_AGENT_VERSION;
    presence.name = options.shop_name;
    return presence;
  }

  void Connected() {
    Say("connected to the broker " + options.url + " as shop " + options.shop +
        (trust.empty() ? std::string() : ", taking only jobs signed by " + std::to_string(trust.size()) + " key(s)"));
    Publish(cloud::AgentTopic(options.shop), cloud::PresenceJson(PresenceNow(true)), true, nullptr);
    for (const PrinterView& p : delivery.Printers()) PublishPrinter(p);
    // Whatever the broker has not acknowledged may never have reached it:
    // the dispatcher's record follows the store's, never a guess.
    const std::vector<Job> unacked = store.Unacked(kRepublishLimit);
    for (const Job& job : unacked) PublishState(job);
    if (!unacked.empty()) Say("published again " + std::to_string(unacked.size()) + " state(s) not acknowledged");
  }
};

CloudLink::CloudLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CloudLink::~CloudLink() { Stop(); }

std::unique_ptr<CloudLink> CloudLink::Create(Store& store, Delivery& delivery, const CloudOptions& options,
                                             std::string* error) {
  auto impl = std::make_unique<Impl>(store, delivery, options);
  impl->states_topic = cloud::StatesTopic(options.shop);
  for (const std::string& file : options.trust_keys)
    if (!impl->trust.AddFile(file, error)) return nullptr;
  impl->rules.trust = &impl->trust;
  impl->rules.keep_ms = options.keep_ms;
  for (const PrinterView& p : delivery.Printers()) impl->printer_names.push_back(p.name);
  mqtt::Options mo;
  mo.url = options.url;
  mo.client_id = "orvan-agent-" + options.shop;
  mo.ca_file = options.ca_file;
  mo.cert_file = options.cert_file;
  mo.key_file = options.key_file;
  mo.user = options.user;
  mo.password_file = options.password_file;
  mqtt::Will will;
  will.topic = cloud::AgentTopic(options.shop);
  will.payload = cloud::PresenceJson(impl->PresenceNow(false));
  will.retain = true;
  mo.will = will;
  impl->client = mqtt::Client::Create(mo, error);
  if (!impl->client) return nullptr;
  if (!options.cert_file.empty()) {
    // The broker takes the certificate's name as the shop: another shop's
    // certificate connects, and its ACL then keeps this shop's jobs away.
    std::string name, why;
    if (!mqtt::CertificateName(options.cert_file, &name, &why))
      platform::Say("orvan-agent: warning: " + why);
    else if (name != options.shop)
      platform::Say("orvan-agent: warning: the client certificate " + options.cert_file + " is named " + name +
                    ", not the shop " + options.shop + ": the broker will take this agent for " + name +
                    " and its ACL will keep " + options.shop + "'s jobs from it");
  }
  Impl* self = impl.get();
  impl->client->OnConnect([self](bool present) { self->OnConnect(present); });
  impl->client->OnMessage(
      [self](const std::string& topic, const std::string& payload, bool retained) { self->OnMessage(topic, payload, retained); });
  // Quiet or not: a link that fails is never silent, or a shop would get
  // no jobs from the cloud with no word why.
  impl->client->OnProblem([](const std::string& line) { platform::Say("orvan-agent: " + line); });
  return std::unique_ptr<CloudLink>(new CloudLink(std::move(impl)));
}

bool CloudLink::Start(std::string* error) {
  Impl* self = impl_.get();
  impl_->intake = std::thread([self] { self->IntakeLoop(); });
  impl_->publisher = std::thread([self] { self->PublisherLoop(); });
  return impl_->client->Start(error);
}

void CloudLink::Stop() {
  Impl& i = *impl_;
  if (!i.intake.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(i.in_mu);
    i.in_stop = true;
  }
  i.in_cv.notify_all();
  i.in_room.notify_all();
  // The intake finishes the jobs it is storing; the publisher then sends
  // what is waiting, their states with it.
  i.intake.join();
  {
    std::lock_guard<std::mutex> lock(i.out_mu);
    i.out_stop = true;
  }
  i.out_cv.notify_all();
  i.publisher.join();
  if (i.client->Connected()) {
    {
      std::unique_lock<std::mutex> lock(i.ack_mu);
      i.ack_cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return i.unanswered <= 0; });
    }
    // A clean disconnect sends no will: the agent says it is going itself.
    if (!i.client->PublishAndWait(cloud::AgentTopic(i.options.shop), cloud::PresenceJson(i.PresenceNow(false)), true,
                                  kStopWaitMs))
      i.Say("the broker did not acknowledge the offline presence");
  }
  i.client->Stop();
}

mqtt::LinkView CloudLink::Link() const { return impl_->client->Link(); }

void CloudLink::JobChanged(const Job& job) {
  // Every job, from the broker or not: each changes its printer's queue.
  Impl::Out out;
  out.kind = Impl::Out::State;
  out.job = job;
  impl_->Post(std::move(out));
}

bool CloudLink::Connected() const { return impl_->client->Connected(); }

void CloudLink::PrinterChanged(const PrinterView& printer) {
  Impl::Out out;
  out.kind = Impl::Out::Printer;
  out.printer = printer;
  impl_->Post(std::move(out));
}

}  // namespace orvan::agent
