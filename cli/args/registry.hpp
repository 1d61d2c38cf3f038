/*
 * Value records for the `registry` subcommands, with the variant that says which one was chosen.
 * The command table declares and reads them through their static functions, then tests the variant
 * to find the handler to run.
 */
#pragma once
// Arguments of the `registry` subcommands.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/parser.hpp"

namespace args {

struct RegistryAddArgs {
  std::string name;
  std::string url;
  // Applies to records built in code; a parsed one gets its value from the default declared in
  // register_args.
  std::string subpath = "recipes";
  bool operator==(const RegistryAddArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<RegistryAddArgs, ReadError> from_matches(const Matches& m);
};

struct RegistryRemoveArgs {
  std::string name;
  bool operator==(const RegistryRemoveArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<RegistryRemoveArgs, ReadError> from_matches(const Matches& m);
};

struct RegistryUpdateArgs {
  std::optional<std::string> name;  // absent: every remote registry
  bool operator==(const RegistryUpdateArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<RegistryUpdateArgs, ReadError> from_matches(const Matches& m);
};

struct RegistryCommand {
  // Has no `args` member, so its row declares no arguments and reads as an empty List without
  // looking at the matches.
  struct List { bool operator==(const List&) const = default; };
  struct Add { RegistryAddArgs args; bool operator==(const Add&) const = default; };
  struct Remove { RegistryRemoveArgs args; bool operator==(const Remove&) const = default; };
  struct Update { RegistryUpdateArgs args; bool operator==(const Update&) const = default; };
  // Each alternative is a type of its own, which lets holds_alternative match a command to exactly
  // one row.
  std::variant<List, Add, Remove, Update> value;
  bool operator==(const RegistryCommand&) const = default;

  static void register_subcommands(Command& registry);
  static base::Result<RegistryCommand, ReadError> from_matches(const Matches& m);
  // Its commands, one row each.
  static const std::vector<CommandRow<RegistryCommand>>& rows();
};

}  // namespace args
