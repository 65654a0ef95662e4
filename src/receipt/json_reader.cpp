/*
 * Reads a JSON receipt strictly and replays it on a Composer. ComposeJson parses the text, checks
 * the top-level keys, sets up the Composer and hands the elements in order to a Reader, which
 * finds the kind of each, applies its style, makes the matching Composer call and puts the
 * settings back. A fault at any depth is thrown as a Refusal and caught in ComposeJson, which
 * turns it into the error text. The caller receives the Composer only after the last element has
 * succeeded, so a half-built receipt is never handed out.
 */
#include "json_reader.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "OrvanReceipt.h"

namespace orvan::receipt {

namespace {

using nlohmann::json;

// A refusal on the way: where, and why.
struct Refusal {
  std::string where, why;
};

// Must be called below the second try block of ComposeJson, where Refusal is caught. Being
// noreturn, it lets Choice end without a return value and lets callers go on as if the check had
// passed.
[[noreturn]] void Refuse(const std::string& where, const std::string& why) { throw Refusal{where, why}; }

const char* const kElementKeys[] = {"text", "line", "rule", "feed", "barcode", "qr", "image", "cut", "drawer", "raw"};
// These keys are accepted beside every kind of element, even one that prints no text.
const char* const kStyleKeys[] = {"align", "bold", "underline", "invert", "font", "size"};

bool IsOneOf(const std::string& key, const char* const* names, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (key == names[i]) return true;
  return false;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The words complete a message of the form "must be a text, not a number".
std::string TypeName(const json& v) {
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "true or false";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

// Returns a reference into the document, not a copy, so it is good only as long as that JSON value
// lives.
const std::string& Text(const json& v, const std::string& where) {
  if (!v.is_string()) Refuse(where, "must be a text, not " + TypeName(v));
  return v.get_ref<const std::string&>();
}

std::int64_t Integer(const json& v, const std::string& where, std::int64_t lo, std::int64_t hi) {
  // A number written with a fraction is refused even when its value is whole: 2.0 is stored as
  // floating point.
  if (!v.is_number_integer()) Refuse(where, "must be a whole number, not " + TypeName(v));
  std::int64_t n;
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    // Compared while still unsigned, because 18446744073709551615 would turn into -1 in the cast.
    // This needs hi to be zero or more, as it is in every call here.
    if (u > static_cast<std::uint64_t>(hi)) Refuse(where, "is " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " + std::to_string(u));
    n = static_cast<std::int64_t>(u);
  } else {
    n = v.get<std::int64_t>();
  }
  if (n < lo || n > hi) Refuse(where, "is " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " + std::to_string(n));
  return n;
}

bool Boolean(const json& v, const std::string& where) {
  if (!v.is_boolean()) Refuse(where, "must be true or false, not " + TypeName(v));
  return v.get<bool>();
}

// One of NAMES (lower case; the document may use either case), as its index.
int Choice(const json& v, const std::string& where, std::initializer_list<const char*> names) {
  // Works on a copy, so that the message at the end can quote the document's own spelling. Only
  // ASCII letters are folded.
  std::string s = Text(v, where);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  int i = 0;
  std::string list;
  for (const char* n : names) {
    // The position is the result, so the order of names is part of each caller's meaning: several
    // add it to the first of a row of constants.
    if (s == n) return i;
    list += (i ? ", " : "") + Quoted(n);
    ++i;
  }
  Refuse(where, Quoted(Text(v, where)) + " is not one of " + list);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds references only, so the loader, the Composer and the status must outlive it. The private
// methods for single kinds return false when the Composer turns a call down, and throw when the
// JSON itself is wrong.
class Reader {
 public:
  Reader(const ImageLoader& load, Composer* c, JsonStatus* status) : status_(*status), load_(load), c_(*c) {}

  // Goes over the keys twice: the first pass settles the one kind, since the second can judge the
  // remaining keys only once the kind is known. A refusal skips the Restore at the end, which does
  // no harm because ComposeJson then drops the Composer.
  void Element(const json& e, std::size_t index) {
    const std::string at = "elements[" + std::to_string(index) + "]";
    if (!e.is_object()) Refuse(at, "an element is an object, not " + TypeName(e));
    std::string kind;
    for (const auto& [key, value] : e.items()) {
      // A barcode's "text" says where its digits go: it is no text element.
      if (key == "text" && e.contains("barcode")) continue;
      if (IsOneOf(key, kElementKeys, std::size(kElementKeys))) {
        if (!kind.empty()) Refuse(at, "one element holds both " + Quoted(kind) + " and " + Quoted(key));
        kind = key;
      }
    }
    if (kind.empty()) Refuse(at, "no element key (text, line, rule, feed, barcode, qr, image, cut, drawer or raw)");
    for (const auto& [key, value] : e.items()) {
      if (key == kind || IsOneOf(key, kStyleKeys, std::size(kStyleKeys)) || Option(kind, key)) continue;
      Refuse(at, "unknown key " + Quoted(key) + " for a " + kind + " element");
    }
    // Taken before ApplyStyle, so that bold or a size set on this element does not carry over to
    // the next.
    const Settings before = c_.settings();
    ApplyStyle(e, at);
    const std::string where = at + "." + kind;
    const json& v = e.at(kind);
    bool ok = true;
    if (kind == "text") {
      std::string text = Text(v, where);
      // A text element always ends its line: "Total" gains a line feed, "Total\n" stays as it is,
      // and an empty text becomes one empty line.
      if (text.empty() || text.back() != '\n') text.push_back('\n');
      ok = c_.Text(text);
    } else if (kind == "line") {
      if (!v.is_array() || v.size() != 2) Refuse(where, "a line is [left, right], two texts");
      ok = c_.Line(Text(v[0], where + "[0]"), Text(v[1], where + "[1]"));
    } else if (kind == "rule") {
      ok = c_.Rule(Text(v, where));
    } else if (kind == "feed") {
      ok = c_.Feed(static_cast<int>(Integer(v, where, 0, 255)));
    } else if (kind == "barcode") {
      ok = Barcode(e, at, where);
    } else if (kind == "qr") {
      const std::string& data = Text(v, where);
      // A module of 0 tells the Composer that the key was absent; the document itself cannot give
      // 0, as the range starts at 1.
      const int module = e.contains("module") ? static_cast<int>(Integer(e.at("module"), at + ".module", 1, 16)) : 0;
      const int level = e.contains("level") ? ORVAN_QR_L + Choice(e.at("level"), at + ".level", {"l", "m", "q", "h"}) : 0;
      ok = c_.Qr(reinterpret_cast<const unsigned char*>(data.data()), data.size(), module, level);
    } else if (kind == "image") {
      ok = Image(e, at, where);
    } else if (kind == "cut") {
      ok = c_.Cut(Choice(v, where, {"full", "partial"}) == 1);
    } else if (kind == "drawer") {
      ok = Drawer(v, where);
    } else if (kind == "raw") {
      ok = Raw(v, where);
    }
    // The Composer's own checks surface here, with the path of the element's main value put in
    // front.
    if (!ok) Refuse(where, c_.error());
    c_.Restore(before);
  }

 private:
  // Must be kept in step with the keys that the kinds read: one missing here is refused as unknown
  // before its value is looked at.
  static bool Option(const std::string& kind, const std::string& key) {
    if (kind == "barcode") return key == "type" || key == "height" || key == "module" || key == "text";
    if (kind == "qr") return key == "module" || key == "level";
    if (kind == "image") return key == "dither" || key == "command";
    return false;
  }

  void ApplyStyle(const json& e, const std::string& at) {
    unsigned style = c_.settings().style;
    // An absent key leaves the bit as it was, while an explicit false clears it.
    auto bit = [&](const char* key, unsigned mask) {
      if (!e.contains(key)) return;
      style = Boolean(e.at(key), at + "." + key) ? (style | mask) : (style & ~mask);
    };
    bit("bold", ORVAN_STYLE_BOLD);
    bit("underline", ORVAN_STYLE_UNDERLINE);
    bit("invert", ORVAN_STYLE_INVERT);
    if (e.contains("font")) {
      style = Choice(e.at("font"), at + ".font", {"a", "b"}) == 1 ? (style | ORVAN_STYLE_FONT_B)
                                                                 : (style & ~ORVAN_STYLE_FONT_B);
    }
    c_.SetStyle(style);
    if (e.contains("align")) c_.SetAlign(Choice(e.at("align"), at + ".align", {"left", "center", "right"}));
    if (e.contains("size")) {
      const json& s = e.at("size");
      const std::string where = at + ".size";
      int w, h;
      if (s.is_array()) {
        if (s.size() != 2) Refuse(where, "a size is [width, height] or one number for both");
        w = static_cast<int>(Integer(s[0], where + "[0]", 1, 8));
        h = static_cast<int>(Integer(s[1], where + "[1]", 1, 8));
      } else {
        // One number scales both ways, so 2 means the same as [2, 2].
        w = h = static_cast<int>(Integer(s, where, 1, 8));
      }
      c_.SetSize(w, h);
    }
  }

  bool Barcode(const json& e, const std::string& at, const std::string& where) {
    // The order must follow the constants that start at ORVAN_BARCODE_UPCA, since the index is
    // added to it: "ean13" gives ORVAN_BARCODE_UPCA + 2.
    static const std::initializer_list<const char*> kTypes = {"upca",   "upce",    "ean13",  "ean8",   "code39",
                                                              "itf",    "codabar", "code93", "code128"};
    if (!e.contains("type")) Refuse(at, "a barcode needs a \"type\" (ean13, code128...)");
    const int type = ORVAN_BARCODE_UPCA + Choice(e.at("type"), at + ".type", kTypes);
    const int height = e.contains("height") ? static_cast<int>(Integer(e.at("height"), at + ".height", 1, 255)) : 0;
    const int module = e.contains("module") ? static_cast<int>(Integer(e.at("module"), at + ".module", 1, 6)) : 0;
    const int text =
        e.contains("text") ? ORVAN_TEXT_NONE + Choice(e.at("text"), at + ".text", {"none", "above", "below", "both"}) : 0;
    return c_.Barcode(type, Text(e.at("barcode"), where), height, module, text);
  }

  bool Image(const json& e, const std::string& at, const std::string& where) {
    const std::string& path = Text(e.at("image"), where);
    if (path.empty()) Refuse(where, "the image path is empty");
    unsigned flags = 0;
    if (e.contains("dither") && Choice(e.at("dither"), at + ".dither", {"floyd", "threshold"}) == 1)
      flags |= ORVAN_IMAGE_THRESHOLD;
    if (e.contains("command") && Choice(e.at("command"), at + ".command", {"raster", "columns"}) == 1)
      flags |= ORVAN_IMAGE_COLUMNS;
    Grey grey;
    std::string why;
    // An empty loader counts as a failed read, so a caller without image support gets an error and
    // not an exception from the call.
    if (!load_ || !load_(path, &grey, &why)) {
      // Set before the throw, since ComposeJson returns this status when it catches the Refusal.
      // Without it the failure would be reported as kInvalid.
      status_ = JsonStatus::kUnreadable;
      Refuse(where, why.empty() ? "cannot read " + Quoted(path) : why);
    }
    // The view borrows the pixels of grey, a local that is gone once this method returns. Its rows
    // are packed, so the stride is the width.
    GreyView view;
    view.pixels = grey.pixels.data();
    view.width = grey.width;
    view.height = grey.height;
    view.stride = static_cast<std::size_t>(grey.width);
    if (grey.pixels.size() < static_cast<std::size_t>(grey.width) * static_cast<std::size_t>(grey.height)) {
      status_ = JsonStatus::kUnreadable;
      Refuse(where, "the image " + Quoted(path) + " was read short");
    }
    return c_.Image(view, flags);
  }

  bool Drawer(const json& v, const std::string& where) {
    if (!v.is_object()) Refuse(where, "a drawer pulse is {\"pin\": 2 or 5, \"ms\": 1 to 510}");
    // Used for what the object leaves out, so {} means pin 2 for 100 ms.
    int pin = 2, ms = 100;
    for (const auto& [key, value] : v.items()) {
      if (key == "pin")
        pin = static_cast<int>(Integer(value, where + ".pin", 0, 1000));
      else if (key == "ms")
        ms = static_cast<int>(Integer(value, where + ".ms", 0, 100000));
      else
        Refuse(where, "unknown key " + Quoted(key) + " (pin, ms)");
    }
    return c_.Drawer(pin, ms);
  }

  bool Raw(const json& v, const std::string& where) {
    const std::string& hex = Text(v, where);
    std::string bytes;
    // The first digit of a byte waits here, and -1 means that none is waiting. "1B 40" gives the
    // bytes 27 and 64; "1 B" is refused at character 1, because the space comes while the 1 still
    // waits.
    int high = -1;
    for (std::size_t i = 0; i < hex.size(); ++i) {
      const char ch = hex[i];
      if (ch == ' ') {
        if (high >= 0) Refuse(where, "a space splits a byte at character " + std::to_string(i));
        continue;
      }
      const int d = HexDigit(ch);
      if (d < 0) Refuse(where, "raw bytes are hex digits; character " + std::to_string(i) + " is not one");
      if (high < 0) {
        high = d;
      } else {
        bytes.push_back(static_cast<char>(high * 16 + d));
        high = -1;
      }
    }
    if (high >= 0) Refuse(where, "an odd number of hex digits");
    return c_.Raw(bytes.data(), bytes.size());
  }

  JsonStatus& status_;  // kUnreadable once an image could not be read
  const ImageLoader& load_;
  Composer& c_;
};

}  // namespace

JsonStatus ComposeJson(std::string_view text, const ImageLoader& load, std::unique_ptr<Composer>* out,
                       std::string* error) {
  // Done first, so that the caller holds no older receipt after a failure.
  out->reset();
  // nlohmann ends its input at a NUL; JSON has none outside an escape, and
  // what follows one must not go unread.
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    *error = "not valid JSON: a NUL byte at offset " + std::to_string(nul);
    return JsonStatus::kInvalid;
  }
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    std::string what = e.what();
    // nlohmann's "[json.exception.parse_error.101] " says nothing to a person.
    const std::size_t close = what.find("] ");
    if (what.rfind("[json.exception", 0) == 0 && close != std::string::npos) what.erase(0, close + 2);
    *error = "not valid JSON: " + what;
    return JsonStatus::kInvalid;
  }
  // Declared outside the try block because the handler returns it; the Reader changes it to
  // kUnreadable through its reference.
  JsonStatus failure = JsonStatus::kInvalid;
  try {
    if (!doc.is_object()) Refuse("the document", "must be an object with \"elements\", not " + TypeName(doc));
    int paper = kDefaultPaper;
    for (const auto& [key, value] : doc.items()) {
      if (key != "paper" && key != "encoding" && key != "elements")
        Refuse(key, "unknown key (paper, encoding, elements)");
    }
    if (doc.contains("paper")) {
      // The range only makes the cast to int fit; ValidPaper decides which widths are allowed.
      paper = static_cast<int>(Integer(doc.at("paper"), "paper", 0, 100000));
      if (!Composer::ValidPaper(paper)) Refuse("paper", "is a multiple of 8 from 256 to 1024 dots, not " + std::to_string(paper));
    }
    auto composer = std::make_unique<Composer>(paper);
    if (doc.contains("encoding") && !composer->SetEncoding(Text(doc.at("encoding"), "encoding")))
      Refuse("encoding", composer->error());
    if (!doc.contains("elements")) Refuse("the document", "has no \"elements\"");
    const json& elements = doc.at("elements");
    if (!elements.is_array()) Refuse("elements", "must be a list, not " + TypeName(elements));
    Reader r(load, composer.get(), &failure);
    for (std::size_t i = 0; i < elements.size(); ++i) r.Element(elements[i], i);
    *out = std::move(composer);
    error->clear();
    return JsonStatus::kOk;
  } catch (const Refusal& refusal) {
    *error = refusal.where + ": " + refusal.why;
    return failure;
  } catch (const json::exception& e) {
    // Every value is checked before it is read; this is for what slips by.
    *error = std::string("the document: ") + e.what();
    return JsonStatus::kInvalid;
  }
}

}  // namespace orvan::receipt
