// The ceremonies of a multi-node launch. Each runs in its caller's task and asks the ranks
// one after another, head first. The two records are locked only for their checks and
// exchanges, never across a wait and never both at once.

#include "agent/cluster/driver.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include <fmt/format.h>

#include "agent/cluster/plan.hpp"
#include "agent/cluster/driver.hpp"

namespace clusterdriver {

namespace {

using msg::fleet::RankStarted;
using runtime::Task;

std::string names_of(const std::vector<RankStarted>& rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name.str());
  return fmt::format("{}", fmt::join(names, ", "));
}

// Planning reads the fleet's pins and the recipe's files, so it runs on the pool within this
// limit, by a driver made for it alone from copies of the parts (a pool job owns its data).
constexpr std::chrono::seconds kPlanLimit{30};

// Runs `job` on the pool within kPlanLimit; what it cannot give is `on_failure` of the pool's
// error.
template <class F, class Fallback>
Task<std::invoke_result_t<F&>> planned(const DriverParts& parts, const char* what, F job, Fallback on_failure) {
  // `parts` is only borrowed, so the caller must keep it alive until this task ends; `job` is
  // moved into the pool and has to own all it touches.
  auto running = parts.blocking.run_for(*parts.clock, what, kPlanLimit, std::move(job));
  auto got = co_await std::move(running);
  // Two failures can arrive here: `got` is empty when the pool gave no result, and only that goes
  // through `on_failure`. An error the job itself returned is a normal value and passes on
  // unchanged.
  if (!got) co_return on_failure(got.error());
  co_return std::move(*got);
}

// The pointer reaches into `ranks`, so it is valid only while that vector lives and is not
// changed; null when no rank is on `node`.
const ResolvedRank* rank_of(const std::vector<ResolvedRank>& ranks, const fleet::NodeId& node) {
  auto it = std::find_if(ranks.begin(), ranks.end(), [&](const ResolvedRank& r) { return r.assignment.node == node; });
  return it == ranks.end() ? nullptr : &*it;
}

std::string joined_names(const std::vector<const ResolvedRank*>& ranks) {
  std::vector<std::string> names;
  for (const auto* r : ranks) names.push_back(r->name.str());
  return fmt::format("{}", fmt::join(names, " and "));
}

}  // namespace

