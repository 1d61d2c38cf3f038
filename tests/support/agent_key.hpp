#pragma once
// A fresh agent key planted in a config dir before the agent starts, so a test knows the
// agent's node id beforehand. Header-only: only the test executables that link the agent use it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>

#include "agent/identity/identity.hpp"

namespace testsupport {

inline identity::Identity planted_key(const std::filesystem::path& config) {
  std::array<std::uint8_t, 32> seed{};
  std::random_device rd;
  for (auto& b : seed) b = static_cast<std::uint8_t>(rd());
  std::filesystem::create_directories(config);
  const auto path = config / identity::kKeyFile;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()), seed.size());
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return identity::Identity::from_seed(seed).value();
}

}  // namespace testsupport
