#include "cloud_protocol.h"

#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace orvan::cloud {
namespace {

using json = nlohmann::json;

constexpr std::string_view kPrefix = "orvan/v1/shops/";
constexpr std::size_t kMaxEchoedKey = 1024;

// Splits TEXT at '/'.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool Digits(std::string_view text, std::size_t at, std::size_t n, int* value) {
  if (at + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the civil
// calendar algorithms, exact for any year here).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, int* m, int* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool Fail(std::string* reason, std::string why) {
  if (reason) *reason = std::move(why);
  return false;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKey) return false;
  for (char c : key)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

std::string JobsTopic(const std::string& shop, const std::string& printer) {
  return std::string(kPrefix) + shop + "/printers/" + printer + "/jobs";
}
std::string StatesTopic(const std::string& shop) { return std::string(kPrefix) + shop + "/states"; }
std::string StatusTopic(const std::string& shop, const std::string& printer) {
  return std::string(kPrefix) + shop + "/printers/" + printer + "/status";
}
std::string AgentTopic(const std::string& shop) { return std::string(kPrefix) + shop + "/agent"; }
std::string ShopJobsFilter(const std::string& shop) { return std::string(kPrefix) + shop + "/printers/+/jobs"; }
std::string AllStatesFilter() { return std::string(kPrefix) + "+/states"; }
std::string AllAgentsFilter() { return std::string(kPrefix) + "+/agent"; }
std::string AllStatusFilter() { return std::string(kPrefix) + "+/printers/+/status"; }

bool ParseTopic(std::string_view topic, Topic* out) {
  if (topic.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::vector<std::string_view> parts = Split(topic.substr(kPrefix.size()));
  if (parts.empty() || !ValidName(parts[0])) return false;
  Topic t;
  t.shop = std::string(parts[0]);
  if (parts.size() == 2 && parts[1] == "states") {
    t.kind = TopicKind::States;
  } else if (parts.size() == 2 && parts[1] == "agent") {
    t.kind = TopicKind::Agent;
  } else if (parts.size() == 4 && parts[1] == "printers" && ValidName(parts[2]) &&
             (parts[3] == "jobs" || parts[3] == "status")) {
    t.kind = parts[3] == "jobs" ? TopicKind::Jobs : TopicKind::Status;
    t.printer = std::string(parts[2]);
  } else {
    return false;
  }
  *out = std::move(t);
  return true;
}

bool ParseRfc3339(std::string_view s, std::int64_t* ms) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  std::size_t at = 19;
  int millis = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    int scale = 100;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      millis += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first || at - first > 9) return false;
  }
  if (at >= s.size()) return false;
  int offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    if (!Digits(s, at + 1, 2, &oh) || at + 3 >= s.size() || s[at + 3] != ':' || !Digits(s, at + 4, 2, &om) ||
        oh > 23 || om > 59)
      return false;
    offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return false;
  }
  if (at != s.size()) return false;
  const std::int64_t days = DaysFromCivil(year, month, day);
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  *ms = seconds * 1000 + millis;
  return true;
}

std::string FormatRfc3339(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  std::int64_t y = 0;
  int m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60),
                static_cast<int>(millis));
  return text;
}

