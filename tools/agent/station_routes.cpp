#include "station_routes.h"

#include <cctype>

#include "http.h"
#include "http_connection.h"

namespace orvan::agent {

using json = nlohmann::json;
using service::ErrorBody;

void AddStationFields(const Job& job, json* out) {
  (*out)["station"] = job.station ? json(*job.station) : json(nullptr);
  json moves = json::parse(job.moves, nullptr, false);
  (*out)["moves"] = moves.is_array() ? moves : json::array();
}

void PlaceOnStation(Stations& stations, std::string* printer, JobOrigin* origin) {
  const Stations::Placement p = stations.Place(*printer);
  origin->station = *printer;
  origin->hold_reason = p.hold_reason;
  *printer = p.printer;
}

std::string StationsJson(Stations* stations) {
  json list = json::array();
  if (stations) {
    for (const StationView& v : stations->Views()) {
      json printers = json::array();
      for (const StationPrinterView& p : v.printers)
        printers.push_back({{"name", p.name}, {"state", p.state}, {"reason", p.reason}});
      list.push_back({{"name", v.name}, {"mode", v.mode}, {"printers", printers}, {"waiting", v.waiting}});
    }
  }
  return json{{"stations", list}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string MoveJob(Stations* stations, const Delivery& delivery, const std::string& id_text, const std::string& body,
                    int* status) {
  std::int64_t id = 0;
  bool digits = !id_text.empty() && id_text.size() <= 18;
  for (char c : id_text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) id = std::stoll(id_text);
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("printer") || !doc["printer"].is_string()) {
    *status = 400;
    return ErrorBody("the body is {\"printer\": NAME}");
  }
  const std::string printer = doc["printer"].get<std::string>();
  if (!digits) {
    *status = 404;
    return ErrorBody("no job " + id_text);
  }
  if (!delivery.Has(printer)) {
    *status = 404;
    return ErrorBody("no printer " + printer);
  }
  if (!stations) {
    *status = 503;
    return ErrorBody("this agent moves no jobs");
  }
  Job job;
  switch (stations->MoveByPerson(id, printer, &job)) {
    case Change::Done:
      *status = 200;
      return JobJson(job);
    case Change::NotFound:
      *status = 404;
      return ErrorBody("no job " + id_text);
    case Change::WrongState:
      *status = 409;
      return ErrorBody("job " + id_text + " is " + StateName(job.state));
    case Change::StoreError:
      break;
  }
  *status = 503;
  return ErrorBody("the store could not record the change");
}

}  // namespace orvan::agent
