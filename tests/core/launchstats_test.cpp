// Launch statistics from two scrapes, with the instants given by the test: what one scrape
// gives, the 60 s window and its edges, counters that went down, and nothing that is not a
// number ever reaching the reading.

#include <gtest/gtest.h>

#include <deque>

#include "core/launchstats.hpp"

using namespace std::chrono_literals;

namespace {

using launchstats::Instant;

class CannedScraper : public launchstats::MetricsScraper {
 public:
  // The deque is borrowed, so it must outlive the sampler that owns this scraper.
  explicit CannedScraper(std::deque<base::Result<std::string>>* texts) : texts_(texts) {}
  base::Result<std::string> scrape(std::uint16_t port) override {
    EXPECT_EQ(port, 8000);
    // Each scrape uses up one text, in the order the test queued them. Taking the front of an
    // empty deque is undefined, so a test must queue at least as many texts as it takes samples.
    auto next = texts_->front();
    texts_->pop_front();
    return next;
  }

 private:
  std::deque<base::Result<std::string>>* texts_;
};

// Only the three counters vary; the other figures are fixed so that every scrape gives the same
// rates and quantiles. Doubled braces are how fmt writes a literal brace. The bucket counts are
// cumulative, as in any Prometheus histogram: 0, 10, 20, 20.
std::string exposition(double requests, double prompt, double generated) {
  return fmt::format(
      "# TYPE corvane_requests_total counter\n"
      "corvane_requests_total{{model=\"a\"}} {}\n"
      "corvane_requests_active 2\n"
      "corvane_prompt_tokens_total {}\n"
      "corvane_generation_tokens_total {}\n"
      "corvane_prefix_cache_hit_rate 0.25\n"
      "corvane_spec_decode_verify_total{{outcome=\"accept\"}} 30\n"
      "corvane_spec_decode_verify_total{{outcome=\"reject\"}} 10\n"
      "corvane_time_to_first_token_seconds_bucket{{le=\"0.1\"}} 0\n"
      "corvane_time_to_first_token_seconds_bucket{{le=\"0.5\"}} 10\n"
      "corvane_time_to_first_token_seconds_bucket{{le=\"1\"}} 20\n"
      "corvane_time_to_first_token_seconds_bucket{{le=\"+Inf\"}} 20\n",
      requests, prompt, generated);
}

struct Fixture {
  // Declared before the sampler, whose scraper points at it: members are destroyed in reverse
  // order, so the deque goes last. The same pointer means a Fixture must not be copied or moved.
  std::deque<base::Result<std::string>> texts;
  launchstats::LaunchSampler sampler{std::make_unique<CannedScraper>(&texts)};
  Instant t0 = Instant{} + 1h;
  // Takes the value without a check, so it suits only scrapes that succeed. A test that expects a
  // failure calls the sampler itself.
  msg::LaunchReading at(Instant t) { return sampler.sample(8000, t).value(); }
};

TEST(LaunchSampler, FirstSampleHasOnlyItsOwnValuesAndTheSecondMeasuresTheWindow) {
  Fixture f;
  f.texts = {exposition(10, 1000, 400), exposition(14, 1800, 600)};
  msg::LaunchReading first = f.at(f.t0);
  EXPECT_EQ(first.requests_total, 10.0);
  EXPECT_EQ(first.requests_active, 2.0);
  EXPECT_EQ(first.prefix_hit_rate, 0.25);
  // 30 accepted out of 30 + 10 verified.
  EXPECT_EQ(first.accept_rate, 0.75);
  // Half of 20 requests is rank 10, which the 0.5 bucket just reaches. For p90 the rank is 18, in
  // the bucket from 0.5 to 1: 0.5 + (18 - 10) / 10 * 0.5 = 0.9.
  EXPECT_DOUBLE_EQ(first.ttft_p50_s.value(), 0.5);
  EXPECT_DOUBLE_EQ(first.ttft_p90_s.value(), 0.9);
  // These five need an earlier scrape to subtract, so the first sample has to leave them absent
  // and not zero.
  for (auto f2 : {first.window_s, first.decode_tokens_per_s, first.prompt_tokens_per_s, first.isl_mean, first.osl_mean})
    EXPECT_EQ(f2, std::nullopt);

  msg::LaunchReading second = f.at(f.t0 + 2s + 500ms);
  EXPECT_EQ(second.window_s, 2.5);
  // Rates divide the counter's growth by the window: 800 / 2.5 = 320 prompt tokens and 200 / 2.5 =
  // 80 generated. The means divide the same growth by the 4 new requests: 800 / 4 = 200 and 200 /
  // 4 = 50.
  EXPECT_EQ(second.prompt_tokens_per_s, 320.0);
  EXPECT_EQ(second.decode_tokens_per_s, 80.0);
  EXPECT_EQ(second.isl_mean, 200.0);
  EXPECT_EQ(second.osl_mean, 50.0);
}

TEST(LaunchSampler, WindowEdgesResetsCountersGoingDownAndScrapeErrors) {
  struct Case {
    Instant::duration gap;
    bool windowed;
  };
  // A window must be longer than zero and at most 60 s, with the upper edge included.
  for (Case c : {Case{0s, false}, Case{60s, true}, Case{60s + 1ns, false}, Case{-5s, false}}) {
    Fixture f;
    f.texts = {exposition(1, 1, 1), exposition(2, 2, 2)};
    f.at(f.t0);
    EXPECT_EQ(f.at(f.t0 + c.gap).window_s.has_value(), c.windowed) << c.gap.count();
  }

  Fixture f;
  f.texts = {exposition(10, 100, 100), base::fail(base::Error("127.0.0.1:8000 is not answering")),
             exposition(10, 50, 160), exposition(10, 60, 170)};
  f.at(f.t0);
  auto failed = f.sampler.sample(8000, f.t0 + 1s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "127.0.0.1:8000 is not answering");
  // The failed scrape kept the earlier one: the window runs from it. The prompt counter went
  // down (an engine restart), so its rate is unknown; no new requests leave the means unknown.
  msg::LaunchReading r = f.at(f.t0 + 2s);
  EXPECT_EQ(r.window_s, 2.0);
  EXPECT_EQ(r.prompt_tokens_per_s, std::nullopt);
  // (160 - 100) / 2 s, measured from the first scrape. One counter going down does not spoil the
  // rate of another.
  EXPECT_EQ(r.decode_tokens_per_s, 30.0);
  EXPECT_EQ(r.isl_mean, std::nullopt);
  EXPECT_EQ(r.osl_mean, std::nullopt);
  // The next sample comes just 1 s later, well inside the limit, so only the reset explains the
  // missing window.
  f.sampler.reset();
  EXPECT_EQ(f.at(f.t0 + 3s).window_s, std::nullopt);
}

TEST(LaunchSampler, RatesAndQuantilesWithoutAValueAreAbsent) {
  Fixture f;
  // The outcomes add up to 5 - 1 = 4, so the raw rate would be 5 / 4 = 1.25. The median has rank 5
  // of 10, but the bounded bucket holds just 1.
  f.texts = {"corvane_spec_decode_verify_total{outcome=\"accept\"} 5\n"
             "corvane_spec_decode_verify_total{outcome=\"reject\"} -1\n"
             "corvane_time_to_first_token_seconds_bucket{le=\"1\"} 1\n"
             "corvane_time_to_first_token_seconds_bucket{le=\"+Inf\"} 10\n",
             "corvane_spec_decode_verify_total 0\ncorvane_requests_total NaN\ncorvane_requests_active +Inf\n"};
  msg::LaunchReading r = f.at(f.t0);
  EXPECT_EQ(r.accept_rate, 1.0);  // accepted above verified is clamped
  EXPECT_EQ(r.ttft_p50_s, std::nullopt);  // in the unbounded bucket
  msg::LaunchReading zero = f.at(f.t0 + 1s);
  // With nothing verified there is no ratio to give.
  EXPECT_EQ(zero.accept_rate, std::nullopt);
  EXPECT_EQ(zero.requests_total, std::nullopt);
  EXPECT_EQ(zero.requests_active, std::nullopt);
}

TEST(LaunchSampler, NonFiniteFiguresFromAnyScrapeNeverReachTheReading) {
  // A window of one nanosecond over astronomically large counters overflows to infinity.
  metrics::Scrape before = metrics::parse("corvane_generation_tokens_total 0\n");
  metrics::Scrape now = metrics::parse("corvane_generation_tokens_total 1.7e308\ncorvane_prefix_cache_hit_rate 1\n");
  Instant t0 = Instant{} + 1h;
  // Both counters are finite, but 1.7e308 / 1e-9 s is beyond the range of a double. The result
  // must therefore be tested after the division, not just the inputs.
  msg::LaunchReading r = launchstats::read(now, t0 + 1ns, std::pair(t0, before));
  EXPECT_TRUE(r.window_s.has_value());
  EXPECT_EQ(r.decode_tokens_per_s, std::nullopt);
}

TEST(LaunchSampler, LogLineCounts) {
  // Zero selects the default of 200; other counts are kept up to a ceiling of 500.
  EXPECT_EQ(launchstats::log_line_count(0), 200u);
  EXPECT_EQ(launchstats::log_line_count(1), 1u);
  EXPECT_EQ(launchstats::log_line_count(500), 500u);
  EXPECT_EQ(launchstats::log_line_count(10000), 500u);
}

}  // namespace
