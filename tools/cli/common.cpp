#include "common.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "module/socket_layer.h"
#include "module/timed_connect.h"

namespace orvan::cli {

bool ParseNumber(const std::string& text, long long min, long long max, long long* out,
                 std::string* error) {
  if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) {
    *error = "'" + text + "' is not a whole number";
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) {
    *error = "'" + text + "' is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    return false;
  }
  *out = v;
  return true;
}

bool ParseSeconds(const std::string& text, std::int32_t* out, std::string* error) {
  if (!text.empty() && text[0] == '-') {
    *error = "a time limit must not be negative: '" + text + "'";
    return false;
  }
  long long v = 0;
  if (!ParseNumber(text, 0, std::numeric_limits<std::int32_t>::max(), &v, error)) {
    *error = "a time limit is a whole number of seconds: " + *error;
    return false;
  }
  *out = static_cast<std::int32_t>(v);
  return true;
}

bool ParseIPv4(const std::string& text, std::uint32_t* net_order) {
  in_addr a;
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *net_order = a.s_addr;
  return true;
}

bool ParseHex(const std::string& text, std::string* bytes) {
  std::string digits;
  std::size_t from = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) from = 2;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == ':' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  bytes->clear();
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes->push_back(static_cast<char>(std::strtol(digits.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

namespace {

std::string OsText(int code) {
  char buf[256];
  return net::OsErrorText(code, buf, sizeof buf);
}

std::string WithOs(const std::string& what, int code) {
  return code != 0 ? what + ": " + OsText(code) : what;
}

}  // namespace

Failure Explain(const Outcome& o, const std::string& address, std::int32_t connect_limit_s,
                std::int32_t send_limit_s) {
  const std::string where = address + ":" + std::to_string(o.port);
  Failure f;
  switch (o.fault) {
    case Fault::None: f.message = "success"; f.exit_code = kExitOk; break;
    case Fault::BadAddress: f.message = address + " is not an IPv4 address"; f.exit_code = kExitUsage; break;
    case Fault::EmptyAddress: f.message = "the printer address is empty"; f.exit_code = kExitUsage; break;
    case Fault::NegativeLimit: f.message = "a time limit is negative"; f.exit_code = kExitUsage; break;
    case Fault::NullPointer: f.message = "internal error: missing buffer"; break;
    case Fault::LayerStart: f.message = WithOs("the socket layer did not start", o.os_error); break;
    case Fault::SocketCreate: f.message = WithOs("cannot create a socket", o.os_error); break;
    case Fault::SocketOption: f.message = WithOs("cannot set up a socket for " + where, o.os_error); break;
    case Fault::ConnectRefused: f.message = "connection refused by " + where; break;
    case Fault::ConnectTimedOut:
      f.message = "no connection to " + where + " within " + std::to_string(connect_limit_s) + " s";
      break;
    case Fault::ConnectFailed: f.message = WithOs("cannot connect to " + where, o.os_error); break;
    case Fault::NotOpen: f.message = "the print channel to " + where + " is not open"; break;
    case Fault::SendTimedOut:
      f.message = where + " took no data for " + std::to_string(send_limit_s) + " s (send limit)";
      break;
    case Fault::PeerClosed: f.message = where + " closed the connection"; break;
    case Fault::SendFailed: f.message = WithOs("sending to " + where + " failed", o.os_error); break;
    case Fault::NoReply:
      f.message = "no reply from " + address + " within " + std::to_string(kReplyWaitMs / 1000) + " s";
      break;
    case Fault::WaitFailed: f.message = WithOs("waiting for a reply from " + where + " failed", o.os_error); break;
    case Fault::ReceiveFailed:
      // A datagram sent to a port where nothing listens comes back as a
      // refusal on the next receive.
      if (o.os_error != 0 && net::Translate(o.os_error).kind == net::SockErr::Refused)
        f.message = "request refused by " + where + " (nothing answers on that port)";
      else
        f.message = WithOs("receiving from " + where + " failed", o.os_error);
      break;
    case Fault::ReplyTooLong: f.message = "the reply from " + where + " is longer than 1024 bytes"; break;
  }
  return f;
}

std::string Printable(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      if (c == '\\') {
        out += "\\\\";
        continue;
      }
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

}  // namespace

std::string JsonString(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = Utf8Length(text, i)) {
      out.append(text, i, n);
      i += n;
    } else {
      // A byte of some other 8-bit encoding: keep its value as a code point.
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
      ++i;
    }
  }
  return out + "\"";
}

}  // namespace orvan::cli
