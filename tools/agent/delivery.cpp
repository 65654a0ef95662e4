#include "delivery.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "OrvanPrint.h"
#include "metrics.h"
#include "timing.h"

namespace orvan::agent {

struct Delivery::Worker {
  PrinterConfig config;
  std::thread thread;
  std::mutex mu;  // guards view, generation
  std::condition_variable cv;
  std::uint64_t generation = 0;
  PrinterView view;
  // What the last printer event said, to send only changes.
  bool published = false;
  std::string published_hex;
  bool published_online = false;
  std::string published_source;
  SourceChooser chooser;
  // The print channel of the job about to go or going, on a printer whose
  // status is asked on the print port; null otherwise.
  OrvanChannel* channel = nullptr;
  std::string last_failure;  // the print port's last refusal, while backing off
  int backoff_ms = 0;        // after a refused send; 0 when the last send went out
  std::chrono::steady_clock::time_point next_try = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> status_us{0}, send_us{0}, begin_send_us{0}, queue_us{0}, jobs{0};
};

namespace {

using Clock = std::chrono::steady_clock;

// Jobs moved to sending ahead of their turn: enough that the commit of a
// job's move is done by the time its turn comes (a sync takes about as long
// as a job's two status queries and its send), few enough that little is
// taken back when a job does not print.
constexpr std::size_t kAhead = 3;

using service::Timed;

struct FlagWord {
  unsigned bit;
  const char* words;
};
// As `orvanprn status` names them, in its row order.
const FlagWord kFlagWords[] = {
    {ORVAN_FLAG_PAPER_END, "paper end"},
    {ORVAN_FLAG_PAPER_NEAR_END, "paper near end"},
    {ORVAN_FLAG_COVER_OPEN, "cover open"},
    {ORVAN_FLAG_CUTTER_ERROR, "cutter error"},
    {ORVAN_FLAG_DRAWER_OPEN, "drawer open"},
    {ORVAN_FLAG_BUSY, "busy"},
    {ORVAN_FLAG_FEED_KEY, "feed key"},
    {ORVAN_FLAG_RECOVERABLE, "recoverable error"},
    {ORVAN_FLAG_AUTO_RECOVERABLE, "auto-recoverable error"},
    {ORVAN_FLAG_UNRECOVERABLE, "unrecoverable error"},
    {ORVAN_FLAG_UNUSUAL, "unusual status"},
};

}  // namespace

const char kBlocked[] = "blocked";

std::string HoldReason(unsigned flags) {
  if (flags & ORVAN_FLAG_PAPER_END) return "paper-end";
  if (flags & ORVAN_FLAG_COVER_OPEN) return "cover-open";
  if (flags & ORVAN_FLAG_CUTTER_ERROR) return "cutter-error";
  // The printer has stopped on a fault of its own; printing into it would
  // lose the job as surely as printing into an empty roll.
  if (flags & ORVAN_FLAG_RECOVERABLE) return "recoverable-error";
  if (flags & ORVAN_FLAG_AUTO_RECOVERABLE) return "auto-recoverable-error";
  // Only the print port's answer has it: a printer that needs repair.
  if (flags & ORVAN_FLAG_UNRECOVERABLE) return "unrecoverable-error";
  return "";
}

std::vector<std::string> FlagWordsOf(unsigned flags) {
  std::vector<std::string> words;
  for (const FlagWord& f : kFlagWords)
    if (flags & f.bit) words.push_back(f.words);
  return words;
}

bool ParseDuration(const std::string& text, int* ms) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 7) return false;
  const long value = std::stol(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  long result = 0;
  if (unit.empty() || unit == "ms") {
    result = value;
  } else if (unit == "s") {
    result = value * 1000;
  } else {
    return false;
  }
  if (result < 1 || result > 3600 * 1000) return false;
  *ms = static_cast<int>(result);
  return true;
}

Delivery::Delivery(Store& store, std::vector<PrinterConfig> printers, DeliveryOptions options,
                   PrinterListener on_change)
    : store_(store), options_(options), on_change_(std::move(on_change)) {
  for (auto& p : printers) {
    auto w = std::make_unique<Worker>();
    w->view.name = p.name;
    w->view.address = p.print_address;
    w->view.status_of = SourceName(p.status_of);
    w->chooser = SourceChooser(p.status_of);
    if (w->chooser.InUse() != StatusSource::Auto) w->view.status_source = SourceName(w->chooser.InUse());
    w->config = std::move(p);
    workers_.push_back(std::move(w));
  }
}

