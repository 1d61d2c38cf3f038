#pragma once
// Asking the person at this machine whether both screens show the same verification words,
// and showing the other machine's name, which it chose itself, safely on this terminal.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/commands/context.hpp"
#include "protocol/fleet.hpp"

namespace commands::confirm {

// Yes is exactly "yes", "y" or "Y" once white space around it is trimmed.
bool is_yes(std::string_view answer);

// Reads one line (the context's reader, else standard input); fails with "reading
// confirmation" over the input's error. The end of input reads as an empty answer.
base::Result<std::string> read_answer(const Context& c);

// The name as it is pinned (a display name) and as a terminal may show it: without
// escape sequences, control or bidirectional characters.
std::string shown(const fleet::DisplayName& name);

// The lines after a pin was written: "Paired with {} ({}).", and the reminder that the
// other machine has to have said yes too.
std::string paired_lines(const fleet::DisplayName& name, const fleet::NodeId& node);

}  // namespace commands::confirm