bool ParseHttpDate(std::string_view t, std::int64_t* ms) {
  // "Thu, 24 Dec 2026 18:30:00 GMT": 29 characters exactly.
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (t.size() != 29) return false;
  int weekday = -1;
  for (int i = 0; i < 7; ++i)
    if (t.substr(0, 3) == kDays[i]) weekday = i;
  if (weekday < 0 || t.substr(3, 2) != ", ") return false;
  int d = 0, y = 0, h = 0, mi = 0, s = 0, mo = 0;
  if (!Digits(t, 5, 2, &d) || t[7] != ' ') return false;
  for (int i = 0; i < 12; ++i)
    if (t.substr(8, 3) == kMonths[i]) mo = i + 1;
  if (mo == 0) return false;
  if (t[11] != ' ' || !Digits(t, 12, 4, &y) || t[16] != ' ' || !Digits(t, 17, 2, &h) || t[19] != ':' ||
      !Digits(t, 20, 2, &mi) || t[22] != ':' || !Digits(t, 23, 2, &s) || t.substr(25) != " GMT")
    return false;
  if (d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 60) return false;
  // A leap second is read as the last second of its minute.
  if (s == 60) s = 59;
  const std::int64_t days = DaysFromCivil(y, mo, d);
  // The weekday must be the date's: a mismatch is a malformed date, not one
  // to guess at. 1970-01-01 was a Thursday (index 3).
  if (((days % 7 + 7 + 3) % 7) != weekday) return false;
  *ms = (days * 86400 + h * 3600 + mi * 60 + s) * 1000;
  return true;
}

bool ParseExpires(std::string_view text, std::int64_t* ms) { return ParseRfc3339(text, ms) || ParseHttpDate(text, ms); }

bool DecodeBase64(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  std::string data;
  data.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A character after padding, or padding anywhere else.
      if (pad > 0) return false;
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // The bits past the data must be zero: one text for each byte string.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return false;
    data.push_back(static_cast<char>(n >> 16));
    if (pad < 2) data.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) data.push_back(static_cast<char>(n & 0xFF));
  }
  *out = std::move(data);
  return true;
}

std::string EncodeBase64(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = data.size() - i < 3 ? data.size() - i : 3;
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    if (n > 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 2]));
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

bool ParseJobMessage(std::string_view payload, JobMessage* out, std::string* key_seen, std::string* reason) {
  if (key_seen) key_seen->clear();
  // Read even when over the limit (the broker hands over up to kMaxPacket),
  // so that the rejection can name the key.
  const json doc = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (doc.is_discarded()) return Fail(reason, "the message is not JSON");
  if (!doc.is_object()) return Fail(reason, "the message is not a JSON object");
  const auto key = doc.find("key");
  if (key != doc.end() && key->is_string() && key->get_ref<const std::string&>().size() <= kMaxEchoedKey && key_seen)
    *key_seen = key->get<std::string>();
  if (payload.size() > kMaxJobPayload)
    return Fail(reason, "the message is over " + std::to_string(kMaxJobPayload) + " bytes");
  const auto v = doc.find("v");
  if (v == doc.end() || !v->is_number_integer() || v->get<long long>() != kVersion)
    return Fail(reason, "v is 1, the version of these messages");
  if (key == doc.end()) return Fail(reason, "the message has no key");
  if (!key->is_string() || !ValidKey(key->get_ref<const std::string&>()))
    return Fail(reason, "the key is 1 to 200 visible ASCII characters");
  JobMessage job;
  job.key = key->get<std::string>();
  const auto expires = doc.find("expires");
  if (expires != doc.end() && !expires->is_null()) {
    std::int64_t ms = 0;
    if (!expires->is_string() || !ParseRfc3339(expires->get_ref<const std::string&>(), &ms))
      return Fail(reason, "expires is an RFC 3339 time, such as 2026-12-24T06:10:00Z");
    job.expires_ms = ms;
  }
  const auto receipt = doc.find("receipt");
  const auto data = doc.find("data_b64");
  if ((receipt == doc.end()) == (data == doc.end()))
    return Fail(reason, "the message has exactly one of receipt and data_b64");
  if (receipt != doc.end()) {
    if (!receipt->is_object()) return Fail(reason, "receipt is a receipt document (a JSON object)");
    job.receipt = true;
    job.body = receipt->dump(-1, ' ', false, json::error_handler_t::strict);
  } else {
    if (!data->is_string() || !DecodeBase64(data->get_ref<const std::string&>(), &job.body))
      return Fail(reason, "data_b64 is not base64");
    if (job.body.empty()) return Fail(reason, "data_b64 is empty");
  }
  *out = std::move(job);
  return true;
}

