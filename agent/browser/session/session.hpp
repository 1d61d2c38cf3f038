#pragma once
// One browser connection's session: it insists on a greeting (the browser protocol and the
// token) before anything else is served, then routes every message to the operation that
// answers it. Every failure is a reply; the session never fails as a whole.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/browser/state.hpp"
#include "agent/fleet/pairing.hpp"
#include "agent/runtime/asio.hpp"
#include "protocol/msg.hpp"
#include "protocol/msg/server.hpp"

namespace session {

using msg::ClientMsg;
using msg::server::ServerMsg;

// The only browser protocol this agent speaks.
inline constexpr std::uint32_t BROWSER_PROTOCOL = 4;

enum class Greeting { New, Greeted, Refused };

// The words of a pairing are only worth confirming this long after the exchange.
inline constexpr std::chrono::seconds kConfirmWithin{600};

// A completed pairing exchange that the person has not yet confirmed or rejected. Nothing
// is trusted until they confirm it, on this connection.
struct PendingExchange {
  ::fleet::PendingPairing peer;
  runtime::Clock::time_point deadline;
};

struct Session {
  explicit Session(std::shared_ptr<const server::ServerState> state) : state(std::move(state)) {}

  std::shared_ptr<const server::ServerState> state;
  Greeting greeting = Greeting::New;
  // Keys of denied settings the page tried to set; the connection prints and empties it.
  std::vector<std::string> denied_keys;
  // At most one; replaced by every pairing, taken by every confirmation or rejection.
  std::optional<PendingExchange> pending;

  // The reply to one message: one, or none once the session is refused.
  runtime::Task<std::optional<ServerMsg>> handle(ClientMsg msg);
  // Checks the protocol version and the token (in constant time) and sets `greeting`.
  runtime::Task<ServerMsg> hello(std::uint32_t protocol_version, const std::string& token);
  // `hello` without the `ready`: the refusal, or nothing once greeted.
  std::optional<ServerMsg> admit(std::uint32_t protocol_version, const std::string& token);
  // The `ready` of `hello` as the page receives it. Without a remote registry nothing in it
  // can change while the agent runs, so it is written once per recipe tree and node, not
  // for every page that greets.
  runtime::Task<std::shared_ptr<const std::string>> ready_text() const;
  // Every recipe of the registries that resolves, in listing order.
  runtime::Task<std::vector<msg::RecipeInfo>> inventory() const;
  // The `ready` that tells a greeted page of `recipes`.
  ServerMsg ready(std::vector<msg::RecipeInfo> recipes) const;
};

// An `error` that belongs to no request: greeting refusals, unreadable frames, "already greeted".
ServerMsg unaddressed(msg::error::AgentError error);
// An `error` answering the request `id`.
ServerMsg error_for(std::uint32_t id, msg::error::AgentError error);

}  // namespace session
