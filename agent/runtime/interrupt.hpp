#pragma once
// Waiting for the interrupt signal (ctrl-c). The handler exists only while a task awaits
// it; before and after, the signal keeps its default effect.

#include "agent/runtime/asio.hpp"

namespace runtime {

// Completes when SIGINT arrives; at once when the handler cannot be installed.
Task<> interrupted();

}  // namespace runtime
