/*
 * Builds the configured registries from a configuration directory: `load` locates the list file,
 * parses it into a `RemoteStore` and passes the entries through `with_fs`, because parsing leaves
 * their file-system handle unset.
 */
#include "core/registry/configured.hpp"

#include <utility>

namespace registry::configured {

base::Result<std::filesystem::path> registries_file(const config::ConfigDir& dir) {
  if (!dir) return base::fail(dir.error());
  return *dir / "registries.yaml";
}

base::Result<std::vector<remote::RemoteRegistry>> load(const io::fs::SharedFileSystem& fs,
                                                       const config::ConfigDir& dir) {
  std::filesystem::path file = BASE_TRY(registries_file(dir));
  remote::RemoteStore store = BASE_TRY(remote::RemoteStore::load(*fs, file));
  return with_fs(std::move(store.registries), fs);
}

std::vector<remote::RemoteRegistry> with_fs(std::vector<remote::RemoteRegistry> entries,
                                            const io::fs::SharedFileSystem& fs) {
  std::vector<remote::RemoteRegistry> out;
  out.reserve(entries.size());
  // `RemoteRegistry::with_fs` can be called on an rvalue only, so the entry is given up here and
  // its strings are moved.
  for (auto& e : entries) out.push_back(std::move(e).with_fs(fs));
  return out;
}

}  // namespace registry::configured