Delivery::~Delivery() { Stop(); }

void Delivery::Start() {
  for (auto& w : workers_) {
    Worker* worker = w.get();
    worker->thread = std::thread([this, worker] { Run(*worker); });
  }
}

void Delivery::Stop() {
  stopping_ = true;
  for (auto& w : workers_) {
    {
      std::lock_guard<std::mutex> lock(w->mu);
      ++w->generation;
    }
    w->cv.notify_all();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

void Delivery::Wake(const std::string& printer) {
  for (auto& w : workers_) {
    if (w->config.name != printer) continue;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      ++w->generation;
    }
    w->cv.notify_all();
  }
}

bool Delivery::Has(const std::string& printer) const {
  return std::any_of(workers_.begin(), workers_.end(), [&](const auto& w) { return w->config.name == printer; });
}

std::vector<PrinterView> Delivery::Printers() const {
  std::vector<PrinterView> out;
  for (const auto& w : workers_) {
    std::lock_guard<std::mutex> lock(w->mu);
    out.push_back(w->view);
  }
  return out;
}

std::optional<PrinterView> Delivery::Printer(const std::string& name) const {
  for (const auto& w : workers_) {
    if (w->config.name != name) continue;
    std::lock_guard<std::mutex> lock(w->mu);
    return w->view;
  }
  return std::nullopt;
}

bool Delivery::Pause(Worker& w, int ms) {
  CloseChannel(w);
  std::unique_lock<std::mutex> lock(w.mu);
  const std::uint64_t seen = w.generation;
  w.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_.load() || w.generation != seen; });
  return !stopping_;
}

DeliveryTiming Delivery::Timing() const {
  DeliveryTiming t;
  for (const auto& w : workers_) {
    t.status_us += w->status_us.load();
    t.send_us += w->send_us.load();
    t.begin_send_us += w->begin_send_us.load();
    t.queue_us += w->queue_us.load();
    t.jobs += w->jobs.load();
  }
  return t;
}

void Delivery::QueryStatus(Worker& w, bool for_job) {
  Timed timed(w.status_us);
  // A channel still open here belongs to a job that did not go.
  CloseChannel(w);
  const std::vector<StatusSource> plan = w.chooser.Plan();
  if (plan.empty()) {
    // No status: nothing is known to stop the printer, and only a refused
    // send says it is not there.
    std::lock_guard<std::mutex> lock(w.mu);
    w.view.online = true;
    return;
  }
  OrvanStatus status = {};
  int rc = ORVAN_E_NO_REPLY;
  for (StatusSource source : plan) {
    const auto asked = Clock::now();
    rc = Ask(w, source, for_job, &status);
    ObserveStatus(options_.metrics, w.config.name, source, asked);
    if (rc == ORVAN_OK) {
      w.chooser.Answered(source);
      break;
    }
  }
  if (rc != ORVAN_OK) w.chooser.Failed();
  Record(w, rc, status);
}

int Delivery::Ask(Worker& w, StatusSource source, bool for_job, OrvanStatus* status) {
  if (source == StatusSource::Port4000) {
    const int connect_ms =
        w.chooser.Probing() ? std::min(options_.probe_connect_ms, options_.status_ms) : options_.status_ms;
    return orvan_status(w.config.status_address.c_str(), connect_ms, options_.status_ms, status);
  }
  // The print port. Idle, the question is asked on a connection of its own
  // that closes at once, so that a printer with one session stays free for
  // the till between polls; before a job, on the job's own connection.
  if (!for_job)
    return orvan_realtime_status(w.config.print_address.c_str(), options_.status_ms, options_.status_ms, status);
  int rc = orvan_open(w.config.print_address.c_str(), options_.connect_ms, options_.send_ms, &w.channel);
  if (rc == ORVAN_OK) rc = orvan_channel_status(w.channel, options_.status_ms, status);
  if (rc != ORVAN_OK) CloseChannel(w);
  return rc;
}

