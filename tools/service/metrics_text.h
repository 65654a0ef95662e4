// The Prometheus text exposition format (version 0.0.4), written by hand:
// Debian has no client library for C++, and what a scrape needs is small.
// Counters and histograms that several threads add to, and a writer that
// puts families, samples and histograms into the text with the label values
// escaped as the format says. Self-contained: nothing here knows the agent
// or the dispatcher.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvan::metrics {

// Label names and values, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// The content type of a scrape's answer.
extern const char kContentType[];

// A label value inside its double quotes: backslash, double quote and line
// feed escaped as \\, \" and \n; every other byte as it is.
std::string EscapeLabelValue(const std::string& value);
// A HELP text: backslash and line feed escaped (a quote is itself there).
std::string EscapeHelp(const std::string& text);
// A sample value: integers without exponent or point, +Inf, -Inf, NaN, and
// otherwise the shortest text that reads back as the same double.
std::string FormatValue(double value);

// What a histogram holds at one moment: the count in each bucket (not
// cumulative), one more for above the last bound, and the sum.
struct HistogramData {
  std::vector<double> bounds;
  std::vector<std::uint64_t> counts;  // bounds.size() + 1
  double sum = 0;
};

class Histogram {
 public:
  // BOUNDS: the upper bounds of the buckets, ascending.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);
  HistogramData Read() const;

 private:
  mutable std::mutex mu_;
  HistogramData data_;
};

// Histograms by their label values, made at the first observation.
class HistogramVec {
 public:
  explicit HistogramVec(std::vector<double> bounds) : bounds_(std::move(bounds)) {}
  void Observe(const std::vector<std::string>& label_values, double value);
  std::map<std::vector<std::string>, HistogramData> Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, HistogramData> data_;
};

// Counters by their label values.
class CounterVec {
 public:
  void Add(const std::vector<std::string>& label_values, double amount = 1);
  double Value(const std::vector<std::string>& label_values) const;
  std::map<std::vector<std::string>, double> Read() const;

 private:
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, double> values_;
};

// Exponential bounds: START, START*FACTOR, ... COUNT of them.
std::vector<double> ExponentialBounds(double start, double factor, int count);

// One scrape's text. Each family is opened once with its HELP and TYPE, and
// its samples follow it.
class TextWriter {
 public:
  // TYPE: counter, gauge, histogram or untyped.
  void Family(const std::string& name, const char* type, const std::string& help);
  void Sample(const std::string& name, const Labels& labels, double value);
  // NAME_bucket (cumulative, le last), NAME_sum and NAME_count.
  void Histogram(const std::string& name, const Labels& labels, const HistogramData& data);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// NAMES zipped with VALUES.
Labels Zip(const std::vector<std::string>& names, const std::vector<std::string>& values);

}  // namespace orvan::metrics
