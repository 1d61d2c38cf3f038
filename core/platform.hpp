#pragma once
// The questions every subsystem asks of the host and the environment, with one set of
// fallbacks: home, configuration and cache bases, host name, free space, user ids, the
// search path, and sending this process's output to a log file. Variables are read from the
// environment captured at start-up, never from the live one.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/io/env.hpp"

namespace platform {

// `HOME` unchanged, or "HOME is not set, so there is nowhere to keep this node's state"
// caused by the lookup's own error.
base::Result<std::filesystem::path> home_dir(const io::env::Environment& env);
base::Result<std::string> home_string(const io::env::Environment& env);
// `XDG_CONFIG_HOME` when set and not blank, else `HOME`/.config.
base::Result<std::filesystem::path> config_base(const io::env::Environment& env);
// `XDG_CACHE_HOME` when set and not blank, else `HOME`/.cache.
base::Result<std::filesystem::path> cache_base(const io::env::Environment& env);

// The machine's name (trimmed), else `HOSTNAME`, else `fallback`.
std::string hostname_or(const io::env::Environment& env, std::string_view fallback);

// Free bytes for unprivileged use on the volume holding `path` or its nearest existing
// ancestor; nothing when it cannot be measured.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

struct PosixUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
// The real user and group ids.
std::optional<PosixUser> posix_user();

// The first `PATH` entry joined with `name` that is an executable file; empty entries are
// skipped, so the current directory is never searched by accident.
std::optional<std::filesystem::path> which(const io::env::Environment& env, std::string_view name);
// A regular file (links followed) with at least one execute bit.
bool is_executable(const std::filesystem::path& path);

// Appends this process's standard output and error to the log file at `path` (created with
// mode 0600 when new) for the rest of the process.
base::Status redirect_stdio(const std::filesystem::path& path);

}  // namespace platform
