/*
 * Builds `docker ps` and `docker stop` command lines, runs them through the caller's
 * `ProcessRunner`, and reads the answer from exit status and text. The listings by label share one
 * path: an argument builder, then `list`, which turns a non-zero exit into an error, then a line
 * splitter. `may_exist` and `stop` call the runner directly, because for them a non-zero exit is
 * an answer to interpret. `stop_each` puts `stop` in a loop and reports each outcome through the
 * host context.
 */
#include "core/docker/containers.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/docker/identity.hpp"

namespace docker::containers {

namespace {

using io::process::ProcessOutput;
using io::process::ProcessRunner;

// Tabs separate the columns because a status such as `Up 2 hours` contains spaces itself.
constexpr const char* kStatusFormat = "{{.Names}}\t{{.Status}}\t{{.Image}}";

// Without `-a`, `docker ps` lists running containers only. For recipe `x` with stopped ones
// included, the words are `docker ps -a --filter label=io.corvanectl.recipe=x --format
// {{.Names}}`.
std::vector<std::string> recipe_listing(std::string_view recipe, bool include_stopped) {
  std::vector<std::string> argv{"docker", "ps"};
  if (include_stopped) argv.push_back("-a");
  argv.insert(argv.end(), {"--filter", identity::recipe_filter(recipe), "--format", "{{.Names}}"});
  return argv;
}

std::vector<std::string> managed_listing(std::string_view format) {
  return {"docker", "ps", "--filter", identity::managed_filter(), "--format", std::string(format)};
}

base::Error ps_failed(const ProcessOutput& o) {
  return base::Error::format("`docker ps` failed: {}", base::text::trim(o.stderr));
}

// A listing whose exit status counts: the output of a failed `docker ps` says nothing
// about which containers exist.
base::Result<ProcessOutput> list(ProcessRunner& runner, const std::vector<std::string>& argv) {
  ProcessOutput o = BASE_TRY(runner.run(argv));
  if (o.code != 0) return base::fail(ps_failed(o));
  return o;
}

// Changes only the bytes `A` to `Z`, so the result does not depend on the locale and other bytes
// of docker's message pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  base::text::for_each_line(text, [&](std::string_view line) {
    line = base::text::trim(line);
    if (!line.empty()) out.emplace_back(line);
  });
  return out;
}

std::vector<std::string> nonblank_lines(std::string_view text) {
  std::vector<std::string> out;
  // Split by hand: these lines are printed back as the container wrote them, carriage returns
  // included.
  while (!text.empty()) {
    // Without a further line feed `nl` is npos: `substr` then takes the whole rest and the step
    // below empties `text`, which ends the loop. For example, `a\r\n\n b` gives `a\r` and ` b`.
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!base::text::trim(line).empty()) out.emplace_back(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

base::Result<std::vector<std::string>> for_recipe(ProcessRunner& runner, std::string_view recipe,
                                                  bool include_stopped) {
  ProcessOutput o = BASE_TRY(list(runner, recipe_listing(recipe, include_stopped)));
  return trimmed_lines(o.stdout);
}

base::Result<std::vector<std::string>> managed(ProcessRunner& runner) {
  ProcessOutput o = BASE_TRY(list(runner, managed_listing("{{.Names}}")));
  return trimmed_lines(o.stdout);
}

base::Result<std::vector<std::string>> managed_status(ProcessRunner& runner) {
  ProcessOutput o = BASE_TRY(list(runner, managed_listing(kStatusFormat)));
  return nonblank_lines(o.stdout);
}

base::Result<bool> may_exist(ProcessRunner& runner, std::string_view name) {
  // The anchors matter because docker's name filter also matches parts of names: without them,
  // asking for `corvane-a` would list `corvane-ab` too.
  ProcessOutput probe = BASE_TRY(
      runner.run({"docker", "ps", "-a", "--filter", fmt::format("name=^{}$", name), "--format", "{{.Names}}"}));
  // A failed probe counts as "may exist", so a caller never takes docker's refusal as proof that
  // the name is free.
  return probe.code != 0 || !base::text::trim(probe.stdout).empty();
}

base::Result<StopOutcome> stop(ProcessRunner& runner, std::string_view name) {
  ProcessOutput o = BASE_TRY(runner.run({"docker", "stop", std::string(name)}));
  if (o.code == 0) return StopOutcome{StopResult::Stopped, {}};
  // The exit status does not tell a missing container from one that would not stop, so docker's
  // message decides. It is lowered first, so that `No such container` matches too.
  std::string lower = ascii_lower(o.stderr);
  if (lower.find("no such container") != std::string::npos || lower.find("no such object") != std::string::npos)
    return StopOutcome{StopResult::NotRunning, {}};
  return StopOutcome{StopResult::Failed, std::string(base::text::trim(o.stderr))};
}

base::Status stop_each(io::context::HostContext& host, const std::vector<std::string>& names) {
  std::string failed;
  std::size_t count = 0;
  for (const auto& name : names) {
    // An error from the runner itself leaves the loop at once; a `Failed` outcome is only
    // recorded, and the next name is tried.
    StopOutcome o = BASE_TRY(stop(host.processes(), name));
    if (o.result == StopResult::Stopped) {
      host.out(fmt::format("stopped {}\n", name));
      continue;
    }
    if (o.result == StopResult::NotRunning) {
      host.out(fmt::format("{} is not running\n", name));
      continue;
    }
    host.err(fmt::format("could not stop {}: {}\n", name, o.detail));
    // `count` is tested before it is raised, so the first name gets no comma. If `a` and `c` fail,
    // the error ends in `2 container(s): a, c`.
    failed += (count++ ? ", " : "") + name;
  }
  if (count) return base::fail(base::Error::format("could not stop {} container(s): {}", count, failed));
  return {};
}

}  // namespace docker::containers
