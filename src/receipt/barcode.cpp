#include "barcode.h"

#include <array>
#include <utility>
#include <vector>

namespace orvan::receipt {
namespace {

constexpr std::size_t kMaxPayload = 255;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view data) {
  for (const char c : data) {
    if (!IsDigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// How a refused character is named: printable ones quoted, the rest by code.
std::string Describe(unsigned char c) {
  if (c == ' ') return "space";
  if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0x0F];
}

std::string At(std::size_t index) { return " at position " + std::to_string(index + 1); }

// EAN-13, EAN-8 and UPC-A: DATA_DIGITS digits, or one more with the check
// digit.
bool PrepareCheckedDigits(const char* name, std::size_t data_digits, std::string_view data, std::string* payload,
                          std::string* error) {
  if ((data.size() != data_digits && data.size() != data_digits + 1) || !AllDigits(data)) {
    *error = std::string(name) + " takes " + std::to_string(data_digits) + " or " + std::to_string(data_digits + 1) +
             " digits";
    return false;
  }
  const int check = UpcEanCheckDigit(data.substr(0, data_digits));
  if (data.size() == data_digits + 1 && data[data_digits] - '0' != check) {
    *error = std::string(name) + " check digit is " + std::to_string(check) + ", not " + data[data_digits];
    return false;
  }
  *payload = std::string(data.substr(0, data_digits));
  payload->push_back(static_cast<char>('0' + check));
  return true;
}

bool PrepareUpcE(std::string_view data, std::string* payload, std::string* error) {
  if ((data.size() < 6 || data.size() > 8) || !AllDigits(data)) {
    *error = "UPC-E takes 6, 7 or 8 digits";
    return false;
  }
  const char number_system = data.size() == 6 ? '0' : data[0];
  if (number_system != '0' && number_system != '1') {
    *error = "UPC-E number system is 0 or 1";
    return false;
  }
  const std::string_view six = data.size() == 6 ? data : data.substr(1, 6);
  const int check = UpcEanCheckDigit(ExpandUpcE(number_system, six));
  if (data.size() == 8 && data[7] - '0' != check) {
    *error = std::string("UPC-E check digit is ") + std::to_string(check) + ", not " + data[7];
    return false;
  }
  *payload = std::string(1, number_system) + std::string(six);
  payload->push_back(static_cast<char>('0' + check));
  return true;
}

constexpr std::string_view kCode39Punctuation = " $%+-./";

bool IsCode39(unsigned char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') ||
         kCode39Punctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

bool PrepareCode39(std::string_view data, std::string* payload, std::string* error) {
  if (data.empty() || data.size() > kMaxPayload) {
    *error = "CODE39 takes 1 to 255 characters";
    return false;
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (!IsCode39(c)) {
      *error = "CODE39 cannot hold " + Describe(c) + At(i) + ": it takes 0-9, A-Z, space and $ % + - . /";
      return false;
    }
  }
  *payload = std::string(data);
  return true;
}

bool PrepareItf(std::string_view data, std::string* payload, std::string* error) {
  if (data.empty() || data.size() % 2 != 0 || !AllDigits(data)) {
    *error = "ITF takes an even number of digits";
    return false;
  }
  if (data.size() > kMaxPayload) {
    *error = "ITF takes at most 254 digits";
    return false;
  }
  *payload = std::string(data);
  return true;
}

bool IsCodabarEnd(unsigned char c) { return c >= 'A' && c <= 'D'; }

constexpr std::string_view kCodabarTwoWide = "-$";
constexpr std::string_view kCodabarThreeWide = ":/.+";

bool IsCodabarMiddle(unsigned char c) {
  const auto ch = static_cast<char>(c);
  return IsDigit(c) || kCodabarTwoWide.find(ch) != std::string_view::npos ||
         kCodabarThreeWide.find(ch) != std::string_view::npos;
}

// A start, at least one data character (a symbol of its two ends alone
// carries nothing), and a stop.
bool PrepareCodabar(std::string_view data, std::string* payload, std::string* error) {
  if (data.size() < 3 || data.size() > kMaxPayload) {
    *error = "CODABAR takes 3 to 255 characters: A-D, one or more of 0-9 - $ : / . +, then A-D";
    return false;
  }
  const auto first = static_cast<unsigned char>(data.front());
  if (!IsCodabarEnd(first)) {
    *error = "CODABAR starts with A, B, C or D, not " + Describe(first);
    return false;
  }
  const auto last = static_cast<unsigned char>(data.back());
  if (!IsCodabarEnd(last)) {
    *error = "CODABAR ends with A, B, C or D, not " + Describe(last);
    return false;
  }
  for (std::size_t i = 1; i + 1 < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (!IsCodabarMiddle(c)) {
      *error = "CODABAR cannot hold " + Describe(c) + At(i) + ": between its ends it takes 0-9 - $ : / . +";
      return false;
    }
  }
  *payload = std::string(data);
  return true;
}

bool CheckAscii(const char* name, std::string_view data, std::string* error) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c > 0x7F) {
      *error = std::string(name) + " takes ASCII only, not " + Describe(c) + At(i);
      return false;
    }
  }
  return true;
}

bool PrepareCode93(std::string_view data, std::string* payload, std::string* error) {
  if (data.empty() || data.size() > kMaxPayload) {
    *error = "CODE93 takes 1 to 255 characters";
    return false;
  }
  if (!CheckAscii("CODE93", data, error)) return false;
  *payload = std::string(data);
  return true;
}

bool PrepareCode128(std::string_view data, std::string* payload, std::string* error) {
  if (data.empty()) {
    *error = "CODE128 takes 1 or more characters";
    return false;
  }
  if (!CheckAscii("CODE128", data, error)) return false;
  std::string sent = Code128Payload(data);
  if (sent.size() > kMaxPayload) {
    *error = "CODE128 data is too long: its code sets take " + std::to_string(sent.size()) + " bytes, at most 255";
    return false;
  }
  *payload = std::move(sent);
  return true;
}

// CODE128 code sets, in the order that breaks ties between equally short
// symbols: C, then B (which holds the lower case), then A.
enum Set { kC, kB, kA, kSets };
constexpr char kSetLetter[kSets] = {'C', 'B', 'A'};

bool InSet(int set, unsigned char c) { return set == kA ? c <= 0x5F : c >= 0x20 && c <= 0x7F; }

// Symbol characters, then code changes: of two equally short symbols the
// one with fewer changes.
struct Cost {
  int symbols;
  int changes;
  bool operator<(const Cost& o) const { return symbols != o.symbols ? symbols < o.symbols : changes < o.changes; }
  Cost operator+(const Cost& o) const { return {symbols + o.symbols, changes + o.changes}; }
};
constexpr Cost kUnreachable = {1 << 28, 0};

enum Step : unsigned char { kNone, kDirect, kShift, kChangeC, kChangeB, kChangeA };

struct Plan {
  Cost stay = kUnreachable;  // the best with the next character read in this set
  Step stay_step = kNone;
  Cost best = kUnreachable;  // the best with a code change allowed first
  Step best_step = kNone;
};

void AppendChar(unsigned char c, std::string* out) {
  if (c == '{') out->push_back('{');
  out->push_back(static_cast<char>(c));
}

}  // namespace

