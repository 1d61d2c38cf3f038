#pragma once
// Statistics and logs of a recipe's container on this machine, for the agent: the container
// is found by its recipe label, its engine port read from its start arguments, and its
// metrics scraped; its log tail is read through `docker logs` and made safe line by line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/io/process.hpp"
#include "core/launchstats.hpp"

namespace launchtelemetry {

// A container of a recipe, as `docker ps` lists it.
struct Found {
  std::string container;
  bool running = false;
  bool operator==(const Found&) const = default;
};

// How long one `docker` call may run before it is stopped with everything it started: a
// little longer than the agent waits for a statistics or log request, so the page hears
// that time-out and the hung child does not keep its thread.
inline constexpr std::chrono::milliseconds kDockerLimit{25'000};

// The first container labelled with `recipe`, stopped ones too with `include_stopped`.
base::Result<Found, std::string> find_container(io::process::ProcessRunner& runner, std::string_view recipe,
                                                bool include_stopped,
                                                std::chrono::milliseconds limit = kDockerLimit);

// The engine port among a container's start arguments, one per line: `--port` with the
// next line, or `--port=N`; the first that names one decides.
base::Result<std::uint16_t, std::string> engine_port(std::string_view recipe, std::string_view args);

class LaunchTelemetry final : public launchstats::LaunchTelemetry {
 public:
  using Now = std::function<launchstats::Instant()>;

  // `now` is the monotonic clock the statistics' windows are measured on; `limit` bounds
  // each `docker` call.
  LaunchTelemetry(io::process::SharedProcessRunner processes, std::unique_ptr<launchstats::MetricsScraper> scraper,
                  Now now = [] { return std::chrono::steady_clock::now(); },
                  std::chrono::milliseconds limit = kDockerLimit);

  base::Result<msg::LaunchReading, std::string> stats(const std::string& recipe) override;
  base::Result<launchstats::LogTail, std::string> logs(const std::string& recipe, std::uint32_t lines) override;

 private:
  io::process::SharedProcessRunner processes_;
  launchstats::LaunchSampler sampler_;
  Now now_;
  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::optional<std::string> last_recipe_;
};

}  // namespace launchtelemetry
