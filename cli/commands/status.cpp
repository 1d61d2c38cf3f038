#include "cli/commands/status.hpp"

#include <fmt/format.h>

#include "cli/commands/columns.hpp"
#include "base/text.hpp"
#include "core/registry.hpp"
#include "core/registry/configured.hpp"

namespace commands::status {

namespace {

using io::process::ProcessOutput;
using io::process::ProcessRunner;

constexpr const char* kManagedLabel = "io.corvanectl.managed";
constexpr const char* kRecipeLabel = "io.corvanectl.recipe";
constexpr const char* kNamePrefix = "corvane-";
constexpr const char* kStatusFormat = "{{.Names}}\t{{.Status}}\t{{.Image}}";

std::vector<std::string> recipe_listing(std::string_view recipe, bool include_stopped) {
  std::vector<std::string> argv{"docker", "ps"};
  if (include_stopped) argv.push_back("-a");
  argv.insert(argv.end(), {"--filter", fmt::format("label={}={}", kRecipeLabel, recipe), "--format", "{{.Names}}"});
  return argv;
}

std::vector<std::string> managed_listing(std::string_view format) {
  return {"docker", "ps", "--filter", fmt::format("label={}=1", kManagedLabel), "--format", std::string(format)};
}

std::vector<std::string> name_probe(std::string_view name) {
  return {"docker", "ps", "-a", "--filter", fmt::format("name=^{}$", name), "--format", "{{.Names}}"};
}

std::vector<std::string> logs_invocation(const args::LogsArgs& a, std::string_view container) {
  std::vector<std::string> argv{"docker", "logs", "--tail", std::to_string(a.tail)};
  if (a.follow) argv.push_back("--follow");
  argv.emplace_back(container);
  return argv;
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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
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

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::text::trim(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> nonblank_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!base::text::trim(line).empty()) out.emplace_back(line);
  }
  return out;
}

base::Error docker_logs_failed(int code) { return base::Error::format("`docker logs` exited with status {}", code); }

base::Result<std::vector<std::string>> containers_for_recipe(ProcessRunner& runner, std::string_view recipe,
                                                             bool include_stopped) {
  ProcessOutput o = BASE_TRY(list(runner, recipe_listing(recipe, include_stopped)));
  return trimmed_lines(o.stdout);
}

base::Status stop_containers(io::context::HostContext& host, const std::vector<std::string>& names) {
  std::vector<std::string> failed;
  for (const auto& name : names) {
    ProcessOutput o = BASE_TRY(host.processes().run({"docker", "stop", name}));
    if (o.code == 0) {
      host.out(fmt::format("stopped {}\n", name));
      continue;
    }
    std::string lower = ascii_lower(o.stderr);
    if (lower.find("no such container") != std::string::npos || lower.find("no such object") != std::string::npos) {
      host.out(fmt::format("{} is not running\n", name));
      continue;
    }
    host.err(fmt::format("could not stop {}: {}\n", name, base::text::trim(o.stderr)));
    failed.push_back(name);
  }
  if (!failed.empty()) {
    return base::fail(base::Error::format("could not stop {} container(s): {}", failed.size(), join(failed, ", ")));
  }
  return {};
}

Resolver recipe_resolver(const Context& c) {
  return [&c](std::string_view arg) -> base::Result<std::string> {
    ::registry::RegistrySet set{BASE_TRY(::registry::configured::load(c.host.shared_files(), c.config_dir))};
    auto found = set.resolve(::registry::RecipeRef::parse(arg));
    if (!found.ok()) return base::fail(to_error(found.error()));
    return found->name;
  };
}

base::Status stop(io::context::HostContext& host, const Resolver& resolve, const args::StopArgs& a) {
  if (a.all) {
    ProcessOutput o = BASE_TRY(list(host.processes(), managed_listing("{{.Names}}")));
    std::vector<std::string> names = trimmed_lines(o.stdout);
    if (names.empty()) {
      host.out("nothing running\n");
      return {};
    }
    return stop_containers(host, names);
  }
  if (!a.recipe) return base::fail(base::Error("name a recipe to stop, or pass --all"));
  const std::string& arg = *a.recipe;

  auto id = resolve(arg);
  if (id.ok()) {
    std::vector<std::string> names = BASE_TRY(containers_for_recipe(host.processes(), *id, false));
    if (names.empty()) {
      host.out(fmt::format("{} is not running\n", arg));
      return {};
    }
    return stop_containers(host, names);
  }
  // A recipe gone from its registry can still have containers running under its label.
  std::vector<std::string> names = BASE_TRY(containers_for_recipe(host.processes(), arg, false));
  if (names.empty()) return base::fail(std::move(id).error());
  return stop_containers(host, names);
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
  ProcessOutput o = BASE_TRY(list(host.processes(), managed_listing(kStatusFormat)));
  std::vector<std::string> rows = nonblank_lines(o.stdout);
  if (rows.empty()) {
    host.out("nothing running\n");
    return {};
  }
  host.out(status_table(rows));
  return {};
}

base::Status show_logs(ProcessRunner& runner, const args::LogsArgs& a, std::string_view recipe_id) {
  std::string container;
  std::string by_name = kNamePrefix + a.recipe;
  ProcessOutput probe = BASE_TRY(runner.run(name_probe(by_name)));
  if (probe.code != 0 || !base::text::trim(probe.stdout).empty()) {
    // A failed probe still leaves the name as the best guess; `docker logs` will say what is wrong.
    container = by_name;
  } else {
    std::vector<std::string> running = BASE_TRY(containers_for_recipe(runner, recipe_id, false));
    if (running.size() == 1) {
      container = running.front();
    } else {
      std::vector<std::string> all = BASE_TRY(containers_for_recipe(runner, recipe_id, true));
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

base::Status logs(io::context::HostContext& host, const Resolver& resolve, const args::LogsArgs& a) {
  auto id = resolve(a.recipe);
  if (id.ok()) return show_logs(host.processes(), a, *id);
  auto names = containers_for_recipe(host.processes(), a.recipe, true);
  if (!names.ok() || names->empty()) return base::fail(std::move(id).error());
  return show_logs(host.processes(), a, a.recipe);
}

base::Status stop(const Context& c, const args::StopArgs& a) { return stop(c.host, recipe_resolver(c), a); }

base::Status status(const Context& c) { return status(c.host); }

base::Status logs(const Context& c, const args::LogsArgs& a) { return logs(c.host, recipe_resolver(c), a); }

}  // namespace commands::status
