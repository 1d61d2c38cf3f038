/*
 * Loads the list of remote registries and gives each entry the file-system handle it reads
 * through.
 */
#include "cli/commands/registries.hpp"

#include <memory>
#include <utility>

#include "cli/config.hpp"

namespace commands {

base::Result<std::filesystem::path> registries_file() {
  std::filesystem::path dir = BASE_TRY(config::config_dir());
  return dir / "registries.yaml";
}

base::Result<std::vector<registry::remote::RemoteRegistry>> remote_registries() {
  std::filesystem::path file = BASE_TRY(registries_file());
  // The same shared handle loads the list and is then passed on to its entries.
  io::fs::SharedFileSystem fs = std::make_shared<io::fs::StdFileSystem>();
  registry::remote::RemoteStore store = BASE_TRY(registry::remote::RemoteStore::load(*fs, file));
  return registries_with_fs(std::move(store.registries), fs);
}

std::vector<registry::remote::RemoteRegistry> registries_with_fs(std::vector<registry::remote::RemoteRegistry> entries,
                                                                 const io::fs::SharedFileSystem& fs) {
  std::vector<registry::remote::RemoteRegistry> out;
  out.reserve(entries.size());
  // Each entry is moved from, which is why `entries` is taken by value.
  for (auto& e : entries) out.push_back(std::move(e).with_fs(fs));
  return out;
}

}  // namespace commands
