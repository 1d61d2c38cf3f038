/*
 * Answers a peer's control request by rebuilding it as the matching page message, with id 0 and an
 * empty `on`, and running the same operation a page would reach. Listings and previews go through
 * a helper that moves the work to the blocking pool when remote registries exist; the other kinds
 * are awaited directly. The coroutine holds the shared launch objects itself, so references passed
 * to the operations stay valid across each wait.
 */
#include "agent/browser/session/ops/for_peer.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/browser/session/inventory.hpp"
#include "agent/browser/session/ops/local.hpp"
#include "agent/browser/session/ops/telemetry.hpp"
#include "agent/runtime/log.hpp"

namespace session::ops {

namespace {

using msg::control::ControlReq;
using runtime::Task;
using C = msg::ClientMsg;
using S = ServerMsg;

// Recipe reads from remote registries touch the disk: on the pool, within the recipe limit.
Task<S> on_pool_if_remote(const LaunchDeps& deps, std::function<S()> job) {
  // With no remote registry the job runs inline on the caller's thread, with no time limit.
  if (deps.registries->remotes.empty()) co_return job();
  auto running = deps.jobs.pool->run_for(*deps.jobs.clock, "reading the recipes", deps.jobs.limits.resolve, std::move(job));
  auto done = co_await std::move(running);
  if (done) co_return std::move(*done);
  runtime::sayf("could not read the recipes for a peer: {:#}", done.error());
  // The cause goes to the log and the peer just sees not_ready.
  co_return error_reply(0, AgentError{AgentError::NotReady{}});
}

}  // namespace

Task<S> for_peer(std::shared_ptr<const LaunchDeps> deps, ControlReq req) {
  // Launch writes to this list through a reference during its wait, so it lives in the coroutine's
  // frame. It is dropped at the end: the peer learns of refused settings from the error reply
  // itself.
  std::vector<std::string> denied;
  if (std::holds_alternative<ControlReq::ListRecipes>(req.v)) {
    // The job captures the shared pointer, not a reference, so it owns what it reads even if it
    // outlasts the wait.
    auto job = [deps]() -> S {
      return S{S::Recipes{0, session::listed_infos(*deps->registries), {}, {}}};
    };
    auto listing = on_pool_if_remote(*deps, std::function<S()>(job));
    auto listed = co_await std::move(listing);
    co_return listed;
  }
  if (auto* r = std::get_if<ControlReq::Preview>(&req.v)) {
    // Recipe and settings are copied into the message, so the job does not reach back into req
    // from a pool thread.
    auto job = [deps, m = C::Preview{0, r->recipe, r->settings, std::nullopt}]() -> S {
      std::vector<std::string> ignored;
      return ops::preview(*deps, m, ignored);
    };
    auto previewing = on_pool_if_remote(*deps, std::function<S()>(job));
    auto previewed = co_await std::move(previewing);
    co_return previewed;
  }
  if (auto* r = std::get_if<ControlReq::Launch>(&req.v)) {
    auto running = ops::launch(*deps, C::Launch{0, r->recipe, r->settings, std::nullopt}, denied);
    auto done = co_await std::move(running);
    co_return done;
  }
  if (auto* r = std::get_if<ControlReq::Stop>(&req.v)) {
    auto running = ops::stop(*deps, C::Stop{0, r->recipe, std::nullopt});
    auto done = co_await std::move(running);
    co_return done;
  }
  if (std::holds_alternative<ControlReq::Status>(req.v)) {
    auto running = ops::status(*deps, C::Status{0, std::nullopt});
    auto done = co_await std::move(running);
    co_return done;
  }
  if (auto* r = std::get_if<ControlReq::Stats>(&req.v)) {
    auto running = ops::launch_stats(*deps, C::LaunchStats{0, r->recipe, std::nullopt});
    auto done = co_await std::move(running);
    co_return done;
  }
  // Each other kind has returned by now. A new request kind needs its own branch above this line,
  // or std::get throws here.
  const auto& logs = std::get<ControlReq::Logs>(req.v);
  auto running = ops::launch_logs(*deps, C::LaunchLogs{0, logs.recipe, logs.lines, std::nullopt});
  auto done = co_await std::move(running);
  co_return done;
}

}  // namespace session::ops
