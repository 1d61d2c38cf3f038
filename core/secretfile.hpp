#pragma once
// The one writer of files that hold secrets (browser.token, agent.key, peers.json) and the
// check that refuses a secret file other accounts could read.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace secretfile {

// Replaces `path` whole with `contents`, durably: a temporary sibling private to this call
// (".{name}.tmp{pid}.{seq}") is written with mode 0600, flushed, renamed over the target and
// the directory flushed. The result always has mode 0600, whatever the old file had: a
// secret that others could once read must not stay readable through a rewrite. A symbolic
// link is followed and its target replaced; a link to nothing is itself replaced.
base::Status write(const std::filesystem::path& path, std::string_view contents);

// Succeeds when neither group nor others have any permission on the file (links followed).
base::Status verify(const std::filesystem::path& path);

// The temporary file `write` uses for `target` with sequence number `seq`.
std::filesystem::path temp_path(const std::filesystem::path& target, unsigned long long seq);

}  // namespace secretfile
