/*
 * Declares and reads the arguments of the `registry` subcommands that take any. Declaring and
 * reading meet only in the string ids, such as "subpath", so an id has to be changed on both
 * sides. RegistryCommand hands both jobs to its command rows, which call these functions.
 */
#include "cli/args/registry.hpp"
#include "cli/args/table.hpp"

namespace args {

void RegistryAddArgs::register_args(Command& c) {
  c.group("RegistryAddArgs");
  c.arg(positional("name", "Local name for the registry"));
  c.arg(positional("url", "Git URL to clone"));
  Arg subpath = option("subpath", Kind::Text, "Subdirectory within the repository that holds recipes");
  // Repeats the default of RegistryAddArgs::subpath in the header; change both together.
  subpath.default_text = "recipes";
  c.arg(subpath);
}

base::Result<RegistryAddArgs, ReadError> RegistryAddArgs::from_matches(const Matches& m) {
  RegistryAddArgs a;
  a.name = BASE_TRY(m.text("name"));
  a.url = BASE_TRY(m.text("url"));
  // Read as a required text because the declared default stands in when the option is not given.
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
  // No name is a valid request here, so nothing can fail and the field is left empty.
  return RegistryUpdateArgs{m.optional_text("name")};
}

void RegistryCommand::register_subcommands(Command& registry) { declare_rows<RegistryCommand>(registry); }

base::Result<RegistryCommand, ReadError> RegistryCommand::from_matches(const Matches& m) { return read_rows<RegistryCommand>(m); }

}  // namespace args
