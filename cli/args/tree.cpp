#include "cli/args/tree.hpp"

#include <string>

#include "cli/args/table.hpp"

namespace args {

namespace {

constexpr const char* kAbout =
    "Launch Corvane Engine inference recipes on NVIDIA DGX Spark and other local accelerators.";

void declare(Tree& tree) {
  // Accepted before the command name and after any command name, at any depth.
  Arg config_dir = option("config_dir", Kind::Path, "Keep this node's state in a specific directory");
  config_dir.value_name = "DIR";
  config_dir.long_help = long_help(
      config_dir.help, {"Relocates `browser.token`, `agent.key` and `peers.json` **together**. Use this rather than "
                        "`XDG_CONFIG_HOME`, which moves the identity too and so returns the node to its own fleet as "
                        "a stranger."});
  tree.add_global(config_dir);

  Command root = tree.root();
  root.group("Cli");
  declare_rows<CliCommand>(root);
}

}  // namespace

std::unique_ptr<Tree> build_tree() {
  auto tree = std::make_unique<Tree>(kProgram, std::string(version::kVersion), kAbout);
  declare(*tree);
  return tree;
}

std::unique_ptr<Tree> build_tree(const std::vector<std::string>& words, bool hollow) {
  auto tree = std::make_unique<Tree>(kProgram, std::string(version::kVersion), kAbout, words, hollow);
  declare(*tree);
  return tree;
}

ParsedLine parse_line(const std::vector<std::string>& words, const Style& out, const Style& err) {
  ParsedLine line{build_tree(words), Exit{}};
  line.result = parse(*line.tree, words, out, err);
  const auto* exit = std::get_if<Exit>(&line.result);
  if (!exit || exit->version) return line;
  // Help, the other exit that succeeds, lists the commands no word named: the pruned tree
  // holding them hollow shows them as the whole one does. A refusal may name or suggest any
  // command, so it is made on the whole tree.
  line.tree = exit->status == 0 ? build_tree(words, true) : build_tree();
  line.result = parse(*line.tree, words, out, err);
  return line;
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
