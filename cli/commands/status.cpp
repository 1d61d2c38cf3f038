/*
 * Stops, lists and reads the logs of recipe containers through the docker client. `stop` and
 * `logs` first turn the typed recipe into an id with a Resolver, then look containers up by that
 * id; when resolving fails they try the typed text itself as the label. The overloads taking a
 * Context only supply the host and the resolver of the configured registries, so the others can
 * run with any resolver.
 */
#include "cli/commands/status.hpp"

#include <fmt/format.h>

#include "cli/commands/columns.hpp"
#include "base/text.hpp"
#include "core/docker/containers.hpp"
#include "core/docker/identity.hpp"
#include "core/registry.hpp"
#include "core/registry/configured.hpp"

namespace commands::status {

namespace {

namespace containers = docker::containers;

std::vector<std::string> logs_invocation(const args::LogsArgs& a, std::string_view container) {
  std::vector<std::string> argv{"docker", "logs", "--tail", std::to_string(a.tail)};
  if (a.follow) argv.push_back("--follow");
  argv.emplace_back(container);
  return argv;
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(sep);
    out.append(names[i]);
  }
  return out;
}

base::Error no_container(std::string_view arg) {
  return base::Error::format(
      "no container for `{0}` on this machine.\n"
      "Either it was never started here \u2014 `corvanectl status` lists what is running \u2014 or it started and "
      "exited: recipes run with `--rm`, so a container that dies is removed and its logs go with it.\n"
      "To keep the next one so its logs survive:\n"
      "    corvanectl run {0} --no-rm",
      arg);
}

}  // namespace

base::Error docker_logs_failed(int code) { return base::Error::format("`docker logs` exited with status {}", code); }

// The returned function holds `c` by reference, so the Context must outlive it. The registries are
// loaded at each call, not when the resolver is made.
Resolver recipe_resolver(const Context& c) {
  return [&c](std::string_view arg) -> base::Result<std::string> {
    ::registry::RegistrySet set{BASE_TRY(::registry::configured::load(c.host.shared_files(), c.config_dir))};
    auto found = set.resolve(::registry::RecipeRef::parse(arg));
    if (!found.ok()) return base::fail(to_error(found.error()));
    return found->name;
  };
}

// `--all` wins over a named recipe and needs no resolving. Having nothing to stop counts as
// success, both for `--all` and for a recipe that resolves.
base::Status stop(io::context::HostContext& host, const Resolver& resolve, const args::StopArgs& a) {
  if (a.all) {
    std::vector<std::string> names = BASE_TRY(containers::managed(host.processes()));
    if (names.empty()) {
      host.out("nothing running\n");
      return {};
    }
    return containers::stop_each(host, names);
  }
  if (!a.recipe) return base::fail(base::Error("name a recipe to stop, or pass --all"));
  const std::string& arg = *a.recipe;

  auto id = resolve(arg);
  if (id.ok()) {
    std::vector<std::string> names = BASE_TRY(containers::for_recipe(host.processes(), *id, false));
    if (names.empty()) {
      host.out(fmt::format("{} is not running\n", arg));
      return {};
    }
    return containers::stop_each(host, names);
  }
  // A recipe gone from its registry can still have containers running under its label.
  std::vector<std::string> names = BASE_TRY(containers::for_recipe(host.processes(), arg, false));
  // With no container under the typed text either, the resolution error is the useful one, as the
  // name was probably mistyped.
  if (names.empty()) return base::fail(std::move(id).error());
  return containers::stop_each(host, names);
}

std::string status_table(const std::vector<std::string>& rows) {
  std::string out;
  auto row = [&out](std::string_view name, std::string_view state, std::string_view image) {
    out.append(columns::pad(name, 40)).append("  ");
    out.append(columns::pad(state, 24)).append("  ");
    out.append(image);
    out.push_back('\n');
  };
  row("CONTAINER", "STATUS", "IMAGE");
  for (std::string_view r : rows) {
    std::string_view piece[3];
    // Takes at most three pieces. A short row such as "a\tb" leaves the image empty, and in
    // "a\tb\tc\td" the part after the third tab is dropped.
    for (int i = 0; i < 3 && !r.empty(); ++i) {
      std::size_t tab = r.find('\t');
      piece[i] = r.substr(0, tab);
      r = tab == std::string_view::npos ? std::string_view{} : r.substr(tab + 1);
    }
    row(piece[0], piece[1], piece[2]);
  }
  return out;
}

base::Status status(io::context::HostContext& host) {
  std::vector<std::string> rows = BASE_TRY(containers::managed_status(host.processes()));
  if (rows.empty()) {
    host.out("nothing running\n");
    return {};
  }
  host.out(status_table(rows));
  return {};
}

// Looks first for the container named after the recipe as typed, then for a single running one
// under the recipe id, and last among the exited ones too. Several candidates are an error that
// lists them, since choosing one could show the wrong log.
base::Status show_logs(io::process::ProcessRunner& runner, const args::LogsArgs& a, std::string_view recipe_id) {
  std::string container;
  std::string by_name = docker::identity::container_name(a.recipe);
  if (BASE_TRY(containers::may_exist(runner, by_name))) {
    // A failed probe still leaves the name as the best guess; `docker logs` will say what is wrong.
    container = by_name;
  } else {
    std::vector<std::string> running = BASE_TRY(containers::for_recipe(runner, recipe_id, false));
    if (running.size() == 1) {
      container = running.front();
    } else {
      std::vector<std::string> all = BASE_TRY(containers::for_recipe(runner, recipe_id, true));
      // Reached with no running container or with two or more. With 2 running and 3 in all, the
      // full list is offered; with none running, the exited ones are. The two listings are taken
      // at different moments, so if containers vanished in between and the second is shorter, the
      // running list is kept.
      const std::vector<std::string>& candidates =
          !running.empty() && all.size() <= running.size() ? running : all;
      if (candidates.empty()) return base::fail(no_container(a.recipe));
      if (candidates.size() > 1) {
        return base::fail(base::Error::format(
            "`{}` has {} containers on this machine{}: {}. Read one with:  docker logs --tail 200 -f <name>", a.recipe,
            candidates.size(), running.empty() ? " (none running)" : "", join(candidates, ", ")));
      }
      container = candidates.front();
    }
  }
  int code = BASE_TRY(runner.run_streaming(logs_invocation(a, container)));
  if (code != 0) return base::fail(docker_logs_failed(code));
  return {};
}

// Exited containers count in the fallback, unlike in `stop`, because their logs can still be read.
// If the lookup fails or finds nothing, the resolution error is returned.
base::Status logs(io::context::HostContext& host, const Resolver& resolve, const args::LogsArgs& a) {
  auto id = resolve(a.recipe);
  if (id.ok()) return show_logs(host.processes(), a, *id);
  auto names = containers::for_recipe(host.processes(), a.recipe, true);
  if (!names.ok() || names->empty()) return base::fail(std::move(id).error());
  return show_logs(host.processes(), a, a.recipe);
}

base::Status stop(const Context& c, const args::StopArgs& a) { return stop(c.host, recipe_resolver(c), a); }

base::Status status(const Context& c) { return status(c.host); }

base::Status logs(const Context& c, const args::LogsArgs& a) { return logs(c.host, recipe_resolver(c), a); }

}  // namespace commands::status
