/*
 * Checks the parser for metrics text and the quantile worked out from its histograms. Parsing
 * sorts lines by name: `_bucket`, `_sum` and `_count` go to the histogram tables, the rest become
 * plain samples whose totals `get` returns. The quantile tests use hand-made buckets with
 * cumulative counts, so they do not depend on the parser.
 */
#include "core/metrics.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using metrics::Labels;
using metrics::Sample;

TEST(MetricsParse, PlainSamples) {
  auto s = metrics::parse(
      "# HELP requests Requests.\n"
      "# TYPE requests counter\n"
      "plain 5\r\n"
      "stamped{a=\"b\"} 5 1712345678\n"
      "worded 5 later\n"
      "spaced {x=\"1\"} 2\n"
      "cut{path=\"a,b\",k = \" v \"} 1\n"
      "twice{k=\"1\",k=\"2\"} 1\n"
      "\t  padded   7  \n"
      "nan NaN\n"
      "inf +Inf\n"
      "nospace\n"
      "sum_of{le=\"1\"} 3\n"
      "sum_of{le=\"2\"} 4\n"
      "last -2.5e1");
  EXPECT_EQ(s.get("plain"), 5.0);
  EXPECT_EQ(s.samples.at("plain"), (std::vector<Sample>{{{}, 5.0}}));
  EXPECT_EQ(s.samples.at("stamped"), (std::vector<Sample>{{{{"a", "b"}}, 5.0}}));
  EXPECT_FALSE(s.get("worded"));
  // The space before the brace stays part of the name.
  EXPECT_EQ(s.get("spaced "), 2.0);
  EXPECT_FALSE(s.get("spaced"));
  EXPECT_EQ(s.samples.at("cut")[0].labels, (Labels{{"k", " v "}, {"path", "a"}}));  // quotes go after trimming
  // When a label is repeated, the last value wins.
  EXPECT_EQ(s.samples.at("twice")[0].labels, (Labels{{"k", "2"}}));
  EXPECT_EQ(s.get("padded"), 7.0);
  EXPECT_FALSE(s.get("nan"));
  EXPECT_FALSE(s.get("inf"));
  EXPECT_FALSE(s.get("nospace"));
  // The total runs over all label sets: 3 + 4.
  EXPECT_EQ(s.get("sum_of"), 7.0);
  EXPECT_EQ(s.sum_where("sum_of", "le", "2"), 4.0);
  // A known metric with no matching label sums to zero; an unknown metric has no sum at all.
  EXPECT_EQ(s.sum_where("sum_of", "le", "9"), 0.0);
  EXPECT_EQ(s.sum_where("never", "le", "2"), std::nullopt);
  EXPECT_EQ(s.get("last"), -25.0);
}

TEST(MetricsParse, HistogramsStayApart) {
  auto s = metrics::parse(
      "lat_bucket{le=\"2\"} 30\n"
      "lat_bucket{le=\"+Inf\"} 40\n"
      "lat_bucket{le=\"1\"} 10\n"
      "lat_bucket{le=\"Inf\"} 41\n"
      "lat_bucket 3\n"
      "lat_bucket{le=\"soon\"} 3\n"
      "lat_sum 12.5\n"
      "lat_count 40\n"
      "lat_count{x=\"y\"} 2\n"
      "only_count 3\n");
  const double inf = std::numeric_limits<double>::infinity();
  // Buckets come out sorted by bound whatever their order in the text, and equal bounds are both
  // kept. Those with no bound or an unreadable one are dropped.
  EXPECT_EQ(s.buckets.at("lat"), (std::vector<metrics::Bucket>{{1, 10}, {2, 30}, {inf, 40}, {inf, 41}}));
  // Counts add up over label sets: 40 + 2.
  EXPECT_EQ(s.sums.at("lat"), (metrics::SumCount{12.5, 42}));
  EXPECT_FALSE(s.get("lat"));
  EXPECT_FALSE(s.get("lat_count"));
  EXPECT_FALSE(s.get("only"));
  EXPECT_FALSE(s.get("only_count"));
  EXPECT_TRUE(s.totals.empty());
}

TEST(MetricsQuantile, InterpolatesWithinTheBucket) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<metrics::Bucket> h = {{1, 10}, {2, 30}, {inf, 40}};
  // Rank 0.5 * 40 = 20 lies in the bucket from 1 to 2, which covers ranks 10 to 30: 1 + (20 - 10)
  // / 20 = 1.5.
  EXPECT_EQ(metrics::quantile(h, 0.5), 1.5);
  // Rank 36 is past the 30 in bounded buckets, and the last has no upper bound to interpolate to.
  EXPECT_EQ(metrics::quantile(h, 0.9), std::nullopt);
  EXPECT_EQ(metrics::quantile(h, 0.25), 1.0);
  EXPECT_EQ(metrics::quantile(h, 1.01), std::nullopt);
  EXPECT_EQ(metrics::quantile(h, -0.1), std::nullopt);
  EXPECT_EQ(metrics::quantile(h, std::nan("")), std::nullopt);
  const std::vector<metrics::Bucket> empty_first = {{0.5, 0}, {1, 4}};
  // Rank 0 is met by an empty bucket, so its bound is returned; interpolating would divide by
  // zero.
  EXPECT_EQ(metrics::quantile(empty_first, 0), 0.5);
  const std::vector<metrics::Bucket> none = {{1, 0}, {inf, 0}};
  EXPECT_EQ(metrics::quantile(none, 0.5), std::nullopt);
  EXPECT_EQ(metrics::quantile({}, 0.5), std::nullopt);
}

}  // namespace
