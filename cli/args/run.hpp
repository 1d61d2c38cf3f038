#pragma once
// Arguments of the top-level `run` command.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/parser.hpp"

namespace args {

inline constexpr std::uint16_t kMasterPort = 29500;

struct RunArgs {
  std::string recipe;
  std::vector<std::string> options;  // each "-o" text as typed, in command-line order
  std::optional<std::uint16_t> port;
  std::optional<std::string> image;
  bool print = false;
  bool portable = false;
  bool no_rm = false;
  bool no_pull = false;
  std::optional<std::uint16_t> rank;
  std::optional<std::uint16_t> world_size;
  std::optional<std::string> master_addr;
  std::uint16_t master_port = kMasterPort;
  bool operator==(const RunArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<RunArgs, ReadError> from_matches(const Matches& m);
};

}  // namespace args
