/*
 * Fails at once with an error naming the command, doing nothing else.
 */
#include "cli/commands/unavailable.hpp"

namespace commands {

base::Status unavailable(std::string_view command) {
  return base::fail(base::Error::format("`corvanectl {}` is not available in this build yet", command));
}

}  // namespace commands