Task<Outcome<PreviewResult>> ClusterDriver::preview(std::string recipe, std::vector<fleet::NodeId> nodes,
                                                    fleet::NodeId head, msg::Settings settings) {
  // The arguments are copied into the job, not moved, because the link warning below plans with
  // them again.
  auto job = [parts = parts_, recipe, nodes, head, settings] {
    return ClusterDriver(parts).resolve(recipe, nodes, head, settings, std::string(cluster::kPreviewEpoch));
  };
  // A planning job that the pool could not finish becomes an ordinary failed resolve, so the check
  // below covers both cases.
  auto resolving = planned(parts_, "planning the cluster", std::move(job),
                           [](const base::Error& e) -> Outcome<ResolvedCluster> { return base::fail(e.alternate()); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return base::fail(std::move(resolved).error());
  PreviewResult out;
  for (const auto& rank : resolved->ranks) {
    auto asking = preview_rank(rank);
    auto got = co_await std::move(asking);
    // The first rank that cannot be previewed fails the whole preview, and the ranks after it are
    // not asked.
    if (!got) co_return base::fail(fmt::format("{}: {}", rank.name.str(), got.error().alternate()));
    out.ranks.push_back(msg::fleet::RankPreview{rank.assignment.node, rank.name, rank.assignment.rank,
                                                rank.assignment.master_addr, std::move(got->command),
                                                std::move(got->unmapped)});
  }
  auto warn = [parts = parts_, recipe, nodes, head, settings] {
    return ClusterDriver(parts).link_warning(recipe, nodes, head, settings);
  };
  // The warning is only advice: if its job fails or runs out of time, the preview is still
  // returned, without one.
  auto warning = planned(parts_, "the cluster's link warning", std::move(warn),
                         [](const base::Error&) -> std::optional<std::string> { return std::nullopt; });
  out.link_warning = co_await std::move(warning);
  co_return out;
}

Task<Outcome<PrepareResult>> ClusterDriver::prepare(std::string recipe, std::vector<fleet::NodeId> nodes,
                                                    fleet::NodeId head, msg::Settings settings) {
  {
    // Held only for this check and released before planning starts, since the steps below wait on
    // the pool and on other machines.
    std::lock_guard lock(running_mu_);
    if (running_)
      co_return base::fail(fmt::format("a cluster is already running on {}; stop it before starting another",
                                       names_of(running_->started)));
  }
  // The epoch ties the ceremony together: the plan is made under it, each rank prepares under it,
  // and commit or abort must name the same one.
  auto epoch = cluster::new_epoch();
  if (!epoch) co_return base::fail(std::string(cluster::kNoEntropy));
  auto job = [parts = parts_, recipe, nodes, head, settings, epoch = *epoch] {
    return ClusterDriver(parts).resolve(recipe, nodes, head, settings, epoch);
  };
  auto resolving = planned(parts_, "planning the cluster", std::move(job),
                           [](const base::Error& e) -> Outcome<ResolvedCluster> { return base::fail(e.alternate()); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return base::fail(std::move(resolved).error());

  PrepareResult out;
  out.epoch = *epoch;
  std::vector<ResolvedRank> prepared;
  // A refusal does not end the loop, so the page gets one row per rank and sees all the reasons at
  // once. `prepared` collects just the ranks that agreed.
  for (const auto& rank : resolved->ranks) {
    auto asking = prepare_rank(rank, *epoch);
    auto reply = co_await std::move(asking);
    const auto* refused = std::get_if<cluster::PrepareReply::Refused>(&reply.v);
    out.ranks.push_back(msg::fleet::RankPrepare{rank.assignment.node, rank.name, rank.assignment.rank, !refused,
                                                refused ? refused->reason : std::string()});
    if (!refused) prepared.push_back(rank);
  }
  // One refusal is enough to give up the launch. With three ranks and one refusing, `prepared`
  // holds two, and those two are told to abort. The result is still a success that carries the
  // rows, with `may_commit` false, and a launch pending from an earlier prepare stays as it was.
  if (prepared.size() != resolved->ranks.size()) {
    auto aborting = abort_ranks(*epoch, std::move(prepared));
    co_await std::move(aborting);
    out.may_commit = false;
    co_return out;
  }
  {
    // A launch kept before is dropped unaborted: its reservations lapse on their own.
    std::lock_guard lock(pending_mu_);
    pending_ = std::move(*resolved);
  }
  out.may_commit = true;
  co_return out;
}

Task<> ClusterDriver::abort(std::string epoch) {
  std::optional<PendingPrepare> taken;
  {
    std::lock_guard lock(pending_mu_);
    // An abort for another epoch must leave the pending launch alone, as it may come late, after a
    // newer prepare has replaced the one it names.
    if (pending_ && pending_->epoch == epoch) {
      taken = std::move(pending_);
      // Moving from an optional leaves it engaged, so the reset is what really empties the record.
      pending_.reset();
    }
  }
  if (!taken) co_return;
  // The ranks are told only after the lock is gone. The record is already empty by then, so a
  // commit arriving meanwhile finds nothing to start.
  auto aborting = abort_ranks(epoch, std::move(taken->ranks));
  co_await std::move(aborting);
}

Task<> ClusterDriver::abort_ranks(const std::string& epoch, std::vector<ResolvedRank> ranks) {
  for (const auto& rank : ranks) {
    auto aborting = abort_rank(rank, epoch);
    co_await std::move(aborting);
  }
}

Task<Outcome<std::vector<RankStarted>>> ClusterDriver::commit(std::string epoch) {
  PendingPrepare launch;
  {
    std::lock_guard lock(pending_mu_);
    if (!pending_) co_return base::fail(fmt::format("no prepare is outstanding for {}", epoch));
    if (pending_->epoch != epoch)
      co_return base::fail(fmt::format("this agent is holding a prepare for {}, not {}", pending_->epoch, epoch));
    // The launch is taken out before any rank starts, so a second commit or an abort of the same
    // epoch finds nothing. It is not put back on failure: another try needs a new prepare.
    launch = std::move(*pending_);
    pending_.reset();
  }

  std::vector<RankStarted> rows;
  for (std::size_t i = 0; i < launch.ranks.size(); ++i) {
    const auto& rank = launch.ranks[i];
    auto starting = commit_rank(rank, epoch);
    auto started = co_await std::move(starting);
    if (!started) {
      // The text is built before the cleanup waits, and the cleanup's own outcome does not change
      // it.
      const std::string why = fmt::format("{} could not start: {}", rank.name.str(), started.error().alternate());
      auto stopping = stop_started(rows, launch.ranks);
      co_await std::move(stopping);
      // The ranks from the failed one onward have not started, so they are aborted, while the
      // earlier ones have containers and are stopped. If the second of three fails (i = 1), `rows`
      // holds the first, which is stopped, and `rest` holds the second and third.
      std::vector<ResolvedRank> rest(launch.ranks.begin() + static_cast<std::ptrdiff_t>(i), launch.ranks.end());
      auto aborting = abort_ranks(epoch, std::move(rest));
      co_await std::move(aborting);
      co_return base::fail(why);
    }
    std::optional<std::string> endpoint;
    // Only the first rank, the head, gets an endpoint; the other rows leave it empty.
    if (i == 0) endpoint = fmt::format("http://{}:{}", rank.assignment.master_addr, launch.port);
    rows.push_back(RankStarted{rank.assignment.node, rank.name, rank.assignment.rank, std::move(*started), endpoint});
  }

  // A container can start and then exit soon after, so the ranks are checked once more after the
  // settle time before the cluster counts as running.
  auto settling = parts_.clock->sleep_for(parts_.settle);
  co_await std::move(settling);
  auto checking = dead_ranks(rows, launch.ranks);
  auto dead = co_await std::move(checking);
  if (!dead.empty()) {
    // Whole seconds for the message, never below 1: a settle time of 5s reads as 5, one of 500ms
    // is cut to 0 and shown as 1.
    const auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(parts_.settle).count());
    const std::string why = fmt::format(
        "{} stopped within {}s of starting. The whole cluster has been shut down; check that machine's container logs.",
        joined_names(dead), seconds);
    auto stopping = stop_started(rows, launch.ranks);
    co_await std::move(stopping);
    co_return base::fail(why);
  }
  {
    std::lock_guard lock(running_mu_);
    // Recorded only once all ranks have passed the check; until then `stop_cluster` and
    // `supervise` do not see this launch.
    running_ = RunningCluster{launch.ranks, rows};
  }
  co_return rows;
}

// The pointers returned reach into `ranks`, so the caller must keep that vector until it is done
// with them.
Task<std::vector<const ResolvedRank*>> ClusterDriver::dead_ranks(const std::vector<RankStarted>& rows,
                                                                  const std::vector<ResolvedRank>& ranks) {
  std::vector<const ResolvedRank*> dead;
  for (const auto& row : rows) {
    const ResolvedRank* rank = rank_of(ranks, row.node);
    if (!rank) continue;
    auto asking = rank_alive(*rank, row.container);
    auto alive = co_await std::move(asking);
    // A rank that cannot be asked counts as dead just like one that answers no.
    if (!alive || !*alive) dead.push_back(rank);
  }
  co_return dead;
}

Task<> ClusterDriver::stop_started(std::vector<RankStarted> rows, std::vector<ResolvedRank> ranks) {
  for (const auto& row : rows) {
    const ResolvedRank* rank = rank_of(ranks, row.node);
    if (!rank) continue;
    // The result is dropped on purpose, so that one failed stop does not keep the remaining ranks
    // running.
    auto stopping = stop_rank(*rank, row.container);
    (void)co_await std::move(stopping);
  }
}

Task<Outcome<std::vector<RankStarted>>> ClusterDriver::stop_cluster() {
  RunningCluster copy;
  {
    std::lock_guard lock(running_mu_);
    if (!running_) co_return base::fail(std::string("this agent did not start a cluster"));
    // Works on a copy so that the lock is not held while the ranks are asked; the record stays in
    // place until the outcome is known.
    copy = *running_;
  }
  std::vector<std::string> failures;
  std::vector<RankStarted> still;
  for (const auto& row : copy.started) {
    const ResolvedRank* rank = rank_of(copy.ranks, row.node);
    if (!rank) continue;
    auto stopping = stop_rank(*rank, row.container);
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
      failures.push_back(fmt::format("{}: {}", rank->name.str(), stopped.error().alternate()));
      still.push_back(row);
    }
  }
  std::lock_guard lock(running_mu_);
  if (failures.empty()) {
    running_.reset();
    co_return copy.started;
  }
  // Keeps just the rows that failed to stop, so a second call asks only those. The full rank list
  // stays because rows are matched to ranks through it.
  running_ = RunningCluster{copy.ranks, std::move(still)};
  co_return base::fail(fmt::format("could not stop {}", fmt::join(failures, "; ")));
}

Task<std::optional<SupervisionReport>> ClusterDriver::supervise() {
  RunningCluster copy;
  {
    std::lock_guard lock(running_mu_);
    if (!running_) co_return std::nullopt;
    copy = *running_;
  }
  // `dead` points into `copy.ranks`, which lives in this task until the report is written.
  auto checking = dead_ranks(copy.started, copy.ranks);
  auto dead = co_await std::move(checking);
  if (dead.empty()) co_return std::nullopt;
  SupervisionReport report;
  for (const auto* r : dead) report.nodes.push_back(r->assignment.node);
  report.message = fmt::format(
      "{} stopped, so the cluster was torn down. A half cluster waits at a rendezvous that will never complete "
      "while its survivors hold their GPUs.",
      joined_names(dead));
  // `stop_cluster` takes `running_mu_` itself, and the mutex is not recursive, so it must be
  // called with the lock released.
  auto stopping = stop_cluster();
  (void)co_await std::move(stopping);
  {
    std::lock_guard lock(running_mu_);
    // Clears the record even if some ranks could not be stopped, so the next supervision does not
    // report the same loss again.
    running_.reset();
  }
  co_return report;
}

}  // namespace clusterdriver
