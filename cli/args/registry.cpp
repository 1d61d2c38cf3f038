#include "cli/args/registry.hpp"

namespace args {

void RegistryAddArgs::register_args(Command& c) {
  c.group("RegistryAddArgs");
  c.arg(positional("name", "Local name for the registry"));
  c.arg(positional("url", "Git URL to clone"));
  Arg subpath = option("subpath", Kind::Text, "Subdirectory within the repository that holds recipes");
  subpath.default_text = "recipes";
  c.arg(subpath);
}

base::Result<RegistryAddArgs, ReadError> RegistryAddArgs::from_matches(const Matches& m) {
  RegistryAddArgs a;
  a.name = BASE_TRY(m.text("name"));
  a.url = BASE_TRY(m.text("url"));
  a.subpath = BASE_TRY(m.text("subpath"));
  return a;
}

void RegistryRemoveArgs::register_args(Command& c) {
  c.group("RegistryRemoveArgs");
  c.arg(positional("name", "Registry to remove"));
}

base::Result<RegistryRemoveArgs, ReadError> RegistryRemoveArgs::from_matches(const Matches& m) {
  return RegistryRemoveArgs{BASE_TRY(m.text("name"))};
}

void RegistryUpdateArgs::register_args(Command& c) {
  c.group("RegistryUpdateArgs");
  Arg name = positional("name", "Update only this registry");
  name.required = false;
  c.arg(name);
}

base::Result<RegistryUpdateArgs, ReadError> RegistryUpdateArgs::from_matches(const Matches& m) {
  return RegistryUpdateArgs{m.optional_text("name")};
}

void RegistryCommand::register_subcommands(Command& registry) {
  registry.subcommand("list", "List configured registries");
  Command add = registry.subcommand(
      "add", "Add a registry. Added registries supply recipe data only; they can never cause a command to run");
  RegistryAddArgs::register_args(add);
  Command remove = registry.subcommand("remove", "Remove a registry");
  RegistryRemoveArgs::register_args(remove);
  Command update = registry.subcommand("update", "Update registries from git");
  RegistryUpdateArgs::register_args(update);
}

base::Result<RegistryCommand, ReadError> RegistryCommand::from_matches(const Matches& m) {
  const auto [name, sm] = BASE_TRY(m.required_subcommand());
  if (name == "list") return RegistryCommand{List{}};
  if (name == "add") return RegistryCommand{Add{BASE_TRY(RegistryAddArgs::from_matches(sm))}};
  if (name == "remove") return RegistryCommand{Remove{BASE_TRY(RegistryRemoveArgs::from_matches(sm))}};
  if (name == "update") return RegistryCommand{Update{BASE_TRY(RegistryUpdateArgs::from_matches(sm))}};
  return base::fail(ReadError::invalid_subcommand(name));
}

}  // namespace args
