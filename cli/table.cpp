// The command table: one row per command, naming it with its help, its argument record and
// its handler.

#include "cli/args/table.hpp"

#include "cli/args/tree.hpp"
#include "cli/commands/agent.hpp"
#include "cli/commands/agentpair.hpp"
#include "cli/commands/bench/command.hpp"
#include "cli/commands/peer.hpp"
#include "cli/commands/recipe.hpp"
#include "cli/commands/registry.hpp"
#include "cli/commands/run.hpp"
#include "cli/commands/service.hpp"
#include "cli/commands/status.hpp"
#include "cli/doctor.hpp"

// Ties each top-level word to its argument record and, apart from the plain groups, to its
// handler. The recipe, registry, agent and peer rows name no handler, as their subcommands have
// tables of their own below; bench is a group that does name one. A handler in a bare row such as
// doctor::run_here receives the context without a record.
auto args::CliCommand::rows() -> const std::vector<CommandRow<CliCommand>>& {
  using C = CliCommand;
  // The top-level list, show and search reach the handlers of the recipe subcommands of the
  // same names.
  static const std::vector<CommandRow<C>> rows = {
      group<C, C::Recipe>("recipe", "Find and inspect recipes"),
      command<C, C::List, commands::recipe::list>("list", "List available recipes"),
      command<C, C::Show, commands::recipe::show>("show", "Show one recipe in detail"),
      command<C, C::Search, commands::recipe::search>("search", "Search recipes by name, model, or description"),
      command<C, C::Run, commands::run::run>("run", "Launch a recipe"),
      command<C, C::Stop, commands::status::stop>("stop", "Stop a running recipe"),
      command<C, C::Logs, commands::status::logs>("logs", "Follow a running recipe's logs"),
      bare<C, C::Status, commands::status::status>("status", "Show what is currently running"),
      group<C, C::Registry>("registry", "Manage recipe registries"),
      group<C, C::Agent>("agent", "Run and manage the local agent that the website talks to"),
      group<C, C::Peer>("peer", "Manage the machines this one trusts"),
      bare<C, C::Doctor, doctor::run_here>("doctor",
                                           "Check this machine for problems, including a compromised tarnhook install"),
      handled_group<C, C::Bench, commands::bench::run>(
          "bench", "Run a certification gate on a paired node and bring the records back"),
  };
  // The table is a function-local static, so the reference stays good after the return and later
  // calls hand out the same rows.
  return rows;
}

// These three rows name the same handlers as the top-level list, show and search, so a change to
// one of those handlers shows up under both spellings. The help texts are separate, and the one
// for search is already shorter here than at the top level.
auto args::RecipeCommand::rows() -> const std::vector<CommandRow<RecipeCommand>>& {
  using R = RecipeCommand;
  // Built on the first call; C++ guarantees that this happens once even if several threads arrive
  // together.
  static const std::vector<CommandRow<R>> rows = {
      command<R, R::List, commands::recipe::list>("list", "List available recipes"),
      command<R, R::Show, commands::recipe::show>("show", "Show one recipe in detail"),
      command<R, R::Search, commands::recipe::search>("search", "Search recipes"),
  };
  return rows;
}

// The help of add makes a promise to users, that an added registry supplies data and cannot cause
// a command to run. Whoever changes commands::registry::add has to keep that sentence true or
// reword it.
auto args::RegistryCommand::rows() -> const std::vector<CommandRow<RegistryCommand>>& {
  using R = RegistryCommand;
  // Only list is a bare row; add, remove and update each pass a record to their handler.
  static const std::vector<CommandRow<R>> rows = {
      bare<R, R::List, commands::registry::list>("list", "List configured registries"),
      command<R, R::Add, commands::registry::add>(
          "add", "Add a registry. Added registries supply recipe data only; they can never cause a command to run"),
      command<R, R::Remove, commands::registry::remove>("remove", "Remove a registry"),
      command<R, R::Update, commands::registry::update>("update", "Update registries from git"),
  };
  return rows;
}