int UpcEanCheckDigit(std::string_view digits) {
  int sum = 0;
  int weight = 3;
  for (std::size_t i = digits.size(); i-- > 0;) {
    sum += (digits[i] - '0') * weight;
    weight = 4 - weight;
  }
  return (10 - sum % 10) % 10;
}

std::string ExpandUpcE(char number_system, std::string_view d) {
  std::string a(1, number_system);
  switch (d[5]) {
    case '0':
    case '1':
    case '2':
      a += std::string(d.substr(0, 2)) + d[5] + "0000" + std::string(d.substr(2, 3));
      break;
    case '3':
      a += std::string(d.substr(0, 3)) + "00000" + std::string(d.substr(3, 2));
      break;
    case '4':
      a += std::string(d.substr(0, 4)) + "00000" + d[4];
      break;
    default:
      a += std::string(d.substr(0, 5)) + "0000" + d[5];
      break;
  }
  return a;
}


int GsKNumber(Symbology symbology) { return 65 + static_cast<int>(symbology) - 1; }

const char* SymbologyName(Symbology symbology) {
  switch (symbology) {
    case Symbology::UpcA:
      return "UPC-A";
    case Symbology::UpcE:
      return "UPC-E";
    case Symbology::Ean13:
      return "EAN-13";
    case Symbology::Ean8:
      return "EAN-8";
    case Symbology::Code39:
      return "CODE39";
    case Symbology::Itf:
      return "ITF";
    case Symbology::Codabar:
      return "CODABAR";
    case Symbology::Code93:
      return "CODE93";
    case Symbology::Code128:
      return "CODE128";
  }
  return "barcode";
}

