#pragma once
// The serve lease: the engine's own record of a model server it keeps running between
// bench jobs for the agent that owns it. The engine's tool writes it; the agent only reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/io/fs.hpp"

namespace bench::lease {

struct Lease {
  std::uint32_t pid = 0;  // the serving engine
  std::uint16_t port = 0;
  std::string model;
  std::uint32_t owner_pid = 0;  // the agent that owns it
  bool operator==(const Lease&) const = default;
};

// `serve-lease.json` text: an object with all four members (others skipped) or an array of
// them in order; anything else, an out-of-range number included, is no lease.
std::optional<Lease> parse(std::string_view text);
// The lease in the engine's home; nothing when it is missing, unreadable or malformed.
std::optional<Lease> read(io::fs::FileSystem& files, const std::filesystem::path& corvane_home);

}  // namespace bench::lease