// The handlers come from three places: run, token and status from commands::agent, pair from
// commands::agentpair, and install and uninstall from commands::service. The status here asks
// whether an agent is reachable, whereas the top-level status shows what is running and has a
// different handler.
auto args::AgentCommand::rows() -> const std::vector<CommandRow<AgentCommand>>& {
  using A = AgentCommand;
  // Named because the text is used twice, as the row's short help and as the opening of its long
  // help, so the two cannot drift apart. It is static like the table, so it lives on whatever a
  // row keeps of it, and it has to be declared before the rows that read it.
  static const std::string pair_help = "Print a code for joining this machine to a fleet";
  static const std::string install_help = "Install the agent so it starts on login and survives a reboot";
  // Only pair and install carry a long help. The one for install describes what the systemd and
  // launchd plans set up, so a change to either plan may call for a change here.
  static const std::vector<CommandRow<A>> rows = {
      command<A, A::Run, commands::agent::run>("run", "Run the agent in the foreground"),
      command<A, A::Token, commands::agent::token>("token", "Print the pairing token to paste into the website"),
      command<A, A::Status, commands::agent::status>("status", "Report whether an agent is reachable"),
      command<A, A::Pair, commands::agentpair::run>(
          "pair", pair_help,
          long_help(pair_help, {"The code is shown HERE, on the machine being added, and typed on the machine doing "
                                "the adding. That direction is the whole security story: a web page cannot know a "
                                "code it did not cause a human to walk over and read."})),
      command<A, A::Install, commands::service::install>(
          "install", install_help,
          long_help(install_help,
                    {"A `systemd --user` unit on Linux, a LaunchAgent on macOS. Both run as you, never as root: the "
                     "agent already has docker access, and on Linux that is root-equivalent, so a root-owned service "
                     "on top would widen a surface that is wide enough already."})),
      bare<A, A::Uninstall, commands::service::uninstall>(
          "uninstall", "Remove the background service. Leaves the binary and your pairings"),
  };
  return rows;
}

// Control and bench are independent rights, each with its own grant and revoke row, and the help
// says that neither implies the other. A further right would need the same pair of rows to be both
// given and withdrawn.
auto args::PeerCommand::rows() -> const std::vector<CommandRow<PeerCommand>>& {
  using P = PeerCommand;
  // The help texts tell users when a withdrawal takes effect: on the next connection for remove
  // and revoke-control, on the next request for revoke-bench. These are statements about behaviour
  // outside this table, so they must be kept in step with the handlers and with whatever checks
  // the grants.
  static const std::vector<CommandRow<P>> rows = {
      bare<P, P::List, commands::peer::list>("list", "List the machines this one trusts, and what each may do here"),
      command<P, P::Add, commands::peer::add>("add",
                                              "Pair with a machine by address, using a code read off that machine"),
      command<P, P::Remove, commands::peer::remove>("remove",
                                                    "Drop trust in a machine. Takes effect on its next connection"),
      command<P, P::GrantControl, commands::peer::grant_control>(
          "grant-control",
          "Let a paired machine drive this one's launch surface, as its own browser would. Consent to remote stop "
          "must be said, not implied by pairing"),
      command<P, P::RevokeControl, commands::peer::revoke_control>(
          "revoke-control", "Withdraw that grant. Takes effect on the machine's next connection"),
      command<P, P::GrantBench, commands::peer::grant_bench>(
          "grant-bench",
          "Let a paired machine submit benchmark jobs here: build this machine's configured Corvane Engine checkout "
          "at a commit its remote already has, run one certification gate, and take the records. A stronger right "
          "than control \u2014 it runs code from a git history on this box \u2014 and a separate one: neither grant "
          "implies the other"),
      command<P, P::RevokeBench, commands::peer::revoke_bench>(
          "revoke-bench", "Withdraw the bench grant. Takes effect on the machine's next request"),
  };
  return rows;
}
