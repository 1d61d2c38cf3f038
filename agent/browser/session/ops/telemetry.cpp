/*
 * Serves statistics and log requests by packing one telemetry call into a job and running it on
 * the blocking pool within telemetry_limit. Each job owns a telemetry handle and a copy of the
 * recipe name, so it depends on neither the request nor the coroutine. Timeouts and exceptions are
 * reduced to text, which is sent as the reason the recipe is not launchable. Logs pass through one
 * more step, the cleaning also used for replies from elsewhere.
 */
#include "agent/browser/session/ops/telemetry.hpp"

#include <exception>

#include "agent/runtime/spawn.hpp"
#include "base/text.hpp"
#include "core/logs.hpp"

namespace session::ops {

namespace {

using Reply = ServerMsg;

AgentError unavailable(const id::RecipeId& recipe, std::string reason) {
  return AgentError{AgentError::NotLaunchable{recipe, std::move(reason)}};
}

// Runs one telemetry call on the blocking pool; a call that times out or throws becomes
// its reason text, as the telemetry's own failures are.
template <class T, class Job>
runtime::Task<base::Result<T, std::string>> on_pool(const LaunchDeps& deps, std::string what, Job job) {
  std::exception_ptr thrown;
  try {
    auto done = co_await deps.jobs.pool->run_for(*deps.jobs.clock, std::move(what), deps.telemetry_limit,
                                                 std::move(job));
    if (!done.ok()) co_return base::fail(done.error().alternate());
    co_return std::move(done).value();
  } catch (...) {
    // Anything thrown while the job is started or awaited is held here and returned below as text,
    // so callers have one failure path to handle.
    thrown = std::current_exception();
  }
  co_return base::fail(runtime::describe(thrown));
}

}  // namespace

runtime::Task<ServerMsg> launch_stats(const LaunchDeps& deps, ClientMsg::LaunchStats req) {
  if (!deps.telemetry) co_return error_reply(req.id, AgentError{AgentError::NotReady{}});
  auto job = [t = deps.telemetry, r = req.recipe.str()] { return t->stats(r); };
  auto done = co_await on_pool<msg::LaunchReading>(deps, "reading the launch statistics", std::move(job));
  if (!done.ok()) co_return error_reply(req.id, unavailable(req.recipe, std::move(done).error()));
  co_return Reply{Reply::Stats{req.id, req.recipe, std::move(done).value(), std::nullopt, std::nullopt}};
}

runtime::Task<ServerMsg> launch_logs(const LaunchDeps& deps, ClientMsg::LaunchLogs req) {
  if (!deps.telemetry) co_return error_reply(req.id, AgentError{AgentError::NotReady{}});
  // The line count is settled here, before the job is queued, from what the request asked for.
  auto job = [t = deps.telemetry, r = req.recipe.str(), n = launchstats::log_line_count(req.lines)] {
    return t->logs(r, n);
  };
  auto done = co_await on_pool<launchstats::LogTail>(deps, "reading the launch logs", std::move(job));
  if (!done.ok()) co_return error_reply(req.id, unavailable(req.recipe, std::move(done).error()));
  // Container output reaches a page: nothing in it may act on the page or a terminal that
  // shows it, whichever telemetry read it.
  launchstats::LogTail tail = std::move(done).value();
  co_return clean_logs(Reply{Reply::Logs{req.id, req.recipe, std::move(tail.container), std::move(tail.lines),
                                         tail.running, std::nullopt, std::nullopt}});
}

// Works on the reply it was given by value: tail points into it, so the changes below are made in
// place.
ServerMsg clean_logs(ServerMsg reply) {
  auto* tail = std::get_if<Reply::Logs>(&reply.v);
  if (!tail) return reply;
  std::vector<std::string> lines;
  // Blankness is tested after sanitizing, so a line left with nothing but whitespace is dropped
  // too. Trimming serves the test alone: "  a " keeps its spaces, while "   " goes.
  for (const std::string& line : tail->lines)
    if (std::string clean = logs::sanitize(line); !base::text::trim(clean).empty()) lines.push_back(std::move(clean));
  tail->lines = std::move(lines);
  tail->container = logs::sanitize(tail->container);
  return reply;
}

}  // namespace session::ops
