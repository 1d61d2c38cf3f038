#pragma once
// The `registry` commands: add a git repository of recipes under a local name (cloning it
// into this user's cache, or reusing a clone of the same repository found there), list the
// registries, forget one, and bring the clones up to date. git runs from argument vectors.

#include <filesystem>
#include <ostream>
#include <string_view>

#include "cli/args/registry.hpp"
#include "base/result.hpp"
#include "core/io/process.hpp"
#include "core/registry/remote.hpp"

namespace commands::registry {

// The registry list and the file it was read from.
struct LoadedStore {
  ::registry::remote::RemoteStore store;
  std::filesystem::path file;
};

// `registries.yaml` of the configuration directory; a missing file is an empty list.
base::Result<LoadedStore> load_store();

// What the commands talk to: git through the runner, the report to `out`.
struct Console {
  io::process::ProcessRunner& runner;
  std::ostream& out;
};

// The handlers of the command line: the real git, standard output.
base::Status add(const args::RegistryAddArgs& a);
base::Status list();
base::Status remove(const args::RegistryRemoveArgs& a);
base::Status update(const args::RegistryUpdateArgs& a);

// The same handlers with their surroundings given.
base::Status add(const Console& c, const args::RegistryAddArgs& a);
base::Status list(std::ostream& out);
base::Status remove(std::ostream& out, const args::RegistryRemoveArgs& a);
base::Status update(const Console& c, const args::RegistryUpdateArgs& a);

// The directory of the recipes inside a clone must stay inside it: refuses an absolute path
// and one with a `..` component.
base::Status check_subpath(std::string_view subpath);

// A git URL in the form two spellings of one repository share: white space trimmed, then
// every trailing `/`, then every trailing `.git` removed.
std::string normalise_url(std::string_view url);

}  // namespace commands::registry
