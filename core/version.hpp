#pragma once
// This build's version, stated here and nowhere else: the command line's `--version`, the
// built-in recipes' source and the agent's greeting all show it.

#include <string_view>

namespace version {

inline constexpr std::string_view kVersion = "0.1.1";

}  // namespace version
