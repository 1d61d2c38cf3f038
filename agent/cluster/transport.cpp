/*
 * Carries rank operations to another node, each as one request frame and one awaited answer. Every
 * operation builds a reading, made of a time limit, labels and a function that judges incoming
 * frames, then passes it with the request through ask to the exchange. The frame that comes back
 * is unpacked into the operation's own result type. Unpacking relies on the judging function: a
 * frame kind it does not accept must not reach the code after the await.
 */
#include "agent/cluster/transport.hpp"

#include <utility>

#include "agent/cluster/exchange.hpp"

namespace peertransport {

namespace {

using peer::cluster::Reading;
using peer::cluster::Verdict;
using runtime::Task;
using peer::wire::PeerFrame;

// Judges a frame by kind first, then by its key. With "e2" wanted, an answer of the right kind for
// "e2" is Answer and one for "e1" is Skip, while another kind is Unexpected.
template <class Answer>
Verdict answer_if(const PeerFrame& frame, const std::string& wanted, std::string Answer::*field, bool refusal_ok) {
  if (const auto* a = std::get_if<Answer>(&frame.v)) return (*a).*field == wanted ? Verdict::Answer : Verdict::Skip;
  // A refusal is accepted without comparing it to the wanted key.
  if (refusal_ok && std::holds_alternative<PeerFrame::RankRefused>(frame.v)) return Verdict::Answer;
  return Verdict::Unexpected;
}

// A refusal that the operation accepts ends it with the remote reason as the whole text.
base::Error refused(const PeerFrame& frame) {
  // The frame must hold a refusal, or std::get throws; callers rule out the success kind first.
  return base::Error(std::get<PeerFrame::RankRefused>(frame.v).reason);
}

}  // namespace

PeerTransport::PeerTransport(identity::PinStore pins, peer::link::SelfIntro intro,
                             std::shared_ptr<const identity::Identity> identity, runtime::SharedClock clock,
                             peer::link::Deadlines limits, AnswerLimits answers)
    : pins_(std::move(pins)),
      intro_(std::move(intro)),
      identity_(std::move(identity)),
      clock_(std::move(clock)),
      limits_(limits),
      answers_(answers) {}

// Every operation is one exchange on its own connection.
Task<base::Result<PeerFrame>> PeerTransport::ask(fleet::NodeId node, Endpoint addr, PeerFrame request,
                                                 Reading reading) {
  // These locals live in the coroutine frame until the exchange ends. The members are read while
  // it runs, so the transport must outlive the operation.
  const peer::control::Outward out{pins_, identity_, clock_, limits_};
  auto running = peer::cluster::exchange(out, addr, node, intro_, std::move(request), std::move(reading));
  auto got = co_await std::move(running);
  co_return got;
}

Task<base::Result<PreviewedRank>> PeerTransport::preview_rank(fleet::NodeId node, Endpoint addr,
                                                            cluster::RankAssignment assignment) {
  // A preview has no epoch to compare, so any preview or refusal frame is taken as the answer.
  Reading reading{answers_.preview, "preview", "a rank preview", [](const PeerFrame& f) {
                    if (std::holds_alternative<PeerFrame::RankPreviewed>(f.v) ||
                        std::holds_alternative<PeerFrame::RankRefused>(f.v))
                      return Verdict::Answer;
                    return Verdict::Unexpected;
                  }};
  PeerFrame request{PeerFrame::PreviewRank{std::make_unique<cluster::RankAssignment>(std::move(assignment))}};
  auto asking = ask(node, addr, std::move(request), std::move(reading));
  auto got = co_await std::move(asking);
  if (!got) co_return base::fail(std::move(got).error());
  // The only other kind the reading accepts is a refusal, which the last line turns into an error.
  if (auto* p = std::get_if<PeerFrame::RankPreviewed>(&got->v))
    co_return PreviewedRank{std::move(p->command), std::move(p->unmapped)};
  co_return base::fail(refused(*got));
}

Task<cluster::PrepareReply> PeerTransport::prepare(fleet::NodeId node, Endpoint addr, std::string epoch,
                                                   cluster::RankAssignment assignment) {
  // The epoch is copied into the function because the request needs it as well and the judging
  // happens later.
  Reading reading{answers_.prepare, "prepare", "a prepare result", [epoch](const PeerFrame& f) {
                    return answer_if(f, epoch, &PeerFrame::Prepared::epoch, true);
                  }};
  PeerFrame request{PeerFrame::Prepare{std::make_unique<cluster::RankAssignment>(std::move(assignment)), epoch}};
  auto asking = ask(node, addr, std::move(request), std::move(reading));
  auto got = co_await std::move(asking);
  // A failed exchange becomes a refusal too, so callers handle one reply type; the prefix tells it
  // apart from a reason given by the remote node.
  if (!got)
    co_return cluster::PrepareReply{cluster::PrepareReply::Refused{"could not be reached: " + got.error().alternate()}};
  // The kind of frame does not mean the machine is reserved: the reply inside may itself be a
  // refusal, and is passed on unchanged.
  if (auto* p = std::get_if<PeerFrame::Prepared>(&got->v)) co_return std::move(p->reply);
  co_return cluster::PrepareReply{cluster::PrepareReply::Refused{std::get<PeerFrame::RankRefused>(got->v).reason}};
}

Task<base::Result<std::string>> PeerTransport::commit(fleet::NodeId node, Endpoint addr, std::string epoch) {
  Reading reading{answers_.commit, "commit", "a commit result", [epoch](const PeerFrame& f) {
                    return answer_if(f, epoch, &PeerFrame::Committed::epoch, true);
                  }};
  auto asking = ask(node, addr, PeerFrame{PeerFrame::Commit{epoch}}, std::move(reading));
  auto got = co_await std::move(asking);
  // This failure comes from the exchange rather than from a refusal, so it does not prove that no
  // container was started.
  if (!got) co_return base::fail(std::move(got).error());
  if (auto* c = std::get_if<PeerFrame::Committed>(&got->v)) co_return std::move(c->container);
  co_return base::fail(refused(*got));
}

Task<base::Status> PeerTransport::abort(fleet::NodeId node, Endpoint addr, std::string epoch) {
  // A refusal is not accepted here, so it is judged Unexpected. The matching acknowledgement
  // carries nothing further to return.
  Reading reading{answers_.abort, "abort", "an abort acknowledgement", [epoch](const PeerFrame& f) {
                    return answer_if(f, epoch, &PeerFrame::Aborted::epoch, false);
                  }};
  auto asking = ask(node, addr, PeerFrame{PeerFrame::Abort{epoch}}, std::move(reading));
  auto got = co_await std::move(asking);
  if (!got) co_return base::fail(std::move(got).error());
  co_return base::Status{};
}

Task<base::Result<bool>> PeerTransport::is_rank_alive(fleet::NodeId node, Endpoint addr, std::string container) {
  // Matched by container name instead of epoch, so an answer about another container is not
  // mistaken for this one.
  Reading reading{answers_.liveness, "liveness", "a liveness answer", [container](const PeerFrame& f) {
                    return answer_if(f, container, &PeerFrame::RankLiveness::container, false);
                  }};
  auto asking = ask(node, addr, PeerFrame{PeerFrame::IsRankAlive{container}}, std::move(reading));
  auto got = co_await std::move(asking);
  if (!got) co_return base::fail(std::move(got).error());
  // This get needs no check because the reading accepts no other kind of frame.
  co_return std::get<PeerFrame::RankLiveness>(got->v).running;
}

Task<base::Status> PeerTransport::stop_rank(fleet::NodeId node, Endpoint addr, std::string container) {
  // The acknowledgement must name this container; a refusal frame does not count as an answer.
  Reading reading{answers_.stop, "stop", "a stop acknowledgement", [container](const PeerFrame& f) {
                    return answer_if(f, container, &PeerFrame::RankStopped::container, false);
                  }};
  auto asking = ask(node, addr, PeerFrame{PeerFrame::StopRank{container}}, std::move(reading));
  auto got = co_await std::move(asking);
  if (!got) co_return base::fail(std::move(got).error());
  co_return base::Status{};
}

}  // namespace peertransport
