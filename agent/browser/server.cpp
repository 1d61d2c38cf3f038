#include "agent/browser/server.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "agent/browser/connection.hpp"
#include "agent/browser/exchange.hpp"
#include "agent/runtime/deadline.hpp"
#include "agent/runtime/heap.hpp"
#include "agent/runtime/interrupt.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/sockets.hpp"
#include "agent/runtime/spawn.hpp"
#include "agent/runtime/watch.hpp"
#include "core/io/fs.hpp"

namespace server {

namespace asio = runtime::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using runtime::Task;

base::Result<Listener> bind(const runtime::Executor& ex, std::uint16_t port) {
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  auto fail = [&](const boost::system::error_code& ec) {
    return base::fail(io::fs::os_error(ec.value())
                          .context(fmt::format(
                              "could not bind {}:{} \u2014 an agent is already listening there.\n"
                              "  If you meant to upgrade it, `corvanectl agent install` now replaces\n"
                              "  a running service in place. If you started one by hand, stop that\n"
                              "  process first, or pass `--port` to run a second one alongside it.",
                              at.address().to_string(), at.port())));
  };
  Listener listener(ex);
  boost::system::error_code ec;
  if (ec = runtime::open_cloexec(listener, at.protocol()); ec) return fail(ec);
  // Lets a restarted agent bind while old connections linger in TIME_WAIT; a live
  // listener on the port still refuses the bind.
  if (listener.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec);
  if (listener.bind(at, ec); ec) return fail(ec);
  if (listener.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  (void)listener.local_endpoint(ec);
  if (ec) return base::fail(io::fs::os_error(ec.value()));
  return listener;
}

namespace {

// Counts the HTTP exchanges still being answered.
struct Inflight {
  runtime::Watch<std::size_t>::Sender count = runtime::Watch<std::size_t>::make(0);
  std::mutex mu;
  std::size_t n = 0;
  void add(int d) {
    std::lock_guard lock(mu);
    n = static_cast<std::size_t>(static_cast<long>(n) + d);
    count.send(n);
  }
};

// Counted by the accept loop before the task starts, so that a stop right after an accept
// still waits for it.
struct Marked {
  std::shared_ptr<Inflight> i;
  explicit Marked(std::shared_ptr<Inflight> in) : i(std::move(in)) {}
  Marked(const Marked&) = delete;
  ~Marked() { release(); }
  void release() {
    if (i) i->add(-1);
    i.reset();
  }
};

// The page's session, holding its share of the heap's tide to the end.
Task<> session([[maybe_unused]] runtime::HeapTide tide, WebSocket ws, std::shared_ptr<const ServerState> state) {
  co_await serve_socket(std::move(ws), std::move(state));
}

// The HTTP exchange within the limit; nothing when it failed or ran out of time. On the agent's
// own clock the limit is a timer beside this task that closes the socket when it fires, and
// the exchange runs as this task's own steps, not as one side of a race of two tasks spawned
// for each page; the tests' clocks race.
Task<std::optional<WebSocket>> exchange_within(tcp::socket& socket, const ServerState& state,
                                               const ServeOptions& options) {
  if (!dynamic_cast<runtime::StdClock*>(options.clock.get())) {
    auto raced = co_await runtime::with_deadline(*options.clock, exchange(socket, state), options.exchange_limit);
    if (!raced) co_return std::nullopt;
    co_return std::move(*raced);
  }
  asio::steady_timer limit(socket.get_executor(), options.exchange_limit);
  // The timer's handler shares the socket's strand; once the exchange is over it touches
  // nothing, even when it had already fired.
  auto over = std::make_shared<bool>(false);
  limit.async_wait([&socket, over](const boost::system::error_code& ec) {
    if (ec || *over) return;
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto upgraded = co_await exchange(socket, state);
  *over = true;
  limit.cancel();
  co_return std::move(upgraded);
}

Task<> connection(tcp::socket socket, std::shared_ptr<const ServerState> state, std::shared_ptr<Inflight> inflight,
                  ServeOptions options) {
  runtime::HeapTide tide;
  Marked marked(std::move(inflight));
  auto upgraded = co_await exchange_within(socket, *state, options);
  if (!upgraded) co_return;
  // From here the connection is the page's: shutdown does not wait for it.
  marked.release();
  WebSocket ws = std::move(*upgraded);
  // The close handshake is bounded; an open connection has no idle limit and gets no pings.
  ws.set_option(websocket::stream_base::timeout{options.exchange_limit, websocket::stream_base::none(), false});
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn(ex, "browser session", session(std::move(tide), std::move(ws), std::move(state)));
}

Task<> accept_loop(Listener& listener, std::shared_ptr<const ServerState> state, std::shared_ptr<Inflight> inflight,
                   ServeOptions options) {
  auto ex = listener.get_executor();
  for (;;) {
    // Each connection lives on one worker, the next in turn, for its life: its socket and its
    // task share a strand there, and a request that needs no blocking work wakes no other thread.
    auto strand = asio::make_strand(runtime::next_worker(ex));
    auto accepting = runtime::accept_cloexec(listener, strand);
    auto [ec, socket] = co_await std::move(accepting);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection reset while queued: pause and go on.
      runtime::sayf("browser listener: accept failed: {}", ec.message());
      co_await options.clock->sleep_for(std::chrono::seconds(1));
      continue;
    }
    // Replies are written as they are ready; without this a reply that spans several
    // segments waits for the page's delayed acknowledgement (about 40 ms on Linux).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    inflight->add(1);
    runtime::spawn(strand, "browser connection", connection(std::move(socket), state, inflight, options));
  }
}

}  // namespace

Task<base::Status> serve(Listener listener, std::shared_ptr<const ServerState> state, Task<> stop,
                         ServeOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto inflight = std::make_shared<Inflight>();
  auto watcher = inflight->count.subscribe();
  try {
    co_await (accept_loop(listener, state, inflight, options) || std::move(stop));
  } catch (const std::exception& e) {
    co_return base::fail(base::Error(e.what()).context("the agent listener stopped unexpectedly"));
  }
  boost::system::error_code ec;
  listener.close(ec);
  while (watcher.get() != 0)
    if (!co_await watcher.changed()) break;
  co_return base::Status{};
}

Task<> shutdown_signal() { return runtime::interrupted(); }

}  // namespace server
