/*
 * Answers the agent's requests for a recipe's live statistics and its recent log by running
 * `docker` commands and reading their text output. Both start from the container lookup:
 * statistics then go from the container's start arguments to a port and on to the sampler, while
 * logs go through the sanitiser line by line. Failures come back as plain message strings. The
 * sampler keeps state between calls, tied to the last recipe asked for, so a change of recipe
 * clears it first.
 */
#include "core/launchtelemetry/telemetry.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/docker/containers.hpp"
#include "core/docker/identity.hpp"
#include "core/logs.hpp"

namespace launchtelemetry {

namespace {

using io::process::ProcessOutput;

std::string chain_text(const base::Error& e) { return e.alternate(); }

std::optional<std::uint16_t> port_text(std::string_view text) {
  // The cap of 65535 is what makes the narrowing cast below lossless.
  auto v = base::text::parse_unsigned(text, 65535);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// Lines ending at a line feed, a carriage return before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line feed adds no empty last
  // line: "a\nb\n" gives two lines, while "a\n\nb" gives three.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

base::Result<Found, std::string> find_container(io::process::ProcessRunner& runner, std::string_view recipe,
                                                bool include_stopped, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"docker", "ps"};
  if (include_stopped) argv.push_back("-a");
  argv.insert(argv.end(), {"--filter", docker::identity::recipe_filter(recipe), "--format", "{{.Names}}\t{{.State}}"});
  auto out = runner.run_within(argv, limit);
  if (!out.ok()) return base::fail(chain_text(out.error()));
  // The exit status says nothing here: a refusing docker prints no container either.
  for (std::string_view line : split_lines(out->stdout)) {
    line = base::text::trim(line);
    if (line.empty()) continue;
    std::size_t tab = line.find('\t');
    // A line without a tab carries no state, so the whole of it is the name and the container
    // counts as not running.
    if (tab == std::string_view::npos) return Found{std::string(line), false};
    // Only the exact state "running" counts; a paused or restarting container is found but
    // reported as not running.
    return Found{std::string(line.substr(0, tab)), line.substr(tab + 1) == "running"};
  }
  return base::fail(fmt::format("{} has not been launched on this machine", recipe));
}

base::Result<std::uint16_t, std::string> engine_port(std::string_view recipe, std::string_view args) {
  auto unreadable = [&] { return fmt::format("{} has an unreadable --port", recipe); };
  std::vector<std::string_view> lines = split_lines(args);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = base::text::trim(lines[i]);
    if (line == "--port") {
      // `--port` as the last argument has no value to read. Like a malformed number, it ends the
      // search with an error instead of trying later arguments.
      if (i + 1 >= lines.size()) return base::fail(unreadable());
      auto port = port_text(base::text::trim(lines[i + 1]));
      if (!port) return base::fail(unreadable());
      return *port;
    }
    if (line.starts_with("--port=")) {
      // Seven is the length of "--port=", so "--port=8000" leaves "8000".
      auto port = port_text(line.substr(7));
      if (!port) return base::fail(unreadable());
      return *port;
    }
  }
  return base::fail(fmt::format("{} does not name a port to scrape", recipe));
}

LaunchTelemetry::LaunchTelemetry(io::process::SharedProcessRunner processes,
                                 std::unique_ptr<launchstats::MetricsScraper> scraper, Now now,
                                 std::chrono::milliseconds limit)
    : processes_(std::move(processes)), sampler_(std::move(scraper)), now_(std::move(now)), limit_(limit) {}

base::Result<msg::LaunchReading, std::string> LaunchTelemetry::stats(const std::string& recipe) {
  {
    // Rates are only meaningful between two scrapes of the same engine.
    std::lock_guard lock(mu_);
    // `last_recipe_` starts empty, so the first call resets too. The recipe is recorded before the
    // lookup, so asking for another recipe restarts the rates even when that request then fails.
    if (last_recipe_ != recipe) {
      sampler_.reset();
      last_recipe_ = recipe;
    }
  }
  Found found = BASE_TRY(find_container(*processes_, recipe, false, limit_));
  if (!found.running) return base::fail(fmt::format("{} is not running on this machine", recipe));
  // The template prints each argument on its own line, the form `engine_port` reads.
  auto args =
      processes_->run_within({"docker", "inspect", "-f", "{{range .Args}}{{println .}}{{end}}", found.container}, limit_);
  if (!args.ok()) return base::fail(chain_text(args.error()));
  std::uint16_t port = BASE_TRY(engine_port(recipe, args->stdout));
  auto reading = sampler_.sample(port, now_());
  if (!reading.ok()) return base::fail(chain_text(reading.error()));
  return std::move(reading).value();
}

base::Result<launchstats::LogTail, std::string> LaunchTelemetry::logs(const std::string& recipe,
                                                                      std::uint32_t lines) {
  // Stopped containers are included, so the log of an engine that has exited can still be read.
  Found found = BASE_TRY(find_container(*processes_, recipe, true, limit_));
  auto out = processes_->run_within({"docker", "logs", "--tail", std::to_string(lines), found.container}, limit_);
  if (!out.ok()) return base::fail(chain_text(out.error()));
  // A failing `docker logs` says why on standard error, which then reads as the log.
  std::string text = out->stdout + out->stderr;
  launchstats::LogTail tail{found.container, {}, found.running};
  for (std::string_view line : split_lines(text)) {
    std::string clean = logs::sanitize(line);
    // Blankness is tested after sanitising, so a line made only of escape sequences goes too, and
    // the tail may hold fewer lines than were asked for.
    if (!base::text::trim(clean).empty()) tail.lines.push_back(std::move(clean));
  }
  return tail;
}

}  // namespace launchtelemetry
