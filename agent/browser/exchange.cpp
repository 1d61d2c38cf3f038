#include "agent/browser/exchange.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/browser/server.hpp"

namespace server {

namespace asio = runtime::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using runtime::Task;

namespace {

// The largest message a page may send; the WebSocket layer fails the connection beyond it.
constexpr std::size_t kMaxMessage = 65'536;
// A request for `/ws` carries no body; this much is read of one before it is refused.
constexpr std::size_t kMaxBody = 16 * 1024;

}  // namespace

Task<std::optional<WebSocket>> exchange(beast::tcp_stream& stream, const ServerState& state) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::nullopt;
  Request req = parser.release();
  std::string_view target(req.target().data(), req.target().size());
  if (target.substr(0, target.find('?')) != "/ws") {
    co_await answer(stream, http::status::not_found, "not found", req.version());
    co_return std::nullopt;
  }
  if (req.method() != http::verb::get) {
    co_await answer(stream, http::status::method_not_allowed, "method not allowed", req.version());
    co_return std::nullopt;
  }
  boost::system::error_code peer_ec;
  auto peer = stream.socket().remote_endpoint(peer_ec);
  if (peer_ec) {
    co_await answer(stream, http::status::internal_server_error, "internal server error", req.version());
    co_return std::nullopt;
  }
  if (!opening_handshake(req)) {
    // Answered by the WebSocket layer itself, which refuses it.
    WebSocket ws(std::move(stream));
    (void)co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  }
  if (auto why = refusal(peer.address(), req, state)) {
    co_await answer(stream, http::status::forbidden, std::move(*why), req.version());
    co_return std::nullopt;
  }
  WebSocket ws(std::move(stream));
  ws.read_message_max(kMaxMessage);
  auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return std::nullopt;  // the page went away during the switch
  co_return std::optional<WebSocket>(std::move(ws));
}

}  // namespace server
