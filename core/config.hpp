#pragma once
// The configuration directory: where this node's state lives (its identity, pins, token,
// registry list and benchmark records), making it usable, and saying what is wrong with it.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/io/env.hpp"

namespace config {

inline constexpr const char* kConfigDirVariable = "CORVANECTL_CONFIG_DIR";

// Where this node's state lives, settled once at the entry and handed on as a value; the
// error, when there is nowhere, is kept for the commands that need the directory.
using ConfigDir = base::Result<std::filesystem::path>;

// `CORVANECTL_CONFIG_DIR` when set and not blank (used as it is), else the configuration
// base joined with "corvanectl".
ConfigDir config_dir(const io::env::Environment& env);

// Creates the directory when it is missing; otherwise checks that it is a directory owned by
// this user, with the owner-write bit, and that a file can be created in it.
base::Status ensure_config_dir(const std::filesystem::path& dir);

// What `ensure_config_dir` would refuse, found without creating or writing anything.
std::optional<std::string> config_dir_problem(const std::filesystem::path& dir);

// The explanation when creating the directory failed.
std::string creating_dir_failed_text(const std::filesystem::path& dir);

}  // namespace config
