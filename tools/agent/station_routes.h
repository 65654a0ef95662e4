// The API's station parts, beside http.cpp: the job record's station
// fields, GET /v1/stations, POST /v1/stations/{name}/jobs's placement and
// POST /v1/jobs/{id}/move.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "delivery.h"
#include "stations.h"
#include "store.h"

namespace orvan::agent {

// "station" (or null) and "moves" (a list of {from, to, why, when}).
void AddStationFields(const Job& job, nlohmann::json* out);
// Where a new job of the station *PRINTER names goes: *PRINTER becomes the
// printer, and ORIGIN says the station (and the hold when all are down).
void PlaceOnStation(Stations& stations, std::string* printer, JobOrigin* origin);
// {"stations": [...]}, each with its printers in their configured order.
std::string StationsJson(Stations* stations);
// A person's move of job ID_TEXT to the printer BODY names: the answer's
// body, and its status in *STATUS.
std::string MoveJob(Stations* stations, const Delivery& delivery, const std::string& id_text, const std::string& body,
                    int* status);

}  // namespace orvan::agent
