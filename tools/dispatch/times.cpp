/*
 * Turns the text of an expiry time into Unix milliseconds by integer arithmetic alone. An RFC 3339
 * reading is tried first, then the fixed-width HTTP date. The HTTP reader walks the text with a
 * cursor that small helpers advance on success, range-checks the fields, and converts them to a
 * day count that also proves the weekday. Nothing is shared between calls.
 */
#include "times.h"

#include "cloud_protocol.h"

namespace orvan::dispatch {
namespace {

// Days from 1970-01-01 to Y-M-D in the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so a leap day falls at the end: 1970-01-01 becomes year 1969,
  // day 306, and the result is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// N digits at *AT, advancing it.
bool Digits(const std::string& t, std::size_t* at, int n, int* out) {
  // On failure neither the cursor nor the output is changed.
  if (*at + static_cast<std::size_t>(n) > t.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = t[*at + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *at += static_cast<std::size_t>(n);
  *out = v;
  return true;
}

bool Char(const std::string& t, std::size_t* at, char c) {
  if (*at >= t.size() || t[*at] != c) return false;
  ++*at;
  return true;
}

bool Civil(int y, int mo, int d, int h, int mi, int s, std::int64_t* seconds) {
  // The month is tested before DaysIn uses it as an index. Hours, minutes and seconds need no
  // lower bound, as Digits yields no negative value.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || s > 60) return false;
  // A leap second is read as the last second of its minute.
  if (s == 60) s = 59;
  *seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

}  // namespace

bool ParseHttpDate(const std::string& t, std::int64_t* ms) {
  // "Thu, 24 Dec 2026 18:30:00 GMT": 29 characters exactly.
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The fixed length keeps every later compare offset inside the text and rules out trailing
  // characters.
  if (t.size() != 29) return false;
  int weekday = -1;
  for (int i = 0; i < 7; ++i)
    if (t.compare(0, 3, kDays[i]) == 0) weekday = i;
  if (weekday < 0 || t.compare(3, 2, ", ") != 0) return false;
  std::size_t at = 5;
  int d = 0, y = 0, h = 0, mi = 0, s = 0, mo = 0;
  if (!Digits(t, &at, 2, &d) || !Char(t, &at, ' ')) return false;
  for (int i = 0; i < 12; ++i)
    if (t.compare(at, 3, kMonths[i]) == 0) mo = i + 1;
  if (mo == 0) return false;
  at += 3;
  if (!Char(t, &at, ' ') || !Digits(t, &at, 4, &y) || !Char(t, &at, ' ') || !Digits(t, &at, 2, &h) ||
      !Char(t, &at, ':') || !Digits(t, &at, 2, &mi) || !Char(t, &at, ':') || !Digits(t, &at, 2, &s) ||
      t.compare(at, 4, " GMT") != 0)
    return false;
  std::int64_t seconds = 0;
  if (!Civil(y, mo, d, h, mi, s, &seconds)) return false;
  // The weekday must be the date's: a mismatch is a malformed date, not one
  // to guess at. 1970-01-01 was a Thursday (index 3).
  const std::int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  // Adding 7 keeps days before 1970 from giving a negative index. For 24 Dec 2026, day 20811
  // leaves remainder 0, so the index is 3, Thu.
  if (((days % 7 + 7 + 3) % 7) != weekday) return false;
  *ms = seconds * 1000;
  return true;
}

bool ParseExpires(const std::string& text, std::int64_t* ms) {
  return cloud::ParseRfc3339(text, ms) || ParseHttpDate(text, ms);
}

}  // namespace orvan::dispatch
