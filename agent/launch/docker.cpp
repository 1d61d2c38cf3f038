/*
 * Turns previews, launches, stops and listings into `docker` command lines, runs them as child
 * processes and reads back what they print. Preview and launch share command(), so the text shown
 * comes from the same translation that a launch runs. The names and filters in docker::identity
 * tie the rest together: stop finds containers by the recipe's filter, and the listing recovers a
 * recipe from the prefix of a container's name. Each child has a limit from ChildLimits, and its
 * failures become AgentErrors, except for the removal before a launch, whose result is ignored.
 */
#include "agent/launch/docker.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/docker/collective.hpp"
#include "core/docker/containers.hpp"
#include "core/docker/identity.hpp"
#include "core/docker/profile.hpp"
#include "core/docker/translate.hpp"
#include "core/hfcache.hpp"
#include "core/launch.hpp"

namespace launcher::docker {

namespace {

namespace identity = ::docker::identity;
using io::process::ProcessOutput;

AgentError launch_failed(std::string detail) { return AgentError{AgentError::LaunchFailed{std::move(detail)}}; }
AgentError docker_unavailable(std::string detail) {
  return AgentError{AgentError::DockerUnavailable{std::move(detail)}};
}

// The error needs a valid id but a recipe carries a plain name, so a name that does not parse is
// reported as "unknown". That literal must itself stay a valid id, because its result is unwrapped
// unchecked.
id::RecipeId recipe_id(std::string_view name) {
  if (auto parsed = id::RecipeId::parse(name); parsed.ok()) return std::move(parsed).value();
  return id::RecipeId::parse("unknown").value();
}

// The model must already be in the cache: the container runs offline.
std::optional<std::string> cache_refusal(const recipe::Recipe& recipe, const std::string& hf_home) {
  auto dir = hfcache::hub_dir(hf_home, recipe.model);
  // With no cache directory to inspect there is no ground for a refusal, so the launch goes ahead.
  if (!dir) return std::nullopt;
  switch (hfcache::cache_state(*dir)) {
    case hfcache::CacheState::Present:
      return std::nullopt;
    case hfcache::CacheState::Absent:
      return fmt::format(
          "the model `{0}` is not in this machine's HuggingFace cache ({1}). The launch runs offline, so it cannot "
          "download it — fetch it first with `hf download {0}`.",
          recipe.model, hf_home);
    case hfcache::CacheState::Incomplete:
      return fmt::format(
          "the model `{0}` has a cache directory in {1} but no weight files — what an interrupted or metadata-only "
          "download leaves behind. Complete it with `hf download {0}`.",
          recipe.model, hf_home);
  }
  return std::nullopt;
}

// A `docker` call whose failure to start, or non-zero exit, is an error made by `wrap`.
template <class Wrap>
base::Result<ProcessOutput, AgentError> docker_call(io::process::ProcessRunner& runner,
                                                    const std::vector<std::string>& argv,
                                                    std::chrono::milliseconds limit, Wrap wrap) {
  // A runner failure passes on the runner's own error; a non-zero exit passes on the trimmed
  // stderr, without the exit code.
  auto out = runner.run_within(argv, limit);
  if (!out.ok()) return base::fail(wrap(out.error().alternate()));
  if (out->code != 0) return base::fail(wrap(std::string(base::text::trim(out->stderr))));
  return std::move(out).value();
}

// What a child may take beyond its job's limit before it is stopped.
constexpr std::chrono::seconds kChildSlack{5};

// Rounds up, so that a fraction of a millisecond never shortens the limit: a 20 s job gives its
// child 25000 ms.
std::chrono::milliseconds past(runtime::Clock::duration job) {
  return std::chrono::ceil<std::chrono::milliseconds>(job) + kChildSlack;
}

}  // namespace

// The default job limits give 905 s, 65 s and 25 s. The resolve limit has no counterpart here
// because finding a recipe starts no `docker` child.
ChildLimits child_limits(const control::JobLimits& jobs) {
  return ChildLimits{past(jobs.launch), past(jobs.stop), past(jobs.running)};
}

std::optional<std::string> endpoint(const std::vector<std::string>& engine_args) {
  auto port = launch::engine_port(engine_args);
  // Port 0 asks the system to pick a free port, so the arguments do not tell which address to
  // show.
  if (!port || *port == "0") return std::nullopt;
  return fmt::format("http://localhost:{}/v1", *port);
}

// A row made of the name prefix, "llama", a tab and "Up 2 hours" gives the full name as container,
// "Up 2 hours" as status and "llama" as recipe.
std::vector<msg::RunningLaunch> parse_running(std::string_view listing) {
  std::vector<msg::RunningLaunch> out;
  for (const std::string& line : ::docker::containers::nonblank_lines(listing)) {
    std::string_view row = line;
    // A carriage return left at the end of the row would otherwise become part of the status.
    if (row.ends_with('\r')) row.remove_suffix(1);
    std::size_t tab = row.find('\t');
    msg::RunningLaunch r;
    // Without a tab, `tab` is npos and the whole row is taken as the name; the status is then left
    // unset.
    r.container = std::string(row.substr(0, tab));
    if (tab != std::string_view::npos) {
      std::string_view status = row.substr(tab + 1);
      r.status = std::string(status.substr(0, status.find('\t')));
    }
    // A name that is only the prefix has no recipe part. Here, and when the rest does not parse as
    // an id, the row is still listed but without a recipe.
    if (r.container.size() > identity::kNamePrefix.size() && r.container.starts_with(identity::kNamePrefix)) {
      if (auto id = id::RecipeId::parse(std::string_view(r.container).substr(identity::kNamePrefix.size())); id.ok())
        r.recipe = std::move(id).value();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Starts no process. Host facts come from the snapshot given at construction, so a later change on
// the machine is not seen by this launcher.
base::Result<::docker::command::DockerCommand, AgentError> DockerLauncher::command(
    const recipe::Recipe& recipe, const settings::SettingMap& settings) const {
  chain::Layer client;
  for (const auto& [key, value] : settings) client.emplace(key, settings::to_scalar(value));
  const ::docker::profile::NvidiaDevices devices;
  const ::docker::collective::NcclRoce collective;
  const ::docker::translate::TranslateContext ctx{::docker::translate::ROOTLESS_V1, devices, collective};
  auto cmd = ::docker::translate::translate(recipe, client, chain::Layer{}, snapshot_, std::nullopt, ctx);
  if (!cmd.ok()) {
    return base::fail(AgentError{AgentError::NotLaunchable{recipe_id(recipe.name),
                                                           ::docker::translate::to_error(cmd.error()).alternate()}});
  }
  return std::move(cmd).value();
}

base::Result<Preview, AgentError> DockerLauncher::preview(const recipe::Recipe& recipe,
                                                          const settings::SettingMap& settings) const {
  auto cmd = BASE_TRY(command(recipe, settings));
  Preview p{cmd.display(), {}};
  // Only the keys are reported; the values of the unmapped settings are dropped.
  for (const auto& [key, value] : cmd.unmapped) p.unapplied.push_back(key);
  return p;
}

base::Result<Started, AgentError> DockerLauncher::launch(const recipe::Recipe& recipe,
                                                         const settings::SettingMap& settings) const {
  auto cmd = BASE_TRY(command(recipe, settings));
  // A command that loads its model from a path does not need the cache. The check stands before
  // the removal below, so a launch refused here leaves an earlier container of the recipe running.
  if (!launch::loads_from_path(cmd.command)) {
    if (auto refusal = cache_refusal(recipe, snapshot_.hf_home)) return base::fail(launch_failed(std::move(*refusal)));
  }
  // An earlier launch of the recipe holds the name; whether there was one does not matter.
  (void)processes_->run_within({"docker", "rm", "-f", cmd.name}, limits_.stop);
  auto out = processes_->run_within(cmd.to_argv(), limits_.launch);
  if (!out.ok()) return base::fail(launch_failed(out.error().alternate()));
  if (out->code != 0)
    return base::fail(launch_failed(fmt::format("docker run exited {}: {}", out->code, base::text::trim(out->stderr))));
  // A zero exit from `docker run` is what counts as started; the endpoint is worked out from the
  // arguments and not probed.
  return Started{cmd.name, endpoint(cmd.command)};
}

// Lists the recipe's running containers first and stops them all with one `docker stop`. When none
// is listed it tries the recipe's container name instead; if that does not exist either, docker's
// complaint comes back as the error.
base::Result<void, AgentError> DockerLauncher::stop(const std::string& recipe) const {
  auto listed = BASE_TRY(docker_call(*processes_, {"docker", "ps", "-q", "--filter", identity::recipe_filter(recipe)},
                                     limits_.stop, launch_failed));
  std::vector<std::string> argv{"docker", "stop"};
  std::vector<std::string> ids = ::docker::containers::trimmed_lines(listed.stdout);
  if (ids.empty())
    argv.push_back(identity::container_name(recipe));
  else
    argv.insert(argv.end(), ids.begin(), ids.end());
  BASE_TRY(docker_call(*processes_, argv, limits_.stop, launch_failed));
  return {};
}

// A failure here is reported as docker being unavailable, so an empty list means that docker
// answered and no managed container is running.
base::Result<std::vector<msg::RunningLaunch>, AgentError> DockerLauncher::running() const {
  auto listed = BASE_TRY(docker_call(
      *processes_, {"docker", "ps", "--filter", identity::managed_filter(), "--format", "{{.Names}}\t{{.Status}}"},
      limits_.running, docker_unavailable));
  return parse_running(listed.stdout);
}

}  // namespace launcher::docker
