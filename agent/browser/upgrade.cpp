/*
 * Answers an upgrade request that was already read from a TCP socket and gives back the open
 * WebSocket, or nothing when the handshake fails.
 */
#include "agent/browser/exchange.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/websocket.hpp>

namespace server {

namespace asio = runtime::asio;

runtime::Task<std::optional<WebSocket>> upgrade(asio::ip::tcp::socket& stream, const Request& req,
                                                std::size_t max_message) {
  // Takes the caller's socket for good: after a failed handshake it is closed with `ws`.
  WebSocket ws(std::move(stream));
  ws.read_message_max(max_message);
  auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;  // refused, or the page went away during the switch
  co_return std::optional<WebSocket>(std::move(ws));
}

}  // namespace server
