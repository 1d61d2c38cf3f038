#pragma once
// The `registry` commands: add a git repository of recipes under a local name (cloning it
// into this user's cache, or reusing a clone of the same repository found there), list the
// registries, forget one, and bring the clones up to date. git runs from argument vectors.

#include <filesystem>
#include <optional>
#include <string_view>

#include "cli/args/registry.hpp"
#include "cli/commands/context.hpp"
#include "base/result.hpp"
#include "core/io/lock.hpp"
#include "core/registry/remote.hpp"

namespace commands::registry {

// The registry list and the file it was read from.
struct LoadedStore {
  ::registry::remote::RemoteStore store;
  std::filesystem::path file;
  // Held by a command that writes the list back, from the read to the rename, so that
  // concurrent changes never undo one another.
  std::optional<io::lock::Exclusive> lock;
};

// `registries.yaml` of the configuration directory; a missing file is an empty list.
base::Result<LoadedStore> load_store(const Context& c);
// The same, read under the exclusive right to change the list (the configuration directory
// is made first when missing, since the lock file lives beside the list).
base::Result<LoadedStore> load_store_for_change(const Context& c);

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
