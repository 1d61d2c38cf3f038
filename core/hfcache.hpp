#pragma once
// Where a model lies in the host's Hugging Face cache, and whether it is there whole.
// Launches run offline against this cache, so a missing model must be caught first.

#include <filesystem>
#include <optional>
#include <string_view>

namespace hfcache {

enum class CacheState { Absent, Incomplete, Present };

// `root`/hub/models--ORG--NAME for a model id ORG/NAME; nothing for any other form
// (an id that could climb out of the cache or name an absolute path is refused).
std::optional<std::filesystem::path> hub_dir(const std::filesystem::path& root, std::string_view model_id);

// Absent when the directory cannot be read; Present when a revision under snapshots
// holds a weight file (up to three levels below it) whose target exists; else Incomplete.
CacheState cache_state(const std::filesystem::path& model_dir);

}  // namespace hfcache
