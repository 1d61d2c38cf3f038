/*
 * Answers the bench requests of a peer. serve_frame sends an attach to the stream and passes other
 * requests through answer to terminal_bench, which checks the peer's grant, then whether bench is
 * set up here, and only then reaches the host. A request turned down on that path becomes a
 * Refused reply that names this node. An empty result, by contrast, means there is no reply frame
 * to send.
 */
#include "agent/bench/serve.hpp"

#include <fmt/format.h>

#include "agent/bench/host.hpp"

namespace agent::daemon::bench_serve {

namespace {

using R = BenchReq;
using Refusal = BenchRefusal;

BenchRep refused(const fleet::NodeId& me, Refusal::Variant why) {
  return BenchRep{BenchRep::Refused{me, Refusal{std::move(why)}}};
}

// The branch is picked by the request's type at compile time. The request is moved into the visit,
// so a branch may move its strings out, and the caller must not use it afterwards.
BenchRep on_host(::bench::host::BenchHost& host, const ::bench::nodeinfo::Sources& info, const fleet::NodeId& peer,
                 const fleet::NodeId& me, BenchReq req) {
  return std::visit(
      [&](auto&& r) -> BenchRep {
        using Q = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<Q, R::NodeInfo>) {
          return BenchRep{BenchRep::NodeInfo{
              std::make_unique<msg::bench_node::BenchNodeInfo>(::bench::nodeinfo::node_info(host, info))}};
        } else if constexpr (std::is_same_v<Q, R::Submit>) {
          return host.submit(peer, ::bench::host::Submission{std::move(r.job_key), std::move(r.sha), std::move(r.gate),
                                                             std::move(r.params), std::move(r.checkpoint),
                                                             std::move(r.hardware), r.max_run_s, std::move(r.note)});
        } else if constexpr (std::is_same_v<Q, R::Status>) {
          return host.status(r.job);
        } else if constexpr (std::is_same_v<Q, R::Cancel>) {
          return host.cancel(r.job);
        } else if constexpr (std::is_same_v<Q, R::ArtifactList>) {
          // The host's own failure stays here: the peer learns only that there is no such job.
          auto items = host.artifacts(r.job);
          if (!items) return refused(me, Refusal::UnknownJob{r.job});
          return BenchRep{BenchRep::Artifacts{r.job, std::move(*items)}};
        } else if constexpr (std::is_same_v<Q, R::ArtifactChunk>) {
          return host.chunk(r.job, r.name, r.offset, r.len);
        } else {
          // An attach is a stream, never a one-shot answer; the serving loop does not send it here.
          return refused(me, Refusal::Unsupported{::bench::nodeinfo::kPeerVersionMax});
        }
      },
      std::move(req.v));
}

}  // namespace

// Checks three things in order, each with its own refusal: the pin store can be read, the peer is
// in it, and the peer's bench flag is set. Being paired is not enough by itself.
std::variant<Granted, BenchRefusal> grant_of(const identity::PinStore& pins, const fleet::NodeId& peer,
                                             const fleet::NodeId& me) {
  // The store's cached parse, shared: a `stat` tells whether the file changed since, so a
  // withdrawn grant is seen at the next request without parsing the file for each one.
  auto loaded = pins.current();
  if (!loaded)
    return Refusal{Refusal::NotConfigured{"this agent's pin store could not be read",
                                          "check the config directory's permissions on the node"}};
  const identity::Pins& known = **loaded;
  auto it = known.find(peer);
  if (it == known.end())
    return Refusal{
        Refusal::NotConfigured{fmt::format("{} is not paired with this machine", peer.short_form()),
                               "pair first (`corvanectl agent pair` on the node, `corvanectl peer add` here)"}};
  if (!it->second.bench)
    return Refusal{
        Refusal::NotGranted{fmt::format("corvanectl peer grant-bench {} ON {}", peer.short_form(), me.short_form())}};
  return Granted{};
}