bool PrepareBarcode(Symbology symbology, std::string_view data, std::string* payload, std::string* error) {
  switch (symbology) {
    case Symbology::UpcA:
      return PrepareCheckedDigits("UPC-A", 11, data, payload, error);
    case Symbology::UpcE:
      return PrepareUpcE(data, payload, error);
    case Symbology::Ean13:
      return PrepareCheckedDigits("EAN-13", 12, data, payload, error);
    case Symbology::Ean8:
      return PrepareCheckedDigits("EAN-8", 7, data, payload, error);
    case Symbology::Code39:
      return PrepareCode39(data, payload, error);
    case Symbology::Itf:
      return PrepareItf(data, payload, error);
    case Symbology::Codabar:
      return PrepareCodabar(data, payload, error);
    case Symbology::Code93:
      return PrepareCode93(data, payload, error);
    case Symbology::Code128:
      return PrepareCode128(data, payload, error);
  }
  *error = "unknown barcode symbology";
  return false;
}

// Planned from the end backwards: plan[i][s] is the cheapest way to write
// text[i..] when the symbol is in set s at position i.
std::string Code128Payload(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return {};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] > 0x7F) return {};
  }
  std::vector<std::array<Plan, kSets>> plan(n + 1);
  for (auto& p : plan[n]) p.stay = p.best = {0, 0};
  for (std::size_t i = n; i-- > 0;) {
    auto& here = plan[i];
    for (int set = 0; set < kSets; ++set) {
      Plan& p = here[set];
      if (set == kC) {
        if (i + 1 < n && IsDigit(s[i]) && IsDigit(s[i + 1])) {
          p.stay = Cost{1, 0} + plan[i + 2][kC].best;
          p.stay_step = kDirect;
        }
      } else if (InSet(set, s[i])) {
        p.stay = Cost{1, 0} + plan[i + 1][set].best;
        p.stay_step = kDirect;
      } else {
        // Every ASCII character is in A or B: the other set, shifted.
        p.stay = Cost{2, 0} + plan[i + 1][set].best;
        p.stay_step = kShift;
      }
    }
    for (int set = 0; set < kSets; ++set) {
      Plan& p = here[set];
      p.best = p.stay;
      p.best_step = p.stay_step;
      for (int to = 0; to < kSets; ++to) {
        if (to == set) continue;
        const Cost changed = Cost{1, 1} + here[to].stay;
        if (changed < p.best) {
          p.best = changed;
          p.best_step = static_cast<Step>(kChangeC + to);
        }
      }
    }
  }

  // Starting in a set only to leave it at once is never the shortest.
  int set = kC;
  for (int start = 1; start < kSets; ++start) {
    if (plan[0][start].stay < plan[0][set].stay) set = start;
  }
  std::string out = {'{', kSetLetter[set]};
  std::size_t i = 0;
  bool just_changed = true;
  while (i < n) {
    const Plan& p = plan[i][set];
    const Step step = just_changed ? p.stay_step : p.best_step;
    just_changed = false;
    if (step == kDirect && set == kC) {
      out.push_back(static_cast<char>((s[i] - '0') * 10 + (s[i + 1] - '0')));
      i += 2;
    } else if (step == kDirect) {
      AppendChar(s[i++], &out);
    } else if (step == kShift) {
      out += "{S";
      AppendChar(s[i++], &out);
    } else if (step >= kChangeC) {
      set = step - kChangeC;
      out.push_back('{');
      out.push_back(kSetLetter[set]);
      just_changed = true;
    } else {
      return {};  // unreachable: every position has a plan
    }
  }
  return out;
}