void Delivery::Record(Worker& w, int rc, const OrvanStatus& status) {
  std::lock_guard<std::mutex> lock(w.mu);
  w.view.online = rc == ORVAN_OK;
  if (rc == ORVAN_OK) {
    w.view.answered = true;
    w.view.hex = status.hex;
    w.view.flags = status.flags;
    w.view.last_answer_ms = Store::NowMs();
  }
  const StatusSource in_use = w.chooser.InUse();
  w.view.status_source = in_use == StatusSource::Auto ? std::string() : SourceName(in_use);
}

int Delivery::CloseChannel(Worker& w) {
  const int rc = orvan_close(w.channel);
  w.channel = nullptr;
  return rc;
}

bool Delivery::MayAskPrintPort(const Worker& w) const {
  for (StatusSource s : w.chooser.Plan())
    if (s == StatusSource::PrintPort) return true;
  return false;
}

void Delivery::SetState(Worker& w, const std::string& state, const std::string& reason) {
  PrinterView copy;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    // Only a change is news; the answer time moves at every poll.
    if (w.published && w.view.state == state && w.view.reason == reason && w.view.hex == w.published_hex &&
        w.view.online == w.published_online && w.view.status_source == w.published_source)
      return;
    w.view.state = state;
    w.view.reason = reason;
    w.published = true;
    w.published_hex = w.view.hex;
    w.published_online = w.view.online;
    w.published_source = w.view.status_source;
    copy = w.view;
  }
  if (on_change_) on_change_(copy);
}

int Delivery::Send(Worker& w, const std::string& data) {
  Timed timed(w.send_us);
  if (w.channel) return orvan_send(w.channel, data.data(), data.size());
  OrvanChannel* channel = nullptr;
  int rc = orvan_open(w.config.print_address.c_str(), options_.connect_ms, options_.send_ms, &channel);
  if (rc == ORVAN_OK) rc = orvan_send(channel, data.data(), data.size());
  // Sent is not yet delivered: the close waits for the printer to confirm
  // the end of the job. A reset lost its end: a send that failed. No end in
  // time (a printer out of paper holds it in its buffer) still has every
  // byte with the printer, closed without a reset: the status after says
  // whether it prints, as for a job whose end came back.
  const int closed = orvan_close(channel);
  if (rc != ORVAN_OK) return rc;
  return closed == ORVAN_E_TIMEOUT ? ORVAN_OK : closed;
}

// What the status just asked says stops this printer ("" for nothing).
std::string Delivery::Fault(Worker& w) {
  std::lock_guard<std::mutex> lock(w.mu);
  return w.view.online ? HoldReason(w.view.flags) : "offline";
}

