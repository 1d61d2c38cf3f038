#pragma once
// Reading the small private files of the configuration directory (agent.key, peers.json,
// browser.token) so that only "no such file" counts as absent: a permission or I/O failure
// must never pass for a missing file, or a new key would be made, the pins dropped or a new
// token minted over a file that is merely unreadable for a moment.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace identity::private_file {

struct Contents {
  std::string bytes;
  mode_t mode = 0;  // the nine permission bits of the file read (links followed)
};

// The file's bytes and mode; nothing when it does not exist. A file longer than `limit`
// bytes is read only to `limit` + 1 bytes, enough for the caller to refuse it. Errors are
// the system's own, for the caller to put in context.
base::Result<std::optional<Contents>> read(const std::filesystem::path& path, std::size_t limit);

}  // namespace identity::private_file