// Every {x pair after the start code (a code change, a shift, a function
// code or an escaped '{') is one symbol character, as is every other byte.
// -1 for a payload that does not begin with a start code.
int Code128SymbolCount(std::string_view payload) {
  if (payload.size() < 2 || payload[0] != '{' || (payload[1] != 'A' && payload[1] != 'B' && payload[1] != 'C')) {
    return -1;
  }
  int count = 0;
  for (std::size_t i = 2; i < payload.size(); ++count) i += payload[i] == '{' && i + 1 < payload.size() ? 2 : 1;
  return count;
}

long BarcodeWidthDots(Symbology symbology, std::string_view payload, int module) {
  if (module < 1) return 0;
  const long narrow = module;
  const long wide = (5L * module + 1) / 2;
  const auto count = static_cast<long>(payload.size());
  switch (symbology) {
    // Guards and seven-module digits: 3 + 6x7 + 5 + 6x7 + 3.
    case Symbology::UpcA:
    case Symbology::Ean13:
      return 95 * narrow;
    // 3 + 4x7 + 5 + 4x7 + 3.
    case Symbology::Ean8:
      return 67 * narrow;
    // 3 + 6x7 + a six-module end guard.
    case Symbology::UpcE:
      return 51 * narrow;
    // Eleven-module characters: start, the data, the check; a stop of 13.
    case Symbology::Code128: {
      const int symbols = Code128SymbolCount(payload);
      return symbols < 0 ? 0 : (11L * (symbols + 2) + 13) * narrow;
    }
    // Nine-module characters, two for an ASCII character outside the 43 it
    // holds directly (a shift character and a letter); start, two check
    // characters and stop, then one termination bar.
    case Symbology::Code93: {
      long characters = 0;
      for (const char c : payload) characters += IsCode39(static_cast<unsigned char>(c)) ? 1 : 2;
      return (9 * (characters + 4) + 1) * narrow;
    }
    // Five bars and four spaces a character, three of them wide, the data
    // between * and *, a narrow space between characters.
    case Symbology::Code39:
      return (count + 2) * (6 * narrow + 3 * wide) + (count + 1) * narrow;
    // Each pair of digits: five bars interleaved with five spaces, two of
    // each five wide. Start: bar, space, bar, space, all narrow; stop: a
    // wide bar, a narrow space and a narrow bar.
    case Symbology::Itf:
      return (count / 2) * (4 * wide + 6 * narrow) + 4 * narrow + (wide + 2 * narrow);
    // Four bars and three spaces a character: two of them wide for 0-9 - $,
    // three for : / . + and A-D; a narrow space between characters.
    case Symbology::Codabar: {
      if (count == 0) return 0;
      long width = (count - 1) * narrow;
      for (const char c : payload) {
        const bool two_wide =
            IsDigit(static_cast<unsigned char>(c)) || kCodabarTwoWide.find(c) != std::string_view::npos;
        width += two_wide ? 2 * wide + 5 * narrow : 3 * wide + 4 * narrow;
      }
      return width;
    }
  }
  return 0;
}

}  // namespace orvan::receipt
