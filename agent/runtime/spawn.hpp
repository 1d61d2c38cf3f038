#pragma once
// Starting a detached task. Whatever the task throws is caught at its boundary and reported
// as one line naming the task, so no exception ever reaches the runtime's threads.

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "agent/runtime/asio.hpp"

namespace runtime {

// What a failed task reports: its name and the exception's text.
using FailureReport = std::function<void(std::string_view task, std::string_view what)>;

// Prints "task {} failed: {}" through `say`.
void report_failure(std::string_view task, std::string_view what);

// The exception's text, or "unknown exception" for something that is no std::exception.
std::string describe(std::exception_ptr e);

// The task runs on a strand of its own: the branches of a race inside it (a deadline, an
// operation against a stop signal) never run at once on two workers, which their
// cancellation relies on.
void spawn(const Executor& ex, std::string name, Task<> task, FailureReport report = report_failure);

}  // namespace runtime
