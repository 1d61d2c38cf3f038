/*
 * Implements `agent token` and `agent status`. The token command prepares the state directory,
 * then loads, creates or replaces the browser token in it. The status command probes loopback
 * ports and fails only when the browser port does not answer; trouble with the peer port is
 * reported but still counts as success.
 */
#include "cli/commands/agent.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "agent/identity/token.hpp"
#include "cli/commands/service.hpp"
#include "core/config.hpp"
#include "core/platform.hpp"
#include "core/ports.hpp"

namespace commands::agent {

namespace stdfs = std::filesystem;

namespace {

// On loopback a connect is accepted or refused at once; the limit only bounds a listener
// whose queue is full.
constexpr std::chrono::milliseconds kProbeTimeout{300};

// Looks for a service unit file under the home directory. Without a home it answers false, which
// only changes the hint that status prints.
bool service_installed(const Context& c) {
  auto home = platform::home_dir(c.host.env());
  if (!home) return false;
  auto& files = c.host.files();
  return service::installed_unit_path([&](const stdfs::path& p) { return files.exists(p); }, *home,
                                      service::owner_uid(*home))
      .has_value();
}

}  // namespace

base::Status token(const Context& c, const args::AgentTokenArgs& options) {
  stdfs::path dir = BASE_TRY(c.config_dir);
  BASE_TRY(config::ensure_config_dir(dir));
  std::string value;
  if (options.rotate) {
    value = BASE_TRY(::token::rotate(dir));
    // Goes to the error stream so that standard output carries just the token and can be captured
    // by a script.
    c.host.err("token rotated — any browser already paired must be given the new one\n");
  } else {
    // The first call on a machine creates the token, so there is something to print even before an
    // agent has run.
    value = BASE_TRY(::token::load_or_create(dir));
  }
  c.host.out(value + "\n");
  return {};
}

std::string not_running_hints(std::uint16_t port, bool installed) {
  const bool standard = port == ports::kBrowser;
  // Repeats a non-standard port in the suggested commands: for 9000, where that is not the
  // standard port, they end in ` --port 9000`.
  std::string suffix = standard ? "" : fmt::format(" --port {}", port);
  std::string out;
  // Offered only for the standard port, since someone who named another port has already chosen
  // where to look.
  if (standard) out += "if you installed it on another port, check that one:\n  corvanectl agent status --port <PORT>\n";
  if (installed) {
    out += fmt::format("a service IS installed here but nothing is listening.\n  Start it with:  corvanectl agent install{}\n",
                       suffix);
  } else {
    out += fmt::format(
        "no service is installed on this machine.\n  Install and start one with:  corvanectl agent install{}\n", suffix);
  }
  out += fmt::format("or run it in this terminal, for as long as it stays open:\n  corvanectl agent run{}\n", suffix);
  return out;
}

base::Status status(const Context& c, const args::AgentStatusArgs& options) {
  std::string address = fmt::format("127.0.0.1:{}", options.port);
  if (auto browser = c.host.connect_loopback(options.port, kProbeTimeout); !browser) {
    c.host.out(fmt::format("agent: not running on {} ({})\n", address, browser.error()));
    c.host.out(not_running_hints(options.port, service_installed(c)));
    return base::fail(base::Error::format("no agent is listening on {}", address));
  }
  c.host.out(fmt::format("agent: running (listening on {})\n", address));
  if (c.host.port_answers(ports::kPeer, kProbeTimeout)) {
    c.host.out(fmt::format("peer channel: accepting on {}\n", ports::kPeer));
    return {};
  }
  // Only the standard port is probed: an agent started on a port of its own is not seen
  // there, and is no conflict.
  const auto started_on = ports::started_peer_port(c.host.command_lines(), options.port);
  // Reached only when the standard peer port is silent. A different port on the agent's command
  // line explains that silence, so it is reported as a choice and not as a problem.
  if (started_on && *started_on != ports::kPeer) {
    c.host.out(fmt::format("peer channel: not on {} — the agent was started with --peer-port {}\n"
                           "  This check probes {} only, not the agent's own port. Its start-up\n"
                           "  line names the port the peer channel listens on.\n",
                           ports::kPeer, *started_on, ports::kPeer));
    return {};
  }
  // If started_on is set here, it equals the standard port, so the caveat about another port is
  // dropped. If it is empty, the agent's peer port is unknown and the caveat stays.
  std::string unless = started_on ? ""
                                  : "  An agent started with --peer-port listens on that port instead,\n"
                                    "  which this check does not see: its start-up line names the port.\n"
                                    "  Otherwise:\n";
  c.host.out(fmt::format("peer channel: NOT listening on {}\n"
                         "{}"
                         "  Other machines cannot join or reach this one. The agent itself is\n"
                         "  fine — this is a second listener, and it retries, so the usual\n"
                         "  cause is that something else still holds the port.\n"
                         "  See why with the agent's log; it names the reason once.\n",
                         ports::kPeer, unless));
  return {};
}

}  // namespace commands::agent
