/*
 * Declares the command-line arguments of the recipe commands, `logs` and `stop`, and turns a
 * finished parse back into plain records. Each record has a pair of functions joined by string
 * ids: what register_args declares under an id, from_matches looks up under the same id, so the
 * two must change together. RecipeCommand does the same one level up by walking its command rows,
 * which lead to these pairs.
 */
#include "cli/args/recipe.hpp"

#include <fmt/format.h>

#include "cli/args/table.hpp"

namespace args {

void ListArgs::register_args(Command& c) {
  c.group("ListArgs");
  Arg registry = option("registry", Kind::Text, "Only show recipes from this registry");
  registry.value_name = "NAME";
  c.arg(registry);
  c.arg(flag("all", "Include recipes that cannot be launched, with the reason"));
}

base::Result<ListArgs, ReadError> ListArgs::from_matches(const Matches& m) {
  ListArgs a;
  // Leaving the option out is no error: the field then stays empty.
  a.registry = m.optional_text("registry");
  a.all = BASE_TRY(m.flag("all"));
  return a;
}

void ShowArgs::register_args(Command& c) {
  c.group("ShowArgs");
  c.arg(positional("recipe", "Recipe reference: `name` or `@registry/name`"));
  c.arg(flag("docker", "Print the `docker run` command this recipe implies and exit"));
  c.arg(flag("portable",
             "With `--docker`, keep host specifics symbolic so the command can be pasted on another machine"));
}

base::Result<ShowArgs, ReadError> ShowArgs::from_matches(const Matches& m) {
  ShowArgs a;
  a.recipe = BASE_TRY(m.text("recipe"));
  a.docker = BASE_TRY(m.flag("docker"));
  // Read independently of `docker`, so `--portable` alone gives portable = true with docker =
  // false.
  a.portable = BASE_TRY(m.flag("portable"));
  return a;
}

void SearchArgs::register_args(Command& c) {
  c.group("SearchArgs");
  c.arg(positional("query", "Text to look for"));
}

base::Result<SearchArgs, ReadError> SearchArgs::from_matches(const Matches& m) {
  return SearchArgs{BASE_TRY(m.text("query"))};
}

void LogsArgs::register_args(Command& c) {
  // Formatted once from the constant the record also defaults to, so help and record agree on 100;
  // being static, the text outlives the Command.
  static const std::string tail_text = fmt::format("{}", kLogsTail);
  c.group("LogsArgs");
  c.arg(positional("recipe", "Recipe name"));
  Arg follow = flag("follow", "Follow the log stream");
  follow.short_name = 'f';
  c.arg(follow);
  Arg tail = option("tail", Kind::U32, "Lines of history to show first");
  tail.default_text = tail_text;
  c.arg(tail);
}

base::Result<LogsArgs, ReadError> LogsArgs::from_matches(const Matches& m) {
  LogsArgs a;
  a.recipe = BASE_TRY(m.text("recipe"));
  a.follow = BASE_TRY(m.flag("follow"));
  a.tail = BASE_TRY(m.u32("tail"));
  return a;
}

void StopArgs::register_args(Command& c) {
  c.group("StopArgs");
  Arg recipe = positional("recipe", "Recipe name, or omit with `--all`");
  // Optional so that `stop --all` parses without a name; from_matches does not check the two
  // against each other.
  recipe.required = false;
  c.arg(recipe);
  c.arg(flag("all", "Stop every recipe corvanectl started"));
}

base::Result<StopArgs, ReadError> StopArgs::from_matches(const Matches& m) {
  StopArgs a;
  a.recipe = m.optional_text("recipe");
  a.all = BASE_TRY(m.flag("all"));
  return a;
}

void RecipeCommand::register_subcommands(Command& recipe) { declare_rows<RecipeCommand>(recipe); }

// Finds the row named like the chosen subcommand and lets it read the nested matches; a failed
// read is passed up unchanged.
base::Result<RecipeCommand, ReadError> RecipeCommand::from_matches(const Matches& m) { return read_rows<RecipeCommand>(m); }

}  // namespace args
