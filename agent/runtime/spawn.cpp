/*
 * Starts a coroutine on a fresh strand and turns an exception that ends it into a call of the
 * given report, by default one printed line.
 */
#include "agent/runtime/spawn.hpp"

#include <utility>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "agent/runtime/log.hpp"

namespace runtime {

void report_failure(std::string_view task, std::string_view what) { sayf("task {} failed: {}", task, what); }

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void spawn(const Executor& ex, std::string name, Task<> task, FailureReport report) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), [name = std::move(name), report = std::move(report)](std::exception_ptr e) {
    // Null when the task ended normally; rethrowing a null pointer in `describe` would be
    // undefined behaviour.
    if (!e) return;
    // The report itself must not throw out of the completion either.
    try {
      report(name, describe(e));
    } catch (...) {
    }
  });
}

}  // namespace runtime
