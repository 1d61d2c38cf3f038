#pragma once
// The handler of every command whose subsystem this build does not have yet.

#include <string_view>

#include "base/result.hpp"

namespace commands {

// Fails with "`{command}` is not available in this build yet".
base::Status unavailable(std::string_view command);

}  // namespace commands
