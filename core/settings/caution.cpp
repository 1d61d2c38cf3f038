#include "core/settings/caution.hpp"

#include <fmt/format.h>

#include "base/floats.hpp"

namespace settings::caution {

namespace {

// Unified-memory machines have no separate framebuffer, so a memory fraction above
// this has been seen to hang them outright.
constexpr double kUnifiedMemoryCeiling = 0.88;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::string> caution(std::string_view key, std::string_view hardware, double value) {
  if (key != "gpu_memory_utilization") return std::nullopt;
  std::string name = ascii_lower(hardware);
  if (name.find("gb10") == std::string::npos && name.find("grace blackwell") == std::string::npos)
    return std::nullopt;
  if (value <= kUnifiedMemoryCeiling) return std::nullopt;  // false for NaN, which therefore warns
  return fmt::format(
      "gpu_memory_utilization {0} is above {1} on {2}. 0.90 has frozen a machine of this kind hard enough to need a "
      "power cycle, and unified memory leaves no framebuffer to fall back on. The shipped recipes run at {1}; raise "
      "it only if you can reach the box to reset it.",
      base::floats::display(value), base::floats::display(kUnifiedMemoryCeiling), hardware);
}

}  // namespace settings::caution
