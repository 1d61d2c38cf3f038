/*
 * Turns metrics text into maps keyed by name and estimates quantiles from the histograms in them.
 * Each line is read from its right end, value first, then name and labels, and the name's suffix
 * decides which map receives it. Once all lines are in, the buckets are sorted by bound, an order
 * the quantile estimate depends on.
 */
#include "core/metrics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/floats.hpp"
#include "base/text.hpp"

namespace metrics {

namespace {

// The byte offset of the last Unicode white-space character of `s`, and its length.
std::optional<std::pair<std::size_t, std::size_t>> last_white_space(std::string_view s) {
  // Characters are decoded forwards from the start and each match replaces the one before, so
  // multi-byte white space is found whole.
  std::optional<std::pair<std::size_t, std::size_t>> found;
  std::size_t i = 0;
  while (i < s.size()) {
    base::text::Decoded d = base::text::decode_next(s.substr(i));
    if (d.valid && base::text::is_white_space(d.cp)) found = {i, d.len};
    i += d.len;
  }
  return found;
}

Labels parse_labels(std::string_view text) {
  Labels labels;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    // Only the first equals sign splits, so a value may contain others. A piece without one is
    // skipped, and a repeated name keeps its last value: `le="0.5"` gives le and 0.5.
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view name = base::text::trim(piece.substr(0, eq));
      std::string_view value = base::text::trim(piece.substr(eq + 1));
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      labels.insert_or_assign(std::string(name), std::string(value));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return labels;
}

// The total order of doubles: negative not-a-number, -inf, …, -0, +0, …, +inf, not-a-number.
std::int64_t total_order_key(double x) {
  auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative number the shifts give a mask of every bit but the sign, so the XOR reverses
  // the order of magnitudes; a positive number is unchanged. Thus -0 maps to -1 and +0 to 0. Plain
  // `<` would not be a valid sort order if a bound were not a number.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

void parse_line(std::string_view line, Scrape& out) {
  line = base::text::trim(line);
  if (line.empty() || line.front() == '#') return;
  auto ws = last_white_space(line);
  if (!ws) return;
  // In `x 5 1700` the last token reads as 1700, then the token before it reads as 5 and becomes
  // the value. In `x 5` the head holds no white space, so 5 stands.
  auto last = base::floats::read(line.substr(ws->first + ws->second));
  if (!last) return;
  std::string_view head = base::text::trim_end(line.substr(0, ws->first));
  double value = *last;
  std::string_view name_part = head;
  // With a timestamp after the value, the value is the token before it.
  if (auto inner = last_white_space(head)) {
    if (auto v = base::floats::read(head.substr(inner->first + inner->second))) {
      value = *v;
      name_part = base::text::trim_end(head.substr(0, inner->first));
    }
  }
  // One infinite or not-a-number value would spoil every sum it was added to.
  if (!std::isfinite(value)) return;

  std::string_view name = name_part;
  Labels labels;
  if (std::size_t brace = name_part.find('{'); brace != std::string_view::npos) {
    name = name_part.substr(0, brace);
    std::string_view label_text = name_part.substr(brace + 1);
    while (label_text.ends_with('}')) label_text.remove_suffix(1);
    labels = parse_labels(label_text);
  }

  if (name.ends_with("_bucket")) {
    auto le = labels.find("le");
    // A bucket without a readable upper bound cannot be placed in the histogram, so the line is
    // dropped.
    if (le == labels.end()) return;
    std::optional<double> bound;
    if (le->second == "+Inf" || le->second == "Inf")
      bound = std::numeric_limits<double>::infinity();
    else
      bound = base::floats::read(le->second);
    if (!bound) return;
    // Cutting the suffix files buckets, sum and count under one base name: `t_bucket`, `t_sum` and
    // `t_count` all land under `t`.
    name.remove_suffix(7);
    out.buckets[std::string(name)].emplace_back(*bound, value);
  } else if (name.ends_with("_sum")) {
    name.remove_suffix(4);
    out.sums[std::string(name)].sum += value;
  } else if (name.ends_with("_count")) {
    name.remove_suffix(6);
    out.sums[std::string(name)].count += value;
  } else {
    out.totals[std::string(name)] += value;
    out.samples[std::string(name)].push_back({std::move(labels), value});
  }
}

}  // namespace

Scrape parse(std::string_view text) {
  Scrape out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    parse_line(line, out);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (auto& [name, list] : out.buckets)
    std::stable_sort(list.begin(), list.end(), [](const Bucket& a, const Bucket& b) {
      return total_order_key(a.first) < total_order_key(b.first);
    });
  return out;
}

std::optional<double> Scrape::get(std::string_view name) const {
  auto it = totals.find(std::string(name));
  if (it == totals.end()) return std::nullopt;
  return it->second;
}

std::optional<double> Scrape::sum_where(std::string_view name, std::string_view label, std::string_view value) const {
  auto it = samples.find(std::string(name));
  // A name never seen gives nothing, but a known name with no matching label gives 0.
  if (it == samples.end()) return std::nullopt;
  double sum = 0;
  for (const Sample& s : it->second)
    if (auto l = s.labels.find(std::string(label)); l != s.labels.end() && l->second == value) sum += s.value;
  return sum;
}

std::optional<double> quantile(std::span<const Bucket> buckets, double q) {
  if (buckets.empty() || std::isnan(q) || q < 0 || q > 1) return std::nullopt;
  // Counts are cumulative, so the last bucket holds the total; the buckets must therefore arrive
  // in ascending order.
  double total = buckets.back().second;
  if (!(total > 0)) return std::nullopt;
  double rank = q * total;
  // The first bucket is interpolated from a lower bound of 0. With buckets (1, 10), (2, 30),
  // (+Inf, 40) and q = 0.5 the rank is 20, which falls in the second: 1 + 1 * (20 - 10) / 20 =
  // 1.5.
  Bucket lower{0, 0};
  for (const Bucket& b : buckets) {
    if (b.second >= rank) {
      if (std::isinf(b.first)) return std::nullopt;
      double width = b.second - lower.second;
      // Avoids dividing by zero, as with q = 0 and an empty first bucket.
      if (width <= 0) return b.first;
      return lower.first + (b.first - lower.first) * (rank - lower.second) / width;
    }
    lower = b;
  }
  return std::nullopt;
}

}  // namespace metrics
