// Delivery: one worker thread per printer, over OrvanPrint alone. Each job
// is preceded and followed by a status query, so that "printed" means the
// printer took every byte and then reported no fault. The status comes from
// the printer's status source (status_source.h); on the print port, a job's
// queries and its bytes share one connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvanPrint.h"
#include "status_source.h"
#include "store.h"

namespace orvan::agent {

class AgentMetrics;

struct PrinterConfig {
  std::string name;
  std::string print_address;   // "127.0.0.21:9100"
  std::string status_address;  // "127.0.0.21:4000"
  // The command line's default is auto; a printer made in code asks where
  // it is told, port 4000 unless said otherwise.
  StatusSource status_of = StatusSource::Port4000;
};

struct DeliveryOptions {
  int poll_ms = 2000;
  int max_attempts = 0;  // 0: never give up
  int backoff_first_ms = 1000;
  int backoff_max_ms = 60000;
  int connect_ms = 3000;
  int send_ms = 10000;  // each wait for the printer to take more bytes
  int status_ms = 1500; // connect and reply limits of a status query
  // The connect limit of port 4000 while `auto` looks for a printer's
  // source: a printer without that service refuses at once or never
  // answers, and the print port is asked next.
  int probe_connect_ms = 500;
  AgentMetrics* metrics = nullptr;  // told of each status query's time
};

struct PrinterView {
  std::string name;
  std::string address;       // the print port's
  bool answered = false;     // a status has ever come
  std::string hex;           // the last status reply
  unsigned flags = 0;        // ORVAN_FLAG_* of it
  bool online = false;       // the last query was answered
  std::int64_t last_answer_ms = 0;
  std::string state = "offline";  // ready, held, offline, printing
  std::string reason;
  std::string status_of;      // the setting: auto, port4000, print-port, none
  std::string status_source;  // the source in use; empty while auto has found none
};

// The reason of a job whose bytes went to the printer on its print port, or
// with no status at all, when the printer stopped taking them, or gave no
// answer or a fault after them: part of it or all of it is in the printer
// and comes out when the printer is fine again. It is held for a person to say whether to print it
// again, and the jobs behind it go on.
extern const char kBlocked[];

// The hold reason a status gives ("" for none): what stops a printer, in
// the order a person would fix it. Paper near end is not among them.
std::string HoldReason(unsigned flags);
// The set flags in the words of `orvanprn status`.
std::vector<std::string> FlagWordsOf(unsigned flags);
// "2s", "500ms" or "200" (milliseconds); false for anything else.
bool ParseDuration(const std::string& text, int* ms);

// Where the workers' time went since they started, in microseconds, summed
// over the printers: what a benchmark reads to tell the parts of a job.
struct DeliveryTiming {
  std::uint64_t status_us = 0;      // status queries, before and after the sends
  std::uint64_t send_us = 0;        // connect, send and close of the print port
  std::uint64_t begin_send_us = 0;  // the move to sending, until it is committed
  std::uint64_t queue_us = 0;       // finding the next job and reading its bytes
  std::uint64_t jobs = 0;           // sends begun
};

class Delivery {
 public:
  using PrinterListener = std::function<void(const PrinterView&)>;

  Delivery(Store& store, std::vector<PrinterConfig> printers, DeliveryOptions options,
           PrinterListener on_change = nullptr);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  void Start();
  // Stops every worker after its current step (a send is bounded by its
  // limits) and joins them.
  void Stop();
  // Makes PRINTER's worker look at its queue now: a new job, a cancel, a
  // retry. Unknown names are ignored.
  void Wake(const std::string& printer);

  bool Has(const std::string& printer) const;
  std::vector<PrinterView> Printers() const;
  std::optional<PrinterView> Printer(const std::string& name) const;
  DeliveryTiming Timing() const;

 private:
  struct Worker;
  void Run(Worker& w);
  // Closes the worker's print channel first: a worker that waits never
  // keeps a printer's only session from the till. False when stopping.
  bool Pause(Worker& w, int ms);
  // Asks the status where the printer's source says. FOR_JOB with the print
  // port: on a new print channel, left open in the worker for the job.
  void QueryStatus(Worker& w, bool for_job = false);
  int Ask(Worker& w, StatusSource source, bool for_job, OrvanStatus* status);
  void Record(Worker& w, int rc, const OrvanStatus& status);
  int CloseChannel(Worker& w);  // orvan_close's answer
  // Whether the next query may ask the print port.
  bool MayAskPrintPort(const Worker& w) const;
  void SetState(Worker& w, const std::string& state, const std::string& reason);
  int Send(Worker& w, const std::string& data);
  std::string Fault(Worker& w);
  // The next job other than EXCEPT and its bytes; false when there is none
  // or it cannot be read.
  // Past its expires: it is not sent.
  static bool Expired(const Job& job);
  bool NextJob(Worker& w, const std::vector<std::int64_t>& except, std::optional<Job>* job, std::string* data);
  // A job after the one being sent, its move to sending queued.
  struct Next {
    Job job;
    std::string data;
    Store::MoveTicket ticket;
  };
  using Ahead = std::deque<Next>;
  // Sends a job already moved to sending, then settles it by the status
  // after: printed, held, requeued or failed. On the
  // way it moves the jobs after it to sending ahead (into *AHEAD, up to
  // kAhead of them), and takes those back when this one does not print.
  void SendAndSettle(Worker& w, const Job& job, const Job& sending, const std::string& data, Ahead* ahead);
  // Waits for the moves of AHEAD and undoes them: held with REASON, or
  // queued with none.
  void TakeBack(Worker& w, Ahead* ahead, const std::string& reason);
  // The job's bytes went, perhaps not all, and the printer stopped: held
  // as blocked, sent once; the jobs moved ahead go back to the queue.
  void Block(Worker& w, const Job& job, Ahead* ahead);

  Store& store_;
  DeliveryOptions options_;
  PrinterListener on_change_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> stopping_{false};
};

}  // namespace orvan::agent
