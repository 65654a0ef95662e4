#include "common.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "OrvanPrint.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <unistd.h>
#endif

namespace orvanprn {

int UsageError(const std::string& message) {
  std::fprintf(stderr, "orvanprn: %s\nTry 'orvanprn --help'.\n", message.c_str());
  return kExitUsage;
}

// ---------------------------------------------------------------- limits

namespace {

// Whole seconds in [0, kMaxLimitSeconds], or false with the reason.
bool ParseSeconds(const std::string& text, std::int32_t* out, std::string* error) {
  if (!text.empty() && text[0] == '-') {
    *error = "a time limit must not be negative: '" + text + "'";
    return false;
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    *error = "a time limit is a whole number of seconds: '" + text + "' is not a whole number";
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > kMaxLimitSeconds) {
    *error = "a time limit is a whole number of seconds: '" + text + "' is out of range (0 to " +
             std::to_string(kMaxLimitSeconds) + ")";
    return false;
  }
  *out = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace

void AddLimit(CLI::App& app, const char* name, std::int32_t* seconds) {
  const std::string option = name;
  app.add_option_function<std::string>(
         option,
         [option, seconds](const std::string& text) {
           std::string error;
           if (!ParseSeconds(text, seconds, &error)) throw CLI::ValidationError(option, error);
         })
      ->type_name("S");
}

int LimitMs(std::int32_t seconds, Zero zero, std::int32_t default_seconds) {
  if (seconds > 0) return seconds * 1000;
  switch (zero) {
    case Zero::kAtOnce: return 1;
    case Zero::kNoLimit: return INT_MAX;
    case Zero::kDefault: break;
  }
  return default_seconds * 1000;
}

const char kLimitsHelp[] =
    "Limits are whole seconds, 0 to 2147483:\n"
    "  --connect S   longest wait for a connection (default 5; 0: only a\n"
    "                connection that completes at once, within 1 ms)\n"
    "  --receive S   longest wait for the status reply (default 5; 0: the default)\n"
    "  --send S      longest a send may wait for the printer to take data,\n"
    "                and, after the last send, for the printer to confirm the\n"
    "                end of the job by closing its side (default 10; 0: no\n"
    "                limit, in truth 24 days)\n"
    "  --wait S      how long discovery listens for replies (default 3; 0: the\n"
    "                default)\n";

// --------------------------------------------------------------- failures

std::string Where(const std::string& address, int port) {
  if (address.find(':') != std::string::npos) return address;
  return address + ":" + std::to_string(port);
}

Failure Explain(int error, const Call& c) {
  const std::string where = Where(c.address, c.port);
  Failure f;
  switch (error) {
    case ORVAN_OK:
      f.message = "success";
      f.exit_code = kExitOk;
      break;
    case ORVAN_E_ADDRESS:
      if (c.address.empty())
        f.message = "the printer address is empty";
      else if (c.address.find(':') != std::string::npos)
        f.message = c.address + " is not an IPv4 address with a port (1 to 65535)";
      else
        f.message = c.address + " is not an IPv4 address";
      f.exit_code = kExitUsage;
      break;
    case ORVAN_E_REFUSED:
      // A datagram to a port where nothing listens comes back as a refusal.
      f.message = c.datagram ? "request refused by " + where + " (nothing answers on that port)"
                             : "connection refused by " + where;
      break;
    case ORVAN_E_UNREACHABLE: f.message = "no route to " + where; break;
    case ORVAN_E_TIMEOUT:
      if (c.ending)
        f.message = where + " did not confirm the end of the job within " + std::to_string(c.send_s) +
                    " s of the last send (send limit): every byte was sent, but it may not have printed whole";
      else if (c.sending)
        f.message = where + " took no data for " + std::to_string(c.send_s) + " s (send limit)";
      else if (c.datagram)
        f.message = "no reply from " + where + " within " + std::to_string(c.reply_s) + " s";
      else
        f.message = "no connection to " + where + " within " + std::to_string(c.connect_s) + " s";
      break;
    case ORVAN_E_CLOSED:
      f.message = c.ending ? where + " reset the connection at the end of the job: it may not have printed whole"
                           : where + " closed the connection";
      break;
    case ORVAN_E_NO_REPLY:
      f.message = "no reply from " + where + " within " + std::to_string(c.reply_s) + " s";
      break;
    case ORVAN_E_PROTOCOL:
      f.message = where + " sent a reply that breaks the protocol";
      break;
    default:
      // The library's own words for the rest: a system error, or a code this
      // program does not know.
      f.message = where + ": " + orvan_error_text(error);
      break;
  }
  return f;
}

int Fail(const char* command, const Failure& failure) {
  std::fprintf(stderr, "orvanprn: %s: %s\n", command, failure.message.c_str());
  return failure.exit_code;
}

// ------------------------------------------------------------------ texts

std::string Printable(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Dotted-decimal IPv4 as a number; false for anything else.
bool AddressValue(const std::string& text, std::uint32_t* value) {
  std::uint32_t v = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) n = n * 10 + (text[i++] - '0');
    if (i == start || n > 255) return false;
    v = (v << 8) | n;
  }
  *value = v;
  return i == text.size();
}

}  // namespace

std::string Utf8Text(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = Utf8Length(text, i)) {
      out.append(text, i, n);
      i += n;
    } else {
      const unsigned char c = static_cast<unsigned char>(text[i++]);
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool AddressBefore(const std::string& a, const std::string& b) {
  std::uint32_t va = 0, vb = 0;
  const bool ia = AddressValue(a, &va), ib = AddressValue(b, &vb);
  if (ia != ib) return ia;
  return ia ? va < vb : a < b;
}

// ---------------------------------------------------------------- console

bool StderrIsTerminal() {
#ifdef _WIN32
  // Progress lines redraw themselves with terminal sequences, which a
  // Windows console takes only once asked to.
  if (!_isatty(_fileno(stderr))) return false;
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) &&
         SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}

}  // namespace orvanprn
