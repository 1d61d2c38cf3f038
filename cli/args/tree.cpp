#include "cli/args/tree.hpp"

#include <string>

namespace args {

std::unique_ptr<Tree> build_tree() {
  auto tree = std::make_unique<Tree>(
      kProgram, std::string(version::kVersion),
      "Launch Corvane Engine inference recipes on NVIDIA DGX Spark and other local accelerators.");
  // Accepted before the command name and after any command name, at any depth.
  Arg config_dir = option("config_dir", Kind::Path, "Keep this node's state in a specific directory");
  config_dir.value_name = "DIR";
  config_dir.long_help = long_help(
      config_dir.help, {"Relocates `browser.token`, `agent.key` and `peers.json` **together**. Use this rather than "
                        "`XDG_CONFIG_HOME`, which moves the identity too and so returns the node to its own fleet as "
                        "a stranger."});
  tree->add_global(config_dir);

  Command root = tree->root();
  root.group("Cli");
  Command recipe = root.subcommand("recipe", "Find and inspect recipes", {}, true);
  RecipeCommand::register_subcommands(recipe);
  Command list = root.subcommand("list", "List available recipes");
  ListArgs::register_args(list);
  Command show = root.subcommand("show", "Show one recipe in detail");
  ShowArgs::register_args(show);
  Command search = root.subcommand("search", "Search recipes by name, model, or description");
  SearchArgs::register_args(search);
  Command run = root.subcommand("run", "Launch a recipe");
  RunArgs::register_args(run);
  Command stop = root.subcommand("stop", "Stop a running recipe");
  StopArgs::register_args(stop);
  Command logs = root.subcommand("logs", "Follow a running recipe's logs");
  LogsArgs::register_args(logs);
  root.subcommand("status", "Show what is currently running");
  Command registry = root.subcommand("registry", "Manage recipe registries", {}, true);
  RegistryCommand::register_subcommands(registry);
  Command agent = root.subcommand("agent", "Run and manage the local agent that the website talks to", {}, true);
  AgentCommand::register_subcommands(agent);
  Command peer = root.subcommand("peer", "Manage the machines this one trusts", {}, true);
  PeerCommand::register_subcommands(peer);
  root.subcommand("doctor", "Check this machine for problems, including a compromised tarnhook install");
  Command bench = root.subcommand("bench", "Run a certification gate on a paired node and bring the records back", {},
                                  true);
  bench::BenchCommand::register_subcommands(bench);
  return tree;
}

base::Result<Cli, ReadError> read_cli(const Matches& root) {
  Cli cli;
  // The global option may stand at any depth; the deepest occurrence wins.
  std::optional<Matches> at = root;
  while (at) {
    if (auto dir = at->optional_text("config_dir")) cli.config_dir = std::filesystem::path(*dir);
    auto sub = at->subcommand();
    at.reset();
    if (sub) at = sub->second;
  }

  const auto [name, m] = BASE_TRY(root.required_subcommand());
  using C = CliCommand;
  if (name == "recipe") cli.command = C{C::Recipe{BASE_TRY(RecipeCommand::from_matches(m))}};
  else if (name == "list") cli.command = C{C::List{BASE_TRY(ListArgs::from_matches(m))}};
  else if (name == "show") cli.command = C{C::Show{BASE_TRY(ShowArgs::from_matches(m))}};
  else if (name == "search") cli.command = C{C::Search{BASE_TRY(SearchArgs::from_matches(m))}};
  else if (name == "run") cli.command = C{C::Run{BASE_TRY(RunArgs::from_matches(m))}};
  else if (name == "stop") cli.command = C{C::Stop{BASE_TRY(StopArgs::from_matches(m))}};
  else if (name == "logs") cli.command = C{C::Logs{BASE_TRY(LogsArgs::from_matches(m))}};
  else if (name == "status") cli.command = C{C::Status{}};
  else if (name == "registry") cli.command = C{C::Registry{BASE_TRY(RegistryCommand::from_matches(m))}};
  else if (name == "agent") cli.command = C{C::Agent{BASE_TRY(AgentCommand::from_matches(m))}};
  else if (name == "peer") cli.command = C{C::Peer{BASE_TRY(PeerCommand::from_matches(m))}};
  else if (name == "doctor") cli.command = C{C::Doctor{}};
  else if (name == "bench") cli.command = C{C::Bench{BASE_TRY(bench::BenchCommand::from_matches(m))}};
  else return base::fail(ReadError::invalid_subcommand(name));
  return cli;
}

}  // namespace args
