#include "stations.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "OrvanReceipt.h"
#include "cloud_protocol.h"

namespace orvan::agent {
namespace {

using json = nlohmann::json;

constexpr char kAllDown[] = "all printers down: ";
// Enough for any kitchen's rush; a station's tick looks at no more.
constexpr int kWaitingLimit = 2000;

// "5s", "500ms", "500" or a number of milliseconds; 0 only where ZERO_OK.
bool Duration(const json& v, bool zero_ok, int* ms) {
  std::string text;
  if (v.is_number_unsigned() || v.is_number_integer()) {
    text = std::to_string(v.get<long long>());
  } else if (v.is_string()) {
    text = v.get<std::string>();
  } else {
    return false;
  }
  if (zero_ok && (text == "0" || text == "0s" || text == "0ms")) {
    *ms = 0;
    return true;
  }
  return ParseDuration(text, ms);
}

bool PersonHold(const Job& job) {
  return job.state == JobState::Held &&
         (job.reason == kBlocked || job.reason == kSendFailed || job.reason == kStale);
}

}  // namespace

bool ParseStations(const std::string& file_json, const std::vector<std::string>& given,
                   const std::vector<std::string>& printer_names, std::vector<StationConfig>* out,
                   std::string* error) {
  auto is_printer = [&](const std::string& name) {
    return std::find(printer_names.begin(), printer_names.end(), name) != printer_names.end();
  };
  auto fail = [&](const std::string& what) {
    *error = what;
    return false;
  };
  auto add = [&](StationConfig s) {
    for (auto& existing : *out) {
      if (existing.name == s.name) {
        existing = std::move(s);
        return;
      }
    }
    out->push_back(std::move(s));
  };
  auto check = [&](const StationConfig& s) {
    if (!cloud::ValidName(s.name))
      return fail("a station's name is 1 to 64 letters, digits, '-', '_' or '.', not \"" + s.name + "\"");
    if (is_printer(s.name))
      return fail("station " + s.name + ": a printer has that name (stations and printers share their names)");
    if (s.printers.empty()) return fail("station " + s.name + " has no printers");
    for (std::size_t i = 0; i < s.printers.size(); ++i) {
      if (!is_printer(s.printers[i])) return fail("station " + s.name + ": no printer " + s.printers[i]);
      if (std::find(s.printers.begin(), s.printers.begin() + static_cast<long>(i), s.printers[i]) !=
          s.printers.begin() + static_cast<long>(i))
        return fail("station " + s.name + ": printer " + s.printers[i] + " is given twice");
    }
    return true;
  };
  if (!file_json.empty()) {
    const json stations = json::parse(file_json, nullptr, false);
    if (!stations.is_object()) return fail("stations is an object of NAME: {\"printers\": [...]}");
    for (auto it = stations.begin(); it != stations.end(); ++it) {
      StationConfig s;
      s.name = it.key();
      const json& v = it.value();
      if (!v.is_object()) return fail("station " + s.name + " is an object with \"printers\"");
      for (auto k = v.begin(); k != v.end(); ++k) {
        const std::string& key = k.key();
        const json& value = k.value();
        if (key == "printers") {
          if (!value.is_array()) return fail("station " + s.name + ": printers is a list of printer names");
          for (const json& p : value) {
            if (!p.is_string()) return fail("station " + s.name + ": printers is a list of printer names");
            s.printers.push_back(p.get<std::string>());
          }
        } else if (key == "mode") {
          const std::string mode = value.is_string() ? value.get<std::string>() : value.dump();
          if (mode != "ordered" && mode != "spread")
            return fail("station " + s.name + ": mode is ordered or spread, not " + mode);
          s.spread = mode == "spread";
        } else if (key == "failover_after") {
          if (!Duration(value, true, &s.failover_after_ms))
            return fail("station " + s.name + ": failover_after takes milliseconds (500) or seconds (5s), not " +
                        value.dump());
        } else if (key == "hold_older_than") {
          if (!Duration(value, false, &s.hold_older_than_ms))
            return fail("station " + s.name + ": hold_older_than takes milliseconds or seconds (600s), not " +
                        value.dump());
        } else if (key == "banner") {
          if (!value.is_boolean()) return fail("station " + s.name + ": banner is true or false");
          s.banner = value.get<bool>();
        } else {
          return fail("station " + s.name + ": unknown key \"" + key + "\"");
        }
      }
      if (!check(s)) return false;
      add(std::move(s));
    }
  }
  for (const std::string& text : given) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) return fail("--station takes NAME=PRINTER[,PRINTER...], not " + text);
    StationConfig s;
    s.name = text.substr(0, eq);
    const std::string list = text.substr(eq + 1);
    std::size_t at = 0;
    while (at <= list.size() && !list.empty()) {
      const auto comma = list.find(',', at);
      const std::string one = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (one.empty()) return fail("station " + s.name + ": an empty printer name in " + text);
      s.printers.push_back(one);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    if (!check(s)) return false;
    add(std::move(s));
  }
  return true;
}

