/*
 * Declares the options of `run` and copies a parse of them into RunArgs, whose fields come from
 * launch::Request. Options without a default stay empty when not given, so later code can tell
 * "not given" from a real value.
 */
#include "cli/args/run.hpp"

#include <fmt/format.h>

namespace args {

void RunArgs::register_args(Command& c) {
  static const std::string master_port_text = fmt::format("{}", ports::kMaster);
  c.group("RunArgs");
  c.arg(positional("recipe", "Recipe reference: `name` or `@registry/name`"));
  Arg options = option("options", Kind::Text, "Override a recipe setting, e.g. `-o max_model_len=8192`");
  // The id stays "options", which from_matches uses, while the user types `--option` or `-o`.
  options.long_name = "option";
  options.short_name = 'o';
  options.value_name = "KEY=VALUE";
  // May be given several times; from_matches takes the whole list and does not split the entries
  // at `=`.
  options.list = true;
  c.arg(options);
  c.arg(option("port", Kind::U16, "Port the model server listens on"));
  c.arg(option("image", Kind::Text, "Use a different container image than the recipe names"));
  c.arg(flag("print", "Print the command instead of running it"));
  c.arg(flag("portable", "With `--print`, keep host specifics symbolic"));
  c.arg(flag("no_rm", "Keep the container after it exits, so its logs survive a crash"));
  c.arg(flag("no_pull", "Skip pulling the image"));
  // --rank needs its partners, declared after it; the relation is added once they exist.
  c.arg(option("rank", Kind::U16, "This node's rank in a multi-node launch"));
  c.arg(option("world_size", Kind::U16, "Total nodes in a multi-node launch"));
  Arg addr = option("master_addr", Kind::Text, "Address all ranks rendezvous on");
  addr.value_name = "ADDR";
  c.arg(addr);
  Arg master_port = option("master_port", Kind::U16, "Port all ranks rendezvous on");
  master_port.default_text = master_port_text;
  c.arg(master_port);
  // Works one way: `--rank` without both partners is refused, but this relation does not make
  // either partner require a rank. The master port is left out because it has a default.
  c.needs("rank", {"world_size", "master_addr"});
}

base::Result<RunArgs, ReadError> RunArgs::from_matches(const Matches& m) {
  RunArgs a;
  a.recipe = BASE_TRY(m.text("recipe"));
  a.options = m.list("options");
  a.port = m.optional_u16("port");
  a.image = m.optional_text("image");
  a.print = BASE_TRY(m.flag("print"));
  a.portable = BASE_TRY(m.flag("portable"));
  a.no_rm = BASE_TRY(m.flag("no_rm"));
  a.no_pull = BASE_TRY(m.flag("no_pull"));
  // Kept optional because rank 0 is a value of its own, distinct from no rank.
  a.rank = m.optional_u16("rank");
  a.world_size = m.optional_u16("world_size");
  a.master_addr = m.optional_text("master_addr");
  a.master_port = BASE_TRY(m.u16("master_port"));
  return a;
}

}  // namespace args
