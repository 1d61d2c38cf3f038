// The browser channel's own cost, all in one run on loopback: the round trip of a greeted
// `list_nodes` against a bare Beast WebSocket echo of a message of the same size (goal: at
// most twice the echo), then `list_recipes` over the built-in recipes, and the parts of the
// latter without the network: building the inventory and writing the reply.

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/browser/guard.hpp"
#include "agent/browser/server.hpp"
#include "agent/browser/session/inventory.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/spawn.hpp"
#include "protocol/json/codec.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const std::string kToken(64, 'a');
const std::string kListNodes = R"({"type":"list_nodes","id":1})";

runtime::Task<> echo_connection(tcp::socket socket) {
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

runtime::Task<> echo_server(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto strand = asio::make_strand(acceptor->get_executor());
    auto [ec, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    runtime::spawn(strand, "echo", echo_connection(std::move(socket)));
  }
}

runtime::Task<> until(std::shared_ptr<runtime::Signal> stop) { co_await stop->wait(); }

runtime::Task<> serve(server::Listener l, std::shared_ptr<const server::ServerState> s,
                      std::shared_ptr<runtime::Signal> stop) {
  // Every argument named: g++ 12 destroys a temporary within a co_await expression twice.
  server::ServeOptions options;
  auto serving = server::serve(std::move(l), std::move(s), until(std::move(stop)), std::move(options));
  (void)co_await std::move(serving);
}

// The agent's channel and an echo server beside it, on one runtime.
struct Servers {
  runtime::Runtime rt{2};
  std::uint16_t agent_port = 0;
  std::uint16_t echo_port = 0;
  std::shared_ptr<runtime::Signal> stop = std::make_shared<runtime::Signal>(rt.executor());
  std::shared_ptr<tcp::acceptor> echo;

  Servers() {
    auto listener = server::bind(rt.executor(), 0);
    agent_port = listener->local_endpoint().port();
    auto state = std::make_shared<server::ServerState>(server::ServerState{
        .registries = std::make_shared<const registry::RegistrySet>(),
        .token = kToken,
        .events = runtime::Broadcast<server::ServerMsg>::make(256),
        .port = agent_port,
        .blocking = rt.blocking(),
    });
    runtime::spawn(rt.executor(), "agent", serve(std::move(*listener), state, stop));
    echo = std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    echo_port = echo->local_endpoint().port();
    runtime::spawn(rt.executor(), "echo server", echo_server(echo));
  }
  ~Servers() {
    stop->notify();
    asio::post(echo->get_executor(), [e = echo] { e->close(); });
    rt.shutdown();
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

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
  std::size_t round_trip(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
    buffer.consume(buffer.size());
    return ws.read(buffer);
  }
  std::string recv() {
    buffer.consume(buffer.size());
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
};

// A greeted connection: the welcome read, the hello answered with ready.
std::unique_ptr<Client> greeted() {
  auto c = std::make_unique<Client>(servers().agent_port);
  c->recv();
  c->round_trip(R"({"type":"hello","protocol_version":4,"token":")" + kToken + "\"}");
  return c;
}

void BM_BareEchoSameSize(benchmark::State& st) {
  Client c(servers().echo_port);
  const std::string same(kListNodes.size(), 'x');
  for (auto _ : st) benchmark::DoNotOptimize(c.round_trip(same));
}
BENCHMARK(BM_BareEchoSameSize)->UseRealTime();

void BM_GreetedListNodes(benchmark::State& st) {
  auto c = greeted();
  for (auto _ : st) benchmark::DoNotOptimize(c->round_trip(kListNodes));
}
BENCHMARK(BM_GreetedListNodes)->UseRealTime();

void BM_GreetedListRecipesBuiltin(benchmark::State& st) {
  auto c = greeted();
  std::size_t bytes = 0;
  for (auto _ : st) bytes = c->round_trip(R"({"type":"list_recipes","id":1})");
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GreetedListRecipesBuiltin)->UseRealTime();

// Where list_recipes spends its time: listing, then parsing and checking each recipe...
void BM_InventoryBuiltin(benchmark::State& st) {
  registry::RegistrySet set;
  for (auto _ : st) benchmark::DoNotOptimize(session::recipe_infos(set, set.list()));
}
BENCHMARK(BM_InventoryBuiltin);

void BM_ListingBuiltin(benchmark::State& st) {
  registry::RegistrySet set;
  for (auto _ : st) benchmark::DoNotOptimize(set.list());
}
BENCHMARK(BM_ListingBuiltin);

// ...and writing the reply.
void BM_WriteRecipesReply(benchmark::State& st) {
  registry::RegistrySet set;
  using M = msg::server::ServerMsg;
  M reply{M::Recipes{1, session::recipe_infos(set, set.list()), std::nullopt, std::nullopt}};
  for (auto _ : st) {
    std::string out;
    out.reserve(128);
    reply.serialize(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteRecipesReply);

}  // namespace
