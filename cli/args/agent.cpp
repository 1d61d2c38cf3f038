/*
 * Declares the arguments of the `agent` subcommands and turns parsed matches into typed values.
 * Declaring and reading are separate passes joined only by id strings: `register_subcommands` has
 * the argument structs describe themselves on a `Command`, and later `AgentCommand::from_matches`
 * picks the struct that reads the chosen subcommand's `Matches`. An id or kind changed on one side
 * must be changed on the other, since the compiler cannot see a mismatch. Failed reads travel up
 * as `ReadError`; nothing here acts on the values.
 */
#include "cli/args/agent.hpp"

#include <fmt/format.h>

namespace args {

namespace {

// Shared by `run` and `install`, so both describe these flags in the same words. They are built
// during static initialisation, so registration must not be started from another file's static
// initialiser, which could run first.
const std::string kNoBrowserHelp = "Do not serve the browser channel, and do not create a pairing token";
const std::string kNoDiscoveryHelp = "Do not advertise on the network, and do not listen for other agents";

// The id is fixed as "port", so a command can use this helper once; a second port needs an id of
// its own, as `peer_port` has in `run`. The default is kept as decimal text, 9000 becoming "9000",
// and the readers therefore carry no fallback value themselves.
Arg port_option(const std::string& help, std::uint16_t default_port) {
  Arg a = option("port", Kind::U16, help);
  a.default_text = fmt::format("{}", default_port);
  return a;
}

}  // namespace

void AgentRunArgs::register_args(Command& c) {
  c.group("AgentRunArgs");
  c.arg(port_option("Port to listen on", ports::kBrowser));
  Arg peer = option("peer_port", Kind::U16, "Port the peer channel listens on, and the port this agent advertises");
  peer.default_text = fmt::format("{}", ports::kPeer);
  // The short help is passed in rather than typed again, so its wording is kept in one place. The
  // same pattern is used for the other long helps below.
  peer.long_help = long_help(peer.help, {"Lets a second agent run on a box whose default peer port is already held; "
                                         "its peers then address it as `host:<port>`."});
  c.arg(peer);
  c.arg(flag("dev_origins", "Also accept connections from a local development server"));
  Arg client = flag("client", "Run as a control node: discover, pair and monitor, but never launch");
  client.long_help = long_help(
      client.help, {"For a laptop driving headless GPU boxes. The refusal is structural \u2014 a client-mode agent "
                    "reports `can_launch = false` and has no launcher at all, rather than being trusted to decline."});
  c.arg(client);
  c.arg(flag("no_discovery", kNoDiscoveryHelp));
  Arg no_browser = flag("no_browser", kNoBrowserHelp);
  no_browser.long_help = long_help(
      no_browser.help,
      {"For a machine that exists to hold a rank. Its peers reach it over mutually authenticated TLS, which never "
       "consults the browser token, so requiring one put a credential the node would never use between it and "
       "starting at all."});
  c.arg(no_browser);
  // Has no default text, unlike the ports: leaving it out is a normal case that the reader has to
  // tell apart from a given path.
  Arg log = option("log_file", Kind::Path, "Append this process's output to a file instead of the terminal");
  log.value_name = "PATH";
  log.long_help = long_help(
      log.help, {"For a supervised agent whose supervisor captures nothing \u2014 which is every Task Scheduler task. "
                 "Not a default: a user running `agent run` by hand wants their output in front of them, and "
                 "silently diverting it is how \"it printed nothing\" becomes a bug report."});
  c.arg(log);
}

// Fields are read one at a time and the first failed read returns its error at once, so a partly
// filled struct never reaches the caller.
base::Result<AgentRunArgs, ReadError> AgentRunArgs::from_matches(const Matches& m) {
  AgentRunArgs a;
  a.port = BASE_TRY(m.u16("port"));
  a.peer_port = BASE_TRY(m.u16("peer_port"));
  a.dev_origins = BASE_TRY(m.flag("dev_origins"));
  a.client = BASE_TRY(m.flag("client"));
  a.no_discovery = BASE_TRY(m.flag("no_discovery"));
  a.no_browser = BASE_TRY(m.flag("no_browser"));
  // Absence is not an error here: without the option, `log_file` keeps the value it was
  // constructed with. The argument is declared as a path but fetched as text, hence the
  // conversion.
  if (auto p = m.optional_text("log_file")) a.log_file = std::filesystem::path(*p);
  return a;
}

void AgentTokenArgs::register_args(Command& c) {
  c.group("AgentTokenArgs");
  c.arg(flag("rotate", "Replace the token, invalidating any browser already paired"));
}

base::Result<AgentTokenArgs, ReadError> AgentTokenArgs::from_matches(const Matches& m) {
  // The braces fill the struct by position, not by name, so a member added ahead of this one would
  // take its value.
  return AgentTokenArgs{BASE_TRY(m.flag("rotate"))};
}

void AgentStatusArgs::register_args(Command& c) {
  c.group("AgentStatusArgs");
  Arg port = port_option("Browser port to probe", ports::kBrowser);
  port.long_help = long_help(
      port.help, {"Asked for rather than assumed: `agent install --port 9000` is a first-class option, and a status "
                  "check that only ever probed 34333 told those operators \"not running \u2014 start it with agent "
                  "run\", which is advice to start a SECOND agent that then fails to bind against the one that was "
                  "running all along."});
  c.arg(port);
}

base::Result<AgentStatusArgs, ReadError> AgentStatusArgs::from_matches(const Matches& m) {
  return AgentStatusArgs{BASE_TRY(m.u16("port"))};
}

// Here "port" means the peer channel, whereas in `run`, `status` and `install` the same id means
// the browser one. An agent run with `peer_port` 9100 is therefore matched by `pair` with `port`
// 9100, not by its `port` value.
void AgentPairArgs::register_args(Command& c) {
  c.group("AgentPairArgs");
  c.arg(port_option("Port the peer channel listens on", ports::kPeer));
}

base::Result<AgentPairArgs, ReadError> AgentPairArgs::from_matches(const Matches& m) {
  return AgentPairArgs{BASE_TRY(m.u16("port"))};
}

void AgentInstallArgs::register_args(Command& c) {
  c.group("AgentInstallArgs");
  c.arg(port_option("Port the browser channel should listen on", ports::kBrowser));
  Arg client = flag("client", "Install as a control node: discover, pair and monitor, but never launch");
  client.long_help = long_help(
      client.help, {"For a laptop driving headless machines. Recorded in the unit, so the machine stays control-only "
                    "across a reboot rather than quietly becoming something that runs models."});
  c.arg(client);
  c.arg(flag("no_discovery", kNoDiscoveryHelp));
  Arg no_browser = flag("no_browser", kNoBrowserHelp);
  no_browser.long_help = long_help(
      no_browser.help,
      {"For a machine that exists to hold a rank. Its peers reach it over mutually authenticated TLS, which never "
       "consults the browser token, so requiring one was a credential it would never use standing between the node "
       "and starting at all."});
  c.arg(no_browser);
  Arg join = option("join", Kind::Text, "Join an existing fleet: `--join <code>@<host>`");
  join.value_name = "CODE@HOST";
  join.long_help = long_help(
      join.help, {"The whole value is shown by the machine doing the inviting. Installing and joining are one command "
                  "because they are one intention, and because the operator is standing at a machine they may have "
                  "reached only to run this."});
  c.arg(join);
  Arg control = flag("grant_control", "Let the fleet you are joining run models on THIS machine");
  // Refers to the "join" argument by its id, so renaming that option means changing this and the
  // same entry on `grant_bench`. `from_matches` does not compare the fields, which leaves this
  // declaration as the one place here that ties them together.
  control.needs = {"join"};
  // The list holds two entries, split by the comma after "asking."; neighbouring literals without
  // a comma are joined by the compiler. Dropping that comma would silently run both into one.
  control.long_help = long_help(
      control.help,
      {"Only meaningful with `--join`. The grant is written into this machine's pin of the inviter, because this "
       "machine's authority is what is being spent \u2014 and it is made here, by whoever is standing at this "
       "keyboard pasting the line, rather than decided remotely by the machine asking.",
       "A flag rather than a default, and one that appears verbatim in the line the operator pastes: \"consent to "
       "remote stop must be said, not implied\". Adding a GPU box in order to drive it is the ordinary reason to be "
       "here, so the invitation offers it \u2014 but it says so on the command line, where it can be read before it "
       "is run."});
  c.arg(control);
  Arg bench = flag("grant_bench",
                   "Let the fleet you are joining submit BENCHMARK JOBS to this machine: build its configured Corvane "
                   "Engine checkout at a commit and run one gate");
  bench.needs = {"join"};
  bench.long_help = long_help(
      bench.help, {"Only meaningful with `--join`, and separate from `--grant-control`: this is the stronger right "
                   "(it runs code from a git history here), so it is said on its own, on the line the operator reads "
                   "before running."});
  c.arg(bench);
}

// The two grants are read independently, so neither implies the other: asking for `grant_bench`
// alone leaves `grant_control` false. `join` stays a plain `<code>@<host>` text here and is not
// split or checked at this point.
base::Result<AgentInstallArgs, ReadError> AgentInstallArgs::from_matches(const Matches& m) {
  AgentInstallArgs a;
  a.port = BASE_TRY(m.u16("port"));
  a.client = BASE_TRY(m.flag("client"));
  a.no_discovery = BASE_TRY(m.flag("no_discovery"));
  a.no_browser = BASE_TRY(m.flag("no_browser"));
  a.join = m.optional_text("join");
  a.grant_control = BASE_TRY(m.flag("grant_control"));
  a.grant_bench = BASE_TRY(m.flag("grant_bench"));
  return a;
}

// Every name given here needs a branch with the same spelling in `AgentCommand::from_matches`.
void AgentCommand::register_subcommands(Command& agent) {
  Command run = agent.subcommand("run", "Run the agent in the foreground");
  AgentRunArgs::register_args(run);
  Command token = agent.subcommand("token", "Print the pairing token to paste into the website");
  AgentTokenArgs::register_args(token);
  Command status = agent.subcommand("status", "Report whether an agent is reachable");
  AgentStatusArgs::register_args(status);
  const std::string pair_help = "Print a code for joining this machine to a fleet";
  Command pair = agent.subcommand(
      "pair", pair_help,
      long_help(pair_help, {"The code is shown HERE, on the machine being added, and typed on the machine doing the "
                            "adding. That direction is the whole security story: a web page cannot know a code it did "
                            "not cause a human to walk over and read."}));
  AgentPairArgs::register_args(pair);
  const std::string install_help = "Install the agent so it starts on login and survives a reboot";
  Command install = agent.subcommand(
      "install", install_help,
      long_help(install_help,
                {"A `systemd --user` unit on Linux, a LaunchAgent on macOS. Both run as you, never as root: the agent "
                 "already has docker access, and on Linux that is root-equivalent, so a root-owned service on top "
                 "would widen a surface that is wide enough already."}));
  AgentInstallArgs::register_args(install);
  // Takes no arguments, so the returned command is not kept.
  agent.subcommand("uninstall", "Remove the background service. Leaves the binary and your pairings");
}

// Reads through `sm`, the matches of the chosen subcommand, because ids such as "port" and
// "client" recur across subcommands. For `agent install --port 9000`, `name` is "install" and
// `AgentInstallArgs` reads 9000 from `sm`. Giving no subcommand fails on the first line.
base::Result<AgentCommand, ReadError> AgentCommand::from_matches(const Matches& m) {
  const auto [name, sm] = BASE_TRY(m.required_subcommand());
  if (name == "run") return AgentCommand{Run{BASE_TRY(AgentRunArgs::from_matches(sm))}};
  if (name == "token") return AgentCommand{Token{BASE_TRY(AgentTokenArgs::from_matches(sm))}};
  if (name == "status") return AgentCommand{Status{BASE_TRY(AgentStatusArgs::from_matches(sm))}};
  if (name == "pair") return AgentCommand{Pair{BASE_TRY(AgentPairArgs::from_matches(sm))}};
  if (name == "install") return AgentCommand{Install{BASE_TRY(AgentInstallArgs::from_matches(sm))}};
  if (name == "uninstall") return AgentCommand{Uninstall{}};
  // Reached when a name matches no branch above, for example a subcommand that was registered but
  // not added here; it becomes an error instead of falling through to some default command.
  return base::fail(ReadError::invalid_subcommand(name));
}

}  // namespace args
