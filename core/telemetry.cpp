#include "core/telemetry.hpp"

#include <string_view>

#include "core/telemetry/nvidia.hpp"

namespace telemetry {

std::optional<std::string> accelerator_name(io::process::ProcessRunner& runner) {
  auto out = runner.run(nvidia::argv());
  if (!out.ok() || out->code != 0) return std::nullopt;
  std::string_view text = out->stdout;
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  auto name = nvidia::parse(first).name;
  if (!name || name->empty()) return std::nullopt;
  return name;
}

}  // namespace telemetry