void Delivery::SendAndSettle(Worker& w, const Job& job, const Job& sending, const std::string& data, Ahead* ahead) {
  SetState(w, "printing", "");
  // On the print port the status before was asked on this job's channel,
  // and the one after is asked there too.
  const bool on_channel = w.channel != nullptr;
  const bool no_status = w.chooser.InUse() == StatusSource::None;
  const int rc = Send(w, data);
  if (rc == ORVAN_E_TIMEOUT && (on_channel || no_status)) {
    // The printer stopped taking bytes in the middle of the job: its
    // buffer is full, the paper most likely out. What it holds may still
    // come out.
    CloseChannel(w);
    Block(w, job, ahead);
    return;
  }
  if (rc != ORVAN_OK) {
    CloseChannel(w);
    const std::string why = orvan_error_text(rc);
    if (options_.max_attempts > 0 && sending.attempts >= options_.max_attempts) {
      store_.Fail(job.id, "max-attempts: " + why);
    } else {
      store_.Requeue(job.id, why);
    }
    w.backoff_ms = w.backoff_ms == 0 ? options_.backoff_first_ms : std::min(w.backoff_ms * 2, options_.backoff_max_ms);
    w.next_try = Clock::now() + std::chrono::milliseconds(w.backoff_ms);
    w.last_failure = why;
    // The jobs behind wait for this one and for the backoff.
    TakeBack(w, ahead, "");
    return;
  }
  w.backoff_ms = 0;
  // The next jobs' moves to sending are committed while this one's status
  // after, and each one's status before, are asked: a sync no longer stands
  // between two jobs. They are taken back if this one does not print.
  while (!stopping_ && ahead->size() < kAhead) {
    std::vector<std::int64_t> skip = {job.id};
    for (const Next& n : *ahead) skip.push_back(n.job.id);
    std::optional<Job> next;
    std::string next_data;
    // A job past its time is not moved ahead: it is expired at its turn,
    // never shown as sending.
    if (!NextJob(w, skip, &next, &next_data) ||
        (options_.max_attempts > 0 && next->attempts >= options_.max_attempts) || Expired(*next))
      break;
    Next n;
    n.job = std::move(*next);
    n.data = std::move(next_data);
    n.ticket = store_.BeginSendSoon(n.job.id);
    ahead->push_back(std::move(n));
  }
  if (no_status) {
    // Every byte taken is all a printer without status can say.
    store_.PrintedSoon(job.id);
    return;
  }
  // Bytes accepted are not bytes printed: only a clean status after the
  // send says the receipt came out whole.
  if (on_channel) {
    OrvanStatus status = {};
    int after_rc = ORVAN_OK;
    {
      Timed timed(w.status_us);
      after_rc = orvan_channel_status(w.channel, options_.status_ms, &status);
      // An answer to the question after the job means the printer has read
      // the whole job, so the close's own answer adds nothing to it; without
      // one, the job is blocked below whatever the close says.
      CloseChannel(w);
    }
    if (after_rc == ORVAN_OK) {
      w.chooser.Answered(StatusSource::PrintPort);
    } else {
      w.chooser.Failed();
    }
    Record(w, after_rc, status);
    // No answer: the question waits behind the job's bytes in the printer's
    // full buffer, or could not even be written. A fault in the answer: the
    // printer read the whole job before the question that followed it, and
    // holds what it has not printed. Either way the job is in the printer
    // and comes out when it is fine again; sent again, it would come out
    // twice.
    if (after_rc == ORVAN_E_NO_REPLY || after_rc == ORVAN_E_TIMEOUT ||
        (after_rc == ORVAN_OK && !HoldReason(status.flags).empty())) {
      Block(w, job, ahead);
      return;
    }
  } else {
    QueryStatus(w);
  }
  const std::string after = Fault(w);
  if (after.empty()) {
    store_.PrintedSoon(job.id);
    return;
  }
  store_.Hold(job.id, after, true);
  TakeBack(w, ahead, after);
}

void Delivery::Block(Worker& w, const Job& job, Ahead* ahead) {
  // Not sent again by itself: part or all of it may still come out of the
  // printer's buffer, so a second copy is for a person to ask for. The jobs
  // behind it are not blocked themselves and go back to the queue; the
  // next status holds them while the printer is stopped.
  store_.Hold(job.id, kBlocked, true);
  TakeBack(w, ahead, "");
  if (w.chooser.InUse() == StatusSource::None) {
    // Nothing will say when the printer takes bytes again: the next job
    // waits as after a refused connection.
    w.backoff_ms = w.backoff_ms == 0 ? options_.backoff_first_ms : std::min(w.backoff_ms * 2, options_.backoff_max_ms);
    w.next_try = Clock::now() + std::chrono::milliseconds(w.backoff_ms);
    w.last_failure = kBlocked;
  }
}

void Delivery::TakeBack(Worker& w, Ahead* ahead, const std::string& reason) {
  for (const Next& n : *ahead) {
    Job ignored;
    Change begun;
    {
      Timed timed(w.begin_send_us);
      begun = store_.AwaitMove(n.ticket, &ignored);
    }
    if (begun == Change::Done) {
      store_.Unsend(n.job.id, reason);
    } else {
      store_.Claim(n.job.id);  // its move found it canceled: nothing to undo
    }
  }
  ahead->clear();
}

bool Delivery::Expired(const Job& job) { return job.expires_ms && Store::NowMs() >= *job.expires_ms; }

bool Delivery::NextJob(Worker& w, const std::vector<std::int64_t>& except, std::optional<Job>* job,
                       std::string* data) {
  Timed timed(w.queue_us);
  *job = store_.Next(w.config.name, except, data);
  return job->has_value();
}

