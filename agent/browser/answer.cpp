/*
 * Sends one plain-text HTTP response and then closes the sending direction, so the connection
 * carries no further response.
 */
#include "agent/browser/exchange.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace server {

namespace asio = runtime::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

runtime::Task<> answer(beast::tcp_stream& stream, http::status status, std::string body, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  res.keep_alive(false);
  res.body() = std::move(body);
  // Must follow the body, since the Content-Length is worked out from it.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  (void)n;
  // Only sending ends here; the socket can still be read. An error is dropped.
  if (!ec) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace server
