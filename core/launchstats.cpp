/*
 * Turns metrics scrapes into one reading for display. `read` does the arithmetic without keeping
 * state: totals, quantiles and ratios come from the current scrape, rates and means from counter
 * growth since the previous one. `LaunchSampler` fetches and parses the text, and holds the
 * previous scrape under a mutex so that successive calls form the windows. A figure that cannot be
 * worked out stays empty rather than becoming zero.
 */
#include "core/launchstats.hpp"

#include <algorithm>
#include <cmath>

namespace launchstats {

namespace {

constexpr std::string_view kRequests = "corvane_requests_total";
constexpr std::string_view kActive = "corvane_requests_active";
constexpr std::string_view kTtft = "corvane_time_to_first_token_seconds";
constexpr std::string_view kVerify = "corvane_spec_decode_verify_total";
constexpr std::string_view kPrefixHit = "corvane_prefix_cache_hit_rate";
constexpr std::string_view kGenerated = "corvane_generation_tokens_total";
constexpr std::string_view kPrompt = "corvane_prompt_tokens_total";

// A value the page can show: a finite number, or nothing.
std::optional<double> finite(std::optional<double> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<double> ttft(const metrics::Scrape& s, double q) {
  auto it = s.buckets.find(std::string(kTtft));
  if (it == s.buckets.end()) return std::nullopt;
  return metrics::quantile(it->second, q);
}

// The growth of a counter between two scrapes; nothing when either lacks it or it went
// down, as it does when the engine restarts.
std::optional<double> growth(const metrics::Scrape& now, const metrics::Scrape& before, std::string_view name) {
  auto a = now.get(name), b = before.get(name);
  // Equal counters give 0, an idle window, which differs from unknown: 100 then 160 gives 60, 100
  // then 100 gives 0, and 100 then 5 gives nothing.
  if (!a || !b || *b > *a) return std::nullopt;
  return *a - *b;
}

std::optional<double> mean(std::optional<double> tokens, std::optional<double> requests) {
  // Written as `!(x > 0)` so that a NaN count is refused along with zero.
  if (!tokens || !requests || !(*requests > 0)) return std::nullopt;
  return finite(*tokens / *requests);
}

}  // namespace

msg::LaunchReading read(const metrics::Scrape& current, Instant now,
                        const std::optional<std::pair<Instant, metrics::Scrape>>& previous) {
  // A new figure that can be NaN or infinite must also join the list in the loop at the end, which
  // clears such values.
  msg::LaunchReading r;
  r.requests_total = current.get(kRequests);
  r.requests_active = current.get(kActive);
  r.ttft_p50_s = ttft(current, 0.5);
  r.ttft_p90_s = ttft(current, 0.9);
  auto accepted = current.sum_where(kVerify, "outcome", "accept");
  auto verified = current.get(kVerify);
  if (accepted && verified && *verified > 0) r.accept_rate = std::clamp(*accepted / *verified, 0.0, 1.0);
  r.prefix_hit_rate = current.get(kPrefixHit);

  if (previous) {
    // An instant at or before the previous one becomes a zero window, which the next test rejects,
    // so no rate is divided by zero or a negative time.
    auto elapsed = now > previous->first ? now - previous->first : Instant::duration::zero();
    if (elapsed > Instant::duration::zero() && elapsed <= kMaxWindow) {
      // Whole seconds and the remainder are converted apart: 2.5 s becomes 2 + 500000000 / 1e9. A
      // growth of 300 tokens then reads as 120 per second.
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
      double window = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
      const metrics::Scrape& before = previous->second;
      auto generated = growth(current, before, kGenerated);
      auto prompt = growth(current, before, kPrompt);
      auto requests = growth(current, before, kRequests);
      r.window_s = window;
      if (generated) r.decode_tokens_per_s = *generated / window;
      if (prompt) r.prompt_tokens_per_s = *prompt / window;
      r.isl_mean = mean(prompt, requests);
      r.osl_mean = mean(generated, requests);
    }
  }

  // Nothing that is not a number reaches the page: such a figure is unknown.
  for (auto* f : {&r.requests_total, &r.requests_active, &r.decode_tokens_per_s, &r.prompt_tokens_per_s,
                  &r.ttft_p50_s, &r.ttft_p90_s, &r.accept_rate, &r.prefix_hit_rate, &r.isl_mean, &r.osl_mean,
                  &r.window_s})
    *f = finite(*f);
  return r;
}

base::Result<msg::LaunchReading> LaunchSampler::sample(std::uint16_t port, Instant now) {
  // Fetched before the lock is taken, so a slow engine does not hold up `reset`.
  std::string text = BASE_TRY(scraper_->scrape(port));
  metrics::Scrape scrape = metrics::parse(text);
  std::lock_guard lock(mu_);
  // Must run before `previous_` is replaced, and under the same lock, or the scrape would be
  // measured against itself or another call's.
  msg::LaunchReading r = read(scrape, now, previous_);
  previous_.emplace(now, std::move(scrape));
  return r;
}

void LaunchSampler::reset() {
  std::lock_guard lock(mu_);
  previous_.reset();
}

std::uint32_t log_line_count(std::uint32_t requested) {
  if (requested == 0) return 200;
  return std::min<std::uint32_t>(requested, 500);
}

}  // namespace launchstats
