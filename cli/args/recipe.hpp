/*
 * Plain value records for the recipe commands, `logs` and `stop`, each able to declare itself on a
 * Command and to be read from Matches. Reading fails with a ReadError instead of giving a
 * half-filled record. RecipeCommand wraps three of them in a variant, and the command table
 * declares, reads and dispatches through that variant.
 */
#pragma once
// Arguments of the recipe commands (`list`, `show`, `search`, also under `recipe`),
// of `logs` and of `stop`.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/parser.hpp"

namespace args {

// Default for `logs --tail`, used by both the record and the declared option.
inline constexpr std::uint32_t kLogsTail = 100;

struct ListArgs {
  std::optional<std::string> registry;
  bool all = false;
  bool operator==(const ListArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<ListArgs, ReadError> from_matches(const Matches& m);
};

struct ShowArgs {
  std::string recipe;
  bool docker = false;
  bool portable = false;
  bool operator==(const ShowArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<ShowArgs, ReadError> from_matches(const Matches& m);
};

// Must stay an aggregate with `query` first, since from_matches builds it by brace initialisation.
struct SearchArgs {
  std::string query;
  bool operator==(const SearchArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<SearchArgs, ReadError> from_matches(const Matches& m);
};

struct LogsArgs {
  std::string recipe;
  bool follow = false;
  std::uint32_t tail = kLogsTail;
  bool operator==(const LogsArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<LogsArgs, ReadError> from_matches(const Matches& m);
};

struct StopArgs {
  std::optional<std::string> recipe;
  bool all = false;
  bool operator==(const StopArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<StopArgs, ReadError> from_matches(const Matches& m);
};

struct RecipeCommand {
  // The member name `args` matters: the row maker looks for it, and an alternative without it is
  // treated as a command that takes no arguments.
  struct List { ListArgs args; bool operator==(const List&) const = default; };
  struct Show { ShowArgs args; bool operator==(const Show&) const = default; };
  struct Search { SearchArgs args; bool operator==(const Search&) const = default; };
  // Tells which subcommand was read. The table's `holds` check reads it by this name, and a
  // default-constructed command holds List.
  std::variant<List, Show, Search> value;
  bool operator==(const RecipeCommand&) const = default;

  static void register_subcommands(Command& recipe);
  static base::Result<RecipeCommand, ReadError> from_matches(const Matches& m);
  // Its commands, one row each.
  static const std::vector<CommandRow<RecipeCommand>>& rows();
};

}  // namespace args
