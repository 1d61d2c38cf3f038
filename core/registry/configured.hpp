#pragma once
// The remote registries configured on this machine, loaded the one way every command that
// takes a recipe name and the agent share: from `registries.yaml` in the configuration
// directory, each bound to the same file-system handle through which its recipes are read.

#include <filesystem>
#include <vector>

#include "base/result.hpp"
#include "core/config.hpp"
#include "core/io/fs.hpp"
#include "core/registry/remote.hpp"

namespace registry::configured {

// `registries.yaml` in the configuration directory: the list every `registry` command reads
// and writes. Fails when there is no configuration directory.
base::Result<std::filesystem::path> registries_file(const config::ConfigDir& dir);

// The entries in file order, each reading through `fs`; none when the list does not exist.
// Fails when there is no configuration directory or the list cannot be read or parsed.
base::Result<std::vector<remote::RemoteRegistry>> load(const io::fs::SharedFileSystem& fs,
                                                       const config::ConfigDir& dir);

// The entries, each reading through `fs`.
std::vector<remote::RemoteRegistry> with_fs(std::vector<remote::RemoteRegistry> entries,
                                            const io::fs::SharedFileSystem& fs);

}  // namespace registry::configured
