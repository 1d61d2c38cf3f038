#pragma once
// What the browser-channel benchmarks share: a bare Beast WebSocket echo to measure against,
// the agent's channel served until a signal, and a page's synchronous client.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "agent/browser/guard.hpp"
#include "agent/browser/server.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/spawn.hpp"

namespace benchpage {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline const std::string kToken(64, 'a');
inline const std::string kListNodes = R"({"type":"list_nodes","id":1})";

inline runtime::Task<> echo_connection(tcp::socket socket) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

inline runtime::Task<> echo_server(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto strand = asio::make_strand(acceptor->get_executor());
    auto [ec, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    runtime::spawn(strand, "echo", echo_connection(std::move(socket)));
  }
}

inline runtime::Task<> until(std::shared_ptr<runtime::Signal> stop) { co_await stop->wait(); }

inline runtime::Task<> serve(server::Listener l, std::shared_ptr<const server::ServerState> s,
                             std::shared_ptr<runtime::Signal> stop) {
  // Every argument named: g++ 12 destroys a temporary within a co_await expression twice.
  server::ServeOptions options;
  auto serving = server::serve(std::move(l), std::move(s), until(std::move(stop)), std::move(options));
  (void)co_await std::move(serving);
}

// An echo server on loopback beside the agent, on the same executor; closed by `stop`.
struct Echo {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  explicit Echo(const runtime::Executor& ex)
      : acceptor(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0))),
        port(acceptor->local_endpoint().port()) {
    runtime::spawn(ex, "echo server", echo_server(acceptor));
  }
  void stop() { asio::post(acceptor->get_executor(), [a = acceptor] { a->close(); }); }
};

// A page's side: a synchronous client on its own I/O context.
struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;

  explicit Client(std::uint16_t port) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::origin, std::string(guard::PAGE_ORIGIN));
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  void send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  std::string recv() {
    buffer.consume(buffer.size());
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  std::size_t round_trip(const std::string& text) {
    send(text);
    buffer.consume(buffer.size());
    return ws.read(buffer);
  }
  // Reads until the answer to request `id`; events in between are skipped.
  std::string answer_to(std::uint32_t id) {
    const std::string tag = fmt::format("\"id\":{}", id);
    for (;;) {
      auto got = recv();
      if (got.find(tag) != std::string::npos) return got;
    }
  }
};

// A greeted connection: the welcome read, the hello answered with ready.
inline std::unique_ptr<Client> greeted(std::uint16_t port) {
  auto c = std::make_unique<Client>(port);
  c->recv();
  c->send(R"({"type":"hello","protocol_version":4,"token":")" + kToken + "\"}");
  c->recv();
  return c;
}

}  // namespace benchpage
