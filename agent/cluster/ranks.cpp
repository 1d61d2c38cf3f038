// One ceremony step for one rank: this machine's through the rank host, every other one
// through the rank transport. The rank host's docker work goes to the blocking pool with a
// time limit, so an I/O worker never waits on `docker`; a job that overruns or throws is a
// failure of that step like any other.

#include "agent/cluster/driver.hpp"

#include <exception>

namespace clusterdriver {

namespace {

using runtime::Task;

const peertransport::Endpoint* remote(const ResolvedRank& rank) {
  return std::get_if<peertransport::Endpoint>(&rank.target);
}

// `job` on the pool within `limit`; an overrun or a throw is an error.
template <class F>
auto on_pool(const DriverParts& parts, std::string what, runtime::Clock::duration limit, F job)
    -> Task<base::Result<std::invoke_result_t<F&>>> {
  try {
    auto running = parts.blocking.run_for(*parts.clock, what, limit, std::move(job));
    auto done = co_await std::move(running);
    co_return done;
  } catch (const std::exception& e) {
    co_return base::fail(base::Error::format("{} failed: {}", what, e.what()));
  }
}

// The same for a job whose own answer is a `Result`: the pool's failure and the job's are one.
template <class F>
auto on_pool_flat(const DriverParts& parts, std::string what, runtime::Clock::duration limit, F job)
    -> Task<std::invoke_result_t<F&>> {
  auto running = on_pool(parts, std::move(what), limit, std::move(job));
  auto done = co_await std::move(running);
  if (!done) co_return base::fail(std::move(done).error());
  co_return std::move(*done);
}

}  // namespace

ClusterDriver::ClusterDriver(DriverParts parts) : parts_(std::move(parts)) {}

Task<base::Result<cluster::PreviewedRank>> ClusterDriver::preview_rank(const ResolvedRank& rank) {
  if (const auto* at = remote(rank)) {
    auto asking = parts_.transport->preview_rank(rank.assignment.node, *at, rank.assignment);
    auto got = co_await std::move(asking);
    co_return got;
  }
  auto job = [host = parts_.host, assignment = rank.assignment] { return host->preview(assignment); };
  auto running = on_pool_flat(parts_, "previewing this machine's rank", parts_.limits.preview, std::move(job));
  auto done = co_await std::move(running);
  co_return done;
}

Task<cluster::PrepareReply> ClusterDriver::prepare_rank(const ResolvedRank& rank, const std::string& epoch) {
  if (const auto* at = remote(rank)) {
    auto asking = parts_.transport->prepare(rank.assignment.node, *at, epoch, rank.assignment);
    auto got = co_await std::move(asking);
    co_return got;
  }
  auto job = [host = parts_.host, self = parts_.self, epoch, assignment = rank.assignment] {
    return host->prepare(self, epoch, assignment);
  };
  auto running = on_pool(parts_, "preparing this machine's rank", parts_.limits.prepare, std::move(job));
  auto done = co_await std::move(running);
  if (!done) co_return cluster::PrepareReply{cluster::PrepareReply::Refused{done.error().alternate()}};
  co_return std::move(*done);
}

Task<base::Result<std::string>> ClusterDriver::commit_rank(const ResolvedRank& rank, const std::string& epoch) {
  if (const auto* at = remote(rank)) {
    auto asking = parts_.transport->commit(rank.assignment.node, *at, epoch);
    auto got = co_await std::move(asking);
    co_return got;
  }
  auto job = [host = parts_.host, self = parts_.self, epoch] { return host->commit(self, epoch); };
  auto running = on_pool_flat(parts_, "starting this machine's rank", parts_.limits.commit, std::move(job));
  auto done = co_await std::move(running);
  co_return done;
}

Task<> ClusterDriver::abort_rank(const ResolvedRank& rank, const std::string& epoch) {
  if (const auto* at = remote(rank)) {
    auto asking = parts_.transport->abort(rank.assignment.node, *at, epoch);
    (void)co_await std::move(asking);
    co_return;
  }
  parts_.host->abort(parts_.self, epoch);
}

Task<base::Result<bool>> ClusterDriver::rank_alive(const ResolvedRank& rank, const std::string& container) {
  if (const auto* at = remote(rank)) {
    auto asking = parts_.transport->is_rank_alive(rank.assignment.node, *at, container);
    auto got = co_await std::move(asking);
    co_return got;
  }
  auto job = [host = parts_.host, container] { return host->is_alive(container); };
  auto running = on_pool_flat(parts_, "asking about this machine's rank", parts_.limits.liveness, std::move(job));
  auto done = co_await std::move(running);
  co_return done;
}

Task<base::Status> ClusterDriver::stop_rank(const ResolvedRank& rank, const std::string& container) {
  if (const auto* at = remote(rank)) {
    auto asking = parts_.transport->stop_rank(rank.assignment.node, *at, container);
    auto got = co_await std::move(asking);
    co_return got;
  }
  auto job = [host = parts_.host, container] { return host->stop(container); };
  auto running = on_pool_flat(parts_, "stopping this machine's rank", parts_.limits.stop, std::move(job));
  auto done = co_await std::move(running);
  co_return done;
}

}  // namespace clusterdriver