std::string JobMessageJson(const JobMessage& job) {
  json doc = {{"v", kVersion}, {"key", job.key}};
  if (job.expires_ms) doc["expires"] = FormatRfc3339(*job.expires_ms);
  if (job.receipt) {
    doc["receipt"] = json::parse(job.body, nullptr, false);
  } else {
    doc["data_b64"] = EncodeBase64(job.body);
  }
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool FinalState(std::string_view state) {
  return state == "printed" || state == "failed" || state == "canceled" || state == "expired" || state == "rejected";
}

std::string StateJson(const StateMessage& s) {
  json doc = json::object();
  doc["key"] = s.key.empty() ? json(nullptr) : json(s.key);
  doc["printer"] = s.printer;
  doc["id"] = s.id ? json(*s.id) : json(nullptr);
  doc["state"] = s.state;
  doc["reason"] = s.reason;
  doc["attempts"] = s.attempts;
  doc["sent_once"] = s.sent_once;
  doc["updated"] = FormatRfc3339(s.updated_ms);
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ParseStateMessage(std::string_view payload, StateMessage* out, std::string* reason) {
  const json doc = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(reason, "not a JSON object");
  StateMessage s;
  const auto key = doc.find("key");
  if (key != doc.end() && key->is_string()) {
    s.key = key->get<std::string>();
  } else if (key != doc.end() && !key->is_null()) {
    return Fail(reason, "key is a text or null");
  }
  const auto printer = doc.find("printer");
  if (printer == doc.end() || !printer->is_string()) return Fail(reason, "no printer");
  s.printer = printer->get<std::string>();
  const auto state = doc.find("state");
  if (state == doc.end() || !state->is_string()) return Fail(reason, "no state");
  s.state = state->get<std::string>();
  const auto id = doc.find("id");
  if (id != doc.end() && id->is_number_integer()) s.id = id->get<std::int64_t>();
  const auto why = doc.find("reason");
  if (why != doc.end() && why->is_string()) s.reason = why->get<std::string>();
  const auto attempts = doc.find("attempts");
  if (attempts != doc.end() && attempts->is_number_integer()) s.attempts = attempts->get<int>();
  const auto sent_once = doc.find("sent_once");
  if (sent_once != doc.end() && sent_once->is_boolean()) s.sent_once = sent_once->get<bool>();
  const auto updated = doc.find("updated");
  if (updated != doc.end() && updated->is_string() &&
      !ParseRfc3339(updated->get_ref<const std::string&>(), &s.updated_ms))
    return Fail(reason, "updated is not an RFC 3339 time");
  *out = std::move(s);
  return true;
}

bool ValidDisplayName(const std::string& name) {
  if (name.size() > 100) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string PresenceJson(const Presence& p) {
  json doc = {{"online", p.online}, {"printers", p.printers}, {"version", p.version}};
  if (!p.name.empty()) doc["name"] = p.name;
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ParsePresence(std::string_view payload, Presence* out, std::string* reason) {
  const json doc = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(reason, "not a JSON object");
  const auto online = doc.find("online");
  if (online == doc.end() || !online->is_boolean()) return Fail(reason, "online is true or false");
  Presence p;
  p.online = online->get<bool>();
  const auto printers = doc.find("printers");
  if (printers != doc.end() && printers->is_array()) {
    for (const auto& name : *printers)
      if (name.is_string()) p.printers.push_back(name.get<std::string>());
  }
  const auto version = doc.find("version");
  if (version != doc.end() && version->is_string()) p.version = version->get<std::string>();
  const auto name = doc.find("name");
  if (name != doc.end() && name->is_string() && ValidDisplayName(name->get<std::string>()))
    p.name = name->get<std::string>();
  *out = std::move(p);
  return true;
}

}  // namespace orvan::cloud