std::string FaultWords(const std::string& reason) {
  if (reason == "paper-end") return "paper out";
  if (reason == "offline") return "no answer";
  if (reason == kBlocked) return "stopped mid-job";
  if (reason.empty()) return "moved";
  std::string words = reason;
  std::replace(words.begin(), words.end(), '-', ' ');
  return words;
}

std::string BannerBytes(const std::string& from, const std::string& why) {
  // Through the receipt composer: the printer's character set and font, as
  // a receipt of its own would have them, so the line reads right on paper.
  // Then ESC @: the job after it starts from the printer's defaults, bold
  // off, as it would have without the banner.
  OrvanReceipt* r = orvan_receipt_new(0);
  if (!r) return "";
  std::string bytes;
  const std::string line = "*** FROM " + from + " (" + why + ") ***\n";
  static const char kInit[] = {0x1b, '@'};
  if (orvan_receipt_style(r, ORVAN_STYLE_BOLD) == ORVAN_OK && orvan_receipt_text(r, line.c_str()) == ORVAN_OK &&
      orvan_receipt_raw(r, kInit, sizeof kInit) == ORVAN_OK) {
    std::size_t size = 0;
    const unsigned char* composed = orvan_receipt_bytes(r, &size);
    bytes.assign(reinterpret_cast<const char*>(composed), size);
  }
  orvan_receipt_free(r);
  return bytes;
}

struct Stations::Now {
  std::string name;
  std::string state;
  std::string reason;
  bool able = false;        // no fault: ready, or printing
  bool keeps_place = false;  // able, or its fault younger than failover_after
};

Stations::Stations(Store& store, Delivery& delivery, std::vector<StationConfig> stations, int tick_ms)
    : store_(store), delivery_(delivery), stations_(std::move(stations)), tick_ms_(tick_ms) {}

Stations::~Stations() { Stop(); }

void Stations::SetMoveListener(MoveListener listener) { on_move_ = std::move(listener); }

void Stations::Start() {
  if (stations_.empty()) return;
  thread_ = std::thread([this] { Run(); });
}

void Stations::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Stations::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool Stations::Has(const std::string& station) const {
  return std::any_of(stations_.begin(), stations_.end(), [&](const StationConfig& s) { return s.name == station; });
}

