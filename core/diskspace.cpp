/*
 * Words the low-space warning from a byte count and a path, leaving the decision to warn to the
 * caller.
 */
#include "core/diskspace.hpp"

#include <fmt/format.h>

#include "base/floats.hpp"

namespace diskspace {

// A GB here is 2^30 bytes, so 5368709120 reads "5.0".
std::string low_space_text(std::uint64_t free_bytes, std::string_view path) {
  return fmt::format(
      "only {} GB free on {}. The runtime image is ~3 GB and the smallest model in the catalogue is ~22 GB, so a "
      "launch that has to pull either will fail \u2014 usually with a message about docker or a truncated download, "
      "not about space.",
      base::floats::fixed(static_cast<double>(free_bytes) / static_cast<double>(1ull << 30), 1), path);
}

}  // namespace diskspace
