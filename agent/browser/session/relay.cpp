// Requests for other machines: a greeted request whose `on` names another node becomes a
// control request for the control relay, and the relay's answer becomes the message the page
// would have received had it asked this machine, marked with where it came from.

#include <fmt/format.h>

#include "agent/browser/session/ops.hpp"
#include "agent/browser/session/remote.hpp"

namespace session {

namespace remote {

namespace {

using Q = ControlReq;
using P = ControlRep;
using S = msg::server::ServerMsg;
using M = msg::ClientMsg;

// An empty `on` means the request is for this machine, so there is nothing to relay and req is
// discarded.
template <class R>
std::optional<std::pair<::fleet::NodeId, ControlReq>> with(const std::optional<::fleet::NodeId>& on, R req) {
  if (!on) return std::nullopt;
  return std::pair{*on, ControlReq{std::move(req)}};
}

}  // namespace

// Gives nothing both for a kind that cannot be relayed and for one that names no node. A message
// that gains an `on` field needs a line here as well: relay_target would find its node, but relay
// would get nothing from this function and leave the request to be served locally. The request id
// is left out and put back by rep_to_msg.
std::optional<std::pair<::fleet::NodeId, ControlReq>> as_remote(const msg::ClientMsg& m) {
  if (const auto* r = std::get_if<M::ListRecipes>(&m.v)) return with(r->on, Q::ListRecipes{});
  if (const auto* r = std::get_if<M::Preview>(&m.v)) return with(r->on, Q::Preview{r->recipe, r->settings});
  if (const auto* r = std::get_if<M::Launch>(&m.v)) return with(r->on, Q::Launch{r->recipe, r->settings});
  if (const auto* r = std::get_if<M::Stop>(&m.v)) return with(r->on, Q::Stop{r->recipe});
  if (const auto* r = std::get_if<M::Status>(&m.v)) return with(r->on, Q::Status{});
  if (const auto* r = std::get_if<M::LaunchStats>(&m.v)) return with(r->on, Q::Stats{r->recipe});
  if (const auto* r = std::get_if<M::LaunchLogs>(&m.v)) return with(r->on, Q::Logs{r->recipe, r->lines});
  return std::nullopt;
}

// Checks run in a fixed order: a refusal is passed on first, then the reply must answer the
// request that was sent, and only then is it converted. A reply that fails the second check
// becomes an invalid_message error, so the page does not receive an answer of the wrong kind.
S rep_to_msg(std::uint32_t id, const ::fleet::NodeId& target, const std::optional<::fleet::NodeId>& via,
             const ControlReq& req, ControlRep rep) {
  const std::optional<::fleet::NodeId> on = target;
  // The other machine's error is kept as it is, under the page's request id; an error reply has no
  // place for `on` or `via`.
  if (auto* refused = std::get_if<P::Refused>(&rep.v)) return S{S::Error{id, std::move(refused->error)}};
  if (rep.answers(req)) {
    // For each reply type only the matching branch is compiled in. A reply kind added without a
    // branch still compiles and falls through to the not_ready error at the end.
    return std::visit(
        [&](auto&& r) -> S {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, P::Recipes>) return S{S::Recipes{id, std::move(r.recipes), on, via}};
          if constexpr (std::is_same_v<R, P::Previewed>)
            return S{S::Preview{id, std::move(r.command), std::move(r.unapplied), on, via}};
          if constexpr (std::is_same_v<R, P::Started>)
            return S{S::Started{id, std::move(r.recipe), std::move(r.container), std::move(r.endpoint), on, via}};
          if constexpr (std::is_same_v<R, P::Stopped>) return S{S::Stopped{id, std::move(r.recipe), on, via}};
          if constexpr (std::is_same_v<R, P::Status>) return S{S::Status{id, std::move(r.running), on, via}};
          if constexpr (std::is_same_v<R, P::Stats>) return S{S::Stats{id, std::move(r.recipe), std::move(r.stats), on, via}};
          if constexpr (std::is_same_v<R, P::Logs>)
            return S{S::Logs{id, std::move(r.recipe), std::move(r.container), std::move(r.lines), r.running, on, via}};
          // Refused was taken above.
          return S{S::Error{id, AgentError{AgentError::NotReady{}}}};
        },
        std::move(rep.v));
  }
  // rep is still whole here, because it is moved from only inside the branch above, which returns.
  std::string shown;
  rep.fmt(shown);
  return S{S::Error{id, AgentError{AgentError::InvalidMessage{fmt::format(
                            "the answer relayed for {} did not match the request: {}", target.short_form(), shown)}}}};
}

}  // namespace remote

namespace ops {

namespace {

// Without a fleet no node counts as local, so even this machine's own id is then treated as
// another machine.
bool is_local_node(const Session& s, const ::fleet::NodeId& node) {
  return s.state->fleet && s.state->fleet->is_local(node);
}

// Message kinds without an id field give 0.
std::uint32_t id_of(const ClientMsg& m) {
  return std::visit(
      [](const auto& r) -> std::uint32_t {
        if constexpr (requires { r.id; })
          return r.id;
        else
          return 0;
      },
      m.v);
}

}  // namespace

// Exactly the seven requests that may be served elsewhere carry `on`.
std::optional<::fleet::NodeId> relay_target(const ClientMsg& m) {
  // A request that has the field but left it empty gives nothing too, the same as a kind without
  // it.
  return std::visit(
      [](const auto& r) -> std::optional<::fleet::NodeId> {
        if constexpr (requires { r.on; })
          return r.on;
        else
          return std::nullopt;
      },
      m.v);
}

// An empty result tells the caller to serve the request here; a failure to relay is returned as an
// error message instead. The target is read again after the wait, so the caller must keep it alive
// until the task ends.
Task<std::optional<ServerMsg>> relay(Session& s, const ClientMsg& m, const ::fleet::NodeId& target) {
  using E = msg::error::AgentError;
  auto remote = remote::as_remote(m);
  if (!remote) co_return std::nullopt;
  // Comes before the relay is looked for, so a request naming this machine is still served when
  // there is no relay.
  if (is_local_node(s, target)) co_return std::nullopt;
  const std::uint32_t id = id_of(m);
  if (!s.state->relay)
    co_return error_for(id, E{E::NotRoutable{target, "this agent has no way to reach other machines"}});
  // The relay outlives the wait: the state holds it for the connection.
  auto relay = s.state->relay;
  // The request is not moved from, because rep_to_msg needs it afterwards to check that the answer
  // fits.
  auto sent = relay->control(target, remote->second);
  auto answered = co_await std::move(sent);
  // This is a failure of the relaying itself; a refusal by the other machine arrives as an
  // ordinary reply and is handled in rep_to_msg.
  if (!answered.ok()) co_return error_for(id, std::move(answered).error());
  auto relayed = std::move(answered).value();
  co_return remote::rep_to_msg(id, target, relayed.via, remote->second, std::move(relayed.rep));
}

}  // namespace ops

}  // namespace session