void Delivery::Run(Worker& w) {
  Ahead ahead;
  while (!stopping_) {
    if (!ahead.empty()) {
      // Moved to sending while the job before was settled, and that one
      // printed: its status before its own send, then the send. Taken out
      // of AHEAD, which the send fills again with the jobs after it.
      const Next current = std::move(ahead.front());
      ahead.pop_front();
      QueryStatus(w, MayAskPrintPort(w));
      Job sending;
      Change begun;
      {
        Timed timed(w.begin_send_us);
        begun = store_.AwaitMove(current.ticket, &sending);
      }
      if (begun != Change::Done) {
        // Canceled meanwhile, or the disk refused: the rest goes back, and
        // the queue is looked at again.
        store_.Claim(current.job.id);
        TakeBack(w, &ahead, "");
        if (begun == Change::StoreError && !Pause(w, options_.poll_ms)) break;
        continue;
      }
      const std::string fault = Fault(w);
      if (!fault.empty()) {
        // Not sent: the record goes back to what the status says, with the
        // attempt it never made taken off.
        store_.Unsend(current.job.id, fault);
        TakeBack(w, &ahead, fault);
        SetState(w, fault == "offline" ? "offline" : "held", fault);
        if (!Pause(w, options_.poll_ms)) break;
        continue;
      }
      // Canceled before its send: the cancel has settled its record, and
      // the jobs moved behind it are next all the same.
      if (!store_.Claim(current.job.id)) continue;
      if (Expired(current.job)) {
        store_.Expire(current.job.id, true);
        continue;
      }
      w.jobs.fetch_add(1);
      SendAndSettle(w, current.job, sending, current.data, &ahead);
      continue;
    }
    // A job past its time is not sent, also while its printer is held.
    store_.ExpireDue(w.config.name, Store::NowMs());
    // A printer asked on its print port gets a job's status on the job's
    // own connection: whether a job waits is looked at first.
    bool for_job = false;
    if (MayAskPrintPort(w)) {
      Timed timed(w.queue_us);
      for_job = store_.Next(w.config.name).has_value();
    }
    QueryStatus(w, for_job);
    bool online = false;
    {
      std::lock_guard<std::mutex> lock(w.mu);
      online = w.view.online;
    }
    const std::string fault = Fault(w);
    std::optional<Job> job;
    {
      Timed timed(w.queue_us);
      job = store_.Next(w.config.name);
    }
    if (fault.empty()) {
      // Between two jobs the printer stays "printing": a ready between them
      // would be news of nothing, twice a job, to every page watching.
      if (!job || w.backoff_ms > 0)
        SetState(w, w.backoff_ms > 0 ? "offline" : "ready", w.backoff_ms > 0 ? w.last_failure : "");
    } else {
      SetState(w, online ? "held" : "offline", fault);
    }
    if (!job) {
      // Idle, the status is still asked at every poll, so the fleet page
      // shows a printer going offline before a job finds out.
      if (!Pause(w, options_.poll_ms)) break;
      continue;
    }
    if (!fault.empty()) {
      if (job->state != JobState::Held || job->reason != fault) store_.Hold(job->id, fault, false);
      if (!Pause(w, options_.poll_ms)) break;
      continue;
    }
    const auto now = Clock::now();
    if (now < w.next_try) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.next_try - now).count();
      if (!Pause(w, static_cast<int>(std::min<long long>(left, options_.poll_ms)))) break;
      continue;
    }
    if (Expired(*job)) {
      store_.Expire(job->id, false);
      continue;
    }
    if (options_.max_attempts > 0 && job->attempts >= options_.max_attempts) {
      store_.Fail(job->id, "max-attempts: " + (job->reason.empty() ? std::string("interrupted") : job->reason));
      continue;
    }
    if (w.chooser.InUse() == StatusSource::PrintPort && w.channel == nullptr) {
      // The job came after the idle question, which had no channel to
      // keep: asked again, on one.
      continue;
    }
    std::string data;
    bool read = false;
    {
      Timed timed(w.queue_us);
      read = store_.Data(job->id, &data);
    }
    if (!read) {
      if (!Pause(w, options_.poll_ms)) break;
      continue;
    }
    Job sending;
    Change begun;
    {
      Timed timed(w.begin_send_us);
      begun = store_.BeginSend(job->id, &sending);
    }
    if (begun != Change::Done) {
      // Canceled between the look and the move, or the disk refused: look again.
      if (begun == Change::StoreError && !Pause(w, options_.poll_ms)) break;
      continue;
    }
    w.jobs.fetch_add(1);
    SendAndSettle(w, *job, sending, data, &ahead);
  }
  // A move made ahead for a send that will not come now goes back to the
  // queue, so that the next start does not take it for interrupted.
  CloseChannel(w);
  TakeBack(w, &ahead, "");
}

}  // namespace orvan::agent
