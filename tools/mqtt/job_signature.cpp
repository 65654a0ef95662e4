#include "job_signature.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "job_keys.h"

namespace orvan::cloud {
namespace {

using json = nlohmann::json;

bool Fail(std::string* reason, std::string why) {
  if (reason) *reason = std::move(why);
  return false;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A JSON string from T[AT] (its opening quote); *AT then past its closing one.
bool SkipString(std::string_view t, std::size_t* at) {
  std::size_t i = *at + 1;
  while (i < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      *at = i + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (i + 1 >= t.size()) return false;
      const char e = t[i + 1];
      if (e == 'u') {
        if (i + 6 > t.size()) return false;
        for (std::size_t k = i + 2; k < i + 6; ++k)
          if (!Hex(t[k])) return false;
        i += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
        return false;
      i += 2;
      continue;
    }
    ++i;
  }
  return false;
}

bool Digit(std::string_view t, std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; }

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool SkipNumber(std::string_view t, std::size_t* at) {
  std::size_t i = *at;
  if (i < t.size() && t[i] == '-') ++i;
  if (!Digit(t, i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (Digit(t, i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!Digit(t, i)) return false;
    while (Digit(t, i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!Digit(t, i)) return false;
    while (Digit(t, i)) ++i;
  }
  *at = i;
  return true;
}

void SkipSpace(std::string_view t, std::size_t* at) {
  while (*at < t.size() && Space(t[*at])) ++*at;
}

// One JSON value from T[AT], nested containers by a stack of their own
// rather than by recursion.
bool SkipValue(std::string_view t, std::size_t* at) {
  std::vector<char> open;  // '{' or '['
  std::size_t i = *at;
  for (;;) {
    // A value.
    SkipSpace(t, &i);
    if (i >= t.size()) return false;
    const char c = t[i];
    bool container_opened = false;
    if (c == '"') {
      if (!SkipString(t, &i)) return false;
    } else if (c == '{' || c == '[') {
      ++i;
      SkipSpace(t, &i);
      const char close = c == '{' ? '}' : ']';
      if (i < t.size() && t[i] == close) {
        ++i;
      } else {
        open.push_back(c);
        container_opened = true;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!SkipNumber(t, &i)) return false;
    } else if (t.substr(i, 4) == "true" || t.substr(i, 4) == "null") {
      i += 4;
    } else if (t.substr(i, 5) == "false") {
      i += 5;
    } else {
      return false;
    }
    if (container_opened) {
      if (open.back() == '{') {
        // A member's name and colon; its value next round.
        if (i >= t.size() || t[i] != '"' || !SkipString(t, &i)) return false;
        SkipSpace(t, &i);
        if (i >= t.size() || t[i] != ':') return false;
        ++i;
      }
      continue;
    }
    // After a value: the next in its container, or the containers' ends.
    for (;;) {
      if (open.empty()) {
        *at = i;
        return true;
      }
      SkipSpace(t, &i);
      if (i >= t.size()) return false;
      if (t[i] == ',') {
        ++i;
        if (open.back() == '{') {
          SkipSpace(t, &i);
          if (i >= t.size() || t[i] != '"' || !SkipString(t, &i)) return false;
          SkipSpace(t, &i);
          if (i >= t.size() || t[i] != ':') return false;
          ++i;
        }
        break;
      }
      if (t[i] != (open.back() == '{' ? '}' : ']')) return false;
      ++i;
      open.pop_back();
    }
  }
}

const char kHexDigits[] = "0123456789abcdef";

std::string ToHex(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[data[i] >> 4]);
    out.push_back(kHexDigits[data[i] & 15]);
  }
  return out;
}

// The members a v2 message has, in the order it is written.
const char* const kSignedMembers[] = {"v", "shop", "printer", "key", "expires", "issued", "kid", "receipt",
                                      "data_b64", "sig"};

std::string Quoted(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string Signature(std::string why) { return "signature: " + std::move(why); }

}  // namespace

bool ScanObjectMembers(std::string_view t, std::vector<JsonMember>* members) {
  std::vector<JsonMember> out;
  std::size_t i = 0;
  SkipSpace(t, &i);
  if (i >= t.size() || t[i] != '{') return false;
  ++i;
  SkipSpace(t, &i);
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    for (;;) {
      SkipSpace(t, &i);
      if (i >= t.size() || t[i] != '"') return false;
      const std::size_t name_start = i;
      if (!SkipString(t, &i)) return false;
      const std::string_view name = t.substr(name_start + 1, i - name_start - 2);
      SkipSpace(t, &i);
      if (i >= t.size() || t[i] != ':') return false;
      ++i;
      SkipSpace(t, &i);
      const std::size_t value_start = i;
      if (!SkipValue(t, &i)) return false;
      out.push_back({name, t.substr(value_start, i - value_start)});
      SkipSpace(t, &i);
      if (i >= t.size()) return false;
      if (t[i] == ',') {
        ++i;
        continue;
      }
      if (t[i] != '}') return false;
      ++i;
      break;
    }
  }
  SkipSpace(t, &i);
  if (i != t.size()) return false;
  *members = std::move(out);
  return true;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) return std::string();
  return ToHex(digest, n);
}

std::string CanonicalBytes(const SignedFields& f) {
  std::string out;
  out.reserve(256);
  out.append(kSignatureContext).append("\n");
  out.append("v=").append(std::to_string(kSignedVersion)).append("\n");
  out.append("shop=").append(f.shop).append("\n");
  out.append("printer=").append(f.printer).append("\n");
  out.append("key=").append(f.key).append("\n");
  out.append("expires=").append(f.expires).append("\n");
  out.append("issued=").append(f.issued).append("\n");
  out.append("kid=").append(f.kid).append("\n");
  out.append("body=").append(f.receipt ? "receipt" : "data_b64").append("\n");
  out.append("sha256=").append(Sha256Hex(f.body)).append("\n");
  return out;
}

SignedFields FieldsForJob(const std::string& shop, const std::string& printer, const JobMessage& job,
                          std::int64_t issued_ms, const std::string& kid) {
  SignedFields f;
  f.shop = shop;
  f.printer = printer;
  f.key = job.key;
  if (job.expires_ms) f.expires = FormatRfc3339(*job.expires_ms);
  f.issued = FormatRfc3339(issued_ms);
  f.kid = kid;
  f.receipt = job.receipt;
  f.body = job.receipt ? json::parse(job.body, nullptr, false).dump(-1, ' ', false, json::error_handler_t::replace)
                       : EncodeBase64(job.body);
  return f;
}

std::string SignedMessageJson(const SignedFields& f, std::string_view signature) {
  std::string out = "{\"v\":" + std::to_string(kSignedVersion);
  out += ",\"shop\":" + Quoted(f.shop);
  out += ",\"printer\":" + Quoted(f.printer);
  out += ",\"key\":" + Quoted(f.key);
  if (!f.expires.empty()) out += ",\"expires\":" + Quoted(f.expires);
  out += ",\"issued\":" + Quoted(f.issued);
  out += ",\"kid\":" + Quoted(f.kid);
  if (f.receipt) {
    out += ",\"receipt\":" + f.body;
  } else {
    out += ",\"data_b64\":\"" + f.body + "\"";
  }
  out += ",\"sig\":\"" + EncodeBase64(signature) + "\"}";
  return out;
}

namespace {

// The v2 reading once the payload is known to be a JSON object DOC.
// MEMBERS are the payload's raw members as ScanObjectMembers gave them.
bool ParseSigned(const std::vector<JsonMember>& members, const json& doc, SignedJob* out, std::string* reason) {
  std::string_view receipt_raw, data_raw;
  bool has_receipt = false, has_data = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view name = members[i].name;
    bool known = false;
    for (const char* m : kSignedMembers) known = known || name == m;
    if (!known) return Fail(reason, Signature("a signed message has no member \"" + std::string(name) + "\""));
    for (std::size_t k = 0; k < i; ++k)
      if (members[k].name == name) return Fail(reason, Signature("\"" + std::string(name) + "\" is given twice"));
    if (name == "receipt") {
      receipt_raw = members[i].value;
      has_receipt = true;
    } else if (name == "data_b64") {
      data_raw = members[i].value;
      has_data = true;
    }
  }
  auto text = [&](const char* name, std::string* value) {
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return false;
    *value = it->get<std::string>();
    return true;
  };
  SignedJob s;
  if (!text("shop", &s.fields.shop) || !ValidName(s.fields.shop))
    return Fail(reason, Signature("shop is the shop's name"));
  if (!text("printer", &s.fields.printer) || !ValidName(s.fields.printer))
    return Fail(reason, Signature("printer is the printer's (or station's) name"));
  if (!text("key", &s.fields.key) || !ValidKey(s.fields.key))
    return Fail(reason, Signature("the key is 1 to 200 visible ASCII characters"));
  const auto expires = doc.find("expires");
  if (expires != doc.end()) {
    std::int64_t ms = 0;
    if (!expires->is_string() || !ParseRfc3339(expires->get_ref<const std::string&>(), &ms))
      return Fail(reason, Signature("expires is an RFC 3339 time"));
    s.fields.expires = expires->get<std::string>();
    s.job.expires_ms = ms;
  }
  if (!text("issued", &s.fields.issued) || !ParseRfc3339(s.fields.issued, &s.issued_ms))
    return Fail(reason, Signature("issued is an RFC 3339 time"));
  if (!text("kid", &s.fields.kid) || !ValidKeyId(s.fields.kid))
    return Fail(reason, Signature("kid is a key id: 1 to 64 letters, digits, '-', '_' or '.'"));
  std::string sig_text;
  if (!text("sig", &sig_text)) return Fail(reason, Signature("the message has no sig"));
  if (!DecodeBase64(sig_text, &s.signature) || s.signature.size() != kSignatureBytes)
    return Fail(reason, Signature("sig is standard base64 of 64 bytes"));
  if (has_receipt == has_data) return Fail(reason, Signature("the message has exactly one of receipt and data_b64"));
  s.job.key = s.fields.key;
  if (has_receipt) {
    if (receipt_raw.empty() || receipt_raw.front() != '{')
      return Fail(reason, Signature("receipt is a receipt document (a JSON object)"));
    s.fields.receipt = true;
    s.fields.body = std::string(receipt_raw);
    s.job.receipt = true;
    s.job.body = s.fields.body;
  } else {
    const auto data = doc.find("data_b64");
    if (!data->is_string()) return Fail(reason, Signature("data_b64 is a base64 text"));
    const std::string& decoded = data->get_ref<const std::string&>();
    // Signed as written: the text must be what it says.
    if (data_raw.size() != decoded.size() + 2 || data_raw.substr(1, decoded.size()) != decoded)
      return Fail(reason, Signature("data_b64 is written without escapes"));
    if (!DecodeBase64(decoded, &s.job.body)) return Fail(reason, Signature("data_b64 is not base64"));
    if (s.job.body.empty()) return Fail(reason, Signature("data_b64 is empty"));
    s.fields.body = decoded;
  }
  *out = std::move(s);
  return true;
}

json ParseObject(std::string_view payload, std::string* key_seen, std::string* reason, bool* ok) {
  json doc = json::parse(payload.begin(), payload.end(), nullptr, false);
  *ok = false;
  if (doc.is_discarded()) {
    Fail(reason, "the message is not JSON");
  } else if (!doc.is_object()) {
    Fail(reason, "the message is not a JSON object");
  } else {
    *ok = true;
    const auto key = doc.find("key");
    if (key_seen && key != doc.end() && key->is_string() && key->get_ref<const std::string&>().size() <= 1024)
      *key_seen = key->get<std::string>();
  }
  return doc;
}

}  // namespace

bool ParseSignedJobMessage(std::string_view payload, SignedJob* out, std::string* reason) {
  bool ok = false;
  const json doc = ParseObject(payload, nullptr, reason, &ok);
  if (!ok) return false;
  const auto v = doc.find("v");
  if (v == doc.end() || !v->is_number_integer() || v->get<long long>() != kSignedVersion)
    return Fail(reason, "v is 2 in a signed message");
  std::vector<JsonMember> members;
  // The full parser read it; the scan refuses only what follows a NUL.
  if (!ScanObjectMembers(payload, &members)) return Fail(reason, Signature("the message is not one JSON object"));
  return ParseSigned(members, doc, out, reason);
}

bool ReadJobMessage(std::string_view payload, const Topic& topic, const IntakeRules& rules, std::int64_t now_ms,
                    JobMessage* out, std::string* key_seen, std::string* reason) {
  if (key_seen) key_seen->clear();
  const bool required = rules.trust && !rules.trust->empty();
  // The version from the raw members, without a parse of its own: a v1
  // message is then read once, as it always was.
  std::vector<JsonMember> members;
  bool v2 = false;
  if (ScanObjectMembers(payload, &members))
    for (const JsonMember& m : members) v2 = v2 || (m.name == "v" && m.value == "2");
  if (!v2) {
    const bool ok = ParseJobMessage(payload, out, key_seen, reason);
    if (!required) return ok;
    return Fail(reason, Signature("this agent takes signed jobs only (v 2), and the message is not one"));
  }
  bool ok = false;
  const json doc = ParseObject(payload, key_seen, reason, &ok);
  if (!ok) return false;
  if (payload.size() > kMaxJobPayload)
    return Fail(reason, "the message is over " + std::to_string(kMaxJobPayload) + " bytes");
  SignedJob s;
  if (!ParseSigned(members, doc, &s, reason)) return false;
  if (required) {
    if (!rules.trust->Has(s.fields.kid)) return Fail(reason, "unknown-key: no trusted key is named " + s.fields.kid);
    if (!rules.trust->Verify(s.fields.kid, CanonicalBytes(s.fields), s.signature))
      return Fail(reason, Signature("the signature is not " + s.fields.kid + "'s signature of this job"));
    if (s.fields.shop != topic.shop || s.fields.printer != topic.printer)
      return Fail(reason, "wrong-shop: signed for " + s.fields.shop + "/" + s.fields.printer + ", sent to " +
                              topic.shop + "/" + topic.printer);
    if (s.issued_ms > now_ms + kClockAllowanceMs)
      return Fail(reason, "clock: issued " + s.fields.issued + ", more than 5 minutes ahead of this agent's clock (" +
                              FormatRfc3339(now_ms) + ")");
    // A printed job's key is kept KEEP_MS after it printed; it may have been
    // issued up to the clock allowance after it arrived. Past that window
    // its key may be gone, and a replay would print it again.
    if (s.issued_ms <= now_ms - (rules.keep_ms - kClockAllowanceMs))
      return Fail(reason, "too-old: issued " + s.fields.issued + ", longer ago than this agent remembers its jobs");
  }
  *out = std::move(s.job);
  return true;
}

std::string_view RefusalCode(std::string_view reason) {
  for (std::string_view code : {"signature", "unknown-key", "wrong-shop", "too-old", "clock"})
    if (reason.size() > code.size() && reason.substr(0, code.size()) == code && reason[code.size()] == ':')
      return code;
  return {};
}

}  // namespace orvan::cloud
