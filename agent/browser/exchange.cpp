/*
 * Takes a fresh connection through one HTTP request and ends in either an upgraded WebSocket or
 * nothing. The request is tested in a fixed order: path, method, peer address, handshake headers,
 * then the Host and Origin guard, and the first test that fails picks the answer. Plain refusals
 * are written here and end the sending side, while a malformed handshake is left to the WebSocket
 * layer to reject. The request is a local of the coroutine, so it outlives the views and
 * references that the later steps take of it.
 */
#include "agent/browser/exchange.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include "agent/browser/guard.hpp"

namespace server {

namespace asio = runtime::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using runtime::Task;

namespace {

// The largest message a page may send; the WebSocket layer fails the connection beyond it.
constexpr std::size_t kMaxMessage = 65'536;
// A request for `/ws` carries no body; this much is read of one before it is refused.
constexpr std::size_t kMaxBody = 16 * 1024;

}  // namespace

bool opening_handshake(const Request& req) {
  if (req.version() != 11 || req.method() != http::verb::get) return false;
  // Matches one token of a comma-separated list without regard to case, so `Connection:
  // keep-alive, Upgrade` passes.
  auto has_token = [&req](http::field f, std::string_view token) {
    auto it = req.find(f);
    return it != req.end() && http::token_list{it->value()}.exists(token);
  };
  if (!has_token(http::field::connection, "upgrade") || !has_token(http::field::upgrade, "websocket")) return false;
  auto key = req.find(http::field::sec_websocket_key);
  // The longest key the WebSocket layer takes: 16 bytes in base64.
  if (key == req.end() || key->value().size() > 24) return false;
  auto version = req.find(http::field::sec_websocket_version);
  return version != req.end() && version->value() == "13";
}

// The peer address is tested before any header. A header holding an unusable byte reaches the
// guard as absent, so such an Origin is refused as "no Origin header".
std::optional<std::string> refusal(const asio::ip::address& peer, const Request& req, const ServerState& state) {
  if (!guard::is_loopback(peer)) return std::string("not a loopback connection");
  auto first = [&req](http::field f) -> std::optional<std::string_view> {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return guard::usable(std::string_view(it->value().data(), it->value().size()));
  };
  if (auto r = guard::check(first(http::field::origin), first(http::field::host), state.port, state.dev_origins))
    return guard::to_string(*r);
  return std::nullopt;
}

Task<> answer(tcp::socket& stream, http::status status, std::string body, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  res.keep_alive(false);
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  (void)n;
  // Closing only the sending half lets the page read the whole answer up to the end of the stream.
  if (!ec) stream.shutdown(tcp::socket::shutdown_send, ec);
}

Task<std::optional<WebSocket>> exchange(tcp::socket& stream, const ServerState& state) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  // A page that left, a malformed request or a body over the limit ends here without an answer.
  if (ec) co_return std::nullopt;
  Request req = parser.release();
  std::string_view target(req.target().data(), req.target().size());
  // The query is cut off first: `/ws?a=1` matches, `/ws/` does not. With no `?`, `find` gives
  // `npos` and the whole target is compared.
  if (target.substr(0, target.find('?')) != "/ws") {
    co_await answer(stream, http::status::not_found, "not found", req.version());
    co_return std::nullopt;
  }
  if (req.method() != http::verb::get) {
    co_await answer(stream, http::status::method_not_allowed, "method not allowed", req.version());
    co_return std::nullopt;
  }
  boost::system::error_code peer_ec;
  auto peer = stream.remote_endpoint(peer_ec);
  if (peer_ec) {
    co_await answer(stream, http::status::internal_server_error, "internal server error", req.version());
    co_return std::nullopt;
  }
  // Runs before the guard, so a bad handshake gets the layer's own rejection instead of a 403,
  // whatever its Origin.
  if (!opening_handshake(req)) {
    // Answered by the WebSocket layer itself, which refuses it.
    auto refusing = upgrade(stream, req, kMaxMessage);
    (void)co_await std::move(refusing);
    // The result of the upgrade is dropped, so this path never yields a socket.
    co_return std::nullopt;
  }
  if (auto why = refusal(peer.address(), req, state)) {
    co_await answer(stream, http::status::forbidden, std::move(*why), req.version());
    co_return std::nullopt;
  }
  auto upgrading = upgrade(stream, req, kMaxMessage);
  auto upgraded = co_await std::move(upgrading);
  co_return upgraded;
}

}  // namespace server