std::vector<Stations::Now> Stations::Look(const StationConfig& s, std::int64_t now_ms) const {
  std::vector<Now> out;
  for (const std::string& name : s.printers) {
    Now n;
    n.name = name;
    if (std::optional<PrinterView> v = delivery_.Printer(name)) {
      n.state = v->state;
      n.reason = v->reason;
      n.able = v->state == "ready" || v->state == "printing";
      // Not yet asked: it keeps its place until its first answer says more.
      n.keeps_place = !v->settled || n.able ||
                      (v->fault_since_ms > 0 && now_ms - v->fault_since_ms < s.failover_after_ms);
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::string Stations::AllDown(const std::vector<Now>& printers) {
  std::string reason = kAllDown;
  for (std::size_t i = 0; i < printers.size(); ++i)
    reason += (i ? ", " : "") + printers[i].name + " " + (printers[i].reason.empty() ? "offline" : printers[i].reason);
  return reason;
}

namespace {

// The printer a job of the station goes to: in order, the first that keeps
// its place; spread, the one of those with the fewest jobs waiting. A job
// that moves (PREFER_ABLE) goes to one that can print now if there is one.
// Null when none will do.
template <typename Now, typename Count>
const Now* Pick(const std::vector<Now>& printers, bool spread, const std::string& except, Count count,
                bool prefer_able) {
  for (bool able_only : {true, false}) {
    if (able_only && !prefer_able) continue;
    const Now* best = nullptr;
    std::int64_t fewest = 0;
    for (const Now& n : printers) {
      if (n.name == except || !(able_only ? n.able : n.keeps_place)) continue;
      if (!spread) return &n;
      const std::int64_t c = count(n.name);
      if (!best || c < fewest) {
        best = &n;
        fewest = c;
      }
    }
    if (best) return best;
  }
  return nullptr;
}

}  // namespace

Stations::Placement Stations::Place(const std::string& station) {
  Placement p;
  for (const StationConfig& s : stations_) {
    if (s.name != station) continue;
    const std::vector<Now> look = Look(s, Store::NowMs());
    if (const Now* n =
            Pick(look, s.spread, "", [&](const std::string& name) { return store_.Pending(name); }, false)) {
      p.printer = n->name;
    } else {
      // Every printer down: held on the first, for whichever comes back.
      p.printer = s.printers.front();
      p.hold_reason = AllDown(look);
    }
  }
  return p;
}

std::string Stations::HoldReasonFor(const Job& job, const std::string& fault) {
  if (!job.station) return fault;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = all_down_.find(*job.station);
  return it == all_down_.end() ? fault : it->second;
}

void Stations::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    lock.unlock();
    Tick();
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(tick_ms_), [&] { return stopping_.load() || woken_; });
    woken_ = false;
  }
}

void Stations::Tick() {
  for (const StationConfig& s : stations_) {
    const std::int64_t now = Store::NowMs();
    const std::vector<Now> look = Look(s, now);
    const bool all_down = std::none_of(look.begin(), look.end(), [](const Now& n) { return n.keeps_place; });
    const std::string down_reason = all_down ? AllDown(look) : std::string();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (all_down) {
        all_down_[s.name] = down_reason;
      } else {
        all_down_.erase(s.name);
      }
    }
    // Nothing to move, hold or release while every printer keeps its place
    // and did at the last look: the waiting jobs are not read then.
    const bool any_down = std::any_of(look.begin(), look.end(), [](const Now& n) { return !n.keeps_place; });
    bool was_down = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      was_down = std::exchange(was_down_[s.name], any_down);
    }
    if (!any_down && !was_down && s.hold_older_than_ms == 0) continue;
    const std::vector<Job> jobs = store_.StationWaiting(s.name, kWaitingLimit);
    std::set<std::int64_t>& held_stale = held_stale_[s.name];
    std::set<std::int64_t>& asked_for = asked_for_[s.name];
    if (jobs.size() < static_cast<std::size_t>(kWaitingLimit)) {
      // Every waiting job was read: the others printed or ended.
      std::set<std::int64_t> waiting;
      for (const Job& job : jobs) waiting.insert(job.id);
      for (auto* ids : {&held_stale, &asked_for})
        for (auto it = ids->begin(); it != ids->end();) it = waiting.count(*it) ? std::next(it) : ids->erase(it);
    }
    if (jobs.empty()) continue;
    std::map<std::string, std::int64_t> counts;
    auto count = [&](const std::string& name) {
      auto it = counts.find(name);
      if (it == counts.end()) it = counts.emplace(name, store_.Pending(name)).first;
      return it->second;
    };
    std::vector<StationStep> steps;
    auto hold = [&steps](const Job& job, const std::string& reason) {
      StationStep st;
      st.kind = StationStep::HoldFor;
      st.id = job.id;
      st.from = job.printer;
      st.reason = reason;
      steps.push_back(st);
    };
    for (const Job& job : jobs) {
      if (PersonHold(job)) continue;
      // Held as stale and no longer: a person asked for it.
      if (held_stale.erase(job.id) > 0) asked_for.insert(job.id);
      if (s.hold_older_than_ms > 0 && now - job.created_ms >= s.hold_older_than_ms && asked_for.count(job.id) == 0) {
        // An order from long ago is for a person to look at, not to print
        // by itself when its printer comes back.
        hold(job, kStale);
        continue;
      }
      auto here = std::find_if(look.begin(), look.end(), [&](const Now& n) { return n.name == job.printer; });
      if (here == look.end()) continue;  // a person moved it off the station
      if (here->keeps_place) {
        if (job.state == JobState::Held && job.reason.rfind(kAllDown, 0) == 0) {
          StationStep st;
          st.kind = StationStep::Release;
          st.id = job.id;
          st.reason = job.reason;
          steps.push_back(st);
        }
        continue;
      }
      const Now* to = job.sent_once ? nullptr : Pick(look, s.spread, job.printer, count, true);
      if (to) {
        StationStep st;
        st.kind = StationStep::Move;
        st.id = job.id;
        st.from = job.printer;
        st.to = to->name;
        st.why = FaultWords(here->reason);
        if (s.banner) st.banner = BannerBytes(st.from, st.why);
        steps.push_back(st);
        ++counts[to->name];
      } else if (all_down && job.reason != down_reason) {
        hold(job, down_reason);
      }
    }
    if (steps.empty()) continue;
    const std::vector<Change> results = store_.ApplySteps(steps);
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (steps[i].kind == StationStep::HoldFor && steps[i].reason == kStale && results[i] == Change::Done)
        held_stale.insert(steps[i].id);
    Moved(steps, results, s.name);
  }
}

