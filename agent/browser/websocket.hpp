#pragma once
// The socket of an upgraded browser connection, named apart so that the HTTP side can hand
// one over without including the session.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace server {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

}  // namespace server