BenchRep terminal_bench(::bench::host::BenchHost* host, const ::bench::nodeinfo::Sources& info,
                        const fleet::NodeId& peer, const identity::PinStore& pins, const fleet::NodeId& me,
                        const fleet::DisplayName& name, const std::optional<std::string>& disabled, BenchReq req) {
  // The grant comes first, for the node's description too.
  if (auto g = grant_of(pins, peer, me); auto* no = std::get_if<BenchRefusal>(&g))
    return BenchRep{BenchRep::Refused{me, std::move(*no)}};
  // A null host means bench is off here. A NodeInfo request still gets a description with the
  // reason, while the other kinds are refused with it; the fixed texts are used only when no
  // reason was recorded.
  if (!host) {
    if (std::holds_alternative<R::NodeInfo>(req.v))
      return BenchRep{BenchRep::NodeInfo{std::make_unique<msg::bench_node::BenchNodeInfo>(
          ::bench::nodeinfo::disabled(me, name, disabled.value_or("bench is not configured on this node")))}};
    return refused(me, Refusal::NotConfigured{disabled.value_or("no bench.yaml"),
                                              "write <config-dir>/bench.yaml on the node and restart its agent"});
  }
  return on_host(*host, info, peer, me, std::move(req));
}

runtime::Task<std::optional<BenchRep>> answer(std::shared_ptr<const PeerShared> shared, fleet::NodeId peer,
                                              BenchReq req) {
  // The closure holds its own handle to the shared state along with the peer and the request, so
  // it needs nothing from this coroutine's frame while it runs.
  auto work = [shared, peer, req = std::move(req)]() mutable -> BenchRep {
    const PeerShared& s = *shared;
    // All three parts are required. If one is missing, terminal_bench gets a null host and answers
    // as for a node without bench, even when the host object itself exists.
    const bool usable = s.bench && s.pool && s.bench_machine;
    ::bench::nodeinfo::Sources info;
    info.machine = s.bench_machine;
    // The callback keeps its own copy of the fleet handle and lists no nodes when there is none.
    info.listing = [view = s.fleet] { return view ? view->nodes() : std::vector<fleet::node::NodeDescriptor>{}; };
    return terminal_bench(usable ? s.bench.get() : nullptr, info, peer, s.pins, s.identity->node_id(),
                          s.fleet ? s.fleet->facts().name : fleet::DisplayName("unknown"), s.bench_disabled,
                          std::move(req));
  };
  auto running = off_the_worker(*shared, std::move(work));
  auto rep = co_await std::move(running);
  co_return rep;
}

// Returns nothing in three cases: the frame is not a bench frame, an attach was handled on the
// stream, or answer gave no reply. The result does not tell them apart. The stream is held by
// reference across the awaits, so it must outlive the task, while the frame is a parameter by
// value and lives in the coroutine.
runtime::Task<std::optional<peer::wire::PeerFrame>> serve_frame(std::shared_ptr<const PeerShared> shared,
                                                                peer::link::TlsStream& stream, fleet::NodeId peer,
                                                                peer::wire::PeerFrame frame) {
  using peer::wire::PeerFrame;
  auto* f = std::get_if<PeerFrame::Bench>(&frame.v);
  if (!f) co_return std::nullopt;
  if (auto* a = std::get_if<BenchReq::Attach>(&f->req.v)) {
    // An attach has to branch off before answer, where on_host would only refuse it as
    // unsupported.
    auto streaming = attach(shared, stream, peer, a->job, a->from_seq);
    co_await std::move(streaming);
    co_return std::nullopt;
  }
  auto answering = answer(shared, peer, std::move(f->req));
  auto rep = co_await std::move(answering);
  if (!rep) co_return std::nullopt;
  co_return PeerFrame{PeerFrame::BenchReply{std::move(*rep)}};
}

}  // namespace agent::daemon::bench_serve
