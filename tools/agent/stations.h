// Stations: a name a till sends to (the grill, the bar) that stands for
// printers in order, the first the one that prints, the others its backups.
// A station's job goes to the first printer that can print; once a
// printer's fault has lasted failover_after, its waiting jobs move to the
// next one that can, each with a banner line saying where it came from.
// A job that may already be on paper (sent_once) never moves by itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "delivery.h"
#include "store.h"

namespace orvan::agent {

struct StationConfig {
  std::string name;
  std::vector<std::string> printers;  // in order: the first, then its backups
  bool spread = false;                // each job to the ready printer with the fewest waiting
  int failover_after_ms = 5000;       // 0: at once
  int hold_older_than_ms = 0;         // 0: never held as stale
  bool banner = true;
};

// A station's settings as the config file gives them ("stations") and as
// --station NAME=PRINTER[,PRINTER...] does (the defaults besides), checked
// against the printers: a station named like a printer, an unknown printer,
// none, an unknown mode or key are refused, the culprit named in *ERROR.
// A later station of the same name replaces an earlier one.
bool ParseStations(const std::string& file_json, const std::vector<std::string>& given,
                   const std::vector<std::string>& printer_names, std::vector<StationConfig>* out,
                   std::string* error);

// The line printed above a moved job: "*** FROM grill-1 (paper out) ***",
// composed as a receipt in the printer's code page, ending in a line feed.
std::string BannerBytes(const std::string& from, const std::string& why);
// A printer's fault in a cook's words: "paper out", "cover open", "no answer".
std::string FaultWords(const std::string& reason);

struct StationPrinterView {
  std::string name;
  std::string state;
  std::string reason;
};
struct StationView {
  std::string name;
  std::string mode;  // "ordered" or "spread"
  std::vector<StationPrinterView> printers;
  std::int64_t waiting = 0;
};

class Stations {
 public:
  // A job has moved: as it is now (its printer the one it went to), its
  // station (empty for none) and the printer it left.
  using MoveListener = std::function<void(const Job& job, const std::string& station, const std::string& from)>;

  Stations(Store& store, Delivery& delivery, std::vector<StationConfig> stations, int tick_ms);
  ~Stations();
  Stations(const Stations&) = delete;
  Stations& operator=(const Stations&) = delete;

  void SetMoveListener(MoveListener listener);
  void Start();
  void Stop();
  // Looks at every station now (a printer changed).
  void Wake();

  bool Has(const std::string& station) const;
  std::vector<StationView> Views();

  // Where a new job of STATION goes now, and the reason it is held with when
  // every printer of the station is down (empty otherwise).
  struct Placement {
    std::string printer;
    std::string hold_reason;
  };
  Placement Place(const std::string& station);

  // A person's move of job ID to PRINTER: NotFound for an unknown job,
  // WrongState (with *JOB as it is) for one that printed or is being sent.
  Change MoveByPerson(std::int64_t id, const std::string& printer, Job* job);

  // Delivery's hold_reason: a station job's reason names every printer of
  // its station while they are all down.
  std::string HoldReasonFor(const Job& job, const std::string& fault);

  // Moves made since the start, by station, from and to.
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> MoveCounts() const;

 private:
  struct Now;
  std::vector<Now> Look(const StationConfig& s, std::int64_t now_ms) const;
  static std::string AllDown(const std::vector<Now>& printers);
  void Run();
  void Tick();
  void Moved(const std::vector<StationStep>& steps, const std::vector<Change>& results, const std::string& station);

  Store& store_;
  Delivery& delivery_;
  const std::vector<StationConfig> stations_;
  const int tick_ms_;
  MoveListener on_move_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::map<std::string, std::string> all_down_;  // station -> reason, while all its printers are down
  std::map<std::string, bool> was_down_;         // station -> a printer did not keep its place at the last look
  // Per station, touched by the station thread alone: the jobs it held as
  // stale, and those a person then asked to print (retried or moved), which
  // stay too old but are not held again for it.
  std::map<std::string, std::set<std::int64_t>> held_stale_;
  std::map<std::string, std::set<std::int64_t>> asked_for_;
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> moves_;
};

}  // namespace orvan::agent