void Stations::Moved(const std::vector<StationStep>& steps, const std::vector<Change>& results,
                     const std::string& station) {
  std::vector<std::string> woken;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind != StationStep::Move || results[i] != Change::Done) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++moves_[std::make_tuple(station, steps[i].from, steps[i].to)];
    }
    if (std::find(woken.begin(), woken.end(), steps[i].to) == woken.end()) {
      delivery_.Wake(steps[i].to);
      woken.push_back(steps[i].to);
    }
    if (on_move_) {
      if (std::optional<Job> job = store_.Get(steps[i].id)) on_move_(*job, station, steps[i].from);
    }
  }
}

Change Stations::MoveByPerson(std::int64_t id, const std::string& printer, Job* job) {
  std::optional<Job> found = store_.Get(id);
  if (!found) return Change::NotFound;
  StationStep st;
  st.kind = StationStep::Move;
  st.id = id;
  st.from = found->printer;
  st.to = printer;
  st.by_person = true;
  st.why = found->state == JobState::Held ? FaultWords(found->reason) : "moved by hand";
  bool banner = true;
  for (const StationConfig& s : stations_)
    if (found->station && s.name == *found->station) banner = s.banner;
  if (banner) st.banner = BannerBytes(st.from, st.why);
  const std::vector<Change> results = store_.ApplySteps({st});
  if (std::optional<Job> now = store_.Get(id)) *job = *now;
  if (results[0] == Change::Done) Moved({st}, results, found->station.value_or(""));
  return results[0];
}

std::vector<StationView> Stations::Views() {
  std::vector<StationView> out;
  const std::int64_t now = Store::NowMs();
  for (const StationConfig& s : stations_) {
    StationView v;
    v.name = s.name;
    v.mode = s.spread ? "spread" : "ordered";
    for (const Now& n : Look(s, now)) v.printers.push_back({n.name, n.state, n.reason});
    v.waiting = store_.StationPending(s.name);
    out.push_back(std::move(v));
  }
  return out;
}

std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> Stations::MoveCounts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return moves_;
}

}  // namespace orvan::agent
