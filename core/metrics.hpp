#pragma once
// A lenient reader of the engine's Prometheus text exposition: every line it cannot
// use is skipped, so a partial or unusual exposition still gives what it can.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

using Labels = std::map<std::string, std::string>;

struct Sample {
  Labels labels;
  double value = 0;
  bool operator==(const Sample&) const = default;
};

struct SumCount {
  double sum = 0;
  double count = 0;
  bool operator==(const SumCount&) const = default;
};

// (upper bound, cumulative count)
using Bucket = std::pair<double, double>;

struct Scrape {
  // Plain samples (names not ending in _bucket, _sum or _count): their sum per name,
  // and each sample in the order it appeared.
  std::map<std::string, double> totals;
  std::map<std::string, std::vector<Sample>> samples;
  // Histograms by base name: buckets ascending by bound, and the _sum and _count.
  std::map<std::string, std::vector<Bucket>> buckets;
  std::map<std::string, SumCount> sums;

  // The total of `name` over all its label sets; nothing when never seen as a plain sample.
  std::optional<double> get(std::string_view name) const;
  // The total over the samples of `name` whose `label` is exactly `value`.
  std::optional<double> sum_where(std::string_view name, std::string_view label, std::string_view value) const;
};

Scrape parse(std::string_view text);

// The value below which a fraction `q` of the observations lie, interpolated within
// the cumulative bucket that holds it; nothing when it falls in the unbounded bucket.
std::optional<double> quantile(std::span<const Bucket> buckets, double q);

}  // namespace metrics
