#pragma once
// Live statistics of a running engine, from two successive scrapes of its metrics: counts
// and quantiles come from one scrape, rates and means from the difference between the
// last two. The caller supplies each instant, so a test drives the window with a fake clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/metrics.hpp"
#include "protocol/msg.hpp"

namespace launchstats {

using Instant = std::chrono::steady_clock::time_point;

// Fetches an engine's metrics exposition.
class MetricsScraper {
 public:
  virtual ~MetricsScraper() = default;
  // The exposition text the engine serves on 127.0.0.1 at `port`, or why there is none.
  virtual base::Result<std::string> scrape(std::uint16_t port) = 0;
};

// The longest gap between two scrapes that still gives windowed values.
inline constexpr std::chrono::seconds kMaxWindow{60};

class LaunchSampler {
 public:
  explicit LaunchSampler(std::unique_ptr<MetricsScraper> scraper) : scraper_(std::move(scraper)) {}

  // Scrapes `port` and reads the exposition, measuring rates against the previous scrape.
  // A scrape error is returned as it is and leaves the previous scrape in place. Every
  // figure in the reading is finite; what cannot be computed is absent.
  base::Result<msg::LaunchReading> sample(std::uint16_t port, Instant now);
  // Forgets the previous scrape: the next reading has no windowed values.
  void reset();

 private:
  std::unique_ptr<MetricsScraper> scraper_;
  std::mutex mu_;
  std::optional<std::pair<Instant, metrics::Scrape>> previous_;
};

// The reading of one scrape, with `previous` (its instant and scrape) for the windowed
// values when it lies no more than `kMaxWindow` before `now`.
msg::LaunchReading read(const metrics::Scrape& current, Instant now,
                        const std::optional<std::pair<Instant, metrics::Scrape>>& previous);

// The tail of a launch's container log.
struct LogTail {
  std::string container;
  std::vector<std::string> lines;  // oldest first, each made safe to show
  bool running = false;
  bool operator==(const LogTail&) const = default;
};

// Statistics and logs of this machine's launches, as the agent asks for them. Both block
// on `docker` and, for statistics, on the engine.
class LaunchTelemetry {
 public:
  virtual ~LaunchTelemetry() = default;
  virtual base::Result<msg::LaunchReading, std::string> stats(const std::string& recipe) = 0;
  virtual base::Result<LogTail, std::string> logs(const std::string& recipe, std::uint32_t lines) = 0;
};

// The log-line count the telemetry is asked for: 200 for 0, else at most 500.
std::uint32_t log_line_count(std::uint32_t requested);

}  // namespace launchstats
