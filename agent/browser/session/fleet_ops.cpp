// The fleet and pairing operations. A pairing is two steps: the exchange proves both sides
// typed the same code and yields the words, and only the person's confirmation on this
// connection, in time and for the same machine, pins the other machine. Listing samples
// this node's vitals and pinning writes `peers.json`: both go to the blocking pool with a
// limit, never onto the connection's I/O worker.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agent/browser/session/ops.hpp"
#include "agent/pairing/code.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/log.hpp"
#include "core/ports.hpp"

namespace session::ops {

namespace {

using E = msg::error::AgentError;
using S = ServerMsg;
using ::fleet::LinkClass;
using ::fleet::node::NodeDescriptor;

// A listing waits on `nvidia-smi`, `docker` and the disk; a pin write on the pin file's lock.
constexpr std::chrono::seconds kListLimit{30};
constexpr std::chrono::seconds kPinLimit{30};

// The code as the fleet takes it: the 8 digits, when the person typed them grouped as the
// other machine shows them; anything else as typed, for the fleet to refuse.
std::string as_digits(const std::string& typed) { return pairing::typed_code(typed).value_or(typed); }

// The error's own text and each of its causes, joined by ": ".
std::string full_text(const base::Error& e) { return fmt::format("{:#}", e); }

// Runs `job` on the blocking pool within `limit`.
template <class F>
Task<base::Result<std::invoke_result_t<F&>>> blocking(const server::ServerState& state, std::string what,
                                                      std::chrono::seconds limit, F job) {
  auto got = co_await state.blocking.run_for(*state.clock, std::move(what), limit, std::move(job));
  co_return got;
}

Task<base::Result<std::vector<NodeDescriptor>>> listing(const Session& s) {
  auto fleet = s.state->fleet;
  if (!fleet) co_return std::vector<NodeDescriptor>{};
  // Mostly the pins are known unchanged and the listing is made here, without a hop.
  if (auto rows = fleet->nodes_now()) co_return std::move(*rows);
  auto job = [fleet] { return fleet->nodes(); };
  auto rows = co_await blocking(*s.state, "listing the fleet", kListLimit, std::move(job));
  co_return rows;
}

Task<ServerMsg> nodes_reply(Session& s, std::uint32_t id) {
  auto rows = co_await listing(s);
  if (!rows.ok()) {
    runtime::sayf("could not list the fleet: {:#}", rows.error());
    co_return error_for(id, E{E::NotReady{}});
  }
  co_return S{S::Nodes{id, std::move(*rows)}};
}

int join_rank(LinkClass c) {
  switch (c) {
    case LinkClass::InfiniBand: return 0;
    case LinkClass::Roce: return 1;
    case LinkClass::Ethernet: return 2;
    case LinkClass::Wireless: return 3;
    case LinkClass::Unverified: return 4;
    case LinkClass::Virtual:
    case LinkClass::Loopback: break;
  }
  return -1;
}

// This node's addresses a far machine could dial, best link first: never a loopback or a
// virtual one, which would send the joiner to itself or nowhere.
std::vector<std::string> join_addresses(const std::vector<NodeDescriptor>& rows) {
  auto own = std::find_if(rows.begin(), rows.end(), [](const NodeDescriptor& r) { return r.is_local; });
  if (own == rows.end()) return {};
  std::vector<::fleet::NodeAddress> usable;
  for (const auto& a : own->addresses)
    if (join_rank(a.class_) >= 0) usable.push_back(a);
  std::stable_sort(usable.begin(), usable.end(),
                   [](const auto& a, const auto& b) { return join_rank(a.class_) < join_rank(b.class_); });
  std::vector<std::string> out;
  for (const auto& a : usable) out.push_back(a.addr);
  return out;
}

void hold(Session& s, ::fleet::PendingPairing peer) {
  s.pending = PendingExchange{std::move(peer), s.state->clock->now() + kConfirmWithin};
}

}  // namespace

Task<ServerMsg> local(Session& s, const M::ListNodes& m) {
  auto reply = co_await nodes_reply(s, m.id);
  co_return reply;
}

Task<ServerMsg> local(Session& s, const M::WatchFleet& m) {
  auto reply = co_await nodes_reply(s, m.id);
  co_return reply;
}

Task<ServerMsg> local(Session& s, const M::PairPeer& m) {
  auto fleet = s.state->fleet;
  if (!fleet) co_return error_for(m.id, E{E::NotReady{}});
  auto exchange = fleet->pair(m.node, as_digits(m.code));
  auto got = co_await std::move(exchange);
  if (!got.ok()) {
    s.pending.reset();
    co_return S{S::PairResult{m.id, m.node, false, std::nullopt, full_text(got.error())}};
  }
  auto words = got->words;
  hold(s, std::move(*got));
  co_return S{S::PairResult{m.id, m.node, true, std::move(words), ""}};
}

Task<ServerMsg> local(Session& s, const M::PairPeerAt& m) {
  auto fleet = s.state->fleet;
  if (!fleet) co_return error_for(m.id, E{E::NotReady{}});
  auto exchange = fleet->pair_at(m.target, as_digits(m.code));
  auto got = co_await std::move(exchange);
  if (!got.ok()) {
    s.pending.reset();
    co_return S{S::PairAtResult{m.id, std::nullopt, "", "", false, std::nullopt, full_text(got.error())}};
  }
  S::PairAtResult reply{m.id, got->node, got->name, got->address, true, got->words, ""};
  hold(s, std::move(*got));
  co_return S{std::move(reply)};
}

Task<ServerMsg> local(Session& s, const M::ConfirmPairing& m) {
  auto pending = std::exchange(s.pending, std::nullopt);
  auto refused = [&](std::string detail) { return S{S::PairDecision{m.id, m.node, false, std::move(detail)}}; };
  if (!pending)
    co_return refused(
        "there is no exchange waiting on this connection. Pair again \u2014 the words are only meaningful for the "
        "exchange that produced them.");
  if (m.node != pending->peer.node)
    co_return refused("that is not the machine this connection just paired with. Nothing was trusted.");
  if (!(s.state->clock->now() < pending->deadline)) co_return refused("those words are too old to act on. Pair again.");
  auto fleet = s.state->fleet;
  if (!fleet) co_return error_for(m.id, E{E::NotReady{}});

  auto job = [fleet, peer = pending->peer, control = m.allow_control] { return fleet->trust(peer, control); };
  auto written = co_await blocking(*s.state, "writing the pin", kPinLimit, std::move(job));
  base::Status pinned = written.ok() ? std::move(*written) : base::Status(base::fail(std::move(written).error()));
  if (!pinned.ok())
    co_return refused(fmt::format("the exchange completed but the pin could not be written: {}. This machine does not "
                                  "trust {} \u2014 pair again once that is fixed.",
                                  pinned.error(), m.node.short_form()));
  co_return S{S::PairDecision{m.id, m.node, true, ""}};
}

Task<ServerMsg> local(Session& s, const M::RejectPairing& m) {
  bool was_pending = std::exchange(s.pending, std::nullopt).has_value();
  co_return S{S::PairDecision{m.id, m.node, false,
                              was_pending ? "" : "there was no exchange waiting; nothing was trusted."}};
}

Task<ServerMsg> local(Session& s, const M::MintJoinCode& m) {
  auto window = s.state->join_window;
  if (!window) co_return error_for(m.id, E{E::NotReady{}});
  if (!s.state->peer_accepting || s.state->peer_accepting->get() == 0)
    runtime::sayf(
        "warning: minting a join code while this machine's peer channel is not accepting on {}. Until it is, nothing "
        "can complete this join \u2014 the far machine will see \"Connection refused\".",
        ports::kPeer);
  std::string code;
  try {
    code = window->mint(m.allow_control);
  } catch (const std::exception&) {
    co_return error_for(m.id, E{E::NotReady{}});
  }
  auto rows = co_await listing(s);
  auto addresses = rows.ok() ? join_addresses(*rows) : std::vector<std::string>{};
  co_return S{S::JoinInvitation{m.id, std::move(code), std::move(addresses), joining::JOIN_WINDOW_SECS}};
}

Task<ServerMsg> local(Session& s, const M::RevokeJoinCode& m) {
  if (auto window = s.state->join_window) window->revoke();
  co_return S{S::JoinInvitation{m.id, std::nullopt, {}, 0}};
}

Task<ServerMsg> local(Session& s, const M::UnpairPeer& m) {
  auto fleet = s.state->fleet;
  if (!fleet) co_return error_for(m.id, E{E::NotReady{}});
  auto job = [fleet, node = m.node] { return fleet->unpair(node); };
  auto removed = co_await blocking(*s.state, "removing the pin", kPinLimit, std::move(job));
  base::Result<bool> outcome = removed.ok() ? std::move(*removed) : base::Result<bool>(base::fail(std::move(removed).error()));
  if (!outcome.ok()) co_return error_for(m.id, E{E::InvalidMessage{full_text(outcome.error())}});
  co_return S{S::PairDecision{m.id, m.node, false, *outcome ? "" : "that node was not paired"}};
}

}  // namespace session::ops
