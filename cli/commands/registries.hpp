#pragma once
// The remote registries configured on this machine, loaded the one way every command that
// takes a recipe name shares: from `registries.yaml` in the state directory, each bound to
// the same file-system handle through which its recipes are read.

#include <filesystem>
#include <vector>

#include "base/result.hpp"
#include "core/io/fs.hpp"
#include "core/registry/remote.hpp"

// Names from the registry library are written from the global namespace, since
// `commands::registry` (the registry commands) would otherwise be found first.
namespace commands {

// `registries.yaml` in the state directory: the list every `registry` command reads and writes.
base::Result<std::filesystem::path> registries_file();

// The entries in file order; none when the list does not exist. Fails when the state
// directory cannot be resolved or the list cannot be read or parsed.
base::Result<std::vector<::registry::remote::RemoteRegistry>> remote_registries();

// The entries, each reading through `fs`.
std::vector<::registry::remote::RemoteRegistry> registries_with_fs(
    std::vector<::registry::remote::RemoteRegistry> entries, const io::fs::SharedFileSystem& fs);

}  // namespace commands
