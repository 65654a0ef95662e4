#include "metrics_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvan::metrics {

const char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

namespace {
// Backslash and line feed escaped, and with QUOTE the double quote too.
std::string Escape(const std::string& text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || (quote && c == '"')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string EscapeLabelValue(const std::string& value) { return Escape(value, true); }

std::string EscapeHelp(const std::string& text) { return Escape(text, false); }

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Counts and most gauges are whole: written as such, however large, so
  // that a reader sees 1234567 and not 1.234567e+06.
  if (value == std::floor(value) && std::fabs(value) < 9.007199254740992e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  char buf[40];
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  return buf;
}

Histogram::Histogram(std::vector<double> bounds) {
  data_.bounds = std::move(bounds);
  data_.counts.assign(data_.bounds.size() + 1, 0);
}

namespace {
void Add(HistogramData& d, double value) {
  std::size_t i = 0;
  while (i < d.bounds.size() && value > d.bounds[i]) ++i;
  ++d.counts[i];
  d.sum += value;
}
}  // namespace

void Histogram::Observe(double value) {
  std::lock_guard<std::mutex> lock(mu_);
  Add(data_, value);
}

HistogramData Histogram::Read() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

void HistogramVec::Observe(const std::vector<std::string>& label_values, double value) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(label_values);
  if (it == data_.end()) {
    HistogramData d;
    d.bounds = bounds_;
    d.counts.assign(bounds_.size() + 1, 0);
    it = data_.emplace(label_values, std::move(d)).first;
  }
  Add(it->second, value);
}

std::map<std::vector<std::string>, HistogramData> HistogramVec::Read() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

void CounterVec::Add(const std::vector<std::string>& label_values, double amount) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[label_values] += amount;
}

double CounterVec::Value(const std::vector<std::string>& label_values) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = values_.find(label_values);
  return it == values_.end() ? 0 : it->second;
}

std::map<std::vector<std::string>, double> CounterVec::Read() const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_;
}

std::vector<double> ExponentialBounds(double start, double factor, int count) {
  std::vector<double> b;
  double v = start;
  for (int i = 0; i < count; ++i, v *= factor) b.push_back(v);
  return b;
}

Labels Zip(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  Labels out;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) out.emplace_back(names[i], values[i]);
  return out;
}

void TextWriter::Family(const std::string& name, const char* type, const std::string& help) {
  text_ += "# HELP " + name + " " + EscapeHelp(help) + "\n";
  text_ += "# TYPE " + name + " " + type + "\n";
}

namespace {
std::string LabelText(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    out += name + "=\"" + EscapeLabelValue(value) + "\"";
    first = false;
  }
  return out + "}";
}
}  // namespace

void TextWriter::Sample(const std::string& name, const Labels& labels, double value) {
  text_ += name + LabelText(labels) + " " + FormatValue(value) + "\n";
}

void TextWriter::Histogram(const std::string& name, const Labels& labels, const HistogramData& data) {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= data.bounds.size(); ++i) {
    cumulative += i < data.counts.size() ? data.counts[i] : 0;
    Labels with_le = labels;
    with_le.emplace_back("le", i < data.bounds.size() ? FormatValue(data.bounds[i]) : "+Inf");
    Sample(name + "_bucket", with_le, static_cast<double>(cumulative));
  }
  Sample(name + "_sum", labels, data.sum);
  Sample(name + "_count", labels, static_cast<double>(cumulative));
}

}  // namespace orvan::metrics
