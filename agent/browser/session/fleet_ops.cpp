// The fleet and pairing operations. This build has no fleet view and no join window: the
// node list is empty, nothing can be paired, so nothing is ever waiting to be confirmed.

#include "agent/browser/session/ops.hpp"

namespace session::ops {

namespace {

using E = msg::error::AgentError;
using S = ServerMsg;

S no_nodes(std::uint32_t id) { return S{S::Nodes{id, {}}}; }

}  // namespace

Task<ServerMsg> local(Session&, const M::ListNodes& m) { co_return no_nodes(m.id); }
Task<ServerMsg> local(Session&, const M::WatchFleet& m) { co_return no_nodes(m.id); }
Task<ServerMsg> local(Session&, const M::PairPeer& m) { co_return error_for(m.id, E{E::NotReady{}}); }
Task<ServerMsg> local(Session&, const M::PairPeerAt& m) { co_return error_for(m.id, E{E::NotReady{}}); }
Task<ServerMsg> local(Session&, const M::MintJoinCode& m) { co_return error_for(m.id, E{E::NotReady{}}); }

Task<ServerMsg> local(Session&, const M::ConfirmPairing& m) {
  co_return S{S::PairDecision{m.id, m.node, false,
                              "there is no exchange waiting on this connection. Pair again \u2014 the words are only "
                              "meaningful for the exchange that produced them."}};
}

Task<ServerMsg> local(Session&, const M::RejectPairing& m) {
  co_return S{S::PairDecision{m.id, m.node, false, "there was no exchange waiting; nothing was trusted."}};
}

Task<ServerMsg> local(Session&, const M::RevokeJoinCode& m) {
  co_return S{S::JoinInvitation{m.id, std::nullopt, {}, 0}};
}

Task<ServerMsg> local(Session&, const M::UnpairPeer& m) { co_return error_for(m.id, E{E::NotReady{}}); }

}  // namespace session::ops
