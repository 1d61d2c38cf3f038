#pragma once
// One upgraded browser connection: the agent speaks first with `welcome`, then answers the
// page's frames one at a time through the connection's session and, once the page has
// greeted, passes on the fleet events published meanwhile. A reader beside the loop takes
// frames off the socket, so the loop can wait for a frame and an event at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/browser/session/session.hpp"
#include "agent/browser/state.hpp"
#include "agent/browser/websocket.hpp"
#include "agent/runtime/asio.hpp"
#include "base/result.hpp"

namespace server {

// Runs until the page closes, the session refuses it, or the socket fails; reports nothing.
runtime::Task<> serve_socket(WebSocket ws, std::shared_ptr<const ServerState> state);

// A reply to a frame: a message, or one already written (the greeting's `ready`, the same
// bytes for every page).
using Reply = std::variant<ServerMsg, std::shared_ptr<const std::string>>;

// The reply to one text frame: the session's answer to the message it holds, or, when it holds
// no message, the `invalid_message` refusal that ends the session. Nothing once refused.
runtime::Task<std::optional<Reply>> answer_text(session::Session& session, std::string_view text);

// Sends one message as one text frame; fails with the context "sending a reply".
runtime::Task<base::Status> send_reply(WebSocket& ws, const ServerMsg& msg);
runtime::Task<base::Status> send_reply(WebSocket& ws, const Reply& reply);

}  // namespace server
