#pragma once
// A warning, not a refusal: some settings are legal but dangerous on some hardware.

#include <optional>
#include <string>
#include <string_view>

namespace settings::caution {

// The warning for `key` set to `value` on the accelerator named `hardware`, if any.
std::optional<std::string> caution(std::string_view key, std::string_view hardware, double value);

}  // namespace settings::caution
