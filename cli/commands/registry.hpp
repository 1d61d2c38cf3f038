#pragma once
// The `registry` commands: add a git repository of recipes under a local name (cloning it
// into this user's cache, or reusing a clone of the same repository found there), list the
// registries, forget one, and bring the clones up to date. git runs from argument vectors.

#include <filesystem>
#include <string_view>

#include "cli/args/registry.hpp"
#include "cli/commands/context.hpp"
#include "base/result.hpp"
#include "core/registry/remote.hpp"

namespace commands::registry {

// The registry list and the file it was read from.
struct LoadedStore {
  ::registry::remote::RemoteStore store;
  std::filesystem::path file;
};

// `registries.yaml` of the configuration directory; a missing file is an empty list.
base::Result<LoadedStore> load_store(const Context& c);

// The handlers: git through the host's processes, the report on standard output.
base::Status add(const Context& c, const args::RegistryAddArgs& a);
base::Status list(const Context& c);
base::Status remove(const Context& c, const args::RegistryRemoveArgs& a);
base::Status update(const Context& c, const args::RegistryUpdateArgs& a);

// The directory of the recipes inside a clone must stay inside it: refuses an absolute path
// and one with a `..` component.
base::Status check_subpath(std::string_view subpath);

// A git URL in the form two spellings of one repository share: white space trimmed, then
// every trailing `/`, then every trailing `.git` removed.
std::string normalise_url(std::string_view url);

}  // namespace commands::registry
