#pragma once
// The socket of an upgraded browser connection, named apart so that the HTTP side can hand
// one over without including the session.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace server {

// Straight over the socket: every deadline is the runtime's or the WebSocket layer's own, and
// Beast's timed stream under it doubled what each unit that touches the socket compiles.
using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

}  // namespace server
