#pragma once
// The HTTP side of a browser connection: one request read and answered with a refusal, the
// WebSocket layer's rejection, or the switch to the WebSocket protocol. The switch is a unit
// of its own (upgrade.cpp): Beast's accepting alone takes longer to compile than the rest.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agent/browser/state.hpp"
#include "agent/browser/websocket.hpp"
#include "agent/runtime/asio.hpp"

namespace server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// Whether the WebSocket layer would accept the request as an opening handshake, Host aside
// (the guard answers for Host).
bool opening_handshake(const Request& req);

// The answer to a request for `/ws` that is not upgraded: a 403 with the reason, or nothing
// when the connection may be upgraded.
std::optional<std::string> refusal(const boost::asio::ip::address& peer, const Request& req,
                                   const ServerState& state);

// Reads one request and answers it. Gives the upgraded socket when the page may have it.
runtime::Task<std::optional<WebSocket>> exchange(boost::asio::ip::tcp::socket& stream, const ServerState& state);

// Hands the connection to the WebSocket layer, which answers the opening handshake in `req`
// itself. Gives the socket, taking messages up to `max_message` bytes, when the switch is
// made; nothing when the layer refused the request or the page went away meanwhile.
runtime::Task<std::optional<WebSocket>> upgrade(boost::asio::ip::tcp::socket& stream, const Request& req,
                                                std::size_t max_message);

// Answers `status` with `body` as plain text, then ends the sending side.
runtime::Task<> answer(boost::asio::ip::tcp::socket& stream, boost::beast::http::status status, std::string body,
                       unsigned version);

}  // namespace server
