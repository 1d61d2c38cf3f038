/*
 * Answers the frames of one peer connection in a loop: read a frame, dispatch on its kind, write
 * the answer. Control requests pass the pin check first, then run on the local control service or
 * go on to another node through an outward exchange. Bench frames and the remaining kinds go to
 * the services bound in the shared record. A refusal travels back as an ordinary reply and leaves
 * the connection open, whereas an empty answer ends it. The table of reached peers is shared
 * between tasks and guards its map with its own mutex.
 */
#include "agent/peer/serve.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "agent/peer/pin_read.hpp"
#include "agent/peer/control.hpp"
#include "agent/peer/frame.hpp"
#include "agent/runtime/expire.hpp"

namespace agent::daemon {

// A later address replaces the earlier one, so the map holds at most one endpoint per node.
void ReachedPeers::reached(const fleet::NodeId& node, peer::link::tcp::endpoint at) {
  std::lock_guard lock(mu_);
  at_.insert_or_assign(node, at);
}

void ReachedPeers::lost(const fleet::NodeId& node) {
  std::lock_guard lock(mu_);
  at_.erase(node);
}

// Returns a copy, so the caller holds nothing inside the map once the lock is released.
std::optional<peer::link::tcp::endpoint> ReachedPeers::at(const fleet::NodeId& node) const {
  std::lock_guard lock(mu_);
  if (auto it = at_.find(node); it != at_.end()) return it->second;
  return std::nullopt;
}

namespace peer_serve {

namespace {

namespace asio = boost::asio;
using msg::control::ControlRep;
using msg::control::ControlReq;
using msg::error::AgentError;
using peer::wire::PeerFrame;
using runtime::Clock;
using runtime::Task;
using S = msg::server::ServerMsg;

Task<> close_after(Clock& clock, Clock::duration limit, peer::link::tcp::socket& socket) {
  // A wait that did not run out must leave the socket open, because the connection goes on to
  // serve its next request.
  if (!co_await runtime::expire_after(clock, limit)) co_return;
  boost::system::error_code ignored;
  socket.close(ignored);
}

// The next request, or nothing when the peer was idle past the limit.
Task<std::optional<base::Result<PeerFrame>>> next_request(peer::link::TlsStream& stream, Clock& clock,
                                                          Clock::duration idle) {
  using namespace asio::experimental::awaitable_operators;
  auto reading = peer::wire::read_frame(stream);
  auto closing = close_after(clock, idle, stream.next_layer());
  // The first branch to finish cancels the other: a frame in time stops the timer, and an expired
  // timer closes the socket under the pending read.
  auto race = std::move(reading) || std::move(closing);
  auto r = co_await std::move(race);
  // Index 0 is the read, which may itself hold an error; an idle timeout is the empty optional
  // instead.
  if (r.index() == 0) co_return std::optional<base::Result<PeerFrame>>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

ControlRep refused(const fleet::NodeId& me, AgentError error) { return ControlRep{ControlRep::Refused{me, std::move(error)}}; }

// A local reply in the control reply's form; an error becomes this node's refusal.
ControlRep from_local(const fleet::NodeId& me, S reply) {
  return std::visit(
      [&](auto&& r) -> ControlRep {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, S::Recipes>) return ControlRep{ControlRep::Recipes{std::move(r.recipes)}};
        if constexpr (std::is_same_v<R, S::Preview>)
          return ControlRep{ControlRep::Previewed{std::move(r.command), std::move(r.unapplied)}};
        if constexpr (std::is_same_v<R, S::Started>)
          return ControlRep{ControlRep::Started{std::move(r.recipe), std::move(r.container), std::move(r.endpoint)}};
        if constexpr (std::is_same_v<R, S::Stopped>) return ControlRep{ControlRep::Stopped{std::move(r.recipe)}};
        if constexpr (std::is_same_v<R, S::Status>) return ControlRep{ControlRep::Status{std::move(r.running)}};
        if constexpr (std::is_same_v<R, S::Stats>)
          return ControlRep{ControlRep::Stats{std::move(r.recipe), std::move(r.stats)}};
        if constexpr (std::is_same_v<R, S::Logs>)
          return ControlRep{ControlRep::Logs{std::move(r.recipe), std::move(r.container), std::move(r.lines), r.running}};
        if constexpr (std::is_same_v<R, S::Error>) return refused(me, std::move(r.error));
        // Reached by any reply kind not matched above, so a new kind needs its own branch or the
        // peer is told not_ready.
        return refused(me, AgentError{AgentError::NotReady{}});
      },
      std::move(reply.v));
}

std::optional<peer::link::tcp::endpoint> endpoint_of(const std::optional<std::string>& text, std::uint16_t port) {
  if (!text) return std::nullopt;
  return peer::control::endpoint_from(*text, port);
}

}  // namespace

base::Result<void, std::string> grant_in(const base::Result<identity::Pins>& pins, const fleet::NodeId& peer,
                                         const fleet::NodeId& me) {
  // Must come first: the lookup below needs pins that were really read, and an unreadable store
  // refuses rather than grants.
  if (!pins.ok()) return base::fail(std::string("this agent's pin store could not be read; refusing control"));
  auto it = pins->find(peer);
  if (it == pins->end()) return base::fail(fmt::format("{} is not paired with this machine", peer.short_form()));
  if (!it->second.controller)
    return base::fail(fmt::format(
        "{} is paired with {} but not granted control of it. Run `corvanectl peer grant-control {}` ON {} to allow it.",
        peer.short_form(), me.short_form(), peer.short_form(), me.short_form()));
  return {};
}

Task<base::Result<void, std::string>> grant_of(const PeerShared& shared, fleet::NodeId peer) {
  auto reading = peer::read_pins(shared.pins, *shared.pool, *shared.clock, shared.limits.pins);
  auto pins = co_await std::move(reading);
  co_return grant_in(pins, peer, shared.identity->node_id());
}

Task<ControlRep> answer_control(const PeerShared& shared, fleet::NodeId peer, ControlReq req) {
  const fleet::NodeId me = shared.identity->node_id();
  auto granting = grant_of(shared, peer);
  // The grant is checked before the service, so an ungranted peer gets ControlRefused even where
  // no control service is bound.
  if (auto granted = co_await std::move(granting); !granted.ok())
    co_return refused(me, AgentError{AgentError::ControlRefused{me, std::move(granted).error()}});
  if (!shared.control) co_return refused(me, AgentError{AgentError::NotReady{}});
  auto acting = shared.control(std::move(req));
  auto reply = co_await std::move(acting);
  co_return from_local(me, std::move(reply));
}

Task<ControlRep> relay_control(const PeerShared& shared, fleet::NodeId peer, fleet::NodeId node, ControlReq req) {
  const fleet::NodeId me = shared.identity->node_id();
  auto refuse = [&](std::string detail) {
    return refused(me, AgentError{AgentError::RelayRefused{node, me, std::move(detail)}});
  };
  // One read serves both the grant and the target's pin.
  auto reading = peer::read_pins(shared.pins, *shared.pool, *shared.clock, shared.limits.pins);
  auto pins = co_await std::move(reading);
  // Also covers a failed read, which grant_in refuses; past this line the pins can be
  // dereferenced.
  if (auto granted = grant_in(pins, peer, me); !granted.ok()) co_return refuse(std::move(granted).error());
  if (!pins->contains(node))
    co_return refuse(fmt::format(
        "{} is not a peer of this agent; a relay only forwards to machines it has itself pinned", node.short_form()));
  auto planned = endpoint_of(shared.fleet->control_address(node, *pins), shared.peer_port);
  if (!planned) co_return refuse(fmt::format("this agent has no known address for {}", node.short_form()));
  // If the plan says port 7000 and the dialler reached the node on 7100, the whole reached
  // endpoint is used, host included. With equal ports the planned address stands, even if the
  // hosts differ.
  peer::link::tcp::endpoint addr = *planned;
  // A target that listens on a port of its own is found where the dialler reaches it.
  if (auto seen = shared.reached->at(node); seen && seen->port() != addr.port()) addr = *seen;

  const peer::control::Outward out{shared.pins, shared.identity, shared.clock, shared.limits.dial};
  // Forwarded as a plain control frame under this node's identity, so the target checks its grant
  // for this node, not for the original caller, and relays no further.
  auto running = peer::control::exchange(out, addr, node, peer::control::control_intro(*shared.fleet),
                                          PeerFrame{PeerFrame::Control{std::move(req)}}, shared.limits.reply);
  auto rep = co_await std::move(running);
  // Only a failed exchange becomes a relay refusal; a refusal by the target is itself a reply and
  // passes through unchanged.
  if (!rep) co_return refuse(rep.error().alternate());
  co_return std::move(rep).value();
}

// Holds its own share of the record, which keeps the references passed to the tasks below valid
// across every suspension. The stream is borrowed and must outlive this task.
Task<> serve_peer(std::shared_ptr<const PeerShared> shared, peer::link::TlsStream& stream, fleet::NodeId peer) {
  for (;;) {
    // The idle limit starts anew for each read, so time spent on answering a request does not
    // count against the peer.
    auto reading = next_request(stream, *shared->clock, shared->limits.idle);
    auto got = co_await std::move(reading);
    // An idle timeout and a failed read end the connection alike.
    if (!got || !*got) co_return;
    PeerFrame frame = std::move(**got);
    std::optional<PeerFrame> answer;
    if (auto* f = std::get_if<PeerFrame::Control>(&frame.v)) {
      auto answering = answer_control(*shared, peer, std::move(f->req));
      ControlRep rep = co_await std::move(answering);
      answer = PeerFrame{PeerFrame::ControlReply{std::move(rep)}};
    } else if (auto* f = std::get_if<PeerFrame::ControlTo>(&frame.v)) {
      auto relaying = relay_control(*shared, peer, f->node, std::move(f->req));
      ControlRep rep = co_await std::move(relaying);
      answer = PeerFrame{PeerFrame::ControlReply{std::move(rep)}};
    } else if (std::holds_alternative<PeerFrame::Bench>(frame.v)) {
      // Closes here instead of falling through, so the rank service is not handed a bench frame.
      if (!shared->bench_service) co_return;
      auto answering = shared->bench_service(shared, stream, peer, std::move(frame));
      answer = co_await std::move(answering);
    } else if (shared->rank_service) {
      // Takes every other frame kind, so the service itself must return nothing for those it does
      // not serve.
      auto answering = shared->rank_service(shared, stream, peer, std::move(frame));
      answer = co_await std::move(answering);
    }
    // Empty when a service declined the frame or no rank service is bound.
    if (!answer) co_return;
    auto writing = peer::wire::write_frame(stream, *answer);
    if (auto sent = co_await std::move(writing); !sent) co_return;
  }
}

}  // namespace peer_serve

}  // namespace agent::daemon
