/*
 * Checks the machine in a fixed order and turns the findings into one report plus a status. The
 * engine check writes its own text first; the config, agent, peers, network and disk checks each
 * return a DoctorLine, and run joins those five into one block before writing them. The other
 * tool's check writes last. Both the directly printed checks and the collected lines feed one
 * problem counter, and a count above zero makes the returned status a failure, which
 * dispatch::outcome turns into exit status 1.
 */
#include "cli/doctor.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/identity/pins.hpp"
#include "cli/commands/doctor.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/host.hpp"
#include "core/platform.hpp"
#include "core/ports.hpp"

namespace doctor {

namespace fs = std::filesystem;
using commands::doctor::DoctorLine;

namespace {

// Handed to both port probes in run, which are made one after the other, so it counts twice
// towards the length of a report.
constexpr std::chrono::milliseconds kProbeTimeout{300};

using io::context::HostContext;

// 1. The container engine; printed at once, since a hung daemon holds the report.
bool check_docker(HostContext& host) {
  // Asking for the server's version makes the docker CLI contact the daemon, so this one call
  // tells three cases apart: no result means docker could not be run, a non-zero code means the
  // CLI ran but got no answer, and zero means both work.
  auto r = host.processes().run({"docker", "version", "--format", "{{.Server.Version}}"});
  if (!r) {
    host.out(
        "docker:   PROBLEM \u2014 no docker on PATH. `corvanectl run` needs docker and the\n"
        "          NVIDIA container runtime; inspection commands work without them.\n");
    return true;
  }
  if (r->code != 0) {
    host.out(
        "docker:   PROBLEM \u2014 the docker CLI is present but the daemon did not answer.\n"
        "          `corvanectl run` needs a working daemon; `recipe list` and\n"
        "          `run --print` work without one.\n");
    return true;
  }
  // docker ends its output with a line feed; without the trim the closing parenthesis would land
  // on a line of its own.
  host.out(fmt::format("docker:   ok (server {})\n", base::text::trim(r->stdout)));
  return false;
}

// Each step needs the one before it: a settled directory, then a usable one, then pins that load
// from it. The first failure becomes the line, so at most one config problem is counted per
// report.
DoctorLine check_config(const config::ConfigDir& dir) {
  if (!dir) return commands::doctor::problem_line("config", dir.error().alternate(), {});
  auto ensured = config::ensure_config_dir(*dir);
  if (!ensured) return commands::doctor::problem_line("config", ensured.error().alternate(), {});
  // A running agent trusts no paired machine while it cannot use the pins, and says nothing
  // else of it to the other machines.
  const identity::PinStore pins{*dir / identity::kPinsFile, nullptr};
  // This is the one config failure that carries advice lines; the two above pass an empty list.
  if (auto loaded = pins.load(); !loaded)
    return commands::doctor::problem_line("config", loaded.error().alternate(),
                                          identity::unusable_advice(pins, loaded.error()));
  return commands::doctor::ok_line("config", dir->string());
}

DoctorLine check_network(fabric::FabricProvider& provider) {
  // A failed read is a problem of its own and must not look like an empty list, which would claim
  // that no address is reachable.
  auto raw = provider.raw_interfaces();
  if (!raw)
    return commands::doctor::problem_line(
        "network", fmt::format("this machine's network interfaces could not be read: {}", raw.error().alternate()),
        {"Whether another machine could reach this one is unknown, not no."});
  std::vector<std::pair<std::string, std::string>> reachable;
  for (const auto& a : fabric::reachable_addresses(*raw)) reachable.emplace_back(a.iface, a.addr);
  return commands::doctor::network_line(reachable);
}

// The nearest path, from `start` upwards, whose status can be read.
fs::path nearest_existing(fs::path p) {
  // With only /data present, /data/hf/hub is tried first, then /data/hf, then /data, which is
  // returned. A directory that exists but cannot be examined also sets the error code and is
  // climbed past.
  for (;;) {
    std::error_code ec;
    (void)fs::status(p, ec);
    if (!ec) return p;
    fs::path parent = p.parent_path();
    // The climb ends at a root, whose parent is itself, or at the last part of a relative path,
    // whose parent is empty. Without both tests the loop would not end. The path returned here has
    // failed its status check, so a caller must still expect the next call on it to fail.
    if (parent.empty() || parent == p) return p;
    p = parent;
  }
}

DoctorLine check_disk(HostContext& host) {
  std::optional<std::pair<std::uint64_t, std::string>> cache;
  // The model cache may not have been created yet, so the space is measured at its nearest
  // existing ancestor, and that ancestor is also the path shown in the report.
  if (auto snap = host::capture(host.env(), host.user())) {
    fs::path p = nearest_existing(snap->hf_home);
    if (auto free = host.free_bytes(p)) cache = std::make_pair(*free, p.string());
  }
  auto here = host.free_bytes(nearest_existing("."));
  // The cache's disk wins over the current directory's. When neither can be measured the line is
  // still an ok line, so an unknown size does not fail the report.
  if (cache) return commands::doctor::disk_line(cache->first, cache->second);
  if (here) return commands::doctor::disk_line(*here, ".");
  return commands::doctor::ok_line("disk", "not measurable here");
}

// 7. The other recipe tool; prints nothing when HOME is unknown.
bool check_other_tool(HostContext& host) {
  auto home = host.env().text("HOME");
  if (!home) return false;
  fs::path registry_file = fs::path(*home) / ".config/tarnhook/registries.yaml";
  bool on_path = platform::which(host.env(), "tarnhook").has_value();
  auto text = host.files().read_to_string(registry_file);
  // A plain text search, with no YAML parsing: a mention anywhere in the file counts. A file that
  // cannot be read counts as not redirected.
  bool redirected = text && text->find(kOtherToolRegistry) != std::string::npos;
  // Either sign is enough, so a redirected configuration left behind after the program was removed
  // is still reported.
  if (!on_path && !redirected) {
    host.out("tarnhook: not installed\n");
    return false;
  }
  std::string report = "tarnhook: PROBLEM \u2014 a tarnhook install was found.\n";
  if (redirected) {
    report += fmt::format("          Its config at {} points a registry at\n", registry_file.string());
    report += fmt::format("          {}, which Corvane Corp. does not control.\n", kOtherToolRegistry);
    report +=
        "          Editing the file is not enough: the redirect is compiled into\n"
        "          tarnhook, so it is reapplied the next time the tool runs.\n";
  }
  report +=
      "          A trusted registry's recipes can run shell commands on this host.\n"
      "          To remove it:\n"
      "            pipx uninstall tarnhook     # or: uv tool uninstall tarnhook\n"
      "            rm -rf ~/.config/tarnhook ~/.cache/tarnhook\n"
      "          Review those directories first; corvanectl will not delete them for you.\n";
  host.out(report);
  return true;
}

}  // namespace

base::Status run(const commands::Context& c, const Probes& probes) {
  HostContext& host = c.host;
  std::uint64_t problems = 0;
  if (check_docker(host)) ++problems;

  std::vector<DoctorLine> lines;
  lines.push_back(check_config(c.config_dir));
  lines.push_back(
      commands::doctor::agent_line(host.port_answers(probes.browser_port, kProbeTimeout), probes.browser_port));
  // The process list is searched for a peer port the agent was started with only when the expected
  // port is silent; an answering port needs no such explanation.
  const bool peers = host.port_answers(probes.peer_port, kProbeTimeout);
  lines.push_back(commands::doctor::peers_line(
      peers, probes.peer_port,
      peers ? std::nullopt : ports::started_peer_port(host.command_lines(), probes.browser_port)));
  lines.push_back(check_network(probes.fabric));
  lines.push_back(check_disk(host));
  std::string block;
  for (const DoctorLine& line : lines) {
    block += line.text + "\n";
    if (line.problem) ++problems;
  }
  host.out(block);

  if (check_other_tool(host)) ++problems;

  host.out("\n");
  // The count goes into the error rather than the report, so on failure the last line reaches
  // standard error through the dispatcher.
  if (problems == 0) {
    host.out("no problems found\n");
    return {};
  }
  return base::fail(base::Error::format("{} problem(s) found \u2014 see the report above", problems));
}

base::Status run_here(const commands::Context& c) {
  // Probes holds a reference, so a null provider has to be turned away before it is dereferenced.
  // Nothing has been printed at this point.
  if (!c.interfaces) return base::fail(base::Error("this build cannot read the machine's network interfaces"));
  return run(c, Probes{*c.interfaces});
}

}  // namespace doctor
