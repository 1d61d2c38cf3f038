/*
 * Answers the rank requests of remote peers by calling this node's rank host. serve_frame lets
 * only rank frames through to answer, which picks the helper for the frame's kind; the helper runs
 * the host call on the shared pool and turns its outcome into a frame. Failures become ordinary
 * answer frames as well, so the asking side gets a reply in either case. The peer id given by the
 * caller is passed to prepare, commit and abort, which is how a reservation is tied to its asker.
 */
#include "agent/cluster/rank_serve.hpp"

#include <string>
#include <utility>

namespace cluster::rank_serve {

using agent::daemon::PeerShared;

namespace {

using peer::wire::PeerFrame;
using runtime::Task;

// Where this node serves no rank host at all, a remote driver reports it as it reports any
// node that cannot take a rank.
constexpr const char* kNoRankHost = "this node cannot run models: it serves no rank host";

// Each request gets the kind of frame its sender waits for. Abort and stop are confirmed, as
// nothing can be reserved or running here, and liveness is false for the same reason; prepare is
// refused inside its own reply, while preview and commit get the general refusal.
PeerFrame without_host(const PeerFrame& frame) {
  if (auto* f = std::get_if<PeerFrame::Prepare>(&frame.v))
    return PeerFrame{PeerFrame::Prepared{f->epoch, cluster::PrepareReply{cluster::PrepareReply::Refused{kNoRankHost}}}};
  if (auto* f = std::get_if<PeerFrame::Abort>(&frame.v)) return PeerFrame{PeerFrame::Aborted{f->epoch}};
  if (auto* f = std::get_if<PeerFrame::IsRankAlive>(&frame.v))
    return PeerFrame{PeerFrame::RankLiveness{f->container, false}};
  if (auto* f = std::get_if<PeerFrame::StopRank>(&frame.v)) return PeerFrame{PeerFrame::RankStopped{f->container}};
  return PeerFrame{PeerFrame::RankRefused{kNoRankHost}};
}

// A frame whose assignment did not come with it is refused as its rank host would refuse
// an assignment it cannot read.
constexpr const char* kNoAssignment = "the request carried no rank assignment";

Task<PeerFrame> preview(const PeerShared& shared, cluster::RankAssignment assignment) {
  // The job owns its copies of the host pointer and the assignment, so it does not depend on this
  // coroutine, which may go on without it once the limit passes.
  auto job = [host = shared.rank_host, assignment = std::move(assignment)] { return host->preview(assignment); };
  auto running = shared.pool->run_for(*shared.clock, "the rank preview", shared.limits.rank.preview, std::move(job));
  auto got = co_await std::move(running);
  // Two layers of failure: the outer one is the pool's, such as an overrun, and the inner one is
  // the host's own. Both reach the driver as a refusal with their text.
  if (!got) co_return PeerFrame{PeerFrame::RankRefused{got.error().alternate()}};
  if (!*got) co_return PeerFrame{PeerFrame::RankRefused{got->error().alternate()}};
  cluster::PreviewedRank shown = std::move(got).value().value();
  co_return PeerFrame{PeerFrame::RankPreviewed{std::move(shown.command), std::move(shown.unmapped)}};
}

Task<PeerFrame> prepare(const PeerShared& shared, fleet::NodeId peer, std::string epoch,
                        cluster::RankAssignment assignment) {
  // The epoch is copied into the job because the original is still needed for the reply.
  auto job = [host = shared.rank_host, peer, epoch, assignment = std::move(assignment)] {
    return host->prepare(peer, epoch, assignment);
  };
  auto running = shared.pool->run_for(*shared.clock, "preparing the rank", shared.limits.rank.prepare, std::move(job));
  auto got = co_await std::move(running);
  // A pool failure is worded as a refusal within Prepared, so the driver handles it like a refusal
  // by the host and can still match it by epoch.
  cluster::PrepareReply reply = got ? std::move(got).value()
                                    : cluster::PrepareReply{cluster::PrepareReply::Refused{got.error().alternate()}};
  co_return PeerFrame{PeerFrame::Prepared{std::move(epoch), std::move(reply)}};
}

// The host looks the reservation up by peer and epoch together, so a peer cannot start what
// another one prepared. The assignment is not sent again; the host has it from prepare.
Task<PeerFrame> commit(const PeerShared& shared, fleet::NodeId peer, std::string epoch) {
  auto job = [host = shared.rank_host, peer, epoch] { return host->commit(peer, epoch); };
  auto running = shared.pool->run_for(*shared.clock, "starting the rank", shared.limits.rank.commit, std::move(job));
  auto got = co_await std::move(running);
  if (!got) co_return PeerFrame{PeerFrame::RankRefused{got.error().alternate()}};
  if (!*got) co_return PeerFrame{PeerFrame::RankRefused{got->error().alternate()}};
  std::string container = std::move(got).value().value();
  co_return PeerFrame{PeerFrame::Committed{std::move(epoch), std::move(container)}};
}

Task<PeerFrame> liveness(const PeerShared& shared, std::string container) {
  auto job = [host = shared.rank_host, container] { return host->is_alive(container); };
  auto running =
      shared.pool->run_for(*shared.clock, "the rank's liveness", shared.limits.rank.liveness, std::move(job));
  auto got = co_await std::move(running);
  // True needs all three: the pool finished the job, the host could tell, and it said yes. A
  // timeout or a host error is therefore reported as not alive, with no error text.
  const bool alive = got && *got && got->value();
  co_return PeerFrame{PeerFrame::RankLiveness{std::move(container), alive}};
}

Task<PeerFrame> stop(const PeerShared& shared, std::string container) {
  auto job = [host = shared.rank_host, container] { return host->stop(container); };
  auto running = shared.pool->run_for(*shared.clock, "stopping the rank", shared.limits.rank.stop, std::move(job));
  // The driver is told the rank stopped whatever happened: it has nothing more to do for it.
  (void)co_await std::move(running);
  co_return PeerFrame{PeerFrame::RankStopped{std::move(container)}};
}

}  // namespace

// Must list the same kinds that answer handles: a kind added here without a branch there would
// fall through to the StopRank case.
bool is_rank_request(const PeerFrame& frame) {
  using F = PeerFrame;
  return std::holds_alternative<F::PreviewRank>(frame.v) || std::holds_alternative<F::Prepare>(frame.v) ||
         std::holds_alternative<F::Commit>(frame.v) || std::holds_alternative<F::Abort>(frame.v) ||
         std::holds_alternative<F::IsRankAlive>(frame.v) || std::holds_alternative<F::StopRank>(frame.v);
}

// Expects a frame that passed is_rank_request. The shared state is taken by reference and used
// across awaits, so the caller has to keep it alive until the task ends.
Task<PeerFrame> answer(const PeerShared& shared, fleet::NodeId peer, PeerFrame frame) {
  // Comes before all the branches, since each of them uses the host without testing it again.
  if (!shared.rank_host) co_return without_host(frame);
  if (auto* f = std::get_if<PeerFrame::PreviewRank>(&frame.v)) {
    if (!f->assignment) co_return PeerFrame{PeerFrame::RankRefused{kNoAssignment}};
    auto previewing = preview(shared, *f->assignment);
    auto out = co_await std::move(previewing);
    co_return out;
  }
  if (auto* f = std::get_if<PeerFrame::Prepare>(&frame.v)) {
    // The refusal still carries the epoch, so it answers this very prepare and not some other
    // launch.
    if (!f->assignment) {
      cluster::PrepareReply refused{cluster::PrepareReply::Refused{kNoAssignment}};
      co_return PeerFrame{PeerFrame::Prepared{f->epoch, std::move(refused)}};
    }
    auto preparing = prepare(shared, peer, f->epoch, *f->assignment);
    auto out = co_await std::move(preparing);
    co_return out;
  }
  if (auto* f = std::get_if<PeerFrame::Commit>(&frame.v)) {
    auto committing = commit(shared, peer, f->epoch);
    auto out = co_await std::move(committing);
    co_return out;
  }
  if (auto* f = std::get_if<PeerFrame::Abort>(&frame.v)) {
    // Only takes the reservation lock, which is never held while `docker` runs.
    shared.rank_host->abort(peer, f->epoch);
    co_return PeerFrame{PeerFrame::Aborted{f->epoch}};
  }
  if (auto* f = std::get_if<PeerFrame::IsRankAlive>(&frame.v)) {
    auto asking = liveness(shared, f->container);
    auto out = co_await std::move(asking);
    co_return out;
  }
  // The last kind left; std::get throws if the frame is anything else.
  auto& f = std::get<PeerFrame::StopRank>(frame.v);
  auto stopping = stop(shared, f.container);
  auto out = co_await std::move(stopping);
  co_return out;
}

// Nothing is written to the stream here: the answer goes back to the caller, and nullopt says the
// frame was not for this service.
Task<std::optional<PeerFrame>> serve_frame(std::shared_ptr<const PeerShared> shared, peer::link::TlsStream&,
                                           fleet::NodeId peer, PeerFrame frame) {
  if (!is_rank_request(frame)) co_return std::nullopt;
  // The shared_ptr parameter lives in this coroutine until it ends, which keeps the reference
  // given to answer valid across the await.
  auto answering = answer(*shared, peer, std::move(frame));
  auto answered = co_await std::move(answering);
  co_return answered;
}

}  // namespace cluster::rank_serve
