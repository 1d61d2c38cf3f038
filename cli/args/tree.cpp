#include "cli/args/tree.hpp"

#include <string>

#include "cli/args/table.hpp"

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
  declare_rows<CliCommand>(root);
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

  cli.command = BASE_TRY(read_rows<CliCommand>(root));
  return cli;
}

}  // namespace args
