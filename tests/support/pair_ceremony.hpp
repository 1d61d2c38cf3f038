#pragma once
// Test support: two configuration directories paired the way a person pairs two machines,
// `agent pair` on one and `peer add` on the other with both answering yes, for tests that
// need a real pin rather than one written by hand.

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/prompted.hpp"

namespace testsupport {

// The eight digits `agent pair` printed once it waits, or "" when it did not get there.
std::string pairing_code_of(PromptedProcess& pair);

// Pairs the machine at `host_dir` (running `agent pair` on loopback `port`) with the one at
// `joiner_dir` (`peer add`). Both directories hold a `config` below them. Returns "" on
// success, else what went wrong with both processes' output.
std::string pair_dirs(const std::filesystem::path& host_dir, const std::filesystem::path& joiner_dir,
                      std::uint16_t port, const std::string& path);

}  // namespace testsupport
